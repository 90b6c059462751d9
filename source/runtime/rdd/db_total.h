// Totals into a new table (the TOTAL command, __DBTOTAL): one record per run of records with
// an equal key, holding the first record of the run (of those FOR lets through) with the
// numeric fields named in fields replaced by their sums over the run.
//
// The new table has the source's structure without its memo fields. Scope: RECORD totals that
// record only; otherwise the walk starts at the current record with REST, WHILE or NEXT, else at
// the top; it ends at the end, when WHILE turns false or after NEXT records. Keys compare with
// "==" (the same type and value; texts of equal length and bytes).
// Threads: the caller's thread holds the source. Layer: rdd.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "runtime/item/value.h"
#include "runtime/lang/function_table.h"
#include "runtime/rdd/db_error.h"
#include "runtime/rdd/transfer.h"
#include "runtime/rdd/work_area.h"

namespace rilo::runtime::rdd {

DbStatus DbTotal(WorkArea& source, std::string_view driver, std::string_view file, const Value& key_block,
                 std::span<const std::string> fields, const ScopeInfo& scope, std::string_view codepage = {});

// Registers __DBTOTAL(cFile, bKey, aFields, bFor, bWhile, nNext, nRecord, lRest, cDriver,
// nConnection, cCodepage), refused to client text (it creates a file by name). .T. when done.
void RegisterDbTotal(FunctionTable& table);

}  // namespace rilo::runtime::rdd

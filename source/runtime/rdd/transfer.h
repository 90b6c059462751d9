// Record walks over a scope (FOR, WHILE, NEXT, RECORD, REST): dbEval, copying
// records into another area or a new table (with field mapping), appending from
// a table, and sorting into another area.  Written once over WorkArea.
//
// Scope rules: RECORD visits that one record; otherwise the walk starts at the
// current record when REST, WHILE or NEXT is given, else at the top (at the
// bottom with LAST or BACKWARD); it stops at the end (the beginning walking
// backwards), when WHILE turns false, or after NEXT records (counted whether or
// not FOR accepts them).  Filters and SET DELETED apply as in every skip unless
// the scope ignores the filter or includes deleted records; both are put back
// when the walk ends, however it ends.
//
// Blocks are evaluated with the walked area as the current one.  Errors from
// blocks go through the thread's error handler (BREAK unwinds through here;
// nothing is left locked or half-written by that).
// Threads: the caller's thread holds both areas.  Layer: rdd.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/item/value.h"
#include "runtime/rdd/db_error.h"
#include "runtime/rdd/work_area.h"

namespace rilo::runtime::rdd {

struct ScopeInfo {
  Value for_block;      // NIL: every record
  Value while_block;    // NIL: no condition
  int64_t next = 0;     // 0: no limit
  uint32_t record = 0;  // 0: none
  bool rest = false;
  bool ignore_filter = false;      // the area's filter hides nothing
  bool include_deleted = false;    // deleted records are visited under SET DELETED ON
  bool last = false;               // a walk from the edge starts at the last record
  bool backward = false;           // the walk skips towards the top (from the bottom)
  bool ignore_duplicates = false;  // copies leave out a record equal to the one copied before
  bool optimized = false;          // the walked area is read as one batch (read_batch)
};

// Calls visit on every record in scope; visit answers false to stop early.
DbStatus WalkScope(WorkArea& area, const ScopeInfo& scope, const std::function<Result<bool>()>& visit);

// dbEval(): evaluates block on every record in scope.
DbStatus DbEval(WorkArea& area, const Value& block, const ScopeInfo& scope);

// Transfer flags (the runtime's DBTF_* values; do not change).
enum TransferFlag : uint16_t {
  kTransMatch = 0x0001,   // both structures are the same: copy raw records
  kTransPutRec = 0x0002,  // copy raw records (requires kTransMatch)
  kTransCpyCtr = 0x0004,  // counter (autoincrement) fields take the source's values
  kTransRecall = 0x0008,  // copies of deleted records are not deleted
};

struct TransferItem {
  uint16_t source = 0;  // 0-based field index in the source
  uint16_t dest = 0;    // 0-based field index in the target
};

struct TransferInfo {
  WorkArea* source = nullptr;
  WorkArea* dest = nullptr;
  ScopeInfo scope;
  std::vector<TransferItem> items;
  uint16_t flags = 0;
  // The append of each copy releases dest's other record locks, as the established drivers'
  // transfer does; with keep_other_locks it leaves them and releases only the new record's own
  // lock (a work area that holds locks of others, or that the caller keeps locks on).
  bool keep_other_locks = false;
};

// Pairs the fields of source and dest by name; with names given, only those
// (in the given order).  Sets kTransMatch|kTransPutRec when the structures are
// identical and hold no memo fields.
TransferInfo MapFieldsByName(WorkArea& source, WorkArea& dest, std::span<const std::string> names = {});

// Appends to dest one record per source record in scope, copying the mapped
// fields and the deleted flag (not with kTransRecall).  Raw records are copied
// only when kTransMatch|kTransPutRec is set and the two record layouts really
// are the same (else the mapped fields are copied); counter fields of dest keep
// their own next value unless kTransCpyCtr.  With ignore_duplicates a record
// whose mapped values equal those of the record copied before is left out.
// Field numbers outside either structure are refused (kEgArg) before anything
// is written.
DbStatus Transfer(const TransferInfo& info);

// Sort items: field (0-based) and the runtime's sort flags (SF_*; do not change).
// Character fields compare by the thread's collation (case-insensitively with
// kSortCase), numbers by value, dates and timestamps by time, logicals .F.
// first; kSortNum, kSortDouble and kSortLong only say the field is numeric.
enum SortFlag : uint16_t {
  kSortAscend = 1,
  kSortCase = 2,
  kSortDescend = 4,
  kSortNum = 32,
  kSortDouble = 64,
  kSortLong = 128,
};
struct SortItem {
  uint16_t field = 0;
  uint16_t flags = kSortAscend;
};

// Appends the records in scope to dest ordered by the sort items (stable:
// equal keys keep the order in which the scope met them, as the established
// drivers' sort does).  With ignore_duplicates only the first record of each
// run of equal keys is copied.
DbStatus Sort(const TransferInfo& info, std::span<const SortItem> items);

// Creates a new table of the mapped source fields (all when names is empty)
// through driver, copies the records in scope into it and closes it.
DbStatus CopyToTable(WorkArea& source, std::string_view driver, std::string_view file,
                     std::span<const std::string> names, const ScopeInfo& scope);
// Opens file through driver and appends its records in scope to dest.
DbStatus AppendFromTable(WorkArea& dest, std::string_view driver, std::string_view file,
                         std::span<const std::string> names, const ScopeInfo& scope);

// Filters and relations from expression text (compiled as client or trusted code).
DbStatus SetFilterText(WorkArea& area, std::string_view text, bool client_text);
DbStatus SetRelationText(WorkArea& parent, WorkArea& child, std::string_view key_text, bool client_text);

}  // namespace rilo::runtime::rdd

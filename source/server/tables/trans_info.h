// The transfer part of the sort ("q") and transition ("{") requests, and of their journal
// records on replay: rilo_ParseTransInfo turns it into the runtime's transfer record.
//
// The text is a run of fields, each ended by ";":
//   FOR ; WHILE ; NEXT ; RECORD ; REST ; IGNOREFILTER ; INCLUDEDELETED ; LAST ;
//   IGNOREDUPLICATES ; BACKWARD ; OPTIMIZED ; flags ; count ; then count pairs "src,dst;"
// FOR and WHILE are expression texts (empty: none), NEXT and RECORD decimal numbers (0: none),
// the six switches true when their first character is "T", flags the runtime's transfer flags
// (rdd::TransferFlag), the pairs 1-based field numbers of the source and the target. Numbers
// read their leading digits (no number reads as 0). The parse stops at the first field whose
// ";" is missing: the fields before it keep their values, the rest stay zero or none. A pair or
// sort item without "," reads its second number as 0, which names no field.
// Borrows: the connection and both work areas, for one call. Threads: the connection's own
// thread, inside the caller's error frame (a FOR or WHILE text that does not compile raises
// through the thread's error handler). Layer: server tables.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/rdd/transfer.h"
#include "runtime/rdd/work_area.h"
#include "server/core/user_stru.h"

namespace rilo::server {

// What the parse saw besides the transfer record.
struct TransParse {
  const char* end = nullptr;  // behind the last field read; null when the text is absent
  bool has_for = false;       // a FOR text was given
  bool has_while = false;     // a WHILE text was given
};

// Fills info (its scope, flags and pairs, 0-based) from text and sets its two areas.
TransParse rilo_ParseTransInfo(USERSTRU* user, runtime::rdd::TransferInfo* info,
                               std::string_view text, runtime::rdd::WorkArea* source,
                               runtime::rdd::WorkArea* dest);

// The sort items that follow a transfer part: count ";" then count items "field,flags;"
// (1-based field numbers). No count, or a count without its ";", gives no items; items stop at
// the first one whose ";" is missing.
std::vector<runtime::rdd::SortItem> rilo_ParseSortItems(std::string_view text);

// Whether every pair and sort item names a field of its structure.
bool rilo_TransFieldsValid(const runtime::rdd::TransferInfo& info,
                           const std::vector<runtime::rdd::SortItem>& items);

}  // namespace rilo::server

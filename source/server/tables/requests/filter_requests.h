// The setfilter request "i": decides whether the server filters a connection's area itself.
//
//   i;<area id>;<F><sep><expression>
//
// F is "T" for a forced filter (the client insists that the server filters), any other byte
// otherwise; the expression is all the rest of the request (it may hold ";"). Answers:
//   "++++"  the filter is kept (an empty expression: removed, answered as a quiet success on
//           the second channel);
//   "+---"  the server does not filter: the client filters on its own side;
//   "-004"  a forced filter the server cannot take, followed by the stored runtime error text
//           when compiling or evaluating it raised one;
//   "-002"  a request without F and separator.
// A kept filter is evaluated with the connection's view (expressions.h): put on a lent work
// area for each request, kept on the connection's own work area in the own-area mode.
// Threads: the connection's own thread, holding the area. Layer: server tables.
#pragma once

#include <functional>
#include <string_view>

#include "runtime/rdd/work_area.h"
#include "server/core/user_stru.h"
#include "server/tables/table_registry.h"

namespace rilo::server {

// The check of a filter text under SET OPTIMIZE: it refuses texts the server cannot follow
// (an alias other than FIELD before "->", more than four open parentheses, an unbalanced ")",
// operands of .AND. and .OR. that are not logical). type_of answers the type letter of a piece
// of the text (rilo_ExprType). True when the text is accepted.
bool rilo_FilterScan(std::string_view expr, const std::function<char(std::string_view)>& type_of);

enum class FilterOutcome : uint8_t {
  kRemoved,     // empty expression: no filter now
  kKept,        // the filter is the area's kept filter now
  kClientSide,  // "+---"
  kRefused,     // "-004" (with the stored error when iHbError is set)
  kBadRequest,  // "-002"
};

// The work of "i" on the area and its work area (held by the calling thread); text is the
// request after the area id. Answers nothing itself.
FilterOutcome rilo_FilterRequest(USERSTRU* user, AREASTRU* area, runtime::rdd::WorkArea* wa,
                                 std::string_view text);

// Request "i".
void rilo_Filter(USERSTRU* user, char* text);

}  // namespace rilo::server

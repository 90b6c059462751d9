// The join list of server-side evaluation: other work areas of the connection combined with
// each master record of rilo_dbEval.
//
// Join text: entries "type,alias,key;" one after the other. type holds one of the words CROSS,
// INNER, LEFT, RIGHT, FULL, EMPTY (any case; the first of them in that order that occurs, so
// "LEFT OUTER" is LEFT). alias names one of the connection's areas (or a runtime alias). key is
// an expression evaluated once on the current records: a logical value makes it a condition
// scanned in the searched area, any other value a seek value looked up in the searched area's
// current order (whose key type must match). CROSS takes no key. The list ends at the end of
// the text, an empty entry, or an entry with fewer than two "," or a type shorter than 4
// characters; a bad entry makes the whole list invalid.
//
// Combinations (the rows are kept in the order INNER, CROSS, RIGHT, FULL, EMPTY, LEFT):
//   INNER  a master record takes part with each matching joined record, not without one
//   LEFT   the same, and a master record without a match once with the joined area at its end
//   CROSS  each master record with every joined record; several CROSS rows nest, the last one
//          varying fastest
//   RIGHT  the joined table drives: each of its records with its matching master record, or
//          with the master at its end when none matches (the first RIGHT row drives; later
//          rows of the list are positioned for each master position as LEFT)
//   EMPTY  the joined records without a matching master record, each once, with the master at
//          its end (the first EMPTY row drives when no RIGHT row does)
//   FULL   LEFT for each master record, then the joined records no master record matches,
//          each once, with the master at its end
// Rows of the master-driven types nest in list order, the last one varying fastest.
// Threads: the connection's own thread, holding every work area of the list. Layer: server
// tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/item/value.h"
#include "runtime/rdd/work_area.h"
#include "server/core/user_stru.h"
#include "server/tables/table_registry.h"

namespace rilo::server {

enum class JoinType : uint8_t { kInner, kCross, kRight, kFull, kEmpty, kLeft };

// One joined work area.
struct JOINROW {
  JoinType type = JoinType::kInner;
  std::string szType;                       // the join word
  runtime::rdd::WorkArea* pArea = nullptr;  // the joined work area
  AREASTRU* pAStru = nullptr;               // the connection's record of it (null: runtime alias)
  std::string szAlias;                      // the alias as the runtime reports it
  runtime::Value itmKey;                    // seek value or condition block; NIL for CROSS
  bool bCondition = false;                  // the key is a condition
  uint32_t ulStartRec = 0;                  // record when the evaluation started (0: at its end)
  std::vector<uint32_t> aLocked;            // per collected master record: the joined record
  std::vector<uint32_t> aTaken;             // record locks the locking pass took here
  // Stepping state.
  bool bMatched = false;  // positioned on a match (else at its end for the current round)
};

using JOINLIST = std::vector<JOINROW>;

// Parses the join text for the master work area. Returns false for an invalid list (each
// reason logged); an empty list is not invalid. Call inside an error frame: a key that does
// not compile or fails raises through the thread's error handler.
bool rilo_dbEvalJoinAdd(USERSTRU* user, std::string_view text, runtime::rdd::WorkArea* master,
                        JOINLIST* out);

// The connection's area ids that a join text names (for taking lent areas before the parse).
std::vector<uint32_t> rilo_dbEvalJoinAreaIds(USERSTRU* user, std::string_view text);

// ---- the join engine (each call within the evaluation's error frame) ----

// The first match of a row: direction false searches the joined area for the master's current
// record, true the master for the joined area's current record (a condition scanned from the
// top, a seek value looked up in the current order). 0 when found, 1 when the searched area is
// at its end (no match).
int rilo_dbEvalJoinFirst(JOINROW& row, runtime::rdd::WorkArea* master, bool direction);
// Whether the joined area's current record (a condition: it or the next one that holds) is
// still a match for the master's record. A condition that finds none goes back to where it
// started.
bool rilo_dbEvalJoinNext(JOINROW& row, runtime::rdd::WorkArea* master);
// The row that drives the scan in place of the master: the first RIGHT row, else the first
// EMPTY row; -1 when the master drives.
int rilo_dbEvalJoinDriver(const JOINLIST& joins);
// Remembers where every joined area stands (ulStartRec) and moves the driving rows' areas to
// their top.
void rilo_dbEvalJoinStart(JOINLIST& joins);
// Positions every row but skip on its first combination with the master's current record:
// false when an INNER row (or a CROSS row over an empty table) has none.
bool rilo_dbEvalJoinSelect(JOINLIST& joins, runtime::rdd::WorkArea* master, int skip);
// After an evaluation: moves the rows to the next combination for the same master position
// (the last row varying fastest); false when there is none.
bool rilo_dbEvalJoinStep(JOINLIST& joins, runtime::rdd::WorkArea* master, int skip);
// Every joined area but keep at its end (the empty record).
void rilo_dbEvalJoinEmpty(JOINLIST& joins, int keep);
// Every joined area back to where it stood at the start.
void rilo_dbEvalJoinRestore(JOINLIST& joins);

}  // namespace rilo::server

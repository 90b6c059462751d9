// Expressions from clients and the connection's view of a lent work area.
//
// Every expression text a client sends (filters, relation keys, conditions) becomes runnable
// here: aliases written before "->" are rewritten to the alias under which the server's
// runtime really knows that table's work area, and the text is compiled in the runtime's
// client context, where the functions flagged as refused to clients (processes, files, raw
// handles, process-wide state) do not exist, within the compiler's nesting limits.
//
// The kept filter of one connection's area: AREASTRU::itmFltExpr is a heap runtime::Value (a
// code block) owned by this code, set and cleared together with bFilterOpt. Scope values:
// ORDERSTRU::itmScopeTop / itmScopeBottom are heap runtime::Value owned by the scope code
// (order_scopes.h; NULL: none); they are only read here.
//
// A lent work area carries one connection's order focus, scopes and filter between
// rilo_SetFilter and rilo_ClearFilter of one request; the work area only borrows the block
// (a shared reference), so another connection never evaluates it once it is taken off.
// Threads: the connection's own thread, while it holds the work area. Layer: server tables.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/item/value.h"
#include "runtime/lang/error.h"
#include "runtime/lang/function_table.h"
#include "runtime/rdd/work_area.h"
#include "server/core/error_handler.h"
#include "server/core/user_stru.h"
#include "server/tables/table_registry.h"

namespace rilo::server {

// ---- error frames ----

// Runs fn inside an error frame (BEGIN SEQUENCE): a runtime error that the handler breaks off
// ends fn. True when fn ran to its end; false after a BREAK (the error is then stored in the
// connection: iHbError, szHbError).
template <class Fn>
bool rilo_ErrorFrame(USERSTRU* user, Fn&& fn) {
  try {
    fn();
    return true;
  } catch (const runtime::BreakSignal& signal) {
    rilo_NoteBreak(user, signal);
    return false;
  }
}

// ---- compiling client text ----

// The text with every alias before "->" rewritten: "FIELD" to the parked alias of the
// connection's current area, another alias of the connection's areas (any case) to its
// table's szParkAlias; unknown, empty and over-long (above 63 characters) names stay as
// written. A "->" inside a string literal is rewritten like any other.
std::string rilo_ReplaceAliases(const USERSTRU* user, std::string_view text);

// Compiles text into a code block ("{||" text "}" unless it is written as a block already),
// aliases rewritten. NIL for an empty text. A syntax error is raised through the thread's
// error handler: call it inside rilo_ErrorFrame. Client text uses the client context.
runtime::Value rilo_CompileBlock(
    const USERSTRU* user, std::string_view text,
    runtime::CompileContext context = runtime::CompileContext::kClient);
// The same inside its own error frame: NIL when compiling raised a runtime error.
runtime::Value rilo_TryCompileBlock(
    USERSTRU* user, std::string_view text,
    runtime::CompileContext context = runtime::CompileContext::kClient);

// The type letter of the value text yields ("L", "N", "C", ...): decided by the macro
// compiler without running it where it can, else by one guarded evaluation on the current
// record. 'U' when it cannot be told (a syntax error, an unknown name, a runtime error).
char rilo_ExprType(USERSTRU* user, std::string_view text);

// ---- the kept filter ----

// The connection's kept filter block of the area, or NULL.
inline runtime::Value* rilo_KeptFilter(const AREASTRU* area) noexcept {
  return static_cast<runtime::Value*>(area->itmFltExpr);
}
// Keeps block as the area's filter (releasing the one kept before): bFilterOpt becomes 1.
void rilo_KeepFilter(AREASTRU* area, runtime::Value block);
// Releases the kept filter: itmFltExpr NULL, bFilterOpt 0. Safe to call on any area.
void rilo_ReleaseFilter(AREASTRU* area) noexcept;

// ---- the connection's view on a lent work area ----

// Puts the connection's order focus (pTagCurrent, natural order without one), the current
// order's scopes and the kept filter on wa. The filter is first evaluated once on the current
// record: when that fails or yields no logical value the filter is dropped from the area for
// good and the connection's log says so ("now invalid filter"); the request then runs
// unfiltered. Requires: the calling thread holds wa for the connection's area.
void rilo_SetFilter(AREASTRU* area, runtime::rdd::WorkArea* wa, USERSTRU* user);

// Takes a filter and scopes off wa: the filter record is emptied and both scopes of every
// order of wa are cleared (the connection's current order among them, named by `order`, even
// when the focus moved meanwhile). The order focus stays.
// Idempotent: parking calls it again, so that no view can leave with the area.
void rilo_ClearFilter(runtime::rdd::WorkArea* wa, const ORDERSTRU* order) noexcept;

// rilo_SetFilter for a lent area for the life of the scope, rilo_ClearFilter at its end
// (also when a BREAK unwinds). On an own area (own-area mode, not "mem:") it does nothing:
// that work area keeps the connection's view itself.
class FilterScope {
 public:
  FilterScope(USERSTRU* user, AREASTRU* area, runtime::rdd::WorkArea* wa);
  ~FilterScope();
  FilterScope(const FilterScope&) = delete;
  FilterScope& operator=(const FilterScope&) = delete;
  // Takes the view off now (before the answer is built from an unfiltered area, say).
  void Clear() noexcept;

 private:
  AREASTRU* area_ = nullptr;
  runtime::rdd::WorkArea* wa_ = nullptr;
};

// ---- relations ----

// 1 when wa is the child of one of the relations or, at any depth, of a relation of such a
// child; else 0. A cycle already present in the relations is not followed twice.
int rilo_RelationHasChild(std::span<const runtime::rdd::RelationInfo> relations,
                          const runtime::rdd::WorkArea* wa);

}  // namespace rilo::server

// A connection's scope values and the small order services on a runtime work area that the
// order, scope, seek, sum and filter requests share.
//
// Scope storage: ORDERSTRU::itmScopeTop and itmScopeBottom each point to a heap
// runtime::Value (the key already converted to the order's key type), or are NULL when that
// side has no scope. The values are owned here: rilo_StoreScope allocates or overwrites them,
// rilo_ReleaseScope(s) frees them, and rilo_ReleaseOrder frees them with the node.
//
// Where the scopes live on a runtime work area:
//  - own area (own-area mode, not "mem:"): the connection's own work area keeps them on its
//    orders permanently; the scope request sets them there as it stores them.
//  - lent area (lending mode, "mem:" tables): the lent area is shared, so the connection's
//    scopes go on it for one operation (rilo_PutScopes) and come off before it is parked
//    (rilo_ClearAreaScopes).
//
// Threads: ORDERSTRU lists belong to the connection's thread; the work area is the one the
// calling thread holds. Layer: server tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/item/value.h"
#include "runtime/rdd/db_error.h"
#include "runtime/rdd/order_bag.h"
#include "runtime/rdd/work_area.h"
#include "server/tables/table_registry.h"

namespace rilo::server {

// ---- scope storage ----
// The stored scope of one side, or NULL when that side has none. Valid until the side is
// stored again, released, or the node is freed.
const runtime::Value* rilo_ScopeOf(const ORDERSTRU* order, runtime::rdd::ScopeSide side) noexcept;
inline const runtime::Value* rilo_ScopeTop(const ORDERSTRU* order) noexcept {
  return rilo_ScopeOf(order, runtime::rdd::ScopeSide::kTop);
}
inline const runtime::Value* rilo_ScopeBottom(const ORDERSTRU* order) noexcept {
  return rilo_ScopeOf(order, runtime::rdd::ScopeSide::kBottom);
}
// Copies value into the side's item (an existing item is overwritten, else one is created).
// Requires: value is not NIL.
void rilo_StoreScope(ORDERSTRU* order, runtime::rdd::ScopeSide side, const runtime::Value& value);
// Frees the side's item and sets it to NULL (nothing when it has none).
void rilo_ReleaseScope(ORDERSTRU* order, runtime::rdd::ScopeSide side) noexcept;
void rilo_ReleaseScopes(ORDERSTRU* order) noexcept;
bool rilo_HasScope(const ORDERSTRU* order) noexcept;

// ---- scopes on a work area ----
// Puts both of the order's scopes (a side without a stored value is cleared) on the work
// area's order of the same tag. OK when the work area has no such order.
runtime::rdd::DbStatus rilo_PutScopes(runtime::rdd::WorkArea* wa, const ORDERSTRU* order);
// Clears both scopes of every order of the work area (a lent area before it is parked).
void rilo_ClearAreaScopes(runtime::rdd::WorkArea* wa) noexcept;

// ---- order services ----
// Makes the named order the controlling order (any case) and returns its number; an empty
// name, or a name the work area does not have, selects natural order and returns 0.
size_t rilo_SetOrderFocus(runtime::rdd::WorkArea* wa, std::string_view tag);
// Moves to recno unless the work area already stands on it: on a record, or at end of file on
// the phantom record while no record has been appended in its place. Staying keeps the
// position flags (Bof, Eof, Found) of the move that led there.
runtime::rdd::DbStatus rilo_GotoRecord(runtime::rdd::WorkArea* wa, uint32_t recno);
// At end of file on a record number that is still beyond the last record (the count reread).
bool rilo_StillPhantom(runtime::rdd::WorkArea* wa);
// The connection's order whose tag equals tag (any case, the first 10 characters), or NULL.
ORDERSTRU* rilo_FindOrderByTag(AREASTRU* area, std::string_view tag) noexcept;
// Whether two tag names are equal without regard to case.
bool rilo_SameTag(std::string_view a, std::string_view b) noexcept;

}  // namespace rilo::server

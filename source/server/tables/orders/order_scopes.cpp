/*
 * Holds a connection's scope values as heap values behind untyped order fields and carries them
 * over to a runtime work area. Storing and releasing go through one slot lookup, so a side is
 * either NULL or owns exactly one value. The other functions match tags, choose the controlling
 * order and position the area, skipping a move or an order change that would alter nothing.
 */
#include "server/tables/orders/order_scopes.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
using runtime::Value;

namespace {

// Gives the field itself by reference, so callers can replace the pointer. The order must not be
// NULL.
void*& Slot(ORDERSTRU* order, rdd::ScopeSide side) noexcept {
  return side == rdd::ScopeSide::kTop ? order->itmScopeTop : order->itmScopeBottom;
}

char Upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

const Value* rilo_ScopeOf(const ORDERSTRU* order, rdd::ScopeSide side) noexcept {
  if (!order) return nullptr;
  const void* p = side == rdd::ScopeSide::kTop ? order->itmScopeTop : order->itmScopeBottom;
  return static_cast<const Value*>(p);
}

void rilo_StoreScope(ORDERSTRU* order, rdd::ScopeSide side, const Value& value) {
  void*& slot = Slot(order, side);
  if (slot) {
    *static_cast<Value*>(slot) = value;
  } else {
    slot = new Value(value);
  }
  // The key came from a request buffer: the stored copy must own its bytes.
  static_cast<Value*>(slot)->MakeOwned();
}

void rilo_ReleaseScope(ORDERSTRU* order, rdd::ScopeSide side) noexcept {
  void*& slot = Slot(order, side);
  delete static_cast<Value*>(slot);
  // The reset lets a side be released twice, or stored again, without touching freed memory.
  slot = nullptr;
}

void rilo_ReleaseScopes(ORDERSTRU* order) noexcept {
  if (!order) return;
  rilo_ReleaseScope(order, rdd::ScopeSide::kTop);
  rilo_ReleaseScope(order, rdd::ScopeSide::kBottom);
}

bool rilo_HasScope(const ORDERSTRU* order) noexcept {
  return order && (order->itmScopeTop || order->itmScopeBottom);
}

rdd::DbStatus rilo_PutScopes(rdd::WorkArea* wa, const ORDERSTRU* order) {
  if (!wa || !order || !order->pIndex || !order->pIndex->szTagName) return {};
  rdd::Order* o = wa->OrderAt(wa->FindOrder(order->pIndex->szTagName));
  if (!o) return {};
  // A side without a stored value passes NULL, which clears it. If the top fails, the bottom is
  // not attempted.
  RILO_DB_RETURN_IF_ERROR(o->SetScope(rdd::ScopeSide::kTop, rilo_ScopeTop(order)));
  return o->SetScope(rdd::ScopeSide::kBottom, rilo_ScopeBottom(order));
}

void rilo_ClearAreaScopes(rdd::WorkArea* wa) noexcept {
  if (!wa) return;
  // Order numbers start at 1, so the count itself is the last valid number.
  for (size_t n = 1; n <= wa->OrderCount(); ++n) {
    if (rdd::Order* o = wa->OrderAt(n)) {
      (void)o->SetScope(rdd::ScopeSide::kTop, nullptr);
      (void)o->SetScope(rdd::ScopeSide::kBottom, nullptr);
    }
  }
}

size_t rilo_SetOrderFocus(rdd::WorkArea* wa, std::string_view tag) {
  if (!wa) return 0;
  const size_t n = tag.empty() ? 0 : wa->FindOrder(tag);
  // After a failed change the caller gets the order really in control, not the one asked for.
  if (wa->CurrentOrder() != n && !wa->SetOrder(n).ok()) return wa->CurrentOrder();
  return n;
}

rdd::DbStatus rilo_GotoRecord(rdd::WorkArea* wa, uint32_t recno) {
  // With 10 records, end of file stands on record 11. Once a record 11 is appended, the phantom
  // test fails and GoTo loads the real record.
  if (wa->RecNo() == recno && (!wa->Eof() || rilo_StillPhantom(wa))) return {};
  return wa->GoTo(recno);
}

bool rilo_StillPhantom(rdd::WorkArea* wa) {
  if (!wa->Eof()) return false;
  auto count = wa->RecCount();
  return count.ok() && wa->RecNo() > *count;
}

bool rilo_SameTag(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

ORDERSTRU* rilo_FindOrderByTag(AREASTRU* area, std::string_view tag) noexcept {
  if (!area) return nullptr;
  // Only the searched name is cut: CUSTOMERNAME is compared as CUSTOMERNA.
  const std::string_view cut = tag.substr(0, 10);
  for (ORDERSTRU* o = area->pOrdersList; o; o = o->pNext)
    if (rilo_SameTag(o->szTagName, cut)) return o;
  return nullptr;
}

}  // namespace rilo::server

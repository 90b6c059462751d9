#include "server/tables/orders/order_faults.h"

#include "server/core/logs.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/orders/order_scopes.h"

namespace rilo::server {

namespace rdd = runtime::rdd;

namespace {

// The check without the connection's scopes; an own work area gets them back afterwards (a
// lent one carries them only inside the requests that put them on).
rdd::Result<std::vector<rdd::OrderFault>> Unscoped(AREASTRU* area, rdd::WorkArea* wa,
                                                  bool pages) {
  rilo_ClearAreaScopes(wa);
  auto faults = rdd::CheckOrders(*wa, pages);
  if (area && !rilo_AreaIsLent(area)) {
    for (const ORDERSTRU* o = area->pOrdersList; o; o = o->pNext) (void)rilo_PutScopes(wa, o);
  }
  return faults;
}

}  // namespace

void rilo_LogOrderFaults(const char* table, rdd::WorkArea* wa) {
  if (!wa || wa->OrderCount() == 0) return;
  auto faults = Unscoped(nullptr, wa, false);
  if (!faults.ok()) return;
  for (const rdd::OrderFault& f : *faults) {
    rilo_WriteLog(kLogAlways,
                  "ERROR index %s tag %s of table %s holds %lu keys for %lu records: rebuild it",
                  f.bag.c_str(), f.tag.c_str(), table ? table : "?",
                  static_cast<unsigned long>(f.keys), static_cast<unsigned long>(f.records));
  }
}

std::string rilo_OrderCheckAnswer(AREASTRU* area, rdd::WorkArea* wa) {
  auto faults = Unscoped(area, wa, true);
  if (!faults.ok()) return "-003";
  std::string a = "+" + std::to_string(faults->size()) + ";";
  const char* table = area && area->pTStru && area->pTStru->szTable ? area->pTStru->szTable : "?";
  for (const rdd::OrderFault& f : *faults) {
    if (f.pages_bad) {
      // A stale sibling link (a change the process did not finish) is mended by the tag's next
      // change; other page faults need a rebuild.
      rilo_WriteLog(kLogAlways, "ERROR index %s tag %s of table %s fails the page check: %s",
                    f.bag.c_str(), f.tag.c_str(), table,
                    f.pages_error.empty() ? "unreadable" : f.pages_error.c_str());
    }
    a += f.bag + ";" + f.tag + ";" + std::to_string(f.keys) + ";" + std::to_string(f.records) +
         ";" + (f.pages_bad ? "F" : "T") + ";";
  }
  return a;
}

}  // namespace rilo::server

/*
 * Compares key counts with RecCount and, when asked, runs the page check, collecting one
 * OrderFault per failing order. A bad order does not stop the loop; a failing RecCount ends the
 * whole check.
 */
#include "runtime/rdd/order_check.h"

namespace rilo::runtime::rdd {

namespace {

// An order that holds exactly one key per record of the table.
bool KeyPerRecord(const OrderDesc& d) { return d.for_expr.empty() && !d.unique && !d.custom; }

}  // namespace

Result<std::vector<OrderFault>> CheckOrders(WorkArea& area, bool pages) {
  std::vector<OrderFault> faults;
  auto records = area.RecCount();
  if (!records.ok()) return records.take_status();
  for (size_t n = 1; n <= area.OrderCount(); ++n) {
    Order* order = area.OrderAt(n);
    if (!order) continue;
    const OrderDesc& d = order->Desc();
    OrderFault f;
    f.bag = d.bag;
    f.tag = d.tag;
    f.records = *records;
    bool counted = false;
    DbStatus st = area.UseOrder(n, false, [&](Order& o) -> DbStatus {
      if (KeyPerRecord(d)) {
        auto keys = o.KeyCount();
        if (!keys.ok()) return keys.take_status();
        f.keys = *keys;
        counted = true;
      }
      if (pages) {
        // A page fault is noted in f and the lambda still answers Ok, which keeps its description.
        DbStatus checked = o.CheckPages();
        if (!checked.ok()) {
          f.pages_bad = true;
          f.pages_error = checked.error().description;
        }
      }
      return DbStatus::Ok();
    });
    if (!st.ok()) f.pages_bad = true;
    // Without `counted`, an order with a FOR condition would be reported as 0 keys against, say,
    // 10 records.
    if (f.pages_bad || (counted && f.keys != f.records)) faults.push_back(std::move(f));
  }
  return faults;
}

}  // namespace rilo::runtime::rdd

// The order-list text of the open, open-index and create-index answers, read back: the count,
// the controlling order and one entry per order.
#pragma once

#include <string>
#include <vector>

#include "table_server.h"

namespace rilo::testing {

// One entry of an order-list text.
struct OrderEntry {
  bool production = false;
  std::string bag, tag, key, cond, type;
  int size = 0;
  bool desc = false, unique = false, custom = false;
};

// Reads an order-list text at p; p ends after it.
inline bool ParseOrderList(const std::string& a, size_t& p, int* controlling,
                           std::vector<OrderEntry>* out) {
  const int n = std::stoi(NextField(a, p));
  if (n == 0) return true;
  *controlling = std::stoi(NextField(a, p));
  for (int i = 0; i < n; ++i) {
    OrderEntry o;
    std::string bag = NextField(a, p);
    if (bag.empty()) return false;
    o.production = bag[0] == '*';
    o.bag = bag.substr(1);
    o.tag = NextField(a, p);
    o.key = NextField(a, p);
    o.cond = NextField(a, p);
    o.type = NextField(a, p);
    o.size = std::stoi(NextField(a, p));
    o.desc = NextField(a, p) == "T";
    o.unique = NextField(a, p) == "T";
    o.custom = NextField(a, p) == "T";
    out->push_back(o);
  }
  return true;
}

}  // namespace rilo::testing

// Checks an order's look ahead against its steps: from the record the area stands on (just
// reached by a step, so the order stands there too), what Order::Upcoming lists, asked twice
// (the look ahead must leave the order where it stood), must be what the steps of dir then
// reach up to either end. Answers the steps' record numbers.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "runtime/rdd/order_bag.h"
#include "runtime/rdd/work_area.h"

namespace rilo::test {

inline std::vector<uint32_t> ExpectUpcomingAsSteps(runtime::rdd::WorkArea& a, runtime::rdd::Order& o,
                                                   int dir) {
  const uint32_t from = a.RecNo();
  std::vector<uint32_t> listed(100000), again(100000), stepped;
  listed.resize(o.Upcoming(from, dir > 0, listed));
  again.resize(o.Upcoming(from, dir > 0, again));
  EXPECT_EQ(again, listed) << "the order still stands on the record";
  for (;;) {
    EXPECT_TRUE(a.Skip(dir).ok());
    if (a.Eof() || a.Bof() || stepped.size() > 100000) break;
    stepped.push_back(a.RecNo());
  }
  EXPECT_EQ(listed, stepped);
  return stepped;
}

}  // namespace rilo::test

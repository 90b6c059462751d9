/*
 * Exercises one list structure in its two uses: as an ascending list of unsigned numbers, and as a
 * sequence of fixed-size items addressed by position or pointer. The field pLastItem changes
 * meaning between them. In a number list it is a search cursor that may be null while nodes exist;
 * in an item list it is the tail that the next append depends on. The number tests share a fixture
 * that initialises and clears the list, while the item tests do both themselves.
 */
#include "server/tables/lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace rilo::server {
namespace {

// Returning true from the callback keeps the walk going, so the vector holds the whole list in
// link order and a comparison checks order as well as content.
std::vector<uint32_t> Numbers(const LISTSTRU& list) {
  std::vector<uint32_t> out;
  rilo_ListForEachNumber(&list, [&](uint32_t n) {
    out.push_back(n);
    return true;
  });
  return out;
}

// Valid for number lists only, because the untyped pointer is cast to a number node. A result of 0
// can mean no cursor or a node numbered 0, so tests that care compare pLastItem with null
// directly.
uint32_t CursorNumber(const LISTSTRU& list) {
  return list.pLastItem ? static_cast<detail::NumberNode*>(list.pLastItem)->number : 0;
}

class NumberList : public ::testing::Test {
 protected:
  void SetUp() override { rilo_ListInit(&list_, 4); }
  void TearDown() override { rilo_ListClear(&list_); }
  LISTSTRU list_{};
};

TEST_F(NumberList, FirstInsertSetsNoCursorAndFindOfFirstKeepsIt) {
  EXPECT_EQ(rilo_ListInsert(&list_, 5, 1), 0);
  EXPECT_EQ(Numbers(list_), std::vector<uint32_t>{5});
  EXPECT_EQ(list_.pLastItem, nullptr);
  EXPECT_EQ(rilo_ListFind(&list_, 5), 1);
  EXPECT_EQ(list_.pLastItem, nullptr);
}

// 3 becomes the head and sets no cursor; 7 and then 9 are linked behind it and each takes the
// cursor. Looking for 8 fails and must leave the cursor on 9, whereas finding 7 moves it back.
TEST_F(NumberList, CursorFollowsInsertsAndMissesStartAtHead) {
  for (uint32_t n : {3u, 7u, 9u}) EXPECT_EQ(rilo_ListInsert(&list_, n, 1), 0);
  EXPECT_EQ(CursorNumber(list_), 9u);
  EXPECT_EQ(rilo_ListFind(&list_, 8), 0);
  EXPECT_EQ(CursorNumber(list_), 9u);
  EXPECT_EQ(rilo_ListFind(&list_, 7), 1);
  EXPECT_EQ(CursorNumber(list_), 7u);
  EXPECT_EQ(rilo_ListFind(&list_, 3), 1);  // first node: cursor unchanged
  EXPECT_EQ(CursorNumber(list_), 7u);
}

// The insert's result says whether the number was already there, not whether the call succeeded: 5
// with adding switched off gives 0 and stays out of the list.
TEST_F(NumberList, InsertOfPresentOrWithoutAddChangesNothing) {
  for (uint32_t n : {3u, 7u}) rilo_ListInsert(&list_, n, 1);
  void* cursor = list_.pLastItem;
  EXPECT_EQ(rilo_ListInsert(&list_, 7, 1), 1);
  EXPECT_EQ(rilo_ListInsert(&list_, 3, 0), 1);
  EXPECT_EQ(rilo_ListInsert(&list_, 5, 0), 0);
  EXPECT_EQ(Numbers(list_), (std::vector<uint32_t>{3, 7}));
  EXPECT_EQ(list_.pLastItem, cursor);
}

TEST_F(NumberList, SmallerNumberBecomesHeadWithoutMovingCursor) {
  for (uint32_t n : {3u, 7u}) rilo_ListInsert(&list_, n, 1);
  rilo_ListInsert(&list_, 1, 1);
  EXPECT_EQ(Numbers(list_), (std::vector<uint32_t>{1, 3, 7}));
  EXPECT_EQ(CursorNumber(list_), 7u);
}

// A removed node must not stay behind as the cursor, or the next search would start from a
// dangling pointer. Removing 3 leaves the cursor on 9; removing 9 has to null it.
TEST_F(NumberList, RemoveClearsCursorOnlyWhenItWasTheCursor) {
  for (uint32_t n : {3u, 7u, 9u}) rilo_ListInsert(&list_, n, 1);
  EXPECT_EQ(rilo_ListRemove(&list_, 4), 0);
  EXPECT_EQ(rilo_ListRemove(&list_, 3), 1);
  EXPECT_EQ(CursorNumber(list_), 9u);
  EXPECT_EQ(rilo_ListRemove(&list_, 9), 1);
  EXPECT_EQ(list_.pLastItem, nullptr);
  EXPECT_EQ(Numbers(list_), std::vector<uint32_t>{7});
  EXPECT_EQ(rilo_ListRemove(&list_, 7), 1);
  EXPECT_EQ(rilo_ListRemove(&list_, 7), 0);
  EXPECT_EQ(rilo_ListIsEmpty(&list_), 1);
}

// Read as signed 32-bit values, 4294967295 is -1 and 2147483648 the minimum, so a signed
// comparison would put both before 1.
TEST_F(NumberList, ComparesUnsigned) {
  rilo_ListInsert(&list_, 4294967295u, 1);
  rilo_ListInsert(&list_, 1, 1);
  rilo_ListInsert(&list_, 2147483648u, 1);
  EXPECT_EQ(Numbers(list_), (std::vector<uint32_t>{1, 2147483648u, 4294967295u}));
  EXPECT_EQ(rilo_ListFind(&list_, 4294967295u), 1);
}

TEST_F(NumberList, RandomOperationsKeepOrderAndCursorValid) {
  // Model of the list, indexed by number: each operation's result must equal the membership
  // recorded before it. The fixed seed makes every run repeat the same sequence.
  std::vector<bool> present(200, false);
  uint32_t seed = 12345;
  for (int i = 0; i < 5000; ++i) {
    seed = seed * 1103515245u + 12345u;
    uint32_t n = (seed >> 8) % 200;
    switch ((seed >> 4) % 3) {
      case 0:
        EXPECT_EQ(rilo_ListInsert(&list_, n, 1), present[n] ? 1 : 0);
        present[n] = true;
        break;
      case 1:
        EXPECT_EQ(rilo_ListRemove(&list_, n), present[n] ? 1 : 0);
        present[n] = false;
        break;
      default:
        EXPECT_EQ(rilo_ListFind(&list_, n), present[n] ? 1 : 0);
    }
    // The cursor's number must still be findable after every operation, which catches a cursor
    // left on a removed number.
    if (list_.pLastItem) {
      EXPECT_EQ(rilo_ListFind(&list_, CursorNumber(list_)), 1);
    }
  }
  std::vector<uint32_t> expect;
  for (uint32_t n = 0; n < 200; ++n)
    if (present[n]) expect.push_back(n);
  EXPECT_EQ(Numbers(list_), expect);
}

// Thread t uses only numbers that leave remainder t when divided by 4, so the threads compete for
// the links but never for a number, and the outcome doesn't depend on scheduling.
TEST_F(NumberList, LockedVariantsSerialiseThreads) {
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (uint32_t i = 0; i < 500; ++i) rilo_ListInsertLocked(&list_, i * 4 + t, 1);
      for (uint32_t i = 0; i < 500; i += 2) rilo_ListRemoveLocked(&list_, i * 4 + t);
    });
  }
  for (auto& th : threads) th.join();
  auto numbers = Numbers(list_);
  // Each thread inserts 500 numbers and removes the 250 with even i, leaving 4 * 250 = 1000.
  // Number 4 (i = 1, thread 0) stays, and 0 (i = 0) is gone.
  ASSERT_EQ(numbers.size(), 1000u);
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_LT(numbers[i - 1], numbers[i]);
  EXPECT_EQ(rilo_ListFindLocked(&list_, 4 * 1 + 0), 1);
  EXPECT_EQ(rilo_ListFindLocked(&list_, 0), 0);
}

struct Item7 {
  unsigned char bytes[7];
};

TEST(ItemList, AddZeroFillsAndPositionsWork) {
  LISTSTRU list;
  rilo_ListInit(&list, sizeof(Item7));
  std::vector<Item7*> items;
  for (int i = 0; i < 3; ++i) {
    auto* item = static_cast<Item7*>(rilo_ListAdd(&list));
    for (unsigned char b : item->bytes) EXPECT_EQ(b, 0);
    item->bytes[0] = static_cast<unsigned char>(i + 1);
    items.push_back(item);
  }
  EXPECT_EQ(rilo_ListItem(&list, 0), items[0]);
  EXPECT_EQ(rilo_ListItem(&list, 2), items[2]);
  EXPECT_EQ(rilo_ListItem(&list, 3), nullptr);
  rilo_ListDelete(&list, 3);  // past the end: nothing
  EXPECT_EQ(rilo_ListItem(&list, 2), items[2]);

  // The tail must step back to the second item here, since the append that follows links behind
  // it; the new item then takes position 2.
  rilo_ListDelete(&list, 2);  // the last: the one before becomes last
  auto* appended = static_cast<Item7*>(rilo_ListAdd(&list));
  appended->bytes[0] = 9;
  EXPECT_EQ(rilo_ListItem(&list, 2), appended);

  rilo_ListDeleteItem(&list, items[0]);
  EXPECT_EQ(rilo_ListItem(&list, 0), items[1]);
  int unknown = 0;
  // Deletion by pointer goes by the item's address, so one that belongs to no item leaves the list
  // as it was.
  rilo_ListDeleteItem(&list, &unknown);
  EXPECT_EQ(rilo_ListItem(&list, 1), appended);

  rilo_ListDelete(&list, 0);
  rilo_ListDelete(&list, 0);
  EXPECT_EQ(list.pItem, nullptr);
  EXPECT_EQ(list.pLastItem, nullptr);
  EXPECT_EQ(rilo_ListIsEmpty(&list), 1);
  rilo_ListAdd(&list);
  EXPECT_EQ(rilo_ListIsEmpty(&list), 0);
  rilo_ListClear(&list);
  EXPECT_EQ(rilo_ListIsEmpty(&list), 1);
}

TEST(ItemList, WalkStopsWhereTheCallbackSays) {
  LISTSTRU list;
  rilo_ListInit(&list, sizeof(int));
  for (int i = 0; i < 5; ++i) *static_cast<int*>(rilo_ListAdd(&list)) = i * 10;
  // The callback returns true to go on. With 0, 10, 20, 30, 40 the walk stops at 30 and returns
  // that item; a walk that is never stopped returns null.
  void* hit = rilo_ListWalk(&list, [](void* item) { return *static_cast<int*>(item) != 30; });
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(*static_cast<int*>(hit), 30);
  EXPECT_EQ(rilo_ListWalk(&list, [](void*) { return true; }), nullptr);
  rilo_ListClear(&list);
}

}  // namespace
}  // namespace rilo::server

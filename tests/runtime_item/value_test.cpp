/*
 * Checks how Value stores numbers, strings, arrays and hashes: default widths, shared and borrowed
 * string bytes, reference semantics and key lookup. The tests build their own values and share no
 * state, so they can run in any order.
 */
#include "runtime/item/value.h"

#include <gtest/gtest.h>

namespace rilo::runtime {
namespace {

TEST(Value, NumbersCarryWidthAndDecimals) {
  EXPECT_EQ(Value::Integer(1).width(), 10);
  // With its sign this number needs eleven characters, so the default width goes from 10 to 20.
  EXPECT_EQ(Value::Integer(-1000000000).width(), 20);
  EXPECT_EQ(Value::Integer(12345678901LL).width(), 20);
  EXPECT_EQ(Value::Integer(7, 3).width(), 3);
  Value d = Value::Double(1.5, 0, 2);
  EXPECT_EQ(d.width(), 10);
  EXPECT_EQ(d.decimals(), 2);
  EXPECT_EQ(Value::Double(1e11).width(), 20);
  EXPECT_EQ(d.TypeLetter(), 'N');
}

TEST(Value, StringsAreBinarySafeAndShared) {
  // The explicit length keeps the zero byte and the b after it; without it the string would end at
  // "a".
  std::string bytes("a\0b", 3);
  Value s = Value::String(bytes);
  EXPECT_EQ(s.Str(), bytes);
  std::string long_text(100, 'x');
  Value l = Value::String(long_text);
  Value copy = l;
  EXPECT_EQ(copy.Str().data(), l.Str().data());  // one heap block, shared
  // Dropping one holder must leave the block alive for the other.
  l = Value();
  EXPECT_EQ(copy.Str(), long_text);
  Value m = Value::Memo("note");
  EXPECT_EQ(m.TypeLetter(), 'M');
  EXPECT_TRUE(m.IsString());
}

TEST(Value, NewStringIsFilledInPlace) {
  // The lengths cover an empty string, a short one, the longest that is stored inline and one that
  // goes beyond it.
  for (size_t n : {size_t{0}, size_t{5}, Value::kInlineCapacity, size_t{100}}) {
    char* p = nullptr;
    Value v = Value::NewString(n, &p);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(v.StrLen(), n);
    if (n) EXPECT_EQ(v.Str()[n - 1], static_cast<char>('a' + (n - 1) % 26));
    Value copy = v;
    EXPECT_EQ(copy.Str(), v.Str());
  }
}

TEST(Value, BorrowedStringsAreCopiedWhenStored) {
  std::string buffer(40, 'r');
  Value b = Value::BorrowString(buffer);
  EXPECT_TRUE(b.IsBorrowed());
  Value arr = Value::NewArray();
  arr.Array().Append(b);
  // Same length, so the buffer keeps its storage and an element that still borrowed from it would
  // now read as z.
  buffer.assign(40, 'z');
  EXPECT_EQ(arr.Array()[0].Str(), std::string(40, 'r'));
  EXPECT_FALSE(arr.Array()[0].IsBorrowed());
}

TEST(Value, ArraysHaveReferenceSemantics) {
  Value a = Value::NewArray(2);
  Value b = a;
  b.Array().Set(0, Value::Integer(5));
  EXPECT_EQ(a.Array()[0].AsInteger(), 5);
  EXPECT_EQ(a.Identity(), b.Identity());
}

TEST(Value, HashKeepsInsertionOrderAndFindsByValue) {
  Value h = Value::NewHash();
  HashRep& r = h.Hash();
  r.Set(Value::String("b"), Value::Integer(1));
  r.Set(Value::String("a"), Value::Integer(2));
  r.Set(Value::Integer(1), Value::String("one"));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r.KeyAt(0).Str(), "b");
  EXPECT_EQ(r.KeyAt(1).Str(), "a");
  ASSERT_NE(r.Find(Value::Double(1.0, 0, 1)), nullptr);  // 1 and 1.0 are one key
  EXPECT_EQ(r.Find(Value::String("a"))->AsInteger(), 2);
  EXPECT_EQ(r.Find(Value::String("A")), nullptr);
  // Removing the first entry moves the later ones down, so lookup must find "a" at its new
  // position.
  EXPECT_TRUE(r.Remove(Value::String("b")));
  EXPECT_EQ(r.KeyAt(0).Str(), "a");
  EXPECT_EQ(r.Find(Value::String("a"))->AsInteger(), 2);
}

TEST(Value, HashDefaultValueAddsMissingKeys) {
  Value h = Value::NewHash();
  h.Hash().SetDefault(Value::Integer(0));
  Value& slot = h.Hash().FindOrAdd(Value::String("k"));
  EXPECT_EQ(slot.AsInteger(), 0);
  EXPECT_EQ(h.Hash().size(), 1u);
}

}  // namespace
}  // namespace rilo::runtime

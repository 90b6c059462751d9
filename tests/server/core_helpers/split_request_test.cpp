/*
 * Checks two ways of splitting request text at semicolons, along with small number, address and
 * formatting helpers. The in-place form overwrites separators in the caller's buffer and hands out
 * pointers into it, so the buffer must outlive them; the first field gets no pointer and is read
 * from the start of the buffer. The view form puts all fields, the first included, into an array.
 * In both, the result counts fields closed by a separator.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "server/core/helpers.h"

namespace rilo::server {
namespace {

TEST(SplitRequest, NoSeparatorLeavesTextUnchanged) {
  std::string text = "abc";
  // An address that is never dereferenced; finding it unchanged proves that the pointer was not
  // written.
  char* p1 = reinterpret_cast<char*>(1);
  EXPECT_EQ(rilo_SplitRequest(text.data(), {&p1}), 0);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(p1, reinterpret_cast<char*>(1));
}

TEST(SplitRequest, TextAfterLastSeparatorIsNoField) {
  std::string text = "abc;def";
  char* p1 = nullptr;
  EXPECT_EQ(rilo_SplitRequest(text.data(), {&p1}), 1);
  EXPECT_STREQ(text.c_str(), "abc");
  EXPECT_EQ(p1, nullptr);
}

TEST(SplitRequest, EveryFieldEndsWithSeparator) {
  std::string text = "a;b;c;";
  // p3 starts out non-null to show that the pointer after the last field is set to null.
  char *p1 = nullptr, *p2 = nullptr, *p3 = reinterpret_cast<char*>(1);
  EXPECT_EQ(rilo_SplitRequest(text.data(), {&p1, &p2, &p3}), 3);
  EXPECT_STREQ(text.c_str(), "a");
  EXPECT_STREQ(p1, "b");
  EXPECT_STREQ(p2, "c");
  EXPECT_EQ(p3, nullptr);
}

TEST(SplitRequest, StopsWhenPointersRunOut) {
  std::string text = "1;22;;333;tail";
  char* list_storage[2] = {};
  // The null entry ends the list. Two pointers plus the buffer's own start make room for three
  // fields.
  char** fields[] = {&list_storage[0], &list_storage[1], nullptr};
  EXPECT_EQ(rilo_SplitRequest(text.data(), fields), 3);
  EXPECT_STREQ(text.c_str(), "1");
  EXPECT_STREQ(list_storage[0], "22");
  EXPECT_STREQ(list_storage[1], "");      // an empty field is a field
  // The cuts fall at offsets 1, 4 and 5, so the rest begins at 6. The string keeps its full length
  // despite the zero bytes, so substr can still reach it.
  EXPECT_EQ(text.substr(6), "333;tail");  // text after the last cut is left as it was
}

TEST(SplitRequest, ViewsFormMatchesInPlaceForm) {
  struct Case {
    std::string_view text;
    int want;
    std::array<std::string_view, 4> fields;
  } cases[] = {
      {"abc", 0, {}},
      {"abc;def", 1, {"abc", ""}},
      {"a;b;c;", 3, {"a", "b", "c", ""}},
      {";;", 2, {"", ""}},
      {"x;1;2;3;4;5;", 4, {"x", "1", "2", "3"}},
  };
  for (const auto& c : cases) {
    std::array<std::string_view, 4> out{};
    EXPECT_EQ(SplitFields(c.text, out), c.want) << c.text;
    // Only the counted slots are compared. The last case has six closed fields but stops at 4, the
    // size of the array.
    for (int i = 0; i < c.want; ++i) EXPECT_EQ(out[i], c.fields[i]) << c.text << " " << i;
  }
}

TEST(ServerHelpers, BinarySearchComparesWholeGroupsOnly) {
  uint8_t buf[4];
  BValue(0x01020304, buf);
  EXPECT_EQ(buf[0], 0x04);
  EXPECT_EQ(buf[3], 0x01);
  // One whole four-byte group, value 1 with the low byte first, followed by two bytes that would
  // begin a 2.
  const uint8_t six[] = {1, 0, 0, 0, 2, 0};
  EXPECT_TRUE(BSearch(six, 1));
  EXPECT_FALSE(BSearch(six, 2));  // trailing partial group is not compared
  const uint8_t eight[] = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_TRUE(BSearch(eight, -1));
}

TEST(ServerHelpers, ValidIp4) {
  EXPECT_TRUE(IsValidIp4("127.0.0.1"));
  EXPECT_TRUE(IsValidIp4("10.0.0.255", 2812));
  EXPECT_FALSE(IsValidIp4(""));
  EXPECT_FALSE(IsValidIp4("eth0"));
  EXPECT_FALSE(IsValidIp4("256.1.1.1"));
  EXPECT_FALSE(IsValidIp4("1.2.3"));
  // The address is good, but 70000 is above the 16-bit limit of 65535.
  EXPECT_FALSE(IsValidIp4("127.0.0.1", 70000));
}

TEST(ServerHelpers, SprintfAndHashWrappers) {
  char out[32];
  // The returned length leaves out the terminating zero.
  EXPECT_EQ(rilo_Sprintf(out, sizeof out, "%s:%d", "n", -5), 4u);
  EXPECT_STREQ(out, "n:-5");
  EXPECT_EQ(rilo_NameHash("CUSTOMER", 8), 0xDEA96038u);
  uint8_t b[4];
  // 256 is one more than a single byte can hold, so two bytes are used.
  EXPECT_EQ(rilo_NumToBytes(b, 256), 2);
  EXPECT_EQ(rilo_BytesToNum(b, 2), 256u);
}

}  // namespace
}  // namespace rilo::server

/*
 * Checks the ASCII-only case folding in compare and search, and the number and text formatting
 * into caller-owned buffers. The formatters return the length without the terminating zero.
 */
#include "runtime/base/small_strings.h"

#include <gtest/gtest.h>

#include <string>

namespace rilo::base {
namespace {

TEST(SmallStrings, CompareNoCaseFoldsOnlyAsciiLetters) {
  EXPECT_EQ(CompareNoCase("abc", "ABC"), 0);
  // The result says only equal or different: both argument orders give 1, so it cannot be used for
  // sorting.
  EXPECT_EQ(CompareNoCase("abc", "abcd"), 1);
  EXPECT_EQ(CompareNoCase("abcd", "abc"), 1);
  EXPECT_EQ(CompareNoCase("", ""), 0);
  EXPECT_EQ(CompareNoCase("a_[", "A_["), 0);
  // These two differ only in bit 0x20, so folding by that bit alone would make them equal.
  EXPECT_EQ(CompareNoCase("@", "`"), 1);        // neighbours of the letter ranges stay apart
  EXPECT_EQ(CompareNoCase("\xE4", "\xC4"), 1);  // no folding beyond ASCII
  EXPECT_EQ(CompareNoCase(nullptr, "a"), 1);
  EXPECT_TRUE(EqualNoCase("Customer", "CUSTOMER"));
  EXPECT_FALSE(EqualNoCase("Customer", "CUSTOMERS"));
}

TEST(SmallStrings, FindNoCaseReturnsPositionBehindMatch) {
  const char* text = "customer.dbf";
  EXPECT_EQ(FindNoCase(text, "MER"), text + 8);  // the point
  EXPECT_EQ(FindNoCase(text, "C"), text + 1);
  EXPECT_EQ(FindNoCase(text, ".DBF"), text + 12);
  // An empty search text finds nothing, unlike strstr, which would return the start.
  EXPECT_EQ(FindNoCase(text, ""), nullptr);
  EXPECT_EQ(FindNoCase(text, "dbfx"), nullptr);
  EXPECT_EQ(FindNoCase(nullptr, "a"), nullptr);
  const char* aab = "aab";
  // The first a matches but the second is no b, so the search must start again at offset 1 and
  // ends behind offset 2.
  EXPECT_EQ(FindNoCase(aab, "AB"), aab + 3);
}

TEST(SmallStrings, U64ToStr) {
  // Room for the 20 digits of the largest value and the terminating zero.
  char out[21];
  EXPECT_EQ(U64ToStr(0, out), 1);
  EXPECT_STREQ(out, "0");
  EXPECT_EQ(U64ToStr(18446744073709551615ull, out), 20);
  EXPECT_STREQ(out, "18446744073709551615");
}

TEST(SmallStrings, SmallFormatConversions) {
  char out[64];
  EXPECT_EQ(SmallFormat(out, sizeof out, "%d", -5), 2u);
  EXPECT_STREQ(out, "-5");
  EXPECT_EQ(SmallFormat(out, sizeof out, "%lu", 4294967295ul), 10u);
  EXPECT_STREQ(out, "4294967295");
  SmallFormat(out, sizeof out, "%lu", 4294967296ul + 7);  // only the low 32 bits print
  EXPECT_STREQ(out, "7");
  // A null string prints as nothing, leaving two bars side by side, and 42 under %x comes out as
  // 42, not 2a.
  SmallFormat(out, sizeof out, "%ld|%u|%c|%s|%s|%x", -2147483647l - 1, 7u, 'Z', "txt",
              static_cast<const char*>(nullptr), 42);
  EXPECT_STREQ(out, "-2147483648|7|Z|txt||42");
  SmallFormat(out, sizeof out, "100%");
  EXPECT_STREQ(out, "100");
}

TEST(SmallStrings, SmallFormatNeverOverflows) {
  char out[6] = {'#', '#', '#', '#', '#', '#'};
  // The size counts the terminating zero, so 4 leaves room for three characters.
  EXPECT_EQ(SmallFormat(out, 4, "%s", "abcdef"), 3u);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(out[4], '#');
  // With size 0 not even the zero is written, so the old text stays.
  EXPECT_EQ(SmallFormat(out, 0, "%s", "abc"), 0u);
  EXPECT_EQ(out[0], 'a');
}

}  // namespace
}  // namespace rilo::base

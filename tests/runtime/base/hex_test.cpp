/*
 * Checks the hex writer and two readers that differ in how they treat bad input: HexToBin converts
 * whatever it gets, while TryHexToBin reports failure. The readers take the length in characters,
 * the writer in bytes.
 */
#include "runtime/base/hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

namespace rilo::base {
namespace {

TEST(Hex, BinToHexIsUpperCaseHighNibbleFirst) {
  const uint8_t data[] = {0x00, 0x7F, 0xA5, 0xFF, 0x0a};
  // Ten digits and one guard character, which must survive the call.
  char out[11];
  std::memset(out, '#', sizeof out);
  BinToHex(data, 5, out);
  EXPECT_EQ(std::string(out, 10), "007FA5FF0A");
  EXPECT_EQ(out[10], '#');  // no terminating zero is written
  // A zero or negative count writes nothing, so the earlier digits stay.
  BinToHex(data, 0, out);
  BinToHex(data, -3, out);
  EXPECT_EQ(std::string(out, 10), "007FA5FF0A");
}

TEST(Hex, LenientReaderCountsEveryOtherByteAsZero) {
  struct Case {
    const char* text;
    uint8_t want;
  } cases[] = {
      {"7F", 0x7F}, {"FF", 0xFF}, {"00", 0x00}, {"A0", 0xA0}, {"0a", 0x00},  // lower case counts 0
      {"fF", 0x0F}, {"G1", 0x01}, {"1 ", 0x10}, {"-9", 0x09},
  };
  for (const auto& c : cases) {
    // Starts from a value that no case expects, so an output left unwritten would show.
    uint8_t out = 0xEE;
    HexToBin(c.text, 2, &out);
    EXPECT_EQ(out, c.want) << c.text;
  }
  uint8_t two[2] = {0xEE, 0xEE};
  HexToBin("ABC", 3, two);  // an odd trailing character is not converted
  EXPECT_EQ(two[0], 0xAB);
  EXPECT_EQ(two[1], 0xEE);
}

TEST(Hex, StrictReaderRefusesLowerCaseAndOtherBytes) {
  uint8_t out[4] = {};
  EXPECT_TRUE(TryHexToBin("DEADBEEF", 8, out));
  EXPECT_EQ(out[0], 0xDE);
  EXPECT_EQ(out[3], 0xEF);
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded zero in the length; as a plain C string that entry would end
  // after "12" and be valid. "ABC" is refused for its odd length, where the lenient reader
  // converts the first pair.
  for (std::string_view bad : {"deadbeef"sv, "DEADBEEf"sv, "0x12"sv, "12 4"sv, "12\0\x34"sv, "GG"sv,
                               "ABC"sv, "\xC1\xC2"sv}) {
    EXPECT_FALSE(TryHexToBin(bad.data(), bad.size(), out)) << bad;
  }
}

TEST(Hex, RoundTripOfAllByteValues) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string hex = ToHex(all);
  ASSERT_EQ(hex.size(), 512u);
  std::string back(256, '\0');
  ASSERT_TRUE(TryHexToBin(hex.data(), hex.size(), reinterpret_cast<uint8_t*>(back.data())));
  EXPECT_EQ(back, all);
}

}  // namespace
}  // namespace rilo::base

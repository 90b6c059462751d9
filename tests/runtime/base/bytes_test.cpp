/*
 * Checks the fixed-width loads and stores in both byte orders, and the variable-length number form
 * made by NumToBytes and read by BytesToNum. The count returned by the writer must be handed to
 * the reader, since the bytes carry no length of their own.
 */
#include "runtime/base/bytes.h"

#include <gtest/gtest.h>

#include <array>

namespace rilo::base {
namespace {

TEST(Bytes, LittleAndBigEndianRoundTrip) {
  uint8_t buf[8] = {};
  StoreLe16(buf, 0xBEEF);
  EXPECT_EQ(buf[0], 0xEF);
  EXPECT_EQ(buf[1], 0xBE);
  EXPECT_EQ(LoadLe16(buf), 0xBEEF);
  StoreLe32(buf, 0x12345678u);
  EXPECT_EQ((std::array<uint8_t, 4>{buf[0], buf[1], buf[2], buf[3]}),
            (std::array<uint8_t, 4>{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(LoadLe32(buf), 0x12345678u);
  // The buffer still holds 78 56 34 12, and the three-byte load leaves out the last one, giving
  // 0x345678.
  EXPECT_EQ(LoadLe24(buf), 0x345678u);
  StoreLe64(buf, 0x0102030405060708ull);
  EXPECT_EQ(buf[0], 0x08);
  EXPECT_EQ(buf[7], 0x01);
  EXPECT_EQ(LoadLe64(buf), 0x0102030405060708ull);
  StoreBe32(buf, 0x12345678u);
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_EQ(LoadBe32(buf), 0x12345678u);
  StoreBe16(buf, 0xA1B2);
  EXPECT_EQ(buf[0], 0xA1);
  EXPECT_EQ(LoadBe16(buf), 0xA1B2);
}

// A byte of 0xFF shifted into the top of a signed int would turn negative and fill the upper half
// once widened to 64 bits.
TEST(Bytes, HighBitsDoNotSignExtend) {
  const uint8_t ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(LoadLe32(ff), 0xFFFFFFFFu);
  EXPECT_EQ(LoadLe64(ff), ~0ull);
  EXPECT_EQ(BytesToNum(ff, 4), 0xFFFFFFFFu);
}

struct NumCase {
  uint32_t value;
  std::array<uint8_t, 4> bytes;
  int count;
};

// Zero still takes one byte, so the count is never 0; 256 needs two, because its low byte is zero
// but its second is not.
TEST(Bytes, NumToBytesWritesUpToHighestNonZeroByte) {
  const NumCase cases[] = {
      {0, {0, 0, 0, 0}, 1},
      {1, {1, 0, 0, 0}, 1},
      {255, {255, 0, 0, 0}, 1},
      {256, {0, 1, 0, 0}, 2},
      {0xFFFF, {0xFF, 0xFF, 0, 0}, 2},
      {0x10000, {0, 0, 1, 0}, 3},
      {0x00ABCDEF, {0xEF, 0xCD, 0xAB, 0}, 3},
      {0x01000000, {0, 0, 0, 1}, 4},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}, 4},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 4> out{};
    int n = NumToBytes(out.data(), c.value);
    EXPECT_EQ(n, c.count) << c.value;
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(BytesToNum(out.data(), n), c.value) << c.value;
  }
}

TEST(Bytes, BytesToNumReadsOneToFourBytes) {
  const uint8_t b[4] = {0x01, 0x02, 0x03, 0x84};
  EXPECT_EQ(BytesToNum(b, 1), 0x01u);
  EXPECT_EQ(BytesToNum(b, 2), 0x0201u);
  EXPECT_EQ(BytesToNum(b, 3), 0x030201u);
  EXPECT_EQ(BytesToNum(b, 4), 0x84030201u);
}

// Evaluated at compile time, so the build breaks if LoadLe16 stops being constexpr.
static_assert(LoadLe16(std::array<uint8_t, 2>{0x34, 0x12}.data()) == 0x1234);

}  // namespace
}  // namespace rilo::base

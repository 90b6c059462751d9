/*
 * Compares the 32-bit hash with fixed expected values, first with explicit seeds and then through
 * NameHash, which supplies the seed itself. A last test checks that the length, not a terminating
 * zero, ends the input.
 */
#include "runtime/base/murmur3.h"

#include <gtest/gtest.h>

#include <string_view>

namespace rilo::base {
namespace {

struct HashCase {
  std::string_view text;
  uint32_t seed;
  uint32_t want;
};

// Published reference values of MurmurHash3_x86_32.
TEST(Murmur3, PublishedVectors) {
  const HashCase cases[] = {
      {"", 0, 0x00000000},
      {"", 1, 0x514E28B7},
      {"hello", 0, 0x248BFA47},
      {"Hello, world!", 1234, 0xFAF6CDB3},
      {"The quick brown fox jumps over the lazy dog", 0x9747B28C, 0x2FA826CD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Murmur3_32(c.text.data(), c.text.size(), c.seed), c.want) << c.text;
  }
}

// Seed 0xABCD, computed with an independent implementation; covers every tail length.
TEST(Murmur3, NameHashSeedVectors) {
  const HashCase cases[] = {
      {"", kNameHashSeed, 0x44221E35},
      {"a", kNameHashSeed, 0xA5B58E5B},
      {"ab", kNameHashSeed, 0xEF57F8A6},
      {"abc", kNameHashSeed, 0x5B8ABD86},
      {"abcd", kNameHashSeed, 0xB95C4C63},
      {"CUSTOMER", kNameHashSeed, 0xDEA96038},
      {"customer.dbf", kNameHashSeed, 0x839AAF02},
      {"The quick brown fox jumps over the lazy dog", kNameHashSeed, 0x1D88F27A},
  };
  for (const auto& c : cases) {
    // NameHash takes no seed, so these values hold only while it uses kNameHashSeed.
    EXPECT_EQ(NameHash(c.text), c.want) << c.text;
  }
  EXPECT_EQ(kNameHashSeed, 43981u);
}

// Eight bytes cover the shared "CUSTOMER"; the ninth is x in one text and 1 in the other. Those
// hashes must differ, because the mixing steps are invertible for a single differing tail byte.
TEST(Murmur3, IgnoresBytesBeyondLength) {
  const char a[] = "CUSTOMERxyz";
  const char b[] = "CUSTOMER123";
  EXPECT_EQ(Murmur3_32(a, 8, kNameHashSeed), Murmur3_32(b, 8, kNameHashSeed));
  EXPECT_NE(Murmur3_32(a, 9, kNameHashSeed), Murmur3_32(b, 9, kNameHashSeed));
}

}  // namespace
}  // namespace rilo::base

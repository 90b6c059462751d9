/*
 * Checks the Blowfish code from single blocks up to the calls built on it: padded ECB text,
 * chained CBC messages, session keys mixed from a salt and a password, hex strings and the
 * numbered key slots. Most expectations are worked out in the test itself, by decrypting without
 * removing the padding or by repeating the key setup by hand. For CBC both ends must start their
 * chain from the same key and handle the messages in the same order, since each message moves the
 * chain on. The slots keep their key between calls and between tests, so the slot tests wipe the
 * ones they rely on before setting a key.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/blowfish.h"
#include "common/crypt_slots.h"
#include "common/wire_keys.h"

namespace rilo::common {
namespace {

// The span points into the caller's characters and copies nothing, so the string must outlive it.
// For a literal the closing zero byte is not part of the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each text is 16 hex digits, one block of 8 bytes. The cipher text is written in upper case
// because it is compared with the output of ToHex as a string.
struct Vector {
  const char* key_hex;
  const char* plain_hex;
  const char* cipher_hex;
};

// Published Blowfish test vectors (big-endian block layout).
TEST(Blowfish, PublishedVectors) {
  const Vector vectors[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
  };
  for (const auto& v : vectors) {
    auto key = FromHex(v.key_hex), plain = FromHex(v.plain_hex);
    Blowfish bf(Bytes(*key));
    // Encryption and decryption both work in place on this copy, which leaves plain untouched for
    // the last comparison.
    std::string block = *plain;
    bf.EncryptBe(reinterpret_cast<uint8_t*>(block.data()));
    EXPECT_EQ(ToHex(Bytes(block)), v.cipher_hex) << v.key_hex;
    bf.DecryptBe(reinterpret_cast<uint8_t*>(block.data()));
    EXPECT_EQ(block, *plain);
  }
}

// Padding is always added, so m is the next multiple of 8 above n: 7 bytes fill one block, but 8
// bytes need a second block that holds nothing but padding.
TEST(BlowfishEcb, PaddingShapes) {
  Blowfish bf(Bytes("some key"));
  struct Case {
    size_t n, m;
  } cases[] = {{1, 8}, {7, 8}, {8, 16}, {9, 16}, {15, 16}, {16, 24}};
  for (auto c : cases) {
    std::vector<uint8_t> in(c.n, 'x'), out(c.m);
    ASSERT_EQ(EcbEncrypt(bf, in, out.data()), c.m);
    std::vector<uint8_t> raw = out;
    // Decrypts the blocks without taking the padding off, so that its bytes can be inspected. For
    // n = 9 and m = 16, the last byte must be 7 and bytes 9 to 14 must be zero.
    bf.DecryptRun(raw.data(), raw.data(), raw.size());
    EXPECT_EQ(raw.back(), c.m - c.n);
    for (size_t i = c.n; i + 1 < c.m; ++i) EXPECT_EQ(raw[i], 0) << c.n;
    std::vector<uint8_t> back(c.m);
    EXPECT_EQ(EcbDecrypt(bf, out, back.data()), c.n);
    EXPECT_EQ(std::memcmp(back.data(), in.data(), c.n), 0);
  }
}

// A result of 0 is the sign of failure. The lengths 0, 7 and 12 fail because cipher text must be
// one or more whole blocks of 8 bytes.
TEST(BlowfishEcb, RejectsBadCipherText) {
  Blowfish bf(Bytes("k"));
  uint8_t buf[24] = {};
  EXPECT_EQ(EcbDecrypt(bf, std::span<const uint8_t>(buf, 0), buf), 0u);
  EXPECT_EQ(EcbDecrypt(bf, std::span<const uint8_t>(buf, 7), buf), 0u);
  EXPECT_EQ(EcbDecrypt(bf, std::span<const uint8_t>(buf, 12), buf), 0u);
  // A block whose last plain byte is 0 or above 8 is no valid padding.
  for (uint8_t pad : {uint8_t{0}, uint8_t{9}, uint8_t{200}}) {
    uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, pad};
    // EncryptRun adds no padding of its own, so the chosen last byte is exactly what EcbDecrypt
    // finds as the padding count.
    bf.EncryptRun(block, block, 8);
    EXPECT_EQ(EcbDecrypt(bf, std::span<const uint8_t>(block, 8), block), 0u) << int(pad);
  }
}

TEST(BlowfishCbc, ChainRunsAcrossMessages) {
  const std::string key = "traffic-key";
  Blowfish a(Bytes(key)), b(Bytes(key));
  uint8_t chain_a[8], chain_b[8];
  CbcInitChain(a, Bytes(key), chain_a);
  CbcInitChain(b, Bytes(key), chain_b);
  const std::string msgs[] = {"first", "a text of exactly 24 byt", "", "third one, longer than 16"};
  std::vector<std::vector<uint8_t>> sent;
  for (const auto& m : msgs) {
    std::vector<uint8_t> out(PaddedLength(m.size()));
    const size_t len = CbcEncrypt(a, chain_a, Bytes(m).data(), m.size(), out.data());
    ASSERT_EQ(len, PaddedLength(m.size()));
    sent.push_back(out);
  }
  // The messages must be decrypted in the order they were encrypted, because the chain left by one
  // message is the start of the next.
  for (size_t i = 0; i < sent.size(); ++i) {
    const size_t n = CbcDecrypt(b, chain_b, sent[i].data(), sent[i].size());
    // An empty text yields 0, the same value a failure yields, so it is the message after it and
    // the final chain comparison that show the two ends are still in step.
    if (msgs[i].empty()) {
      EXPECT_EQ(n, 0u);
    } else {
      ASSERT_EQ(n, msgs[i].size());
      EXPECT_EQ(std::string(reinterpret_cast<char*>(sent[i].data()), n), msgs[i]);
    }
  }
  EXPECT_EQ(std::memcmp(chain_a, chain_b, 8), 0);
}

TEST(BlowfishCbc, EqualBlocksDifferAndBadLengthFails) {
  Blowfish bf(Bytes("abc"));
  uint8_t chain[8];
  CbcInitChain(bf, Bytes("abc"), chain);
  uint8_t text[16] = {}, out[24];
  CbcEncrypt(bf, chain, text, 16, out);
  // Both plain blocks are zero. Without chaining they would encrypt to the same eight bytes.
  EXPECT_NE(std::memcmp(out, out + 8, 8), 0);
  uint8_t twelve[12] = {};
  EXPECT_EQ(CbcDecrypt(bf, chain, twelve, 12), 0u);
}

TEST(BlowfishCbc, ChainStartsFromRepeatedKey) {
  // A 3-byte key abc starts the chain from abcabcab enciphered once as two LE words.
  Blowfish bf(Bytes("abc"));
  uint8_t chain[8];
  CbcInitChain(bf, Bytes("abc"), chain);
  uint8_t expect[8] = {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b'};
  // The words are put together low byte first. The cast keeps the shift of the top byte out of
  // signed int.
  uint32_t l = expect[0] | expect[1] << 8 | expect[2] << 16 | uint32_t(expect[3]) << 24;
  uint32_t r = expect[4] | expect[5] << 8 | expect[6] << 16 | uint32_t(expect[7]) << 24;
  bf.EncryptWords(l, r);
  EXPECT_EQ(chain[0], uint8_t(l));
  EXPECT_EQ(chain[3], uint8_t(l >> 24));
  EXPECT_EQ(chain[4], uint8_t(r));
  EXPECT_EQ(chain[7], uint8_t(r >> 24));
}

// The salt overwrites part of the 15-character password rather than being inserted, so the key
// keeps its length. Seven bytes fit at offsets 0 to 8, nine places in all, hence the modulus 9: a
// first byte of 255 gives 255 - 252 = 3, and 17 gives 8, where the salt ends exactly at the end of
// the password.
TEST(SessionKey, SaltPlacement) {
  const std::string pw = "ABCDEFGHIJKLMNO";
  // Offset = first salt byte mod 9 for a 7-byte salt.
  struct Case {
    uint8_t first;
    size_t offset;
  } cases[] = {{9, 0}, {1, 1}, {17, 8}, {255, 3}};
  for (auto c : cases) {
    uint8_t salt[7] = {c.first, 2, 3, 4, 5, 6, 7};
    auto key = SessionKey(salt, pw);
    ASSERT_TRUE(key);
    std::string expect = pw;
    std::memcpy(expect.data() + c.offset, salt, 7);
    EXPECT_EQ(*key, expect) << int(c.first);
    EXPECT_EQ(key->size(), 15u);
  }
  // A salt that begins with a zero byte gives no key, and neither does an empty one.
  uint8_t zero_first[7] = {0, 1, 1, 1, 1, 1, 1};
  EXPECT_FALSE(SessionKey(zero_first, pw));
  EXPECT_FALSE(SessionKey({}, pw));
  // At 19 bytes this salt is longer than the password and becomes the whole key.
  std::string long_salt = "0123456789abcdefXYZ";
  EXPECT_EQ(*SessionKey(Bytes(long_salt), pw), long_salt);
}

TEST(HexBlocks, RoundTripAndRejects) {
  Blowfish bf(Bytes(kDefaultInternalPassword));
  // Seven characters and one byte of padding make one block, which is 16 hex digits.
  const std::string hex = EncryptToHex(bf, std::string_view("secret!"));
  EXPECT_EQ(hex.size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(*DecryptFromHex(bf, hex), "secret!");
  // The four refusals are an odd number of digits, 7 bytes that are no whole block, characters
  // that are not hex, and an empty string.
  EXPECT_FALSE(DecryptFromHex(bf, hex.substr(0, 15)));
  EXPECT_FALSE(DecryptFromHex(bf, hex.substr(0, 14)));
  EXPECT_FALSE(DecryptFromHex(bf, "ZZ" + hex.substr(2)));
  EXPECT_FALSE(DecryptFromHex(bf, ""));
}

// SessionKey refuses a salt that starts with a zero byte, so random bytes must not contain one. In
// 4096 evenly spread bytes about 16 zeros would be expected, so a generator that lets them through
// would hardly pass.
TEST(RandomBytes, NeverZero) {
  uint8_t buf[4096];
  rilo_RandomBytes(buf, sizeof buf);
  for (uint8_t b : buf) ASSERT_NE(b, 0);
}

TEST(CryptSlots, FirstKeyStaysUntilWiped) {
  rilo_CryptWipe(0);
  rilo_CryptWipe(1);
  const char* text = "payload";
  // plain has a byte to spare for the zero that rilo_Decrypt puts behind the text; the string
  // comparison below depends on it.
  uint8_t c1[16], c2[16], plain[17];
  uint32_t n1 = 0, n2 = 0, pn = 0;
  rilo_Encrypt(text, 7, c1, &n1, "first key", 1);
  rilo_Encrypt(text, 7, c2, &n2, "other key", 1);  // ignored: the slot is set
  ASSERT_EQ(n1, 8u);
  EXPECT_EQ(std::memcmp(c1, c2, 8), 0);
  rilo_Decrypt(c1, 8, plain, &pn, "whatever", 1);
  EXPECT_EQ(pn, 7u);
  EXPECT_STREQ(reinterpret_cast<char*>(plain), text);
  // Slot 0 is independent; without a key an empty slot gives nothing.
  rilo_Encrypt(text, 7, c2, &n2, nullptr, 0);
  EXPECT_EQ(n2, 0u);
  rilo_CryptWipe(1);
  rilo_Encrypt(text, 7, c2, &n2, "other key", 1);
  EXPECT_NE(std::memcmp(c1, c2, 8), 0);
  rilo_Decrypt(c1, 8, plain, &pn, nullptr, 1);  // wrong key now: padding fails or garbage
  // A wrong key can by chance produce a valid padding count, so a non-empty result is allowed as
  // long as it is not the original text.
  if (pn) {
    EXPECT_NE(std::string(reinterpret_cast<char*>(plain), pn), text);
  }
  // Five bytes are no whole block. Even then a terminating zero is written, so plain reads as an
  // empty string instead of keeping its old content.
  rilo_Decrypt(c1, 5, plain, &pn, nullptr, 1);
  EXPECT_EQ(pn, 0u);
  EXPECT_EQ(plain[0], 0);
  rilo_CryptWipe(1);
}

// A slot must encrypt exactly as a Blowfish object made from the same password, so that text
// written one way can be read the other way.
TEST(CryptSlots, MatchesExplicitSchedule) {
  rilo_CryptWipe(1);
  const std::string pw(kDefaultInternalPassword);
  uint8_t out[16];
  uint32_t n = 0;
  rilo_Encrypt("1234567", 7, out, &n, pw.c_str(), 1);
  Blowfish bf(Bytes(pw));
  EXPECT_EQ(ToHex({out, n}), EncryptToHex(bf, std::string_view("1234567")));
  rilo_CryptWipe(1);
}

}  // namespace
}  // namespace rilo::common

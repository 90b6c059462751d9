// The record cipher of encrypted DBF tables (the SIX table encryption that the established DBF
// drivers share). Only the data bytes of a record (all but its first byte) are enciphered; the
// first byte marks the record: "E" active and "D" deleted when it is stored enciphered, " " and
// "*" when plain. Nothing else of any file is touched.
//
// Keystream of an 8-byte key K (w(j) = K[j] + 256 K[j+1], the overlapping little-endian words):
//   S = 0; for j in 0..6: S = swap16(S) * 17 + w(j) (mod 2^32); S |= 1
//   k0 = S mod 2^16; R = swap16(S); for n >= 0: R = R * 0x278DDE6D, k(n+1) = ((R >> 16) | 1) + w(n mod 7)
// Byte n of a record's data uses k(n): rotation s = k & 7, addend a = k & 0xFF.
//   encipher p: ror8(p, s) + a        decipher c: rol8(c - a, s)
// The stream restarts with every record. The working key of a password is the password's first
// 8 bytes (padded with zeros) enciphered under their own keystream.
// It only obscures the data: nothing in the files lets a reader check a password.
// Threads: plain values. Layer: rdd drivers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace rilo::runtime::rdd::dbf {

using CipherKey = std::array<uint8_t, 8>;

// The working key of a password (empty passwords give no key: callers treat them as "none").
CipherKey WorkingKey(std::string_view password);

class RecordCipher {
 public:
  // data_len: the record length less its first byte.
  RecordCipher(const CipherKey& key, size_t data_len);
  const CipherKey& key() const noexcept { return key_; }
  void Encipher(std::span<uint8_t> data) const noexcept;
  void Decipher(std::span<uint8_t> data) const noexcept;

 private:
  CipherKey key_;
  std::vector<uint8_t> stream_;  // the low byte of each key word, one per data byte
};

}  // namespace rilo::runtime::rdd::dbf

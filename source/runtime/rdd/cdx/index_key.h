// Index keys shared by the CDX and NSX bags: byte encodings of the key types,
// the collation compare of stored keys against search values, and the small
// status type the index layers report with.
// Owns: nothing (pure functions over caller buffers).  Borrows: the weight and
// tie-break tables of a collation, which must outlive every compare.
// Threads: all functions are reentrant.  Layer: rdd drivers; includes only std.
//
// Encodings (CDX and NSX agree):
//   character  bytes in the table's codepage, padded with spaces to the key length
//   numeric    IEEE double, big-endian, sign-transformed: >= 0 flips the top bit
//              (-0 becomes +0), < 0 inverts all 64 bits; unsigned byte order then
//              equals numeric order
//   date       the Julian day number as a double, transformed as numeric
//   timestamp  Julian day + fraction of the day, transformed as numeric
//   logical    'T' or 'F'
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace rilo::runtime::index {

// ---- Status ------------------------------------------------------------------

enum class IxCode : uint8_t { kOk, kIo, kCorrupt, kInvalid, kNotFound, kExists, kLocked, kFull };

// The outcome of an index operation: a code and, on failure, a message that
// names the file and the offset involved.
class [[nodiscard]] IxStatus {
 public:
  IxStatus() = default;
  IxStatus(IxCode code, std::string message) : code_(code), message_(std::move(message)) {}
  static IxStatus Ok() { return {}; }
  bool ok() const { return code_ == IxCode::kOk; }
  IxCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  IxCode code_ = IxCode::kOk;
  std::string message_;
};

// ---- Byte helpers ------------------------------------------------------------

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// ---- Key types and encodings -------------------------------------------------

// The type letter of a key as the key expression yields it.
enum class KeyType : char {
  kCharacter = 'C',
  kNumeric = 'N',
  kDate = 'D',
  kTimestamp = 'T',
  kLogical = 'L'
};

constexpr uint8_t FillByte(KeyType t) { return t == KeyType::kCharacter ? 0x20 : 0x00; }

// Writes the 8-byte sortable form of `v` to out[0..7].
void EncodeDouble(double v, uint8_t* out);
// Inverse of EncodeDouble.
double DecodeDouble(const uint8_t* in);
// Julian day number of a calendar date (0 for the empty date, year 0).
int32_t JulianDay(int year, int month, int day);
// Julian day from "YYYYMMDD"; 0 for blanks or a malformed text.
int32_t JulianFromDtos(std::string_view dtos);
// "YYYYMMDD" for a Julian day ("        " for 0).
std::string DtosFromJulian(int32_t jd);

// ---- Collation ---------------------------------------------------------------

// How character keys compare. Without a weight table the compare is binary.
// `tiebreak` is set only for codepages whose letters of equal weight are told
// apart by a second table when two keys of equal length tie.
struct Collation {
  const uint8_t* weight = nullptr;    // 256 entries or null (binary)
  const uint8_t* tiebreak = nullptr;  // 256 entries or null
};

// Compares a search or stored value `v` (length lv) with a stored key `k`
// (length lk). Returns <0, 0, >0 as v sorts before, equal to, after k.
// A `v` shorter than `k` that matches k's prefix is equal (partial keys);
// a longer `v` that matches all of k is greater.
int CompareCharKey(const Collation& c, const uint8_t* v, size_t lv, const uint8_t* k, size_t lk);

// Same rule for non-character keys: unsigned bytes over the common length,
// then the longer value is the greater (a shorter value is a matching prefix).
inline int CompareRawKey(const uint8_t* v, size_t lv, const uint8_t* k, size_t lk) {
  size_t n = lv < lk ? lv : lk;
  int r = n ? std::memcmp(v, k, n) : 0;
  if (r != 0) return r < 0 ? -1 : 1;
  return lv > lk ? 1 : 0;
}

// The compare an order uses for its keys: character keys go through the
// collation, all other key types compare bytes.
struct KeyCompare {
  Collation coll;
  bool character = true;
  int operator()(const uint8_t* v, size_t lv, const uint8_t* k, size_t lk) const {
    if (character && coll.weight) return CompareCharKey(coll, v, lv, k, lk);
    return CompareRawKey(v, lv, k, lk);
  }
};

}  // namespace rilo::runtime::index

// DBF table files: the 32-byte header and the 32-byte field descriptors, as
// the established runtime's DBF drivers read and write them.
//
//   offset size  meaning
//   0      1     version byte (0x03 plain, 0x83 DBT, 0xF5 FPT, 0xE5 SMT, 0x30/0x31 VFP ...)
//   1      3     date of last update: year-1900 (VFP: year mod 100), month, day
//   4      4     record count (written; on read the file size is trusted instead)
//   8      2     header length = 32 + 32*descriptors + 2 (VFP: + 264)
//   10     2     record length, delete flag included
//   28     1     flags: 0x01 production index, 0x02 VFP memo
//   29     1     codepage mark: never interpreted, 0 on create, preserved
//   descriptors from 32, ended by 0x0D; then 0x00 (VFP: 263 zeros); records;
//   an optional 0x1A after the last record.
//
//   descriptor: 0 name (11, NUL padded), 11 type, 12 VFP record offset (uint16),
//   16 length, 17 decimals (C and Unicode types: high length byte), 18 flags,
//   19 autoincrement next (uint32), 23 step, 24 64-bit counter.
//
// Threads: plain values.  Layer: rdd drivers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/rdd/db_error.h"
#include "runtime/rdd/rdd_types.h"

namespace rilo::runtime::rdd::dbf {

inline constexpr uint8_t kRecordActive = 0x20;
inline constexpr uint8_t kRecordDeleted = 0x2A;
inline constexpr uint8_t kEofMark = 0x1A;
inline constexpr uint8_t kDescriptorEnd = 0x0D;
inline constexpr size_t kHeaderSize = 32;
inline constexpr size_t kDescriptorSize = 32;
inline constexpr size_t kVfpBacklink = 263;

// The decoded kind of a field: one per distinct encoding.
enum class FieldKind : uint8_t {
  kChar,        // C
  kNumeric,     // N, F (ASCII decimal)
  kDate8,       // D len 8 (YYYYMMDD)
  kDate3,       // D len 3 (uint24 Julian day)
  kDate4,       // D len 4 (uint32 Julian day)
  kLogical,     // L
  kMemo,        // M P W G (block reference, 10 or 4 bytes)
  kInteger,     // I 1..8 bytes, + autoincrement (int32)
  kCurrency,    // Y (int64 scaled by decimals)
  kDouble,      // B, 8
  kTime,        // T len 4 (milliseconds)
  kTimestamp,   // T len 8, @, = (Julian day + milliseconds)
  kRowVersion,  // ^ (uint64)
  kVarChar,     // Q, VFP V: length in the last byte when shorter than the field
  kVariant,     // V in standard tables (SIX variant)
  kUnicode,     // 0x1A
  kUniVar,      // 0x1B
  kUniMemo,     // 0x1C
};

struct DbfField {
  std::string name;          // upper case, at most 10 characters
  char type = 'C';           // the type byte as stored
  FieldKind kind = FieldKind::kChar;
  uint16_t len = 0;
  uint8_t dec = 0;
  uint8_t flags = 0;         // believed flags (0 when the descriptors' flags are not believed)
  uint32_t offset = 0;       // byte offset inside the record (delete flag = 0)
  uint16_t descriptor = 0;   // index of its descriptor (for counter write-back)
  int16_t null_bit = -1;     // bit in _NullFlags, or -1
  int16_t length_bit = -1;   // varlength bit in _NullFlags, or -1
  bool binary() const { return (flags & kFieldBinary) != 0; }
  bool autoinc() const { return (flags & kFieldAutoInc) != 0 || type == '+'; }
  // Long counters live in the uint64 at 24, short ones in the uint32 at 19.
  bool long_counter() const;
};

struct DbfHeader {
  uint8_t raw[kHeaderSize] = {};   // the 32 bytes as read (reserved bytes are preserved)
  uint8_t version = 0x03;
  bool vfp = false;
  bool encrypted = false;
  MemoType memo_type = MemoType::kNone;
  uint32_t stored_count = 0;
  uint16_t header_len = 0;
  uint16_t record_len = 0;
  bool production = false;         // byte 28 bit 0
  std::vector<DbfField> fields;    // visible fields in order
  uint32_t nullflags_offset = 0;   // record offset of _NullFlags (0: none)
  uint16_t nullflags_len = 0;
  bool has_autoinc = false;
  bool has_rowver = false;
  bool has_modtime = false;
};

// Parses header bytes (at least header_len of them, or the whole file start).
// file names the table in Corruption errors; driver is the error subsystem.
Result<DbfHeader> ParseHeader(std::span<const uint8_t> bytes, std::string_view file, std::string_view driver);

// Lays out a new table from create specs.  memo_type decides the version byte and
// forces 10-byte SMT references.  The result's bytes are the header, the
// descriptors, the terminator, filler and the 0x1A of an empty table.
Result<std::vector<uint8_t>> BuildNewTable(std::span<const FieldSpec> specs, MemoType memo_type,
                                           std::string_view file, std::string_view driver);

// The version byte the header is written with (rebuilt on every header write).
uint8_t VersionByte(const DbfHeader& h);

// Today's date (local) into raw[1..3].
void StampDate(uint8_t* raw, bool vfp);

// Julian day numbers of dates (0 = empty date).
int32_t JulianFromYmd(int y, int m, int d) noexcept;
void YmdFromJulian(int32_t jd, int* y, int* m, int* d) noexcept;

// True when the type's values are kept in the memo file.
bool IsMemoKind(FieldKind k) noexcept;
// True when some field of the table keeps values in a memo file (memo kinds and variant fields
// of 6 bytes or more).
bool HasMemoFields(const DbfHeader& h) noexcept;
// True when a variant field of the table keeps values in the memo file (6 bytes or more).
bool HasMemoVariantFields(const DbfHeader& h) noexcept;

}  // namespace rilo::runtime::rdd::dbf

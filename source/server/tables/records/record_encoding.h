// The encoded record: the one binary form in which answers carry a record.
//
//   OFFSET  SIZE     MEANING (numbers little-endian)
//   0       3        L, the number of bytes after this field (the encoding is L + 3 bytes)
//   3       1        flags: 0x40 always, 0x01 BOF, 0x02 EOF (then none of the next three),
//                    0x04 locked by this area, 0x08 deleted, 0x10 the last seek found its key
//   4       4        record number
//   8       1        ";"
//   9       D        record data: the raw record image (zip level 0 or more), or the fields
//                    packed one by one (at EOF: one 0x00 byte per field)
//   9+D     1        ";"
//   10+D    4        record count
//   14+D    1/5/10   "#", or "%" + key position and/or "$" + key count
//
// Per-field packing (len is the field length):
//   C      trailing blanks cut unless the field has flags; len <= 255: n, bytes (all blank:
//          0x00); len > 255: k, n in k bytes (shortest, at least 1), bytes
//   L      the stored byte
//   D      8-byte date starting with a byte <= 0x20 (signed): 0x00; otherwise the stored bytes
//   N F    leading blanks skipped; only "0" and "." left: 0x00; else n and the n characters;
//          all blank: 0x01 and one blank
//   I B T @ = ^ + Y Z   the stored bytes          Q   nothing
//   M P W G   len 4: the stored bytes; else 0x00 when the last byte is blank, else "1"
//   V      len 3 or 4: the stored bytes; longer: the value by type, "L" T/F, "D" YYYYMMDD,
//          "C" 2-byte length and bytes (when shorter than len - 2, else "!"), "N" n, the
//          number text, 0x00; anything else "U"
// Reads the work area's current state through RecordSource and never moves it.
// Threads: the thread that holds the work area. Layer: server tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/tables/table_registry.h"

namespace rilo::server {

// The runtime's field type codes as the encoder knows them.
enum class FieldCode : uint8_t {
  kNone = 0,
  kString = 1,
  kLogical = 2,
  kDate = 3,
  kLong = 4,
  kFloat = 5,
  kInteger = 6,
  kDouble = 7,
  kTime = 8,
  kTimestamp = 9,
  kModTime = 10,
  kRowVer = 11,
  kAutoInc = 12,
  kCurrency = 13,
  kCurDouble = 14,
  kVarLength = 15,
  kMemo = 16,
  kAny = 17,
  kImage = 18,
  kBlob = 19,
  kOle = 20,
};

struct EncodeField {
  FieldCode code;
  uint16_t len;
  uint16_t flags;  // nullable, binary, unicode...: nonzero keeps trailing blanks of C fields
};

// A variant field's value as the driver reads it.
struct VariantValue {
  enum class Kind : uint8_t { kOther, kLogical, kDate, kString, kNumber } kind = Kind::kOther;
  bool logical = false;
  std::string_view text;  // date: YYYYMMDD; string: the bytes; number: its text with the
                          // value's own width and decimals (leading blanks are cut here)
};

// What the encoder reads of a work area.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  virtual uint16_t FieldCount() = 0;
  virtual EncodeField Field(uint16_t index) = 0;  // 0-based
  // The current record image (record length bytes, deletion flag first); valid until the area
  // moves.
  virtual const uint8_t* RecordImage() = 0;
  virtual uint16_t RecordLength() = 0;
  virtual uint32_t RecNo() = 0;
  virtual bool Bof() = 0;
  virtual bool Eof() = 0;
  virtual bool Found() = 0;
  virtual uint32_t KnownRecCount() = 0;   // the count the work area already holds
  // The count read again from the shared file: once per request (later asks of the same
  // request get the same count).
  virtual uint32_t RereadRecCount() = 0;
  virtual uint32_t KeyPosition() = 0;     // of the current order
  virtual uint32_t KeyCount() = 0;
  virtual VariantValue Variant(uint16_t index) = 0;
};

// The connection's choices and the area the record belongs to.
struct EncodeContext {
  int zip_record = -1;          // iZipRecord: 0 or more sends the raw record image
  bool send_key_pos = false;    // bSendKeyPos
  bool send_key_count = false;  // bSendKeyCount
  AREASTRU* area = nullptr;     // its lock list marks records with 0x04 (may be NULL)
};

template <class User>
EncodeContext rilo_EncodeContextOf(const User* conn, AREASTRU* area) noexcept {
  return {conn->iZipRecord, conn->bSendKeyPos != 0, conn->bSendKeyCount != 0, area};
}

// Appends the encoding of the current record to out and returns its length, 0 (nothing
// appended) when the work area has no fields. key_pos_cache: see the skip read-ahead; a nonzero
// value is sent as the key position (and the known record count is used), a zero value is
// replaced by the driver's answer.
size_t rilo_EncodeRecord(const EncodeContext& ctx, RecordSource& src, std::string& out,
                         uint32_t* key_pos_cache = nullptr);

// "+" followed by the encoding; empty when the work area has no fields.
std::string rilo_EncodeRecordAlloc(const EncodeContext& ctx, RecordSource& src);

// Upper bound of one encoding of a table whose variant fields stay within the size rule.
inline size_t rilo_EncodeBound(uint16_t record_len, uint16_t fields) noexcept {
  return size_t{record_len} + 3u * fields + 26u;
}

}  // namespace rilo::server

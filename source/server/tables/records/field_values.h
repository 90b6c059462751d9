// The field-value encoding: the form in which update, append and transaction sub-requests carry
// the new values of changed fields, and its decoder into runtime values.
//
// Request text of an update or append (after the area prefix):
//   <record number>;<field count>;<code><separator><values>
//   record number   unsigned decimal (leading blanks skipped), then ";"
//   field count     unsigned decimal, taken modulo 65536, then ";"
//   code            one byte: "0" nothing, "1" delete, "2" recall
//   separator       one byte, not checked
//   values          field count times: field number (1 byte while the table has fewer than 256
//                   fields, else 2 bytes little-endian; 1-based), then the value below
//
// Values by field code (len: field length, dec: decimals; numbers little-endian):
//   C          len <= 255: n (1 byte), n bytes; len > 255: k (1..4), n in k bytes, n bytes;
//              n above len is invalid
//   L          1 byte: "T" true, anything else false
//   D          len 8: "YYYYMMDD"; len 4: 4-byte Julian day; otherwise 3-byte Julian day
//   N          n (1 byte, at most len), n characters: integer or double by the text
//   F          n (1 byte, at most len), n characters; an exponent "E+dd"/"e-dd" ending the text
//              scales the value
//   I ^ + Y    len 1, 2, 3 (sign-extended), 4 or 8 bytes of a signed integer; dec > 0 divides
//              by ten to the dec
//   B Z        8-byte IEEE double (len bytes consumed)
//   T          len 4: milliseconds; len 8: Julian day and milliseconds
//   @ =        Julian day and milliseconds (len bytes consumed)
//   V          len 3: 3-byte Julian day; len 4: signed 32-bit integer; longer: a type byte,
//              "D" + 8 characters, "L" + 8 bytes (first "T" is true), "N" + n + n characters,
//              "C" + 2-byte length m + m bytes; any other type byte alone is NIL
//   Q, memo types and unknown codes have no value form (invalid)
//
// Every length is checked against the bytes received and against the field's size before it is
// used; nothing is read past the end of the text. Decoded strings borrow the request text: they
// are valid while the text is (callers that keep values, such as transactions, copy them).
// Threads: plain functions over the caller's buffers. Layer: server tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/item/value.h"
#include "runtime/rdd/rdd_types.h"
#include "server/tables/records/record_encoding.h"

namespace rilo::server {

// A field as the value decoder needs it.
struct ValueField {
  FieldCode code = FieldCode::kNone;
  uint16_t len = 0;
  uint16_t dec = 0;
};

// The decoder's view of a work area's field.
ValueField rilo_ValueFieldOf(const runtime::rdd::FieldSpec& def) noexcept;

enum class ValueStatus : uint8_t {
  kOk,
  kBadField,  // field number 0, above the field count, or cut off by the end of the text
  kInvalid,   // a value the field's type cannot take, or one cut off by the end of the text
};

// The fixed part of an update or append request.
struct WriteHeader {
  uint32_t recno = 0;
  uint16_t field_count = 0;
  char first = 0;        // first character of the record-number part (unlock choice, append)
  char code = '0';       // delete/recall code byte
  size_t code_end = 0;   // offset just past the code byte
  size_t values_at = 0;  // offset of the first field number
};

enum class HeaderStatus : uint8_t {
  kOk,
  kNoSeparator,  // no ";" after the record number
  kTruncated,    // the text ends before the code byte
};

// Reads the record number, the field count, the code and the separator of text.
HeaderStatus rilo_ParseWriteHeader(std::string_view text, WriteHeader* out) noexcept;

// Reads an unsigned decimal at text[*pos] (leading blanks skipped, at most the 32-bit range:
// larger numbers saturate), advancing *pos past its digits. 0 when there are no digits.
uint32_t rilo_ReadDecimal(std::string_view text, size_t* pos) noexcept;

// Decodes the value at text[*pos] for field f into *out and advances *pos past it. On failure
// *pos and *out are unspecified.
ValueStatus rilo_DecodeFieldValue(const ValueField& f, std::string_view text, size_t* pos,
                                  runtime::Value* out);

// Walks the field numbers and values of a request after its header. Borrows text: it must
// outlive the reader and the values it decodes.
class FieldValueReader {
 public:
  // fields: the work area's field count (chooses the width of the field numbers).
  FieldValueReader(std::string_view text, size_t pos, uint16_t fields) noexcept
      : text_(text), pos_(pos), fields_(fields) {}

  // Reads the next field number into *index (0-based).
  ValueStatus NextField(uint16_t* index) noexcept;
  // Decodes the value of the field just read.
  ValueStatus NextValue(const ValueField& f, runtime::Value* out) {
    return rilo_DecodeFieldValue(f, text_, &pos_, out);
  }
  // Offset just past the last field number or value read.
  size_t pos() const noexcept { return pos_; }

 private:
  std::string_view text_;
  size_t pos_;
  uint16_t fields_;
};

}  // namespace rilo::server

// The field-value encoding of update and append requests: for each changed field its number
// (1 byte, or 2 little-endian bytes on tables of 256 fields or more) and its value in the form
// its type takes on the wire (C: length and text; N, F: length and number text; L: "T" or "F";
// D: YYYYMMDD or a Julian day number; I, Y and the like: the stored integer bytes; B: the
// IEEE double; T, @: day number and milliseconds; V: a type byte and the value).
// Owns: nothing.  Threads: free functions and plain values.  Layer: client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/record_decoder.h"

namespace rilo::client {

// A value to write into a field. Which kinds a field takes depends on its type.
class WriteValue {
 public:
  enum class Kind { kNil, kText, kNumber, kNumberText, kInteger, kLogical, kDate, kTimestamp };

  static WriteValue Nil() { return WriteValue(Kind::kNil); }
  static WriteValue Text(std::string_view s);
  static WriteValue Number(double v);
  // A number as decimal text ("12.50"), sent as written to N and F fields.
  static WriteValue NumberText(std::string_view s);
  static WriteValue Integer(int64_t v);
  static WriteValue Logical(bool v);
  // "YYYYMMDD", or "" for an empty date.
  static WriteValue Date(std::string_view yyyymmdd);
  static WriteValue Timestamp(int32_t julian_day, uint32_t milliseconds);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  double number() const { return number_; }
  int64_t integer() const { return integer_; }
  bool logical() const { return integer_ != 0; }
  uint32_t milliseconds() const { return ms_; }

 private:
  explicit WriteValue(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
  double number_ = 0;
  int64_t integer_ = 0;
  uint32_t ms_ = 0;
};

// Appends the field number and the value in the form of the field's type to *out. False, with
// the reason in *why, when the value does not suit the field (a text longer than the field, a
// number for a character field, a memo field: memos are written with the memo request).
bool AppendFieldValue(const FieldInfo& field, uint16_t field_number, size_t field_count,
                      const WriteValue& value, std::string* out, std::string* why);

}  // namespace rilo::client

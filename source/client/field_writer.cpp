/*
 * Turns typed values into the bytes that stand for changed fields in a request. AppendFieldValue
 * builds field number and value in a local string and adds it to the caller's output only when
 * AppendValue succeeds, so a refusal leaves the output as it was. AppendValue picks the byte
 * layout by field type and, for variant fields, also by field length and value kind.
 */
#include "client/field_writer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace rilo::client {
namespace {

// Lowest byte first: 0x012C with n = 2 gives 2C 01. n must not exceed 8, since shifting by 64 bits
// or more is undefined.
void PutLe(std::string* out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out->push_back(char((v >> (8 * i)) & 0xFF));
}

// memcpy takes the bits without breaking the aliasing rules; PutLe then gives the same byte order
// on whatever host this runs.
void PutDouble(std::string* out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  PutLe(out, bits, 8);
}

// The result is false so that a caller can refuse in one return statement; why may be null.
bool Refuse(std::string* why, const FieldInfo& f, const char* text) {
  if (why) *why = f.name + ": " + text;
  return false;
}

bool IsNumeric(WriteValue::Kind k) {
  return k == WriteValue::Kind::kNumber || k == WriteValue::Kind::kInteger ||
         k == WriteValue::Kind::kNumberText;
}

double AsDouble(const WriteValue& v) {
  switch (v.kind()) {
    case WriteValue::Kind::kInteger:
      return double(v.integer());
    case WriteValue::Kind::kNumberText:
      return std::strtod(v.text().c_str(), nullptr);
    default:
      return v.number();
  }
}

// The decimal text of a numeric value with the field's decimals.
std::string NumberText(const WriteValue& v, int dec) {
  // Number text goes out unchanged, so dec has no effect on it. Otherwise 12.5 with dec 2 gives
  // "12.50", and the integer 7 gives "7.00".
  if (v.kind() == WriteValue::Kind::kNumberText) return v.text();
  char buf[64];
  if (v.kind() == WriteValue::Kind::kInteger && dec == 0)
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.integer()));
  else
    std::snprintf(buf, sizeof buf, "%.*f", dec, AsDouble(v));
  return buf;
}

// The day number of a date value; -1 when the value is no date.
int32_t DayOf(const WriteValue& v) {
  if (v.kind() == WriteValue::Kind::kTimestamp) return int32_t(v.integer());
  if (v.kind() != WriteValue::Kind::kDate) return -1;
  // 0 stands for an empty date and also for text that JulianFromDate rejects; the D case tells the
  // two apart by looking at the text as well.
  return v.text().empty() ? 0 : JulianFromDate(v.text());
}

bool AppendValue(const FieldInfo& f, const WriteValue& v, std::string* out, std::string* why) {
  using K = WriteValue::Kind;
  switch (f.type) {
    case 'C': {
      if (v.kind() != K::kText) return Refuse(why, f, "a character field takes text");
      const std::string& s = v.text();
      if (s.size() > size_t(f.len)) return Refuse(why, f, "text longer than the field");
      // The form of the length depends on the field's declared length, not on the text;
      // LocatePackedFields reads it by the same rule.
      if (f.len <= 255) {
        out->push_back(char(s.size()));
      } else {
        // k is the smallest number of bytes, at least 1, that holds the size. 300 is 0x012C, so k
        // = 2 and the bytes before the text are 02 2C 01; an empty text gives 01 00.
        size_t k = 1;
        while (k < 4 && (s.size() >> (8 * k)) != 0) ++k;
        out->push_back(char(k));
        PutLe(out, s.size(), k);
      }
      *out += s;
      return true;
    }
    case 'L':
      if (v.kind() == K::kLogical) {
        out->push_back(v.logical() ? 'T' : 'F');
        return true;
      }
      return Refuse(why, f, "a logical field takes a logical value");
    case 'D': {
      if (v.kind() != K::kDate) return Refuse(why, f, "a date field takes a date");
      // An 8-byte date travels as text, with eight blanks for the empty date; other lengths carry
      // the day number, with 0 for the empty one.
      if (f.len == 8) {
        const std::string& s = v.text();
        if (!s.empty() && JulianFromDate(s) == 0) return Refuse(why, f, "not a YYYYMMDD date");
        *out += s.empty() ? std::string(8, ' ') : s;
        return true;
      }
      const int32_t day = DayOf(v);
      if (day < 0 || (!v.text().empty() && day == 0)) return Refuse(why, f, "not a YYYYMMDD date");
      PutLe(out, uint32_t(day), f.len == 4 ? 4 : 3);
      return true;
    }
    case 'N':
    case 'F': {
      if (!IsNumeric(v.kind())) return Refuse(why, f, "a numeric field takes a number");
      const std::string s = NumberText(v, f.dec);
      // The length has to fit its single byte, hence the limit of 255 beside the field's own
      // width.
      if (s.size() > size_t(f.len) || s.size() > 255)
        return Refuse(why, f, "number wider than the field");
      out->push_back(char(s.size()));
      *out += s;
      return true;
    }
    case 'I': case '2': case '4': case '+': case '^': case 'Y': {
      if (!IsNumeric(v.kind())) return Refuse(why, f, "an integer field takes a number");
      if (f.len != 1 && f.len != 2 && f.len != 3 && f.len != 4 && f.len != 8)
        return Refuse(why, f, "integer field of an unknown width");
      // Without decimals an integer is taken as it is, because a double holds every whole number
      // exactly only up to 2^53. Other values are scaled by 10^dec and rounded: 12.5 with dec 4 is
      // stored as 125000.
      int64_t n = v.kind() == K::kInteger && f.dec == 0 ? v.integer() : 0;
      if (!(v.kind() == K::kInteger && f.dec == 0))
        n = int64_t(std::llround(AsDouble(v) * std::pow(10.0, f.dec)));
      // For one byte lim is 128, so -128 to 127 pass. Eight bytes are left out, since 2^63 does
      // not fit in int64_t.
      if (f.len < 8) {
        const int64_t lim = int64_t(1) << (8 * f.len - 1);
        if (n < -lim || n >= lim) return Refuse(why, f, "number out of the field's range");
      }
      PutLe(out, uint64_t(n), size_t(f.len));
      return true;
    }
    case 'B': case '8': case 'Z':
      if (!IsNumeric(v.kind())) return Refuse(why, f, "a double field takes a number");
      if (f.len != 8) return Refuse(why, f, "double field of an unknown width");
      PutDouble(out, AsDouble(v));
      return true;
    case 'T': case '@': case '=': {
      if (v.kind() != K::kTimestamp && v.kind() != K::kDate)
        return Refuse(why, f, "a time field takes a timestamp");
      const int32_t day = DayOf(v);
      if (day < 0) return Refuse(why, f, "not a date");
      // A 4-byte T field takes only the milliseconds; the other forms put the day in front. A
      // plain date brings 0 milliseconds.
      if (f.type == 'T' && f.len == 4) {
        PutLe(out, v.milliseconds(), 4);
      } else {
        PutLe(out, uint32_t(day), 4);
        PutLe(out, v.milliseconds(), 4);
      }
      return true;
    }
    // The length decides first: 3 bytes hold a bare day number, 4 a bare integer, and other
    // lengths start with a type byte that tells what follows.
    case 'V': {
      if (f.len == 3) {
        const int32_t day = DayOf(v);
        if (day < 0) return Refuse(why, f, "a 3-byte variant field takes a date");
        PutLe(out, uint32_t(day), 3);
        return true;
      }
      if (f.len == 4) {
        if (!IsNumeric(v.kind())) return Refuse(why, f, "a 4-byte variant field takes a number");
        PutLe(out, uint32_t(int32_t(std::llround(AsDouble(v)))), 4);
        return true;
      }
      switch (v.kind()) {
        case K::kNil:
          out->push_back('U');
          return true;
        case K::kLogical:
          out->push_back('L');
          out->push_back(v.logical() ? 'T' : 'F');
          *out += std::string(7, ' ');
          return true;
        case K::kDate: {
          const std::string& s = v.text();
          out->push_back('D');
          *out += s.empty() ? std::string(8, ' ') : s;
          return true;
        }
        case K::kText:
          if (v.text().size() > 0xFFFF) return Refuse(why, f, "text too long");
          out->push_back('C');
          PutLe(out, v.text().size(), 2);
          *out += v.text();
          return true;
        case K::kNumber: case K::kInteger: case K::kNumberText: {
          // f.dec plays no part here: a double gets six decimals, so 2.5 becomes "2.500000", and
          // an integer gets none.
          const std::string s = NumberText(v, v.kind() == K::kNumber ? 6 : 0);
          out->push_back('N');
          out->push_back(char(s.size()));
          *out += s;
          return true;
        }
        default:
          return Refuse(why, f, "a variant field cannot take this value");
      }
    }
    case 'M': case 'P': case 'W': case 'G':
      return Refuse(why, f, "memo fields are written with MemoPut");
  }
  return Refuse(why, f, "a field of this type cannot be written");
}

}  // namespace

WriteValue WriteValue::Text(std::string_view s) {
  WriteValue v(Kind::kText);
  v.text_ = std::string(s);
  return v;
}

WriteValue WriteValue::Number(double d) {
  WriteValue v(Kind::kNumber);
  v.number_ = d;
  return v;
}

WriteValue WriteValue::NumberText(std::string_view s) {
  WriteValue v(Kind::kNumberText);
  v.text_ = std::string(s);
  return v;
}

WriteValue WriteValue::Integer(int64_t i) {
  WriteValue v(Kind::kInteger);
  v.integer_ = i;
  // Filled as well so that number() also works for an integer.
  v.number_ = double(i);
  return v;
}

WriteValue WriteValue::Logical(bool b) {
  WriteValue v(Kind::kLogical);
  v.integer_ = b ? 1 : 0;
  return v;
}

WriteValue WriteValue::Date(std::string_view yyyymmdd) {
  WriteValue v(Kind::kDate);
  v.text_ = std::string(yyyymmdd);
  return v;
}

WriteValue WriteValue::Timestamp(int32_t julian_day, uint32_t milliseconds) {
  WriteValue v(Kind::kTimestamp);
  // The day shares integer_ with whole numbers and logicals; DayOf reads it from there.
  v.integer_ = julian_day;
  v.ms_ = milliseconds;
  return v;
}

bool AppendFieldValue(const FieldInfo& field, uint16_t field_number, size_t field_count,
                      const WriteValue& value, std::string* out, std::string* why) {
  std::string piece;
  // The width follows the table's field count, not the number itself: in a table of 300 fields,
  // field 5 is sent as 05 00.
  if (field_count < 256)
    piece.push_back(char(field_number));
  else
    PutLe(&piece, field_number, 2);
  if (!AppendValue(field, value, &piece, why)) return false;
  *out += piece;
  return true;
}

}  // namespace rilo::client

/*
 * Decodes the text of a write request into runtime values. The header gives the record number,
 * field count, code and the offset where values begin; NextField turns a field number into an
 * index, and rilo_DecodeFieldValue reads the bytes that the field's type and length call for.
 * Reads are checked against the remaining text first, and the position advances past what was
 * consumed. Nothing can be resynchronised after a failure, because a value's extent is known only
 * by decoding it.
 */
#include "server/tables/records/field_values.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "runtime/base/bytes.h"
#include "runtime/item/date_format.h"
#include "runtime/item/num_format.h"
#include "server/tables/areas/work_area_view.h"

namespace rilo::server {

using runtime::Value;

namespace {

// Unsigned bytes keep values from 128 up from turning negative. There is no bounds check here, so
// Has must come first.
const uint8_t* Bytes(std::string_view text, size_t pos) noexcept {
  return reinterpret_cast<const uint8_t*>(text.data()) + pos;
}

// Whether n more bytes are there at pos.
bool Has(std::string_view text, size_t pos, size_t n) noexcept {
  // The subtraction form cannot overflow, whereas pos + n could wrap for a huge n.
  return pos <= text.size() && n <= text.size() - pos;
}

// A little-endian unsigned number of k bytes (k <= 8).
uint64_t LoadLe(const uint8_t* p, size_t k) noexcept {
  uint64_t v = 0;
  // Runs from the highest byte down: 34 12 (hex) gives 0x12, then 0x1234.
  for (size_t i = k; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}

int64_t LoadSigned(const uint8_t* p, uint16_t len) noexcept {
  uint64_t v = LoadLe(p, len);
  // Copies the sign bit into the unused upper bytes: FE FF (hex) loads as 0xFFFE and becomes -2.
  // Eight bytes need no extension, and a shift by 64 would be undefined. The length must be at
  // least 1.
  if (len < 8 && (p[len - 1] & 0x80)) v |= ~uint64_t{0} << (8 * len);
  return static_cast<int64_t>(v);
}

double LoadDouble(const uint8_t* p) noexcept {
  const uint64_t bits = base::LoadLe64(p);
  double d;
  // Copying the bits avoids the aliasing and alignment trouble of a pointer cast.
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The number text of an N field (or of an "N" variant) through the runtime's VAL conversion:
// an integer or a double with the text's own width and decimals.
Value NumberOfText(std::string_view s) {
  const runtime::item::NumItem n = runtime::item::ParseVal(s);
  if (n.is_double) return Value::Double(n.d, n.width, n.dec);
  return Value::Integer(n.i, n.width);
}

// Here the field's definition sets width and decimals, not the text. A field with decimals always
// gives a double, even for the text "12".
Value NumberForN(std::string_view s, const ValueField& f) {
  const runtime::item::NumItem n = runtime::item::ParseVal(s);
  if (f.dec > 0) {
    // The width counts places before the decimal point: length 10 with 2 decimals leaves 7. Length
    // 3 with 2 decimals would leave 0, so the width is raised to 1.
    const int width = f.len - f.dec - 1;
    return Value::Double(n.AsDouble(), width > 0 ? width : 1, f.dec);
  }
  if (n.is_double) return Value::Double(n.d, f.len, 0);
  return Value::Integer(n.i, f.len);
}

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The value of an F field's text: blanks, sign, digits and a decimal point; an exponent of the
// form E+dd or e-dd scales it only when it ends the text.
double FloatOfText(std::string_view s) noexcept {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  bool neg = false;
  // The sign is consumed here because from_chars does not accept a leading plus.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  const size_t start = i;
  bool point = false;
  // A second point ends the number, so "1.2.3" reads as 1.2.
  while (i < s.size() && (IsDigit(s[i]) || (s[i] == '.' && !point))) {
    if (s[i] == '.') point = true;
    ++i;
  }
  size_t end = i;
  // The exponent needs a sign and at least one digit: "1.5E3" reads as 1.5, while "1.5E+3" reads
  // as 1500.
  if (i + 2 < s.size() && (s[i] == 'E' || s[i] == 'e') && (s[i + 1] == '+' || s[i + 1] == '-')) {
    size_t j = i + 2;
    while (j < s.size() && IsDigit(s[j])) ++j;
    if (j == s.size() && j > i + 2) end = j;
  }
  double d = 0;
  if (end > start) {
    // from_chars rounds the whole text once, so 1.5E+3 is exactly 1500.
    const auto r = std::from_chars(s.data() + start, s.data() + end, d);
    // A lone point or a value out of double's range gives 0.
    if (r.ec != std::errc()) d = 0;
  }
  return neg ? -d : d;
}

// Display widths of the integer field types by length (1, 2, 3, 4, 8 bytes).
int IntegerWidth(uint16_t len) noexcept {
  switch (len) {
    case 1:
      return 4;
    case 2:
      return 6;
    case 8:
      return 20;
    default:
      return 10;
  }
}

ValueStatus DecodeString(const ValueField& f, std::string_view text, size_t* pos, Value* out) {
  if (!Has(text, *pos, 1)) return ValueStatus::kInvalid;
  uint64_t n;
  // The field's length selects the form of the count. Up to 255 it is one byte; above that, one
  // byte tells how many bytes the count has. A field of 300 can send 02 2C 01 (hex), which is a
  // two-byte count of 300.
  if (f.len <= 255) {
    n = *Bytes(text, *pos);
    *pos += 1;
  } else {
    const size_t k = *Bytes(text, *pos);
    *pos += 1;
    if (k < 1 || k > 4 || !Has(text, *pos, k)) return ValueStatus::kInvalid;
    n = LoadLe(Bytes(text, *pos), k);
    *pos += k;
  }
  // A string shorter than the field is accepted and keeps its sent length. The borrowed value
  // refers to the request text, so that text must outlive it or the value must be made to own its
  // bytes.
  if (n > f.len || !Has(text, *pos, n)) return ValueStatus::kInvalid;
  *out = Value::BorrowString(text.substr(*pos, n));
  *pos += n;
  return ValueStatus::kOk;
}

// Shared by the N and F types: one length byte, then that many characters. Interpreting them is
// left to the caller, as the two types convert differently.
ValueStatus DecodeNumberText(const ValueField& f, std::string_view text, size_t* pos,
                             std::string_view* number) {
  if (!Has(text, *pos, 1)) return ValueStatus::kInvalid;
  const size_t n = *Bytes(text, *pos);
  *pos += 1;
  if (n > f.len || !Has(text, *pos, n)) return ValueStatus::kInvalid;
  *number = text.substr(*pos, n);
  *pos += n;
  return ValueStatus::kOk;
}

ValueStatus DecodeVariant(const ValueField& f, std::string_view text, size_t* pos, Value* out) {
  // These two lengths carry no type letter: three bytes are a day number, four a signed integer.
  // Other accepted lengths begin with a letter that names the type.
  if (f.len == 3 || f.len == 4) {
    if (!Has(text, *pos, f.len)) return ValueStatus::kInvalid;
    const uint8_t* p = Bytes(text, *pos);
    *out = f.len == 3 ? Value::Date(static_cast<int32_t>(base::LoadLe24(p)))
                      : Value::Integer(static_cast<int32_t>(base::LoadLe32(p)));
    *pos += f.len;
    return ValueStatus::kOk;
  }
  if (f.len < 3 || !Has(text, *pos, 1)) return ValueStatus::kInvalid;
  const char type = text[*pos];
  *pos += 1;
  switch (type) {
    case 'D':
      if (!Has(text, *pos, 8)) return ValueStatus::kInvalid;
      *out = Value::Date(static_cast<int32_t>(runtime::item::Stod(text.substr(*pos, 8))));
      *pos += 8;
      return ValueStatus::kOk;
    case 'L':
      // All eight bytes are consumed although only the first decides the value; otherwise the next
      // field would start in the wrong place.
      if (!Has(text, *pos, 8)) return ValueStatus::kInvalid;
      *out = Value::Logical(text[*pos] == 'T');
      *pos += 8;
      return ValueStatus::kOk;
    case 'N': {
      if (!Has(text, *pos, 1)) return ValueStatus::kInvalid;
      const size_t n = *Bytes(text, *pos);
      *pos += 1;
      if (!Has(text, *pos, n)) return ValueStatus::kInvalid;
      *out = NumberOfText(text.substr(*pos, n));
      *pos += n;
      return ValueStatus::kOk;
    }
    case 'C': {
      if (!Has(text, *pos, 2)) return ValueStatus::kInvalid;
      const size_t m = base::LoadLe16(Bytes(text, *pos));
      *pos += 2;
      if (!Has(text, *pos, m)) return ValueStatus::kInvalid;
      *out = Value::BorrowString(text.substr(*pos, m));
      *pos += m;
      return ValueStatus::kOk;
    }
    // An unknown letter gives an empty value and consumes nothing beyond the letter itself.
    default:
      *out = Value();
      return ValueStatus::kOk;
  }
}

}  // namespace

ValueField rilo_ValueFieldOf(const runtime::rdd::FieldSpec& def) noexcept {
  return {rilo_FieldCodeOf(def.type, def.len), def.len, def.dec};
}

// Leading blanks are skipped, and text without digits gives 0 with the position left at the first
// character that is not blank.
uint32_t rilo_ReadDecimal(std::string_view text, size_t* pos) noexcept {
  size_t i = *pos;
  while (i < text.size() && IsBlank(text[i])) ++i;
  uint64_t v = 0;
  while (i < text.size() && IsDigit(text[i])) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    // Holding the sum at one above the maximum keeps the next multiplication within 64 bits,
    // however many digits follow. "5000000000" therefore returns 4294967295.
    if (v > UINT32_MAX) v = UINT32_MAX + uint64_t{1};
    ++i;
  }
  *pos = i;
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// In "12;3;X;" the record is 12, the count 3, the code X at offset 5, code_end is 6 and values_at
// is 7.
HeaderStatus rilo_ParseWriteHeader(std::string_view text, WriteHeader* out) noexcept {
  size_t pos = 0;
  // The raw first byte is kept because the number alone cannot tell "0" from text without digits.
  out->first = text.empty() ? '\0' : text[0];
  out->recno = rilo_ReadDecimal(text, &pos);
  if (pos >= text.size() || text[pos] != ';') return HeaderStatus::kNoSeparator;
  ++pos;
  out->field_count = static_cast<uint16_t>(rilo_ReadDecimal(text, &pos) & 0xFFFFu);
  // This separator may be missing; the code is then the character right after the count.
  if (pos < text.size() && text[pos] == ';') ++pos;
  if (pos >= text.size()) return HeaderStatus::kTruncated;
  out->code = text[pos++];
  out->code_end = pos;
  if (pos < text.size()) ++pos;  // the separator is not checked
  // This equals the text's size when no values follow.
  out->values_at = pos;
  return HeaderStatus::kOk;
}

// On success the position stands just past the value. On kInvalid the output is untouched, but the
// position may already be past a length byte or type letter.
ValueStatus rilo_DecodeFieldValue(const ValueField& f, std::string_view text, size_t* pos,
                                  Value* out) {
  switch (f.code) {
    case FieldCode::kString:
      return DecodeString(f, text, pos, out);
    case FieldCode::kLogical:
      if (!Has(text, *pos, 1)) return ValueStatus::kInvalid;
      *out = Value::Logical(text[*pos] == 'T');
      *pos += 1;
      return ValueStatus::kOk;
    case FieldCode::kDate: {
      // Lengths other than 8 and 4 are read as three bytes. Eight means date digits as text, the
      // shorter forms a binary day number.
      const size_t n = f.len == 8 ? 8 : f.len == 4 ? 4 : 3;
      if (!Has(text, *pos, n)) return ValueStatus::kInvalid;
      const uint8_t* p = Bytes(text, *pos);
      int64_t julian;
      if (n == 8) {
        julian = runtime::item::Stod(text.substr(*pos, 8));
      } else {
        julian = n == 4 ? static_cast<int32_t>(base::LoadLe32(p)) : base::LoadLe24(p);
      }
      *out = Value::Date(static_cast<int32_t>(julian));
      *pos += n;
      return ValueStatus::kOk;
    }
    case FieldCode::kLong: {
      std::string_view s;
      if (ValueStatus st = DecodeNumberText(f, text, pos, &s); st != ValueStatus::kOk) return st;
      *out = NumberForN(s, f);
      return ValueStatus::kOk;
    }
    case FieldCode::kFloat: {
      std::string_view s;
      if (ValueStatus st = DecodeNumberText(f, text, pos, &s); st != ValueStatus::kOk) return st;
      const int width = f.len - f.dec - 1;
      *out = Value::Double(FloatOfText(s), width > 0 ? width : 1, f.dec);
      return ValueStatus::kOk;
    }
    case FieldCode::kInteger:
    case FieldCode::kRowVer:
    case FieldCode::kAutoInc:
    case FieldCode::kCurrency: {
      // Checked before loading, since LoadSigned looks at the last byte and so needs a length of
      // at least 1.
      if (f.len != 1 && f.len != 2 && f.len != 3 && f.len != 4 && f.len != 8)
        return ValueStatus::kInvalid;
      if (!Has(text, *pos, f.len)) return ValueStatus::kInvalid;
      const int64_t v = LoadSigned(Bytes(text, *pos), f.len);
      *pos += f.len;
      const int width = IntegerWidth(f.len);
      if (f.dec == 0) {
        *out = Value::Integer(v, width);
      } else {
        // The stored integer counts units of the last decimal: 12345 with 2 decimals is 123.45.
        // Rounding removes what the division adds beyond those decimals.
        const double scaled = static_cast<double>(v) / std::pow(10.0, f.dec);
        *out = Value::Double(runtime::item::RoundHalfAway(scaled, f.dec), width, f.dec);
      }
      return ValueStatus::kOk;
    }
    case FieldCode::kDouble:
    case FieldCode::kCurDouble: {
      // Only the first eight bytes form the number, but the position moves by the full field
      // length.
      if (f.len < 8 || !Has(text, *pos, f.len)) return ValueStatus::kInvalid;
      const double d = LoadDouble(Bytes(text, *pos));
      *pos += f.len;
      // Point and decimals are taken from a total of 20: with 2 decimals, 17 places remain before
      // the point.
      const int width = f.dec == 0 ? 20 : 19 - f.dec;
      *out = Value::Double(d, width > 0 ? width : 1, f.dec);
      return ValueStatus::kOk;
    }
    case FieldCode::kTime: {
      if ((f.len != 4 && f.len != 8) || !Has(text, *pos, f.len)) return ValueStatus::kInvalid;
      const uint8_t* p = Bytes(text, *pos);
      // Four bytes hold only the time part, so the day is 0. Eight bytes hold the day first, then
      // the time.
      if (f.len == 4) {
        *out = Value::Timestamp(0, static_cast<int32_t>(base::LoadLe32(p)));
      } else {
        *out = Value::Timestamp(static_cast<int32_t>(base::LoadLe32(p)),
                                static_cast<int32_t>(base::LoadLe32(p + 4)));
      }
      *pos += f.len;
      return ValueStatus::kOk;
    }
    case FieldCode::kTimestamp:
    case FieldCode::kModTime: {
      if (f.len < 8 || !Has(text, *pos, f.len)) return ValueStatus::kInvalid;
      const uint8_t* p = Bytes(text, *pos);
      *out = Value::Timestamp(static_cast<int32_t>(base::LoadLe32(p)),
                              static_cast<int32_t>(base::LoadLe32(p + 4)));
      *pos += f.len;
      return ValueStatus::kOk;
    }
    case FieldCode::kAny:
      return DecodeVariant(f, text, pos, out);
    default:
      // Q, the memo types (written with the memo request) and unknown codes.
      return ValueStatus::kInvalid;
  }
}

ValueStatus FieldValueReader::NextField(uint16_t* index) noexcept {
  // Up to 255 fields a number fits in one byte; from 256 on, two bytes are sent, low byte first.
  // With 300 fields, 2C 01 (hex) is field 300 and gives index 299.
  const size_t width = fields_ < 256 ? 1 : 2;
  if (!Has(text_, pos_, width)) return ValueStatus::kBadField;
  const uint8_t* p = Bytes(text_, pos_);
  const uint16_t number = width == 1 ? p[0] : base::LoadLe16(p);
  pos_ += width;
  // Numbers count from 1. Zero has to be refused, as subtracting 1 would wrap to 65535.
  if (number == 0 || number > fields_) return ValueStatus::kBadField;
  *index = static_cast<uint16_t>(number - 1);
  return ValueStatus::kOk;
}

}  // namespace rilo::server

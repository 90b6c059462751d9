// Field values <-> record bytes for every DBF field type, and memo values.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/item/num_format.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/byte_order.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/memo/flex_array.h"
#include "runtime/rdd/memo/six_item.h"
#include "runtime/rdd/memo/smt_item.h"

namespace rilo::runtime::rdd::dbf {
namespace {

// Powers of ten up to 1e22 are exact as doubles, so a division by an entry of this table rounds
// only once.
constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10,
                             1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20};
double Pow10(int n) { return n >= 0 && n <= 20 ? kPow10[n] : std::pow(10.0, n); }

// Parses an N/F field: leading blanks, sign, digits, point, digits (F: exponent).
void ParseNumber(const uint8_t* p, uint16_t len, bool allow_exp, bool* is_int, int64_t* iv, double* dv) {
  size_t i = 0;
  while (i < len && p[i] == ' ') ++i;
  bool neg = false;
  if (i < len && (p[i] == '-' || p[i] == '+')) {
    neg = p[i] == '-';
    ++i;
  }
  uint64_t ip = 0;
  int digits = 0;
  while (i < len && p[i] >= '0' && p[i] <= '9') {
    // Nineteen digits always fit in 64 unsigned bits. Further digits are counted but not
    // accumulated; the count then keeps such a text off the integer path and sends it to strtod.
    if (digits < 19) ip = ip * 10 + (p[i] - '0');
    ++digits;
    ++i;
  }
  // The fraction's digits join the integer accumulator, so that the value is one exact
  // integer divided by an exact power of ten: the double nearest to the decimal text, as a
  // text-to-number conversion gives it (summing digit * 0.1^k drifts in the last bit).
  uint64_t frac_digits = 0;
  int frac_len = 0;    // fraction digits accumulated
  int frac_total = 0;  // fraction digits in the text
  bool has_point = false;
  if (i < len && p[i] == '.') {
    has_point = true;
    ++i;
    while (i < len && p[i] >= '0' && p[i] <= '9') {
      if (digits + frac_len < 18) {
        frac_digits = frac_digits * 10 + (p[i] - '0');
        ++frac_len;
      }
      ++frac_total;
      ++i;
    }
  }
  int exp = 0;
  if (allow_exp && i < len && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < len && (p[i] == '-' || p[i] == '+')) {
      eneg = p[i] == '-';
      ++i;
    }
    while (i < len && p[i] >= '0' && p[i] <= '9') exp = exp * 10 + (p[i++] - '0');
    if (eneg) exp = -exp;
  }
  // Text without a point or exponent stays an exact integer. A field of blanks or asterisks has no
  // digits and also ends here, as integer 0. Eighteen digits always fit in int64_t.
  if (!has_point && exp == 0 && digits <= 18) {
    *is_int = true;
    *iv = neg ? -static_cast<int64_t>(ip) : static_cast<int64_t>(ip);
    return;
  }
  *is_int = false;
  double d;
  if (digits + frac_total > 15) {
    // beyond the digits a double holds exactly: let strtod round the text once
    char buf[64];
    size_t n = len < sizeof buf - 1 ? len : sizeof buf - 1;
    std::memcpy(buf, p, n);
    buf[n] = 0;
    d = std::strtod(buf, nullptr);
  } else {
    // With at most 15 digits in all, the numerator is exact. "12.50" has ip 12, frac_digits 50 and
    // frac_len 2, so it becomes 1250 / 100 = 12.5.
    d = frac_len ? static_cast<double>(ip * static_cast<uint64_t>(kPow10[frac_len]) + frac_digits) /
                       kPow10[frac_len]
                 : static_cast<double>(ip);
    if (exp) d *= Pow10(exp);
    if (neg) d = -d;
  }
  *dv = d;
}

// Reads a little-endian two's complement integer of 1 to 8 bytes, starting from the most
// significant byte at the end.
int64_t LoadSigned(const uint8_t* p, uint16_t len) {
  uint64_t v = 0;
  for (int i = len - 1; i >= 0; --i) v = (v << 8) | p[i];
  // Copies the sign bit into the unused high bytes: three bytes FF FF FF load as 0x00FFFFFF and
  // become -1. A full eight-byte value needs no extension, and a shift by 64 would be undefined.
  if (len < 8 && (p[len - 1] & 0x80)) v |= ~uint64_t{0} << (8 * len);
  return static_cast<int64_t>(v);
}

// Keeps the low len bytes and drops the rest without a check, so a caller that must refuse large
// values asks FitsSigned first. len may be at most 8.
void StoreSigned(uint8_t* p, uint16_t len, int64_t v) {
  for (uint16_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

double LoadDouble(const uint8_t* p) {
  uint64_t bits = Le64(p);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

void StoreDouble(uint8_t* p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  PutLe64(p, bits);
}

// One byte gives lim = 128 and so takes -128 to 127. Eight bytes hold every int64_t, and the early
// return also keeps the shift below in range.
bool FitsSigned(int64_t v, uint16_t len) {
  if (len >= 8) return true;
  const int64_t lim = int64_t{1} << (8 * len - 1);
  return v >= -lim && v < lim;
}

// The three bytes are stored high byte first and hold the year above bit 9, the month in bits 5 to
// 8 and the day in bits 0 to 4. 2024-03-15 is 2024 * 512 + 3 * 32 + 15 = 0x0FD06F, stored as 0F D0
// 6F. Zero is the empty date.
int32_t PackedDateToJulian(const uint8_t* p) {
  const uint32_t v = (static_cast<uint32_t>(p[0]) << 16) | (p[1] << 8) | p[2];
  if (v == 0) return 0;
  return JulianFromYmd(static_cast<int>(v >> 9), static_cast<int>((v >> 5) & 0x0F), static_cast<int>(v & 0x1F));
}

void JulianToPackedDate(int32_t jd, uint8_t* p) {
  int y, m, d;
  YmdFromJulian(jd, &y, &m, &d);
  // Day number 0 is stored as 0 whatever the conversion above gave, so that an empty date reads
  // back as empty.
  const uint32_t v = jd ? static_cast<uint32_t>(y * 512 + m * 32 + d) : 0;
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}

// A field with decimals always gives a double, even when its text was a whole number, so that the
// value carries the field's decimal count.
Value NumberValue(bool is_int, int64_t iv, double dv, const DbfField& f) {
  if (f.dec > 0) {
    // The digits left of the point: a field of length 10 with 2 decimals gives 10 - 2 - 1 = 7.
    const int width = f.len - f.dec - 1;
    return Value::Double(is_int ? static_cast<double>(iv) : dv, width > 0 ? width : 1, f.dec);
  }
  if (is_int) return Value::Integer(iv, f.len);
  return Value::Double(dv, f.len, 0);
}

// Decimal text of v with dec decimals, rounded half away from zero.
std::string FormatNumber(const Value& v, int dec) {
  char buf[400];
  if (v.IsInteger() && dec == 0) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.AsInteger()));
    return buf;
  }
  double d = v.AsNumber();
  const double scale = Pow10(dec);
  // Rounds before printing because snprintf works from the exact binary value and may break ties
  // differently: 0.125 with 2 decimals is scaled to 12.5, rounded to 13 and printed as 0.13.
  double r = std::round(d * scale) / scale;
  if (std::fabs(d * scale) >= 1e15) r = d;  // beyond exact doubles: no re-rounding
  std::snprintf(buf, sizeof buf, "%.*f", dec, r);
  // -0.001 with 2 decimals prints as "-0.00". When nothing but zeros and the point follow the
  // sign, the text moves left by one; the old length counts the terminator in.
  if (std::strcmp(buf, "-0") == 0 || (buf[0] == '-' && std::strspn(buf + 1, "0.") == std::strlen(buf + 1))) {
    std::memmove(buf, buf + 1, std::strlen(buf));  // no negative zero
  }
  return buf;
}

}  // namespace

// Text needs no translation when both codepages are the same object or agree in their bytes;
// callers then use the bytes as they are. Reading translates from cdp_ to the result, writing from
// the result to cdp_.
const cdp::Codepage* DbfArea::TranslationTarget() const {
  const cdp::Codepage& th = CurrentCodepage();
  if (&th == cdp_ || cdp::SameBytes(*cdp_, th)) return nullptr;
  return &th;
}

// Bits count from the lowest bit of the first byte: bit 10 is bit 2 of the second byte. A negative
// number means the field has no such bit and answers false. The bits are read from the area's
// record buffer.
bool DbfArea::NullBit(int bit) const {
  if (bit < 0 || !hdr_.nullflags_len) return false;
  return (rec_[hdr_.nullflags_offset + bit / 8] >> (bit % 8)) & 1;
}

void DbfArea::SetNullBit(uint8_t* rec, int bit, bool on) const {
  if (bit < 0 || !hdr_.nullflags_len) return;
  uint8_t& b = rec[hdr_.nullflags_offset + bit / 8];
  if (on) b = static_cast<uint8_t>(b | (1 << (bit % 8)));
  else b = static_cast<uint8_t>(b & ~(1 << (bit % 8)));
}

// Turns the stored bytes of one field into a value according to its kind. The field's null bit is
// not consulted, so a null field still decodes whatever its bytes hold.
DbStatus DbfArea::DecodeField(const DbfField& f, const uint8_t* rec, Value* out) {
  const uint8_t* p = rec + f.offset;
  switch (f.kind) {
    case FieldKind::kChar: {
      const std::string_view raw(reinterpret_cast<const char*>(p), f.len);
      const cdp::Codepage* to = f.binary() ? nullptr : TranslationTarget();
      *out = to ? Value::String(cdp::Translate(*cdp_, *to, raw)) : Value::BorrowString(raw);
      return DbStatus::Ok();
    }
    case FieldKind::kNumeric: {
      bool is_int;
      int64_t iv = 0;
      double dv = 0;
      ParseNumber(p, f.len, f.type == 'F', &is_int, &iv, &dv);
      *out = NumberValue(is_int, iv, dv, f);
      return DbStatus::Ok();
    }
    case FieldKind::kDate8: {
      int v[8];
      for (int i = 0; i < 8; ++i) {
        // One byte that is not a digit makes the whole date empty; this is how the blanks that
        // EncodeField writes for an empty date are read.
        if (p[i] < '0' || p[i] > '9') {
          *out = Value::Date(0);
          return DbStatus::Ok();
        }
        v[i] = p[i] - '0';
      }
      *out = Value::Date(JulianFromYmd(v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3], v[4] * 10 + v[5], v[6] * 10 + v[7]));
      return DbStatus::Ok();
    }
    case FieldKind::kDate3: *out = Value::Date(static_cast<int32_t>(Le24(p))); return DbStatus::Ok();
    case FieldKind::kDate4: *out = Value::Date(static_cast<int32_t>(Le32(p))); return DbStatus::Ok();
    case FieldKind::kLogical:
      *out = Value::Logical(p[0] == 'T' || p[0] == 't' || p[0] == 'Y' || p[0] == 'y');
      return DbStatus::Ok();
    case FieldKind::kInteger: {
      const int64_t v = LoadSigned(p, f.len);
      // The stored integer is the value scaled by the decimals: 115 with 2 decimals reads as 1.15.
      if (f.dec > 0) *out = Value::Double(static_cast<double>(v) / Pow10(f.dec), 0, f.dec);
      else *out = Value::Integer(v);
      return DbStatus::Ok();
    }
    case FieldKind::kCurrency: {
      const int64_t v = LoadSigned(p, f.len);
      *out = Value::Double(static_cast<double>(v) / Pow10(f.dec), 0, f.dec);
      return DbStatus::Ok();
    }
    case FieldKind::kDouble: *out = Value::Double(LoadDouble(p), 0, f.dec); return DbStatus::Ok();
    case FieldKind::kTime: *out = Value::Timestamp(0, static_cast<int32_t>(Le32(p))); return DbStatus::Ok();
    case FieldKind::kTimestamp:
      *out = Value::Timestamp(static_cast<int32_t>(Le32(p)), static_cast<int32_t>(Le32(p + 4)));
      return DbStatus::Ok();
    case FieldKind::kRowVersion: *out = Value::Integer(static_cast<int64_t>(Le64(p))); return DbStatus::Ok();
    case FieldKind::kVarChar: {
      size_t n = f.len;
      // A set length bit says that the text is shorter than the field and that the last byte holds
      // its length; a clear bit means that the text fills the field. A length beyond the field
      // gives an empty text.
      if (f.length_bit >= 0 && NullBit(f.length_bit)) n = p[f.len - 1] <= f.len ? p[f.len - 1] : 0;
      const std::string_view raw(reinterpret_cast<const char*>(p), n);
      const cdp::Codepage* to = f.binary() ? nullptr : TranslationTarget();
      *out = to ? Value::String(cdp::Translate(*cdp_, *to, raw)) : Value::BorrowString(raw);
      return DbStatus::Ok();
    }
    case FieldKind::kVariant: return DecodeVariant(f, rec, out);
    case FieldKind::kMemo:
    case FieldKind::kUniMemo: return ReadMemoValue(f, rec, out);
    case FieldKind::kUnicode:
    // All f.len bytes are returned untranslated, including the zeros EncodeField pads with.
    case FieldKind::kUniVar:
      *out = Value::String(std::string_view(reinterpret_cast<const char*>(p), f.len));
      return DbStatus::Ok();
  }
  return DbStatus::Ok();
}

// Lengths 1, 2 and 4 are plain signed integers and length 3 is a packed date. The larger layouts
// end in a two-byte word that says what the bytes before it are.
DbStatus DbfArea::DecodeVariant(const DbfField& f, const uint8_t* rec, Value* out) {
  const uint8_t* p = rec + f.offset;
  switch (f.len) {
    case 1: *out = Value::Integer(static_cast<int8_t>(p[0])); return DbStatus::Ok();
    case 2: *out = Value::Integer(static_cast<int16_t>(Le16(p))); return DbStatus::Ok();
    case 3: *out = Value::Date(PackedDateToJulian(p)); return DbStatus::Ok();
    case 4: *out = Value::Integer(static_cast<int32_t>(Le32(p))); return DbStatus::Ok();
    default: break;
  }
  // Up to 64000 the word is a string length; the numbers above it select another type.
  const uint16_t sub = Le16(p + f.len - 2);
  if (sub <= 64000) {
    if (sub <= f.len - 2) {
      *out = Value::String(std::string_view(reinterpret_cast<const char*>(p), sub));
      return DbStatus::Ok();
    }
    // A string longer than f.len - 2 is split: f.len - 6 bytes stay in the record, then comes a
    // four-byte memo block number, then the length word. In a field of 10, a 20-byte string keeps
    // 4 bytes here and 16 in the memo file.
    const size_t inl = f.len - 6;
    std::string s(reinterpret_cast<const char*>(p), inl);
    if (!memo_) return Err(kEgCorruption, kEdbfCorrupt);
    std::string rest;
    RILO_DB_RETURN_IF_ERROR(memo_->ReadRaw(Le32(p + inl), sub - inl, &rest));
    *out = Value::String(s + rest);
    return DbStatus::Ok();
  }
  switch (sub) {
    case 64001: *out = Value::Date(PackedDateToJulian(p)); return DbStatus::Ok();
    case 64002: *out = Value::Integer(static_cast<int32_t>(Le32(p))); return DbStatus::Ok();
    case 64003: *out = Value::Logical(p[0] != 0); return DbStatus::Ok();
    case 64004: {
      // EncodeVariant makes the same length test, and the two must agree. The inline form is
      // width, decimals and the double; the memo form has one more byte in front, which is skipped
      // here, hence the offsets 1, 2 and 3.
      if (f.len > 12) {
        *out = Value::Double(LoadDouble(p + 2), p[0], p[1]);
        return DbStatus::Ok();
      }
      if (!memo_) return Err(kEgCorruption, kEdbfCorrupt);
      std::string raw;
      RILO_DB_RETURN_IF_ERROR(memo_->ReadRaw(Le32(p + f.len - 6), 11, &raw));
      const auto* r = reinterpret_cast<const uint8_t*>(raw.data());
      *out = Value::Double(LoadDouble(r + 3), r[1], r[2]);
      return DbStatus::Ok();
    }
    default: *out = Value(); return DbStatus::Ok();
  }
}

// Follows the reference in the record to the memo item and picks the decoding by the kind of memo
// store, then by the item's type. An item that cannot be decoded gives a default Value with an Ok
// status; only a failed read is an error.
DbStatus DbfArea::ReadMemoValue(const DbfField& f, const uint8_t* rec, Value* out) {
  const std::span<const uint8_t> ref(rec + f.offset, f.len);
  if (!memo_) {
    *out = Value::Memo("");
    return DbStatus::Ok();
  }
  memo::MemoData d;
  RILO_DB_RETURN_IF_ERROR(memo_->Read(ref, &d));
  const auto* b = reinterpret_cast<const uint8_t*>(d.bytes.data());
  const size_t n = d.bytes.size();
  if (memo_->type() == MemoType::kSmt) {
    // An empty item counts as text whatever its type, so the item decoder never gets empty input.
    if (d.type == memo::kSmtString || d.bytes.empty()) {
      const cdp::Codepage* to = f.binary() ? nullptr : TranslationTarget();
      *out = Value::Memo(to ? cdp::Translate(*cdp_, *to, d.bytes) : d.bytes);
      return DbStatus::Ok();
    }
    if (!memo::DecodeSmtItem(d.bytes, out)) *out = Value();
    return DbStatus::Ok();
  }
  // Both tests are needed: a store that uses these items can also return other types, which go on
  // to the switch below.
  if (memo_->six_items() && memo::IsSixItemType(d.type)) {
    if (!memo::DecodeSixItem(d.bytes, out)) *out = Value();
    return DbStatus::Ok();
  }
  switch (d.type) {
    case memo::kFptText:
      if (const cdp::Codepage* to = f.binary() ? nullptr : TranslationTarget()) {
        *out = Value::Memo(cdp::Translate(*cdp_, *to, d.bytes));
      } else {
        *out = Value::Memo(d.bytes);
      }
      break;
    // Picture bytes are never translated, unlike text.
    case memo::kFptPicture: *out = Value::Memo(d.bytes); break;
    case memo::kFptTrue: *out = Value::Logical(true); break;
    case memo::kFptFalse: *out = Value::Logical(false); break;
    case memo::kFptDate: *out = n >= 4 ? Value::Date(static_cast<int32_t>(Le32(b))) : Value::Date(0); break;
    // This and the next five cases differ in size and sign only. Each checks the item's size
    // first, so a truncated item gives 0 instead of a read past its end.
    case 1010: *out = Value::Integer(n ? static_cast<int8_t>(b[0]) : 0); break;
    case 1011: *out = Value::Integer(n ? b[0] : 0); break;
    case 1012: *out = Value::Integer(n >= 2 ? static_cast<int16_t>(Le16(b)) : 0); break;
    case 1013: *out = Value::Integer(n >= 2 ? Le16(b) : 0); break;
    case 1014: *out = Value::Integer(n >= 4 ? static_cast<int32_t>(Le32(b)) : 0); break;
    case 1015: *out = Value::Integer(n >= 4 ? Le32(b) : 0); break;
    case memo::kFptDouble: *out = Value::Double(n >= 8 ? LoadDouble(b) : 0.0); break;
    case memo::kFptArray:
      if (!memo::DecodeFlexArray(d.bytes, out)) *out = Value();
      break;
    // Items written as kFptNil have no case of their own and come back through here.
    default: *out = Value(); break;
  }
  return DbStatus::Ok();
}

// Stores a value in the memo file through the field's own bytes in rec, where ReadMemoValue looks
// for the reference. Strings take one path for every kind of store; other values are encoded as
// the store's kind requires, or refused with a data type error.
DbStatus DbfArea::WriteMemoValue(const DbfField& f, uint8_t* rec, const Value& v) {
  if (!memo_) return Err(kEgDataType, kEdbfDataType, 0, kCanDefault, f.name);
  const std::span<uint8_t> ref(rec + f.offset, f.len);
  memo::MemoData d;
  if (v.IsString()) {
    d.type = memo::kFptText;
    const cdp::Codepage* th = f.binary() ? nullptr : TranslationTarget();
    d.bytes = th ? cdp::Translate(*th, *cdp_, v.Str()) : std::string(v.Str());
    return memo_->Write(ref, d);
  }
  if (!memo_->holds_other_values()) return Err(kEgDataType, kEdbfDataType, 0, kCanDefault, f.name);
  if (memo_->type() == MemoType::kSmt) {
    if (!memo::EncodeSmtItem(v, &d.bytes)) return Err(kEgDataType, kEdbfDataType, 0, kCanDefault, f.name);
    // The item's type is the first byte of its own encoding.
    d.type = static_cast<uint8_t>(d.bytes[0]);
    return memo_->Write(ref, d);
  }
  if (memo_->six_items()) {
    if (!memo::EncodeSixItem(v, &d.bytes)) return Err(kEgDataType, kEdbfDataType, 0, kCanDefault, f.name);
    // Here the type is the first two bytes of the encoding, low byte first.
    d.type = Le16(reinterpret_cast<const uint8_t*>(d.bytes.data()));
    return memo_->Write(ref, d);
  }
  // FPT: the FlexFile item types
  uint8_t b[8];
  if (v.IsNil()) {
    d.type = memo::kFptNil;
  } else if (v.IsLogical()) {
    d.type = v.AsLogical() ? memo::kFptTrue : memo::kFptFalse;
  } else if (v.IsDateOrTime()) {
    // Only the day number is kept; the time part of a timestamp is not stored.
    d.type = memo::kFptDate;
    PutLe32(b, static_cast<uint32_t>(v.Julian()));
    d.bytes.assign(reinterpret_cast<const char*>(b), 4);
  } else if (v.IsInteger() && v.AsInteger() >= INT8_MIN && v.AsInteger() <= INT8_MAX) {
    // The integer branches run from narrow to wide, so the first that fits wins: 100 takes one
    // byte, 300 two and 70000 four. Larger integers fall through to the double, which is exact
    // only up to 2^53.
    d.type = memo::kFptInt8;
    d.bytes.assign(1, static_cast<char>(v.AsInteger()));
  } else if (v.IsInteger() && v.AsInteger() >= INT16_MIN && v.AsInteger() <= INT16_MAX) {
    d.type = memo::kFptInt16;
    PutLe16(b, static_cast<uint16_t>(v.AsInteger()));
    d.bytes.assign(reinterpret_cast<const char*>(b), 2);
  } else if (v.IsInteger() && v.AsInteger() >= INT32_MIN && v.AsInteger() <= INT32_MAX) {
    d.type = memo::kFptInt32;
    PutLe32(b, static_cast<uint32_t>(v.AsInteger()));
    d.bytes.assign(reinterpret_cast<const char*>(b), 4);
  } else if (v.IsNumeric()) {
    d.type = memo::kFptDouble;
    StoreDouble(b, v.AsNumber());
    d.bytes.assign(reinterpret_cast<const char*>(b), 8);
  } else if (v.IsArray()) {
    d.type = memo::kFptArray;
    if (!memo::EncodeFlexArray(v, &d.bytes)) return Err(kEgDataType, kEdbfDataType, 0, kCanDefault, f.name);
  } else {
    return Err(kEgDataType, kEdbfDataType, 0, kCanDefault, f.name);
  }
  return memo_->Write(ref, d);
}

// Writes the layouts DecodeVariant reads, so a change to offsets, type numbers or length tests
// must be made in both.
DbStatus DbfArea::EncodeVariant(const DbfField& f, uint8_t* rec, const Value& v) {
  uint8_t* p = rec + f.offset;
  auto type_err = [&] { return Err(kEgDataType, kEdbfDataType, 0, kCanDefault, f.name); };
  if (f.len == 3) {
    if (!v.IsDateOrTime()) return type_err();
    JulianToPackedDate(v.Julian(), p);
    return DbStatus::Ok();
  }
  if (f.len < 6) {
    if (!v.IsNumeric()) return type_err();
    StoreSigned(p, f.len, static_cast<int64_t>(v.AsNumber()));
    return DbStatus::Ok();
  }
  // Clears leftovers of the previous value. Nil writes nothing more, and its zero length word
  // reads back as an empty string.
  std::memset(p, 0, f.len);
  uint16_t sub = 0;
  if (v.IsNil()) {
    sub = 0;
  } else if (v.IsString()) {
    std::string_view s = v.Str();
    // A greater length would collide with the type numbers: 64001 in the length word means a date.
    if (s.size() > 64000) s = s.substr(0, 64000);
    sub = static_cast<uint16_t>(s.size());
    if (s.size() <= static_cast<size_t>(f.len - 2)) {
      std::memcpy(p, s.data(), s.size());
    } else {
      if (!memo_) return type_err();
      // The last six bytes are taken by the block number and the length word, so the memo file
      // gets the text from this position on.
      const size_t inl = f.len - 6;
      std::memcpy(p, s.data(), inl);
      auto block = memo_->AppendRaw(s.substr(inl));
      if (!block.ok()) return block.take_status();
      PutLe32(p + inl, *block);
    }
  } else if (v.IsDateOrTime()) {
    sub = 64001;
    JulianToPackedDate(v.Julian(), p);
  } else if (v.IsInteger() && v.AsInteger() >= INT32_MIN && v.AsInteger() <= INT32_MAX) {
    // Integers outside 32 bits fail this test and are stored by the general numeric branch as
    // doubles.
    sub = 64002;
    PutLe32(p, static_cast<uint32_t>(v.AsInteger()));
  } else if (v.IsLogical()) {
    sub = 64003;
    p[0] = v.AsLogical() ? 1 : 0;
  } else if (v.IsNumeric()) {
    sub = 64004;
    uint8_t item[11];
    item[0] = 3;
    item[1] = static_cast<uint8_t>(v.width());
    item[2] = static_cast<uint8_t>(v.decimals());
    StoreDouble(item + 3, v.AsNumber());
    if (f.len > 12) {
      // The inline copy leaves out the leading byte, so the width lands at p[0], the decimals at
      // p[1] and the double at p + 2.
      std::memcpy(p, item + 1, 10);
    } else {
      if (!memo_) return type_err();
      auto block = memo_->AppendRaw(std::string_view(reinterpret_cast<const char*>(item), 11));
      if (!block.ok()) return block.take_status();
      PutLe32(p + f.len - 6, *block);
    }
  } else {
    return type_err();
  }
  PutLe16(p + f.len - 2, sub);
  return DbStatus::Ok();
}

// Checks the value against the field's kind and writes it into rec. Type errors return before the
// field's bytes change, at least for the kinds handled directly here.
DbStatus DbfArea::EncodeField(const DbfField& f, uint8_t* rec, const Value& v) {
  uint8_t* p = rec + f.offset;
  auto type_err = [&] { return Err(kEgDataType, kEdbfDataType, 0, kCanDefault, f.name); };
  auto width_err = [&] { return Err(kEgDataWidth, kEdbfDataWidth, 0, kCanDefault, f.name); };
  // Nil sets only the null bit and leaves the data bytes alone. Without a null bit, Nil goes on to
  // the switch, where most kinds refuse it as a wrong type.
  if (v.IsNil() && f.null_bit >= 0) {
    SetNullBit(rec, f.null_bit, true);
    return DbStatus::Ok();
  }
  DbStatus st;
  switch (f.kind) {
    case FieldKind::kChar: {
      if (!v.IsString()) return type_err();
      std::string_view s = v.Str();
      if (const cdp::Codepage* th = f.binary() ? nullptr : TranslationTarget()) {
        cdp::TranslateFixed(*th, *cdp_, s, std::span<uint8_t>(p, f.len));
        break;
      }
      const size_t n = s.size() < f.len ? s.size() : f.len;  // longer text is cut silently
      // memmove stays correct even when the text overlaps the field's own bytes.
      std::memmove(p, s.data(), n);
      std::memset(p + n, ' ', f.len - n);
      break;
    }
    case FieldKind::kNumeric: {
      if (!v.IsNumeric()) return type_err();
      std::string s = FormatNumber(v, f.dec);
      if (s.size() > f.len) {
        // A number too wide fills the field with asterisks and also returns an error, so the
        // record has changed despite the failure. 123456.78 needs 9 characters and overflows a
        // field of 8; the asterisks later read as 0.
        std::memset(p, '*', f.len);
        return width_err();
      }
      std::memset(p, ' ', f.len - s.size());
      std::memcpy(p + f.len - s.size(), s.data(), s.size());
      break;
    }
    case FieldKind::kDate8: {
      if (!v.IsDateOrTime()) return type_err();
      if (v.Julian() <= 0) {
        std::memset(p, ' ', 8);
        break;
      }
      int y, m, d;
      YmdFromJulian(v.Julian(), &y, &m, &d);
      char buf[16];
      // The modulo keeps the year to four digits, so the text is the eight bytes copied below.
      std::snprintf(buf, sizeof buf, "%04d%02d%02d", y % 10000, m, d);
      std::memcpy(p, buf, 8);
      break;
    }
    case FieldKind::kDate3:
      if (!v.IsDateOrTime()) return type_err();
      PutLe24(p, static_cast<uint32_t>(v.Julian()));
      break;
    case FieldKind::kDate4:
      if (!v.IsDateOrTime()) return type_err();
      PutLe32(p, static_cast<uint32_t>(v.Julian()));
      break;
    case FieldKind::kLogical:
      if (!v.IsLogical()) return type_err();
      p[0] = v.AsLogical() ? 'T' : 'F';
      break;
    case FieldKind::kInteger: {
      if (!v.IsNumeric()) return type_err();
      int64_t iv;
      if (f.dec > 0 || !v.IsInteger()) {
        // With decimals the scaled value is rounded (1.15 in an I field with 2 decimals is
        // 115, though 1.15 * 100 is a hair below it as a double); without, the fraction is
        // cut off.
        const double scaled = v.AsNumber() * Pow10(f.dec);
        const double d = f.dec > 0 ? item::RoundHalfAway(scaled, 0) : std::trunc(scaled);
        // Written as a negated range test so that NaN fails it too. The upper bound is exclusive
        // because 2^63 itself does not fit in int64_t.
        if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return width_err();
        iv = static_cast<int64_t>(d);
      } else {
        // Taken without a detour through double, which would lose digits beyond 2^53.
        iv = v.AsInteger();
      }
      // The limit applies to the scaled number: a two-byte field with 2 decimals takes 327.67 as
      // 32767 but refuses 327.68.
      if (!FitsSigned(iv, f.len)) return width_err();
      StoreSigned(p, f.len, iv);
      break;
    }
    case FieldKind::kCurrency: {
      if (!v.IsNumeric()) return type_err();
      const double d = item::RoundHalfAway(v.AsNumber() * Pow10(f.dec), 0);
      if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return width_err();
      StoreSigned(p, f.len, static_cast<int64_t>(d));
      break;
    }
    case FieldKind::kDouble:
      if (!v.IsNumeric()) return type_err();
      StoreDouble(p, v.AsNumber());
      break;
    case FieldKind::kTime:
      if (!v.IsDateOrTime()) return type_err();
      PutLe32(p, static_cast<uint32_t>(v.Millis()));
      break;
    case FieldKind::kTimestamp:
      if (!v.IsDateOrTime()) return type_err();
      PutLe32(p, static_cast<uint32_t>(v.Julian()));
      PutLe32(p + 4, static_cast<uint32_t>(v.Millis()));
      break;
    case FieldKind::kRowVersion:
      if (!v.IsNumeric()) return type_err();
      PutLe64(p, static_cast<uint64_t>(v.AsNumber()));
      break;
    case FieldKind::kVarChar: {
      if (!v.IsString()) return type_err();
      std::string_view s = v.Str();
      const size_t n = s.size() < f.len ? s.size() : f.len;
      std::memmove(p, s.data(), n);
      std::memset(p + n, 0, f.len - n);
      if (n < f.len) {
        // "abc" in a field of 10 is stored as the three letters, six zeros and the length 3, with
        // the length bit set. A text that fills the field leaves no room for a length byte, so its
        // bit is cleared instead.
        p[f.len - 1] = static_cast<uint8_t>(n);
        SetNullBit(rec, f.length_bit, true);
      } else {
        SetNullBit(rec, f.length_bit, false);
      }
      break;
    }
    case FieldKind::kVariant: st = EncodeVariant(f, rec, v); break;
    case FieldKind::kMemo:
    case FieldKind::kUniMemo: st = WriteMemoValue(f, rec, v); break;
    case FieldKind::kUnicode:
    case FieldKind::kUniVar: {
      if (!v.IsString()) return type_err();
      std::string_view s = v.Str();
      const size_t n = s.size() < f.len ? s.size() : f.len;
      std::memmove(p, s.data(), n);
      std::memset(p + n, 0, f.len - n);
      break;
    }
  }
  // A stored value ends an earlier null. After a failure the null bit stays as it was.
  if (st.ok()) SetNullBit(rec, f.null_bit, false);
  return st;
}

}  // namespace rilo::runtime::rdd::dbf

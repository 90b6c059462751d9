/*
 * Takes apart the records in a server's answer and turns their bytes into field values.
 * DecodeRecordInto strips the frame around one record and moves the position on. Field data comes
 * either packed, with varying lengths, or as a raw image with fixed widths; for both, a Locate
 * function notes where the fields lie and a second function cuts out and normalizes a value, so
 * FieldValue's accessors serve either form. Spans are offsets and hold only for the field list and
 * bytes they were made from. The date functions also serve the field writer.
 */
#include "client/record_decoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/packed_value.h"
#include "runtime/base/bytes.h"

namespace rilo::client {
namespace {

constexpr size_t kHeader = 9;  // L, flags, recno, ";"

// Makes no bounds check; the callers see to it that p + 4 lies within s.
uint32_t Le32At(std::string_view s, size_t p) {
  return base::LoadLe32(reinterpret_cast<const uint8_t*>(s.data() + p));
}

uint64_t LeN(std::string_view s, size_t p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(uint8_t(s[p + i])) << (8 * i);
  return v;
}

// The trailer at the end of one encoding e: its size, with the key position and count it holds.
// "#" is tested first: a "%" or "$" trailer ends with a number whose last byte could be "#",
// but then the byte five places before the end would have to be ";" too.
size_t ReadTrailer(std::string_view e, EncodedRecord* r) {
  // e must have at least 15 bytes, which DecodeRecordInto checks before the call. Each form is
  // known by its mark and by the ";" that must stand just before the 4-byte record count; 0 means
  // that no form fits.
  const size_t n = e.size();
  if (e[n - 1] == '#' && e[n - 6] == ';') return 1;
  // From the ";" on, this form is count, "%", key position, "$", key count: fifteen bytes with the
  // ";". The size test leaves room for the header in front.
  if (n >= kHeader + 1 + 4 + 10 && e[n - 5] == '$' && e[n - 10] == '%' && e[n - 15] == ';') {
    r->key_position = Le32At(e, n - 9);
    r->key_count = Le32At(e, n - 4);
    return 10;
  }
  if (e[n - 5] == '$' && e[n - 10] == ';') {
    r->key_count = Le32At(e, n - 4);
    return 5;
  }
  if (e[n - 5] == '%' && e[n - 10] == ';') {
    r->key_position = Le32At(e, n - 4);
    return 5;
  }
  return 0;
}

bool IsMemoType(char t) { return t == 'M' || t == 'P' || t == 'W' || t == 'G'; }

// Bytes of a field whose packed form is its stored bytes.
bool IsStoredBytesType(char t) {
  switch (t) {
    case 'I': case '2': case '4': case 'B': case '8': case 'T': case '@': case '=':
    case '^': case '+': case 'Y': case 'Z':
      return true;
  }
  return false;
}

// Whether a field's packed form has bytes ("Q" and unknown types have none; a type byte of 0
// counts as a plain field of its length).
bool CarriesBytes(char t) {
  switch (t) {
    case 'Q':
      return false;
    case 'C': case 'L': case 'D': case 'N': case 'F': case 'V': case '\0':
      return true;
  }
  return IsStoredBytesType(t) || IsMemoType(t);
}

// The packed form of one variant field longer than 4 bytes, from p; 0 when it does not fit.
size_t VariantLength(std::string_view d, size_t p) {
  // 0 can mean failure because even the shortest form has its type byte.
  if (p >= d.size()) return 0;
  const size_t left = d.size() - p;
  switch (d[p]) {
    case 'L':
      return left >= 2 ? 2 : 0;
    case 'D':
      return left >= 9 ? 9 : 0;
    case 'C': {
      if (left < 3) return 0;
      // 43 03 00 announces three bytes of text, so the form takes six in all.
      const size_t m = LeN(d, p + 1, 2);
      return left >= 3 + m ? 3 + m : 0;
    }
    case 'N': {
      if (left < 2) return 0;
      const size_t m = uint8_t(d[p + 1]);
      return left >= 3 + m ? 3 + m : 0;
    }
    default:  // "!", "U" and the rest stand alone
      return 1;
  }
}

}  // namespace

bool DecodeRecordInto(std::string_view bytes, size_t* pos, EncodedRecord* out) {
  const size_t p = *pos;
  if (p + 3 > bytes.size()) return false;
  // The length counts the bytes behind its own three, so the whole encoding has len + 3.
  const size_t len = LeN(bytes, p, 3);
  // The shortest encoding: header, empty data, ";", count, "#".
  if (len + 3 < kHeader + 1 + 4 + 1 || p + 3 + len > bytes.size()) return false;
  std::string_view e = bytes.substr(p, len + 3);
  if (e[8] != ';') return false;
  // A caller may reuse *out, and ReadTrailer sets only what the trailer holds, so old key values
  // must go first. On failure *out may be partly changed, but *pos is not.
  out->key_position.reset();
  out->key_count.reset();
  const size_t trailer = ReadTrailer(e, out);
  if (trailer == 0) return false;
  // The count stands right before the trailer. In the shortest encoding, 15 bytes ending in "#",
  // it is at 10 with its ";" at 9, and the data is empty. A smaller count_at would make the data
  // length below wrap around.
  const size_t count_at = e.size() - trailer - 4;
  if (count_at < kHeader + 1 || e[count_at - 1] != ';') return false;
  out->flags = uint8_t(e[3]);
  out->recno = Le32At(e, 4);
  out->reccount = Le32At(e, count_at);
  out->data.assign(e.substr(kHeader, count_at - 1 - kHeader));
  *pos = p + len + 3;
  return true;
}

std::optional<EncodedRecord> DecodeRecord(std::string_view bytes, size_t* pos) {
  EncodedRecord r;
  if (!DecodeRecordInto(bytes, pos, &r)) return std::nullopt;
  return r;
}

std::vector<EncodedRecord> DecodeRecords(std::string_view answer, size_t pos) {
  // Ends at the first position that does not decode, be it the end of the answer or other bytes;
  // the records before it are kept.
  std::vector<EncodedRecord> out;
  while (auto r = DecodeRecord(answer, &pos)) out.push_back(std::move(*r));
  return out;
}

bool LocatePackedFields(const std::vector<FieldInfo>& fields, std::string_view d,
                        std::vector<FieldSpan>* out) {
  out->clear();
  // At end of file the data is one 0x00 per field, whatever the types.
  if (d.size() == fields.size() && d.find_first_not_of('\0') == std::string_view::npos) {
    out->assign(fields.size(), FieldSpan{0, 0, true});
    return true;
  }
  size_t p = 0;
  for (const FieldInfo& f : fields) {
    FieldSpan s{uint32_t(p), 0, false};
    size_t take = 0;   // bytes of the value
    size_t skip = 0;   // bytes in front of the value (its length)
    const size_t left = d.size() - p;
    // Such a field still gets a span, since spans and fields are matched by index.
    if (!CarriesBytes(f.type)) {
      out->push_back(s);  // carries no bytes
      continue;
    }
    if (left == 0) return false;
    const uint8_t first = uint8_t(d[p]);
    switch (f.type) {
      case 'C':
        if (f.len <= 255) {
          skip = 1;
          take = first;
        } else {
          // Mirrors the writer's long text length: 02 2C 01 means two length bytes and 300 bytes
          // of text, so skip is 3.
          const size_t k = first;
          if (k < 1 || k > 8 || left < 1 + k) return false;
          skip = 1 + k;
          take = LeN(d, p + 1, k);
        }
        s.empty = take == 0;
        break;
      case 'L':
        take = 1;
        break;
      case 'D':
        // An empty date is a single zero byte in place of the eight characters.
        if (f.len == 8 && first == 0) {
          skip = 1;
          s.empty = true;
        } else {
          take = size_t(f.len);
        }
        break;
      case 'N':
      case 'F':
        skip = 1;
        take = first;
        s.empty = first == 0;
        break;
      case 'V':
        if (f.len == 3 || f.len == 4) {
          take = size_t(f.len);
        } else {
          take = VariantLength(d, p);
          if (take == 0) return false;
        }
        break;
      default:
        if (IsMemoType(f.type)) {
          // A memo field of length 4 carries four bytes; another one carries a single mark, 0 when
          // there is no memo.
          take = f.len == 4 ? 4 : 1;
          s.empty = f.len != 4 && first == 0;
        } else {
          take = size_t(f.len);
        }
    }
    if (skip + take > left) return false;
    s.at = uint32_t(p + skip);
    // An empty memo mark carries no bytes.
    s.size = IsMemoType(f.type) && f.len != 4 && s.empty ? 0 : uint32_t(take);
    p += skip + take;
    out->push_back(s);
  }
  // Bytes left over mean that the data does not match the field list; the result is then false
  // although *out is filled.
  return p == d.size();
}

FieldValue PackedFieldValue(const FieldInfo& f, const FieldSpan& s, std::string_view data) {
  return {f.type, f.len, f.dec, s.empty, std::string(data.substr(s.at, s.size))};
}

std::optional<std::vector<FieldValue>> UnpackFields(const std::vector<FieldInfo>& fields,
                                                    std::string_view d) {
  std::vector<FieldSpan> spans;
  if (!LocatePackedFields(fields, d, &spans)) return std::nullopt;
  std::vector<FieldValue> out;
  out.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) out.push_back(PackedFieldValue(fields[i], spans[i], d));
  return out;
}

bool LocateRawFields(const std::vector<FieldInfo>& fields, std::string_view image,
                     std::vector<FieldSpan>* out) {
  out->clear();
  // With lengths 10 and 8 the fields lie at 1 and 11. Unlike in the packed form, bytes behind the
  // last field are accepted.
  size_t p = 1;  // the deletion flag
  for (const FieldInfo& f : fields) {
    // The sign is tested first because a negative length would become a huge size_t.
    if (f.len < 0 || p + size_t(f.len) > image.size()) return false;
    out->push_back(FieldSpan{uint32_t(p), uint32_t(f.len), false});
    p += size_t(f.len);
  }
  return true;
}

FieldValue RawFieldValue(const FieldInfo& f, const FieldSpan& s, std::string_view image) {
  FieldValue v{f.type, f.len, f.dec, false, std::string(image.substr(s.at, s.size))};
  // Give the same values as the packed form: texts without trailing blanks, numbers without
  // leading ones.
  if (f.type == 'C') {
    // For blanks only, find_last_not_of gives npos, and npos + 1 is 0, so the whole text goes.
    v.bytes.erase(v.bytes.find_last_not_of(' ') + 1);
    v.empty = v.bytes.empty();
  } else if (f.type == 'N' || f.type == 'F') {
    v.bytes.erase(0, v.bytes.find_first_not_of(' '));
    // A number of nothing but zeros and points counts as empty: "  0.00" ends with no bytes, and
    // Number() returns 0 for it.
    v.empty = v.bytes.find_first_not_of("0.") == std::string::npos;
    if (v.empty) v.bytes.clear();
  } else if (f.type == 'D' && f.len == 8 && (v.bytes[0] == ' ' || v.bytes[0] == '\0')) {
    v.empty = true;
    v.bytes.clear();
  } else if (IsMemoType(f.type) && f.len != 4) {
    // The stored text is reduced to a mark, "1" or nothing, which is what HasMemo() tests. The set
    // of characters is given with its length because a plain literal would end at the zero byte.
    v.empty = v.bytes.empty() || v.bytes.back() == ' ' ||
              v.bytes.find_first_not_of(std::string(" \0", 2)) == std::string::npos;
    v.bytes = v.empty ? "" : "1";
  }
  return v;
}

std::optional<std::vector<FieldValue>> SplitRawRecord(const std::vector<FieldInfo>& fields,
                                                      std::string_view image) {
  std::vector<FieldSpan> spans;
  if (!LocateRawFields(fields, image, &spans)) return std::nullopt;
  std::vector<FieldValue> out;
  out.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) out.push_back(RawFieldValue(fields[i], spans[i], image));
  return out;
}

std::string FieldValue::Text() const {
  if (type == 'L') return Logical() ? "T" : "F";
  if (type == 'D') return Date();
  // Integers and doubles come back as their stored bytes here; Number() decodes those.
  return bytes;
}

std::optional<double> FieldValue::Number() const {
  if (empty) return 0.0;
  switch (type) {
    case 'N':
    case 'F': {
      const std::string t = bytes;
      char* end = nullptr;
      const double v = std::strtod(t.c_str(), &end);
      // strtod read nothing: blanks alone count as 0, other text as no number.
      if (end == t.c_str()) return t.find_first_not_of(' ') == std::string::npos
                                       ? std::optional<double>(0.0)
                                       : std::nullopt;
      return v;
    }
    case 'I': case '2': case '4': case '+': case '^': case 'Y': {
      const size_t n = bytes.size();
      if (n == 0 || n > 8) return std::nullopt;
      uint64_t u = LeN(bytes, 0, n);
      // FE FF reads as 0xFFFE, has its top bit set and becomes -2. Eight bytes are already full,
      // and a shift by 64 would be undefined.
      if (n < 8 && (u >> (8 * n - 1)) & 1) u |= ~uint64_t(0) << (8 * n);  // sign-extend
      double v = double(int64_t(u));
      // Undoes the decimal scaling of the stored integer: 125000 with dec 4 gives 12.5.
      for (int i = 0; i < dec; ++i) v /= 10;
      return v;
    }
    case 'B': case '8': case 'Z': {
      if (bytes.size() != 8) return std::nullopt;
      const uint64_t bits = LeN(bytes, 0, 8);
      double v;
      std::memcpy(&v, &bits, 8);
      return v;
    }
  }
  return std::nullopt;
}

bool FieldValue::Logical() const {
  // strchr also finds the zero that ends its list, so a zero byte has to be ruled out separately.
  return !bytes.empty() && std::strchr("TtYy", bytes[0]) != nullptr && bytes[0] != '\0';
}

std::string FieldValue::Date() const {
  if (empty || bytes.empty()) return "";
  if (bytes.size() == 8) return bytes;
  if (bytes.size() == 3 || bytes.size() == 4)
    return DateFromJulian(int32_t(LeN(bytes, 0, bytes.size())));
  return "";
}

bool FieldValue::HasMemo() const { return !empty && !bytes.empty(); }

std::optional<std::string> UnpackMemoAnswer(std::string_view answer) {
  std::string copy(answer);
  copy.push_back('\0');  // the decoder writes a zero byte behind a plain value
  auto* p = reinterpret_cast<uint8_t*>(copy.data());
  uint8_t* target = nullptr;
  uint32_t target_len = 0;
  const common::UnpackedValue u =
      common::UnpackValue(p, p + answer.size(), &target, &target_len, 1u << 30);
  std::optional<std::string> out;
  // Copied before target is freed, so the result outlives whichever buffer u.data points into.
  if (u.data) out = std::string(reinterpret_cast<const char*>(u.data), u.length);
  std::free(target);
  return out;
}

int32_t JulianFromDate(std::string_view s) {
  // atoi would take signs and blanks, so anything but digits is refused first. 0 can mean failure
  // because no accepted date has that day number.
  if (s.size() != 8 || s.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  const int y = std::atoi(std::string(s.substr(0, 4)).c_str());
  const int m = std::atoi(std::string(s.substr(4, 2)).c_str());
  const int d = std::atoi(std::string(s.substr(6, 2)).c_str());
  if (m < 1 || m > 12 || d < 1 || d > 31 || y < 1) return 0;
  // The year is counted from March so that the leap day comes last; January and February become
  // months 10 and 11 of the year before. For 20000101, a = 1, yy = 6799 and mm = 10, which gives
  // 2451545.
  const int a = (14 - m) / 12;
  const int yy = y + 4800 - a;
  const int mm = m + 12 * a - 3;
  return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
}

std::string DateFromJulian(int32_t julian) {
  if (julian <= 0) return "";
  // Runs the same calendar backwards: b counts centuries (146097 days make 400 years), d years
  // (1461 days make four) and m months from March. 2451545 gives b = 67, d = 99, m = 10 and day 1,
  // hence 20000101.
  const int64_t a = julian + 32044;
  const int64_t b = (4 * a + 3) / 146097;
  const int64_t c = a - 146097 * b / 4;
  const int64_t d = (4 * c + 3) / 1461;
  const int64_t e = c - 1461 * d / 4;
  const int64_t m = (5 * e + 2) / 153;
  const int day = int(e - (153 * m + 2) / 5 + 1);
  const int month = int(m + 3 - 12 * (m / 10));
  const int year = int(100 * b + d - 4800 + m / 10);
  // Other years would not fit the four digits of the text form.
  if (year < 1 || year > 9999) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", year, month, day);
  return buf;
}

}  // namespace rilo::client

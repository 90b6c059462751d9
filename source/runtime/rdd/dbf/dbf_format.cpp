/*
 * Translates between the on-disk header of a DBF table and the in-memory DbfHeader, and converts
 * dates to and from Julian day numbers. Parsing walks the 32-byte field descriptors in order and
 * keeps two running totals, the record offset and the number of per-record bits, so descriptor
 * order decides where every column and bit lies. Building a new table goes the other way: field
 * specs are normalised first, sizes are totalled and checked, and only then are bytes written.
 * Both directions must agree on lengths, flags and bit counts, or a table just created would not
 * read back. The date helpers stand apart and share no state.
 */
#include "runtime/rdd/dbf/dbf_format.h"

#include <cstring>
#include <ctime>

#include "runtime/rdd/byte_order.h"

namespace rilo::runtime::rdd::dbf {
namespace {

DbStatus Corrupt(std::string_view file, std::string_view driver) {
  return DbStatus::Make(kEgCorruption, kEdbfCorrupt, driver, file, 0, kCanRetry | kCanDefault);
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Old writers left garbage in descriptor bytes 12..31, so flags are believed
// only when the fields before the first "other" type look clean.
bool FlagsBelieved(const uint8_t* desc, size_t count, bool vfp) {
  if (vfp) return true;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* d = desc + i * kDescriptorSize;
    const char t = static_cast<char>(d[11]);
    const uint8_t fl = d[18];
    const bool first = i == 0;
    const bool z12 = AllZero(d + 12, 4);
    const bool z19 = Le32(d + 19) == 0;
    // The first descriptor is exempt from the test of bytes 24..27, but its bytes 28..31 still
    // have to be zero where z28 is checked.
    const bool z24 = first || Le32(d + 24) == 0;
    const bool z28 = Le32(d + 28) == 0;
    switch (t) {
      case 'L':
      case 'D':
        // Stricter than the shared test below, which would also let 0x04 through; logical and date
        // columns may carry only 0x02.
        if (fl & ~0x02) return false;
        [[fallthrough]];
      case 'C':
      case 'M':
      case 'V':
        if (!z12 || !z24 || !z28 || !z19 || d[23] != 0 || (fl & ~0x06)) return false;
        break;
      case 'N':
        if (fl & ~0x0A) return false;
        if (fl & 0x08) {
          // Digits before the decimal point, computed as in long_counter, decide where the counter
          // lives. N 10,0 has 10, so the counter sits in bytes 24..31 and 19..22 must be zero; N
          // 12,2 has 12 - 3 = 9, so it sits in 19..22 and 24..31 must be zero. Byte 23 holds the
          // step and is not tested here.
          const int digits = d[16] - (d[17] ? d[17] + 1 : 0);
          if (!z12) return false;
          if (digits > 9 ? !z19 : (!z24 || !z28)) return false;
        } else if (!z12 || !z24 || !z28 || !z19 || d[23] != 0 || (fl & ~0x06)) {
          return false;
        }
        break;
      default:
        return true;
    }
  }
  return true;
}

}  // namespace

// Tells whether the next counter value is kept as 64 bits at descriptor byte 24 or as 32 bits at
// byte 19. The decimal point takes a place too, hence dec + 1 for N and F. I 8,0 is long, while I
// 8,4 leaves 8 - 4 = 4 and is short. '+' falls to the default and is short.
bool DbfField::long_counter() const {
  switch (type) {
    case 'I': return len - dec > 4;
    case 'N':
    case 'F': return (len - (dec ? dec + 1 : 0)) > 9;
    case 'B':
    case '^': return true;
    default: return false;
  }
}

bool IsMemoKind(FieldKind k) noexcept { return k == FieldKind::kMemo || k == FieldKind::kUniMemo; }

// The span must hold the whole header, since header_len is checked against its size before any
// descriptor is read. The record length is summed from the columns, not taken from the header
// bytes.
Result<DbfHeader> ParseHeader(std::span<const uint8_t> bytes, std::string_view file, std::string_view driver) {
  if (bytes.size() < kHeaderSize + 1) return Corrupt(file, driver);
  DbfHeader h;
  std::memcpy(h.raw, bytes.data(), kHeaderSize);
  h.version = bytes[0];
  switch (h.version) {
    case 0x03: case 0x07: break;
    case 0x83: case 0x87: h.memo_type = MemoType::kDbt; break;
    case 0xF5: h.memo_type = MemoType::kFpt; break;
    case 0xE5: h.memo_type = MemoType::kSmt; break;
    case 0x06: h.encrypted = true; break;
    case 0x86: h.encrypted = true; h.memo_type = MemoType::kDbt; break;
    case 0xF6: h.encrypted = true; h.memo_type = MemoType::kFpt; break;
    case 0xE6: h.encrypted = true; h.memo_type = MemoType::kSmt; break;
    case 0x30: case 0x31: case 0x32:
      h.vfp = true;
      // These versions do not encode the memo format in the version byte, so a flag bit in byte 28
      // decides.
      if (bytes[28] & 0x02) h.memo_type = MemoType::kFpt;
      break;
    default: return Corrupt(file, driver);
  }
  h.stored_count = Le32(&bytes[4]);
  h.header_len = Le16(&bytes[8]);
  h.production = (bytes[28] & 0x01) != 0;
  if (h.header_len < kHeaderSize + 1 || h.header_len > bytes.size()) return Corrupt(file, driver);

  // Caps the scan when the end marker is missing, which also keeps every descriptor read inside
  // header_len.
  const size_t max_desc = (h.header_len - kHeaderSize) / kDescriptorSize;
  size_t count = 0;
  while (count < max_desc && bytes[kHeaderSize + count * kDescriptorSize] != kDescriptorEnd) ++count;
  const uint8_t* desc = bytes.data() + kHeaderSize;
  const bool believe = FlagsBelieved(desc, count, h.vfp);

  // Byte 0 of a record is the deletion flag, so columns start at 1. That also leaves 0 free to
  // mean that no null-flags column was found.
  uint32_t offset = 1;
  int bits = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* d = desc + i * kDescriptorSize;
    DbfField f;
    char name[11];
    std::memcpy(name, d, 10);
    // A name filling all ten bytes has no terminator of its own, and the pointer walk below needs
    // one.
    name[10] = 0;
    const char* s = name;
    while (*s == ' ') ++s;
    f.name = s;
    while (!f.name.empty() && f.name.back() == ' ') f.name.pop_back();
    for (auto& c : f.name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    f.type = static_cast<char>(d[11]);
    f.len = d[16];
    f.dec = d[17];
    f.flags = believe ? static_cast<uint8_t>(d[18] & 0x0F) : 0;
    // Index in the file, which can differ from the position in h.fields because hidden columns are
    // skipped.
    f.descriptor = static_cast<uint16_t>(i);
    f.offset = offset;
    // Reads the raw flag byte rather than f.flags, so a system column is recognised even when the
    // flags are not believed.
    const bool hidden = (d[18] & 0x01) && (f.type == '0' || h.vfp);
    if (f.type == '0' && !(d[18] & 0x01)) return Corrupt(file, driver);
    if (hidden) {
      uint16_t len = static_cast<uint16_t>(d[16] | (d[17] << 8));
      if (f.type == '0') {
        h.nullflags_offset = offset;
        h.nullflags_len = len;
      }
      // Hidden columns never reach h.fields but still occupy record space; without this, every
      // later offset would be too low.
      offset += len;
      continue;
    }
    if (f.name.empty()) return Corrupt(file, driver);
    bool varlen = false;
    switch (f.type) {
      case 'C':
        f.kind = FieldKind::kChar;
        // Character columns have no decimals, so that byte is the high half of the length: 0x2C
        // and 0x01 give 300.
        f.len = static_cast<uint16_t>(d[16] | (d[17] << 8));
        f.dec = 0;
        break;
      case 'N':
      case 'F': f.kind = FieldKind::kNumeric; break;
      case 'D':
        if (f.len == 3) {
          f.kind = FieldKind::kDate3;
        } else if (f.len == 4) {
          f.kind = FieldKind::kDate4;
        } else {
          f.kind = FieldKind::kDate8;
          f.len = 8;
        }
        break;
      case 'L':
        f.kind = FieldKind::kLogical;
        break;
      case 'M':
      case 'P':
      case 'W':
      case 'G':
        f.kind = FieldKind::kMemo;
        if (f.type != 'M') f.flags |= kFieldBinary;
        break;
      case '2':
      case '4':
        f.kind = FieldKind::kInteger;
        f.len = f.type == '2' ? 2 : 4;
        break;
      case 'I':
      case '+':
        f.kind = FieldKind::kInteger;
        // An unexpected width becomes 4 instead of failing, unlike the doubles and timestamps
        // below, where a wrong length rejects the table.
        if (f.len != 1 && f.len != 2 && f.len != 3 && f.len != 4 && f.len != 8) f.len = 4;
        if (f.type == '+') h.has_autoinc = true;
        break;
      case 'Y':
        f.kind = FieldKind::kCurrency;
        if (f.len < 1 || f.len > 4) f.len = 8;
        break;
      case 'B':
      case '8':
        if (f.len != 8) return Corrupt(file, driver);
        f.kind = FieldKind::kDouble;
        break;
      case 'T':
        if (f.len == 8) f.kind = FieldKind::kTimestamp;
        else if (f.len == 4) f.kind = FieldKind::kTime;
        else return Corrupt(file, driver);
        break;
      case '@':
      case '=':
        if (f.len != 8) return Corrupt(file, driver);
        f.kind = FieldKind::kTimestamp;
        if (f.type == '=') h.has_modtime = true;
        break;
      case '^':
        if (f.len != 8) return Corrupt(file, driver);
        f.kind = FieldKind::kRowVersion;
        h.has_rowver = true;
        break;
      case 'Q':
        f.kind = FieldKind::kVarChar;
        varlen = true;
        break;
      case 'V':
        // The same letter has two meanings: a variable-length string in the vfp versions, a
        // variant elsewhere.
        if (h.vfp) {
          f.kind = FieldKind::kVarChar;
          varlen = true;
        } else {
          f.kind = FieldKind::kVariant;
        }
        break;
      case 0x1A:
        f.kind = FieldKind::kUnicode;
        f.len = static_cast<uint16_t>(d[16] | (d[17] << 8));
        f.dec = 0;
        break;
      case 0x1B:
        f.kind = FieldKind::kUniVar;
        f.len = static_cast<uint16_t>(d[16] | (d[17] << 8));
        f.dec = 0;
        varlen = true;
        break;
      case 0x1C: f.kind = FieldKind::kUniMemo; break;
      default: return Corrupt(file, driver);
    }
    // These kinds are stored as raw binary values, so the flag is set whatever the descriptor
    // says, even if its flags were discarded.
    if (f.kind == FieldKind::kDate3 || f.kind == FieldKind::kDate4 || f.kind == FieldKind::kInteger ||
        f.kind == FieldKind::kCurrency || f.kind == FieldKind::kDouble || f.kind == FieldKind::kTime ||
        f.kind == FieldKind::kTimestamp || f.kind == FieldKind::kRowVersion) {
      f.flags |= kFieldBinary;
    }
    if (f.type == '+') f.flags |= kFieldAutoInc;
    // The length bit is taken before the null bit of the same column. If a nullable Q column comes
    // first it gets bits 0 and 1, and the next nullable column gets bit 2. Swapping these two
    // lines would misread existing records.
    if (varlen) f.length_bit = static_cast<int16_t>(bits++);
    if (f.flags & kFieldNullable) f.null_bit = static_cast<int16_t>(bits++);
    offset += f.len;
    h.fields.push_back(std::move(f));
  }
  // Every assigned bit needs room in the null-flags column: 9 bits need 2 bytes, so a length of 1
  // is rejected.
  if (bits > 0 && (h.nullflags_offset == 0 || h.nullflags_len * 8 < bits)) return Corrupt(file, driver);
  // The total is kept in 32 bits so that an oversized record is caught here instead of wrapping in
  // the 16-bit record_len.
  if (offset > 0xFFFF) return Corrupt(file, driver);
  h.record_len = static_cast<uint16_t>(offset);
  return h;
}

// A variant counts only from 6 bytes up, the same threshold BuildNewTable uses when it decides
// whether a table needs a memo file.
bool HasMemoFields(const DbfHeader& h) noexcept {
  for (const auto& f : h.fields)
    if (IsMemoKind(f.kind) || (f.kind == FieldKind::kVariant && f.len >= 6)) return true;
  return false;
}

bool HasMemoVariantFields(const DbfHeader& h) noexcept {
  for (const auto& f : h.fields)
    if (f.kind == FieldKind::kVariant && f.len >= 6) return true;
  return false;
}

// A memo type alone is not enough: without a memo column the plain 0x03 is returned. For vfp
// tables neither memo nor encryption alters the byte.
uint8_t VersionByte(const DbfHeader& h) {
  const bool memo = HasMemoFields(h);
  uint8_t v;
  if (h.vfp) {
    v = h.has_autoinc ? 0x31 : 0x30;
  } else if (!memo || h.memo_type == MemoType::kNone) {
    v = 0x03;
  } else {
    v = h.memo_type == MemoType::kDbt ? 0x83 : h.memo_type == MemoType::kFpt ? 0xF5 : 0xE5;
  }
  // Keeps the high half, which carries the memo format, and replaces the low half: 0x03 becomes
  // 0x06, 0x83 becomes 0x86, 0xF5 becomes 0xF6. ParseHeader accepts all of these.
  if (h.encrypted && !h.vfp) v = static_cast<uint8_t>((v & 0xF0) | 0x06);
  return v;
}

// Writes the local date into header bytes 1..3. For 2024 tm_year is 124, stored as it is for
// ordinary tables and as 24 for vfp ones.
void StampDate(uint8_t* raw, bool vfp) {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  localtime_r(&now, &tm);
  raw[1] = static_cast<uint8_t>(vfp ? tm.tm_year % 100 : tm.tm_year);
  raw[2] = static_cast<uint8_t>(tm.tm_mon + 1);
  raw[3] = static_cast<uint8_t>(tm.tm_mday);
}

// Returns a complete empty table: header, descriptors, end marker and end-of-file mark. The buffer
// starts zeroed, so the record count and unused descriptor bytes need no writes. A rejected column
// is reported with its name as the caller gave it.
Result<std::vector<uint8_t>> BuildNewTable(std::span<const FieldSpec> specs, MemoType memo_type,
                                           std::string_view file, std::string_view driver) {
  auto bad = [&](std::string_view op) {
    return DbStatus::Make(kEgCreate, kEdbfDataType, driver, file, 0, 0, op);
  };
  struct Out {
    std::string name;
    char type;
    uint16_t len;
    uint8_t dec;
    uint8_t flags;
    bool varlen;
    bool counter;
  };
  std::vector<Out> out;
  int bits = 0;
  bool memo = false;
  for (const auto& s : specs) {
    Out o{};
    o.name = s.name;
    size_t b = o.name.find_first_not_of(' ');
    o.name = b == std::string::npos ? "" : o.name.substr(b);
    while (!o.name.empty() && o.name.back() == ' ') o.name.pop_back();
    if (o.name.size() > 10) o.name.resize(10);
    for (auto& c : o.name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (o.name.empty()) return bad(s.name);
    // Other bits from the caller are dropped, notably the system bit, which would make the parser
    // treat a '0' column or any vfp column as hidden.
    o.flags = static_cast<uint8_t>(s.flags & (kFieldNullable | kFieldBinary | kFieldAutoInc));
    char t = s.type >= 'a' && s.type <= 'z' ? static_cast<char>(s.type - 32) : s.type;
    o.type = t;
    o.len = s.len;
    o.dec = static_cast<uint8_t>(s.dec);
    bool force_bin = false;
    switch (t) {
      case 'C':
        if (o.len == 0) return bad(s.name);
        o.dec = 0;
        break;
      case 'N':
      case 'F':
        // Decimals occupy the second length byte here, so the width has to fit in one.
        if (o.len == 0 || o.len > 255) return bad(s.name);
        break;
      case 'D':
        if (o.len != 3 && o.len != 4) o.len = 8;
        if (o.len != 8) force_bin = true;
        o.dec = 0;
        break;
      case 'L': o.len = 1; o.dec = 0; break;
      case 'M':
      case 'P':
      case 'W':
      case 'G':
        // The 4-byte form is kept only on request and never with SMT memos; anything else gets 10
        // bytes.
        o.len = (o.len == 4 && memo_type != MemoType::kSmt) ? 4 : 10;
        o.dec = 0;
        memo = true;
        force_bin = t != 'M';
        break;
      case '2': o.type = 'I'; o.len = 2; force_bin = true; break;
      case '4': o.type = 'I'; o.len = 4; force_bin = true; break;
      case 'I':
        if (o.len != 1 && o.len != 2 && o.len != 3 && o.len != 4 && o.len != 8) o.len = 4;
        force_bin = true;
        break;
      case 'Y':  // standard tables store currency as an 8-byte integer with 4 decimals
        o.type = 'I'; o.len = 8; o.dec = 4; force_bin = true; break;
      case 'B':
      case '8':
      case 'Z':
        // 'Z' has no case in ParseHeader, so it must be stored as 'B' to be readable again.
        o.type = 'B'; o.len = 8; force_bin = true; break;
      case 'T':
        if (o.len == 4) { o.type = 'T'; } else { o.type = '@'; o.len = 8; }
        o.dec = 0; force_bin = true; break;
      case '@':
      case '=':
      case '^':
        o.len = 8; o.dec = 0; force_bin = true;
        if (t == '^') o.counter = true;
        break;
      case '+':
        o.len = 4; o.dec = 0; force_bin = true; o.counter = true; break;
      case 'Q':
        if (o.len == 0 || o.len > 255) return bad(s.name);
        o.dec = 0; o.varlen = true; break;
      case 'V':
        // Leaves 3, 4 and anything from 6 up; the last group can refer to the memo file.
        if (o.len < 3 || o.len == 5) o.len = 6;
        o.dec = 0;
        if (o.len >= 6) memo = true;
        break;
      default: return bad(s.name);
    }
    if (force_bin) o.flags |= kFieldBinary;
    // The flag survives only on types that can carry a counter. '+' loses it here without harm,
    // because its counter was already set above and ParseHeader adds the flag back from the type.
    if (o.flags & kFieldAutoInc) {
      if (o.type == 'N' || o.type == 'F' || o.type == 'I' || o.type == 'B') o.counter = true;
      else o.flags &= static_cast<uint8_t>(~kFieldAutoInc);
    }
    if (o.varlen) ++bits;
    if (o.flags & kFieldNullable) ++bits;
    out.push_back(std::move(o));
  }
  const bool nullflags = bits > 0;
  const size_t ndesc = out.size() + (nullflags ? 1 : 0);
  // The 2 extra bytes are the end marker and a zero after it.
  const size_t header_len = kHeaderSize + kDescriptorSize * ndesc + 2;
  size_t record_len = 1;
  for (const auto& o : out) record_len += o.len;
  const uint16_t nf_len = static_cast<uint16_t>((bits + 7) / 8);
  // Taken before nf_len is added, because the null-flags column comes last. C 10 plus a nullable
  // 4-byte integer gives offset 1 + 10 + 4 = 15 and a record length of 16.
  const size_t nf_offset = record_len;
  record_len += nf_len;
  // Both lengths go into 16-bit header fields, so they are checked while still size_t.
  if (out.empty() || header_len > 0xFFFF || record_len > 0xFFFF) {
    return DbStatus::Make(kEgCreate, kEdbfLimitExceeded, driver, file);
  }
  std::vector<uint8_t> b(header_len + 1, 0);
  DbfHeader h;
  h.memo_type = memo ? memo_type : MemoType::kNone;
  if (memo) {  // VersionByte looks for memo fields
    DbfField f;
    f.kind = FieldKind::kMemo;
    h.fields.push_back(f);
  }
  b[0] = VersionByte(h);
  StampDate(b.data(), false);
  PutLe16(&b[8], static_cast<uint16_t>(header_len));
  PutLe16(&b[10], static_cast<uint16_t>(record_len));
  uint8_t* d = b.data() + kHeaderSize;
  for (const auto& o : out) {
    std::memcpy(d, o.name.data(), o.name.size());
    d[11] = static_cast<uint8_t>(o.type);
    d[16] = static_cast<uint8_t>(o.len & 0xFF);
    // Mirrors the parser: a character length of 300 is written as 0x2C here above and 0x01 in this
    // byte.
    d[17] = (o.type == 'C') ? static_cast<uint8_t>(o.len >> 8) : o.dec;
    d[18] = o.flags;
    if (o.counter) {
      DbfField f;
      f.type = o.type;
      f.len = o.len;
      f.dec = o.dec;
      if (o.type == '^') {
        // row version starts at 0
      } else if (f.long_counter()) {
        // Counters start at 1 with step 1 in byte 23. The position must match what FlagsBelieved
        // expects, or the flags would be ignored on reopening.
        PutLe64(d + 24, 1);
        d[23] = 1;
      } else {
        PutLe32(d + 19, 1);
        d[23] = 1;
      }
    }
    d += kDescriptorSize;
  }
  if (nullflags) {
    std::memcpy(d, "_NullFlags", 10);
    d[11] = '0';
    PutLe16(d + 12, static_cast<uint16_t>(nf_offset));
    d[16] = static_cast<uint8_t>(nf_len & 0xFF);
    d[17] = static_cast<uint8_t>(nf_len >> 8);
    // Without the system bit ParseHeader rejects a type '0' column as corrupt.
    d[18] = kFieldSystem;
    d += kDescriptorSize;
  }
  d[0] = kDescriptorEnd;
  d[1] = 0;
  // With no records yet, the mark directly follows the header, which is why the buffer is one byte
  // longer than header_len.
  b[header_len] = kEofMark;
  return b;
}

// Returns 0 for a date outside the tested ranges, which YmdFromJulian turns back into 0, 0, 0.
// January and February count as the end of the previous year, so a leap day comes last. For
// 2000-01-01, f is -1 and the sum is 2483334 + 336 - 51 + 1 - 32075 = 2451545. The truncating
// divisions make the order of operations significant.
int32_t JulianFromYmd(int y, int m, int d) noexcept {
  if (y <= 0 || m < 1 || m > 12 || d < 1 || d > 31) return 0;
  const int f = m < 3 ? -1 : 0;
  return static_cast<int32_t>((f + 4800 + y) * 1461 / 4 + (m - 2 - 12 * f) * 367 / 12 -
                              ((f + 4900 + y) / 100) * 3 / 4 + d - 32075);
}

void YmdFromJulian(int32_t jd, int* y, int* m, int* d) noexcept {
  if (jd <= 0) {
    *y = *m = *d = 0;
    return;
  }
  // Widened first, since 4 * l and 4000 * (l + 1) can exceed 32 bits. For 2451545, n is 68, i is
  // 99 and j is 11, which gives day 1, month 1 and year 100 * 19 + 99 + 1 = 2000.
  int64_t l = static_cast<int64_t>(jd) + 68569;
  int64_t n = 4 * l / 146097;
  l = l - (146097 * n + 3) / 4;
  int64_t i = 4000 * (l + 1) / 1461001;
  l = l - 1461 * i / 4 + 31;
  int64_t j = 80 * l / 2447;
  *d = static_cast<int>(l - 2447 * j / 80);
  // From here l is 1 for January and February and 0 otherwise; it moves them back into the
  // following calendar year.
  l = j / 11;
  *m = static_cast<int>(j + 2 - 12 * l);
  *y = static_cast<int>(100 * (n - 49) + i + l);
}

}  // namespace rilo::runtime::rdd::dbf

/*
 * Checks the bytes that rilo_EncodeRecord makes of one record, first field by field with a
 * FakeSource and then over whole fixture tables. An encoding is a three-byte length, a flags byte,
 * the record number, ";", the packed fields, ";", the record count and a trailer. The hand-made
 * cases compare the packed part with expected bytes, while the fixture test reads a DBF file into
 * a FakeSource, encodes it and decodes it again with Unpack against the JSON values. Tests that
 * change the process-wide configuration set it back at their end.
 */
#include "server/tables/records/record_encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fake_source.h"
#include "server/tables/tables_config.h"
#include "server/tables/areas/work_area_view.h"
#include "support/fixture_json.h"

namespace rilo::server {
namespace {

using testing::FakeSource;

// Takes ints so that zeros and values above 127 can be written plainly; a string literal would
// stop at the first zero.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The packed data of the one field of an encoding (between the two ";").
std::string PackedData(const std::string& enc, size_t trailer = 1) {
  // Skips 9 bytes in front (3 length, 1 flags, 4 record number, ";") and drops ";", the 4-byte
  // count and the trailer behind. For "abc" an encoding of 19 bytes leaves 19 - 9 - 1 - 4 - 1 = 4,
  // a length byte and the text. The default trailer is the single "#"; encodings with key numbers
  // need a larger value.
  return enc.substr(9, enc.size() - 9 - 1 - 4 - trailer);
}

std::string EncodeOne(FakeSource& s, const EncodeContext& ctx = {}) {
  std::string out;
  size_t n = rilo_EncodeRecord(ctx, s, out);
  // The result counts the bytes appended, which equals the size because out starts empty.
  EXPECT_EQ(n, out.size());
  return out;
}

// Strings lose trailing blanks and get a length byte. A field wider than 255 first says how many
// length bytes follow: 300 is 0x012C, sent as 2, 0x2C, 0x01, and a blank one as 1, 0. A field with
// flags keeps its blanks, since its bytes may not be text.
TEST(RecordEncoding, PacksEachFieldTypeAsTheWireExpects) {
  // Numbers lose leading blanks, and any spelling of zero shrinks to one 0 byte, while a blank
  // number goes out as a length of 1 and a blank, so the two stay distinct. An eight-byte date
  // starting with a blank, a control byte or a high byte counts as empty. A ten-byte memo field
  // says only whether it has a reference; a four-byte one is copied.
  struct Case {
    const char* what;
    FieldCode code;
    uint16_t len;
    // May be shorter than len; the rest of the field is blank, as the row expecting "AB  " shows.
    std::string stored;
    std::string packed;
    uint16_t flags = 0;
  } cases[] = {
      {"C trimmed", FieldCode::kString, 10, "AB", Bytes({2}) + "AB"},
      {"C blank", FieldCode::kString, 10, "", Bytes({0})},
      {"C with flags keeps blanks", FieldCode::kString, 4, "AB", Bytes({4}) + "AB  ", 2},
      {"C long", FieldCode::kString, 300, std::string(300, 'x'),
       Bytes({2, 0x2C, 0x01}) + std::string(300, 'x')},
      {"C long blank", FieldCode::kString, 300, "", Bytes({1, 0})},
      {"L", FieldCode::kLogical, 1, "T", "T"},
      {"L blank", FieldCode::kLogical, 1, " ", " "},
      {"D blank", FieldCode::kDate, 8, "", Bytes({0})},
      {"D control byte", FieldCode::kDate, 8, Bytes({0x10}) + "2024022", Bytes({0})},
      {"D high byte", FieldCode::kDate, 8, Bytes({0x80}) + "2024022", Bytes({0})},
      {"D filled", FieldCode::kDate, 8, "20240229", "20240229"},
      {"D 3-byte", FieldCode::kDate, 3, Bytes({0xD2, 0x8A, 0x25}), Bytes({0xD2, 0x8A, 0x25})},
      {"N value", FieldCode::kLong, 8, "   12.50", Bytes({5}) + "12.50"},
      {"N zero", FieldCode::kLong, 8, "    0.00", Bytes({0})},
      {"N plain zero", FieldCode::kLong, 8, "       0", Bytes({0})},
      {"N point zero", FieldCode::kLong, 8, "      .0", Bytes({0})},
      {"N negative", FieldCode::kLong, 8, "   -0.50", Bytes({5}) + "-0.50"},
      {"N blank", FieldCode::kFloat, 8, "", Bytes({1, ' '})},
      {"I", FieldCode::kInteger, 4, Bytes({1, 0, 0, 0}), Bytes({1, 0, 0, 0})},
      {"Y", FieldCode::kCurrency, 8, std::string(8, '\x07'), std::string(8, '\x07')},
      {"Q", FieldCode::kVarLength, 20, "varchar", ""},
      {"M ref", FieldCode::kMemo, 10, "        16", "1"},
      {"M empty", FieldCode::kMemo, 10, "", Bytes({0})},
      {"M 4-byte", FieldCode::kMemo, 4, Bytes({9, 0, 0, 0}), Bytes({9, 0, 0, 0})},
      {"G ref", FieldCode::kOle, 10, "         9", "1"},
      {"V 4-byte", FieldCode::kAny, 4, "abcd", "abcd"},
      {"unknown code", static_cast<FieldCode>(33), 3, "abc", ""},
  };
  for (const Case& c : cases) {
    FakeSource s = FakeSource::OneField(c.code, c.len, c.stored, c.flags);
    EXPECT_EQ(PackedData(EncodeOne(s)), c.packed) << c.what;
  }
}

// The field is 10 bytes wide, so its type has to be sent with the value: N with a length and a
// closing 0, L, D, C with a two-byte length, or U for other kinds. Leading white space of a number
// is dropped. A string must be shorter than the width less 2: eight characters in ten give "!" in
// place of the text.
TEST(RecordEncoding, VariantFieldsLongerThanFourAreReadByValue) {
  struct Case {
    VariantValue::Kind kind;
    bool logical;
    std::string text;
    std::string packed;
  } cases[] = {
      {VariantValue::Kind::kNumber, false, "        42", Bytes({'N', 2}) + "42" + Bytes({0})},
      {VariantValue::Kind::kNumber, false, "\t\r\n 1.50", Bytes({'N', 4}) + "1.50" + Bytes({0})},
      {VariantValue::Kind::kLogical, true, "", "LT"},
      {VariantValue::Kind::kDate, false, "20240229", "D20240229"},
      {VariantValue::Kind::kString, false, "abc", Bytes({'C', 3, 0}) + "abc"},
      {VariantValue::Kind::kString, false, "abcdefgh", "!"},  // len - 2 or more
      {VariantValue::Kind::kOther, false, "", "U"},
  };
  for (const Case& c : cases) {
    FakeSource s = FakeSource::OneField(FieldCode::kAny, 10, "");
    s.variant.kind = c.kind;
    s.variant.logical = c.logical;
    s.variant_text = c.text;
    EXPECT_EQ(PackedData(EncodeOne(s)), c.packed) << c.text;
  }
}

TEST(RecordEncoding, HeaderFlagsCountAndTrailers) {
  FakeSource s = FakeSource::OneField(FieldCode::kString, 5, "abc");
  s.images[0][0] = '*';
  s.found = true;
  s.bof = true;
  s.known_count = 7;
  s.recno = 1;
  std::string enc = EncodeOne(s);
  // 15 is the size with no packed bytes at all: 9 in front, then ";", 4 for the count and the
  // trailer. The fixed offsets below rely on it.
  ASSERT_GE(enc.size(), 15u);
  EXPECT_EQ(static_cast<size_t>(static_cast<uint8_t>(enc[0]) | (uint8_t(enc[1]) << 8) |
                                (uint8_t(enc[2]) << 16)),
            enc.size() - 3);
  // 0x01 is beginning of file, 0x08 deleted and 0x10 found; with the constant 0x40 they add up to
  // 0x59.
  EXPECT_EQ(static_cast<uint8_t>(enc[3]), 0x40 | 0x01 | 0x08 | 0x10);
  EXPECT_EQ(enc.substr(4, 5), Bytes({1, 0, 0, 0, ';'}));
  EXPECT_EQ(enc.substr(enc.size() - 6), Bytes({';', 7, 0, 0, 0, '#'}));

  s.key_pos = 3;
  s.key_count = 9;
  struct Trailer {
    bool pos, count;
    std::string tail;
  } trailers[] = {
      {true, false, Bytes({'%', 3, 0, 0, 0})},
      {false, true, Bytes({'$', 9, 0, 0, 0})},
      {true, true, Bytes({'%', 3, 0, 0, 0, '$', 9, 0, 0, 0})},
  };
  // "#" closes an encoding without key numbers. A position or a count takes its place, and with
  // both the position comes first.
  for (const Trailer& t : trailers) {
    EncodeContext ctx;
    ctx.send_key_pos = t.pos;
    ctx.send_key_count = t.count;
    std::string e = EncodeOne(s, ctx);
    EXPECT_EQ(e.substr(e.size() - t.tail.size()), t.tail);
    // Starts at 13, behind the 9 header bytes and the 4 packed ones, so that it looks only at what
    // follows the field.
    EXPECT_EQ(e.find('#', 9 + 4), std::string::npos);
  }
}

TEST(RecordEncoding, EndOfFileSendsOneZeroPerFieldAndNoOtherFlags) {
  FakeSource s = FakeSource::OneField(FieldCode::kString, 5, "abc");
  s.fields.push_back({FieldCode::kLong, 4, 0});
  s.fields.push_back({FieldCode::kVarLength, 4, 0});
  // 14 bytes are the deletion mark plus fields of 5, 4 and 4.
  s.phantom = std::string(14, ' ');
  s.eof = true;
  s.found = true;
  s.recno = 2;
  std::string enc = EncodeOne(s);
  // found is set but does not show at end of file, while bof does, giving 0x43 below.
  EXPECT_EQ(static_cast<uint8_t>(enc[3]), 0x42);
  // Three fields give three zeros. Even the Q field sends one, although it sends nothing for a
  // normal record, so a decoder has to look at the end-of-file bit before it reads fields.
  EXPECT_EQ(PackedData(enc), Bytes({0, 0, 0}));
  s.bof = true;
  EXPECT_EQ(static_cast<uint8_t>(EncodeOne(s)[3]), 0x43);

  EncodeContext raw;
  // A zip_record of 0 turns packing off, as 3 does in the next test; the default context packs.
  raw.zip_record = 0;
  EXPECT_EQ(PackedData(EncodeOne(s, raw)), s.phantom) << "raw image even at end of file";
}

TEST(RecordEncoding, RawImageWhenTheConnectionChoseAZipLevel) {
  FakeSource s = FakeSource::OneField(FieldCode::kString, 5, "abc");
  s.images[0][0] = '*';
  EncodeContext ctx;
  ctx.zip_record = 3;
  // The raw image starts with the deletion mark and keeps its blanks: one mark and five field
  // bytes, with no length byte.
  EXPECT_EQ(PackedData(EncodeOne(s, ctx)), "*abc  ");
}

TEST(RecordEncoding, NoFieldsGivesNoEncoding) {
  FakeSource s;
  std::string out = "keep";
  // A source without fields returns 0 and leaves the existing content of out alone, so a caller
  // can go on appending to it.
  EXPECT_EQ(rilo_EncodeRecord({}, s, out), 0u);
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(rilo_EncodeRecordAlloc({}, s), "");
}

// The two lists hold different records, so the lock bit 0x04 on record 1 tells which one was read:
// the table's list with own areas, the area's list when areas are lent. Record 2 is in the other
// list and must stay without the bit.
TEST(RecordEncoding, LockFlagComesFromTheRightList) {
  for (bool own : {false, true}) {
    TablesConfig cfg;
    cfg.own_areas = own;
    rilo_SetTablesConfig(cfg);
    TABLESTRU table{};
    AREASTRU area{};
    rilo_ListInit(&table.LocksList, 4);
    rilo_ListInit(&area.LocksList, 4);
    area.pTStru = &table;
    // The other connection's lock is only in the table list in the lending mode.
    rilo_ListInsert(own ? &table.LocksList : &area.LocksList, 1, 1);
    rilo_ListInsert(own ? &area.LocksList : &table.LocksList, 2, 1);
    FakeSource s = FakeSource::OneField(FieldCode::kString, 3, "a");
    s.images.push_back(" b  ");
    EncodeContext ctx;
    ctx.area = &area;
    EXPECT_EQ(static_cast<uint8_t>(EncodeOne(s, ctx)[3]) & 0x04, 0x04) << own;
    s.recno = 2;
    EXPECT_EQ(static_cast<uint8_t>(EncodeOne(s, ctx)[3]) & 0x04, 0) << own;
    // Changes which list counts in own mode: the area's list holds only record 2 there, so record
    // 1 loses its lock bit. In the lending mode nothing changes.
    table.bMemIO = 1;  // a "mem:" table is lent in both modes: the area's list counts
    s.recno = 1;
    EXPECT_EQ(static_cast<uint8_t>(EncodeOne(s, ctx)[3]) & 0x04, own ? 0 : 0x04) << own;
    // The lists are set up anew in each round and cleared here before the structures go out of
    // scope.
    rilo_ListClear(&table.LocksList);
    rilo_ListClear(&area.LocksList);
  }
  rilo_SetTablesConfig({});
}

TEST(RecordEncoding, RecordCountAndKeyPositionCache) {
  TablesConfig cfg;
  cfg.share_tables = true;
  rilo_SetTablesConfig(cfg);
  TABLESTRU table{};
  table.bShared = 1;
  AREASTRU area{};
  area.pTStru = &table;
  FakeSource s = FakeSource::OneField(FieldCode::kString, 3, "a");
  // Two different counts show which one was sent: 5 is what the source already knows, 6 what it
  // finds by reading again.
  s.known_count = 5;
  s.reread_count = 6;
  s.key_pos = 4;
  EncodeContext ctx;
  ctx.area = &area;
  ctx.send_key_pos = true;
  std::string out;
  rilo_EncodeRecord(ctx, s, out);
  // The last 10 bytes are ";" with the count and "%" with the key position, 5 each, so the count
  // starts 10 from the end. The table is shared, so others may have added records and the count is
  // read again.
  EXPECT_EQ(out.substr(out.size() - 10, 5), Bytes({';', 6, 0, 0, 0})) << "shared: reread";

  uint32_t cache = 0;
  out.clear();
  // The cache is read and written: 0 makes the encoder ask the source and store the answer, 4.
  rilo_EncodeRecord(ctx, s, out, &cache);
  EXPECT_EQ(cache, 4u);
  EXPECT_EQ(s.key_pos_asks, 2);
  // Moving the position on is the caller's task; the encoder sends a nonzero value as it stands.
  // This is how records read ahead can count up from the first one.
  cache += 1;
  out.clear();
  rilo_EncodeRecord(ctx, s, out, &cache);
  EXPECT_EQ(s.key_pos_asks, 2) << "a nonzero cache is sent without asking";
  // With a filled cache the count is the known 5 and not the reread 6, so a follow-up record
  // spares both queries.
  EXPECT_EQ(out.substr(out.size() - 10), Bytes({';', 5, 0, 0, 0, '%', 5, 0, 0, 0}));
  rilo_SetTablesConfig({});
}

// ---- the fixture tables: every record decodes back to the values the JSON holds ----

struct RawTable {
  // names, types and src.fields run in step: index i is the same field in each, and the hidden
  // field is left out of all three.
  std::vector<std::string> names;
  std::vector<char> types;
  FakeSource src;
};

bool ReadDbf(const std::string& path, RawTable* t) {
  std::ifstream f(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A missing file reads as an empty string and ends here, as does one too short for the 32-byte
  // header.
  if (data.size() < 32) return false;
  // DBF numbers are little-endian: the record count is at offset 4, the header size at 8 and the
  // record length at 10. The descriptors follow from 32 in steps of 32 and end with a carriage
  // return.
  auto u16 = [&](size_t o) { return uint16_t(uint8_t(data[o]) | (uint8_t(data[o + 1]) << 8)); };
  uint32_t count = u16(4) | (uint32_t(u16(6)) << 16);
  uint16_t header = u16(8), reclen = u16(10);
  for (size_t o = 32; o + 32 <= header && data[o] != '\r'; o += 32) {
    if (data[o + 11] == '0') continue;  // the hidden null-flags field is not a visible field
    t->names.emplace_back(data.c_str() + o);
    t->types.push_back(data[o + 11]);
    uint16_t len = uint8_t(data[o + 16]);
    // For a character field byte 17 is the high byte of the length, so 0x2C and 0x01 make 300. For
    // other types it holds the decimals and must not be added.
    if (data[o + 11] == 'C') len = uint16_t(len | (uint8_t(data[o + 17]) << 8));
    t->src.fields.push_back({rilo_FieldCodeOf(data[o + 11], len), len, uint8_t(data[o + 18])});
  }
  for (uint32_t i = 0; i < count; ++i)
    t->src.images.push_back(data.substr(header + i * reclen, reclen));
  t->src.phantom = std::string(reclen, ' ');
  t->src.known_count = count;
  t->src.record_len = reclen;
  return true;
}

// Decodes one packed field; returns false on a framing fault.
bool Unpack(const std::string& d, size_t& p, const EncodeField& f, std::string* value) {
  // Moves p only when n bytes are there, so a length that is too large shows up as a framing fault
  // instead of a short value.
  auto take = [&](size_t n) {
    if (p + n > d.size()) return false;
    *value = d.substr(p, n);
    p += n;
    return true;
  };
  // The Q type sends no bytes, so as the last field it may stand right at the end of the data.
  if (p >= d.size() && f.code != FieldCode::kVarLength) return false;
  switch (f.code) {
    case FieldCode::kString: {
      size_t n = uint8_t(d[p++]);
      // Reverses the long form: the first byte says how many length bytes follow, lowest first. 2,
      // 0x2C, 0x01 gives 0x2C | 0x01 << 8 = 300.
      if (f.len > 255) {
        size_t k = n;
        n = 0;
        for (size_t i = 0; i < k; ++i) n |= size_t(uint8_t(d[p++])) << (8 * i);
      }
      return take(n);
    }
    case FieldCode::kDate:
      // The 0 byte means an empty date only in the eight-byte text form. In a three-byte date it
      // may be part of the value.
      if (f.len == 8 && d[p] == 0) return ++p, value->clear(), true;
      return take(f.len);
    case FieldCode::kLong:
    case FieldCode::kFloat:
      // A single 0 stands for zero and has no text after it, so the value is supplied here.
      if (d[p] == 0) return ++p, *value = "0", true;
      {
        size_t n = uint8_t(d[p++]);
        return take(n);
      }
    case FieldCode::kMemo:
    case FieldCode::kImage:
    case FieldCode::kBlob:
    case FieldCode::kOle:
      return f.len == 4 ? take(4) : take(1);
    case FieldCode::kVarLength:
      value->clear();
      return true;
    case FieldCode::kAny:
      return f.len <= 4 ? take(f.len) : take(1);  // the fixture's V values are not read here
    case FieldCode::kLogical:
      return take(1);
    default:
      return take(f.len);
  }
}

std::string RTrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class FixtureEncoding : public ::testing::TestWithParam<const char*> {};

TEST_P(FixtureEncoding, EveryRecordDecodesToTheFixtureValues) {
  const std::string base = std::string(RILO_FIXTURE_DIR) + "/" + GetParam();
  test::Json json = test::LoadJsonFile(base + ".json");
  if (json.IsNull()) GTEST_FAIL() << "fixture directory absent: " << RILO_FIXTURE_DIR;
  RawTable t;
  ASSERT_TRUE(ReadDbf(base + ".dbf", &t));
  // Makes a wide V field send the single byte "U", which matches the one byte that Unpack takes
  // for it.
  t.src.variant.kind = VariantValue::Kind::kOther;
  const test::Json& records = json["records"];
  // The JSON may list fewer records than the table holds, but not more, or the loop would ask for
  // an image that does not exist.
  ASSERT_LE(records.size(), t.src.images.size());
  for (size_t r = 0; r < records.size(); ++r) {
    const test::Json& rec = records[r];
    t.src.recno = static_cast<uint32_t>(rec["recno"].Int());
    std::string enc = EncodeOne(t.src);
    ASSERT_EQ(uint8_t(enc[3]) & 0x08, rec["deleted"].b ? 0x08 : 0) << r;
    std::string data = PackedData(enc);
    // p runs through all fields of the record, so a wrong length in one field also disturbs the
    // fields after it.
    size_t p = 0;
    for (size_t i = 0; i < t.names.size(); ++i) {
      const EncodeField& f = t.src.fields[i];
      std::string v;
      ASSERT_TRUE(Unpack(data, p, f, &v))
          << GetParam() << " rec " << t.src.recno << " " << t.names[i];
      const test::Json& want = rec[t.names[i]];
      const std::string ctx =
          std::string(GetParam()) + " rec " + std::to_string(t.src.recno) + " " + t.names[i];
      switch (t.types[i]) {
        case 'C':
          // Fields with flags were sent with their blanks, so the wanted bytes are compared whole;
          // others lose the blanks on both sides.
          EXPECT_EQ(v, f.flags ? want.Bytes() : RTrim(want.Bytes())) << ctx;
          break;
        case 'N':
        case 'F':
          // A null in the JSON has no number to compare with. The field was still unpacked above,
          // so its framing is checked.
          if (want.IsNull()) break;
          EXPECT_NEAR(std::strtod(v.c_str(), nullptr), want.num, 1e-9) << ctx;
          break;
        case 'L':
          if (want.kind == test::Json::Kind::kBool) {
            EXPECT_EQ(v == "T" || v == "t" || v == "Y" || v == "y", want.b) << ctx;
          }
          break;
        case 'D':
          if (f.len == 8) {
            EXPECT_EQ(v, RTrim(want.str)) << ctx;
          }
          break;
        case 'M':
          if (const test::Json& ref = rec[t.names[i] + ":raw"]; ref.IsString()) {
            // The reference is right-aligned, so a blank last character means that there is none
            // and the packed byte is 0; otherwise it is "1".
            EXPECT_EQ(v, ref.str.back() == ' ' ? std::string(1, '\0') : "1") << ctx;
          }
          break;
        default:
          break;
      }
    }
    // Types without a value check above still count here: bytes too many or too few in the record
    // leave p off the end.
    EXPECT_EQ(p, data.size()) << GetParam() << " rec " << t.src.recno << ": packed bytes left over";
  }
}

// Each name needs a .json and a .dbf file in the fixture directory; the test fails if either
// cannot be read.
INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureEncoding,
                         ::testing::Values("customers_cdx", "customers_ntx", "customers_nsx", "big",
                                           "cp_de850", "cp_ru866", "empty_cdx", "ext_types"));

}  // namespace
}  // namespace rilo::server

// The client's decoder of encoded records and their fields, on encodings built here byte by
// byte as the server lays them out.
#include "client/record_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wire_bytes.h"

namespace rilo::client {
namespace {

using testing::Bytes;
using testing::Le;

// One encoding: flags, record number, data, record count and trailer.
std::string Encoding(uint8_t flags, uint32_t recno, const std::string& data, uint32_t count,
                     const std::string& trailer = "#") {
  std::string body = std::string(1, char(flags)) + Le(recno, 4) + ";" + data + ";" +
                     Le(count, 4) + trailer;
  return Le(body.size(), 3) + body;
}

TEST(RecordDecoder, ReadsEveryTrailerForm) {
  struct Case {
    const char* what;
    std::string trailer;
    std::optional<uint32_t> pos, count;
  } cases[] = {
      {"neither", "#", {}, {}},
      {"key position", "%" + Le(7, 4), 7u, {}},
      {"key count", "$" + Le(200, 4), {}, 200u},
      {"both", "%" + Le(3, 4) + "$" + Le(9, 4), 3u, 9u},
      // A key count whose last byte is "#" must not be taken for the short trailer.
      {"count ending in #", "$" + Le(0x23000000u, 4), {}, 0x23000000u},
      {"both, large numbers", "%" + Le(0x3B00003Bu, 4) + "$" + Le(0x24, 4), 0x3B00003Bu, 0x24u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string e = Encoding(0x40 | kRecordLocked, 12, "\x02" "AB;x", 40, c.trailer);
    size_t pos = 0;
    auto r = DecodeRecord(e, &pos);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(pos, e.size());
    EXPECT_EQ(r->recno, 12u);
    EXPECT_EQ(r->reccount, 40u);
    EXPECT_EQ(r->data, "\x02" "AB;x");  // a ";" inside the data does not cut it
    EXPECT_TRUE(r->locked());
    EXPECT_FALSE(r->eof());
    EXPECT_EQ(r->key_position, c.pos);
    EXPECT_EQ(r->key_count, c.count);
  }
  // The short trailer behind a record count of 36 ("$") and data with a ";" four bytes before
  // its end is still the short trailer.
  const std::string e = Encoding(0x40, 5, "\x05" "x;abc", 36);
  size_t pos = 0;
  auto r = DecodeRecord(e, &pos);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reccount, 36u);
  EXPECT_EQ(r->data, "\x05" "x;abc");
  EXPECT_FALSE(r->key_count.has_value());
}

TEST(RecordDecoder, SplitsSkipAnswersAndRefusesCutEncodings) {
  const std::string a = "+" + Encoding(0x40, 1, "\x01" "a", 3) + Encoding(0x40, 2, "\x01" "b", 3) +
                        Encoding(0x42, 4, std::string(1, '\0'), 3);
  auto records = DecodeRecords(a, 1);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].recno, 2u);
  EXPECT_TRUE(records[2].eof());
  // Every cut of an encoding is refused, and so is a length that runs past the answer.
  const std::string one = Encoding(0x40, 1, "\x01" "a", 3);
  for (size_t n = 0; n < one.size(); ++n) {
    size_t pos = 0;
    EXPECT_FALSE(DecodeRecord(one.substr(0, n), &pos).has_value()) << n;
  }
  std::string bad = one;
  bad[8] = 'x';  // no ";" after the record number
  size_t pos = 0;
  EXPECT_FALSE(DecodeRecord(bad, &pos).has_value());
  EXPECT_EQ(DecodeRecords("+" + one + "garbage", 1).size(), 1u);
}

// The table API decodes each record of a read-ahead answer into the same record and span
// buffers: nothing of the record before may show through in the next one.
TEST(RecordDecoder, ReusedBuffersCarryNothingOverFromTheRecordBefore) {
  const std::vector<FieldInfo> fields = {{"C", 'C', 10, 0}, {"N", 'N', 6, 0}};
  const std::string a = "+" +
                        Encoding(0x40, 1, "\x05" "Alpha" "\x02" "42", 3,
                                 "%" + Le(7, 4) + "$" + Le(9, 4)) +
                        Encoding(0x40, 2, Bytes({1}) + "B" + Bytes({0}), 3) +
                        Encoding(0x42, 0, std::string(2, '\0'), 3);
  EncodedRecord r;
  std::vector<FieldSpan> spans;
  size_t pos = 1;
  ASSERT_TRUE(DecodeRecordInto(a, &pos, &r));
  ASSERT_TRUE(LocatePackedFields(fields, r.data, &spans));
  EXPECT_EQ(PackedFieldValue(fields[0], spans[0], r.data).Text(), "Alpha");
  EXPECT_DOUBLE_EQ(*PackedFieldValue(fields[1], spans[1], r.data).Number(), 42);
  EXPECT_EQ(r.key_position, 7u);

  ASSERT_TRUE(DecodeRecordInto(a, &pos, &r));
  EXPECT_EQ(r.recno, 2u);
  EXPECT_EQ(r.data, Bytes({1}) + "B" + Bytes({0}));
  EXPECT_FALSE(r.key_position.has_value());
  EXPECT_FALSE(r.key_count.has_value());
  ASSERT_TRUE(LocatePackedFields(fields, r.data, &spans));
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(PackedFieldValue(fields[0], spans[0], r.data).Text(), "B");
  const FieldValue zero = PackedFieldValue(fields[1], spans[1], r.data);
  EXPECT_TRUE(zero.empty);
  EXPECT_EQ(zero.bytes, "");

  ASSERT_TRUE(DecodeRecordInto(a, &pos, &r));
  EXPECT_TRUE(r.eof());
  ASSERT_TRUE(LocatePackedFields(fields, r.data, &spans));
  for (size_t i = 0; i < fields.size(); ++i)
    EXPECT_TRUE(PackedFieldValue(fields[i], spans[i], r.data).empty) << i;
  // Past the last encoding: refused, the position stays.
  EXPECT_FALSE(DecodeRecordInto(a, &pos, &r));
  EXPECT_EQ(pos, a.size());
  // Data that does not fit leaves a false answer however the spans looked before.
  EXPECT_FALSE(LocatePackedFields(fields, "\x05" "Alpha", &spans));
}

TEST(RecordDecoder, UnpacksEachFieldTypeOfThePackedForm) {
  const std::vector<FieldInfo> fields = {
      {"C10", 'C', 10, 0}, {"CBLANK", 'C', 10, 0}, {"C300", 'C', 300, 0}, {"N", 'N', 8, 2},
      {"NZERO", 'N', 8, 2}, {"L", 'L', 1, 0},      {"D", 'D', 8, 0},      {"DBLANK", 'D', 8, 0},
      {"D3", 'D', 3, 0},    {"Q", 'Q', 20, 0},     {"M", 'M', 10, 0},     {"MNONE", 'M', 10, 0},
      {"M4", 'M', 4, 0},    {"I", 'I', 4, 0},      {"Y", 'I', 8, 4},      {"B", 'B', 8, 3},
      {"V", 'V', 10, 0},    {"VSTR", 'V', 10, 0},
  };
  double b = 1234.125;
  std::string bbits(8, '\0');
  std::memcpy(bbits.data(), &b, 8);
  const std::string data = Bytes({2}) + "AB" + Bytes({0}) + Bytes({2, 0x2C, 0x01}) +
                           std::string(300, 'x') + Bytes({5}) + "12.50" + Bytes({0}) + "T" +
                           "20240229" + Bytes({0}) + Le(2460370, 3) + "1" + Bytes({0}) +
                           Le(77, 4) + Le(uint32_t(-5), 4) + Le(123456789, 8) + bbits + "N" +
                           Bytes({2}) + "42" + Bytes({0}) + "!";
  auto v = UnpackFields(fields, data);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), fields.size());
  const auto& f = *v;
  EXPECT_EQ(f[0].Text(), "AB");
  EXPECT_TRUE(f[1].empty);
  EXPECT_EQ(f[1].Text(), "");
  EXPECT_EQ(f[2].Text(), std::string(300, 'x'));
  EXPECT_EQ(f[3].Text(), "12.50");
  EXPECT_DOUBLE_EQ(*f[3].Number(), 12.5);
  EXPECT_TRUE(f[4].empty);
  EXPECT_DOUBLE_EQ(*f[4].Number(), 0);
  EXPECT_TRUE(f[5].Logical());
  EXPECT_EQ(f[6].Date(), "20240229");
  EXPECT_EQ(f[7].Date(), "");
  EXPECT_EQ(f[8].Date(), "20240229");  // the 3-byte Julian day form
  EXPECT_TRUE(f[9].bytes.empty());     // Q fields carry nothing
  EXPECT_TRUE(f[10].HasMemo());
  EXPECT_FALSE(f[11].HasMemo());
  EXPECT_EQ(f[12].bytes, Le(77, 4));
  EXPECT_DOUBLE_EQ(*f[13].Number(), -5);
  EXPECT_DOUBLE_EQ(*f[14].Number(), 12345.6789);
  EXPECT_DOUBLE_EQ(*f[15].Number(), 1234.125);
  EXPECT_EQ(f[16].bytes, "N" + Bytes({2}) + "42" + Bytes({0}));
  EXPECT_EQ(f[17].bytes, "!");
  // Data one byte short or long does not fit the field list.
  EXPECT_FALSE(UnpackFields(fields, data.substr(0, data.size() - 1)).has_value());
  EXPECT_FALSE(UnpackFields(fields, data + "x").has_value());
}

TEST(RecordDecoder, EndOfFileDataIsOneZeroPerFieldWhateverTheTypes) {
  const std::vector<FieldInfo> fields = {{"I", 'I', 4, 0}, {"B", 'B', 8, 0}, {"Q", 'Q', 5, 0}};
  auto v = UnpackFields(fields, std::string(3, '\0'));
  ASSERT_TRUE(v.has_value());
  for (const FieldValue& f : *v) EXPECT_TRUE(f.empty);
}

TEST(RecordDecoder, RawImagesGiveTheSameValuesAsThePackedForm) {
  const std::vector<FieldInfo> fields = {
      {"C", 'C', 6, 0}, {"N", 'N', 8, 2}, {"D", 'D', 8, 0}, {"M", 'M', 10, 0}, {"L", 'L', 1, 0}};
  const std::string image = std::string("*") + "AB    " + "   12.50" + "        " +
                            "         9" + "F";
  auto v = SplitRawRecord(fields, image);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[0].Text(), "AB");
  EXPECT_EQ((*v)[1].Text(), "12.50");
  EXPECT_TRUE((*v)[2].empty);
  EXPECT_TRUE((*v)[3].HasMemo());
  EXPECT_FALSE((*v)[4].Logical());
  EXPECT_FALSE(SplitRawRecord(fields, image.substr(0, image.size() - 1)).has_value());
}

TEST(RecordDecoder, JulianDaysAndDatesConvertBothWays) {
  struct Case {
    const char* date;
    int32_t julian;
  } cases[] = {{"20000101", 2451545}, {"20240229", 2460370}, {"19000301", 2415080},
               {"00010101", 1721426}};
  for (const Case& c : cases) {
    EXPECT_EQ(JulianFromDate(c.date), c.julian) << c.date;
    EXPECT_EQ(DateFromJulian(c.julian), c.date) << c.julian;
  }
  EXPECT_EQ(JulianFromDate("2024022"), 0);
  EXPECT_EQ(JulianFromDate("20241301"), 0);
  EXPECT_EQ(DateFromJulian(0), "");
}

TEST(RecordDecoder, MemoAnswersArePackedValues) {
  EXPECT_EQ(UnpackMemoAnswer(Le(0, 4)), "");
  EXPECT_EQ(UnpackMemoAnswer(Le(5, 4) + "hello"), "hello");
  // A value of 45 bytes starts with "-" and is still a value.
  EXPECT_EQ(UnpackMemoAnswer(Le(45, 4) + std::string(45, 'm')), std::string(45, 'm'));
  EXPECT_FALSE(UnpackMemoAnswer("-004").has_value());
  EXPECT_FALSE(UnpackMemoAnswer(Le(10, 4) + "short").has_value());
}

}  // namespace
}  // namespace rilo::client

// Record and memo writes against the real server, in the own-area mode and in the lending mode
// with SHARE_TABLES off and on: appends and updates with every field type checked byte for byte
// in the files afterwards (through our runtime and through python3-dbfread), the lock rule
// between connections, memo values in DBT, FPT and SMT files, malformed requests and the
// data-write right.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/packed_value.h"
#include "runtime/rdd/driver_registry.h"
#include "server/journal/journal.h"
#include "server/tables/tables_plugin.h"
#include "support/fixture_json.h"
#include "support/temp_dir.h"
#include "local_tables.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

namespace rdd = runtime::rdd;

// HavePythonReader tests this fixed path and ReadWithDbfread runs it, so both use the same
// interpreter whatever the PATH says.
constexpr const char* kPython = "/usr/bin/python3";

// ---- request building ----

std::string Hex(std::string_view bytes) {
  // Upper-case digits, because the result is compared as text with the raw bytes in the fixture
  // JSON. The loop variable is an unsigned char, so the shift of a byte such as 0xFF gives 15 and
  // not a negative index.
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// ---- the files afterwards, read by our runtime ----

// The stored bytes of field i (0-based) of the area's current record.
std::string FieldBytes(rdd::WorkArea& a, uint16_t i) {
  auto rec = a.RecordBytes();
  if (!rec.ok()) return {};
  // The offset starts at 1 because a DBF record begins with its one-byte deletion mark. Fields
  // follow without gaps, so the lengths of the fields before i add up to its position: with a
  // six-byte field 0, field 1 starts at 7.
  size_t off = 1;
  for (uint16_t k = 0; k < i; ++k) off += a.Field(k).len;
  return std::string(reinterpret_cast<const char*>(rec->data()) + off, a.Field(i).len);
}

// A failed read or a value of another type comes back as a marker text, so the caller's comparison
// fails with a readable message and an empty string still means a stored empty value.
std::string TextValue(rdd::WorkArea& a, uint16_t i) {
  runtime::Value v;
  if (!a.GetValue(i, &v).ok() || !v.IsString()) return "<not a string>";
  return std::string(v.Str());
}

// ---- python3-dbfread ----

bool HavePythonReader() {
  // The path is tested first so that no shell is started for an absent interpreter. After that the
  // exit status of a bare import decides, as an interpreter without the dbfread module ends with a
  // nonzero status.
  if (!fs::exists(kPython)) return false;
  return std::system((std::string(kPython) + " -c 'import dbfread' 2>/dev/null").c_str()) == 0;
}

// The records dbfread decodes, as JSON rows (active ones first, then the deleted ones).
test::Json ReadWithDbfread(const fs::path& file, const fs::path& scratch) {
  // The script and its output go into the scratch directory, away from the table. A second call
  // with the same scratch directory overwrites both, so the rows have to be loaded before the next
  // call, as happens here.
  const fs::path script = scratch / "dump.py";
  const fs::path out = scratch / "dump.json";
  {
    // The stream lives in its own block so that it is flushed and closed before the interpreter
    // opens the script. In the script, latin-1 maps each byte to one character, a missing memo
    // file raises an error instead of giving empty memos, and dates turn into the same yyyymmdd
    // text that the wire uses.
    std::ofstream s(script);
    s << "import json, sys, datetime\n"
         "from dbfread import DBF\n"
         "t = DBF(sys.argv[1], load=True, encoding='latin-1', ignore_missing_memofile=False)\n"
         "rows = []\n"
         "for r in list(t.records) + list(t.deleted):\n"
         "    row = {}\n"
         "    for k, v in r.items():\n"
         "        if isinstance(v, (datetime.date, datetime.datetime)): v = v.strftime('%Y%m%d')\n"
         "        elif isinstance(v, bytes): v = v.decode('latin-1')\n"
         "        row[k] = v\n"
         "    rows.append(row)\n"
         "print(json.dumps(rows))\n";
  }
  const std::string cmd =
      std::string(kPython) + " " + script.string() + " " + file.string() + " > " + out.string();
  // A failing script is reported together with its command line, and the function still goes on to
  // load whatever output there is, so the caller's own checks run as well.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return test::LoadJsonFile(out.string());
}

// ---- the fixture of every field type ----

// ext_types fields (1-based numbers) and the values of its first fixture record in the wire
// form; the stored bytes must then equal the fixture's raw bytes of that record.
struct TypedValue {
  // The number is what an update request carries in front of the value. The name serves for the
  // check afterwards, where it finds both the field in the local table and its raw bytes in the
  // fixture.
  int field;
  const char* name;
  std::string wire;
};

// Character and numeric texts carry their length, L and D are bare characters of fixed width, and
// the binary types are their little-endian bytes. CBIN is split into two literals because the hex
// escape would otherwise swallow the letters "ab", and it names its length 6 because it holds a
// zero byte. The I8 value is 2^53 + 1, which a double cannot hold, so a detour through floating
// point would show.
std::vector<TypedValue> ExtTypesRecordOne() {
  // The same day number goes out in two widths: 2460370 is 0x258AD2, so D3 sends D2 8A 25 and D4
  // sends D2 8A 25 00. T puts the four-byte form in front of its time part.
  const uint32_t julian = 2460370;  // 2024-02-29
  return {
      {1, "C", Counted("Hello")},
      {2, "CNUL", Counted("nullable")},
      {3, "CBIN",
       Counted(std::string("\x00\x01\xFF"
                           "ab ",
                           6))},
      {4, "N", Counted("-1234.567")},
      {5, "F", Counted("3.25")},
      {6, "L", "T"},
      {7, "D", "20240229"},
      {8, "D3", Le(julian, 3)},
      {9, "D4", Le(julian, 4)},
      {10, "I", Le(2147483647u, 4)},
      {11, "I2", Le(0x8000, 2)},
      {12, "I8", Le(9007199254740993ull, 8)},
      {13, "IDEC", Le(1234, 4)},
      {14, "S2", Le(1234, 2)},
      {15, "S4", Le(static_cast<uint32_t>(-123456), 4)},
      {16, "S8", Double(0.5)},
      {17, "B", Double(1234.125)},
      {18, "Y", Le(123456789, 8)},
      {19, "Z", Double(99.5)},
      {20, "T", Le(julian, 4) + Le(49530123, 4)},
      {21, "TM", Le(49530123, 4)},
      {22, "TS", Le(2451544, 4) + Le(86399999, 4)},
  };
}

// Each test body runs once per server mode, against a server started for that run. Record numbers
// such as 201 can therefore be written out in the tests, as no test sees the appends of another.
class RecordWrites : public ::testing::TestWithParam<Mode> {
 protected:
  // Fatal failures here keep gtest from running the test body, which is why the bodies use server_
  // without testing it. An absent fixture directory counts as a failure and not as a skipped test.
  void SetUp() override {
    if (!fs::is_directory(RILO_FIXTURE_DIR)) GTEST_FAIL() << "fixture directory absent";
    ext_ = test::LoadJsonFile(std::string(RILO_FIXTURE_DIR) + "/ext_types.json");
    server_ = std::make_unique<TableServer>(
        GetParam().ini, std::vector<std::string>{"ext_types", "customers_", "empty_"});
    ASSERT_TRUE(server_->running());
  }
  bool OwnMode() const { return OwnAreas(GetParam()); }

  // Opens a table and returns its area id (0 on failure).
  uint32_t Open(client::Connection& c, const std::string& name, uint32_t area,
                const std::string& mode = "TF", const std::string& driver = "") {
    // The tests rely on the first letter of the mode: "TF" opens the table shared, so writes need
    // locks, and "FF" opens it exclusively. An empty driver part leaves the choice to the server.
    auto a =
        c.Request("O;" + name + ";;" + mode + ";;" + driver + ";" + std::to_string(area) + ";");
    EXPECT_TRUE(a && !a->empty() && (*a)[0] == '+') << name << ": " << a.value_or("(none)");
    if (!a || a->empty() || (*a)[0] != '+') return 0;
    // The number ends at the first character that is no digit, so anything the answer carries
    // behind the area id is ignored.
    return static_cast<uint32_t>(std::stoul(a->substr(1)));
  }
  // Appends a blank record; its number (0 on failure).
  uint32_t Append(client::Connection& c, uint32_t id) {
    // The record part "1" asks for just the new number, as in "+201;". With "0" the answer would
    // hold the whole record instead, and the number could not be read from it this way.
    auto a = c.Request(WriteReq('a', id, "1", 0));
    EXPECT_TRUE(a && a->size() > 2 && (*a)[0] == '+' && a->back() == ';') << a.value_or("");
    if (!a || a->size() < 2 || (*a)[0] != '+') return 0;
    return static_cast<uint32_t>(std::stoul(a->substr(1)));
  }
  // A lost connection or a timeout becomes a text that no expected answer equals, so callers can
  // compare the result directly without testing an optional first.
  std::string Ask(client::Connection& c, const std::string& req) {
    return c.Request(req).value_or("(no answer)");
  }

  test::Json ext_;
  std::unique_ptr<TableServer> server_;
};

// The new record gets the values of fixture record 1 over the wire, is flushed and closed, and is
// then read straight from the file. Equal raw bytes show that the server stores each type as the
// fixture has it.
TEST_P(RecordWrites, EveryFieldTypeIsStoredByteForByte) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  const uint32_t id = Open(*c, "ext_types", 1);
  ASSERT_NE(id, 0u);
  // Append with the whole new record in the answer, then fill it with record 1's values.
  auto appended = c->Request(WriteReq('a', id, "0", 0));
  ASSERT_TRUE(appended && !appended->empty() && (*appended)[0] == '+') << appended.value_or("");
  // The record part "0" made the server answer the record itself, so the number comes from the
  // decoded record and not from a "+number;" text.
  std::vector<WireRecord> rec = RecordsFrom(*appended, 1);
  ASSERT_EQ(rec.size(), 1u);
  const uint32_t recno = rec[0].recno;
  EXPECT_EQ(recno, static_cast<uint32_t>(ext_["lastrec"].Int() + 1));
  EXPECT_TRUE(rec[0].flags & 0x04) << "the appended record is locked by this connection";

  std::string values;
  const std::vector<TypedValue> typed = ExtTypesRecordOne();
  // Each value is its one-byte field number followed directly by the wire form. There is no
  // separator: the reader has to know from the field's type, or from the counted length, where the
  // next value begins.
  for (const TypedValue& v : typed) values += Byte(v.field) + v.wire;
  // The variant field takes a character value longer than its inline room.
  values += Byte(28) + "C" + Le(11, 2) + "variant str";
  // The count has to include the variant, which was added after the loop. With the typed fields
  // alone the request would announce one value too few.
  const int count = static_cast<int>(typed.size()) + 1;
  EXPECT_EQ(Ask(*c, WriteReq('u', id, std::to_string(recno), count, values)), "++++");
  // The memo goes in a request of its own because an update refuses a value for a memo field with
  // "-003". The record is still locked from the append, which the memo write needs on a shared
  // table.
  EXPECT_EQ(Ask(*c, MemoPut(id, recno, 29, "memo text")), "++++");
  // An unlock after "x" on a table with auto-maintained fields answers the record.
  ASSERT_TRUE(c->Send(WriteReq('x', id, " " + std::to_string(recno), 0)));
  // Two answers belong to this one request, first that of the update and then that of the unlock.
  // Both must be read, or each later request would be paired with the answer before its own.
  EXPECT_EQ(c->Receive(10000).value_or(""), "++++");
  const auto unlocked = RecordsFrom(c->Receive(10000).value_or(""), 1);
  ASSERT_EQ(unlocked.size(), 1u);
  EXPECT_EQ(unlocked[0].recno, recno);
  EXPECT_FALSE(unlocked[0].flags & 0x04) << "no longer locked";
  EXPECT_EQ(Ask(*c, "f;" + std::to_string(id) + ";" + std::to_string(recno)).substr(0, 1), "+");
  EXPECT_EQ(Ask(*c, "C;" + std::to_string(id) + ";"), "++++");

  // The file is opened locally after the flush and the close, so that what is compared is the data
  // in the file and not something the server still holds.
  auto a = OpenLocalTable("DBFCDX", server_->data() / "ext_types.dbf");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->GoTo(recno).ok());
  const test::Json& raw = ext_["records"][0]["raw"];
  for (const TypedValue& v : typed) {
    // The position is looked up by name, since local fields count from 0 while the numbers in the
    // requests count from 1.
    const int i = a->FieldIndex(v.name);
    ASSERT_GE(i, 0) << v.name;
    EXPECT_EQ(Hex(FieldBytes(*a, static_cast<uint16_t>(i))), raw[v.name].str) << v.name;
  }
  EXPECT_EQ(TextValue(*a, static_cast<uint16_t>(a->FieldIndex("V"))), "variant str");
  EXPECT_EQ(TextValue(*a, static_cast<uint16_t>(a->FieldIndex("M"))), "memo text");
}

TEST_P(RecordWrites, NumbersDatesAndVariantsTakeTheirStoredForms) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  const uint32_t id = Open(*c, "ext_types", 1);
  ASSERT_NE(id, 0u);
  const uint32_t recno = Append(*c, id);
  ASSERT_NE(recno, 0u);
  std::string values;
  // The six values do not follow the field order, as field 6 comes after field 18. Each one names
  // its field, so the order is free, but the number of values must match the 6 in the request
  // below.
  values += Byte(4) + Counted("12");      // N(10,3) from an integer text
  values += Byte(5) + Counted("1.5E+3");  // F(10,2) with an exponent
  values += Byte(7) + "        ";         // blank date
  values += Byte(18) + Le(12345, 8);      // Y(8,4): 1.2345
  values += Byte(6) + "F";
  values += Byte(13) + Le(29, 4);  // I(4,2): 0.29
  // Because no unlock takes place, the record stays locked from its append, and the variant update
  // that follows depends on that when the table is shared.
  EXPECT_EQ(Ask(*c, WriteReq('x', id, std::to_string(recno), 6, values)), "++++")
      << "a digit first asks for no unlock: one answer";
  // The variant's other forms, one update each, read back through the runtime below.
  EXPECT_EQ(Ask(*c, WriteReq('u', id, std::to_string(recno), 1, Byte(28) + "N" + Counted("42"))),
            "++++");
  // The table has auto-maintained fields: the flush answers the record as the driver filled it.
  const auto flushed =
      RecordsFrom(Ask(*c, "f;" + std::to_string(id) + ";" + std::to_string(recno)), 1);
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].recno, recno);
  EXPECT_EQ(Ask(*c, "C;" + std::to_string(id) + ";"), "++++");

  auto a = OpenLocalTable("DBFCDX", server_->data() / "ext_types.dbf");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->GoTo(recno).ok());
  // Positions here are one less than the field numbers sent above. The text "12" was given the
  // field's three decimals and right-aligned to its width of 10, that is four blanks and "12.000".
  EXPECT_EQ(FieldBytes(*a, 3), "    12.000");
  EXPECT_EQ(FieldBytes(*a, 4), "   1500.00");
  EXPECT_EQ(FieldBytes(*a, 6), "        ");
  // 12345 is 0x3039, so the low byte 39 comes first and the eight-byte field is filled up with
  // zeros.
  EXPECT_EQ(Hex(FieldBytes(*a, 17)), "3930000000000000");
  EXPECT_EQ(FieldBytes(*a, 5), "F");
  EXPECT_EQ(Hex(FieldBytes(*a, 12)), "1D000000") << "0.29 is stored as 29 hundredths";
  runtime::Value v;
  ASSERT_TRUE(a->GetValue(27, &v).ok());
  ASSERT_TRUE(v.IsNumeric());
  EXPECT_EQ(v.AsNumber(), 42);
}

TEST_P(RecordWrites, DeleteRecallAndTheAppendAnswers) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  const uint32_t id = Open(*c, "customers_cdx", 1);
  ASSERT_NE(id, 0u);
  // A nonzero record-number part answers the new number.
  auto a = c->Request(WriteReq('t', id, "17", 1, Byte(1) + Counted("W0001")));
  ASSERT_TRUE(a.has_value());
  // The fixture table has 200 records, so the append gives 201. The 17 in the request has no
  // influence on the number; what matters is that it is not zero.
  EXPECT_EQ(*a, "+201;");
  // The count is 0, so the request changes nothing but the deletion mark: the last argument '1'
  // deletes the record and '2' recalls it.
  EXPECT_EQ(Ask(*c, WriteReq('u', id, "201", 0, "", '1')), "++++");
  auto g = RecordsFrom(Ask(*c, "g;" + std::to_string(id) + ";201;"), 1);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_TRUE(g[0].flags & 0x08) << "deleted";
  EXPECT_EQ(Ask(*c, WriteReq('u', id, "201", 0, "", '2')), "++++");
  g = RecordsFrom(Ask(*c, "g;" + std::to_string(id) + ";201;"), 1);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_FALSE(g[0].flags & 0x08) << "recalled";
  // The record is deleted once more after the recall, so that the local check at the end finds a
  // mark that is set and not merely the state of a fresh record.
  EXPECT_EQ(Ask(*c, WriteReq('u', id, "201", 0, "", '1')), "++++");
  EXPECT_EQ(Ask(*c, "f;" + std::to_string(id) + ";"), "++++");
  EXPECT_EQ(Ask(*c, "C;" + std::to_string(id) + ";"), "++++");
  auto t = OpenLocalTable("DBFCDX", server_->data() / "customers_cdx.dbf");
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->GoTo(201).ok());
  EXPECT_EQ(FieldBytes(*t, 0), "W0001 ");
  auto deleted = t->Deleted();
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(*deleted);
}

TEST_P(RecordWrites, IndependentReaderReadsWhatTheServerWrote) {
  if (!HavePythonReader()) GTEST_FAIL() << "python3-dbfread is not installed";
  struct Case {
    const char* table;
    const char* driver;
  };
  // Both tables get the same steps. A new login for each round starts with no open areas, so area
  // number 1 can be asked for again.
  for (const Case& k : {Case{"customers_cdx", "DBFCDX"}, Case{"customers_ntx", "DBFNTX"}}) {
    SCOPED_TRACE(k.table);
    auto c = server_->Login();
    ASSERT_NE(c, nullptr);
    const uint32_t id = Open(*c, k.table, 1, "TF", k.driver);
    ASSERT_NE(id, 0u);
    // Six values for fields 1, 2, 4, 5, 6 and 7, matching the count in the request below. Field 3
    // is left out and keeps what the append gave it, and the memo in field 8 follows in a separate
    // request.
    std::string values = Byte(1) + Counted("Z9") + Byte(2) + Counted("Written Over The Wire") +
                         Byte(4) + Counted("-77.25") + Byte(5) + Counted("9") + Byte(6) +
                         "19991231" + Byte(7) + "T";
    auto a = c->Request(WriteReq('t', id, "1", 6, values));
    ASSERT_TRUE(a && a->rfind("+", 0) == 0) << a.value_or("");
    const uint32_t recno = static_cast<uint32_t>(std::stoul(a->substr(1)));
    // An existing record too, and a memo longer than one block.
    const std::string memo(1500, 'q');
    EXPECT_EQ(Ask(*c, MemoPut(id, recno, 8, memo)), "++++");
    // The flush and the close come before the outside reader starts, because it sees the files
    // alone and has no access to anything the server keeps in memory.
    EXPECT_EQ(Ask(*c, "f;" + std::to_string(id) + ";"), "++++");
    EXPECT_EQ(Ask(*c, "C;" + std::to_string(id) + ";"), "++++");
    const test::Json rows =
        ReadWithDbfread(server_->data() / (std::string(k.table) + ".dbf"), server_->dir());
    // The appended record is the last one, so its number equals the number of records in the
    // table.
    ASSERT_EQ(rows.size(), recno) << "every record, the deleted ones included";
    // The row is searched by its code because the script lists deleted records after the active
    // ones, so a row's position does not give its record number.
    const test::Json* found = nullptr;
    for (const test::Json& row : rows.arr)
      if (row["CODE"].str == "Z9") found = &row;
    ASSERT_NE(found, nullptr);
    const test::Json& r = *found;
    EXPECT_EQ(r["CODE"].str, "Z9");
    EXPECT_EQ(r["NAME"].str, "Written Over The Wire");
    // -77.25 has an exact binary form, so the decimal text in the file and the parsed JSON number
    // meet without rounding.
    EXPECT_DOUBLE_EQ(r["AMOUNT"].num, -77.25);
    EXPECT_EQ(r["QTY"].Int(), 9);
    EXPECT_EQ(r["BORN"].str, "19991231");
    EXPECT_TRUE(r["ACTIVE"].b);
    EXPECT_EQ(r["NOTES"].str, memo);
  }
}

TEST_P(RecordWrites, MemoValuesInEveryMemoFormat) {
  struct Case {
    const char* table;
    const char* driver;
  };
  // The three drivers bring the three memo formats: DBFNTX writes DBT, DBFCDX writes FPT and
  // DBFNSX writes SMT files.
  for (const Case& k : {Case{"customers_ntx", "DBFNTX"}, Case{"customers_cdx", "DBFCDX"},
                        Case{"customers_nsx", "DBFNSX"}}) {
    SCOPED_TRACE(k.table);
    auto c = server_->Login();
    ASSERT_NE(c, nullptr);
    const uint32_t id = Open(*c, k.table, 1, "TF", k.driver);
    ASSERT_NE(id, 0u);
    const uint32_t recno = Append(*c, id);
    ASSERT_NE(recno, 0u);
    // An empty memo reads as length 0.
    auto empty = Unpacked(Ask(*c, MemoGet(id, recno, 8)));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "");
    std::string big;
    // The letters repeat every 23 bytes, which compresses well but does not divide a block size
    // such as 512 (512 = 22 * 23 + 6). A block lost or put in the wrong place would thus shift the
    // pattern and fail the comparison.
    for (int i = 0; i < 10000; ++i) big.push_back(static_cast<char>('a' + i % 23));
    EXPECT_EQ(Ask(*c, MemoPut(id, recno, 8, big)), "++++");
    const std::string answer = Ask(*c, MemoGet(id, recno, 8));
    // The high bit of the fourth answer byte marks a compressed value. It is tested on the raw
    // answer because Unpacked gives back the plain text in either case.
    EXPECT_TRUE(static_cast<uint8_t>(answer[3]) & 0x80) << "a large value travels compressed";
    auto got = Unpacked(answer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, big);
    // A short value now replaces the 10000 bytes. The read at the end must stop at the new length
    // and show nothing of the old value.
    EXPECT_EQ(Ask(*c, MemoPut(id, recno, 8, "short again")), "++++");
    EXPECT_EQ(Ask(*c, "f;" + std::to_string(id) + ";"), "++++");
    EXPECT_EQ(Ask(*c, "C;" + std::to_string(id) + ";"), "++++");
    auto a = OpenLocalTable(k.driver, server_->data() / (std::string(k.table) + ".dbf"));
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->GoTo(recno).ok());
    EXPECT_EQ(TextValue(*a, 7), "short again");
  }
}

TEST_P(RecordWrites, UpdatesNeedTheRecordLockOfASharedTable) {
  auto one = server_->Login();
  auto two = server_->Login();
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  const uint32_t id1 = Open(*one, "customers_cdx", 1);
  const uint32_t id2 = Open(*two, "customers_cdx", 2);
  ASSERT_NE(id1, 0u);
  ASSERT_NE(id2, 0u);
  // Each connection holds the lock of the record it appended.
  const uint32_t r1 = Append(*one, id1);
  const uint32_t r2 = Append(*two, id2);
  // Two connections append to the same table in turn, and the second gets the number after the
  // first one's. The literal record numbers in the requests below rest on this.
  ASSERT_EQ(r1, 201u);
  ASSERT_EQ(r2, 202u);
  EXPECT_EQ(Ask(*one, WriteReq('u', id1, "201", 1, Byte(1) + Counted("ONE"))), "++++");
  EXPECT_EQ(Ask(*two, WriteReq('u', id2, "202", 1, Byte(1) + Counted("TWO"))), "++++");
  // Records the connection has not locked are refused at once.
  EXPECT_EQ(Ask(*one, WriteReq('u', id1, "202", 1, Byte(1) + Counted("XX"))), "-004:38-1022-0-5");
  EXPECT_EQ(Ask(*two, WriteReq('u', id2, "5", 1, Byte(1) + Counted("XX"))), "-004:38-1022-0-5");
  // A memo put follows the same lock rule as an update, but its refusal is the bare code without
  // the detail part.
  EXPECT_EQ(Ask(*one, MemoPut(id1, 202, 8, "not mine")), "-004");
  // Record number 0 skips the lock rule (and writes nothing).
  EXPECT_EQ(Ask(*one, WriteReq('u', id1, "0", 0)), "++++");
  // "x" with a blank releases the record's lock after the update: two answers, which leave in
  // one write and so come in the client's first read.
  ASSERT_TRUE(one->Send(WriteReq('x', id1, " 201", 1, Byte(3) + Counted("Oneville"))));
  // The first read takes the update's answer and leaves the unlock's whole answer in the client's
  // buffer. The 8 buffered bytes are exactly that second answer, as the buffer is empty once it
  // has been received.
  EXPECT_EQ(one->Receive(10000).value_or(""), "++++");
  EXPECT_EQ(one->buffered(), 8u) << "the unlock's answer came apart from the update's";
  EXPECT_EQ(one->Receive(10000).value_or(""), "++++");
  EXPECT_EQ(one->buffered(), 0u);
  EXPECT_EQ(Ask(*one, WriteReq('u', id1, "201", 1, Byte(1) + Counted("YY"))), "-004:38-1022-0-5")
      << "the lock went with the unlock";
  // "x" with "0" releases every lock of the area.
  ASSERT_TRUE(two->Send(WriteReq('x', id2, "0202", 1, Byte(3) + Counted("Twotown"))));
  // This form also sends two answers, and both are read here so that the next request gets its
  // own.
  EXPECT_EQ(two->Receive(10000).value_or(""), "++++");
  EXPECT_EQ(two->Receive(10000).value_or(""), "++++");
  EXPECT_EQ(Ask(*two, WriteReq('u', id2, "202", 1, Byte(1) + Counted("ZZ"))), "-004:38-1022-0-5");
  EXPECT_EQ(Ask(*one, "f;" + std::to_string(id1) + ";"), "++++");
  EXPECT_EQ(Ask(*two, "f;" + std::to_string(id2) + ";"), "++++");
  EXPECT_EQ(Ask(*one, "C;" + std::to_string(id1) + ";"), "++++");
  EXPECT_EQ(Ask(*two, "C;" + std::to_string(id2) + ";"), "++++");

  auto a = OpenLocalTable("DBFCDX", server_->data() / "customers_cdx.dbf");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->GoTo(201).ok());
  EXPECT_EQ(FieldBytes(*a, 0), "ONE   ");
  // The field is 20 wide, so the 8 letters of "Oneville" are followed by 12 blanks, and "Twotown"
  // below by 13.
  EXPECT_EQ(FieldBytes(*a, 2), std::string("Oneville") + std::string(12, ' '));
  ASSERT_TRUE(a->GoTo(202).ok());
  EXPECT_EQ(FieldBytes(*a, 0), "TWO   ");
  EXPECT_EQ(FieldBytes(*a, 2), std::string("Twotown") + std::string(13, ' '));
  ASSERT_TRUE(a->GoTo(5).ok());
  // Record 5 was the target of a refused update, so its code must not begin with the value that
  // was sent.
  EXPECT_NE(FieldBytes(*a, 0).substr(0, 2), "XX");
}

TEST_P(RecordWrites, RecordAndFileLocksOpenTheLockRule) {
  auto one = server_->Login();
  auto two = server_->Login();
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  const uint32_t id1 = Open(*one, "customers_cdx", 1);
  const uint32_t id2 = Open(*two, "customers_cdx", 2);
  ASSERT_NE(id1, 0u);
  ASSERT_NE(id2, 0u);
  const std::string s1 = std::to_string(id1), s2 = std::to_string(id2);
  // Here the lock comes from an explicit request on an existing record, where the other tests of
  // shared tables get theirs from an append.
  ASSERT_EQ(Ask(*one, "l;" + s1 + ";r;5;").substr(0, 1), "+");
  EXPECT_EQ(Ask(*one, WriteReq('u', id1, "5", 1, Byte(1) + Counted("LOCK5"))), "++++");
  EXPECT_EQ(Ask(*one, MemoPut(id1, 5, 8, "locked memo")), "++++");
  EXPECT_EQ(Ask(*two, WriteReq('u', id2, "5", 1, Byte(1) + Counted("NOPE"))), "-004:38-1022-0-5");
  EXPECT_EQ(Unpacked(Ask(*two, MemoGet(id2, 5, 8))).value_or("?"), "locked memo")
      << "a get needs no lock";
  // The first connection gives up its locks before the second asks for the whole file. The request
  // that follows confirms that record 5 is no longer locked.
  EXPECT_EQ(Ask(*one, "k;" + s1 + ";f"), "++++");
  EXPECT_EQ(Ask(*one, "r;" + s1 + ";5"), "+F;");
  // The file lock: its holder writes without record locks, others may not even append.
  ASSERT_EQ(Ask(*two, "l;" + s2 + ";f;"), "++++");
  EXPECT_EQ(Ask(*two, WriteReq('u', id2, "6", 1, Byte(1) + Counted("FILE6"))), "++++");
  // A refused append has its own error detail, 40-1024, which differs from the 38-1022 of an
  // update without a lock.
  EXPECT_EQ(Ask(*one, WriteReq('a', id1, "1", 0)), "-004:40-1024-0-4");
  // An update with no values is refused too: the lock rule is applied to the record number, not to
  // the values. Just the number 0 gets past it.
  EXPECT_EQ(Ask(*one, WriteReq('u', id1, "6", 0)), "-004:38-1022-0-5");
  // The number is 201, which shows that the append refused above used up no record.
  EXPECT_EQ(Ask(*two, WriteReq('a', id2, "1", 0)), "+201;")
      << "the holder appends without a record lock";
  EXPECT_EQ(Ask(*two, "k;" + s2 + ";f"), "++++");
  // With the file lock gone, the first connection can append again and gets the next number.
  EXPECT_EQ(Ask(*one, WriteReq('a', id1, "1", 0)), "+202;");
  EXPECT_EQ(Ask(*one, "f;" + s1 + ";"), "++++");
  EXPECT_EQ(Ask(*two, "f;" + s2 + ";"), "++++");
  EXPECT_EQ(Ask(*one, "C;" + s1 + ";"), "++++");
  EXPECT_EQ(Ask(*two, "C;" + s2 + ";"), "++++");
  auto a = OpenLocalTable("DBFCDX", server_->data() / "customers_cdx.dbf");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->GoTo(5).ok());
  EXPECT_EQ(FieldBytes(*a, 0), "LOCK5 ");
  EXPECT_EQ(TextValue(*a, 7), "locked memo");
  ASSERT_TRUE(a->GoTo(6).ok());
  EXPECT_EQ(FieldBytes(*a, 0), "FILE6 ");
  // 200 fixture records and two successful appends. A record left behind by the refused append
  // would make it 203.
  EXPECT_EQ(a->RecCount().value(), 202u);
}

TEST_P(RecordWrites, ExclusiveTablesNeedNoRecordLocks) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  // "FF" opens the table exclusively, so the update and the memo put below go through without a
  // lock request before them.
  const uint32_t id = Open(*c, "customers_cdx", 1, "FF");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(Ask(*c, WriteReq('u', id, "7", 1, Byte(1) + Counted("EXCL"))), "++++");
  EXPECT_EQ(Ask(*c, MemoPut(id, 7, 8, "exclusive memo")), "++++");
  EXPECT_EQ(Unpacked(Ask(*c, MemoGet(id, 7, 8))).value_or("?"), "exclusive memo");
  auto g = RecordsFrom(Ask(*c, "g;" + std::to_string(id) + ";7;"), 1);
  ASSERT_EQ(g.size(), 1u);
  // The answer gives the code as a length byte and four characters, without the two blanks that
  // fill the six-byte field in the file.
  EXPECT_EQ(g[0].data.substr(0, 5), Counted("EXCL"));
}

TEST_P(RecordWrites, MalformedWritesAreRefusedAndNothingIsWrittenPastAField) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  // The table is opened exclusively, so that no refusal below can come from the lock rule; each
  // one is due to the request itself.
  const uint32_t id = Open(*c, "customers_cdx", 1, "FF");
  ASSERT_NE(id, 0u);
  const std::string sid = std::to_string(id);
  // "-002" stands for a request whose parts cannot be read, "-003" for a field number or value
  // that does not fit the table.
  EXPECT_EQ(Ask(*c, "u;" + sid + ";7"), "-002") << "no ';' after the record number";
  EXPECT_EQ(Ask(*c, WriteReq('u', id, "7", 1, Byte(0) + Counted("A"))), "-003") << "field 0";
  EXPECT_EQ(Ask(*c, WriteReq('u', id, "7", 1, Byte(9) + Counted("A"))), "-003") << "field 9 of 8";
  // CODE is C(6): seven bytes are refused, the value before it stays written.
  EXPECT_EQ(
      Ask(*c, WriteReq('u', id, "7", 2, Byte(2) + Counted("Kept") + Byte(1) + Counted("1234567"))),
      "-003");
  auto g = RecordsFrom(Ask(*c, "g;" + sid + ";7;"), 1);
  ASSERT_EQ(g.size(), 1u);
  // In the answer the code starts with its length, still 6 for the old full-width value. The name
  // therefore begins at offset 7, after one length byte and six characters.
  EXPECT_EQ(g[0].data.substr(0, 1), Byte(6)) << "CODE unchanged";
  EXPECT_EQ(g[0].data.substr(7, 5), Counted("Kept"));
  // A value cut off by the end of the request.
  EXPECT_EQ(Ask(*c, WriteReq('u', id, "7", 1, Byte(2) + Byte(20) + "short")), "-003");
  EXPECT_EQ(Ask(*c, WriteReq('u', id, "7", 2, Byte(2) + Counted("A"))), "-003")
      << "fewer values than the count";
  // Memo fields take no value form in updates.
  EXPECT_EQ(Ask(*c, WriteReq('u', id, "7", 1, Byte(8) + Counted("memo"))), "-003");
  EXPECT_EQ(Ask(*c, WriteReq('a', id, "1", 1, Byte(4) + Counted("1234567890123"))), "-003")
      << "AMOUNT is N(12,2)";
  g = RecordsFrom(Ask(*c, "g;" + sid + ";7;"), 1);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].data.substr(7, 2), Counted("A")) << "the value before the missing one";
  // The append adds its record before it reads the values, so the table grows to 201 although the
  // answer was "-003". An append refused for a lock leaves no record behind.
  EXPECT_EQ(Ask(*c, "y;" + sid + ";"), "+201;") << "the refused append added its blank record";
  // Memo requests.
  EXPECT_EQ(Ask(*c, "m;" + sid + ";q;7;8;"), "-002");
  // These four fail in turn on an unknown operation letter, a missing separator, record number 0
  // and field number 0.
  EXPECT_EQ(Ask(*c, "m;" + sid + ";g7;8;"), "-002");
  EXPECT_EQ(Ask(*c, "m;" + sid + ";g;0;8;"), "-002");
  EXPECT_EQ(Ask(*c, "m;" + sid + ";g;7;0;"), "-002");
  EXPECT_EQ(Ask(*c, "m;" + sid + ";p;7;8;" + Byte(12) + "abc"), "-002") << "k above 9";
  EXPECT_EQ(Ask(*c, "m;" + sid + ";p;7;8;" + Byte(4) + Le(100, 4) + "abc"), "-002")
      << "a value past the end of the request";
  // The first byte says how many length bytes follow. These nine spell 3 + 2^32 = 4294967299; a
  // reader that kept 32 bits would see 3, which fits "abc" exactly, and would accept the value.
  EXPECT_EQ(Ask(*c, "m;" + sid + ";p;7;8;" + Byte(9) + Le(3, 4) + Le(1, 5) + "abc"), "-002")
      << "a length beyond 32 bits";
  EXPECT_EQ(Ask(*c, "m;" + sid + ";p;0;8;" + Byte(1) + Byte(3) + "abc"), "-002");
  EXPECT_EQ(Ask(*c, "m;" + sid + ";p;7;0;" + Byte(1) + Byte(3) + "abc"), "-002");
  EXPECT_EQ(Ask(*c, "m;" + sid + ";p;7;8;" + Byte(0) + ""), "++++") << "k 0 is an empty value";
  EXPECT_EQ(Unpacked(Ask(*c, MemoGet(id, 7, 8))).value_or("?"), "");
}

// With a second channel, quiet successes are not answered and failures arrive there as
// delayed-error records with their codes.
TEST_P(RecordWrites, SecondChannelGetsTheFailuresOnly) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  client::SecondChannel ch;
  // The second channel connects to the port after the main one and passes the main connection's
  // local port, which ties it to that connection. It is attached before any of the writes whose
  // answers it changes.
  ASSERT_TRUE(ch.Attach("127.0.0.1", server_->Options().port + 1, c->local_port(), "127.0.0.1"))
      << ch.error();
  const uint32_t id = Open(*c, "customers_cdx", 1);
  ASSERT_NE(id, 0u);
  const std::string sid = std::to_string(id);
  const uint32_t recno = Append(*c, id);
  ASSERT_EQ(recno, 201u);
  // An ASSERT in a lambda leaves just the lambda, so after a missing record the test goes on with
  // its next step.
  auto pushed = [&](int code, int value) {
    auto record = ch.Receive(10000);
    ASSERT_TRUE(record.has_value()) << "nothing pushed";
    auto r = client::ParseChannelRecord(*record);
    ASSERT_TRUE(r.has_value()) << *record;
    EXPECT_EQ(r->code, code) << *record;
    EXPECT_EQ(r->value, value) << *record;
  };
  // The next four requests are sent without reading anything. This update goes through because the
  // append left record 201 locked, and the "x" after it then releases that lock.
  ASSERT_TRUE(c->Send(WriteReq('u', id, "201", 1, Byte(1) + Counted("SC"))));
  ASSERT_TRUE(c->Send(WriteReq('x', id, " 201", 1, Byte(2) + Counted("Second"))));
  ASSERT_TRUE(c->Send("m;" + sid + ";p;0;8;" + Byte(1) + Byte(1) + "z"));
  ASSERT_TRUE(c->Send("f;" + sid + ";"));
  // The next thing read has to be the answer to this request. Had one of the four before it been
  // answered on the main connection, that answer would turn up here in its place.
  EXPECT_EQ(Ask(*c, "y;" + sid + ";"), "+201;") << "update, update-flush-unlock, memo put with "
                                                   "record 0 and flush were all silent";
  // The "x" above released record 201, so this update breaks the lock rule. The pushed record
  // carries the 1022 of the usual error detail and the answer code as the number -4.
  ASSERT_TRUE(c->Send(WriteReq('u', id, "201", 1, Byte(1) + Counted("NL"))));
  pushed(1022, -4);
  // Record number 0 gets past the lock rule, so the failure comes from field 9 of a table with
  // eight fields and arrives as -3.
  ASSERT_TRUE(c->Send(WriteReq('u', id, "0", 1, Byte(9) + Counted("A"))));
  pushed(1003, -3);
  ASSERT_TRUE(c->Send("m;" + sid + ";p;201;0;" + Byte(1) + Byte(1) + "z"));
  pushed(1024, -2);
  EXPECT_EQ(Ask(*c, "y;" + sid + ";"), "+201;");
  auto g = RecordsFrom(Ask(*c, "g;" + sid + ";201;"), 1);
  ASSERT_EQ(g.size(), 1u);
  // Three bytes for "SC" and seven for "Second" make the ten compared here. The refused "NL" has
  // left no trace in the code.
  EXPECT_EQ(g[0].data.substr(0, 10), Counted("SC") + Counted("Second"));
}

// The last argument turns the mode's name into the suffix of the test name. Names in this list
// must be unique and made of letters, digits and underscores, as gtest accepts no others.
INSTANTIATE_TEST_SUITE_P(
    Modes, RecordWrites,
    ::testing::Values(Mode{"OwnAreas", {{"NO_SAVE_WA", "1"}}},
                      Mode{"LendingExclusive", {{"NO_SAVE_WA", "0"}, {"SHARE_TABLES", "0"}}},
                      Mode{"LendingShared", {{"NO_SAVE_WA", "0"}, {"SHARE_TABLES", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Random bytes after the write and memo prefixes get an answer each and never take the server
// down (under the sanitizers: never a read past the request).
TEST(RecordWriteInput, RandomRequestBodiesAreAnsweredSafely) {
  if (!fs::is_directory(RILO_FIXTURE_DIR)) GTEST_FAIL() << "fixture directory absent";
  TableServer server({}, {"ext_types"});
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_NE(c, nullptr);
  auto open = c->Request("O;ext_types;;FF;;;1;");
  ASSERT_TRUE(open && (*open)[0] == '+') << open.value_or("");
  // Converting to a number and back drops whatever the answer holds behind the id. The plain
  // digits are needed twice, to build the requests and to find the record part by its offset.
  const std::string id = std::to_string(std::stoul(open->substr(1)));
  // The seed is fixed, so each run sends the same 300 requests and the index in a failure message
  // is enough to repeat it. The multiplication wraps around in unsigned arithmetic, which is well
  // defined.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0xFF;
  };
  const char* heads[] = {"u;", "a;", "x;", "t;", "m;"};
  const char* starts[] = {"1;1;0;", "1;3;1;", " 2;2;0;", "0;1;0;", "p;1;", "g;1;", "p;2;29;"};
  for (int i = 0; i < 300; ++i) {
    // The command letter goes round in order while the start of the body is drawn at random. Memo
    // starts therefore also land behind write commands and the other way round, and up to 23
    // random bytes follow.
    std::string req = std::string(heads[i % 5]) + id + ";" + starts[next() % 7];
    const int n = static_cast<int>(next() % 24);
    for (int k = 0; k < n; ++k) req.push_back(static_cast<char>(next()));
    ASSERT_TRUE(c->Send(req)) << i;
    ASSERT_TRUE(c->Receive(10000).has_value()) << "request " << i << " got no answer";
    // "x" with a blank or "0" first answers its unlock too.
    const char first = req[3 + id.size()];
    if (req[0] == 'x' && (first == ' ' || first == '0'))
      ASSERT_TRUE(c->Receive(10000).has_value()) << "request " << i;
  }
  // This request must get its own answer. A server that had stopped, or an answer left over from
  // the loop, would show up here.
  EXPECT_EQ(*c->Request("P;"), "+@;");
}

// Updates and memo writes leave journal records carrying their request bytes, and audit lines
// for deletes, recalls and changed fields; an append leaves its text with the new record's
// number in place of its record part.
TEST(RecordWriteJournal, UpdatesAndMemosAreJournalledAndAudited) {
  if (!fs::is_directory(RILO_FIXTURE_DIR)) GTEST_FAIL() << "fixture directory absent";
  TableServer server({{"DATA_LOGFILE", "journal.log"}}, {"customers_cdx"});
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_NE(c, nullptr);
  // This request switches the audit trail on, so it has to come before the writes. The matching
  // one with F further down answers with the lines collected so far.
  ASSERT_EQ(*c->Request("A;action;A;T;"), "++++");
  auto open = c->Request("O;customers_cdx;;FF;;;1;");
  ASSERT_TRUE(open && (*open)[0] == '+') << open.value_or("");
  const uint32_t id = static_cast<uint32_t>(std::stoul(open->substr(1)));
  // The body is spelled out because the journal must hold exactly these bytes. It names record 3,
  // announces one value and sets the deletion flag to 1, so a single update gives both a delete
  // line and a field line in the trail.
  const std::string update = "3;1;1;" + Byte(1) + Counted("J3");
  EXPECT_EQ(*c->Request("u;" + std::to_string(id) + ";" + update), "++++");
  EXPECT_EQ(*c->Request(WriteReq('u', id, "3", 0)), "++++") << "no change: no record";
  EXPECT_EQ(*c->Request(WriteReq('u', id, "3", 0, "", '2')), "++++");
  EXPECT_EQ(*c->Request(WriteReq('a', id, "1", 0)), "+201;");
  const std::string memo = "p;3;8;" + Byte(1) + Byte(5) + "jmemo";
  EXPECT_EQ(*c->Request("m;" + std::to_string(id) + ";" + memo), "++++");
  const std::string trail = c->Request("A;action;A;F;").value_or("");
  EXPECT_NE(trail.find("AUDIT WA customers_cdx.dbf RECNO 3 RECORD  delete"), std::string::npos)
      << trail;
  EXPECT_NE(trail.find("AUDIT WA customers_cdx.dbf RECNO 3 RECORD  recall"), std::string::npos)
      << trail;
  EXPECT_NE(trail.find("RECNO 3 FIELD code       C-VALUE"), std::string::npos) << trail;
  EXPECT_NE(trail.find("=> 'J3"), std::string::npos) << trail;

  // Binary mode keeps the bytes as they are, since the records hold length bytes and other values
  // that are not text.
  std::ifstream in(server.data() / "journal.log", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The span does not own its data but points into bytes, which therefore has to stay alive and
  // unchanged until the loop is done.
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::vector<std::pair<char, std::string>> records;
  server::ACTIONSTRU r;
  // The decoder returns how many bytes the record took, and the span moves on by that much. A
  // return of 0 ends the loop at the end of the data or at something it cannot decode.
  while (size_t n = server::rilo_ActionDecode(rest, &r)) {
    records.emplace_back(r.cAction,
                         std::string(reinterpret_cast<const char*>(r.data.data()), r.data.size()));
    rest = rest.subspan(n);
  }
  // Five writes were sent, and the update that changed nothing left no record, so four remain.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], std::make_pair('R', update));
  EXPECT_EQ(records[1], std::make_pair('R', std::string("3;0;2")));
  // The request held "1;0;0". The journal has the number the record really got in place of the 1,
  // so the entry names its record by itself.
  EXPECT_EQ(records[2], std::make_pair('A', std::string("201;0;0")));
  EXPECT_EQ(records[3], std::make_pair('M', memo));
}

// A server with PASS_FOR_DATA on and two accounts without a password: "reader" has no rights,
// "writer" the data-write right. The users file outlives the server.
struct ReaderWriterServer {
  explicit ReaderWriterServer(const std::vector<std::string>& tables) {
    const fs::path file = fs::path(users.path()) / "users";
    WriteUsersFile(file, {{"reader", "", "NNNNNNNN"}, {"writer", "", "NNYNNNNN"}});
    server = std::make_unique<TableServer>(
        std::map<std::string, std::string>{{"PASS_FOR_DATA", "1"}, {"PASS_FILE", file.string()}},
        tables);
  }
  // Members are destroyed in reverse order, so the server goes first and its users file after it.
  // Swapping the two declarations would remove the file under a running server.
  test::TempDir users;
  std::unique_ptr<TableServer> server;
};

// Logs c in as user (no password) and opens customers_cdx; its area id, 0 on failure.
uint32_t LoginAndOpen(client::Connection& c, const TableServer& server, const char* user) {
  // The caller passes a connection that is not yet connected. A failure at any of the three steps
  // ends in the same 0, so callers check the id alone.
  if (!c.Connect(server.Options())) return 0;
  client::LoginRequest login;
  login.user = user;
  auto a = c.Login(login);
  if (!a || a->rfind("+", 0) != 0) return 0;
  // The table is opened exclusively, so one user has to close it before the next can open it. The
  // tests therefore end each round with a "C" request.
  auto open = c.Request("O;customers_cdx;;FF;;;1;");
  if (!open || open->empty() || (*open)[0] != '+') return 0;
  return static_cast<uint32_t>(std::stoul(open->substr(1)));
}

// With PASS_FOR_DATA on, writes need the data-write right; "x" still performs its unlock.
TEST(RecordWriteRights, WritesNeedTheDataWriteRight) {
  if (!fs::is_directory(RILO_FIXTURE_DIR)) GTEST_FAIL() << "fixture directory absent";
  // mkdtemp writes the final name into this array, so it must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/rilo-users-XXXXXX";
  const fs::path keep = mkdtemp(tmpl);
  WriteUsersFile(keep / "users", {{"reader", "", "NNNNNNNN"}, {"writer", "", "NNYNNNNN"}});
  {
    // The server lives in an inner block, so it has stopped before the directory with its users
    // file is removed below.
    TableServer server({{"PASS_FOR_DATA", "1"}, {"PASS_FILE", (keep / "users").string()}},
                       {"customers_cdx"});
    ASSERT_TRUE(server.running());
    // The reader has to come first: its refused appends leave the table at 200 records, and the
    // writer's numbers 201 and 202 count on from there.
    for (const char* user : {"reader", "writer"}) {
      SCOPED_TRACE(user);
      client::Connection c;
      const uint32_t id = LoginAndOpen(c, server, user);
      ASSERT_NE(id, 0u);
      const bool writer = std::string(user) == "writer";
      const std::string value = Byte(1) + Counted(writer ? "W" : "R");
      EXPECT_EQ(*c.Request(WriteReq('u', id, "3", 1, value)), writer ? "++++" : "-ACC");
      EXPECT_EQ(*c.Request(WriteReq('a', id, "1", 1, value)), writer ? "+201;" : "-ACC");
      EXPECT_EQ(*c.Request(WriteReq('t', id, "1", 1, value)), writer ? "+202;" : "-ACC");
      EXPECT_EQ(*c.Request(MemoPut(id, 3, 8, "memo")), writer ? "++++" : "-ACC");
      // "x" answers the update, then its unlock.
      ASSERT_TRUE(c.Send(WriteReq('x', id, " 3", 1, value)));
      EXPECT_EQ(c.Receive(10000).value_or(""), writer ? "++++" : "-ACC");
      // The unlock answers for both users, so this second read is needed after a refusal as well.
      // Without it the "y" below would receive the unlock's answer.
      EXPECT_EQ(c.Receive(10000).value_or(""), "++++");
      EXPECT_EQ(*c.Request("y;" + std::to_string(id) + ";"), writer ? "+202;" : "+200;");
      auto g = RecordsFrom(*c.Request("g;" + std::to_string(id) + ";3;"), 1);
      ASSERT_EQ(g.size(), 1u);
      // Each user sends a different letter. The comparison must hold for the writer and fail for
      // the reader, whose round runs while record 3 still has its old code.
      EXPECT_EQ(g[0].data.substr(0, 2) == Counted("W"), writer);
      EXPECT_EQ(*c.Request("C;" + std::to_string(id) + ";"), "++++");
    }
  }
  fs::remove_all(keep);
}

// With PASS_FOR_DATA on, every request that makes, removes or renames files, adds tags to a
// shared bag, sets a table's trigger or password, or changes server variables needs the
// data-write right; reads and private (temporary) indexes do not.
TEST(RecordWriteRights, FileAndDataChangesNeedTheDataWriteRight) {
  {
    ReaderWriterServer rights({"customers_cdx", "big"});
    TableServer& server = *rights.server;
    ASSERT_TRUE(server.running());
    for (const char* user : {"reader", "writer"}) {
      SCOPED_TRACE(user);
      const bool writer = std::string(user) == "writer";
      client::Connection c;
      const uint32_t area = LoginAndOpen(c, server, user);
      ASSERT_NE(area, 0u);
      const std::string id = std::to_string(area);
      // The user's name is part of the file name, so the two rounds cannot meet each other's
      // table, and the check on disk tells whose request made it.
      const std::string made = std::string("N;made_") + user + ";;DBFCDX;0;;0;1;NAME;C;10;0;;2;;dd.mm.yyyy;";
      const std::string create = c.Request(made).value_or("");
      // For the writer this says no more than that the answer is not the refusal for rights. That
      // the table was really made is what the next check on the file shows.
      EXPECT_EQ(create == "-ACC", !writer) << create;
      EXPECT_EQ(fs::exists(server.data() / (std::string("made_") + user + ".dbf")), writer);
      const std::string tag = "B;" + id + ";customers_cdx;BYCODE;CODE;F;;;F;0;0;0;F;F;F;F;FFF;";
      EXPECT_EQ(c.Request(tag).value_or("") == "-ACC", !writer);
      // The request differs from the one for the shared bag in its last group, TFF instead of FFF:
      // the T makes the index temporary, and so a reader may build it.
      const std::string temp = "B;" + id + ";tmpbag;TMP;CODE;F;;;F;0;0;0;F;F;F;F;TFF;";
      EXPECT_EQ(c.Request(temp).value_or("").substr(0, 1), "+") << "a private bag is no change";
      EXPECT_EQ(c.Request("b;" + id + ";138;UPPER;").value_or("") == "-ACC", !writer);
      EXPECT_EQ(c.Request("b;" + id + ";8;").value_or(""), "+0;") << "reads stay open";
      EXPECT_EQ(c.Request("V;s;g;v;2!  1;").value_or("") == "-ACC", !writer);
      // The same variable request with g reads where s sets, and it must not be refused for either
      // user.
      EXPECT_EQ(c.Request("V;g;g;v;").value_or("") == "-ACC", false);
      EXPECT_EQ(*c.Request("C;" + id + ";"), "++++");
      // The reader's attempt comes in the first round, so big.dbf is still there to be deleted
      // when the writer's turn comes.
      if (!writer) {
        EXPECT_EQ(c.Request("D;big;;").value_or(""), "-ACC");
        EXPECT_TRUE(fs::exists(server.data() / "big.dbf")) << "the table is still there";
      } else {
        EXPECT_EQ(c.Request("D;big;;").value_or(""), "+T;0;");
        EXPECT_FALSE(fs::exists(server.data() / "big.dbf"));
      }
    }
  }
}

// The order requests that rewrite a bag (destroying a tag, rebuilding the orders, adding or
// deleting a key) change files: a reader is refused and the bag stays byte for byte as it was.
TEST(RecordWriteRights, IndexChangesNeedTheDataWriteRight) {
  ReaderWriterServer rights({"customers_cdx"});
  TableServer& server = *rights.server;
  ASSERT_TRUE(server.running());
  // The file is read anew on each call, so two calls compare its content at two moments.
  auto bag = [&] {
    std::ifstream in(server.data() / "customers_cdx.cdx", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string before = bag();
  ASSERT_FALSE(before.empty());
  // The reader goes first, while the bag can still be compared with its state at the start. After
  // the writer's round that comparison would mean nothing.
  for (const bool writer : {false, true}) {
    client::Connection c;
    // A failed login or open gives the id 0, which is caught as the text "0" on the next line.
    const std::string id = std::to_string(LoginAndOpen(c, server, writer ? "writer" : "reader"));
    ASSERT_NE(id, "0") << "writer " << writer;
    const std::vector<std::string> changes = {
        "o;" + id + ";13;BORNCODE;0;F;0;",                       // destroy a tag
        "o;" + id + ";03;;0;F;0;",                               // rebuild
        "o;" + id + ";11;NAME;0;F;0;",                           // (focus, a read)
        "o;" + id + ";07;;3;F;36;5;" + std::string("ZZZZZ"),     // key add through "07"
        "c;" + id + ";36;NAME;3;" + Byte(5) + "ZZZZZ;",          // key add
        "c;" + id + ";37;NAME;3;" + Byte(5) + "ZZZZZ;",          // key delete
    };
    for (const std::string& r : changes) {
      const std::string a = c.Request(r).value_or("(none)");
      // The list holds one request that just sets the order in focus. It is recognised by its code
      // 11 and must not be refused for the reader.
      const bool read = r.find(";11;") != std::string::npos;
      // A writer's request passes with any answer but "-ACC", so this line proves the right alone.
      // That the changes arrive in the bag is left to the comparison after the loop.
      EXPECT_EQ(a == "-ACC", !writer && !read) << "writer " << writer << ": " << r << " -> " << a;
    }
    if (!writer) EXPECT_EQ(bag(), before) << "a reader changed the bag";
    // Both users can still select the NAME order afterwards, so neither the refusals nor the
    // writer's destroy and rebuild have cost the table this tag.
    EXPECT_EQ(c.Request("o;" + id + ";11;NAME;0;F;0;").value_or("").substr(0, 1), "+");
    EXPECT_EQ(*c.Request("C;" + id + ";"), "++++");
  }
  // This is compared after the writer has closed its area, when its changes have to be in the
  // file.
  EXPECT_NE(bag(), before) << "the writer's destroy and rebuild reach the bag";
}

}  // namespace
}  // namespace rilo::testing

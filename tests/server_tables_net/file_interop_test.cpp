// What other programs see in the files the server writes: a table of every common field type is
// created and filled through the server with each driver, then read back by python3-dbfread and
// by our runtime, and both must give the values sent. Beside it the field-level faults that
// reached the files: integer fields with decimals, the 8-byte double of header type "8", the
// row-version counter, and the memo defaults the open answer reports for a table without memo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/item/date_format.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/work_area.h"
#include "local_tables.h"
#include "support/fixture_json.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

namespace rdd = runtime::rdd;

constexpr const char* kPython = "/usr/bin/python3";

uint32_t AreaOf(const std::optional<std::string>& answer) {
  if (!answer || answer->empty() || (*answer)[0] != '+') return 0;
  return static_cast<uint32_t>(std::stoul(answer->substr(1)));
}

runtime::Value Get(rdd::WorkArea& a, const char* name) {
  runtime::Value v;
  const int i = a.FieldIndex(name);
  EXPECT_GE(i, 0) << name;
  if (i >= 0) EXPECT_TRUE(a.GetValue(static_cast<uint16_t>(i), &v).ok()) << name;
  v.MakeOwned();
  return v;
}

std::string Trimmed(const runtime::Value& v) {
  std::string s(v.IsString() ? v.Str() : std::string_view());
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// The rows dbfread decodes, as JSON. Its parser knows C, N, F, L, D, M, 4-byte I and Y; the
// binary types of standard tables it does not know (8-byte I, an 8-byte B double, "@", "^")
// are read by a small subclass with the layouts of the DBF format.
test::Json ReadWithDbfread(const fs::path& file, const fs::path& scratch, bool memo_readable) {
  const fs::path script = scratch / "interop_dump.py";
  const fs::path out = scratch / "interop_dump.json";
  {
    std::ofstream s(script);
    s << "import json, sys, struct, datetime, decimal\n"
         "from dbfread import DBF\n"
         "from dbfread.field_parser import FieldParser\n"
         "class Parser(FieldParser):\n"
         "    def parseI(self, field, data):\n"
         "        return struct.unpack('<q' if len(data) == 8 else '<i', data)[0]\n"
         "    def parseB(self, field, data):\n"
         "        return struct.unpack('<d', data)[0] if len(data) == 8 else "
         "FieldParser.parseB(self, field, data)\n"
         "    def parse40(self, field, data):\n"
         "        return list(struct.unpack('<LL', data))\n"
         "    def parse5E(self, field, data):\n"
         "        return struct.unpack('<Q', data)[0]\n"
         "    def parseM(self, field, data):\n"
         "        # SMT references are binary: dbfread reads no SMT memo files.\n"
         "        if sys.argv[2] == '0': return data.hex()\n"
         "        return FieldParser.parseM(self, field, data)\n"
         "# Its header check knows only 4-byte I fields; the parser above reads the others.\n"
         "DBF._check_headers = lambda self: None\n"
         "t = DBF(sys.argv[1], load=True, encoding='latin-1', parserclass=Parser,\n"
         "        ignore_missing_memofile=(sys.argv[2] == '0'))\n"
         "rows = []\n"
         "for r in t.records:\n"
         "    row = {}\n"
         "    for k, v in r.items():\n"
         "        if isinstance(v, (datetime.date, datetime.datetime)): v = v.strftime('%Y%m%d')\n"
         "        elif isinstance(v, decimal.Decimal): v = str(v)\n"
         "        elif isinstance(v, bytes): v = v.decode('latin-1')\n"
         "        row[k] = v\n"
         "    rows.append(row)\n"
         "print(json.dumps(rows))\n";
  }
  const std::string cmd = std::string(kPython) + " " + script.string() + " " + file.string() +
                          (memo_readable ? " 1" : " 0") + " > " + out.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return test::LoadJsonFile(out.string());
}

// One record as the test sends it and expects it back.
struct Row {
  std::string name;
  std::string amt;     // N 12,2 as sent
  double amt_value;
  std::string rate;    // F 10,3
  double rate_value;
  bool ok;
  std::string born;    // YYYYMMDD or blank
  int32_t cnt;         // I 4,0
  int32_t price_raw;   // I 4,2: the integer stored
  int64_t cur_raw;     // Y: 8-byte integer with 4 decimals
  double dbl;          // B 8,2
  int32_t stamp_day, stamp_ms;
  std::string note;    // memo
};

std::vector<Row> Rows() {
  return {
      {"Alpha", "1234.56", 1234.56, "3.250", 3.25, true, "20240229", 2147483647, 115, 226634789,
       1234.125, 2460370, 49530123, "short memo"},
      {"  lead", "-0.07", -0.07, "-99.999", -99.999, false, "", -1, -29, -1, -0.5, 2451545, 0,
       std::string(70000, 'x') + "end"},
      {"Zeta-12345678901234", "0", 0, "0.001", 0.001, true, "19000101", 0, 0, 0, 1e300, 2488069,
       86399999, ""},
  };
}

// Field numbers of the table below.
enum : int { kName = 1, kAmt, kRate, kOk, kBorn, kCnt, kPrice, kCur, kDbl, kStamp, kAuto, kNote, kRv };

std::string CreateRequest(const std::string& table, const std::string& driver) {
  return "N;" + table + ";;" + driver +
         ";0;;0;13;NAME;C;20;0;AMT;N;12;2;RATE;F;10;3;OK;L;1;0;BORN;D;8;0;CNT;I;4;0;"
         "PRICE;I;4;2;CUR;Y;8;4;DBL;B;8;2;STAMP;@;8;0;AUTO;+;4;0;NOTE;M;10;0;RV;^;8;0;;1;;;";
}

std::string RowValues(const Row& r) {
  std::string v;
  v += Byte(kName) + Counted(r.name);
  v += Byte(kAmt) + Counted(r.amt);
  v += Byte(kRate) + Counted(r.rate);
  v += Byte(kOk) + (r.ok ? "T" : "F");
  v += Byte(kBorn) + (r.born.empty() ? std::string(8, ' ') : r.born);
  v += Byte(kCnt) + Le(static_cast<uint32_t>(r.cnt), 4);
  v += Byte(kPrice) + Le(static_cast<uint32_t>(r.price_raw), 4);
  v += Byte(kCur) + Le(static_cast<uint64_t>(r.cur_raw), 8);
  v += Byte(kDbl) + Double(r.dbl);
  v += Byte(kStamp) + Le(static_cast<uint32_t>(r.stamp_day), 4) + Le(static_cast<uint32_t>(r.stamp_ms), 4);
  return v;
}

class FileInterop : public ::testing::TestWithParam<const char*> {};

TEST_P(FileInterop, EveryFieldTypeWrittenThroughTheServerReadsBackInOtherReaders) {
  ASSERT_TRUE(fs::exists(kPython)) << "python3 is missing (scripts/install-deps)";
  ASSERT_EQ(std::system((std::string(kPython) + " -c 'import dbfread'").c_str()), 0)
      << "python3-dbfread is missing (scripts/install-deps)";
  const std::string driver = GetParam();
  TableServer server({}, {});
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_NE(c, nullptr);
  std::string table = "every_" + driver;
  for (char& ch : table) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const uint32_t made = AreaOf(c->Request(CreateRequest(table, driver)));
  ASSERT_NE(made, 0u);
  ASSERT_EQ(c->Request("C;" + std::to_string(made) + ";").value_or(""), "++++");
  const uint32_t id = AreaOf(c->Request("O;" + table + ";;TF;;" + driver + ";1;"));
  ASSERT_NE(id, 0u);
  const std::vector<Row> rows = Rows();
  const fs::path file = server.data() / (table + ".dbf");
  // Appends with their values and a commit: one record write each, so the row version of
  // record k is k.
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string values = RowValues(rows[i]);
    const std::string answer =
        c->Request("t;" + std::to_string(id) + ";1;10;0;" + values).value_or("(none)");
    ASSERT_EQ(answer, "+" + std::to_string(i + 1) + ";");
  }
  {
    auto a = OpenLocalTable(driver, file);
    ASSERT_NE(a, nullptr);
    for (uint32_t r = 1; r <= rows.size(); ++r) {
      ASSERT_TRUE(a->GoTo(r).ok());
      EXPECT_EQ(Get(*a, "RV").AsNumber(), static_cast<double>(r)) << "record " << r;
    }
    (void)a->Close();
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(c->Request("l;" + std::to_string(id) + ";r;" + std::to_string(i + 1) + ";")
                  .value_or("-")[0],
              '+');
    ASSERT_EQ(c->Request(MemoPut(id, static_cast<uint32_t>(i + 1), kNote, rows[i].note)).value_or(""),
              "++++");
    ASSERT_EQ(c->Request("f;" + std::to_string(id) + ";" + std::to_string(i + 1)).value_or("-")[0],
              '+');
  }
  // A later update of the first record: its row version moves on by one.
  ASSERT_EQ(c->Request("l;" + std::to_string(id) + ";r;1;").value_or("-")[0], '+');
  ASSERT_EQ(c->Request("u;" + std::to_string(id) + ";1;1;0;" + Byte(kCnt) + Le(7, 4)).value_or(""),
            "++++");
  ASSERT_EQ(c->Request("k;" + std::to_string(id) + ";f").value_or("-")[0], '+');
  ASSERT_EQ(c->Request("C;" + std::to_string(id) + ";").value_or(""), "++++");

  // Our runtime's reader.
  {
    auto a = OpenLocalTable(driver, file);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(*a->RecCount(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      SCOPED_TRACE("runtime, record " + std::to_string(i + 1));
      ASSERT_TRUE(a->GoTo(static_cast<uint32_t>(i + 1)).ok());
      EXPECT_EQ(Trimmed(Get(*a, "NAME")), r.name);
      EXPECT_DOUBLE_EQ(Get(*a, "AMT").AsNumber(), r.amt_value);
      EXPECT_DOUBLE_EQ(Get(*a, "RATE").AsNumber(), r.rate_value);
      EXPECT_EQ(Get(*a, "OK").AsLogical(), r.ok);
      EXPECT_EQ(Get(*a, "BORN").Julian(), r.born.empty() ? 0 : runtime::item::Stod(r.born));
      EXPECT_EQ(Get(*a, "CNT").AsNumber(), i == 0 ? 7 : r.cnt);
      EXPECT_DOUBLE_EQ(Get(*a, "PRICE").AsNumber(), r.price_raw / 100.0);
      EXPECT_DOUBLE_EQ(Get(*a, "CUR").AsNumber(), static_cast<double>(r.cur_raw) / 10000.0);
      EXPECT_EQ(Get(*a, "DBL").AsNumber(), r.dbl);
      EXPECT_EQ(Get(*a, "STAMP").Julian(), r.stamp_day);
      EXPECT_EQ(Get(*a, "STAMP").Millis(), r.stamp_ms);
      EXPECT_EQ(Get(*a, "AUTO").AsNumber(), static_cast<double>(i + 1));
      EXPECT_EQ(Get(*a, "NOTE").Str(), r.note);
      EXPECT_GT(Get(*a, "RV").AsNumber(), static_cast<double>(rows.size())) << "written again";
    }
    (void)a->Close();
  }

  // python3-dbfread (it has no reader for SMT memo files).
  const bool memo_readable = driver != "DBFNSX";
  const test::Json got = ReadWithDbfread(file, server.dir(), memo_readable);
  ASSERT_EQ(got.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const test::Json& g = got[i];
    SCOPED_TRACE("dbfread, record " + std::to_string(i + 1));
    EXPECT_EQ(g["NAME"].str.substr(0, g["NAME"].str.find_last_not_of(' ') + 1), r.name);
    EXPECT_NEAR(g["AMT"].num, r.amt_value, 1e-9);
    EXPECT_NEAR(g["RATE"].num, r.rate_value, 1e-9);
    EXPECT_EQ(g["OK"].b, r.ok);
    if (r.born.empty()) {
      EXPECT_TRUE(g["BORN"].IsNull());
    } else {
      EXPECT_EQ(g["BORN"].str, r.born);
    }
    EXPECT_EQ(g["CNT"].Int(), i == 0 ? 7 : r.cnt);
    EXPECT_EQ(g["PRICE"].Int(), r.price_raw);
    EXPECT_EQ(g["CUR"].Int(), r.cur_raw);
    EXPECT_EQ(g["DBL"].num, r.dbl);
    EXPECT_EQ(g["STAMP"][size_t{0}].Int(), r.stamp_day);
    EXPECT_EQ(g["STAMP"][size_t{1}].Int(), r.stamp_ms);
    EXPECT_EQ(g["AUTO"].Int(), static_cast<int64_t>(i + 1));
    if (memo_readable) {
      if (r.note.empty()) {
        EXPECT_TRUE(g["NOTE"].IsNull() || g["NOTE"].str.empty());
      } else {
        EXPECT_EQ(g["NOTE"].str, r.note);
      }
    }
    EXPECT_GT(g["RV"].Int(), static_cast<int64_t>(rows.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, FileInterop,
                         ::testing::Values("DBFNTX", "DBFCDX", "SIXCDX", "DBFNSX"),
                         [](const auto& info) { return std::string(info.param); });

// The update request of a field whose header type is "8" (the 8-byte double some desktop
// databases write) takes the eight bytes as a double, as it does for B.
TEST(FieldTypes, AnEightByteDoubleOfHeaderTypeEightIsStoredAsADouble) {
  EnsureLocalDrivers();
  TableServer server({}, {});
  ASSERT_TRUE(server.running());
  const fs::path file = server.data() / "dbl8.dbf";
  {
    rdd::CreateInfo ci;
    ci.file = file.string();
    ci.fields = {{"NAME", 'C', 10, 0, 0}, {"VAL", 'B', 8, 2, 0}};
    ASSERT_TRUE(rdd::CreateTable("DBFCDX", ci).ok());
  }
  {
    // The descriptor of VAL (the second one, at 32 + 32) says "8".
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(32 + 32 + 11);
    f.put('8');
  }
  auto c = server.Login();
  ASSERT_NE(c, nullptr);
  const uint32_t id = AreaOf(c->Request("O;dbl8;;TF;;DBFCDX;1;"));
  ASSERT_NE(id, 0u);
  const std::string answer =
      c->Request("t;" + std::to_string(id) + ";1;2;0;" + Byte(1) + Counted("one") + Byte(2) +
                 Double(1.5))
          .value_or("(none)");
  ASSERT_EQ(answer, "+1;");
  ASSERT_EQ(c->Request("C;" + std::to_string(id) + ";").value_or(""), "++++");
  auto a = OpenLocalTable("DBFCDX", file);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->GoTo(1).ok());
  EXPECT_EQ(a->Field(1).type, '8');
  EXPECT_EQ(Get(*a, "VAL").AsNumber(), 1.5);
  auto rec = a->RecordBytes();
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec->data()) + 11, 8), Double(1.5));
  (void)a->Close();
}

// A table without memo fields reports the driver's memo defaults in the open answer, as the
// established drivers do: extension, memo type and block size.
TEST(OpenAnswer, ATableWithoutMemoReportsTheDriversMemoDefaults) {
  TableServer server({}, {});
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_NE(c, nullptr);
  const struct {
    const char* driver;
    const char* facts;  // bag extension; memo extension; memo type; version; block size; scheme
  } cases[] = {{"DBFCDX", ".cdx;.fpt;2;0;64;3;"},
               {"SIXCDX", ".cdx;.fpt;2;0;64;3;"},
               {"DBFNTX", ".ntx;.dbt;1;0;512;1;"},
               {"DBFNSX", ".nsx;.smt;3;0;32;1;"}};
  uint32_t area = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.driver);
    const std::string name = std::string("nomemo_") + k.driver;
    const uint32_t made = AreaOf(c->Request("N;" + name + ";;" + k.driver +
                                            ";0;;0;1;NAME;C;10;0;;" + std::to_string(area) + ";;;"));
    ASSERT_NE(made, 0u);
    ASSERT_EQ(c->Request("C;" + std::to_string(made) + ";").value_or(""), "++++");
    const std::string opened =
        c->Request("O;" + name + ";;TF;;" + k.driver + ";" + std::to_string(area) + ";").value_or("");
    ASSERT_EQ(opened.substr(0, 1), "+") << opened;
    size_t p = 1;
    (void)NextField(opened, p);  // area id
    (void)NextField(opened, p);  // driver flag
    EXPECT_EQ(opened.substr(p, std::strlen(k.facts)), k.facts);
    ASSERT_EQ(c->Request("C;" + std::to_string(AreaOf(opened)) + ";").value_or(""), "++++");
    ++area;
  }
}

}  // namespace
}  // namespace rilo::testing

// Tables our engine writes, read by an independent reader (python3-dbfread
// run by /usr/bin/python3) and compared with what we wrote.
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/fixture_json.h"
#include "runtime_dbf/dbf_test_support.h"

namespace rilo::runtime::rdd::dbf {
namespace {

using namespace testing;

// Checks the engine's files with a reader that shares no code with it. The test fills a table
// through one driver, closes it, has a Python script dump it as JSON, then reopens it read-only
// and compares the two readings field by field. Rows are paired by the number inside NAME, because
// the dump is not in record order.
constexpr const char* kPython = "/usr/bin/python3";

// Dumps every record as JSON: deleted flag, then the fields dbfread decodes.
constexpr const char* kDumpScript = R"PY(
import json, sys, datetime
from dbfread import DBF
t = DBF(sys.argv[1], load=True, ignore_missing_memofile=False, char_decode_errors='replace', encoding='latin-1')
rows = []
for deleted, recs in ((False, t.records), (True, t.deleted)):
    for r in recs:
        row = {'_deleted': deleted}
        for k, v in r.items():
            if isinstance(v, (datetime.date, datetime.datetime)):
                v = v.strftime('%Y%m%d')
            elif isinstance(v, bytes):
                v = v.decode('latin-1')
            row[k] = v
        rows.append(row)
print(json.dumps({'count': len(t.records) + len(t.deleted), 'fields': [f.name for f in t.fields], 'rows': rows}))
)PY";

// Looks for the interpreter first, then tries the import in a shell; exit status 0 means the
// module loads. Its error text is discarded.
bool HavePythonReader() {
  if (!std::filesystem::exists(kPython)) return false;
  return std::system((std::string(kPython) + " -c 'import dbfread' 2>/dev/null").c_str()) == 0;
}

// The parameter is a driver name, used to create the table and for both opens.
class IndependentReader : public ::testing::TestWithParam<const char*> {};

TEST_P(IndependentReader, ReadsWhatWeWrite) {
  if (!HavePythonReader()) GTEST_FAIL() << "python3-dbfread is not installed";
  TempDir dir;
  EnsureDrivers();
  const std::string file = dir.File("people.dbf");
  CreateInfo ci;
  ci.file = file;
  // The order here fixes the field numbers 0 to 7 used by PutValue and GetValue below.
  ci.fields = {{"NAME", 'C', 12, 0, 0}, {"AMOUNT", 'N', 10, 2, 0}, {"QTY", 'N', 5, 0, 0}, {"RATE", 'F', 8, 3, 0},
               {"BORN", 'D', 8, 0, 0},  {"OK", 'L', 1, 0, 0},      {"CNT", 'I', 4, 0, 0},  {"NOTES", 'M', 10, 0, 0}};
  ASSERT_TRUE(CreateTable(GetParam(), ci).ok());
  const int kRows = 40;
  {
    auto a = OpenOrDie(GetParam(), file, true);
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < kRows; ++i) {
      ASSERT_TRUE(a->Append(true).ok());
      ASSERT_TRUE(a->PutValue(0, Value::String("name" + std::to_string(i))).ok());
      // Runs from -100.00 to 299.75 in quarter steps, so two decimals hold every value without
      // rounding.
      ASSERT_TRUE(a->PutValue(1, Value::Double(i * 10.25 - 100, 7, 2)).ok());
      ASSERT_TRUE(a->PutValue(2, Value::Integer(i * 3)).ok());
      // Eighths need at most three decimals, as in 39 / 8 = 4.875, which is what RATE has.
      ASSERT_TRUE(a->PutValue(3, Value::Double(i / 8.0, 4, 3)).ok());
      // Every fifth row keeps a blank date. The day stays within 1 to 28, valid in any month: i =
      // 13 gives 2013-02-14.
      if (i % 5) ASSERT_TRUE(a->PutValue(4, Value::Date(JulianFromYmd(2000 + i, 1 + i % 12, 1 + i % 28))).ok());
      ASSERT_TRUE(a->PutValue(5, Value::Logical(i % 2 == 0)).ok());
      ASSERT_TRUE(a->PutValue(6, Value::Integer(-1000 * i)).ok());
      // Memo lengths run from 1 byte at i = 0 to 3901 at i = 39; the other rows get no memo.
      if (i % 3 == 0) ASSERT_TRUE(a->PutValue(7, Value::String(std::string(100 * i + 1, char('a' + i % 26)))).ok());
      // Deletes rows 3, 10, 17, 24, 31 and 38, so the dump has both kinds of record.
      if (i % 7 == 3) ASSERT_TRUE(a->Delete().ok());
    }
    // Closed before the script starts, as another process is about to read the file.
    ASSERT_TRUE(a->Close().ok());
  }
  const std::string out = dir.File("dump.json");
  const std::string script = dir.File("dump.py");
  {
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(kDumpScript, f);
    // The close flushes the script to disk before Python opens it.
    std::fclose(f);
  }
  // A nonzero status also covers a missing memo file, which the script tells dbfread not to
  // ignore.
  ASSERT_EQ(std::system((std::string(kPython) + " " + script + " " + file + " > " + out).c_str()), 0);
  const auto j = rilo::test::LoadJsonFile(out);
  ASSERT_EQ(j["count"].Int(), kRows);
  ASSERT_EQ(j["rows"].size(), static_cast<size_t>(kRows));
  auto a = OpenOrDie(GetParam(), file, true, true);
  ASSERT_NE(a, nullptr);
  for (const auto& row : j["rows"].arr) {
    // dbfread lists active records first, then deleted ones: find ours by name.
    const std::string name = row["NAME"].str;
    // "name17" gives i = 17, which was appended as record 18.
    const int i = std::stoi(name.substr(4));
    ASSERT_TRUE(a->GoTo(static_cast<uint32_t>(i + 1)).ok());
    SCOPED_TRACE(name);
    EXPECT_EQ(row["_deleted"].b, *a->Deleted());
    Value v;
    ASSERT_TRUE(a->GetValue(1, &v).ok());
    EXPECT_DOUBLE_EQ(row["AMOUNT"].num, v.AsNumber());
    ASSERT_TRUE(a->GetValue(2, &v).ok());
    EXPECT_EQ(row["QTY"].num, v.AsNumber());
    ASSERT_TRUE(a->GetValue(3, &v).ok());
    EXPECT_DOUBLE_EQ(row["RATE"].num, v.AsNumber());
    ASSERT_TRUE(a->GetValue(4, &v).ok());
    // A blank date reads as day number 0 here and as null in the dump.
    if (v.Julian() == 0) EXPECT_TRUE(row["BORN"].IsNull());
    else EXPECT_EQ(row["BORN"].str, DateText(v.Julian()));
    ASSERT_TRUE(a->GetValue(5, &v).ok());
    EXPECT_EQ(row["OK"].b, v.AsLogical());
    ASSERT_TRUE(a->GetValue(6, &v).ok());
    EXPECT_EQ(row["CNT"].num, v.AsNumber());
    ASSERT_TRUE(a->GetValue(7, &v).ok());
    // For a row without a memo the reader may give null or an empty text; both count as empty.
    if (v.Str().empty()) EXPECT_TRUE(row["NOTES"].IsNull() || row["NOTES"].str.empty());
    else EXPECT_EQ(row["NOTES"].str, v.Str());
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, IndependentReader, ::testing::Values("DBFNTX", "DBFCDX"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace rilo::runtime::rdd::dbf

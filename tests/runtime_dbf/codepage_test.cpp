// Character fields translated between the table's codepage and the thread's.
#include <thread>

#include <gtest/gtest.h>

#include "runtime/cdp/codepage.h"
#include "runtime/lang/thread_state.h"
#include "support/fixture_json.h"
#include "runtime_dbf/dbf_test_support.h"

namespace rilo::runtime::rdd::dbf {
namespace {

using namespace testing;

// Checks that character data is translated between a table's codepage and the one selected on the
// calling thread. The opener below takes the table's codepage, while each test selects the
// thread's inside a worker thread, so the main thread's selection stays as it was. One test reads
// fixture tables against expected UTF-8 text; the other writes a table, inspects the raw record,
// then reads it again under a second codepage.
std::unique_ptr<WorkArea> OpenWithCodepage(const std::string& driver, const std::string& file, const char* cp,
                                           bool read_only) {
  EnsureDrivers();
  OpenInfo oi;
  oi.file = file;
  oi.read_only = read_only;
  oi.codepage = cp;
  auto a = OpenTable(driver, oi);
  EXPECT_TRUE(a.ok());
  // A failed open is recorded but does not stop the test, so callers check for null before using
  // the area.
  return a.ok() ? std::move(*a) : nullptr;
}

TEST(TableCodepage, FixtureTextReadsTranslatedIntoTheThreadsCodepage) {
  if (!HaveFixtures()) GTEST_FAIL() << "fixture directory absent";
  for (const char* name : {"cp_de850", "cp_ru866"}) {
    const auto j = rilo::test::LoadJsonFile(FixtureDir() + "/" + name + ".json");
    std::thread t([&] {
      SelectCodepage(*cdp::FindCodepage("UTF8"));
      auto a = OpenWithCodepage(j["rdd"].str, FixtureDir() + "/" + j["dbf"].str, j["table_codepage"].str.c_str(),
                                true);
      ASSERT_NE(a, nullptr);
      for (const auto& r : j["records"].arr) {
        ASSERT_TRUE(a->GoTo(static_cast<uint32_t>(r["recno"].Int())).ok());
        Value v;
        ASSERT_TRUE(a->GetValue(1, &v).ok());
        // The fixture gives the text either as a plain string or as an object with a utf8 member.
        const std::string want = r["NAME"].IsString() ? r["NAME"].str : r["NAME"]["utf8"].str;
        EXPECT_EQ(std::string(v.Str()), want) << name << " record " << r["recno"].Int();
      }
    });
    // An ASSERT leaves only the lambda, so the join is still reached, while the captured j and
    // name are alive.
    t.join();
  }
}

TEST(TableCodepage, WritesStoreTheTablesBytes) {
  TempDir dir;
  EnsureDrivers();
  CreateInfo ci;
  ci.file = dir.File("cp.dbf");
  ci.fields = {{"NAME", 'C', 10, 0, 0}, {"RAW", 'C', 10, 0, kFieldBinary}, {"NOTE", 'M', 10, 0, 0}};
  ASSERT_TRUE(CreateTable("DBFCDX", ci).ok());
  std::thread t([&] {
    SelectCodepage(*cdp::FindCodepage("UTF8"));
    auto a = OpenWithCodepage("DBFCDX", ci.file, "DE850", false);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->Append(true).ok());
    ASSERT_TRUE(a->PutValue(0, Value::String("Müller")).ok());
    ASSERT_TRUE(a->PutValue(1, Value::String("Müller")).ok());
    ASSERT_TRUE(a->PutValue(2, Value::String("Grüße")).ok());
    ASSERT_TRUE(a->GoCold().ok());
    auto bytes = *a->RecordBytes();
    // Offset 1 skips the deletion flag; ü is the single byte 81, so six bytes and four blanks fill
    // the field.
    EXPECT_EQ(Hex(bytes.subspan(1, 10)), "4D816C6C657220202020");            // DE850 bytes
    // RAW starts at 1 + 10 = 11; ü stays C3 BC, making seven bytes.
    EXPECT_EQ(Hex(bytes.subspan(11, 7)), "4DC3BC6C6C6572");                  // binary: as given
    Value v;
    ASSERT_TRUE(a->GetValue(0, &v).ok());
    EXPECT_EQ(std::string(v.Str()), "Müller    ");
    ASSERT_TRUE(a->GetValue(2, &v).ok());
    EXPECT_EQ(std::string(v.Str()), "Grüße");
    ASSERT_TRUE(a->Close().ok());
  });
  t.join();
  // A thread in the table's own codepage reads the stored bytes untouched.
  auto a = OpenWithCodepage("DBFCDX", ci.file, "DE850", true);
  ASSERT_NE(a, nullptr);
  std::thread t2([&] {
    SelectCodepage(*cdp::FindCodepage("DE850"));
    Value v;
    ASSERT_TRUE(a->GetValue(2, &v).ok());
    // Five bytes, with 81 and E1 for ü and ß; UTF-8 would give seven.
    EXPECT_EQ(Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.Str().data()), v.Str().size())),
              "477281E165");  // G r ü ß e in DE850
  });
  t2.join();
}

}  // namespace
}  // namespace rilo::runtime::rdd::dbf

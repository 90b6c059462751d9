// Damaged copies of a fixture table: every damage gives a clean corruption
// error, never a crash.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "runtime_dbf/dbf_test_support.h"

namespace rilo::runtime::rdd::dbf {
namespace {

using namespace testing;

// Damages a copy of a fixture table at fixed byte offsets, writes it to a temporary directory with
// its memo file and opens it through the driver under test. The two tests differ in when the
// damage must show: a broken header stops OpenTable itself, while a broken memo reference lets the
// table open and shows only when that field is read. Both read the fixture into a string first and
// change only that copy, so the fixture directory stays as it was.
void Spit(const std::string& f, const std::string& bytes) {
  std::ofstream out(f, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(Corruption, DamagedHeadersAreRefusedCleanly) {
  if (!HaveFixtures()) GTEST_FAIL() << "fixture directory absent";
  EnsureDrivers();
  const std::string original = TempDir::Read(FixtureDir() + "/customers_ntx.dbf");
  struct Case {
    const char* name;
    void (*damage)(std::string&);
  };
  // Offsets follow the DBF layout: field descriptors start at 32 and take 32 bytes each, with the
  // type at +11, so 64 is the second field. The header length at 8 and 9 is stored low byte first:
  // FF 7F gives 32767 and 05 00 gives 5.
  const Case cases[] = {
      {"unknown version byte", [](std::string& b) { b[0] = char(0x8B); }},
      {"unknown field type", [](std::string& b) { b[32 + 11] = 'X'; }},
      {"header length beyond the file", [](std::string& b) { b[8] = char(0xFF); b[9] = char(0x7F); }},
      {"header length too small", [](std::string& b) { b[8] = 5; b[9] = 0; }},
      {"file cut inside the header", [](std::string& b) { b.resize(40); }},
      {"empty field name", [](std::string& b) { std::memset(&b[64], 0, 11); b[64 + 11] = 'C'; }},
      {"B field of the wrong length", [](std::string& b) { b[32 + 11] = 'B'; }},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage is done to a fresh copy, so one case never carries over into the next.
    std::string bytes = original;
    c.damage(bytes);
    const std::string file = dir.File("damaged.dbf");
    Spit(file, bytes);
    std::filesystem::copy_file(FixtureDir() + "/customers_ntx.dbt", dir.File("damaged.dbt"),
                               std::filesystem::copy_options::overwrite_existing);
    OpenInfo oi;
    oi.file = file;
    auto a = OpenTable("DBFNTX", oi);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.status().gen_code(), kEgCorruption);
    EXPECT_EQ(a.status().sub_code(), kEdbfCorrupt);
    EXPECT_EQ(a.status().error().file_name, file);
  }
}

TEST(Corruption, DamagedMemoReferencesAreErrorsOfTheField) {
  if (!HaveFixtures()) GTEST_FAIL() << "fixture directory absent";
  EnsureDrivers();
  TempDir dir;
  for (const char* name : {"customers_ntx", "customers_cdx", "customers_nsx"}) {
    SCOPED_TRACE(name);
    const auto j = std::string(name);
    const char* memo_ext = j == "customers_ntx" ? ".dbt" : j == "customers_cdx" ? ".fpt" : ".smt";
    const char* driver = j == "customers_ntx" ? "DBFNTX" : j == "customers_cdx" ? "DBFFPT" : "DBFNSX";
    std::string bytes = TempDir::Read(FixtureDir() + "/" + j + ".dbf");
    // The lengths are stored low byte first. The uint8_t casts keep a byte of 0x80 or more from
    // being sign-extended where char is signed. Record 1 starts at hl, so hl + rl - 10 is where
    // its last ten bytes begin.
    const size_t hl = uint8_t(bytes[8]) | (uint8_t(bytes[9]) << 8);
    const size_t rl = uint8_t(bytes[10]) | (uint8_t(bytes[11]) << 8);
    // NOTES is the last field (10 bytes): point record 1 far beyond the memo file.
    std::memcpy(&bytes[hl + rl - 10], j == "customers_nsx" ? "\x01\x00\xFF\xFF\x00\x00\xFF\xFF\xFF\x0F" : "  99999999",
                10);
    Spit(dir.File(j + ".dbf"), bytes);
    std::filesystem::copy_file(FixtureDir() + "/" + j + memo_ext, dir.File(j + memo_ext),
                               std::filesystem::copy_options::overwrite_existing);
    auto a = OpenOrDie(driver, dir.File(j + ".dbf"), true, true);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->GoTo(1).ok());
    Value v;
    DbStatus st = a->GetValue(static_cast<uint16_t>(a->FieldIndex("NOTES")), &v);
    if (j == "customers_ntx") {
      // DBT memos end at 0x1A; a block beyond the file reads as empty text
      EXPECT_TRUE(st.ok());
    } else {
      EXPECT_EQ(st.sub_code(), kEdbfCorrupt);
    }
    ASSERT_TRUE(a->GoTo(2).ok());  // the other records stay readable
    EXPECT_TRUE(a->GetValue(static_cast<uint16_t>(a->FieldIndex("NOTES")), &v).ok());
  }
}

}  // namespace
}  // namespace rilo::runtime::rdd::dbf

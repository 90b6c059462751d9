// Memo stores on their own: the byte layout of new files and first writes,
// and the reuse rules of each memo type.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "runtime/rdd/memo/memo_store.h"
#include "runtime_dbf/dbf_test_support.h"

namespace rilo::runtime::rdd::memo {
namespace {

using rilo::runtime::rdd::dbf::testing::Hex;
using rilo::test::TempDir;

std::unique_ptr<MemoStore> Make(const TempDir& dir, MemoType type, const char* name) {
  MemoOpen how;
  how.type = type;
  how.file = dir.File(name);
  how.driver = "TEST";
  auto m = MemoStore::Create(how, 0);
  EXPECT_TRUE(m.ok());
  return m.ok() ? std::move(*m) : nullptr;
}

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(MemoFormats, FirstWriteOfEachTypeIsByteExact) {
  TempDir dir;
  struct Case {
    MemoType type;
    const char* file;
    size_t new_size;
    std::string ref_hex;         // the reference after writing "Hello"
    size_t data_at;
    std::string data_hex;
  };
  const Case cases[] = {
      {MemoType::kDbt, "a.dbt", 512, "20202020202020202031", 512, "48656C6C6F1A1A"},
      {MemoType::kFpt, "a.fpt", 1024, "20202020202020203136", 1024, "000000010000000548656C6C6F"},
      {MemoType::kSmt, "a.smt", 512, "01000500000010000000", 512, "48656C6C6F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto m = Make(dir, c.type, c.file);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::filesystem::file_size(dir.File(c.file)), c.new_size);
    uint8_t ref[10];
    std::memset(ref, ' ', 10);
    ASSERT_TRUE(m->Write(ref, MemoData{kFptText, "Hello"}).ok());
    EXPECT_EQ(Hex(ref), c.ref_hex);
    const std::string bytes = TempDir::Read(dir.File(c.file));
    EXPECT_EQ(Hex(Span(bytes).subspan(c.data_at, c.data_hex.size() / 2)), c.data_hex);
    MemoData back;
    ASSERT_TRUE(m->Read(ref, &back).ok());
    EXPECT_EQ(back.bytes, "Hello");
    if (c.type == MemoType::kFpt) {
      EXPECT_EQ(Hex(Span(bytes).subspan(0, 8)), "0000001100000040");  // next free 17, block size 64
      EXPECT_EQ(static_cast<uint8_t>(bytes[0x43F]), 0xAF);              // FlexFile filler
      EXPECT_EQ(Hex(Span(bytes).subspan(532, 4)), "01000000");          // change counter
    }
  }
}

TEST(MemoFormats, ReuseRulesPerType) {
  TempDir dir;
  for (MemoType type : {MemoType::kDbt, MemoType::kFpt, MemoType::kSmt}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto m = Make(dir, type, type == MemoType::kDbt ? "r.dbt" : type == MemoType::kFpt ? "r.fpt" : "r.smt");
    const std::string name(m->file_name());
    uint8_t a[10], b[10];
    std::memset(a, ' ', 10);
    std::memset(b, ' ', 10);
    ASSERT_TRUE(m->Write(a, MemoData{kFptText, std::string(300, 'a')}).ok());
    ASSERT_TRUE(m->Write(b, MemoData{kFptText, std::string(100, 'b')}).ok());
    const auto size_two = std::filesystem::file_size(name);
    const std::string a_before = Hex(a);
    // A shorter value for the first memo fits its old blocks.
    ASSERT_TRUE(m->Write(a, MemoData{kFptText, std::string(50, 'c')}).ok());
    if (type == MemoType::kDbt) {
      EXPECT_NE(Hex(a), a_before);  // DBT always appends
      EXPECT_GT(std::filesystem::file_size(name), size_two);
    } else {
      EXPECT_EQ(Hex(a).substr(type == MemoType::kSmt ? 12 : 0), a_before.substr(type == MemoType::kSmt ? 12 : 0));
      EXPECT_EQ(std::filesystem::file_size(name), size_two);
      // The last memo of the file grows in place: its old area is given back first.
      const std::string b_before = Hex(b);
      ASSERT_TRUE(m->Write(b, MemoData{kFptText, std::string(900, 'd')}).ok());
      if (type == MemoType::kSmt) {
        // SMT keeps a free list: the rest of the first memo's old area joins the last memo's,
        // both go back to the end of the file, and the grown value starts at block 18.
        EXPECT_EQ(Hex(b).substr(12), "12000000");
      } else {
        EXPECT_EQ(Hex(b), b_before);
      }
    }
    MemoData back;
    ASSERT_TRUE(m->Read(a, &back).ok());
    EXPECT_EQ(back.bytes, std::string(50, 'c'));
    // An empty value allocates nothing and empties the reference.
    ASSERT_TRUE(m->Write(a, MemoData{kFptText, ""}).ok());
    EXPECT_TRUE(m->IsEmptyRef(a));
  }
}

// SMT files keep freed areas in the header's list (count at 18, then size and first block of
// each) and give them to later values of any record, as the established drivers do.
TEST(MemoFormats, SmtReusesFreedAreasForOtherRecords) {
  TempDir dir;
  auto m = Make(dir, MemoType::kSmt, "f.smt");
  ASSERT_NE(m, nullptr);
  uint8_t a[10], b[10], c[10], d[10];
  for (uint8_t* r : {a, b, c, d}) std::memset(r, ' ', 10);
  ASSERT_TRUE(m->Write(a, MemoData{kFptText, std::string(300, 'a')}).ok());  // blocks 16..25
  ASSERT_TRUE(m->Write(b, MemoData{kFptText, std::string(100, 'b')}).ok());  // 26..29
  ASSERT_TRUE(m->Write(c, MemoData{kFptText, std::string(100, 'c')}).ok());  // 30..33
  ASSERT_TRUE(m->Write(a, MemoData{kFptText, std::string(1000, 'A')}).ok()); // 34..65
  EXPECT_EQ(Hex(std::span<const uint8_t>(a + 6, 4)), "22000000");
  std::string bytes = TempDir::Read(m->file_name().data());
  EXPECT_EQ(Hex(Span(bytes).subspan(18, 8)), "01000A0010000000") << "one free area: 10 at 16";
  ASSERT_TRUE(m->Write(d, MemoData{kFptText, std::string(200, 'd')}).ok());
  EXPECT_EQ(Hex(std::span<const uint8_t>(d + 6, 4)), "10000000") << "the freed area is taken";
  bytes = TempDir::Read(m->file_name().data());
  EXPECT_EQ(Hex(Span(bytes).subspan(18, 8)), "0100030017000000") << "3 blocks left at 23";
  EXPECT_EQ(std::filesystem::file_size(std::string(m->file_name())), 34u * 32u + 1000u) << "no growth";
  // An empty value gives its area back.
  ASSERT_TRUE(m->Write(c, MemoData{kFptText, ""}).ok());
  EXPECT_TRUE(m->IsEmptyRef(c));
  bytes = TempDir::Read(m->file_name().data());
  EXPECT_EQ(Hex(Span(bytes).subspan(18, 2)), "0200");
  MemoData back;
  ASSERT_TRUE(m->Read(a, &back).ok());
  EXPECT_EQ(back.bytes, std::string(1000, 'A'));
  ASSERT_TRUE(m->Read(d, &back).ok());
  EXPECT_EQ(back.bytes, std::string(200, 'd'));
  ASSERT_TRUE(m->Read(b, &back).ok());
  EXPECT_EQ(back.bytes, std::string(100, 'b'));
}

TEST(MemoFormats, DamagedReferencesAreCorruptionNotCrashes) {
  TempDir dir;
  auto m = Make(dir, MemoType::kFpt, "bad.fpt");
  const uint8_t garbage[10] = {'1', '2', 'x', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  MemoData out;
  DbStatus st = m->Read(garbage, &out);
  EXPECT_EQ(st.sub_code(), kEdbfCorrupt);
  const uint8_t far[10] = {' ', ' ', ' ', ' ', ' ', '9', '9', '9', '9', '9'};
  EXPECT_EQ(m->Read(far, &out).sub_code(), kEdbfCorrupt);
}

}  // namespace
}  // namespace rilo::runtime::rdd::memo

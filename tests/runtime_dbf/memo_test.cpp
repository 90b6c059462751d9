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
      // SMT keeps the rest of the old area in its header; FlexFile puts its list pages at the end.
      EXPECT_EQ(std::filesystem::file_size(name), type == MemoType::kSmt ? size_two : 23u * 64 + 2 * 1024 - 6);
      ASSERT_TRUE(m->Write(b, MemoData{kFptText, std::string(900, 'd')}).ok());
      if (type == MemoType::kSmt) {
        // SMT keeps a free list: the rest of the first memo's old area joins the last memo's,
        // both go back to the end of the file, and the grown value starts at block 18.
        EXPECT_EQ(Hex(b).substr(12), "12000000");
      } else {
        // FlexFile: the 4 blocks left of the first memo are kept in the list pages, placed
        // after the last memo (23..38 and 39..54); so the last memo no longer ends the file,
        // its area joins the list and the grown value goes to block 55.
        EXPECT_EQ(Hex(b), "20202020202020203535");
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

uint32_t FileBe32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3]);
}
uint32_t FileLe32(const std::string& b, size_t at) {
  return uint8_t(b[at]) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
uint32_t RefBlock(const uint8_t* ref) { return uint32_t(std::stoul(std::string(ref, ref + 10))); }

// A FlexFile FPT (what new files are) keeps freed areas in a list page at the byte address in
// 528 (and its reverse twin at 524), made when the first area must be kept; later values of
// any record take the first area large enough.  A replayed history of 64-byte blocks, each
// step with the block the rules give.
TEST(MemoFormats, FlexFileFptReusesFreedAreasThroughItsListPage) {
  TempDir dir;
  auto m = Make(dir, MemoType::kFpt, "h.fpt");
  ASSERT_NE(m, nullptr);
  const std::string name(m->file_name());
  uint8_t a[10], b[10], c[10], d[10];
  for (uint8_t* r : {a, b, c, d}) std::memset(r, ' ', 10);
  struct Step {
    uint8_t* ref;
    size_t len;           // text of this many bytes; 0 empties the field
    uint32_t block;       // where the value lands (0: empty reference)
    uint32_t next;        // the header's next free block after the step
    std::string entries;  // the main list page's entries: block count @ first block
  };
  const Step history[] = {
      {a, 300, 16, 21, ""},     // 5 blocks
      {b, 100, 21, 23, ""},     // 2 blocks
      {c, 200, 23, 27, ""},     // 4 blocks
      // a grows to 16 blocks: its old 5 are the first area to keep, so the list pages follow
      // the new value (43..58 and 59..74).
      {a, 1000, 27, 75, "5@16"},
      {b, 50, 16, 75, "6@17"},  // b's old area joins the free one; b takes its first block
      {d, 300, 17, 75, "1@22"},
      {c, 0, 0, 75, "5@22"},
      {a, 0, 0, 75, "21@22"},
      {d, 0, 0, 75, "26@17"},
      {b, 0, 0, 75, "27@16"},
      // 27 blocks: the whole area; the list is empty and its pages end the file, so they go.
      {d, 1700, 16, 43, ""},
  };
  for (const Step& s : history) {
    SCOPED_TRACE(std::to_string(s.len) + " bytes");
    ASSERT_TRUE(m->Write(std::span<uint8_t>(s.ref, 10), MemoData{kFptText, std::string(s.len, 'x')}).ok());
    if (s.block == 0) {
      EXPECT_TRUE(m->IsEmptyRef(std::span<const uint8_t>(s.ref, 10)));
    } else {
      EXPECT_EQ(RefBlock(s.ref), s.block);
    }
    const std::string bytes = TempDir::Read(name);
    EXPECT_EQ(FileBe32(bytes, 0), s.next);
    if (s.next <= 43) {
      EXPECT_EQ(FileLe32(bytes, 528), 0u);
      continue;
    }
    EXPECT_EQ(FileLe32(bytes, 528), 43u * 64);
    EXPECT_EQ(FileLe32(bytes, 524), 59u * 64);
    const size_t page = 43 * 64, rev = 59 * 64;
    EXPECT_EQ(FileBe32(bytes, page), 1000u);
    EXPECT_EQ(FileBe32(bytes, page + 4), 1010u);
    const size_t n = (uint16_t(uint8_t(bytes[page + 8]) | uint8_t(bytes[page + 9]) << 8) - 3) / 4;
    std::string entries;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t off = FileLe32(bytes, page + 10 + 8 * i), len = FileLe32(bytes, page + 14 + 8 * i);
      entries += (i ? " " : "") + std::to_string(len / 64) + "@" + std::to_string(off / 64);
      EXPECT_EQ(FileLe32(bytes, rev + 10 + 8 * i), len);  // the reverse page: length first
      EXPECT_EQ(FileLe32(bytes, rev + 14 + 8 * i), off);
      // A free area carries a block header of its own: type 1001 and its length less 8.
      EXPECT_EQ(FileBe32(bytes, off), 1001u);
      EXPECT_EQ(FileBe32(bytes, off + 4), len - 8);
    }
    EXPECT_EQ(entries, s.entries);
    EXPECT_EQ(uint8_t(bytes[page + 10 + 8 * n]), 0xAD);  // the rest of the page
  }
  MemoData back;
  ASSERT_TRUE(m->Read(d, &back).ok());
  EXPECT_EQ(back.bytes, std::string(1700, 'x'));
  EXPECT_EQ(std::filesystem::file_size(name), 43u * 64);
}

// When the list runs empty and its pages end the file, they are given back with the file's end.
TEST(MemoFormats, FlexFileListPagesLeaveWithTheLastFreeArea) {
  TempDir dir;
  auto m = Make(dir, MemoType::kFpt, "p.fpt");
  ASSERT_NE(m, nullptr);
  const std::string name(m->file_name());
  uint8_t x[10], y[10], z[10];
  for (uint8_t* r : {x, y, z}) std::memset(r, ' ', 10);
  ASSERT_TRUE(m->Write(x, MemoData{kFptText, std::string(100, 'x')}).ok());  // 16..17
  ASSERT_TRUE(m->Write(y, MemoData{kFptText, std::string(100, 'y')}).ok());  // 18..19
  ASSERT_TRUE(m->Write(x, MemoData{kFptText, ""}).ok());  // 2@16 kept: pages at 20 and 36
  std::string bytes = TempDir::Read(name);
  EXPECT_EQ(FileBe32(bytes, 0), 52u);
  EXPECT_EQ(FileLe32(bytes, 528), 20u * 64);
  ASSERT_TRUE(m->Write(z, MemoData{kFptText, std::string(100, 'z')}).ok());
  EXPECT_EQ(RefBlock(z), 16u);
  bytes = TempDir::Read(name);
  EXPECT_EQ(FileBe32(bytes, 0), 20u);
  EXPECT_EQ(FileLe32(bytes, 528), 0u);
  EXPECT_EQ(FileLe32(bytes, 524), 0u);
  EXPECT_EQ(bytes.size(), 20u * 64);
  // Opened again, the file is read as written.
  m.reset();
  MemoOpen how;
  how.type = MemoType::kFpt;
  how.file = name;
  how.driver = "TEST";
  auto again = MemoStore::Open(how);
  ASSERT_TRUE(again.ok());
  MemoData back;
  ASSERT_TRUE((*again)->Read(z, &back).ok());
  EXPECT_EQ(back.bytes, std::string(100, 'z'));
  ASSERT_TRUE((*again)->Read(y, &back).ok());
  EXPECT_EQ(back.bytes, std::string(100, 'y'));
}

// An FPT signed "SIxMemo" keeps its free list in the header, as SMT files do, and has no
// FlexFile filler: the fixture file of the extended types, its "memo text" value rewritten.
TEST(MemoFormats, SixFptKeepsFreedAreasInItsHeader) {
  TempDir dir;
  std::filesystem::copy_file(std::string(RILO_FIXTURE_DIR) + "/ext_types.fpt", dir.File("s.fpt"));
  MemoOpen how;
  how.type = MemoType::kFpt;
  how.file = dir.File("s.fpt");
  how.driver = "TEST";
  auto m = MemoStore::Open(how);
  ASSERT_TRUE(m.ok());
  uint8_t ref[10];
  std::memcpy(ref, "         9", 10);
  MemoData back;
  ASSERT_TRUE((*m)->Read(ref, &back).ok());
  ASSERT_EQ(back.bytes, "memo text");
  ASSERT_TRUE((*m)->Write(ref, MemoData{kFptText, std::string(100, 'm')}).ok());
  EXPECT_EQ(RefBlock(ref), 38u);
  const std::string bytes = TempDir::Read(dir.File("s.fpt"));
  EXPECT_EQ(FileBe32(bytes, 0), 40u);
  EXPECT_EQ(Hex(Span(bytes).subspan(18, 8)), "0100010009000000") << "one free area: 1 at 9";
  EXPECT_EQ(bytes.size(), 38u * 64 + 108) << "no filler after the value";
  ASSERT_TRUE((*m)->Read(ref, &back).ok());
  EXPECT_EQ(back.bytes, std::string(100, 'm'));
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

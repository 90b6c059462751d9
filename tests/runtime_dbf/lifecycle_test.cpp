// Table life: positions (BOF, EOF, the phantom record), header rules, pack,
// zap, temporary and "mem:" tables, memo extensions, and the refusals with their error codes.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/io/file.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/byte_order.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime_dbf/dbf_test_support.h"

namespace rilo::runtime::rdd::dbf {
namespace {

using namespace testing;

// Drives small tables through creation, movement, pack, zap and close, and checks positions, file
// bytes and error codes on the way. MakeNumbers supplies most of them: it writes n rows numbered
// from 1, each with its own memo text, deletes the even ones, closes the table and returns the
// path, so the call can stand inside an open. The tests then reopen that file, shared or exclusive
// as the case needs. Several read the bytes on disk directly, which makes the order of write,
// close and read matter.
std::string MakeNumbers(const std::string& file, const char* driver, int n) {
  EnsureDrivers();
  CreateInfo ci;
  ci.file = file;
  ci.fields = {{"N", 'N', 4, 0, 0}, {"AI", '+', 4, 0, 0}, {"NOTE", 'M', 10, 0, 0}};
  EXPECT_TRUE(CreateTable(driver, ci).ok());
  auto a = OpenOrDie(driver, file, false);
  for (int i = 1; i <= n; ++i) {
    EXPECT_TRUE(a->Append(true).ok());
    EXPECT_TRUE(a->PutValue(0, Value::Integer(i)).ok());
    EXPECT_TRUE(a->PutValue(2, Value::String("note " + std::to_string(i))).ok());
    if (i % 2 == 0) EXPECT_TRUE(a->Delete().ok());
  }
  EXPECT_TRUE(a->Close().ok());
  return file;
}

// Reads field 0 of the current record, so the caller must have positioned the area first.
int64_t N(WorkArea& a) {
  Value v;
  EXPECT_TRUE(a.GetValue(0, &v).ok());
  return v.AsInteger();
}

TEST(Positions, BofEofAndThePhantomRecord) {
  TempDir dir;
  auto a = OpenOrDie("DBFNTX", MakeNumbers(dir.File("t.dbf"), "DBFNTX", 3), true);
  ASSERT_TRUE(a->GoTop().ok());
  EXPECT_FALSE(a->Bof());
  EXPECT_FALSE(a->Eof());
  // Stepping back from the first record does not move: the area stays on record 1 and only raises
  // the BOF flag.
  ASSERT_TRUE(a->Skip(-1).ok());
  EXPECT_TRUE(a->Bof());
  EXPECT_EQ(a->RecNo(), 1u);
  ASSERT_TRUE(a->GoBottom().ok());
  ASSERT_TRUE(a->Skip(1).ok());
  EXPECT_TRUE(a->Eof());
  EXPECT_FALSE(a->Bof());
  // The phantom record is numbered one past the last: 3 records, so 4.
  EXPECT_EQ(a->RecNo(), 4u);
  Value v;
  ASSERT_TRUE(a->GetValue(0, &v).ok());
  EXPECT_EQ(v.AsInteger(), 0);  // the phantom record reads blank
  ASSERT_TRUE(a->GetValue(2, &v).ok());
  EXPECT_EQ(v.Str(), "");
  // One step back from the phantom record lands on the last real one.
  ASSERT_TRUE(a->Skip(-1).ok());
  EXPECT_EQ(a->RecNo(), 3u);
  // A record number past the end is no error; it leads to the same phantom record.
  ASSERT_TRUE(a->GoTo(99).ok());
  EXPECT_TRUE(a->Eof());
  EXPECT_EQ(a->RecNo(), 4u);
  // An empty table is at BOF and EOF at once.
  CreateInfo ci;
  ci.file = dir.File("empty.dbf");
  ci.fields = {{"X", 'C', 1, 0, 0}};
  ASSERT_TRUE(CreateTable("DBFNTX", ci).ok());
  auto e = OpenOrDie("DBFNTX", ci.file, true);
  // True straight after the open, before any movement; the record number is 0 + 1.
  EXPECT_TRUE(e->Bof());
  EXPECT_TRUE(e->Eof());
  EXPECT_EQ(e->RecNo(), 1u);
}

TEST(Header, SharedAppendsRewriteTheCountAndCloseWritesTheEofMark) {
  TempDir dir;
  const std::string file = MakeNumbers(dir.File("t.dbf"), "DBFCDX", 2);
  std::string bytes = TempDir::Read(file);
  auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  // Header length and record length sit at bytes 8 and 10, the record count at byte 4, all
  // little-endian.
  const uint16_t hl = Le16(b + 8), rl = Le16(b + 10);
  EXPECT_EQ(Le32(b + 4), 2u);
  EXPECT_EQ(bytes.size(), hl + 2u * rl + 1);
  EXPECT_EQ(bytes.back(), 0x1A);
  auto a = OpenOrDie("DBFCDX", file, true);
  ASSERT_TRUE(a->Append(true).ok());
  // Writes the pending record out, so the file can be examined while the table is still open.
  ASSERT_TRUE(a->GoCold().ok());
  bytes = TempDir::Read(file);
  // Taken again because assigning to bytes may have moved its buffer.
  b = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(Le32(b + 4), 3u);                 // rewritten at once in shared mode
  EXPECT_EQ(bytes.size(), hl + 3u * rl);      // without an EOF mark
  ASSERT_TRUE(a->Close().ok());
  bytes = TempDir::Read(file);
  EXPECT_EQ(bytes.size(), hl + 3u * rl + 1);  // the close adds the mark
  EXPECT_EQ(bytes.back(), 0x1A);
}

TEST(PackAndZap, KeepActiveRecordsAndResetCounters) {
  TempDir dir;
  const std::string file = MakeNumbers(dir.File("t.dbf"), "DBFCDX", 6);
  {
    // The block ends this shared handle before the same file is opened exclusively below.
    auto shared = OpenOrDie("DBFCDX", file, true);
    DbStatus st = shared->Pack();
    EXPECT_EQ(st.gen_code(), kEgShared);
    EXPECT_EQ(st.sub_code(), kEdbfShared);
  }
  auto a = OpenOrDie("DBFCDX", file, false);
  ASSERT_TRUE(a->Pack().ok());
  // Rows 2, 4 and 6 were deleted, which leaves 1, 3 and 5.
  EXPECT_EQ(*a->RecCount(), 3u);
  std::vector<int64_t> seen;
  ASSERT_TRUE(a->GoTop().ok());
  for (; !a->Eof(); (void)a->Skip(1)) {
    seen.push_back(N(*a));
    Value memo;
    ASSERT_TRUE(a->GetValue(2, &memo).ok());
    EXPECT_EQ(memo.Str(), "note " + std::to_string(N(*a)));  // memo references follow their records
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 3, 5}));
  ASSERT_TRUE(a->Zap().ok());
  EXPECT_EQ(*a->RecCount(), 0u);
  // The first record after the zap shows where the counter stands.
  ASSERT_TRUE(a->Append(true).ok());
  Value ai;
  ASSERT_TRUE(a->GetValue(1, &ai).ok());
  EXPECT_EQ(ai.AsInteger(), 1);  // the autoincrement counter starts again
  ASSERT_TRUE(a->Close().ok());
  const std::string bytes = TempDir::Read(file);
  auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  // Header, the one appended record and the EOF mark: nothing of the earlier rows remains in the
  // file.
  EXPECT_EQ(bytes.size(), Le16(b + 8) + Le16(b + 10) + 1u);
}

TEST(Refusals, ErrorCodesOfTheEstablishedRuntime) {
  TempDir dir;
  EnsureDrivers();
  OpenInfo oi;
  // Given without an extension, so that the error shows which name the driver really tried.
  oi.file = dir.File("missing");
  auto missing = OpenTable("DBFNTX", oi);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().gen_code(), kEgOpen);
  EXPECT_EQ(missing.status().sub_code(), kEdbfOpenDbf);
  EXPECT_EQ(missing.status().os_code(), io::kOsFileNotFound);
  EXPECT_EQ(missing.status().error().file_name, dir.File("missing.dbf"));  // the default extension added
  EXPECT_EQ(missing.status().error().flags, kCanRetry | kCanDefault);

  {
    // The block closes the stream, so the text is on disk before the open.
    std::ofstream junk(dir.File("junk.dbf"));
    junk << "this is not a table at all, just text";
  }
  oi.file = dir.File("junk.dbf");
  auto junk = OpenTable("DBFNTX", oi);
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.status().gen_code(), kEgCorruption);
  EXPECT_EQ(junk.status().sub_code(), kEdbfCorrupt);

  auto ro = OpenOrDie("DBFNTX", MakeNumbers(dir.File("t.dbf"), "DBFNTX", 1), true, true);
  EXPECT_EQ(ro->Append(true).sub_code(), kEdbfReadonly);
  // With the record locked, the refusal that follows can only concern the read-only open, not a
  // missing lock.
  ASSERT_TRUE(*ro->LockRecord(1, false));
  EXPECT_EQ(ro->PutValue(0, Value::Integer(5)).gen_code(), kEgReadonly);
  // Releases the shared handle, since the next open of the same file is exclusive.
  ro.reset();

  auto rw = OpenOrDie("DBFNTX", dir.File("t.dbf"), false);
  // Six digits do not fit the field's width of 4; the error names the field as its operation.
  DbStatus wide = rw->PutValue(0, Value::Integer(123456));
  EXPECT_EQ(wide.gen_code(), kEgDataWidth);
  EXPECT_EQ(wide.sub_code(), kEdbfDataWidth);
  EXPECT_EQ(wide.error().operation, "N");
  // A string for a numeric field is refused with a code of its own, distinct from the width error.
  DbStatus type = rw->PutValue(0, Value::String("x"));
  EXPECT_EQ(type.sub_code(), kEdbfDataType);
  EXPECT_EQ(type.error().flags, kCanDefault);
}

// A memo file of another extension: the table does not record it, so an open finds the memo
// only under the extension it names itself, through SET MFILEEXT (FPT) or RDDI_MEMOEXT.
TEST(MemoExtensions, TakenFromTheOpenAndTheThreadsSettings) {
  EnsureDrivers();
  rilo::test::TempDir dir;
  CreateInfo ci;
  ci.file = dir.File("ext.dbf");
  ci.fields = {{"M", 'M', 10, 0, 0}};
  ci.memo_ext = ".mmo";
  ASSERT_TRUE(CreateTable("DBFCDX", ci).ok());
  EXPECT_TRUE(std::filesystem::exists(dir.File("ext.mmo")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("ext.fpt")));
  OpenInfo oi;
  oi.file = ci.file;
  oi.shared = false;
  // The table records that it has a memo field, so without the memo file the open fails as a
  // whole.
  EXPECT_FALSE(OpenTable("DBFCDX", oi).ok()) << "no memo file of the default extension";
  const DriverInfo* cdx = FindDriver("DBFCDX");
  ASSERT_NE(cdx, nullptr);
  // Returns the previous setting: empty here, ".mmo" when it is cleared below.
  EXPECT_EQ(SetDriverMemoExt(*cdx, ".mmo"), "");
  {
    auto a = OpenTable("DBFCDX", oi);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE((*a)->Append(true).ok());
    ASSERT_TRUE((*a)->PutValue(0, Value::String("kept")).ok());
    EXPECT_EQ((*a)->Info().memo_ext, ".mmo");
    ASSERT_TRUE((*a)->Close().ok());
  }
  // Clearing the driver's setting leaves the thread's SET as the only source of the extension for
  // the next open.
  EXPECT_EQ(SetDriverMemoExt(*cdx, ""), ".mmo");
  Thread().sets.Set(kSetMFileExt, Value::String(".mmo"));
  auto a = OpenTable("DBFCDX", oi);
  // Reset before the result is checked, because a failing ASSERT would leave the test with the
  // setting still in force for later ones.
  Thread().sets.Set(kSetMFileExt, Value::String(""));
  ASSERT_TRUE(a.ok());
  Value v;
  ASSERT_TRUE((*a)->GetValue(0, &v).ok());
  EXPECT_EQ(v.Str(), "kept");
  ASSERT_TRUE((*a)->Close().ok());
}

TEST(TemporaryTables, VanishWhenClosed) {
  EnsureDrivers();
  const FieldSpec fields[] = {{"A", 'C', 5, 0, 0}, {"M", 'M', 10, 0, 0}};
  for (bool in_memory : {false, true}) {
    auto t = CreateTemporaryTable("DBFCDX", fields, in_memory);
    ASSERT_TRUE(t.ok());
    // Both names are copied now, as they are needed after the close to show that the files are
    // gone.
    const std::string file = (*t)->Info().file;
    const std::string memo = (*t)->Info().memo_file;
    EXPECT_EQ(io::IsMemName(file), in_memory);
    ASSERT_TRUE((*t)->Append(true).ok());
    ASSERT_TRUE((*t)->PutValue(1, Value::String("memo")).ok());
    // Present while open, so its absence after the close is the work of the close. FileSystemFor
    // picks disk or memory by the name.
    EXPECT_TRUE(io::FileSystemFor(file).Exists(file));
    ASSERT_TRUE((*t)->Close().ok());
    EXPECT_FALSE(io::FileSystemFor(file).Exists(file));
    EXPECT_FALSE(io::FileSystemFor(memo).Exists(memo));
  }
}

TEST(MemTables, SharedByEveryThreadOfTheProcess) {
  EnsureDrivers();
  const std::string file = "mem:lifecycle_shared.dbf";
  MakeNumbers(file, "DBFNSX", 4);
  auto a = OpenOrDie("DBFNSX", file, true);
  std::thread t([&] {
    auto b = OpenOrDie("DBFNSX", file, true);
    ASSERT_TRUE(b->GoTo(3).ok());
    // The table is open shared, so the record is locked before it is changed.
    ASSERT_TRUE(*b->LockRecord(3, false));
    // Much longer than the "note 3" it replaces, so the other handle must see a new length as well
    // as new text.
    ASSERT_TRUE(b->PutValue(2, Value::String(std::string(300, 'm'))).ok());
    ASSERT_TRUE(b->UnlockAll().ok());
  });
  // The join orders the write before the read through the first handle.
  t.join();
  ASSERT_TRUE(a->GoTo(3).ok());
  Value v;
  ASSERT_TRUE(a->GetValue(2, &v).ok());
  EXPECT_EQ(v.Str(), std::string(300, 'm'));
  // Locks between handles of a "mem:" table behave as on disk.
  auto c = OpenOrDie("DBFNSX", file, true);
  ASSERT_TRUE(*a->LockRecord(2, false));
  // Both handles belong to the same thread, yet the second is refused: the lock belongs to the
  // handle.
  EXPECT_FALSE(*c->LockRecord(2, false));
  ASSERT_TRUE(a->Close().ok());
  ASSERT_TRUE(c->Close().ok());
  // Closing does not remove a "mem:" table, so table and memo are removed by name, or they would
  // remain for the rest of the process.
  EXPECT_TRUE(io::MemFiles().Remove(file).ok());
  EXPECT_TRUE(io::MemFiles().Remove("mem:lifecycle_shared.smt").ok());
}

}  // namespace
}  // namespace rilo::runtime::rdd::dbf

// Appends whose first values are put before the new record is written (AppendFilled): what
// another opener finds in the file while the record is still hot, changes made after the
// fill, keys of the new record, and a fill that breaks off.
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/io/file.h"
#include "runtime/rdd/byte_order.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/dbf/dbf_locks.h"
#include "runtime_dbf/dbf_test_support.h"

namespace rilo::runtime::rdd::dbf {
namespace {

using namespace testing;

constexpr uint16_t kSeq = 0, kTxt = 1;

// A shared table of two records (SEQ 1 and 2) with a SEQ order in its production bag.
std::string MakeTable(const TempDir& dir) {
  EnsureDrivers();
  cdx::RegisterCdxFormat();
  CreateInfo ci;
  ci.file = dir.File("filled.dbf");
  ci.fields = {{"SEQ", 'N', 6, 0, 0}, {"TXT", 'C', 10, 0, 0}};
  EXPECT_TRUE(CreateTable("DBFCDX", ci).ok());
  auto a = OpenOrDie("DBFCDX", ci.file, false);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_TRUE(a->Append(true).ok());
    EXPECT_TRUE(a->PutValue(kSeq, Value::Integer(i)).ok());
  }
  OrderCreateInfo oc;
  oc.tag = "SEQ";
  oc.key_expr = "SEQ";
  EXPECT_TRUE(a->OrderCreate(oc).ok());
  EXPECT_TRUE(a->Close().ok());
  return ci.file;
}

// Record recno as the file holds it, read past every area: the header's count and the bytes.
struct OnFile {
  uint32_t count = 0;
  std::string record;
};
OnFile ReadOnFile(const std::string& file, uint32_t recno) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  OnFile out;
  if (bytes.size() < kHeaderSize) return out;
  const auto* h = reinterpret_cast<const uint8_t*>(bytes.data());
  out.count = Le32(h + 4);
  const size_t header_len = Le16(h + 8), record_len = Le16(h + 10);
  const size_t at = header_len + (recno - 1) * record_len;
  if (at + record_len <= bytes.size()) out.record = bytes.substr(at, record_len);
  return out;
}

// The SEQ values in SEQ order, read by a fresh area of the table.
std::vector<int64_t> SeqOrder(const std::string& file) {
  auto b = OpenOrDie("DBFCDX", file, true);
  std::vector<int64_t> out;
  if (!b || !b->SetOrder(b->FindOrder("SEQ")).ok()) return out;
  DbStatus st = b->GoTop();
  for (; st.ok() && !b->Eof(); st = b->Skip(1)) {
    Value v;
    EXPECT_TRUE(b->GetValue(kSeq, &v).ok());
    out.push_back(v.AsInteger());
  }
  EXPECT_TRUE(st.ok());
  return out;
}

// Where the area's locks sit (DBFCDX: the VFP scheme).
LockGeometry GeometryOf(WorkArea& a) {
  const DbfHeader& h = static_cast<DbfArea&>(a).Header();
  return LockGeometry{LockScheme::kVfp, h.header_len, h.record_len, h.production};
}

TEST(FilledAppend, OtherOpenersFindTheRecordWithItsValuesAtOnce) {
  TempDir dir;
  const std::string file = MakeTable(dir);
  auto a = OpenOrDie("DBFCDX", file, true);
  ASSERT_NE(a, nullptr);
  bool filled_on_new_record = false;
  ASSERT_TRUE(a->AppendFilled(false, [&] {
                  filled_on_new_record = a->RecNo() == 3 && !a->Eof();
                  EXPECT_TRUE(a->PutValue(kSeq, Value::Integer(70)).ok());
                  EXPECT_TRUE(a->PutValue(kTxt, Value::String("seventy")).ok());
                }).ok());
  EXPECT_TRUE(filled_on_new_record);
  EXPECT_EQ(a->LockList(), (std::vector<uint32_t>{3}));
  // Still hot, yet the count and the record with its values are in the file.
  const OnFile now = ReadOnFile(file, 3);
  EXPECT_EQ(now.count, 3u);
  EXPECT_EQ(now.record, std::string(" ") + "    70" + "seventy   ");
  // The write-out adds the key, which no reader saw before.
  ASSERT_TRUE(a->UnlockAll().ok());
  EXPECT_EQ(SeqOrder(file), (std::vector<int64_t>{1, 2, 70}));
  EXPECT_EQ(ReadOnFile(file, 3).record, std::string(" ") + "    70" + "seventy   ");
}

TEST(FilledAppend, ChangesAfterTheFillStillReachTheFileAndTheOrder) {
  struct Case {
    const char* name;
    bool delete_after;
  };
  for (const Case& c : {Case{"put", false}, Case{"delete", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = MakeTable(dir);
    auto a = OpenOrDie("DBFCDX", file, true);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->AppendFilled(false, [&] { EXPECT_TRUE(a->PutValue(kSeq, Value::Integer(5)).ok()); }).ok());
    ASSERT_TRUE(a->PutValue(kSeq, Value::Integer(0)).ok());
    if (c.delete_after) ASSERT_TRUE(a->Delete().ok());
    ASSERT_TRUE(a->UnlockAll().ok());
    const OnFile f = ReadOnFile(file, 3);
    EXPECT_EQ(f.record, std::string(c.delete_after ? "*" : " ") + "     0" + std::string(10, ' '));
    EXPECT_EQ(SeqOrder(file), (std::vector<int64_t>{0, 1, 2}));
  }
}

TEST(FilledAppend, AFillThatBreaksOffLeavesItsValuesWrittenAndTheHeaderFree) {
  TempDir dir;
  const std::string file = MakeTable(dir);
  auto a = OpenOrDie("DBFCDX", file, true);
  ASSERT_NE(a, nullptr);
  EXPECT_THROW((void)a->AppendFilled(false,
                                     [&] {
                                       EXPECT_TRUE(a->PutValue(kSeq, Value::Integer(9)).ok());
                                       throw std::runtime_error("break");
                                     }),
               std::runtime_error);
  EXPECT_EQ(ReadOnFile(file, 3).record, std::string(" ") + "     9" + std::string(10, ' '));
  // The header lock is free: another opener can take it (no wait) and append.
  const LockGeometry g = GeometryOf(*a);
  auto probe = io::OsFiles().Open(file, io::OpenOptions{});
  ASSERT_TRUE(probe.ok());
  const LockRange hl = HeaderLock(g);
  EXPECT_TRUE((*probe)->Lock(hl.off, hl.len, io::LockKind::kExclusive, false).ok());
  EXPECT_TRUE((*probe)->Unlock(hl.off, hl.len).ok());
  std::thread([&] {
    auto b = OpenOrDie("DBFCDX", file, true);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->Append(false).ok());
    EXPECT_EQ(b->RecNo(), 4u);
    EXPECT_TRUE(b->UnlockAll().ok());
  }).join();
  // The broken-off record is still a's hot record: its write-out adds its key.
  ASSERT_TRUE(a->UnlockAll().ok());
  EXPECT_EQ(SeqOrder(file), (std::vector<int64_t>{0, 1, 2, 9}));
}

TEST(FilledAppend, AFailedAppendRunsNoFill) {
  TempDir dir;
  const std::string file = MakeTable(dir);
  auto a = OpenOrDie("DBFCDX", file, true);
  ASSERT_NE(a, nullptr);
  // Another opener holds the lock of the record the append would make.
  const LockGeometry g = GeometryOf(*a);
  auto probe = io::OsFiles().Open(file, io::OpenOptions{});
  ASSERT_TRUE(probe.ok());
  const LockRange r3 = RecordLock(g, 3);
  ASSERT_TRUE((*probe)->Lock(r3.off, r3.len, io::LockKind::kExclusive, false).ok());
  bool ran = false;
  const DbStatus st = a->AppendFilled(false, [&] { ran = true; });
  EXPECT_EQ(st.gen_code(), kEgAppendLock);
  EXPECT_FALSE(ran);
  EXPECT_EQ(ReadOnFile(file, 3).count, 2u);
}

}  // namespace
}  // namespace rilo::runtime::rdd::dbf

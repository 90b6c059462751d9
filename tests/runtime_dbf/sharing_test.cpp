// Two work areas on one table in shared mode, used from two threads: record
// and file locks at each scheme's byte offsets, appends that never collide,
// changes seen across areas, exclusive opens refused with NETERR, and a child
// process killed during a stream of appends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/io/file.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/dbf/dbf_locks.h"
#include "runtime_dbf/dbf_test_support.h"

namespace rilo::runtime::rdd::dbf {
namespace {

using namespace testing;

// Builds the fixture for the table tests. Field positions are zero-based, so PutValue(1) fills
// SEQ, and record r ends up holding SEQ = r. The table is opened exclusively and closed again
// before the path is returned; an area still open here would refuse the shared opens that follow.
std::string MakeTable(const TempDir& dir, const char* driver, int records) {
  EnsureDrivers();
  CreateInfo ci;
  ci.file = dir.File("shared.dbf");
  ci.fields = {{"WHO", 'N', 3, 0, 0}, {"SEQ", 'N', 8, 0, 0}, {"TXT", 'C', 20, 0, 0}};
  EXPECT_TRUE(CreateTable(driver, ci).ok());
  auto a = OpenOrDie(driver, ci.file, false);
  for (int i = 0; i < records; ++i) {
    EXPECT_TRUE(a->Append(true).ok());
    EXPECT_TRUE(a->PutValue(1, Value::Integer(i + 1)).ok());
  }
  EXPECT_TRUE(a->Close().ok());
  return ci.file;
}

// Opens the table shared with one given lock scheme. A failed open is recorded without ending the
// test and gives nullptr, so callers check the pointer before using it.
std::unique_ptr<WorkArea> OpenWithScheme(const std::string& file, LockScheme scheme) {
  EnsureDrivers();
  OpenInfo oi;
  oi.file = file;
  oi.shared = true;
  oi.lock_scheme = scheme;
  auto a = OpenTable("DBFCDX", oi);
  EXPECT_TRUE(a.ok());
  return a.ok() ? std::move(*a) : nullptr;
}

// Runs fn on another thread and waits for it.
template <class Fn>
void OnOtherThread(Fn fn) {
  // Joining before the return keeps the caller's captured references alive and puts the steps in a
  // fixed order, so the areas are never used by two threads at once here. A failing ASSERT inside
  // fn only leaves fn; the test body goes on after the join.
  std::thread t(fn);
  t.join();
}

// Carries no state of its own; the parameter is the lock scheme under test.
class LockSchemes : public ::testing::TestWithParam<LockScheme> {};

// The name of a lock scheme, for the test names.
std::string SchemeName(LockScheme s) {
  switch (s) {
    case LockScheme::kDefault: return "Default";
    case LockScheme::kClipper: return "Clipper";
    case LockScheme::kComix: return "Comix";
    case LockScheme::kVfp: return "Vfp";
    case LockScheme::kHb32: return "Hb32";
    case LockScheme::kHb64: return "Hb64";
    case LockScheme::kClipper2: return "Clipper2";
  }
  // Reached only for a value that matches no enumerator, for example 42 gives "Scheme42".
  return "Scheme" + std::to_string(int(s));
}

// Area a belongs to the test thread and b is driven from helper threads. The order matters: each
// refusal is checked while the other side still holds its lock, and the same request is repeated
// after the release to show that the lock was the cause.
TEST_P(LockSchemes, RecordLockOfOneAreaIsRefusedToTheOther) {
  TempDir dir;
  const std::string file = MakeTable(dir, "DBFCDX", 5);
  auto a = OpenWithScheme(file, GetParam());
  ASSERT_NE(a, nullptr);
  std::unique_ptr<WorkArea> b;
  OnOtherThread([&] { b = OpenWithScheme(file, GetParam()); });
  ASSERT_NE(b, nullptr);

  // The dereferenced result tells granted from refused: a lock held elsewhere comes back as false,
  // not as an error.
  ASSERT_TRUE(*a->LockRecord(3, true));
  OnOtherThread([&] {
    EXPECT_FALSE(*b->LockRecord(3, true));
    EXPECT_TRUE(*b->LockRecord(4, true));
    EXPECT_FALSE(*b->LockFile());
  });
  // The lock sits on the scheme's byte: a third, independent opener sees it.
  auto* dbf = static_cast<DbfArea*>(a.get());
  // The offsets depend on the table as well as on the scheme, so the geometry is filled from the
  // header of the open table.
  LockGeometry g{GetParam(), dbf->Header().header_len, dbf->Header().record_len, dbf->Header().production};
  auto probe = io::OsFiles().Open(file, io::OpenOptions{});
  ASSERT_TRUE(probe.ok());
  const LockRange r3 = RecordLock(g, 3);
  EXPECT_EQ((*probe)->Lock(r3.off, r3.len, io::LockKind::kExclusive, false).os_code(), io::kOsLockViolation);
  // Nobody holds record 5, so its byte must be free. This shows that the refusal above comes from
  // the byte of record 3 and not from a lock over the whole range.
  const LockRange r5 = RecordLock(g, 5);
  EXPECT_TRUE((*probe)->Lock(r5.off, r5.len, io::LockKind::kExclusive, false).ok());
  // The probe gives its byte back, since the file lock that a takes at the end could otherwise run
  // into it.
  EXPECT_TRUE((*probe)->Unlock(r5.off, r5.len).ok());

  ASSERT_TRUE(a->UnlockRecord(3).ok());
  OnOtherThread([&] {
    EXPECT_TRUE(*b->LockRecord(3, true));
    // the failed file lock above released b's record locks first, as the established drivers do
    EXPECT_EQ(b->LockList(), (std::vector<uint32_t>{3}));
  });
  // A file lock waits for no record lock of its own area but is refused while another holds one.
  EXPECT_FALSE(*a->LockFile());
  // b still holds record 3 from the block above; once it lets go, the same file lock that was just
  // refused is granted.
  OnOtherThread([&] { EXPECT_TRUE(b->UnlockAll().ok()); });
  EXPECT_TRUE(*a->LockFile());
  const LockRange fl = FileLock(g);
  // One byte at the start of the file-lock range is enough, because any overlap with a range held
  // exclusively is a conflict.
  EXPECT_EQ((*probe)->Lock(fl.off, 1, io::LockKind::kExclusive, false).os_code(), io::kOsLockViolation);
  OnOtherThread([&] { EXPECT_FALSE(*b->LockRecord(1, true)); });
}

// Each scheme runs as its own test with a readable suffix such as "/Clipper". kDefault is not
// among the values.
INSTANTIATE_TEST_SUITE_P(All, LockSchemes,
                         ::testing::Values(LockScheme::kClipper, LockScheme::kComix, LockScheme::kVfp,
                                           LockScheme::kHb32, LockScheme::kHb64, LockScheme::kClipper2),
                         [](const auto& info) { return SchemeName(info.param); });

// Checks the offset arithmetic alone, without opening a file. In most rows the record lock is the
// header byte plus the record number: 1000000000 + 5 = 1000000005. Vfp without a production index
// adds the record's place in the file instead: 162 + 4 * 23 = 254 = 0xFE, giving 0x400000FE. With
// one it counts down from the header byte: 0x7FFFFFFE - 5 = 0x7FFFFFF9.
TEST(LockOffsets, WorkedExample) {
  struct Case {
    LockScheme scheme;
    bool production;
    uint64_t record5, file_first, file_last, header;
  };
  const Case cases[] = {
      {LockScheme::kClipper, false, 1000000005ULL, 0x3B9ACA01ULL, 0x3B9ACA01ULL + 999999999ULL, 0x3B9ACA00ULL},
      {LockScheme::kHb32, false, 0xEE6B2805ULL, 0xEE6B2801ULL, 0xFFFFFFFFULL, 0xEE6B2800ULL},
      {LockScheme::kClipper2, false, 0xEE6B2805ULL, 0xEE6B2801ULL, 0xFFFFFFFFULL, 0xEE6B2800ULL},
      {LockScheme::kHb64, false, 0x7F00000000000005ULL, 0x7F00000000000001ULL, 0x7F000000FFFFFFFEULL,
       0x7F00000000000000ULL},
      {LockScheme::kVfp, false, 0x400000FEULL, 0x40000001ULL, 0x7FFFFFFDULL, 0x40000000ULL},
      {LockScheme::kVfp, true, 0x7FFFFFF9ULL, 0x77FFFFFFULL, 0x7FFFFFFDULL, 0x7FFFFFFEULL},
  };
  for (const Case& c : cases) {
    LockGeometry g{c.scheme, 162, 23, c.production};
    SCOPED_TRACE(int(c.scheme));
    EXPECT_EQ(RecordLock(g, 5).off, c.record5);
    EXPECT_EQ(FileLock(g).off, c.file_first);
    // file_last is inclusive, hence the minus one: the Clipper range starts at 0x3B9ACA01 and is
    // 999999999 bytes long.
    EXPECT_EQ(FileLock(g).off + FileLock(g).len - 1, c.file_last);
    EXPECT_EQ(HeaderLock(g).off, c.header);
  }
}

TEST(SharedTable, AppendsFromTwoThreadsNeverCollide) {
  TempDir dir;
  const std::string file = MakeTable(dir, "DBFCDX", 0);
  constexpr int kPerThread = 150;
  // Each worker opens an area of its own and tags its rows with (who, i). Two appends landing on
  // one record would lose a pair, so the total or the set of pairs would come out wrong.
  auto worker = [&](int who) {
    auto a = OpenOrDie("DBFCDX", file, true);
    ASSERT_NE(a, nullptr);
    for (int i = 1; i <= kPerThread; ++i) {
      ASSERT_TRUE(a->Append(true).ok());
      ASSERT_TRUE(a->PutValue(0, Value::Integer(who)).ok());
      ASSERT_TRUE(a->PutValue(1, Value::Integer(i)).ok());
      ASSERT_TRUE(a->UnlockAll().ok());
    }
    ASSERT_TRUE(a->Close().ok());
  };
  std::thread t1(worker, 1), t2(worker, 2);
  t1.join();
  t2.join();
  // An exclusive open succeeds only because both workers have closed their areas.
  auto a = OpenOrDie("DBFCDX", file, false);
  ASSERT_EQ(*a->RecCount(), 2u * kPerThread);
  std::set<std::pair<int64_t, int64_t>> seen;
  ASSERT_TRUE(a->GoTop().ok());
  for (; !a->Eof(); (void)a->Skip(1)) {
    Value who, seq;
    ASSERT_TRUE(a->GetValue(0, &who).ok());
    ASSERT_TRUE(a->GetValue(1, &seq).ok());
    // insert reports false for a pair already present, so a duplicated row fails here while a lost
    // one shows in the final size of 300.
    EXPECT_TRUE(seen.insert({who.AsInteger(), seq.AsInteger()}).second);
  }
  EXPECT_EQ(seen.size(), 2u * kPerThread);
}

TEST(SharedTable, EachAreaSeesTheOthersCommittedChanges) {
  TempDir dir;
  const std::string file = MakeTable(dir, "DBFNTX", 2);
  auto a = OpenOrDie("DBFNTX", file, true);
  std::unique_ptr<WorkArea> b;
  OnOtherThread([&] { b = OpenOrDie("DBFNTX", file, true); });
  ASSERT_TRUE(*a->LockRecord(2, true));
  ASSERT_TRUE(a->GoTo(2).ok());
  ASSERT_TRUE(a->PutValue(2, Value::String("changed by a")).ok());
  // Without a lock the change is refused with the established codes.
  OnOtherThread([&] {
    // Record 1 is locked by nobody, so the refusal comes from b holding no lock itself, not from a
    // conflict with a.
    ASSERT_TRUE(b->GoTo(1).ok());
    DbStatus st = b->PutValue(2, Value::String("no lock"));
    EXPECT_EQ(st.gen_code(), kEgUnlocked);
    EXPECT_EQ(st.sub_code(), kEdbfUnlocked);
  });
  ASSERT_TRUE(a->UnlockAll().ok());  // commits the record
  ASSERT_TRUE(a->Append(true).ok());
  ASSERT_TRUE(a->PutValue(2, Value::String("appended by a")).ok());
  ASSERT_TRUE(a->UnlockAll().ok());
  OnOtherThread([&] {
    // b was opened when the table had two records, so it has to pick up the new count rather than
    // rely on the one from its open.
    EXPECT_EQ(*b->RecCount(), 3u);
    Value v;
    ASSERT_TRUE(b->GoTo(2).ok());
    ASSERT_TRUE(b->GetValue(2, &v).ok());
    // TXT is 20 wide and comes back padded with blanks: 12 characters of text and 8 spaces.
    EXPECT_EQ(v.Str(), "changed by a        ");
    ASSERT_TRUE(b->GoBottom().ok());
    EXPECT_EQ(b->RecNo(), 3u);
    ASSERT_TRUE(b->GetValue(2, &v).ok());
    EXPECT_EQ(v.Str(), "appended by a       ");
  });
}

TEST(SharedTable, ExclusiveOpenIsRefusedWithNetErr) {
  TempDir dir;
  const std::string file = MakeTable(dir, "DBFCDX", 1);
  auto a = OpenOrDie("DBFCDX", file, true);
  OnOtherThread([&] {
    UseAreaInfo ui;
    ui.driver = "DBFCDX";
    ui.open.file = file;
    ui.open.shared = false;
    auto r = UseArea(ui);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().gen_code(), kEgOpen);
    EXPECT_EQ(r.status().sub_code(), kEdbfOpenDbf);
    EXPECT_EQ(r.status().os_code(), io::kOsSharingViolation);
    // neterr is read through Thread(), so it has to be checked on the thread that made the open.
    // The refused open sets it and the next successful one clears it.
    EXPECT_TRUE(Thread().neterr);
    ui.open.shared = true;  // a shared open is still allowed
    EXPECT_TRUE(UseArea(ui).ok());
    EXPECT_FALSE(Thread().neterr);
    // The shared open above left its area in this thread's table; unless it is closed, the
    // exclusive open below would be refused.
    EXPECT_TRUE(AreaTable::ForThread().CloseAll().ok());
  });
  ASSERT_TRUE(a->Close().ok());
  auto ex = OpenOrDie("DBFCDX", file, false);  // alone now: exclusive works
  EXPECT_NE(ex, nullptr);
  // ... and while it is held exclusively, a shared open is refused too.
  OpenInfo oi;
  oi.file = file;
  auto refused = OpenTable("DBFCDX", oi);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().os_code(), io::kOsSharingViolation);
}

TEST(CrashSafety, KilledAppenderLeavesAConsistentTable) {
  TempDir dir;
  const std::string file = MakeTable(dir, "DBFNTX", 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves only through _exit or the kill, so it never runs the parent's test code or
  // the destructor of dir, which it shares by the fork.
  if (pid == 0) {
    close(pipefd[0]);
    auto a = OpenOrDie("DBFNTX", file, true);
    for (int64_t i = 1;; ++i) {
      if (!a->Append(true).ok() || !a->PutValue(1, Value::Integer(i)).ok() || !a->UnlockAll().ok()) _exit(3);
      const uint32_t committed = static_cast<uint32_t>(i);
      // A number goes into the pipe only after its record is written and unlocked, so whatever the
      // parent reads is a lower bound for the table.
      if (write(pipefd[1], &committed, sizeof committed) != sizeof committed) _exit(4);
    }
  }
  // The parent must drop its copy of the write end, or the draining read after the kill would
  // never meet end of file and would block.
  close(pipefd[1]);
  uint32_t committed = 0, got = 0;
  while (committed < 300 && read(pipefd[0], &got, sizeof got) == sizeof got) committed = got;
  // SIGKILL cannot be caught, so the child gets no chance to flush or close. Numbers it sent
  // beyond the 300th are still in the pipe and are drained after waitpid.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  while (read(pipefd[0], &got, sizeof got) == sizeof got) committed = got;
  close(pipefd[0]);
  ASSERT_GE(committed, 300u);

  auto a = OpenOrDie("DBFNTX", file, true);
  ASSERT_NE(a, nullptr);
  auto* dbf = static_cast<DbfArea*>(a.get());
  const uint64_t size = std::filesystem::file_size(file);
  const uint32_t count = *a->RecCount();
  // The division is integral, so a tail shorter than one record does not count.
  EXPECT_EQ(count, (size - dbf->Header().header_len) / dbf->Header().record_len);
  EXPECT_GE(count, committed);
  EXPECT_LE(count, committed + 1);  // at most the append that was under way
  // Stops at committed: a further record may exist whose SEQ was not yet written when the child
  // died.
  for (uint32_t r = 1; r <= committed; ++r) {
    ASSERT_TRUE(a->GoTo(r).ok());
    Value v;
    ASSERT_TRUE(a->GetValue(1, &v).ok());
    ASSERT_EQ(v.AsInteger(), static_cast<int64_t>(r));
  }
}

}  // namespace
}  // namespace rilo::runtime::rdd::dbf

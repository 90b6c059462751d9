// The server's locks with default settings against another program that uses the same files
// with the drivers' default lock schemes: this test process opens the tables through our
// runtime with no scheme asked for (the driver's default, as the established drivers take it)
// while the shipped server serves them. Record, file and append locks exclude each other in
// both directions for every driver, a plain fcntl probe finds the server's locks at the
// offsets the established drivers use, and appends from both sides at once lose nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/work_area.h"
#include "local_tables.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

namespace rdd = runtime::rdd;

// One driver and where its default scheme puts a record lock and the file and append locks
// (the lock tables of the DBF format; a table without a production index).
struct DriverLocks {
  const char* driver;
  bool vfp;  // VFP scheme: the record's own offset plus 1 GiB; else CLIPPER: 1e9 + n
};

void PrintTo(const DriverLocks& d, std::ostream* os) { *os << d.driver; }

uint64_t RecordLockOffset(const DriverLocks& d, uint32_t recno, uint16_t header_len,
                          uint16_t record_len) {
  if (d.vfp) return 0x40000000ULL + header_len + uint64_t{recno - 1} * record_len;
  return 1000000000ULL + recno;
}
uint64_t FileLockOffset(const DriverLocks& d) { return d.vfp ? 0x40000001ULL : 1000000001ULL; }
uint64_t AppendLockOffset(const DriverLocks& d) { return d.vfp ? 0x40000000ULL : 1000000000ULL; }

// Whether another process holds a lock that conflicts with a write lock of len bytes at off.
bool HeldElsewhere(const fs::path& file, uint64_t off, uint64_t len) {
  const int fd = ::open(file.c_str(), O_RDWR);
  if (fd < 0) return false;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(off);
  fl.l_len = static_cast<off_t>(len);
  const bool held = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

class DefaultLocks : public ::testing::TestWithParam<DriverLocks> {
 protected:
  void SetUp() override {
    EnsureLocalDrivers();
    // Default settings: no LOCK_SCHEME line.
    server_ = std::make_unique<TableServer>(std::map<std::string, std::string>{},
                                            std::vector<std::string>{});
    ASSERT_TRUE(server_->running());
    c_ = server_->Login();
    ASSERT_NE(c_, nullptr);
    const std::string driver = GetParam().driver;
    table_ = "locks_" + driver;
    std::transform(table_.begin(), table_.end(), table_.begin(), ::tolower);
    auto made = c_->Request("N;" + table_ + ";;" + driver + ";0;;0;2;NAME;C;10;0;NUM;N;8;0;;1;;;");
    ASSERT_EQ(made.value_or("-").substr(0, 1), "+") << made.value_or("(none)");
    ASSERT_EQ(c_->Request("C;" + std::to_string(std::stoul(made->substr(1))) + ";").value_or(""),
              "++++");
    auto opened = c_->Request("O;" + table_ + ";;TF;;" + driver + ";1;");
    ASSERT_EQ(opened.value_or("-").substr(0, 1), "+") << opened.value_or("(none)");
    id_ = static_cast<uint32_t>(std::stoul(opened->substr(1)));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Ask("t", "1;0;0;").substr(0, 1), "+");
    ASSERT_EQ(Ask("k", "f"), "++++");
    file_ = server_->data() / (table_ + ".dbf");

    rdd::OpenInfo info;
    info.file = file_.string();
    info.alias = "OTHER";
    info.shared = true;  // and no lock scheme: the driver's default
    auto other = rdd::OpenTable(driver, info);
    ASSERT_TRUE(other.ok()) << other.status().gen_code() << "/" << other.status().sub_code();
    other_ = std::move(other).value();
    header_len_ = other_->Info().header_len;
    record_len_ = other_->Info().record_len;
  }
  void TearDown() override {
    if (other_) (void)other_->Close();
  }
  std::string Ask(const char* letter, const std::string& rest) {
    return c_->Request(std::string(letter) + ";" + std::to_string(id_) + ";" + rest)
        .value_or("(none)");
  }

  std::unique_ptr<TableServer> server_;
  std::unique_ptr<client::Connection> c_;
  std::string table_;
  fs::path file_;
  uint32_t id_ = 0;
  std::unique_ptr<rdd::WorkArea> other_;
  uint16_t header_len_ = 0, record_len_ = 0;
};

TEST_P(DefaultLocks, RecordLocksExcludeEachOtherInBothDirections) {
  const DriverLocks& d = GetParam();
  ASSERT_EQ(Ask("l", "r;3;").substr(0, 1), "+");
  EXPECT_TRUE(HeldElsewhere(file_, RecordLockOffset(d, 3, header_len_, record_len_), 1))
      << "the server's lock of record 3 sits where the established driver looks for it";
  auto theirs = other_->LockRecord(3, true);
  ASSERT_TRUE(theirs.ok());
  EXPECT_FALSE(*theirs) << "the server's record lock excludes the other program";

  auto mine = other_->LockRecord(5, true);
  ASSERT_TRUE(mine.ok() && *mine);
  EXPECT_EQ(Ask("l", "r;5;"), "-004") << "the other program's record lock excludes the server";
  ASSERT_TRUE(other_->UnlockRecord(5).ok());
  EXPECT_EQ(Ask("l", "r;5;").substr(0, 1), "+");
  EXPECT_EQ(Ask("k", "f"), "++++");
  EXPECT_FALSE(HeldElsewhere(file_, RecordLockOffset(d, 3, header_len_, record_len_), 1));
}

TEST_P(DefaultLocks, FileLocksExcludeEachOtherInBothDirections) {
  const DriverLocks& d = GetParam();
  ASSERT_EQ(Ask("l", "f;"), "++++");
  EXPECT_TRUE(HeldElsewhere(file_, FileLockOffset(d), 1));
  auto rec = other_->LockRecord(4, true);
  ASSERT_TRUE(rec.ok());
  EXPECT_FALSE(*rec) << "the server's file lock covers every record";
  auto file = other_->LockFile();
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(*file);
  ASSERT_EQ(Ask("k", "f"), "++++");

  auto mine = other_->LockFile();
  ASSERT_TRUE(mine.ok() && *mine);
  EXPECT_EQ(Ask("l", "f;"), "-004");
  EXPECT_EQ(Ask("l", "r;4;"), "-004");
  ASSERT_TRUE(other_->UnlockAll().ok());
  EXPECT_EQ(Ask("l", "r;4;").substr(0, 1), "+");
}

// The append lock is the header byte: while the other program holds it, the server's append
// waits, and it goes on when the byte is free again.
TEST_P(DefaultLocks, TheServersAppendWaitsForTheOtherProgramsAppendLock) {
  const DriverLocks& d = GetParam();
  const int fd = ::open(file_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(AppendLockOffset(d));
  fl.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &fl), 0);
  ASSERT_TRUE(c_->Send("t;" + std::to_string(id_) + ";1;0;0;"));
  EXPECT_FALSE(c_->Receive(400)) << "the append went on while the append lock was held";
  fl.l_type = F_UNLCK;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &fl), 0);
  ::close(fd);
  const std::string answer = c_->Receive(10000).value_or("(none)");
  EXPECT_EQ(answer, "+11;");
}

TEST_P(DefaultLocks, AppendsFromBothSidesAtOnceLoseNothing) {
  constexpr int kEach = 120;
  auto server_side = std::async(std::launch::async, [&] {
    int ok = 0;
    for (int i = 0; i < kEach; ++i) {
      const std::string name = "S" + std::to_string(i);
      const std::string values = Byte(1) + Counted(name);
      if (Ask("t", "1;1;0;" + values).substr(0, 1) == "+") ++ok;
    }
    return ok;
  });
  int mine = 0;
  for (int i = 0; i < kEach; ++i) {
    if (!other_->Append(true).ok()) continue;
    if (!other_->PutValue(0, runtime::Value::String("R" + std::to_string(i))).ok()) continue;
    if (other_->GoCold().ok()) ++mine;
  }
  ASSERT_TRUE(other_->UnlockAll().ok());
  EXPECT_EQ(server_side.get(), kEach);
  EXPECT_EQ(mine, kEach);
  ASSERT_EQ(Ask("k", "f"), "++++");

  auto count = other_->RecCount();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 10u + 2 * kEach);
  std::multiset<std::string> names;
  for (uint32_t r = 11; r <= *count; ++r) {
    ASSERT_TRUE(other_->GoTo(r).ok());
    runtime::Value v;
    ASSERT_TRUE(other_->GetValue(0, &v).ok());
    std::string s(v.Str());
    s.erase(s.find_last_not_of(' ') + 1);
    names.insert(s);
  }
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(names.count("S" + std::to_string(i)), 1u) << "server record " << i;
    EXPECT_EQ(names.count("R" + std::to_string(i)), 1u) << "runtime record " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, DefaultLocks,
                         ::testing::Values(DriverLocks{"DBFNTX", false}, DriverLocks{"DBFCDX", true},
                                           DriverLocks{"SIXCDX", true},
                                           DriverLocks{"DBFNSX", false}),
                         [](const auto& info) { return std::string(info.param.driver); });

// LOCK_SCHEME still chooses: with 5 (HB64) the server's record lock of an NSX table sits at
// 0x7F00000000000000 + n, where the default program does not look.
TEST(LockSchemeSetting, StillOverridesTheDriversDefault) {
  EnsureLocalDrivers();
  TableServer server({{"LOCK_SCHEME", "5"}}, {});
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_NE(c, nullptr);
  auto made = c->Request("N;hb64;;DBFNSX;0;;0;1;NAME;C;10;0;;1;;;");
  ASSERT_EQ(made.value_or("-").substr(0, 1), "+");
  ASSERT_EQ(c->Request("C;" + std::to_string(std::stoul(made->substr(1))) + ";").value_or(""),
            "++++");
  auto opened = c->Request("O;hb64;;TF;;DBFNSX;1;");
  ASSERT_EQ(opened.value_or("-").substr(0, 1), "+");
  const std::string id = std::to_string(std::stoul(opened->substr(1)));
  ASSERT_EQ(c->Request("t;" + id + ";1;0;0;").value_or("-").substr(0, 1), "+");
  ASSERT_EQ(c->Request("k;" + id + ";f").value_or(""), "++++");
  ASSERT_EQ(c->Request("l;" + id + ";r;1;").value_or("-").substr(0, 1), "+");
  const fs::path file = server.data() / "hb64.dbf";
  EXPECT_TRUE(HeldElsewhere(file, 0x7F00000000000000ULL + 1, 1));
  EXPECT_FALSE(HeldElsewhere(file, 1000000000ULL + 1, 1));
}

}  // namespace
}  // namespace rilo::testing

// Record and file locks against the real server with two connections, in the own-area mode and
// in the lending mode with SHARE_TABLES off and on: lock, unlock and is-locked of records and of
// the file, refusals while another connection holds a lock, locks that end with a close or a
// disconnect, and the byte-range locks of another program on the same file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/work_area.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

class LockRequests : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (!fs::is_directory(RILO_FIXTURE_DIR))
      GTEST_FAIL() << "fixture directory absent: " << RILO_FIXTURE_DIR;
    server_ = std::make_unique<TableServer>(GetParam().ini, std::vector<std::string>{"customers_cdx"});
    ASSERT_TRUE(server_->running());
    a_ = server_->Login();
    b_ = server_->Login();
    ASSERT_TRUE(a_ && b_);
    ida_ = Open(*a_, 1);
    idb_ = Open(*b_, 1);
    ASSERT_TRUE(ida_ && idb_);
  }
  bool OwnMode() const { return OwnAreas(GetParam()); }
  bool SharedDriver() const {
    auto it = GetParam().ini.find("SHARE_TABLES");
    return OwnMode() || (it != GetParam().ini.end() && it->second == "1");
  }
  // Opens customers_cdx in the given client area; the area id, 0 on failure.
  uint32_t Open(client::Connection& c, uint32_t area, const std::string& mode = "TF") {
    auto a = c.Request("O;customers_cdx;;" + mode + ";;;" + std::to_string(area) + ";");
    if (!a || a->empty() || (*a)[0] != '+') return 0;
    return static_cast<uint32_t>(std::stoul(a->substr(1)));
  }
  static std::string Req(char letter, uint32_t id, const std::string& rest) {
    return std::string(1, letter) + ";" + std::to_string(id) + ";" + rest;
  }
  std::string Ask(client::Connection& c, char letter, uint32_t id, const std::string& rest) {
    return c.Request(Req(letter, id, rest)).value_or("<none>");
  }
  // A record lock that is granted answers "+" and the record, marked as locked by this area.
  void ExpectLocked(const std::string& answer, uint32_t recno) {
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(answer[0], '+') << answer;
    auto recs = RecordsFrom(answer, 1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].recno, recno);
    EXPECT_EQ(recs[0].flags & 0x04, 0x04) << "the record is marked as locked by this area";
  }

  std::unique_ptr<TableServer> server_;
  std::unique_ptr<client::Connection> a_, b_;
  uint32_t ida_ = 0, idb_ = 0;
};

TEST_P(LockRequests, ARecordLockOfAnotherConnectionIsRefusedUntilItIsReleased) {
  ExpectLocked(Ask(*a_, 'l', ida_, "r;5;"), 5);
  EXPECT_EQ(Ask(*b_, 'l', idb_, "r;5;"), "-004");
  EXPECT_EQ(Ask(*a_, 'r', ida_, "5;"), "+T;");
  EXPECT_EQ(Ask(*b_, 'r', idb_, "5;"), "+F;") << "locks of others are not reported";
  ExpectLocked(Ask(*b_, 'l', idb_, "r;6;"), 6);
  EXPECT_EQ(Ask(*a_, 'l', ida_, "r;6;"), "-004");
  // Without a second channel the quiet unlock answer is sent as the answer.
  EXPECT_EQ(Ask(*a_, 'k', ida_, "r;5"), "++++");
  EXPECT_EQ(Ask(*a_, 'r', ida_, "5;"), "+F;");
  ExpectLocked(Ask(*b_, 'l', idb_, "r;5;"), 5);
  EXPECT_EQ(Ask(*b_, 'k', idb_, "r6"), "++++") << "the separator before the number is optional";
  ExpectLocked(Ask(*a_, 'l', ida_, "r;6;"), 6);
}

TEST_P(LockRequests, TheSameConnectionLockingTwiceHoldsOneLock) {
  ExpectLocked(Ask(*a_, 'l', ida_, "r;5;"), 5);
  ExpectLocked(Ask(*a_, 'l', ida_, "r;5;"), 5);
  EXPECT_EQ(Ask(*a_, 'k', ida_, "r;5"), "++++");
  EXPECT_EQ(Ask(*a_, 'r', ida_, "5;"), "+F;");
  ExpectLocked(Ask(*b_, 'l', idb_, "r;5;"), 5);
}

TEST_P(LockRequests, TheFileLockExcludesRecordLocksAndOtherFileLocks) {
  EXPECT_EQ(Ask(*a_, 'l', ida_, "f;"), "++++");
  EXPECT_EQ(Ask(*b_, 'l', idb_, "r;3;"), "-004");
  EXPECT_EQ(Ask(*b_, 'l', idb_, "f;"), "-004");
  EXPECT_EQ(Ask(*a_, 'l', ida_, "r;3;"), "-004") << "the holder needs no record locks";
  EXPECT_EQ(Ask(*a_, 'l', ida_, "f;"), "++++") << "held already";
  // With a record number the answer carries that record.
  auto with_record = Ask(*a_, 'l', ida_, "f;9;");
  ASSERT_EQ(with_record[0], '+') << with_record;
  auto recs = RecordsFrom(with_record, 1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].recno, 9u);
  EXPECT_EQ(Ask(*a_, 'k', ida_, "f"), "++++");
  ExpectLocked(Ask(*b_, 'l', idb_, "r;3;"), 3);
  EXPECT_EQ(Ask(*b_, 'k', idb_, "f"), "++++") << "unlock all of the area";
  EXPECT_EQ(Ask(*b_, 'r', idb_, "3;"), "+F;");
  EXPECT_EQ(Ask(*b_, 'l', idb_, "f;"), "++++");
  EXPECT_EQ(Ask(*a_, 'l', ida_, "f;"), "-004");
}

TEST_P(LockRequests, AnotherConnectionClosingTheTableKeepsTheFileLock) {
  EXPECT_EQ(Ask(*a_, 'l', ida_, "f;"), "++++");
  ASSERT_EQ(b_->Request("C;" + std::to_string(idb_) + ";").value_or(""), "++++");
  EXPECT_EQ(Ask(*a_, 'l', ida_, "r;3;"), "-004") << "the file is still locked by a";
  idb_ = Open(*b_, 2);
  ASSERT_NE(idb_, 0u);
  EXPECT_EQ(Ask(*b_, 'l', idb_, "r;3;"), "-004");
  EXPECT_EQ(Ask(*b_, 'l', idb_, "f;"), "-004");
  EXPECT_EQ(Ask(*a_, 'k', ida_, "f"), "++++");
  ExpectLocked(Ask(*b_, 'l', idb_, "r;3;"), 3);
}

TEST_P(LockRequests, NoFileLockWhileRecordLocksAreRegistered) {
  ExpectLocked(Ask(*a_, 'l', ida_, "r;2;"), 2);
  EXPECT_EQ(Ask(*a_, 'l', ida_, "f;"), "-004") << "the connection's own record lock blocks it";
  EXPECT_EQ(Ask(*b_, 'l', idb_, "f;"), "-004");
  EXPECT_EQ(Ask(*a_, 'k', ida_, "f"), "++++");
  EXPECT_EQ(Ask(*b_, 'l', idb_, "f;"), "++++");
}

TEST_P(LockRequests, CloseAndDisconnectReleaseTheLocks) {
  ExpectLocked(Ask(*a_, 'l', ida_, "r;5;"), 5);
  ASSERT_EQ(a_->Request("C;" + std::to_string(ida_) + ";").value_or(""), "++++");
  ExpectLocked(Ask(*b_, 'l', idb_, "r;5;"), 5);
  EXPECT_EQ(Ask(*b_, 'k', idb_, "f"), "++++");
  // The file lock ends with the close as well.
  ida_ = Open(*a_, 2);
  ASSERT_NE(ida_, 0u);
  EXPECT_EQ(Ask(*a_, 'l', ida_, "f;"), "++++");
  ASSERT_EQ(a_->Request("C;" + std::to_string(ida_) + ";").value_or(""), "++++");
  ExpectLocked(Ask(*b_, 'l', idb_, "r;7;"), 7);
  EXPECT_EQ(Ask(*b_, 'k', idb_, "f"), "++++");
  // And with the end of the connection (the server notices it a moment later).
  ida_ = Open(*a_, 3);
  ASSERT_NE(ida_, 0u);
  ExpectLocked(Ask(*a_, 'l', ida_, "r;8;"), 8);
  EXPECT_EQ(Ask(*a_, 'l', ida_, "r;9;")[0], '+');
  a_->Close();
  std::string answer;
  for (int i = 0; i < 250; ++i) {
    answer = Ask(*b_, 'l', idb_, "r;8;");
    if (answer != "-004") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ExpectLocked(answer, 8);
  ExpectLocked(Ask(*b_, 'l', idb_, "r;9;"), 9);
  EXPECT_EQ(Ask(*b_, 'l', idb_, "f;"), "-004") << "own record locks block the file lock";
  EXPECT_EQ(Ask(*b_, 'k', idb_, "f"), "++++");
  EXPECT_EQ(Ask(*b_, 'l', idb_, "f;"), "++++") << "nothing of the closed connection is left";
}

TEST_P(LockRequests, BadAndUnlockedRecords) {
  EXPECT_EQ(Ask(*a_, 'r', ida_, "4;"), "+F;") << "never locked";
  EXPECT_EQ(Ask(*a_, 'k', ida_, "r;4"), "++++") << "unlocking an unlocked record is harmless";
  EXPECT_EQ(Ask(*a_, 'k', ida_, "r;0"), "-002");
  EXPECT_EQ(Ask(*a_, 'k', ida_, "x"), "-002");
  EXPECT_EQ(Ask(*a_, 'r', ida_, "0;"), "-002");
  EXPECT_EQ(Ask(*a_, 'l', ida_, "r;0;"), "-004");
  EXPECT_EQ(Ask(*a_, 'l', ida_, "r;999999;"), "-001") << "beyond the last record";
  // Another connection's unlock does not release this connection's lock.
  ExpectLocked(Ask(*a_, 'l', ida_, "r;4;"), 4);
  EXPECT_EQ(Ask(*b_, 'k', idb_, "r;4"), "++++");
  EXPECT_EQ(Ask(*b_, 'k', idb_, "f"), "++++");
  EXPECT_EQ(Ask(*b_, 'l', idb_, "r;4;"), "-004");
  EXPECT_EQ(Ask(*a_, 'r', ida_, "4;"), "+T;");
}

TEST_P(LockRequests, TheUnlockIsQuietOnAConnectionWithASecondChannel) {
  client::SecondChannel channel;
  ASSERT_TRUE(channel.Attach("127.0.0.1", server_->Options().port + 1, a_->local_port()))
      << channel.error();
  ExpectLocked(Ask(*a_, 'l', ida_, "r;5;"), 5);
  ASSERT_TRUE(a_->Send(Req('k', ida_, "r;5")));
  // The next answer on the main connection is that of the next request.
  EXPECT_EQ(Ask(*a_, 'r', ida_, "5;"), "+F;");
  // A refused unlock goes out on the second channel.
  ASSERT_TRUE(a_->Send(Req('k', ida_, "r;0")));
  auto record = channel.Receive(3000);
  ASSERT_TRUE(record);
  EXPECT_NE(record->find("DBCMD;7;-2;"), std::string::npos) << *record;
}

TEST_P(LockRequests, AnExclusiveTableGrantsRecordLocksWithoutRecordingThem) {
  ASSERT_EQ(b_->Request("C;" + std::to_string(idb_) + ";").value_or(""), "++++");
  ASSERT_EQ(a_->Request("C;" + std::to_string(ida_) + ";").value_or(""), "++++");
  const uint32_t id = Open(*a_, 4, "FF");
  ASSERT_NE(id, 0u);
  auto answer = Ask(*a_, 'l', id, "r;3;");
  ASSERT_EQ(answer[0], '+') << answer;
  EXPECT_EQ(Ask(*a_, 'r', id, "3;"), "+F;");
  EXPECT_EQ(Ask(*a_, 'l', id, "f;"), "++++");
  EXPECT_EQ(Ask(*a_, 'k', id, "f"), "++++");
  EXPECT_EQ(Ask(*a_, 'l', id, "r;3;")[0], '+') << "the file lock is given back";
}

// A connection that opens the table a second time under another alias keeps working, and so do
// the others on the lent table (the work area is parked again after every request), and its end
// gives back the locks of both areas.
TEST_P(LockRequests, ASecondAliasOfTheSameTableLeavesItsAreaFree) {
  auto again = a_->Request("O;customers_cdx;SECOND;TF;;;2;").value_or("-");
  ASSERT_EQ(again[0], '+') << again;
  const uint32_t second = static_cast<uint32_t>(std::stoul(again.substr(1)));
  client::Options quick = server_->Options();
  quick.timeout_ms = 3000;
  client::Connection c;
  ASSERT_TRUE(c.Connect(quick));
  ASSERT_EQ(c.Login(client::LoginRequest{}).value_or("-")[0], '+');
  const uint32_t idc = Open(c, 1);
  ASSERT_NE(idc, 0u) << "the table's work area was not parked again";
  ExpectLocked(Ask(*a_, 'l', second, "r;11;"), 11);
  EXPECT_EQ(Ask(c, 'l', idc, "r;11;"), "-004");
  ExpectLocked(Ask(*b_, 'l', idb_, "r;12;"), 12);
  a_->Close();
  std::string answer;
  for (int i = 0; i < 100; ++i) {
    answer = Ask(c, 'l', idc, "r;11;");
    if (answer != "-004") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ExpectLocked(answer, 11);
}

// "mem:" tables keep their locks in the server's lists in every mode.
TEST_P(LockRequests, MemTablesLockThroughTheServersLists) {
  const std::string made =
      a_->Request("N;mem:locked;;DBFCDX;0;;0;1;NAME;C;10;0;;9;;dd.mm.yyyy;").value_or("-");
  ASSERT_EQ(made[0], '+') << made;
  const uint32_t created = static_cast<uint32_t>(std::stoul(made.substr(1)));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Ask(*a_, 'a', created, "1;0;0;").substr(0, 1), "+");
  ASSERT_EQ(a_->Request("C;" + std::to_string(created) + ";").value_or(""), "++++");
  auto open_mem = [&](client::Connection& c, uint32_t area) {
    auto o = c.Request("O;mem:locked;;TF;;;" + std::to_string(area) + ";").value_or("-");
    EXPECT_EQ(o[0], '+') << o;
    return o[0] == '+' ? static_cast<uint32_t>(std::stoul(o.substr(1))) : 0u;
  };
  const uint32_t ma = open_mem(*a_, 8), mb = open_mem(*b_, 8);
  ASSERT_TRUE(ma && mb);
  ExpectLocked(Ask(*a_, 'l', ma, "r;2;"), 2);
  EXPECT_EQ(Ask(*b_, 'l', mb, "r;2;"), "-004");
  EXPECT_EQ(Ask(*b_, 'r', mb, "2;"), "+F;");
  EXPECT_EQ(Ask(*a_, 'l', ma, "f;"), "-004") << "its own record lock is registered";
  EXPECT_EQ(Ask(*a_, 'k', ma, "f"), "++++");
  EXPECT_EQ(Ask(*a_, 'l', ma, "f;"), "++++");
  EXPECT_EQ(Ask(*b_, 'l', mb, "r;1;"), "-004");
  EXPECT_EQ(Ask(*b_, 'l', mb, "f;"), "-004");
  EXPECT_EQ(Ask(*a_, 'k', ma, "f"), "++++");
  ExpectLocked(Ask(*b_, 'l', mb, "r;1;"), 1);
}

// Locks of another program on the same file: the runtime's byte-range locks of this test
// process exclude the server's driver locks, and the server's exclude this process.
TEST_P(LockRequests, ByteRangeLocksOfAnotherProgramExcludeTheServers) {
  if (!SharedDriver()) GTEST_SKIP() << "the lending mode with SHARE_TABLES off opens exclusively";
  runtime::rdd::dbf::RegisterDbfDrivers();
  runtime::rdd::OpenInfo info;
  info.file = (server_->data() / "customers_cdx.dbf").string();
  info.alias = "OTHER";
  info.shared = true;
  info.lock_scheme = runtime::rdd::LockScheme::kVfp;  // the server's scheme for DBFCDX
  auto opened = runtime::rdd::OpenTable("DBF", info);
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<runtime::rdd::WorkArea> other = std::move(opened).value();
  auto mine = other->LockRecord(7, true);
  ASSERT_TRUE(mine.ok() && *mine);
  EXPECT_EQ(Ask(*a_, 'l', ida_, "r;7;"), "-004");
  EXPECT_EQ(Ask(*a_, 'l', ida_, "f;"), "-004");
  ExpectLocked(Ask(*a_, 'l', ida_, "r;8;"), 8);
  auto theirs = other->LockRecord(8, true);
  ASSERT_TRUE(theirs.ok());
  EXPECT_FALSE(*theirs) << "the server's lock excludes this program";
  ASSERT_TRUE(other->UnlockRecord(7).ok());
  ExpectLocked(Ask(*a_, 'l', ida_, "r;7;"), 7);
  (void)other->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LockRequests,
    ::testing::Values(Mode{"OwnAreas", {{"NO_SAVE_WA", "1"}}},
                      Mode{"LendingExclusive", {{"NO_SAVE_WA", "0"}, {"SHARE_TABLES", "0"}}},
                      Mode{"LendingShared", {{"NO_SAVE_WA", "0"}, {"SHARE_TABLES", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A lock another connection holds is waited for up to the time-out of the request: retried
// through the driver on an own work area, on a condition that every release signals on a lent
// one (which the waiter parks meanwhile, so that the holder can unlock).
class LockWait : public ::testing::TestWithParam<Mode> {};

TEST_P(LockWait, ALockHeldElsewhereIsWaitedForUntilReleasedOrTimedOut) {
  TableServer server(GetParam().ini, {"customers_cdx"});
  ASSERT_TRUE(server.running());
  auto a = server.Login();
  auto b = server.Login();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->Request("O;customers_cdx;;TF;;;1;").value_or("-")[0], '+');
  ASSERT_EQ(b->Request("O;customers_cdx;;TF;;;1;").value_or("-")[0], '+');
  ASSERT_EQ(a->Request("l;1;r;12;").value_or("-")[0], '+');
  EXPECT_EQ(b->Request("l;1;r;12;").value_or(""), "-004") << "no time-out: one attempt";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(b->Request("l;1;r;12;300").value_or(""), "-004");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  // Record lock: granted once the holder releases.
  ASSERT_TRUE(b->Send("l;1;r;12;20000"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(a->Request("g;1;12;").value_or("-").substr(0, 1), "+") << "the area is not held";
  ASSERT_EQ(a->Request("k;1;r;12").value_or(""), "++++");
  auto granted = b->Receive(15000);
  ASSERT_TRUE(granted);
  EXPECT_EQ((*granted)[0], '+') << *granted;
  EXPECT_EQ(RecordsFrom(*granted, 1).at(0).recno, 12u);
  // File lock: waits while another connection's record lock is registered.
  ASSERT_TRUE(a->Send("l;1;f;;20000"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(b->Request("k;1;r;12").value_or(""), "++++");
  EXPECT_EQ(a->Receive(15000).value_or(""), "++++");
}

INSTANTIATE_TEST_SUITE_P(Modes, LockWait, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

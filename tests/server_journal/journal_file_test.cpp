// The journal file: records read back byte by byte against the layout, the codec, refusals,
// rollover, the exclusive open, write failures and concurrent writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/bytes.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/journal/journal.h"
#include "support/temp_dir.h"

namespace rilo::server {
namespace {

using rilo::test::TempDir;
namespace fs = std::filesystem;

// These helpers build the expected bytes with the low byte first, so 0x0102 becomes 02 01. The
// length is given explicitly because numbers contain zero bytes, which would end a C string early.
std::string Le16(uint16_t v) {
  uint8_t b[2];
  base::StoreLe16(b, v);
  return std::string(reinterpret_cast<char*>(b), 2);
}
std::string Le32(uint32_t v) {
  uint8_t b[4];
  base::StoreLe32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}
std::string Le64(uint64_t v) {
  uint8_t b[8];
  base::StoreLe64(b, v);
  return std::string(reinterpret_cast<char*>(b), 8);
}

// The span only borrows the text, so the string behind it must live until the record has been
// written or the decoded fields have been compared.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each test gets its own directory and a journal configured for it. The journal is process-wide
// state, so TearDown clears its path again. Configuring a path creates no file: the file appears
// with the first record that is accepted.
class JournalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rilo_ResetOptions();
    ASSERT_TRUE(RILO_SETDIRBASE(dir_.path() + "/"));
    path_ = dir_.File("journal.log");
    rilo_JournalStart(path_);
  }
  void TearDown() override { rilo_JournalStart(""); }

  std::string Journal() const { return TempDir::Read(path_); }
  std::string MainLog() const { return TempDir::Read(dir_.File("rilodbx.log")); }

  // An update record of a table with two orders.
  static ACTIONSTRU Update(std::string_view data) {
    // The record borrows data, so a temporary string may be passed only when the record is written
    // in the same expression. Tests that keep the record use literals.
    ACTIONSTRU r;
    r.szTable = "data/cust.dbf";
    r.szDriver = "DBFCDX";
    r.szCdpage = "DE850";
    r.cAction = kActRecord;
    // The bytes of this number and of the time below all differ from their neighbours, so a
    // swapped byte order shows in the comparison.
    r.uiAreaID = 0x0102;
    r.uiUserStru = 7;
    r.ullTime = 0x0011223344556677ULL;
    // The count must equal the number of names in szOrders, and each name must end with a
    // semicolon, the last one too. The refusal tests break these rules one at a time.
    r.uiOrders = 2;
    r.szOrders = "cust.cdx;cust.cdx;";
    r.data = Bytes(data);
    return r;
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(JournalFileTest, RecordMatchesTheLayoutByteByByte) {
  ASSERT_TRUE(rilo_ActionWrite(Update("12;0;\x01\x02")));
  // The sign byte stands in a literal of its own because a hex escape takes every hex digit after
  // it, and the d and a of "data" would be read as part of it.
  std::string rest = std::string("\xEF") + "data/cust.dbf;DBFCDX;DE850;" + "R" + Le16(0x0102) +
                     Le16(7) + Le64(0x0011223344556677ULL) + Le32(7) + Le16(2) +
                     "cust.cdx;cust.cdx;" + "12;0;\x01\x02";
  // The leading length does not count its own four bytes. Here the sign takes 1, the names 27, the
  // fixed fields 19, the orders 18 and the data 7, so it says 72 and the file has 76 bytes.
  EXPECT_EQ(Journal(), Le32(static_cast<uint32_t>(rest.size())) + rest);
}

TEST_F(JournalFileTest, FormWithoutATableCarriesTheDriverOnly) {
  ACTIONSTRU r;
  r.szDriver = "DBFNTX";
  r.cAction = kActDrop;
  r.uiUserStru = 3;
  r.ullTime = 5;
  const std::string data = "old.dbf;;";
  r.data = Bytes(data);
  ASSERT_TRUE(rilo_ActionWrite(r));
  std::string rest =
      std::string("\xEF;DBFNTX;;D") + Le16(0) + Le16(3) + Le64(5) + Le32(9) + Le16(0) + data;
  EXPECT_EQ(Journal(), Le32(static_cast<uint32_t>(rest.size())) + rest);
}

TEST_F(JournalFileTest, CopiesCarryTheSecondAreaPart) {
  struct Case {
    char action;
    std::string_view tag;
    std::string second;
  };
  // The second-area part has four names, each ended by a semicolon. A copy without an order keeps
  // the first semicolon, so the target table stays in second place.
  const Case cases[] = {{kActTransfer, "BYNAME", "BYNAME;target.dbf;DBFCDX;EN;"},
                        {kActSort, "", ";target.dbf;DBFCDX;EN;"}};
  for (const Case& c : cases) {
    // The journal is stopped before its file is removed, so that the next start opens a new file.
    // Each case then compares a file holding exactly one record.
    rilo_JournalStart("");
    std::filesystem::remove(path_);
    rilo_JournalStart(path_);
    ACTIONSTRU r = Update("1;");
    r.cAction = c.action;
    r.uiOrders = 0;
    r.szOrders = "";
    r.szSecondTag = c.tag;
    r.szSecondTable = "target.dbf";
    r.szSecondDriver = "DBFCDX";
    r.szSecondCdpage = "EN";
    ASSERT_TRUE(rilo_ActionWrite(r));
    // The data length is 2, for "1;" alone. The second-area part lies between the order list and
    // the data and is covered only by the record's leading length.
    std::string rest = std::string("\xEF") + "data/cust.dbf;DBFCDX;DE850;" + c.action +
                       Le16(0x0102) + Le16(7) + Le64(0x0011223344556677ULL) + Le32(2) + Le16(0) +
                       c.second + "1;";
    EXPECT_EQ(Journal(), Le32(static_cast<uint32_t>(rest.size())) + rest) << c.action;
  }
}

TEST_F(JournalFileTest, RecordsAppendAndDecodeBack) {
  // The sizes cover no data, a single byte, and a length above 65535 that needs more than 16 bits.
  const std::string datas[] = {"", "a", std::string(70000, 'z')};
  for (const std::string& d : datas) ASSERT_TRUE(rilo_ActionWrite(Update(d)));
  const std::string file = Journal();
  std::span<const uint8_t> rest = Bytes(file);
  for (const std::string& d : datas) {
    ACTIONSTRU r;
    // The result is the number of bytes taken, including the leading length, so cutting that many
    // off the front leads to the next record. Zero means that no whole valid record stands there.
    const size_t n = rilo_ActionDecode(rest, &r);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(r.szTable, "data/cust.dbf");
    EXPECT_EQ(r.szDriver, "DBFCDX");
    EXPECT_EQ(r.szCdpage, "DE850");
    EXPECT_EQ(r.cAction, 'R');
    EXPECT_EQ(r.uiAreaID, 0x0102);
    EXPECT_EQ(r.uiUserStru, 7);
    EXPECT_EQ(r.ullTime, 0x0011223344556677ULL);
    EXPECT_EQ(r.uiOrders, 2);
    EXPECT_EQ(r.szOrders, "cust.cdx;cust.cdx;");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data.data()), r.data.size()), d);
    rest = rest.subspan(n);
  }
  EXPECT_TRUE(rest.empty());
}

TEST_F(JournalFileTest, DecodeRefusesDamagedRecords) {
  ASSERT_TRUE(rilo_ActionWrite(Update("12;")));
  // This one good record is the source of all the damaged copies; each copy changes a single byte,
  // so a refusal can have only that cause.
  const std::string good = Journal();
  ACTIONSTRU r;
  ASSERT_EQ(rilo_ActionDecode(Bytes(good), &r), good.size());
  // Every cut of the record is incomplete.
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_EQ(rilo_ActionDecode(Bytes(good).first(n), &r), 0u) << n;
  std::string bad_sign = good;
  // Offset 4 is the sign byte, the first one after the leading length.
  bad_sign[4] = '\xEE';
  EXPECT_EQ(rilo_ActionDecode(Bytes(bad_sign), &r), 0u);
  // A data length that does not match the record's length.
  std::string bad_len = good;
  // The sum is 4 + 1 + 27 + 1 + 2 + 2 + 8 = 45: length, sign, names, action, area, connection and
  // time.
  const size_t data_len_at = 4 + 1 + std::strlen("data/cust.dbf;DBFCDX;DE850;") + 1 + 2 + 2 + 8;
  // The low byte goes from 3, for "12;", to 9, while the leading length stays as it was, so the
  // two no longer agree.
  bad_len[data_len_at] = 9;
  EXPECT_EQ(rilo_ActionDecode(Bytes(bad_len), &r), 0u);
  // An order count larger than the names present.
  std::string bad_orders = good;
  // The order count follows the four bytes of the data length. Five names cannot be found, as only
  // three semicolons remain even when the one in the data is counted.
  bad_orders[data_len_at + 4] = 5;
  EXPECT_EQ(rilo_ActionDecode(Bytes(bad_orders), &r), 0u);
}

TEST_F(JournalFileTest, InvalidRecordsAreRefusedAndLogged) {
  struct Case {
    const char* what;
    ACTIONSTRU rec;
  };
  std::vector<Case> cases;
  ACTIONSTRU semi = Update("x");
  // A semicolon inside a name would shift every later name when the record is read back.
  semi.szTable = "a;b.dbf";
  cases.push_back({"separator in a name", semi});
  ACTIONSTRU count = Update("x");
  count.uiOrders = 3;
  cases.push_back({"order count", count});
  ACTIONSTRU unended = Update("x");
  // Only the last semicolon is missing, so the count of 2 no longer matches the ended names.
  unended.szOrders = "cust.cdx;cust.cdx";
  cases.push_back({"order list not ended", unended});
  // One character above the limit is the shortest name that must be refused. The string is
  // declared outside the record so that it lives until the writes below.
  const std::string long_name(kActionNameMax + 1, 'n');
  ACTIONSTRU longer = Update("x");
  longer.szDriver = long_name;
  cases.push_back({"name too long", longer});
  ACTIONSTRU second = Update("x");
  // An update has no second area in its layout, so a record that fills one in is refused and not
  // written without it.
  second.szSecondTable = "t.dbf";
  cases.push_back({"second area on an update", second});
  for (const Case& c : cases) EXPECT_FALSE(rilo_ActionWrite(c.rec)) << c.what;
  // The refusals come before anything reaches the disk: not even an empty journal was created.
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_NE(MainLog().find("ERROR ! rilo_ActionProtocol refused a record of action R"),
            std::string::npos);
}

TEST_F(JournalFileTest, NothingIsWrittenWhileJournallingIsOff) {
  // The switch keeps the configured path, which is why turning it on again below is enough to
  // write without a new start.
  rilo_SetActionProtocol(false);
  EXPECT_FALSE(rilo_ActionProtocolOn());
  EXPECT_FALSE(rilo_ActionWrite(Update("x")));
  EXPECT_FALSE(fs::exists(path_));
  rilo_SetActionProtocol(true);
  EXPECT_TRUE(rilo_ActionWrite(Update("x")));
  // Clearing the path turns journalling off as well, and the switch alone cannot bring it back.
  rilo_JournalStart("");
  EXPECT_FALSE(rilo_ActionProtocolOn());
  rilo_SetActionProtocol(true);  // without a configured file it stays off
  EXPECT_FALSE(rilo_ActionProtocolOn());
}

TEST_F(JournalFileTest, ClockIsJulianMillisecondsOfUtc) {
  // The same clock as the journal's: time() may run on a coarser one that lags behind it.
  const auto now_seconds = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  const time_t before = now_seconds();
  const uint64_t t = rilo_ActionTime();
  const time_t after = now_seconds();
  // A day has 86400000 milliseconds, so the division leaves the day number. 1970-01-01 is Julian
  // day 2440588, and a clock at 86400 seconds after it gives 2440589.
  const uint64_t day = t / 86400000ULL;
  EXPECT_EQ(day, 2440588ULL + static_cast<uint64_t>(before) / 86400ULL) << "Julian day";
  EXPECT_GE(t, kActionEpochMillis + static_cast<uint64_t>(before) * 1000ULL);
  // The seconds are cut off, not rounded, so the journal's time may lie up to 999 milliseconds
  // past the later reading. The bound is therefore the start of the next second.
  EXPECT_LT(t, kActionEpochMillis + (static_cast<uint64_t>(after) + 1) * 1000ULL);
}

TEST_F(JournalFileTest, RolloverRenamesToTheDatedNameAndStartsAFreshFile) {
  rilo_SetDebugLevel(1);
  ASSERT_TRUE(rilo_ActionWrite(Update("first")));
  const std::string first = Journal();
  // The rollover reports 1 on success and leaves no file under the configured path; the next write
  // creates it.
  ASSERT_EQ(rilo_ActionRollover(nullptr, true), 1);
  EXPECT_FALSE(fs::exists(path_));
  std::vector<std::string> rolled;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    const std::string f = e.path().filename().string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (f.rfind("rilodbx_", 0) == 0 && f != "rilodbx.log") rolled.push_back(f);
  }
  ASSERT_EQ(rolled.size(), 1u);
  // rilodbx_YYYYMMDD_hhmmss.log
  ASSERT_EQ(rolled[0].size(), std::strlen("rilodbx_20261227_191500.log"));
  // The prefix takes 8 characters and the date 8 more, so the underscore before the time is at
  // index 16.
  EXPECT_EQ(rolled[0].substr(16, 1), "_");
  EXPECT_EQ(TempDir::Read(dir_.File(rolled[0])), first);
  EXPECT_NE(MainLog().find("INFO: data-change-log: " + path_ + " --> " + dir_.File(rolled[0])),
            std::string::npos);
  ASSERT_TRUE(rilo_ActionWrite(Update("second")));
  ACTIONSTRU r;
  // The decoded data points into this string, so it must stay alive until the comparison below.
  const std::string fresh = Journal();
  ASSERT_EQ(rilo_ActionDecode(Bytes(fresh), &r), fresh.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data.data()), r.data.size()), "second");
  EXPECT_EQ(TempDir::Read(dir_.File(rolled[0])), first) << "a rolled file is not touched again";
}

TEST_F(JournalFileTest, RolloverFailures) {
  // No journal file yet.
  EXPECT_EQ(rilo_ActionRename(true), 0);
  // A dated file of that name already exists: it is never replaced.
  ASSERT_TRUE(rilo_ActionWrite(Update("live")));
  // The dated name holds the current second, and the clock may move on before the rename. Names
  // for this second and the next three are taken, so the rename meets an existing file even after
  // a short delay.
  const time_t now = ::time(nullptr);
  std::vector<std::string> taken;
  for (time_t t = now; t <= now + 3; ++t) {
    tm local{};
    localtime_r(&t, &local);
    // tm counts years from 1900 and months from 0, while the name needs calendar values. The names
    // are built from local time.
    const std::string name =
        rilo_ActionRolledName(dir_.path() + "/", local.tm_year + 1900, local.tm_mon + 1,
                              local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::ofstream(name) << "older";
    taken.push_back(name);
  }
  EXPECT_EQ(rilo_ActionRename(true), 0);
  for (const std::string& name : taken) EXPECT_EQ(TempDir::Read(name), "older");
  EXPECT_TRUE(fs::exists(path_));
  // The journal stays usable: the next record reopens the configured file.
  ASSERT_TRUE(rilo_ActionWrite(Update("more")));
  // Journalling off: the rollover succeeds without doing anything.
  rilo_SetActionProtocol(false);
  // Success here does not mean that a file was renamed: the journal is still in its place
  // afterwards.
  EXPECT_EQ(rilo_ActionRollover(nullptr, true), 1);
  EXPECT_TRUE(fs::exists(path_));
}

TEST(JournalNames, RolledNameAndTooLongDirectory) {
  EXPECT_EQ(rilo_ActionRolledName("/j/", 2026, 1, 2, 3, 4, 5), "/j/rilodbx_20260102_030405.log");
  TempDir dir;
  // The path grows by 11 characters a step until it has at least 250. With a slash and the 27
  // characters of the dated name that makes 278 or more, while the short name j.log can still be
  // opened.
  std::string deep = dir.path();
  while (deep.size() < 250) deep += "/dddddddddd";
  fs::create_directories(deep);
  rilo_JournalStart(deep + "/j.log");
  // The record carries nothing but its action, which shows that every name may be empty.
  ASSERT_TRUE(rilo_ActionWrite([] {
    ACTIONSTRU r;
    r.cAction = kActDrop;
    return r;
  }()));
  EXPECT_EQ(rilo_ActionRename(true), 0) << "directory plus dated name above 262 characters";
  EXPECT_TRUE(fs::exists(deep + "/j.log"));
  // This test runs without the fixture, so it must clear the process-wide path itself.
  rilo_JournalStart("");
}

TEST_F(JournalFileTest, AnotherHolderOfTheFileRefusesTheOpen) {
  ASSERT_TRUE(rilo_ActionWrite(Update("a")));
  // The journal gives up its own handle first; otherwise the lock taken below would fail against
  // it.
  rilo_JournalClose();
  const int other = ::open(path_.c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  // flock belongs to the opened file, not to the process, so a second open in this same process
  // conflicts just as another program would. LOCK_NB makes a conflict fail at once instead of
  // waiting.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(rilo_ActionWrite(Update("b")));
  EXPECT_NE(MainLog().find("ERROR ! rilo_ActionProtocol fail to open/create " + path_),
            std::string::npos);
  ::close(other);
  // Closing the descriptor released the lock. The failed open has not switched journalling off, so
  // the next write simply tries again.
  EXPECT_TRUE(rilo_ActionWrite(Update("c")));
}

TEST_F(JournalFileTest, FullDeviceIsLoggedAndReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  // This device can be opened, but every write to it fails for lack of space, so the failure comes
  // from the write and not from the open. The 0 in the expected line is the number of bytes
  // written.
  rilo_JournalStart("/dev/full");
  EXPECT_FALSE(rilo_ActionWrite(Update("lost")));
  EXPECT_NE(MainLog().find("ERROR ! rilo_ActionProtocol(/dev/full) fail to write into log 0 of"),
            std::string::npos);
}

TEST_F(JournalFileTest, ShortWriteIsCutOffAgain) {
  // Large enough that the main log's line still fits under the file-size limit below.
  ASSERT_TRUE(rilo_ActionWrite(Update(std::string(5000, 'w'))));
  const std::string before = Journal();
  // Let the file grow by only 10 more bytes: the next record is written short.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write return short or with an error.
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // The file has 5069 bytes, so the limit is 5079 and only 10 of the next record's 269 bytes fit.
  // Only the soft limit is lowered, because an ordinary process may raise that one again.
  small.rlim_cur = before.size() + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = rilo_ActionWrite(Update(std::string(200, 'q')));
  // The limit applies to every file of the process, so it is lifted before the checks, and the
  // result of the write is kept in a variable until then.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written);
  // Left in place, the 10 bytes would stand in front of the next record and stop a reader there.
  EXPECT_EQ(Journal(), before) << "the torn record is taken off the file";
  EXPECT_NE(MainLog().find("fail to write into log 10 of"), std::string::npos);
  ASSERT_TRUE(rilo_ActionWrite(Update("after")));
  const std::string file = Journal();
  std::span<const uint8_t> rest = Bytes(file);
  int records = 0;
  ACTIONSTRU r;
  while (size_t n = rilo_ActionDecode(rest, &r)) {
    rest = rest.subspan(n);
    ++records;
  }
  // These are the large record and the one written after the failure; the short one left no trace.
  EXPECT_EQ(records, 2);
  EXPECT_TRUE(rest.empty());
}

TEST_F(JournalFileTest, HardCommitStillWritesWholeRecords) {
  rilo_OptionsForStart().hard_commit = true;
  EXPECT_TRUE(rilo_ActionWrite(Update("synced")));
  rilo_OptionsForStart().hard_commit = false;
  ACTIONSTRU r;
  const std::string file = Journal();
  // Decoding takes the whole file, so the synced write left exactly one complete record.
  EXPECT_EQ(rilo_ActionDecode(Bytes(file), &r), file.size());
}

TEST_F(JournalFileTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread marks its records with its number plus one and fills them with its own letter,
    // so the reader can tell from the content alone whether two records were mixed.
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) {
        // Data sizes vary so that records of different threads would tear visibly.
        const std::string data =
            std::to_string(i) + ";" + std::string(1 + (i * 37) % 3000, 'a' + t);
        ACTIONSTRU r;
        r.szTable = "t.dbf";
        r.szDriver = "DBFCDX";
        r.cAction = kActRecord;
        r.uiUserStru = static_cast<uint16_t>(t + 1);
        r.data = Bytes(data);
        ASSERT_TRUE(rilo_ActionWrite(r));
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string file = Journal();
  std::span<const uint8_t> rest = Bytes(file);
  // Writers are numbered from 1, so slot 0 stays unused. Each slot holds the next record number
  // expected from that writer.
  std::vector<int> next(kThreads + 1, 0);
  int total = 0;
  ACTIONSTRU r;
  while (size_t n = rilo_ActionDecode(rest, &r)) {
    const std::string data(reinterpret_cast<const char*>(r.data.data()), r.data.size());
    const int t = r.uiUserStru;
    // The range is checked with ASSERT because the number is used as an index just below.
    ASSERT_GE(t, 1);
    ASSERT_LE(t, kThreads);
    // The conversion stops at the semicolon and so yields the record number in front of the
    // filler.
    const int i = std::stoi(data);
    EXPECT_EQ(i, next[t]++) << "records of one writer keep their order";
    // The filler is rebuilt from the record number. Record 100 has 1 + 3700 % 3000 = 701 letters,
    // and the letter is one lower than the writer's number suggests.
    EXPECT_EQ(data.substr(data.find(';') + 1),
              std::string(1 + (i * 37) % 3000, static_cast<char>('a' + t - 1)));
    rest = rest.subspan(n);
    ++total;
  }
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(total, kThreads * kRecords);
}

TEST_F(JournalFileTest, RolloverWhileOthersWriteLosesNoRecord) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&done] {
      for (int i = 0; i < kRecords; ++i) EXPECT_TRUE(rilo_ActionWrite(Update(std::to_string(i))));
      // A thread counts itself only after its last write, so the renaming loop below keeps going
      // while any thread may still be writing.
      done.fetch_add(1);
    });
  }
  // At most one rollover succeeds per second (the dated name is never reused); the others fail
  // and leave the journal in use.
  int rolled = 0;  // how many succeeded does not matter: no record may be lost
  while (done.load() < kThreads) rolled += rilo_ActionRename(true);
  for (auto& th : threads) th.join();
  int total = 0;
  // The threads have ended, so the records now lie still, spread over the dated files and perhaps
  // the live journal. Their order across files is not checked, only their sum.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    const std::string f = e.path().filename().string();
    if (f == "rilodbx.log") continue;
    const std::string file = TempDir::Read(e.path().string());
    std::span<const uint8_t> rest = Bytes(file);
    ACTIONSTRU r;
    while (size_t n = rilo_ActionDecode(rest, &r)) {
      rest = rest.subspan(n);
      ++total;
    }
    // Every file must decode to its end, which shows that a rename never falls inside a record.
    EXPECT_TRUE(rest.empty()) << f;
  }
  EXPECT_EQ(total, kThreads * kRecords);
}

}  // namespace
}  // namespace rilo::server

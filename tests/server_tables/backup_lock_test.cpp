// The backup lock in-process: real connection records with socket pairs in place of the main
// socket and the second channel, so that the notices can be read as the clients get them.
#include "server/tables/locks/backup_lock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/net/listener.h"
#include "server/core/options.h"
#include "server/core/user_stru.h"
#include "server/tables/table_registry.h"
#include "server/tables/tables_config.h"

namespace rilo::server {
namespace {

namespace fs = std::filesystem;

// One client as the server sees it: its record, and the client ends of its sockets.
struct Client {
  // Null once Close has run, which lets TearDown pass over clients that a test closed itself.
  USERSTRU* user = nullptr;
  // Both peers are the test's ends of the socket pairs, -1 while not open; the server's ends
  // belong to the record.
  int main_peer = -1;
  int channel_peer = -1;
};

// A notice as the second channel carries it: "----;2;DBCMD;code;value;name;info;...".
struct Notice {
  // Tells a start, wait or stop notice apart.
  int code = 0;
  // Negative, built from the notice number n as -(10 * n + 4).
  int value = 0;
  std::string info;
};

// Reads one frame, a 4-byte little-endian length and then the body. A timeout, a closed socket and
// a read error all give nullopt. Head and body each get the full timeout, so a call can take up to
// twice timeout_ms.
std::optional<std::string> ReadFrame(int fd, int timeout_ms) {
  std::string buf;
  auto read_n = [&](size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string out;
    while (out.size() < n) {
      // Recomputed on each round, so that data trickling in cannot stretch the wait beyond the
      // deadline.
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
      if (left <= 0) return std::optional<std::string>();
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return std::optional<std::string>();
      char c[4096];
      // Asks for no more than is still missing, so the start of a following frame stays in the
      // socket for the next call.
      const ssize_t got = read(fd, c, std::min(sizeof c, n - out.size()));
      if (got <= 0) return std::optional<std::string>();
      out.append(c, static_cast<size_t>(got));
    }
    return std::optional<std::string>(out);
  };
  auto head = read_n(4);
  if (!head) return std::nullopt;
  // The casts keep bytes above 127 from turning negative. The bytes 2C 01 00 00 give 44 + 256 =
  // 300.
  const uint32_t len = uint8_t((*head)[0]) | (uint8_t((*head)[1]) << 8) |
                       (uint8_t((*head)[2]) << 16) | (uint32_t(uint8_t((*head)[3])) << 24);
  return read_n(len);
}

// Gives nullopt both when nothing arrives in time and when the frame is no DBCMD record, so a test
// that expects silence cannot tell the two apart.
std::optional<Notice> ReadNotice(const Client& c, int timeout_ms = 3000) {
  auto frame = ReadFrame(c.channel_peer, timeout_ms);
  if (!frame) return std::nullopt;
  std::vector<std::string> f;
  size_t p = 0;
  while (p <= frame->size()) {
    size_t e = frame->find(';', p);
    // Only fields closed by a semicolon count; a tail without one is dropped.
    if (e == std::string::npos) break;
    f.push_back(frame->substr(p, e - p));
    p = e + 1;
  }
  if (f.size() < 7 || f[2] != "DBCMD") return std::nullopt;
  return Notice{std::atoi(f[3].c_str()), std::atoi(f[4].c_str()), f[6]};
}

// Runs the backup lock without a server process. Tests play the clients: they read notices from
// the channel peers and answer through rilo_BackupPause, while a call that has to wait for those
// answers runs on a second thread.
class BackupLock : public ::testing::Test {
 protected:
  void SetUp() override {
    rilo_AllocUsers(8);
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/rilo-backup-XXXXXX";
    dir_ = mkdtemp(tmpl);
    TablesConfig cfg;
    cfg.data_path = dir_.string();
    rilo_SetTablesConfig(cfg);
    rilo_TablesCreate(8);
    rilo_OptionsForStart().backup_info = true;
    rilo_OptionsForStart().backup_notice = "BACK-UP,WAITING";
    // Owner and server lock are state of the whole process and would outlive a test, so they are
    // reset here and again in TearDown.
    rilo_BackupReset();
    rilo_ServerLocked(-1);
    rilo_InstallBackupHooks();
  }
  void TearDown() override {
    // Resumed first, so that an owner's close does not wait for the paused.
    for (Client& c : clients_)
      if (c.user) rilo_BackupPause(c.user, 'F');
    // The connections go before the tables are released, since closing a user still works on the
    // server's state.
    for (Client& c : clients_) Close(c);
    rilo_TablesRelease();
    rilo_BackupReset();
    rilo_ServerLocked(-1);
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A connection record with a main socket, and a second channel unless told otherwise.
  Client& Connect(const char* program = "app", bool channel = true) {
    int m[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m), 0);
    Client c;
    c.user = rilo_InitUser(m[0]);
    EXPECT_NE(c.user, nullptr);
    c.main_peer = m[1];
    // The name matters: programs such as "console" and "console-admin" are treated as console
    // tools by the lock, "app" and "backup" as ordinary participants.
    std::snprintf(c.user->szExename, sizeof c.user->szExename, "%s", program);
    // Has to come before the push_back, which stores a copy of c.
    if (channel) OpenChannel(c);
    clients_.push_back(c);
    return clients_.back();
  }
  // Returns nothing because ASSERT_EQ can only be used in a void function. A test may also call it
  // later, for a client that connected without a channel.
  void OpenChannel(Client& c) {
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    c.user->hSocketErr = s[0];
    c.channel_peer = s[1];
  }
  // May be called twice: the pointer and both descriptors are reset, so the second call does
  // nothing.
  void Close(Client& c) {
    if (c.user) rilo_CloseUser(c.user);
    c.user = nullptr;
    if (c.main_peer >= 0) close(c.main_peer);
    if (c.channel_peer >= 0) close(c.channel_peer);
    c.main_peer = c.channel_peer = -1;
  }
  bool FlagFileExists() const { return fs::exists(dir_ / "backup.tsk"); }
  // Takes the backup lock for tool; other pauses when the start notice reaches it.
  void TakeWhileOtherPauses(Client& tool, Client& other) {
    // rilo_BackupLock blocks until the others have answered, so it needs its own thread while this
    // one plays the other client. The arguments after the user are take or release, the wait in
    // seconds and the notice number.
    auto attempt =
        std::async(std::launch::async, [&] { return rilo_BackupLock(tool.user, true, 5, 0); });
    // Reading the notice first makes sure that the attempt has begun before the pause is reported.
    // If an assertion fails here, the future's destructor still waits for the attempt, which its 5
    // second limit ends.
    ASSERT_TRUE(ReadNotice(other));
    rilo_BackupPause(other.user, 'T');
    ASSERT_EQ(attempt.get(), 1);
    ASSERT_EQ(rilo_BackupOwner(), tool.user->iUserStru);
  }
  // The codes of the notices that reach c until none comes for quiet_ms.
  static std::vector<int> NoticeCodes(const Client& c, int quiet_ms) {
    std::vector<int> codes;
    while (auto n = ReadNotice(c, quiet_ms)) codes.push_back(n->code);
    return codes;
  }

  fs::path dir_;
  std::deque<Client> clients_;  // references stay valid as clients are added
};

TEST_F(BackupLock, RefusalRuleSparesTheOwnerAndPausedConnections) {
  // Without notices the attempt has no answers to wait for and can be made on the test's own
  // thread.
  rilo_OptionsForStart().backup_info = false;
  Client& tool = Connect();
  Client& other = Connect();
  EXPECT_FALSE(rilo_BackupRefused(other.user)) << "no backup lock held";
  ASSERT_EQ(rilo_BackupLock(tool.user, true, 1, 0), 1);
  EXPECT_EQ(rilo_BackupOwner(), tool.user->iUserStru);
  // The result tells whether the lock is held after the call: 1 here, and 1 again below when a
  // stranger's release changes nothing.
  EXPECT_EQ(rilo_BackupLock(nullptr, false, 0, 0), 1) << "without a connection: a query";
  EXPECT_FALSE(rilo_BackupRefused(tool.user));
  EXPECT_TRUE(rilo_BackupRefused(other.user));
  EXPECT_TRUE(rilo_BackupPause(other.user, 'T'));
  EXPECT_FALSE(rilo_BackupRefused(other.user));
  EXPECT_TRUE(rilo_BackupPause(other.user, 'F'));
  EXPECT_TRUE(rilo_BackupRefused(other.user));
  // An unknown letter is reported as false.
  EXPECT_FALSE(rilo_BackupPause(other.user, 'Q'));
  EXPECT_FALSE(rilo_BackupRefused(nullptr));
  EXPECT_EQ(rilo_BackupLock(other.user, false, 0, 0), 1) << "not the owner, not paused";
  EXPECT_EQ(rilo_BackupOwner(), tool.user->iUserStru);
  EXPECT_EQ(rilo_BackupLock(tool.user, false, 0, 0), 0);
  EXPECT_EQ(rilo_BackupOwner(), -1);
  EXPECT_FALSE(rilo_BackupRefused(other.user));
  EXPECT_EQ(rilo_BackupLock(tool.user, false, 0, 0), 0) << "nothing held: the release is done";
}

TEST_F(BackupLock, WithoutBackupInfoTheOwnerWaitsUntilNoSharedTableHoldsALock) {
  rilo_OptionsForStart().backup_info = false;
  Client& tool = Connect();
  Connect();
  TableShape shape;
  TABLESTRU* table;
  {
    // The section ends with the braces, so the tables lock is free again before the backup calls
    // below, some of which run on other threads.
    TablesSection section(rilo_TablesLock());
    const int index = rilo_InitTable(1, "t.dbf", "DBFCDX", true, "E1", false, nullptr, shape, {});
    ASSERT_GE(index, 0);
    table = rilo_TableAt(static_cast<uint32_t>(index));
  }
  // Puts an entry for record 5 into the table's lock list, which is enough to make the table count
  // as active.
  rilo_ListInsertLocked(&table->LocksList, 5, 1);
  EXPECT_EQ(rilo_AnyoneActive(tool.user->iUserStru), 1);
  // The record lock stays: the wait ends and the lock is given up again.
  EXPECT_EQ(rilo_BackupLock(tool.user, true, 0, 0), 0);
  EXPECT_EQ(rilo_BackupOwner(), -1);
  // Released while the owner waits: granted. Meanwhile the others are refused already.
  std::promise<void> waiting;
  // The promise holds the record lock in place until the owner has been checked. Without it the
  // lock could be granted before the test sees the waiting state.
  std::thread releaser([&] {
    waiting.get_future().wait();
    rilo_ListRemoveLocked(&table->LocksList, 5);
  });
  auto attempt = std::async(std::launch::async, [&] { return rilo_BackupLock(tool.user, true, 5, 0); });
  // Looks for up to about a second, 500 times 2 ms, until the attempt has entered its owner.
  for (int i = 0; i < 500 && rilo_BackupOwner() < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(rilo_BackupOwner(), tool.user->iUserStru) << "the owner from the attempt's start";
  waiting.set_value();
  EXPECT_EQ(attempt.get(), 1);
  releaser.join();
  EXPECT_EQ(rilo_ServerLocked(0), 0) << "no server lock without BACKUP_INFO";
  // A file lock counts as well; the table lock of a table not shared does not.
  rilo_BackupLock(tool.user, false, 0, 0);
  table->pGlobe->bLocked = 1;
  EXPECT_EQ(rilo_AnyoneActive(tool.user->iUserStru), 1);
  // The file lock is still set, so the drop to 0 comes from the sharing flag alone.
  table->bShared = 0;
  EXPECT_EQ(rilo_AnyoneActive(tool.user->iUserStru), 0);
  table->pGlobe->bLocked = 0;
}

TEST_F(BackupLock, AConnectionWithoutSecondChannelRefusesTheLockUntilItOpensOne) {
  Client& tool = Connect("backup");
  Client& other = Connect("app", false);
  Connect("console-admin", false);  // a console tool needs no second channel
  // The client without a channel cannot be told to pause, so the attempt fails and has to undo
  // what it set up.
  EXPECT_EQ(rilo_BackupLock(tool.user, true, 1, 1), 0);
  EXPECT_EQ(rilo_ServerLocked(0), 0) << "the server lock is off again";
  EXPECT_EQ(rilo_BackupOwner(), -1);
  EXPECT_FALSE(FlagFileExists());
  OpenChannel(other);
  auto attempt = std::async(std::launch::async, [&] { return rilo_BackupLock(tool.user, true, 5, 1); });
  auto start = ReadNotice(other);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->code, kBackupNoticeStart);
  // Notice number 1 gives -(10 * 1 + 4) = -14.
  EXPECT_EQ(start->value, -14);
  EXPECT_EQ(start->info, "BACK-UP,WAITING");
  EXPECT_TRUE(FlagFileExists());
  EXPECT_EQ(rilo_ServerLocked(0), 1) << "new remote clients are refused meanwhile";
  EXPECT_TRUE(rilo_BackupPause(other.user, 'T'));
  EXPECT_EQ(attempt.get(), 1);
  EXPECT_EQ(rilo_BackupOwner(), tool.user->iUserStru);
  EXPECT_FALSE(rilo_BackupRefused(other.user)) << "paused connections may go on";
}

TEST_F(BackupLock, ReleaseWaitsForThePausedToResumeThenSendsStop) {
  Client& tool = Connect("backup");
  Client& other = Connect();
  auto attempt = std::async(std::launch::async, [&] { return rilo_BackupLock(tool.user, true, 5, 120); });
  auto start = ReadNotice(other);
  ASSERT_TRUE(start);
  // The number 120 passed above becomes 99, which gives -994.
  EXPECT_EQ(start->value, -(10 * 99 + 4)) << "the notice number is cut to 99";
  rilo_BackupPause(other.user, 'T');
  ASSERT_EQ(attempt.get(), 1);
  auto release = std::async(std::launch::async, [&] { return rilo_BackupLock(tool.user, false, 5, 0); });
  auto wait = ReadNotice(other);
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->code, kBackupNoticeWait);
  EXPECT_EQ(wait->value, -4);
  EXPECT_EQ(wait->info, "BACK-UP,WAITING");
  // Still pending after 200 ms, so the release really blocks and does not merely run late.
  EXPECT_EQ(release.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the release waits while the other is still paused";
  EXPECT_EQ(rilo_BackupOwner(), tool.user->iUserStru);
  rilo_BackupPause(other.user, 'F');
  EXPECT_EQ(release.get(), 0);
  // Read after the release has returned, as the stop notice is sent only once the paused client
  // has resumed.
  auto stop = ReadNotice(other);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, kBackupNoticeStop);
  EXPECT_EQ(rilo_BackupOwner(), -1);
  EXPECT_EQ(rilo_ServerLocked(0), 0);
  EXPECT_FALSE(FlagFileExists());
}

TEST_F(BackupLock, AnAttemptWhoseWaitEndsUnpausedReleasesEverything) {
  Client& tool = Connect("backup");
  Client& other = Connect();
  // Nobody answers and the wait is 0, so one call runs through the whole sequence of start, wait
  // and stop, all of which are then waiting in the channel.
  EXPECT_EQ(rilo_BackupLock(tool.user, true, 0, 0), 0);
  EXPECT_EQ(NoticeCodes(other, 500),
            (std::vector<int>{kBackupNoticeStart, kBackupNoticeWait, kBackupNoticeStop}));
  EXPECT_EQ(rilo_BackupOwner(), -1);
  EXPECT_EQ(rilo_ServerLocked(0), 0);
  EXPECT_FALSE(FlagFileExists());
}

TEST_F(BackupLock, ReadyCutsTheWaitShortButOnlyAllPausedGrant) {
  Client& tool = Connect("backup");
  Client& a = Connect();
  Client& b = Connect();
  // The 30 second wait is longer than the 20 seconds allowed below, so an attempt that ignored the
  // answers and sat out its time would fail the test.
  auto attempt = std::async(std::launch::async, [&] { return rilo_BackupLock(tool.user, true, 30, 0); });
  ASSERT_TRUE(ReadNotice(a));
  ASSERT_TRUE(ReadNotice(b));
  const auto t0 = std::chrono::steady_clock::now();
  rilo_BackupPause(a.user, 'T');
  rilo_BackupPause(b.user, 'X');  // b answers it will not pause
  // Not all paused: the attempt releases again and waits for a to resume.
  auto wait = ReadNotice(a);
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->code, kBackupNoticeWait);
  rilo_BackupPause(a.user, 'F');
  EXPECT_EQ(attempt.get(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  // The answer of b counts for this attempt only and is cleared when it ends.
  EXPECT_EQ(b.user->bBackupReady, 0);
  EXPECT_EQ(rilo_BackupOwner(), -1);
}

TEST_F(BackupLock, ASecondAttemptWhileOneRunsIsRefused) {
  Client& tool = Connect("backup");
  Client& second = Connect("backup2");
  Client& other = Connect();
  auto attempt = std::async(std::launch::async, [&] { return rilo_BackupLock(tool.user, true, 5, 0); });
  ASSERT_TRUE(ReadNotice(other));
  // Returns 0 at once, although the first attempt has already been entered as owner.
  EXPECT_EQ(rilo_BackupLock(second.user, true, 1, 0), 0);
  rilo_BackupPause(other.user, 'T');
  // The second tool takes part like any other client, so the first attempt is granted only when it
  // has paused too.
  rilo_BackupPause(second.user, 'T');
  EXPECT_EQ(attempt.get(), 1);
  // A result of 1 does not make the caller the owner, as the next line shows.
  EXPECT_EQ(rilo_BackupLock(second.user, true, 1, 0), 1) << "a lock is held: nothing changes";
  EXPECT_EQ(rilo_BackupOwner(), tool.user->iUserStru);
}

TEST_F(BackupLock, ConsoleToolsAreNotToldNorWaitedForAndMayRelease) {
  Client& tool = Connect("backup");
  Client& console = Connect("console");
  ASSERT_EQ(rilo_BackupLock(tool.user, true, 5, 0), 1) << "nobody else takes part";
  EXPECT_FALSE(ReadNotice(console, 200));
  EXPECT_TRUE(rilo_BackupRefused(console.user)) << "a console tool that did not pause";
  // An ordinary client that is neither owner nor paused cannot do this; there the same call
  // returns 1 and the lock stays.
  EXPECT_EQ(rilo_BackupLock(console.user, false, 0, 0), 0);
  EXPECT_EQ(rilo_BackupOwner(), -1);
  EXPECT_FALSE(ReadNotice(console, 200));
}

TEST_F(BackupLock, ReleaseWithWaitZeroDoesNotWaitForThePaused) {
  Client& tool = Connect("backup");
  Client& other = Connect();
  TakeWhileOtherPauses(tool, other);
  EXPECT_EQ(rilo_BackupLock(tool.user, false, 0, 0), 0);
  // Both notices are sent although the client never resumed; only the waiting between them is left
  // out.
  EXPECT_EQ(NoticeCodes(other, 300), (std::vector<int>{kBackupNoticeWait, kBackupNoticeStop}));
}

TEST_F(BackupLock, TheOwnersDisconnectEndsTheLock) {
  Client& tool = Connect("backup");
  Client& other = Connect();
  TakeWhileOtherPauses(tool, other);
  // The hook counts connections from 0 and the record from 1, so record 1 is reported as 0. With
  // no owner both give -1.
  EXPECT_EQ(rilo_AreaServiceHooks().backup_owner(), tool.user->iUserStru - 1);
  // The end of the connection waits (at most 20 s) until the paused one resumes.
  auto closing = std::async(std::launch::async, [&] { Close(tool); });
  auto wait = ReadNotice(other);
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->code, kBackupNoticeWait);
  rilo_BackupPause(other.user, 'F');
  closing.get();
  auto stop = ReadNotice(other);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, kBackupNoticeStop);
  EXPECT_EQ(rilo_BackupOwner(), -1);
  EXPECT_EQ(rilo_AreaServiceHooks().backup_owner(), -1);
  EXPECT_FALSE(rilo_BackupRefused(other.user));
}

TEST_F(BackupLock, PauseAnswerIsQuietOnAConnectionWithSecondChannel) {
  Client& plain = Connect("app", false);
  Client& with_channel = Connect();
  // No connection thread runs in this fixture, so the test's thread is entered as the one that
  // serves both records.
  plain.user->ulThreadID = rilo_ThreadId();
  with_channel.user->ulThreadID = rilo_ThreadId();
  rilo_BackupPauseAnswer(plain.user, "T");
  EXPECT_EQ(ReadFrame(plain.main_peer, 2000), "++++");
  EXPECT_EQ(plain.user->bBackupBusy, 1);
  rilo_BackupPauseAnswer(plain.user, "?");
  // An unknown letter is answered with an error.
  EXPECT_EQ(ReadFrame(plain.main_peer, 2000), "-004");
  rilo_BackupPauseAnswer(with_channel.user, "T");
  // With a second channel success is silent, so the pause can only be seen in the record; the two
  // reads below confirm that neither socket got an answer.
  EXPECT_EQ(with_channel.user->bBackupBusy, 1);
  EXPECT_FALSE(ReadFrame(with_channel.main_peer, 200));
  EXPECT_FALSE(ReadFrame(with_channel.channel_peer, 200));
}

}  // namespace
}  // namespace rilo::server

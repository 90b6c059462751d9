/*
 * Exercises the main log, the per-connection logs, reading logs back and the crash reports, by
 * writing into a temporary directory and comparing the bytes found there. The fixture resets the
 * options and points the log directory at that folder, which has to happen before anything is
 * logged because the file paths are built from both. Crash cases run in a child process through
 * EXPECT_EXIT; the child leaves its report in the shared directory and the parent reads it after
 * the exit. Hooks stand in for a live connection. They are global, so a test that sets them in the
 * parent process clears them again.
 */
#include "server/core/logs.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <regex>
#include <thread>
#include <vector>

#include "runtime/lang/call_stack.h"
#include "server/core/crash.h"
#include "server/core/hooks.h"
#include "server/core/net/dispatcher.h"
#include "server/core/net/net_settings.h"
#include "server/core/user_stru.h"
#include "support/temp_dir.h"

namespace rilo::server {
namespace {

using rilo::test::TempDir;

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rilo_ResetOptions();
    ASSERT_TRUE(RILO_SETDIRBASE(dir_.path() + "/"));
  }
  // Reads the file anew on each call, so a test that keeps the result in a local holds a snapshot
  // from that moment.
  std::string MainLog() { return TempDir::Read(dir_.File("rilodbx.log")); }
  TempDir dir_;
};

// The second argument selects how the text is taken: 0 writes it as it stands, -1 treats it as a
// printf format with arguments, and a positive number is a length, so 5 keeps only "ERROR" of
// "ERROR and more".
TEST_F(LogsTest, MainLogLineFormat) {
  rilo_WriteLog(0, "INFO: plain");
  rilo_WriteLog(-1, "INFO: %s=%d", "n", -5);
  rilo_WriteLog(5, "ERROR and more");
  WRLOG("from start-up");
  const std::string log = MainLog();
  const std::regex line(R"((\d\d)\.(\d\d)\.(\d{4}) \d\d:\d\d:\d\d (.*)\r\n)");
  std::vector<std::string> texts;
  // The iterator skips text that does not match, so a malformed line shows up as a missing entry
  // in texts and fails the comparison below.
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    EXPECT_LE(std::stoi((*it)[1]), 12);  // month first
    EXPECT_LE(std::stoi((*it)[2]), 31);
    texts.push_back((*it)[4]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"INFO: plain", "INFO: n=-5", "ERROR",
                                             "      from start-up"}));
}

// The writer ends a line with CR LF itself. It first removes one line end from the caller's text,
// either CR LF or a single LF, so "a\r\n" does not produce an empty line.
TEST_F(LogsTest, OneTrailingLineEndIsDropped) {
  rilo_WriteLog(0, "a\r\n");
  rilo_WriteLog(0, "b\n\n");
  rilo_WriteLog(0, "c\r");
  const std::string log = MainLog();
  EXPECT_NE(log.find(" a\r\n"), std::string::npos);
  EXPECT_EQ(log.find(" a\r\n\r\n"), std::string::npos);
  EXPECT_NE(log.find(" b\n\r\n"), std::string::npos);  // LF LF loses only the last LF
  EXPECT_NE(log.find(" c\r\r\n"), std::string::npos);  // a lone CR stays
}

TEST_F(LogsTest, FormattedLinesAreCut) {
  const std::string big(3000, 'x');
  rilo_WriteLog(-1, "%s", big.c_str());
  const std::string log = MainLog();
  // The stamp takes 20 bytes: 10 for the date, a space, 8 for the time and another space. The
  // closing CR LF adds 2, and the 3000 formatted characters are cut to kLogFormatMax.
  EXPECT_EQ(log.size(), 20 + kLogFormatMax + 2);
}

TEST_F(LogsTest, LinesOfConcurrentWritersNeverMix) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Letter and length both depend on the thread: thread 0 writes 100 times 'a', thread 3
      // writes 250 times 'd'. A line made of two writers' pieces would therefore have the wrong
      // letters or the wrong length.
      const std::string body(100 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) rilo_WriteLog(-1, "T%d %s", t, body.c_str());
    });
  }
  // All writers must have finished before the file is read, or the count would depend on timing.
  for (auto& th : threads) th.join();
  const std::string log = MainLog();
  const std::regex line(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d T(\d) ([a-d]+)\r\n)");
  int count = 0;
  size_t covered = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    const int t = std::stoi((*it)[1]);
    EXPECT_EQ((*it)[2].str(), std::string(100 + t * 50, static_cast<char>('a' + t)));
    covered += it->length();
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  // The matched lengths add up to the file size only if no stray bytes lie between the lines,
  // which the count alone would not show.
  EXPECT_EQ(covered, log.size());
}

// The number in the file name is padded to the digit count of users_max: 99 gives two digits, 1000
// gives four and 9 gives one. Number -1 selects the main log.
TEST_F(LogsTest, ConnectionLogNamesFollowMaximum) {
  EXPECT_EQ(rilo_LogFileName(5), dir_.File("rilodbx_05.log"));  // default maximum 99
  rilo_OptionsForStart().users_max = 1000;
  EXPECT_EQ(rilo_LogFileName(5), dir_.File("rilodbx_0005.log"));
  rilo_OptionsForStart().users_max = 9;
  EXPECT_EQ(rilo_LogFileName(5), dir_.File("rilodbx_5.log"));
  EXPECT_EQ(rilo_LogFileName(-1), dir_.File("rilodbx.log"));
}

TEST_F(LogsTest, ConnectionLogFormatAndCallerLookup) {
  // Slots count from 1 while file names count from 0, so slot 6 writes to rilodbx_05.log.
  rilo_WriteSlotLog(6, -1, "AUDIT %s", "open");
  const std::string log = TempDir::Read(dir_.File("rilodbx_05.log"));
  EXPECT_TRUE(
      std::regex_match(log, std::regex(R"(\d\d\.\d\d \d\d:\d\d:\d\d\.\d{3} AUDIT open\r\n)")))
      << log;
  // Without a caller connection nothing is written.
  rilo_WriteUserLog(nullptr, 0, "lost");
  // With one, its slot's log.
  rilo_Hooks().current_user = [] { return reinterpret_cast<USERSTRU*>(0x10); };
  // This lambda ignores its argument, so the made-up pointer from current_user needs no object
  // behind it here. Slot 3 leads to rilodbx_02.log.
  rilo_Hooks().user_slot = [](const USERSTRU*) { return 3; };
  rilo_WriteUserLog(nullptr, 0, "found");
  WUSLOG("indented");
  // The hooks outlive this test. A current_user left in place would make the next SetUp look like
  // a connection thread, and RILO_SETDIRBASE refuses those.
  rilo_Hooks().current_user = nullptr;
  rilo_Hooks().user_slot = nullptr;
  const std::string log2 = TempDir::Read(dir_.File("rilodbx_02.log"));
  EXPECT_NE(log2.find(" found\r\n"), std::string::npos);
  EXPECT_NE(log2.find("       indented\r\n"), std::string::npos);
  EXPECT_EQ(log2.find("lost"), std::string::npos);
  // The first call removes the file; the second returns false because nothing is left to delete.
  EXPECT_TRUE(rilo_DeleteUserLog(3));
  EXPECT_FALSE(rilo_DeleteUserLog(3));
}

// The result starts with '+' followed by the log text, or is just "-" when there is no log to
// read. Writing takes the slot counted from 1 and reading takes the connection counted from 0, so
// slot 1 is read back as 0.
TEST_F(LogsTest, ReadBackLastLines) {
  for (int i = 1; i <= 10; ++i) rilo_WriteSlotLog(1, -1, "line %d", i);
  std::string three = rilo_ReadLog(0, 3);
  ASSERT_EQ(three[0], '+');
  // The pattern admits just three lines, numbered 8 to 10, so a partial line at the start of the
  // returned tail would fail it.
  EXPECT_TRUE(std::regex_match(three, std::regex(R"(\+(\S+ \S+ line (8|9|10)\r\n){3})"))) << three;
  EXPECT_EQ(three.find("line 7"), std::string::npos);

  rilo_WriteSlotLog(2, 0, "one");
  rilo_WriteSlotLog(2, 0, "two");
  std::string both = rilo_ReadLog(1, 5);
  // Asking for 5 lines of a log that has 2 returns the whole file, and so does a count of 0 on the
  // next line.
  EXPECT_EQ(both, "+" + TempDir::Read(dir_.File("rilodbx_01.log")));
  EXPECT_EQ(rilo_ReadLog(1, 0), both);
  EXPECT_EQ(rilo_ReadLog(42, 3), "-");
  rilo_WriteLog(0, "main");
  EXPECT_EQ(rilo_ReadLog(-1, 1), "+" + MainLog());
}

TEST_F(LogsTest, MissingDirectoryWritesNothing) {
  // The directory name is accepted although nothing exists there. Later writes are dropped
  // silently, and the read reports "-".
  ASSERT_TRUE(RILO_SETDIRBASE(dir_.File("absent") + "/"));
  rilo_WriteLog(0, "nowhere");
  rilo_WriteSlotLog(1, 0, "nowhere");
  EXPECT_EQ(rilo_ReadLog(-1, 1), "-");
}

// The crash report names the module functions the failing thread was running.
TEST_F(LogsTest, CrashReportListsTheRuntimeCallStack) {
  const std::string crash = dir_.File("rilodb_crashf.log");
  // The statement runs in a child process, so the hook, the handler and the call frames set there
  // do not reach the parent. Exit code 1 shows that the handler ended the process itself instead
  // of letting the signal kill it.
  EXPECT_EXIT(
      {
        rilo_Hooks().call_stack_lines = &runtime::WriteCallStack;
        rilo_InstallCrashHandler();
        runtime::ScopedCallFrame outer("MAIN_LOOP", "riloudf.hrb");
        outer.SetLine(12);
        runtime::ScopedCallFrame inner("SUMUP", "riloudf.hrb");
        inner.SetLine(40);
        raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(1), "");
  const std::string report = TempDir::Read(crash);
  // The innermost frame comes first, and the number in brackets is the last one given to SetLine
  // for that frame.
  EXPECT_NE(report.find("Called from SUMUP(40) in riloudf.hrb\nCalled from MAIN_LOOP(12) in riloudf.hrb\n"),
            std::string::npos)
      << report;
}

// The crash report is written from the fatal-signal handler of a child process.
TEST_F(LogsTest, CrashReportOnFatalSignal) {
  const std::string crash = dir_.File("rilodb_crashf.log");
  EXPECT_EXIT(
      {
        rilo_InstallCrashHandler();
        raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(1), "");
  const std::string report = TempDir::Read(crash);
  // The crash stamp puts the year first and carries milliseconds, unlike the month-first stamp of
  // the main log.
  EXPECT_TRUE(std::regex_search(
      report, std::regex(R"(^Breakdown at: \d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d{3}\n)")))
      << report;
  EXPECT_NE(report.find("Unrecoverable error 11: Fatal signal SIGSEGV \n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("\n" + std::string(72, '-') + "\n"), std::string::npos);
  EXPECT_NE(report.find("Native call stack:\n"), std::string::npos);
  EXPECT_EQ(report.substr(report.size() - 2), "\n\n");
  // A crash also leaves a marker line in the main log, besides the separate report.
  EXPECT_NE(MainLog().find("!!!!! rilo_errInternal !!!!!\r\n"), std::string::npos);
}

// Crashes as a connection of program SALES at 127.0.0.1 (host desk7, slot 3) whose last
// request is `last`, standing on a table named "orders.dbf".
[[noreturn]] void CrashAsConnection(bool with_buffer, const char* last) {
  // Static storage lets the captureless hook below return the address of user, and keeps the data
  // alive while the signal handler reads it.
  static USERSTRU user;
  static char addr[] = "127.0.0.1";
  static char host[] = "desk7";
  static uint8_t buffer[16];
  user.szAddr = addr;
  user.szNetname = host;
  std::snprintf(user.szExename, sizeof user.szExename, "SALES");
  std::snprintf(user.szLastCmd, sizeof user.szLastCmd, "%s", last);
  // Slot 3 appears in the report as "connection 2", since the report counts from 0.
  user.iUserStru = 3;
  user.pBuffer = with_buffer ? buffer : nullptr;
  rilo_Hooks().current_user = [] { return &user; };
  rilo_Hooks().crash_user_lines = &rilo_CrashUserLines;
  rilo_Hooks().crash_table_line = [](const USERSTRU*, char* out, size_t cap) -> size_t {
    return size_t(std::snprintf(out, cap, "Table: orders.dbf\n"));
  };
  rilo_InstallCrashHandler();
  raise(SIGSEGV);
  // Reached only if raise returns. Status 3 differs from the expected 1, so a handler that did not
  // end the process makes the test fail.
  _exit(3);
}

// The report names the connection, its request (as the management list shows it) and its
// table; a connection without a receive buffer has no request line.
TEST_F(LogsTest, CrashReportNamesTheConnectionItsRequestAndItsTable) {
  struct Case {
    bool buffer;
    const char* last;
    const char* lines;
  };
  // The first letter of the request chooses the word shown, so "O;" becomes "open", and an empty
  // request gives "? <>". The third case has a request but no buffer, and its Command line is left
  // out.
  const Case cases[] = {
      {true, "O;sales/orders.dbf;", "User: 127.0.0.1 desk7 SALES  connection 2\n"
                                    "Command: open <O;sales/orders.dbf;>\nTable: orders.dbf\n"},
      {true, "", "User: 127.0.0.1 desk7 SALES  connection 2\nCommand: ? <>\nTable: orders.dbf\n"},
      {false, "P;", "User: 127.0.0.1 desk7 SALES  connection 2\nTable: orders.dbf\n"},
  };
  for (const Case& c : cases) {
    const std::string crash = dir_.File("rilodb_crashf.log");
    // Removing the old report keeps text written by an earlier child from satisfying the search
    // for this case.
    std::remove(crash.c_str());
    EXPECT_EXIT(CrashAsConnection(c.buffer, c.last), ::testing::ExitedWithCode(1), "");
    const std::string report = TempDir::Read(crash);
    // Searching for the dashes together with the lines also proves that the connection block
    // follows directly after the separator.
    EXPECT_NE(report.find(std::string(72, '-') + "\n" + c.lines), std::string::npos)
        << c.last << "\n" << report;
  }
}

TEST_F(LogsTest, CrashUserLinesStayInsideTheirBuffer) {
  USERSTRU user;
  char addr[] = "127.0.0.1";
  uint8_t buffer[4];
  user.szAddr = addr;
  user.pBuffer = buffer;
  user.iUserStru = 1;
  std::snprintf(user.szLastCmd, sizeof user.szLastCmd, "P;");
  char out[24];
  // Filling the buffer with 'x' makes sure that the zero found at out[n] was written by the call.
  std::memset(out, 'x', sizeof out);
  const size_t n = rilo_CrashUserLines(&user, out, sizeof out);
  EXPECT_EQ(n, sizeof out - 1);
  // Host and program name are empty, which leaves four spaces after the address: 6 + 9 + 4 + 4
  // characters make 23, the most that fits in 24 bytes with the terminator.
  EXPECT_EQ(std::string(out, n), std::string("User: 127.0.0.1    conn"));
  EXPECT_EQ(out[n], '\0');
  // With no capacity there is no room even for the terminator, so the result is 0.
  EXPECT_EQ(rilo_CrashUserLines(&user, out, 0), 0u);
}

TEST_F(LogsTest, SecondFailureGoesToCurrentDirectory) {
  const std::string cwd_file = dir_.File("rilodbx_crash.log");
  // The directory change happens in the child only, so the parent's current directory stays as it
  // was.
  EXPECT_EXIT(
      {
        if (chdir(dir_.path().c_str()) != 0) _exit(3);
        // The crash report's connection lines fault: a failure while the report is written.
        rilo_Hooks().current_user = [] { return reinterpret_cast<USERSTRU*>(0x10); };
        rilo_Hooks().crash_user_lines = [](const USERSTRU*, char*, size_t) -> size_t {
          raise(SIGBUS);
          return 0;
        };
        rilo_InstallCrashHandler();
        rilo_FatalError(9001, "first", "p1", "p2");
      },
      ::testing::ExitedWithCode(1), "");
  // The failure inside the hook goes to its own file in the current directory, as one line without
  // stamp or call stack.
  EXPECT_EQ(TempDir::Read(cwd_file), "Unrecoverable error 7: Fatal signal SIGBUS \n");
  // The first error had already reached the regular report before the hook failed, so it is not
  // lost. Its two parameters follow the message, separated by spaces.
  EXPECT_NE(
      TempDir::Read(dir_.File("rilodb_crashf.log")).find("Unrecoverable error 9001: first p1 p2\n"),
      std::string::npos);
}

}  // namespace
}  // namespace rilo::server

/*
 * Tests the start, stop and reload paths at two levels. The first group calls STARTSERVER and MAIN
 * inside the test process, with ini files that make the start fail its checks or with a hook in
 * place of the network, and reads the result from rilo_ErrorLevel and the log. The second group
 * runs the built programs as child processes and checks exit status, output and log. Error level,
 * ini name, hooks and current directory are process-wide, so the in-process tests must set them
 * before use and put back what would outlive them.
 */
#include "server/core/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "server/core/hooks.h"
#include "server/core/options.h"
#include "support/temp_dir.h"
#include "server/core_start/program_fixture.h"

extern char** environ;

namespace rilo::server {
namespace {

using rilo::test::TempDir;

// ---- in-process: the checks before anything is applied ----

class StartServerTest : public ::testing::Test {
 protected:
  // The program directory and the base directory are both dir_, so bare ini names are looked up
  // where Ini writes them. The ini name is set again because a test that applies another word
  // would leave it behind.
  void SetUp() override {
    rilo_ResetOptions();
    rilo_SetErrorLevel(0);
    rilo_SetProgramDir(dir_.path());
    ASSERT_TRUE(RILO_SETDIRBASE(dir_.path() + "/"));
    rilo_ApplyIniName("rilodb");
  }
  // The hook would otherwise stay installed and swallow the messages of later tests.
  void TearDown() override { rilo_Hooks().send_message = nullptr; }
  void Ini(const std::string& name, const std::string& main_keys) {
    // LOGPATH points at dir_, so what is logged after it is read lands in the file that MainLog
    // reads.
    dir_.Write(name, "[MAIN]\nLOGPATH=" + dir_.path() + "\n" + main_keys);
  }
  std::string MainLog() { return TempDir::Read(dir_.File("rilodbx.log")); }
  TempDir dir_;
};

TEST_F(StartServerTest, MissingDataDirectoryEndsWithStatusTwo) {
  Ini("rilodb.ini", "DATAPATH=" + dir_.File("nope") + "\nUSERS_MAX=20\n");
  STARTSERVER();
  EXPECT_EQ(rilo_ErrorLevel(), 2);
  EXPECT_NE(MainLog().find("      RiloDBx Server: DataPath '" + dir_.File("nope") +
                           "' does not exists ..\r\n"),
            std::string::npos);
  EXPECT_EQ(rilo_Options().users_max, 99);  // no option was applied
}

TEST_F(StartServerTest, UnsetDataDirectoryIsRefused) {
  Ini("rilodb.ini", "DATAPATH=\n");
  STARTSERVER();
  EXPECT_EQ(rilo_ErrorLevel(), 2);
  EXPECT_NE(MainLog().find("RiloDBx Server: DataPath is not set"), std::string::npos);

  // Without this reset the 2 left by the first start would satisfy the second check even if that
  // start reported nothing.
  rilo_SetErrorLevel(0);
  Ini("rilodb.ini", "PORT=3000\n");  // no DATAPATH key at all
  STARTSERVER();
  EXPECT_EQ(rilo_ErrorLevel(), 2);
}

TEST_F(StartServerTest, PasswordFlagWithoutUsersFileEndsWithStatusTwo) {
  // Each flag is set alone, which shows that any one of the three is enough to require the users
  // file.
  for (const char* flag : {"PASS_FOR_LOGIN=yes", "PASS_FOR_MANAGE=1", "PASS_FOR_DATA=On"}) {
    rilo_SetErrorLevel(0);
    Ini("rilodb.ini",
        "DATAPATH=" + dir_.path() + "\n" + flag + "\nPASS_FILE=" + dir_.File("no_users") + "\n");
    STARTSERVER();
    EXPECT_EQ(rilo_ErrorLevel(), 2) << flag;
  }
  EXPECT_NE(MainLog().find("      RiloDBx Server: user credentials '" + dir_.File("no_users") +
                           "' does not exists ..\r\n"),
            std::string::npos);
}

// A bare word is put in lower case, while a word with a slash keeps its case. The extension is
// added only when the word does not contain it yet, so "Cfg.Ini.bak" gets no second one.
TEST_F(StartServerTest, IniNameRule) {
  struct Case {
    const char* word;
    const char* name;
  } cases[] = {{"myserver", "myserver.ini"},
               {"A.INI", "a.ini"},
               {"Cfg.Ini.bak", "cfg.ini.bak"},
               {"/Abs/Path", "/Abs/Path.ini"}};
  for (const auto& c : cases) {
    rilo_ApplyIniName(c.word);
    EXPECT_EQ(rilo_IniName(), c.name);
  }
  rilo_ApplyIniName("");
  EXPECT_EQ(rilo_IniName(), "/Abs/Path.ini");  // an empty word changes nothing
  rilo_ApplyIniName("x");
  EXPECT_EQ(rilo_IniPath(), dir_.File("x.ini"));
}

// A relative path on the command line names the file from the current directory, as for any
// other program; a bare name stays in the program directory.
TEST_F(StartServerTest, RelativeIniPathsStartFromTheCurrentDirectory) {
  TempDir cwd;
  std::filesystem::create_directories(cwd.File("conf"));
  // The current directory belongs to the whole process, so it is saved here and restored further
  // down. The checks in between are EXPECTs, which do not leave the test early and skip the
  // restore.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  // The directory and the word are joined as text: "./" and "../" stay in the result, and so does
  // the upper case of Here.INI.
  struct Case {
    const char* word;
    std::string path;
  } cases[] = {{"conf/My", cwd.File("conf/My.ini")},
               {"./Here.INI", cwd.File("./Here.INI")},
               {"../up.ini", cwd.File("../up.ini")},
               {"bare", dir_.File("bare.ini")}};
  for (const Case& c : cases) {
    rilo_ApplyIniName(c.word);
    EXPECT_EQ(rilo_IniPath(), c.path) << c.word;
  }
  // The settings are read from that file: its DATAPATH is the one reported missing.
  cwd.Write("conf/t.ini", "[MAIN]\nLOGPATH=" + dir_.path() + "\nDATAPATH=" + cwd.File("none") + "\n");
  rilo_ApplyIniName("conf/t.ini");
  STARTSERVER();
  // Restored while cwd still exists; its destructor runs at the end of the test, and the process
  // should not be standing in that directory by then.
  std::filesystem::current_path(before);
  EXPECT_EQ(rilo_ErrorLevel(), 2);
  EXPECT_NE(MainLog().find("DataPath '" + cwd.File("none") + "' does not exists"), std::string::npos)
      << MainLog();
}

// Holds what the send_message hook received last, with a running count of its calls.
struct Sent {
  int port = 0;
  char letter = 0;
  std::string module;
  int calls = 0;
};
// Global, so that the hook's lambda can write to it without a capture.
Sent g_sent;

TEST_F(StartServerTest, StopAndReloadWords) {
  Ini("rilodb.ini", "PORT=3100\n");
  Ini("myserver.ini", "PORT=3200\n");
  Ini("x.ini", "PORT=3300\n");
  // Returning false plays the part of a server that cannot be reached, which leads to the "Can't"
  // lines and the error level of 1 checked below.
  rilo_Hooks().send_message = [](int port, char letter, std::string_view, std::string_view module) {
    g_sent = Sent{port, letter, std::string(module), g_sent.calls + 1};
    return false;
  };
  // The rows build on each other and must keep their order. "myserver" selects port 3200, which
  // the empty second word keeps. "x.hrb" after reloadnow is taken as a module, not as an ini name,
  // so the port is still 3200. Only "x" in the last row switches to x.ini and port 3300.
  struct Case {
    const char* command;
    const char* second;
    int port;
    char letter;
    const char* module;
  } cases[] = {
      {"stop", "myserver", 3200, 'X', ""},
      {"STOP", "", 3200, 'X', ""},  // the ini name stays as the earlier word set it
      {"reloadnow", "x.hrb", 3200, 'K', "x.hrb"},
      {"reload", "x", 3300, 'K', ""},
  };
  for (const auto& c : cases) {
    // Clears the fields but carries the count on, so a row whose message is never sent cannot pass
    // on the values of the row before.
    g_sent = Sent{0, 0, "", g_sent.calls};
    const int before = g_sent.calls;
    rilo_SetErrorLevel(0);
    MAIN(c.command, c.second, Build::kConsole);
    EXPECT_EQ(g_sent.calls, before + 1) << c.command;
    EXPECT_EQ(g_sent.port, c.port) << c.command << " " << c.second;
    EXPECT_EQ(g_sent.letter, c.letter) << c.command;
    EXPECT_EQ(g_sent.module, c.module) << c.command;
    // A request that was not delivered is a failure of the client program.
    EXPECT_EQ(rilo_ErrorLevel(), 1) << c.command;
  }
  const std::string log = MainLog();
  EXPECT_NE(log.find("      Can't STOP the server at port 3200 ( not started ? )\r\n"),
            std::string::npos);
  // The message itself carried an empty module name; the log line puts riloudf.hrb in its place.
  EXPECT_NE(log.find("      Can't reload riloudf.hrb at port 3300\r\n"), std::string::npos);
}

// The width is ten including the sign: 1073 gets six blanks and -5 gets eight. The numbers in the
// service error lines have the same layout.
TEST_F(StartServerTest, Str10RightAligns) {
  EXPECT_EQ(rilo_Str10(1073), "      1073");
  EXPECT_EQ(rilo_Str10(-5), "        -5");
}

// ---- the real programs ----

using program_test::FreePortPair;
using program_test::ProgramTest;
using program_test::RunResult;

TEST_F(ProgramTest, ConsoleStartsLogsAndStopsOnSignal) {
  const std::string port = std::to_string(port_);
  const std::string next = std::to_string(port_ + 1);
  for (int sig : {SIGTERM, SIGINT}) {
    // The log of the first round already holds the start line, and WaitForLog would find it before
    // the second server is up.
    std::filesystem::remove(dir_.File("rilodbx.log"));
    const std::string ini = WriteIni("DATAPATH=" + dir_.path() + "\nDEBUG=2\n");
    pid_t pid = Spawn(Program("rilodb-console"), {"config", ini});
    ASSERT_GT(pid, 0);
    // The result is kept and checked only after the signal, so that a server which came up too
    // late is still told to stop and is waited for.
    const bool started = WaitForLog("INFO: RiloDBx Server 3.00", std::chrono::seconds(20));
    kill(pid, sig);
    EXPECT_TRUE(started) << MainLog();
    EXPECT_EQ(Wait(pid), 0) << "signal " << sig;
    const std::string log = MainLog();
    EXPECT_NE(log.find("      RiloDBx Server at port " + port + " try to start ...\r\n"),
              std::string::npos);
    EXPECT_NE(
        log.find("will run at IP 127.0.0.1:" + port + " ( internal also used :" + next + " )\r\n"),
        std::string::npos);
    EXPECT_NE(log.find("      Server at port " + port + " have shutdown.\r\n"), std::string::npos)
        << log;
    // Secrets never reach the log.
    EXPECT_EQ(log.find("q7Rw!mZ2#Lx9vTb"), std::string::npos);
  }
}

TEST_F(ProgramTest, ExitStatuses) {
  const std::string missing = WriteIni("DATAPATH=" + dir_.File("absent") + "\n");
  EXPECT_EQ(Run(Program("rilodb-console"), {"config", missing}).status, 2);
  EXPECT_EQ(Run(Program("rilodb"), {"test", missing}).status, 2);

  // WriteIni writes the same t.ini each time, so this replaces the file that "missing" names. Each
  // Run must therefore come before the next WriteIni, or it would read the wrong settings.
  const std::string no_users = WriteIni(
      "DATAPATH=" + dir_.path() + "\nPASS_FOR_LOGIN=true\nPASS_FILE=" + dir_.File("users") + "\n");
  EXPECT_EQ(Run(Program("rilodb-console"), {"config", no_users}).status, 2);

  // The service build started from a console cannot become a service.
  const std::string fine = WriteIni("DATAPATH=" + dir_.path() + "\n");
  EXPECT_EQ(Run(Program("rilodb"), {"config", fine}).status, 1);
  EXPECT_NE(MainLog().find("      RiloDB service have had some problems: "), std::string::npos);

  // A stop without a running server is reported and ends with 1.
  EXPECT_EQ(Run(Program("rilodb-console"), {"stop", fine}).status, 1);
  EXPECT_NE(MainLog().find("      Can't STOP the server at port " + std::to_string(port_) +
                           " ( not started ? )\r\n"),
            std::string::npos);
}

// A copy of the program in a directory of its own reads its ini files from there.
TEST_F(ProgramTest, IniFilesAreFoundInTheProgramDirectory) {
  // The copy makes dir_ the program's own directory, which is where bare ini names are looked up.
  const std::string copy = dir_.File("rilodb-console");
  std::filesystem::copy_file(Program("rilodb-console"), copy);
  const std::string logs = "IP=127.0.0.1\nLOGPATH=" + dir_.path() + "\n";
  // Two free ports: the stop client must find nothing listening on either.
  const int other = FreePortPair();
  ASSERT_GT(other, 0);
  // This is the file read when no name is given. Its missing data directory ends the start with 2,
  // so no server is left running.
  dir_.Write("rilodb.ini", "[MAIN]\n" + logs + "DATAPATH=" + dir_.File("absent") + "\n");
  dir_.Write("myserver.ini", "[MAIN]\n" + logs + "PORT=" + std::to_string(port_) + "\n");
  dir_.Write("a.ini", "[MAIN]\n" + logs + "PORT=" + std::to_string(other) + "\n");

  // Any other word starts the server in the console build: here with the default ini.
  EXPECT_EQ(Run(copy, {"bogus"}).status, 2);
  EXPECT_NE(MainLog().find("DataPath '" + dir_.File("absent") + "' does not exists"),
            std::string::npos);
  EXPECT_EQ(Run(copy, {}).status, 2);

  // Each ini has its own port, so the port in the log tells which file was read. "MyServer" leads
  // to myserver.ini and "A.INI" to a.ini, and the command word itself may be in mixed case.
  EXPECT_EQ(Run(copy, {"stop", "MyServer"}).status, 1);
  EXPECT_EQ(Run(copy, {"Stop", "A.INI"}).status, 1);
  const std::string log = MainLog();
  for (int port : {port_, other}) {
    EXPECT_NE(
        log.find("Can't STOP the server at port " + std::to_string(port) + " ( not started ? )"),
        std::string::npos)
        << port;
  }
}

// The service build refuses an unknown word with usage on standard error, whereas the console
// build takes the same word as a request to start.
TEST_F(ProgramTest, UnknownWordPrintsUsageInServiceBuild) {
  RunResult r = Run(Program("rilodb"), {"bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("RiloDB { install | uninstall }\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("rilodb install [INI] | uninstall [INI]"), std::string::npos);
}

TEST_F(ProgramTest, EveryProgramAnswersHelpAndVersion) {
  for (const char* program : {"rilodb", "rilodb-console", "rilodb-eval"}) {
    SCOPED_TRACE(program);
    RunResult help = Run(Program(program), {"--help"});
    EXPECT_EQ(help.status, 0);
    // The match at position 0 requires the output to begin with the usage line, so nothing may be
    // printed ahead of it.
    EXPECT_EQ(help.out.rfind(std::string("usage: ") + program, 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    RunResult version = Run(Program(program), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind(std::string(program) + " 3.00", 0), 0u) << version.out;
  }
  // rilodb-console's usage names every command word.
  const std::string usage = Run(Program("rilodb-console"), {"--help"}).out;
  for (const char* word : {"config", "stop", "reload"})
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  // A mistaken rilodb-eval command line: usage on standard error, 2.
  RunResult wrong = Run(Program("rilodb-eval"), {"--bogus"});
  // Help that was asked for goes to standard output with status 0; the same usage after a mistake
  // goes to standard error with 2, which lets a script tell them apart.
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("usage: rilodb-eval"), std::string::npos);
}

}  // namespace
}  // namespace rilo::server

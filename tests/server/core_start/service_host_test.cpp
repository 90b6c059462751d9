// The service host of rilodb on Linux: install and uninstall against a unit directory of the
// test and a stand-in systemctl that records its arguments; a start under a stand-in systemd
// notification socket; a start from a console.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "server/core/service/service_host.h"
#include "server/core_start/program_fixture.h"

namespace rilo::server {
namespace {

using program_test::ProgramTest;
using rilo::test::TempDir;

// Runs the real rilodb program with its unit directory and its systemctl replaced through the
// environment. The tests then judge it by three traces: the unit file, the recorded systemctl
// calls and the main log.
class ServiceHostTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    units_ = dir_.File("units");
    std::filesystem::create_directories(units_);
    bin_ = dir_.File("bin");
    std::filesystem::create_directories(bin_);
    calls_ = dir_.File("systemctl.calls");
    // The script appends its arguments as one line per call, so the file shows both which calls
    // were made and their order.
    const std::string script = dir_.Write(
        "bin/systemctl", "#!/bin/sh\necho \"$@\" >> '" + calls_ + "'\nexit 0\n");
    chmod(script.c_str(), 0755);
    // The test's bin directory stands first in PATH, so a lookup of systemctl finds the script
    // before a real one.
    env_ = {"RILODB_UNIT_DIR=" + units_, "PATH=" + bin_ + ":" + std::getenv("PATH")};
    // The service name decides the unit's file name, so it must match the one that Unit() reads.
    ini_ = WriteIni("DATAPATH=" + dir_.path() + "\nSVC_NAME=rilo-test_1\n");
  }
  std::string Calls() { return TempDir::Read(calls_); }
  std::string Unit() { return TempDir::Read(units_ + "/rilo-test_1.service"); }

  std::string units_, bin_, calls_, ini_;
};

TEST_F(ServiceHostTest, InstallWritesEnablesAndStartsTheUnit) {
  EXPECT_EQ(Run(Program("rilodb"), {"install", ini_}).status, 0);
  const std::string unit = Unit();
  ASSERT_FALSE(unit.empty()) << "no unit file in " << units_;
  // Searching from position 0 for a match at 0 tests that the unit starts with the marker. The
  // foreign unit in the uninstall test has no such first line.
  EXPECT_EQ(unit.rfind(std::string(kUnitMarker), 0), 0u);
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"" + Program("rilodb")), std::string::npos) << unit;
  EXPECT_NE(unit.find("\" config \"" + ini_ + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Description=The famous RiloDBx database server for data in DBF tables\n"),
            std::string::npos);
  // The reload must come first, because systemd has to learn of the new file before it can enable
  // or start the unit.
  EXPECT_EQ(Calls(), "daemon-reload\nenable rilo-test_1\nstart rilo-test_1\n");
  EXPECT_NE(MainLog().find("      RiloDB service has been successfully installed"),
            std::string::npos);

  // A second install finds it installed and changes nothing.
  EXPECT_EQ(Run(Program("rilodb"), {"install", ini_}).status, 0);
  // The exit status is 0 for this refusal too, so only the log and the unchanged unit tell it from
  // a success.
  const std::string log = MainLog();
  EXPECT_NE(log.find("      Error installing RiloDB service:       1073"), std::string::npos) << log;
  EXPECT_NE(log.find("      RiloDBx service is already installed, uninstall before"),
            std::string::npos);
  EXPECT_EQ(Unit(), unit);
}

TEST_F(ServiceHostTest, UninstallStopsDisablesAndRemovesOnlyItsOwnUnit) {
  ASSERT_EQ(Run(Program("rilodb"), {"install", ini_}).status, 0);
  // Drops the calls made by the install, leaving only those of the uninstall to compare.
  std::filesystem::remove(calls_);
  EXPECT_EQ(Run(Program("rilodb"), {"uninstall", ini_}).status, 0);
  EXPECT_EQ(Calls(), "stop rilo-test_1\ndisable rilo-test_1\ndaemon-reload\n");
  EXPECT_FALSE(std::filesystem::exists(units_ + "/rilo-test_1.service"));
  EXPECT_NE(MainLog().find("      RiloDB service has been deleted"), std::string::npos);

  // Not installed: the missing-service error.
  EXPECT_EQ(Run(Program("rilodb"), {"uninstall", ini_}).status, 0);
  EXPECT_NE(MainLog().find("      Error deleting RiloDB service:       1060"), std::string::npos);

  // A unit somebody else wrote is neither replaced nor removed.
  dir_.Write("units/rilo-test_1.service", "[Service]\nExecStart=/bin/true\n");
  EXPECT_EQ(Run(Program("rilodb"), {"install", ini_}).status, 0);
  EXPECT_EQ(Run(Program("rilodb"), {"uninstall", ini_}).status, 0);
  EXPECT_EQ(TempDir::Read(units_ + "/rilo-test_1.service"), "[Service]\nExecStart=/bin/true\n");
}

TEST_F(ServiceHostTest, ServiceNamesAreCheckedAndPathsQuoted) {
  EXPECT_TRUE(rilo_ValidServiceName("RiloDBx_Service"));
  EXPECT_TRUE(rilo_ValidServiceName("rilo:db-2.x"));
  // The name becomes part of a file path and an argument of systemctl; a slash, for example, would
  // lead to another directory.
  for (const char* bad : {"", "a b", "a/b", "x;rm", "name\n", "$(id)"})
    EXPECT_FALSE(rilo_ValidServiceName(bad)) << bad;
  // In a unit file a percent sign starts a specifier, so it is doubled, and a quote inside the
  // quoted path gets a backslash. The space needs only the surrounding quotes.
  const std::string unit = rilo_UnitFileText("d", "/opt/my dir/rilodb", "/etc/r\"x%i.ini");
  EXPECT_NE(unit.find("ExecStart=\"/opt/my dir/rilodb\" config \"/etc/r\\\"x%%i.ini\"\n"),
            std::string::npos)
      << unit;

  const std::string bad_ini = WriteIni("DATAPATH=" + dir_.path() + "\nSVC_NAME=bad name\n");
  EXPECT_EQ(Run(Program("rilodb"), {"install", bad_ini}).status, 0);
  EXPECT_NE(MainLog().find("      Error installing RiloDB service:        123"), std::string::npos);
  // No call at all was recorded, so the name is refused before systemctl is reached.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ServiceHostTest, AStartUnderSystemdReportsReadinessAndStopsOnSigterm) {
  // The stand-in notification socket.
  const std::string sock_path = dir_.File("notify.sock");
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict comparison leaves room for the final zero byte, which the zeroed address already
  // holds.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The receive time-out of 20 seconds turns a missing message into a failed comparison with an
  // empty string instead of a hanging test.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  env_.push_back("NOTIFY_SOCKET=" + sock_path);
  const pid_t pid = Spawn(Program("rilodb"), {"config", ini_});
  // This has to stop the test on failure: Spawn returns -1 then, and kill with -1 would signal
  // every process the user may signal.
  ASSERT_GT(pid, 0);
  char buf[64] = {};
  const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "READY=1");
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  std::memset(buf, 0, sizeof buf);
  // The datagram waits in the socket's queue, so it can still be read after the child has ended.
  const ssize_t m = recv(fd, buf, sizeof buf - 1, 0);
  EXPECT_EQ(std::string(buf, m > 0 ? size_t(m) : 0), "STOPPING=1");
  close(fd);
  EXPECT_NE(MainLog().find("have shutdown."), std::string::npos);
}

TEST_F(ServiceHostTest, AStartFromAConsoleFails) {
  // No notification socket is set here, and Spawn removes an inherited one, so the program sees no
  // sign of systemd even when the tests themselves run under it.
  EXPECT_EQ(Run(Program("rilodb"), {"config", ini_}).status, 1);
  EXPECT_NE(MainLog().find("      RiloDB service have had some problems:       1063"),
            std::string::npos)
      << MainLog();
}

}  // namespace
}  // namespace rilo::server

// The stop and reload words against a running server, the stop request's proof and who may
// send it, and the idle sleep that a stop ends early.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.h"
#include "runtime/lang/function_table.h"
#include "server/core/net/stop_client.h"
#include "server/core/settings.h"
#include "server/core/stop_flag.h"
#include "server/core_start/program_fixture.h"

namespace rilo::server {
namespace {

using program_test::ProgramTest;
using rilo::test::TempDir;

class StopReloadTest : public ProgramTest {
 protected:
  // Starts rilodb-console on the test's port and waits for its banner.
  void StartServer(const std::string& extra = "") {
    ini_ = WriteIni("DATAPATH=" + dir_.path() + "\nDEBUG=2\n" + extra);
    server_ = Spawn(Program("rilodb-console"), {"config", ini_});
    ASSERT_GT(server_, 0);
    ASSERT_TRUE(WaitForLog("INFO: RiloDBx Server 3.00", std::chrono::seconds(20))) << MainLog();
    // The banner comes before the listening sockets: wait until a client gets its greeting.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Serving() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(Serving()) << MainLog();
  }
  void TearDown() override {
    if (server_ > 0 && !Exited()) {
      kill(server_, SIGTERM);
      Wait(server_);
    }
  }
  bool Exited() { return waitpid(server_, &status_, WNOHANG) == server_; }
  // Whether the server is still serving: a fresh connection gets its greeting.
  bool Serving() {
    client::Connection c;
    client::Options o;
    o.port = port_;
    return c.Connect(o);
  }
  std::string ConnectionLogs() {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("rilodbx_", 0) == 0) all += TempDir::Read(e.path().string());
    }
    return all;
  }
  // Sends a raw stop request text over a fresh connection and waits until the server drops it.
  void SendStop(const std::string& text_or_word, bool as_word, const std::string& from = "") {
    client::Connection c;
    client::Options o;
    o.port = port_;
    o.local_address = from;
    ASSERT_TRUE(c.Connect(o)) << c.error();
    ASSERT_TRUE(c.Send(as_word ? c.StopRequest(text_or_word) : text_or_word));
    EXPECT_TRUE(c.WaitClosed(5000)) << "the stop request must end the connection";
  }

  std::string ini_;
  pid_t server_ = -1;
  int status_ = 0;
};

TEST_F(StopReloadTest, StopWordEndsTheRunningServer) {
  StartServer();
  const program_test::RunResult r = Run(Program("rilodb-console"), {"stop", ini_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Wait(server_), 0) << "the server must end after the stop request";
  server_ = -1;
  const std::string log = MainLog();
  const std::string port = std::to_string(port_);
  EXPECT_NE(log.find("      Have send STOP to server at port " + port + " , should soon go down ..."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("      Server at port " + port + " have shutdown."), std::string::npos);
}

TEST_F(StopReloadTest, ReloadWordIsDeliveredAndTheServerGoesOn) {
  StartServer();
  EXPECT_EQ(Run(Program("rilodb-console"), {"reload", ini_}).status, 0);
  EXPECT_TRUE(Serving());
}

TEST_F(StopReloadTest, WrongOrMissingProofLeavesTheServerRunning) {
  StartServer();
  SendStop("WRONGWRD", true);
  // A new connection may reuse the slot and so start its log afresh: read the logs first.
  const std::string logs = ConnectionLogs();
  EXPECT_NE(logs.find("ERROR: wrong secret given to stop server"), std::string::npos) << logs;
  SendStop("X;", false);
  SendStop("X;ZZ", false);  // not hex
  EXPECT_TRUE(Serving());
  // The right proof from this machine stops it.
  SendStop(std::string(kDefaultStopWord), true);
  EXPECT_EQ(Wait(server_), 0);
  server_ = -1;
}

TEST_F(StopReloadTest, StopWordIsASetting) {
  StartServer("STOP_WORD=OTHERWRD\n");
  SendStop(std::string(kDefaultStopWord), true);
  EXPECT_TRUE(Serving()) << "the built-in word no longer stops this server";
  SendStop("OTHERWRD", true);
  EXPECT_EQ(Wait(server_), 0);
  server_ = -1;
}

TEST_F(StopReloadTest, ClientsThatAreNotLocalCannotStopTheServer) {
  StartServer();
  SendStop(std::string(kDefaultStopWord), true, "127.0.0.2");
  const std::string logs = ConnectionLogs();
  EXPECT_NE(logs.find("ERROR: stop request refused from 127.0.0.2"), std::string::npos) << logs;
  EXPECT_TRUE(Serving());
}

TEST_F(StopReloadTest, HangupKeepsServingAndLogsIntoTheRotatedFile) {
  StartServer();
  // A log rotation: the old file moves away, then the hang-up.
  std::filesystem::rename(dir_.File("rilodbx.log"), dir_.File("rilodbx.log.1"));
  kill(server_, SIGHUP);
  EXPECT_TRUE(WaitForLog("INFO: SIGHUP: the log files are opened anew", std::chrono::seconds(20)));
  EXPECT_FALSE(Exited());
  EXPECT_TRUE(Serving());
  kill(server_, SIGTERM);
  EXPECT_EQ(Wait(server_), 0);
  server_ = -1;
  EXPECT_NE(MainLog().find("have shutdown."), std::string::npos) << "the new file goes on";
}

TEST_F(StopReloadTest, ConnectionsStillOpenAtTheStopAreEnded) {
  StartServer();
  std::vector<std::unique_ptr<client::Connection>> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = std::make_unique<client::Connection>();
    client::Options o;
    o.port = port_;
    ASSERT_TRUE(c->Connect(o)) << c->error();
    ASSERT_TRUE(c->Login(client::LoginRequest{}));
    clients.push_back(std::move(c));
  }
  kill(server_, SIGTERM);
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed(10000)) << "every connection ends with the server";
  EXPECT_EQ(Wait(server_), 0);
  server_ = -1;
  EXPECT_NE(MainLog().find("have shutdown."), std::string::npos);
}

TEST(StopClient, ReloadRequestCarriesAtMost56CharactersOfTheName) {
  const std::string name(80, 'm');
  EXPECT_EQ(rilo_MessageRequest('K', "", name), "K;" + std::string(56, 'm') + ";");
  EXPECT_EQ(rilo_MessageRequest('K', "", ""), "K;");
}

TEST(StopClient, StopProofNeedsAGreetingOfTheSameInternalPassword) {
  // A greeting whose salt does not decipher under our password gets no proof.
  EXPECT_EQ(rilo_MessageRequest('X', "RiloDBx Server 3.00;N0011223344556677", ""), "X;");
}

TEST(StopClient, SendMessageRefusesOtherLettersAndUnreachableServers) {
  EXPECT_FALSE(rilo_SendMessage(2812, 'Q', "", ""));
  const int port = program_test::FreePortPair();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(rilo_SendMessage(port, 'X', "", ""));
}

TEST(IdleSleep, EndsWhenTheTimePassesOrTheServerStops) {
  rilo_InstallStopClient();
  const runtime::FunctionEntry* sleep =
      runtime::FunctionTable::Global().Find("RILO_IDLESLEEP");
  ASSERT_NE(sleep, nullptr);
  runtime::Value arg = runtime::Value::Double(0.05);
  EXPECT_TRUE(runtime::CallFunction(sleep, &arg, 1).AsLogical());
  runtime::Value zero = runtime::Value::Integer(0);
  EXPECT_TRUE(runtime::CallFunction(sleep, &zero, 1).IsNil());

  rilo_RequestStop();
  const auto start = std::chrono::steady_clock::now();
  runtime::Value long_wait = runtime::Value::Double(30);
  EXPECT_FALSE(runtime::CallFunction(sleep, &long_wait, 1).AsLogical());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  rilo_ResetStop();
  // Server-side code only: client text cannot reach it.
  EXPECT_EQ(runtime::FunctionTable::Global().Resolve("RILO_IDLESLEEP",
                                                     runtime::CompileContext::kClient),
            nullptr);
}

}  // namespace
}  // namespace rilo::server

/*
 * Checks service discovery over UDP from the inside out. First the answer to a request is computed
 * without a socket, then the bind and broadcast addresses are derived, and last a real server is
 * queried over loopback with the client's probe. The server tests pick a free UDP port before the
 * start and pass it as BC_PORT, because the probe must know where to ask. Expected datagrams are
 * built by one helper and compared byte for byte.
 */
#include "server/core/net/discovery.h"

#include <gtest/gtest.h>

#include "client/discovery.h"
#include "server_fixture.h"

namespace rilo::testing {
namespace {

using client::DiscoveryProbe;
using server::rilo_DiscoveryAnswer;

// Builds the expected datagram: byte 6, the name, a zero byte, then the address without a
// terminator. The zero is appended on its own because a string made from a literal would end
// there. Answer("ORDERS", ":3000") is 1 + 6 + 1 + 5 = 13 bytes.
std::string Answer(std::string_view name, std::string_view address) {
  std::string a = "\x06" + std::string(name);
  a += '\0';
  return a + std::string(address);
}

// An address in the service entry wins over the interface, and a port in the entry wins over the
// server's. The server's port is added unless it is 2812. With neither address nor port to tell,
// the address part stays empty.
TEST(DiscoveryAnswer, AnnouncesAsConfigured) {
  struct Case {
    const char* services;
    const char* iface;
    int port;
    std::string request;
    std::string answer;  // empty: none
  } cases[] = {
      {"ORDERS;", "", 2812, DiscoveryProbe::Query("ORDERS"), Answer("ORDERS", "")},
      {"ORDERS;", "", 3000, DiscoveryProbe::Query("ORDERS"), Answer("ORDERS", ":3000")},
      {"ORDERS;", "192.168.1.20", 2812, DiscoveryProbe::Query("ORDERS"),
       Answer("ORDERS", "192.168.1.20")},
      {"ORDERS;", "192.168.1.20", 3000, DiscoveryProbe::Query("ORDERS"),
       Answer("ORDERS", "192.168.1.20:3000")},
      {"ORDERS:10.1.1.5;", "", 3000, DiscoveryProbe::Query("ORDERS"),
       Answer("ORDERS", "10.1.1.5:3000")},
      {"ORDERS:10.1.1.5:4000;", "", 3000, DiscoveryProbe::Query("ORDERS"),
       Answer("ORDERS", "10.1.1.5:4000")},
      {"ORDERS:10.1.1.5;", "192.168.1.20", 2812, DiscoveryProbe::Query("ORDERS"),
       Answer("ORDERS", "10.1.1.5")},
      {"A:1.1.1.1;STOCK:2.2.2.2;", "", 2812, DiscoveryProbe::Query("STOCK"),
       Answer("STOCK", "2.2.2.2")},
      // Names are compared exactly, whole and case-sensitive.
      {"ORDERS;", "", 2812, DiscoveryProbe::Query("ORDER"), ""},
      {"ORDERS;", "", 2812, DiscoveryProbe::Query("orders"), ""},
      {"ORDERS;", "", 2812, DiscoveryProbe::Query("ORDERS:10.1.1.5"), ""},
      // Malformed requests.
      {"ORDERS;", "", 2812, DiscoveryProbe::Query("ORDERS") + "X", ""},
      {"ORDERS;", "", 2812, "\x05ORDERS", ""},
      {"ORDERS;", "", 2812, Answer("ORDERS", ""), ""},
      {"ORDERS;", "", 2812, "", ""},
      {";ORDERS;", "", 2812, DiscoveryProbe::Query(""), ""},
      // Text after the last ";" is no entry.
      {"A;ORDERS", "", 2812, DiscoveryProbe::Query("ORDERS"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.services) + " / " + c.iface + " / " + std::to_string(c.port));
    EXPECT_EQ(rilo_DiscoveryAnswer(c.services, c.iface, c.port, c.request), c.answer);
  }
}

// The name takes 100 characters and the colon one, so 127 - 101 = 26 characters of the address
// remain.
TEST(DiscoveryAnswer, UsesAnEntryUpToItsFirst127Characters) {
  const std::string name(100, 'N');
  const std::string address(60, '7');  // entry of 161 characters: the address is cut to 26
  const std::string services = name + ":" + address + ";";
  const std::string a = rilo_DiscoveryAnswer(services, "", 2812, DiscoveryProbe::Query(name));
  EXPECT_EQ(a, Answer(name, address.substr(0, 26)));
  // A name longer than 127 characters can never be asked for in full.
  const std::string long_name(130, 'L');
  // The entry is cut to 127 characters while the query carries all 130, so the exact comparison
  // fails.
  EXPECT_EQ(rilo_DiscoveryAnswer(long_name + ";", "", 2812, DiscoveryProbe::Query(long_name)), "");
  EXPECT_LE(a.size(), server::kDiscoveryAnswerMax);
}

TEST(DiscoveryBind, BroadcastAddressOfInterface) {
  EXPECT_EQ(server::rilo_BroadcastAddress("192.168.1.20", "255.255.255.0"), "192.168.1.255");
  EXPECT_EQ(server::rilo_BroadcastAddress("10.1.2.3", "255.0.0.0"), "10.255.255.255");
  EXPECT_EQ(server::rilo_BroadcastAddress("10.1.2.3", "255.255.255.255"), "10.1.2.3");
  EXPECT_EQ(server::rilo_BroadcastAddress("10.1.2", "255.0.0.0"), "");
  EXPECT_EQ(server::rilo_DiscoveryBindAddress(""), "0.0.0.0");
  EXPECT_EQ(server::rilo_DiscoveryBindAddress("127.0.0.1"), "127.255.255.255");  // lo is /8
  EXPECT_EQ(server::rilo_DiscoveryBindAddress("203.0.113.77"), "");  // no such interface
}

// A UDP port on every address that is free right now.
int FreeUdpPort() {
  // A port from FreePortPair is tried with a UDP socket as well, and the search goes on if that
  // bind fails. The trial socket is closed before returning, so the port is not reserved and
  // callers should use it at once. The result 0 means none was found.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = FreePortPair();
    if (port == 0) break;
    const int t = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_ANY);
    b.sin_port = htons(uint16_t(port));
    // Binding to the wildcard address fails if the port is taken on any local address, so success
    // covers them all.
    const bool free = bind(t, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    close(t);
    if (free) return port;
  }
  return 0;
}

// Reads the log afresh up to 500 times, 10 ms apart, so it waits about five seconds at most and
// returns as soon as the text appears.
bool WaitForLog(const ServerProcess& server, std::string_view text) {
  for (int i = 0; i < 500; ++i) {
    if (server.MainLog().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Starts a server with two services, one without an address and one with its own, and keeps a
// probe to query it.
class DiscoveryServer : public ::testing::Test {
 protected:
  void SetUp() override {
    bc_port_ = FreeUdpPort();
    ASSERT_NE(bc_port_, 0);
    server_ = std::make_unique<ServerProcess>(Ini{
        {"BC_SERVICES", "ORDERS;STOCK:10.1.1.5"}, {"BC_PORT", std::to_string(bc_port_)}});
    ASSERT_TRUE(server_->running());
    // The setting lacks the last ";" but the log shows it: the server completes the list, since an
    // unterminated entry would not count.
    ASSERT_NE(server_->MainLog().find("DEBUG UDP services <ORDERS;STOCK:10.1.1.5;> broadcasted "
                                      "at 0.0.0.0"),
              std::string::npos)
        << server_->MainLog();
  }
  // The port suffix that the expected answers carry.
  std::string Port() const { return ":" + std::to_string(server_->port()); }

  int bc_port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  DiscoveryProbe probe_;
};

// ORDERS has no address of its own, so its answer holds just the port and the client takes the
// host from the datagram's sender. The answer must also come from the port that was asked.
TEST_F(DiscoveryServer, AnswersItsServicesOnLoopback) {
  ASSERT_TRUE(probe_.Ask("ORDERS", "127.0.0.1", bc_port_));
  auto a = probe_.Receive(5000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->service, "ORDERS");
  EXPECT_EQ(a->address, Port());  // no interface: the sender is the server
  EXPECT_EQ(a->sender, "127.0.0.1");
  EXPECT_EQ(a->sender_port, bc_port_);

  ASSERT_TRUE(probe_.Ask("STOCK", "127.0.0.1", bc_port_));
  a = probe_.Receive(5000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->service, "STOCK");
  EXPECT_EQ(a->address, "10.1.1.5" + Port());
}

// Each datagram that must go unanswered is followed by a good query on the same socket: the
// server reads them in order, so the first answer back must be the good query's.
TEST_F(DiscoveryServer, IgnoresOtherNamesAndMalformedDatagrams) {
  // The list includes an announcement, so that servers do not answer each other's answers, and an
  // empty datagram, which UDP can deliver and which must not end the receiving thread.
  const std::string ignored[] = {
      DiscoveryProbe::Query("NOPE"),
      DiscoveryProbe::Query("ORDER"),
      DiscoveryProbe::Query("ORDERS") + "X",
      "\x05ORDERS",
      Answer("ORDERS", "1.2.3.4"),
      DiscoveryProbe::Query(""),
      std::string(1, '\x05'),
      "\x05" + std::string(3000, 'O') + std::string(1, '\0'),  // beyond the receive size
      std::string(),
  };
  for (size_t i = 0; i < std::size(ignored); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(probe_.Send(ignored[i], "127.0.0.1", bc_port_));
    ASSERT_TRUE(probe_.Ask("STOCK", "127.0.0.1", bc_port_));
    // The raw bytes are compared, so a stray answer to the ignored datagram would show up here in
    // place of the STOCK one.
    auto raw = probe_.ReceiveRaw(5000);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, Answer("STOCK", "10.1.1.5" + Port()));
  }
  EXPECT_TRUE(server_->running());
}

TEST_F(DiscoveryServer, StopsWithTheServer) {
  // The server's exit waits for the discovery thread; a thread that never woke would hold it
  // until the fixture kills it (-1).
  EXPECT_EQ(server_->Stop(), 0);
  // The log outlives the process, so it can still be searched after the stop.
  EXPECT_TRUE(WaitForLog(*server_, "DEBUG thread for UDP services shut down"));
}

// Discovery is optional: if its port cannot be bound, the server logs an error but still accepts
// logins and stops normally.
TEST(DiscoveryServerSetUp, BusyPortLeavesTheServerRunningWithoutDiscovery) {
  const int bc_port = FreeUdpPort();
  ASSERT_NE(bc_port, 0);
  // This socket takes the port before the server starts and is closed after the server has
  // stopped, so the port stays busy throughout.
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_addr.s_addr = htonl(INADDR_ANY);
  b.sin_port = htons(uint16_t(bc_port));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  ServerProcess server(Ini{{"BC_SERVICES", "ORDERS"}, {"BC_PORT", std::to_string(bc_port)}});
  EXPECT_TRUE(server.running());
  EXPECT_NE(server.MainLog().find("ERROR failed to start UDP services at 0.0.0.0"),
            std::string::npos);
  EXPECT_TRUE(ConnectAndLogin(server));
  EXPECT_EQ(server.Stop(), 0);
  close(holder);
}

// The log is checked again after the stop because the shutdown line of the discovery thread also
// contains "UDP services".
TEST(DiscoveryServerSetUp, OffWithoutServices) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  EXPECT_EQ(server.MainLog().find("UDP services"), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.MainLog().find("UDP services"), std::string::npos);
}

}  // namespace
}  // namespace rilo::testing

/*
 * Tests the client connection against a scripted server on the loopback address. FakeServer sends
 * prepared bytes from its own thread, with pauses where a test needs them, so greetings, split
 * answers and late answers can be produced at will. Greeting builds the first frame a client
 * expects, and Framed adds the length prefix. The tests of area numbers and answer parsing need no
 * server.
 */
#include "client/connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/blowfish.h"
#include "common/traffic_codec.h"
#include "common/wire_keys.h"

namespace rilo::client {
namespace {

// Puts the body's length in front as four bytes in the machine's own byte order: "+a;" becomes 3,
// 0, 0, 0 and the text on a little-endian machine.
std::string Framed(std::string_view body) {
  std::string f(4, '\0');
  const uint32_t n = uint32_t(body.size());
  std::memcpy(f.data(), &n, 4);
  return f + std::string(body);
}

// Raw bytes the fake server sends after a pause.
struct Piece {
  // Waited before the bytes are sent, counted from the previous piece.
  int pause_ms;
  std::string bytes;
};

std::vector<Piece> FramePieces(const std::vector<std::string>& frames) {
  std::vector<Piece> pieces;
  for (const auto& f : frames) pieces.push_back({0, Framed(f)});
  return pieces;
}

// A one-shot listener on 127.0.0.1 that sends the given frames (or raw pieces) to its first
// client.
class FakeServer {
 public:
  explicit FakeServer(std::vector<std::string> frames) : FakeServer(FramePieces(frames)) {}
  // Listening starts before the constructor returns, so a client may connect at once even if the
  // thread has not reached accept yet.
  explicit FakeServer(std::vector<Piece> pieces) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one; getsockname then reads it back for
    // port().
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The pieces are captured by value because the thread outlives the constructor's argument.
    thread_ = std::thread([this, pieces] {
      const int c = accept(fd_, nullptr, nullptr);
      for (const auto& p : pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(p.pause_ms));
        // MSG_NOSIGNAL turns a send to a client that has already gone into an error return; a
        // SIGPIPE would end the whole test program.
        send(c, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
      }
      char sink[256];
      // Keeps the socket open until the client closes its side, so the client never sees an early
      // end of the stream.
      while (recv(c, sink, sizeof sink, 0) > 0) {
      }
      close(c);
    });
  }
  // The join returns only after a client has connected and closed. Tests therefore declare the
  // server before the Connection, which is then destroyed first.
  ~FakeServer() {
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The salt travels as hex text enciphered under the password, so a client can recover it only with
// the same password. The crypt character in front says whether encryption is required.
std::string Greeting(std::string_view password, const uint8_t* salt, char crypt = 'N') {
  common::Blowfish bf({reinterpret_cast<const uint8_t*>(password.data()), password.size()});
  return std::string("RiloDBx Server 3.00;") + crypt +
         common::EncryptToHex(bf, std::span<const uint8_t>(salt, 7));
}

TEST(ClientConnection, ReadsGreetingAndSalt) {
  const uint8_t salt[7] = {9, 8, 7, 6, 5, 4, 3};
  FakeServer server({Greeting(common::kDefaultInternalPassword, salt, 'Y')});
  Options o;
  o.port = server.port();
  Connection c;
  ASSERT_TRUE(c.Connect(o)) << c.error();
  EXPECT_TRUE(c.greeting().crypt_required);
  EXPECT_EQ(std::memcmp(c.greeting().salt, salt, 7), 0);
  // The password travels enciphered under the connection key built from that salt.
  auto key = common::SessionKey(salt, common::kDefaultInternalPassword);
  common::Blowfish bf({reinterpret_cast<const uint8_t*>(key->data()), key->size()});
  EXPECT_EQ(*common::DecryptFromHex(bf, c.EncipherForServer("pw")), "pw");
}

// Three greetings fail for different reasons: a foreign product name, a salt enciphered under
// another password, and a salt text that is too short.
TEST(ClientConnection, RefusesForeignGreetings) {
  const uint8_t salt[7] = {1, 2, 3, 4, 5, 6, 7};
  const std::string cases[] = {
      "Some Other Server 1.0;N0000000000000000",
      Greeting("another password", salt),
      "RiloDBx Server 3.00;N12",
  };
  for (const auto& greeting : cases) {
    // The listener serves one client, so each greeting gets a new server.
    FakeServer server({greeting});
    Options o;
    o.port = server.port();
    Connection c;
    EXPECT_FALSE(c.Connect(o)) << greeting;
  }
}

// The wait for an answer with a busy wait far longer than any wait here: an answer that comes
// in pieces arrives whole, and the answer's time-out still ends the wait.
constexpr uint32_t kLongSpin = 30'000'000;

// The body has 40002 bytes, the frame 40006. The cuts fall inside the length prefix (1 byte, then
// its other 3 with 2 of the body), then after 20000 more bytes, leaving 20000. The last piece
// carries two frames, which must come out as two answers.
TEST(ClientConnection, AnAnswerInPiecesArrivesWholeThroughTheSpin) {
  const uint8_t salt[7] = {1, 2, 3, 4, 5, 6, 7};
  const std::string answer = Framed("+" + std::string(40000, 'r') + ";");
  FakeServer server({{0, Framed(Greeting(common::kDefaultInternalPassword, salt))},
                     {30, answer.substr(0, 1)},
                     {30, answer.substr(1, 5)},
                     {30, answer.substr(6, 20000)},
                     {30, answer.substr(20006)},
                     {30, Framed("+a;") + Framed("+b;")}});
  Options o;
  o.port = server.port();
  // 30 seconds in microseconds, far more than the pauses add up to, so the busy wait is still
  // running when each piece arrives.
  o.recv_spin_us = kLongSpin;
  Connection c;
  ASSERT_TRUE(c.Connect(o)) << c.error();
  // Receive returns the body alone; substr(4) drops the length prefix.
  EXPECT_EQ(c.Receive().value_or("(nothing)"), answer.substr(4));
  EXPECT_EQ(c.Receive().value_or("(nothing)"), "+a;");
  EXPECT_EQ(c.Receive().value_or("(nothing)"), "+b;") << "the second answer of one packet";
}

TEST(ClientConnection, TheAnswerTimeOutEndsASpinningWait) {
  const uint8_t salt[7] = {1, 2, 3, 4, 5, 6, 7};
  FakeServer server(
      {{0, Framed(Greeting(common::kDefaultInternalPassword, salt))}, {1500, Framed("+late;")}});
  Options o;
  o.port = server.port();
  o.recv_spin_us = kLongSpin;
  Connection c;
  ASSERT_TRUE(c.Connect(o)) << c.error();
  // The wait ends after 200 ms, well before the 1500 ms pause is over. The connection must stay
  // usable, so the next call still gets the late answer.
  EXPECT_FALSE(c.Receive(200).has_value()) << "the answer came after the time-out";
  EXPECT_EQ(c.Receive(10000).value_or("(nothing)"), "+late;");
}

// Numbers are handed out without a server. After 2 is released it is given again before 4, the
// next unused one.
TEST(ClientConnection, HandsOutTheLowestFreeAreaNumber) {
  Connection c;
  EXPECT_EQ(c.TakeAreaNumber(), 1u);
  EXPECT_EQ(c.TakeAreaNumber(), 2u);
  EXPECT_EQ(c.TakeAreaNumber(), 3u);
  c.ReleaseAreaNumber(2);
  c.ReleaseAreaNumber(99);  // never taken: nothing happens
  EXPECT_EQ(c.TakeAreaNumber(), 2u);
  EXPECT_EQ(c.TakeAreaNumber(), 4u);
  c.Close();  // a new connection starts again at 1
  EXPECT_EQ(c.TakeAreaNumber(), 1u);
}

// The info text keeps its leading space and inner punctuation, and the value may be negative.
// Refused are an ordinary answer, a record whose third field is not DBCMD, and one that breaks off
// early.
TEST(ClientConnection, ParsesChannelRecords) {
  auto r = ParseChannelRecord("----;2;DBCMD;7;-4;close; TIME <5> ms, COMMAND (C:1:);0;5;");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, 2);
  EXPECT_EQ(r->code, 7);
  EXPECT_EQ(r->value, -4);
  EXPECT_EQ(r->name, "close");
  EXPECT_EQ(r->info, " TIME <5> ms, COMMAND (C:1:)");
  EXPECT_FALSE(ParseChannelRecord("+P;"));
  EXPECT_FALSE(ParseChannelRecord("----;2;OTHER;7;0;x;;0;5;"));
  EXPECT_FALSE(ParseChannelRecord("----;2;DBCMD;7;"));
}

// Fields are what stands between the leading "+" and each ";". An empty field between two ";" is
// kept, but text behind the last ";" is dropped, as "tail" shows. An empty answer is neither an
// error nor a source of fields.
TEST(ClientConnection, AnswerHelpers) {
  struct Case {
    const char* answer;
    bool error;
    std::vector<std::string_view> fields;
  } cases[] = {
      {"+YNY;rt;DBFCDX;2;", false, {"YNY", "rt", "DBFCDX", "2"}},
      {"++++", false, {}},
      {"+T;", false, {"T"}},
      {"+a;;b;tail", false, {"a", "", "b"}},
      {"-101:21-1001-2-4\tx.dbf", true, {}},
      {"-ACC", true, {}},
      {"", false, {}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(IsErrorAnswer(k.answer), k.error) << k.answer;
    EXPECT_EQ(AnswerFields(k.answer), k.fields) << k.answer;
  }
}

TEST(ClientConnection, StopRequestShape) {
  const uint8_t salt[7] = {1, 2, 3, 4, 5, 6, 7};
  FakeServer server({Greeting(common::kDefaultInternalPassword, salt)});
  Options o;
  o.port = server.port();
  Connection c;
  ASSERT_TRUE(c.Connect(o));
  const std::string req = c.StopRequest("ABCDEFGH");
  // Two characters of command, then 32 hex digits, which are 16 enciphered bytes for the 8
  // characters given.
  ASSERT_EQ(req.size(), 2u + 32u);
  // Deciphered with the internal password itself, not with the salted session key that
  // EncipherForServer uses.
  common::Blowfish bf({reinterpret_cast<const uint8_t*>(common::kDefaultInternalPassword.data()),
                       common::kDefaultInternalPassword.size()});
  EXPECT_EQ(*common::DecryptFromHex(bf, std::string_view(req).substr(2)), "ABCDEFGH");
}

}  // namespace
}  // namespace rilo::client

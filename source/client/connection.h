// Client library: one connection to a server's main port and, optionally, its second channel
// on port + 1. Speaks the greeting and salt, the connection key, login ("J"), compression level
// and traffic key ("Z"), framing with LZ4 and Blowfish-CBC, and plain request/answer exchange.
// Owns: its sockets, buffers and traffic codec.  Threads: one thread at a time per object; a
// SecondChannel may be used by another thread than its main Connection.
// Layer: client; uses only common/ (no server internals).
//
// Errors: calls that can fail return false or an empty optional and leave a text in error().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/receive_spin.h"
#include "common/traffic_codec.h"
#include "common/wire_keys.h"

namespace rilo::client {

struct Options {
  std::string host = "127.0.0.1";
  int port = 2812;
  std::string local_address;  // numeric IPv4 address to connect from; empty = any
  // Must match the server's internal password setting.
  std::string internal_password = std::string(common::kDefaultInternalPassword);
  int timeout_ms = 10000;            // every wait for an answer
  uint32_t max_answer = 256u << 20;  // largest plain answer accepted
  // Microseconds a wait for an answer polls the socket before it sleeps in the receive, while
  // the server answers within that time (common/receive_spin.h). A round trip on a fast network
  // then costs no wake-up; 0 never busy-waits.
  uint32_t recv_spin_us = 50;
};

// The fields of a login request ("J"); see Connection::Login.
struct LoginRequest {
  std::string version = "3.0";
  std::string host = "localhost";
  std::string program = "rilo-client";
  std::string user;
  std::string password;           // plain; enciphered under the connection key on the way
  std::string codepage;           // runtime codepage id, empty = server default
  std::string settings = "FFT0";  // SOFTSEEK, DELETED, AUTOPEN flags then AUTORDER
  std::string tail;               // optional "dateformat;epoch;default;path" after the settings
};

struct Greeting {
  std::string text;  // the whole greeting
  bool crypt_required = false;
  uint8_t salt[common::kSaltLength] = {};
  bool salt_ok = false;  // the salt deciphered under the internal password
};

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects, reads and checks the greeting. False on any failure.
  bool Connect(const Options& options);
  void Close();
  bool connected() const { return fd_ >= 0; }
  const Greeting& greeting() const { return greeting_; }
  const std::string& error() const { return error_; }
  // The local port of the main socket (the second channel quotes it).
  int local_port() const { return local_port_; }
  // The compression level the last accepted "Z" chose; -1 when none was chosen. From 0 up the
  // server sends records as raw record images.
  int zip_level() const { return zip_level_; }
  // The lowest work-area number no table of this connection uses (1, 2, ...), taken until it
  // is given back; the server takes numbers up to 65534 only.
  uint32_t TakeAreaNumber();
  void ReleaseAreaNumber(uint32_t n);

  // One request, one answer (through the codec as the connection's state requires).
  std::optional<std::string> Request(std::string_view text);
  // Sends one request frame through the codec; no answer is read.
  bool Send(std::string_view text);
  // Reads one answer frame and decodes it; empty on time-out, close or a bad frame.
  std::optional<std::string> Receive(int timeout_ms = -1);
  // Raw bytes on the main socket, for protocol tests.
  bool SendRaw(std::span<const uint8_t> bytes);
  bool SendRaw(std::string_view bytes) {
    return SendRaw({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
  // Waits until the server closes the connection; true when it did within the time.
  bool WaitClosed(int timeout_ms);
  // Bytes received with an earlier answer and not yet taken: answers that came in one read.
  size_t buffered() const { return ahead_end_ - ahead_begin_; }

  // Login: "J;version;host;program;user;password-hex;codepage;settings;tail". Returns the answer.
  std::optional<std::string> Login(const LoginRequest& login);
  // "Z;level;key-hex;": sets the compression level (-1 none, 0 to 15) and, when key is not
  // empty and level is not -1, the traffic key. The codec changes after a "++++" answer.
  std::optional<std::string> ToggleZip(int level, std::string_view key);
  // Upper-case hex of a secret enciphered under the connection key.
  std::string EncipherForServer(std::string_view secret) const;
  // The stop request text ("X;" and the proof) for a stop word, enciphered under the internal
  // password.
  std::string StopRequest(std::string_view stop_word) const;

 private:
  // spin: the first wait may poll first (the wait for an answer's header).
  bool ReadExact(uint8_t* p, size_t n, int timeout_ms, bool spin = false);
  void SetReceiveTimeout(int timeout_ms);
  bool SendAll(const uint8_t* p, size_t n);
  bool Fail(std::string text);

  Options options_;
  int fd_ = -1;
  int local_port_ = 0;
  int zip_level_ = -1;
  std::vector<bool> areas_in_use_;  // index n: number n is taken
  Greeting greeting_;
  std::string connection_key_;
  common::CODECSTRU* codec_ = nullptr;
  common::OwnedBuffer send_{common::kStdBufferLen};
  common::OwnedBuffer recv_{common::kStdBufferLen};
  std::string error_;
  // Read-ahead: one receive usually brings an answer's header and body together.
  uint8_t ahead_[16384];
  size_t ahead_begin_ = 0, ahead_end_ = 0;
  int receive_timeout_ms_ = -2;  // the socket's current receive time-out
  common::ReceiveSpin spin_;
};

// The second channel: a socket on port + 1 attached to a main connection by its local port.
class SecondChannel {
 public:
  SecondChannel() = default;
  ~SecondChannel();
  SecondChannel(const SecondChannel&) = delete;
  SecondChannel& operator=(const SecondChannel&) = delete;

  // Connects to host:port (the main port + 1), sends the hand-shake "J;<main local port>;"
  // (and the address text when given) and waits for the raw "++++".
  bool Attach(const std::string& host, int port, int main_local_port, std::string_view address = {},
              int timeout_ms = 5000);
  // Reads one frame (a notice, a delayed error record or a ping "+P;").
  std::optional<std::string> Receive(int timeout_ms);
  // Answers a ping with "+@;".
  bool SendPong();
  bool SendRaw(std::string_view bytes);
  void Close();
  bool connected() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// Connects a TCP socket to host:port (numeric IPv4) with TCP_NODELAY, from local_address
// when one is given; -1 on failure.
int ConnectTcp(const std::string& host, int port, const std::string& local_address = {});

// Answer helpers. An answer is an error when it starts with "-" ("-001", "-ACC", "-101:..."); a
// data answer is "+" followed by ";"-terminated fields, which AnswerFields returns as views
// into the answer (text after the last ";" is no field).
inline bool IsErrorAnswer(std::string_view answer) { return !answer.empty() && answer[0] == '-'; }
std::vector<std::string_view> AnswerFields(std::string_view answer);

// The fields of a second-channel record "----;kind;DBCMD;code;value;name;info;oserror;5;".
struct ChannelRecord {
  int kind = 0;
  int code = 0;
  int value = 0;
  std::string name;
  std::string info;
};
std::optional<ChannelRecord> ParseChannelRecord(std::string_view text);

}  // namespace rilo::client

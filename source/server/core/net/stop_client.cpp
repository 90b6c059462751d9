/*
 * Acts as the client side of stopping or reloading a running server and gives the runtime an
 * interruptible sleep. rilo_SendMessage connects, reads the greeting, lets rilo_MessageRequest
 * build the text and sends it as one length-prefixed frame. The greeting must come first, because
 * the stop proof is made only after its salt deciphers under the internal password. One deadline
 * covers the waits for the connection and for the greeting, so a slow connect leaves less time for
 * the read.
 */
#include "server/core/net/stop_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/crypt_slots.h"
#include "common/wire_keys.h"
#include "runtime/base/bytes.h"
#include "runtime/lang/function_table.h"
#include "server/core/user_stru.h"
#include "server/core/hooks.h"
#include "server/core/logs.h"
#include "server/core/net/net_settings.h"
#include "server/core/stop_flag.h"

namespace rilo::server {
namespace {

using runtime::CallArgs;
using runtime::Value;

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as "wait for ever". A passed deadline
// gives 0, which makes poll() check once and return.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// Connects with a time limit: an address that never answers must not hang the stop client.
int ConnectTo(std::string_view address, int port, Clock::time_point deadline) {
  addrinfo hints{};
  // IPv4 only, to match the AF_INET socket opened below; only the first address found is tried.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string host(address);
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    return -1;
  }
  int rc = connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  // A non-blocking connect normally reports EINPROGRESS. Writability then only says that the
  // attempt has ended, so SO_ERROR must be read to tell success from a refused connection.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    rc = poll(&p, 1, RemainingMs(deadline)) == 1 &&
                 getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0
             ? 0
             : -1;
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  // Back to blocking mode: SendAll has no poll loop and would stop early on a full socket buffer.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Fills exactly n bytes or fails. A stream may deliver them in pieces, so each round waits again
// with what is left of the deadline; a timeout, an error or a close by the peer (recv gives 0)
// ends it.
bool RecvAll(int fd, char* out, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) != 1) return false;
    const ssize_t r = recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// The greeting: a 4-byte little-endian length and that many bytes (bounded: a greeting is short).
bool ReadGreeting(int fd, std::string* greeting, Clock::time_point deadline) {
  char head[4];
  if (!RecvAll(fd, head, 4, deadline)) return false;
  const uint32_t len = base::LoadLe32(reinterpret_cast<const uint8_t*>(head));
  // Checked before the resize, so a peer that is not our server cannot make us allocate by an
  // arbitrary length.
  if (len == 0 || len > 256) return false;
  greeting->resize(len);
  return RecvAll(fd, greeting->data(), len, deadline);
}

// MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
// that would end the process.
bool SendAll(int fd, const std::string& frame) {
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t r = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) break;
    sent += size_t(r);
  }
  return sent > 0;
}

// The stop proof for a greeting, or "" when its salt does not decipher under our password.
std::string StopProof(std::string_view greeting) {
  // The salt's hex digits start two characters after the first ';', so one character between them
  // is skipped. In "a;b0102" the semicolon is at 1 and the hex text is "0102".
  const size_t semi = greeting.find(';');
  if (semi == std::string_view::npos || semi + 2 > greeting.size()) return {};
  const std::string& password = rilo_NetSettings().internal_password;
  std::string proof;
  if (auto salt = common::FromHex(greeting.substr(semi + 2))) {
    std::string plain(salt->size() + 1, '\0');
    uint32_t plain_len = 0;
    common::rilo_Decrypt(salt->data(), uint32_t(salt->size()), plain.data(), &plain_len,
                         password.c_str(), 1);
    // The length is the test for a matching password: only a salt that deciphers to kSaltLength
    // bytes leads to a proof. The salt's content does not enter the proof, which is the enciphered
    // stop word.
    if (plain_len == common::kSaltLength) {
      const std::string& word = rilo_NetSettings().stop_word;
      std::string block(word.size() + 8, '\0');
      uint32_t block_len = 0;
      common::rilo_Encrypt(word.data(), uint32_t(word.size()), block.data(), &block_len,
                           password.c_str(), 1);
      proof = common::ToHex(
          std::span(reinterpret_cast<const uint8_t*>(block.data()), block_len));
      // The buffers are cleared on the way out whether or not the salt matched, so the deciphered
      // text does not linger in freed memory.
      common::WipeBytes(block.data(), block.size());
    }
    common::WipeBytes(plain.data(), plain.size());
    common::WipeBytes(salt->data(), salt->size());
  }
  if (proof.empty()) WRLOG("ERROR client fits not to server, different internal password");
  return proof;
}

// RILO_SENDMESSAGE(port, letter, address, text). An argument of the wrong type counts as 0 or
// empty, and a letter that is not exactly one character gives .F. without connecting.
Value SendMessage(CallArgs a) {
  const int port = a[0].IsNumeric() ? int(a[0].AsNumber()) : 0;
  const std::string_view letter = a[1].IsString() ? a[1].Str() : std::string_view();
  const std::string_view address = a[2].IsString() ? a[2].Str() : std::string_view();
  const std::string_view text = a[3].IsString() ? a[3].Str() : std::string_view();
  if (letter.size() != 1) return Value::Logical(false);
  return Value::Logical(rilo_SendMessage(port, letter[0], address, text));
}

// RILO_IDLESLEEP(seconds): sleeps in short slices; .T. when the time passed, .F. when the
// server began to stop first. Nothing at all for 0 or less.
Value IdleSleep(CallArgs a) {
  const double seconds = a[0].IsNumeric() ? a[0].AsNumber() : 0;
  // Written as a negated comparison so that NaN also returns here and never reaches the duration
  // conversion.
  if (!(seconds > 0)) return Value();
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  while (Clock::now() < deadline) {
    if (rilo_StopRequested()) return Value::Logical(false);
    // The slice is 10 ms or the remainder if shorter: 25 ms left waits 10, 10 and then about 5. A
    // remainder that rounds down to 0 waits 1 ms, which avoids spinning until the deadline.
    const int left = RemainingMs(deadline);
    // The stop descriptor wakes the wait at once; without one, wake every 10 ms.
    if (rilo_WaitForStop(left < 10 ? (left > 0 ? left : 1) : 10)) return Value::Logical(false);
  }
  return Value::Logical(!rilo_StopRequested());
}

bool SendHook(int port, char letter, std::string_view addr, std::string_view module) {
  return rilo_SendMessage(port, letter, addr, module);
}

}  // namespace

// For 'K' and "orders" the result is "K;orders;", and with no text just "K;". An 'X' without a
// proof is still returned as "X;", which the server's handler answers by closing the connection
// without stopping.
std::string rilo_MessageRequest(char letter, std::string_view greeting, std::string_view text) {
  std::string request(1, letter);
  request += ';';
  if (letter == 'X') request += StopProof(greeting);
  if (!text.empty()) {
    request += text.substr(0, kReloadNameMax);
    request += ';';
  }
  return request;
}

// Only the two letters pass, and a thread that has a user structure is refused, since it is itself
// serving a connection.
bool rilo_SendMessage(int port, char letter, std::string_view address, std::string_view text) {
  if (letter != 'X' && letter != 'K') return false;
  if (rilo_GetUStru() != nullptr) return false;
  const std::string_view host = address.size() > 6 ? address : std::string_view("127.0.0.1");
  const auto deadline = Clock::now() + std::chrono::milliseconds(kSendMessageTimeoutMs);
  const int fd = ConnectTo(host, port, deadline);
  if (fd < 0) return false;
  bool sent = false;
  std::string greeting;
  if (ReadGreeting(fd, &greeting, deadline)) {
    const std::string request = rilo_MessageRequest(letter, greeting, text);
    std::string frame(4, '\0');
    // The length counts the request without its own 4 bytes: "K;orders;" is sent as 9 followed by
    // 9 bytes.
    base::StoreLe32(reinterpret_cast<uint8_t*>(frame.data()), uint32_t(request.size()));
    frame += request;
    sent = SendAll(fd, frame);
    common::WipeBytes(frame.data(), frame.size());
  }
  // Leaves the server time to read the frame before both directions are shut down. With the second
  // pause, the call takes at least 200 ms once connected, even when no greeting came.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  shutdown(fd, SHUT_RDWR);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  close(fd);
  return sent;
}

void rilo_InstallStopClient() {
  rilo_Hooks().send_message = &SendHook;
  auto& t = runtime::FunctionTable::Global();
  // Network connections and waits: server-side code only.
  t.Register("RILO_SENDMESSAGE", SendMessage, runtime::kFnClientRefused);
  t.Register("RILO_IDLESLEEP", IdleSleep, runtime::kFnClientRefused);
}

}  // namespace rilo::server

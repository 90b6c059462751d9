/*
 * Client side of the wire protocol: length-prefixed frames over TCP, plain at first and run
 * through a traffic codec once one is agreed. Connect() reads the greeting, deciphers its salt and
 * derives the connection key, which Login() and ToggleZip() need to encipher secrets. Requests
 * then go out through Send() and answers come back through Receive(), strictly in turn. Both
 * depend on codec_, so it may change only between a complete answer and the next request.
 * SecondChannel is a separate socket whose frames are plain, and the free functions at the end
 * split received texts into fields.
 */
#include "client/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/blowfish.h"
#include "runtime/base/bytes.h"

namespace rilo::client {
namespace {

constexpr std::string_view kGreetingName = "RiloDBx Server ";

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A timeout and a poll error both give false. A hangup counts as readable, so the recv() that
// follows is what reports it. An interrupted wait starts again with the full timeout.
bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// The timeout covers each wait for more bytes, not the whole read, so a peer that sends slowly can
// keep this going for longer.
bool ReadExactFd(int fd, uint8_t* p, size_t n, int timeout_ms) {
  while (n > 0) {
    if (!WaitReadable(fd, timeout_ms)) return false;
    const ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool SendAllFd(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return; otherwise SIGPIPE would by default end the process.
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool SendFrameFd(int fd, std::string_view text) {
  // Header and text share one buffer and so one send: "+@;" goes out as the bytes 3, 0, 0, 0
  // followed by the three characters.
  std::string frame(4 + text.size(), '\0');
  base::StoreLe32(reinterpret_cast<uint8_t*>(frame.data()), uint32_t(text.size()));
  std::memcpy(frame.data() + 4, text.data(), text.size());
  return SendAllFd(fd, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
}

}  // namespace

// Takes a numeric IPv4 address only, as inet_pton() looks up no names. The caller owns the
// returned descriptor; on failure the result is -1 and nothing stays open.
int ConnectTcp(const std::string& host, int port, const std::string& local_address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!local_address.empty()) {
    // The port stays zero, so the system picks a free one on the given address.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, local_address.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Connection::Connection() = default;

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // Bytes read ahead belong to the old socket; left here, they would be taken for the greeting of
  // the next connection.
  ahead_begin_ = ahead_end_ = 0;
  // Marks the timeout as not yet set, so that the first read on a new socket sets the option
  // instead of trusting the cached value.
  receive_timeout_ms_ = -2;
  spin_.Start(0);  // a closed connection counts as hot for nobody
  zip_level_ = -1;
  areas_in_use_.clear();
  common::rilo_CodecFree(codec_);
  codec_ = nullptr;
  // Wiped before clear(), which only resets the length and leaves the key bytes in memory.
  common::WipeBytes(connection_key_.data(), connection_key_.size());
  connection_key_.clear();
}

// Returns false so that a bool method can fail in one statement; methods returning an optional add
// ", std::nullopt" to it.
bool Connection::Fail(std::string text) {
  error_ = std::move(text);
  return false;
}

void Connection::SetReceiveTimeout(int timeout_ms) {
  if (timeout_ms == receive_timeout_ms_) return;
  timeval tv{};
  if (timeout_ms >= 0) {
    // A zero timeval means "wait forever" to SO_RCVTIMEO, so a timeout of 0 becomes 1 ms, while a
    // negative one leaves tv at zero on purpose. 2500 ms gives 2 s and 500000 us.
    const int ms = timeout_ms == 0 ? 1 : timeout_ms;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  receive_timeout_ms_ = timeout_ms;
}

bool Connection::ReadExact(uint8_t* p, size_t n, int timeout_ms, bool spin) {
  // Bytes read ahead are used first. If they do not suffice, all of them are consumed here, so the
  // loop below may overwrite ahead_ without losing any.
  size_t got = std::min(n, ahead_end_ - ahead_begin_);
  std::memcpy(p, ahead_ + ahead_begin_, got);
  ahead_begin_ += got;
  spin = spin && got == 0;  // bytes were waiting: no wait to spin in
  bool spin_now = spin;
  while (got < n) {
    // A large remainder is received straight into the caller's memory. A small one goes through
    // ahead_, so one recv() can bring a header and its body: if 24 bytes arrive when 4 are wanted,
    // 4 are copied and the range 4 to 24 serves the next call.
    const bool direct = n - got >= sizeof ahead_;
    uint8_t* into = direct ? p + got : ahead_;
    const size_t room = direct ? n - got : sizeof ahead_;
    ssize_t r = -1;
    if (spin_now) r = spin_.Recv(fd_, into, room, timeout_ms);
    // Spinning is tried for the first read only; when it ends with EAGAIN, the blocking recv()
    // with the socket timeout takes over.
    if (!spin_now || (r < 0 && errno == EAGAIN)) {
      SetReceiveTimeout(timeout_ms);
      r = recv(fd_, into, room, 0);
    }
    spin_now = false;
    if (r < 0 && errno == EINTR) continue;
    // Bytes already taken are not put back, so a frame cut off in the middle cannot be resumed.
    if (r <= 0) return false;  // closed, failed or timed out
    if (spin) spin_.Arrived();
    if (direct) {
      got += size_t(r);
      continue;
    }
    const size_t take = std::min(size_t(r), n - got);
    std::memcpy(p + got, ahead_, take);
    got += take;
    ahead_begin_ = take;
    ahead_end_ = size_t(r);
  }
  return true;
}

bool Connection::SendAll(const uint8_t* p, size_t n) { return SendAllFd(fd_, p, n); }

bool Connection::Connect(const Options& options) {
  Close();
  // Must come before Receive(), which takes its size limit from options_. Likewise the spin starts
  // after Close(), which sets it to 0.
  options_ = options;
  spin_.Start(options.recv_spin_us);
  greeting_ = Greeting{};
  fd_ = ConnectTcp(options.host, options.port, options.local_address);
  if (fd_ < 0)
    return Fail("cannot connect to " + options.host + ":" + std::to_string(options.port));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  local_port_ = ntohs(local.sin_port);
  auto text = Receive(options.timeout_ms);
  if (!text) return Fail("no greeting");
  greeting_.text = *text;
  // "RiloDBx Server 3.00;" then Y or N and 16 hex digits of the enciphered salt.
  const size_t semi = text->find(';');
  // The exact length also guarantees that the flag behind the semicolon exists. For version "3.00"
  // the semicolon is at 19, so the text must be 19 + 2 + 16 = 37 characters long.
  if (text->compare(0, kGreetingName.size(), kGreetingName) != 0 || semi == std::string::npos ||
      text->size() != semi + 2 + 16)
    return Fail("not a server greeting: " + *text);
  greeting_.crypt_required = (*text)[semi + 1] == 'Y';
  common::Blowfish bf(Bytes(options.internal_password));
  auto salt = common::DecryptFromHex(bf, std::string_view(*text).substr(semi + 2));
  if (!salt || salt->size() != common::kSaltLength)
    return Fail("the greeting's salt does not decipher: different internal password");
  std::memcpy(greeting_.salt, salt->data(), common::kSaltLength);
  greeting_.salt_ok = true;
  common::WipeBytes(salt->data(), salt->size());
  auto key = common::SessionKey(greeting_.salt, options.internal_password);
  if (!key) return Fail("no connection key");
  connection_key_ = std::move(*key);
  return true;
}

bool Connection::Send(std::string_view text) {
  if (fd_ < 0) return Fail("not connected");
  uint32_t total;
  if (codec_) {
    // Sized for the worst case, since text that does not compress comes out longer than it went
    // in.
    common::BufferGrow(&send_.p, &send_.len, common::Lz4Bound(uint32_t(text.size())) + 48);
    total = common::rilo_CodecEncode(codec_, &send_.p, uint32_t(text.size()), &send_.len,
                                     reinterpret_cast<const uint8_t*>(text.data()));
  } else {
    total = common::FramePlain(&send_.p, &send_.len, Bytes(text));
  }
  if (!SendAll(send_.p, total)) return Fail("send failed");
  return true;
}

std::optional<std::string> Connection::Receive(int timeout_ms) {
  if (fd_ < 0) return Fail("not connected"), std::nullopt;
  if (timeout_ms < 0) timeout_ms = options_.timeout_ms;
  uint8_t header[4];
  if (!ReadExact(header, 4, timeout_ms, true)) return Fail("no answer"), std::nullopt;
  common::FrameHeader h;
  const auto verdict =
      common::ParseFrameHeader(header, codec_ != nullptr, options_.max_answer + 64, &h);
  // An empty frame is a valid answer and gives an empty string; nullopt is kept for failures.
  if (verdict == common::FrameVerdict::kEmpty) return std::string();
  if (verdict != common::FrameVerdict::kOk) return Fail("answer frame too big"), std::nullopt;
  common::BufferGrow(&recv_.p, &recv_.len, h.length);
  if (!ReadExact(recv_.p, h.length, timeout_ms)) return Fail("answer cut short"), std::nullopt;
  uint32_t n = h.length;
  // With a codec, a frame that is neither compressed nor enciphered is already plain text and
  // skips the decoder.
  if (codec_ && (h.compressed || codec_->pCryptKey)) {
    n = common::rilo_CodecDecode(codec_, &recv_.p, h.length, &recv_.len, h.compressed,
                                 options_.max_answer);
    if (n == 0) return Fail("answer does not decode"), std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(recv_.p), n);
}

// Hands out the lowest free number from 1 up; slot 0 is never given. With 1, 2 and 3 taken and 2
// released, the next call returns 2.
uint32_t Connection::TakeAreaNumber() {
  size_t n = 1;
  while (n < areas_in_use_.size() && areas_in_use_[n]) ++n;
  if (n >= areas_in_use_.size()) areas_in_use_.resize(n + 1, false);
  areas_in_use_[n] = true;
  return uint32_t(n);
}

void Connection::ReleaseAreaNumber(uint32_t n) {
  if (n < areas_in_use_.size()) areas_in_use_[n] = false;
}

// Answers are matched to requests by order alone, so an answer left unread after a Send() would be
// returned for the next request.
std::optional<std::string> Connection::Request(std::string_view text) {
  if (!Send(text)) return std::nullopt;
  return Receive();
}

bool Connection::SendRaw(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return Fail("not connected");
  return SendAll(bytes.data(), bytes.size()) || Fail("send failed");
}

// Throws away whatever still arrives, including bytes read ahead, until the peer closes or the
// socket fails. The timeout counts anew after each piece received, and the descriptor stays open
// until Close().
bool Connection::WaitClosed(int timeout_ms) {
  if (fd_ < 0) return true;
  ahead_begin_ = ahead_end_ = 0;
  uint8_t sink[4096];
  for (;;) {
    if (!WaitReadable(fd_, timeout_ms)) return false;
    const ssize_t r = recv(fd_, sink, sizeof sink, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return true;
  }
}

std::string Connection::EncipherForServer(std::string_view secret) const {
  common::Blowfish bf(Bytes(connection_key_));
  return common::EncryptToHex(bf, secret);
}

// Keyed with the internal password itself, not the connection key, so the text does not depend on
// this connection's salt. It is only built here; sending it is up to the caller.
std::string Connection::StopRequest(std::string_view stop_word) const {
  common::Blowfish bf(Bytes(options_.internal_password));
  // The server compares the deciphered word together with the zero byte behind it.
  return "X;" + common::EncryptToHex(bf, stop_word);
}

std::optional<std::string> Connection::Login(const LoginRequest& login) {
  std::string req =
      "J;" + login.version + ";" + login.host + ";" + login.program + ";" + login.user + ";";
  // An empty password is not enciphered: its field stays empty, but the semicolons around it
  // remain so that the later fields keep their places.
  if (!login.password.empty()) req += EncipherForServer(login.password);
  req += ";" + login.codepage + ";" + login.settings + ";" + login.tail;
  return Request(req);
}

std::optional<std::string> Connection::ToggleZip(int level, std::string_view key) {
  std::string req = "Z;" + std::to_string(level) + ";";
  std::string mixed(key);
  // The salt is XORed over the first kSaltLength bytes and any further ones stay as they are. Only
  // the server gets this mixed form; the codec below is given the key itself.
  for (size_t i = 0; i < mixed.size() && i < common::kSaltLength; ++i)
    mixed[i] = char(uint8_t(mixed[i]) ^ greeting_.salt[i]);
  if (!mixed.empty()) req += EncipherForServer(mixed);
  common::WipeBytes(mixed.data(), mixed.size());
  req += ";";
  auto answer = Request(req);
  // Up to here the old codec is in use, for the request and its answer alike. On a refusal it
  // stays in place; after "++++" the next frame in either direction uses the new state.
  if (!answer || *answer != "++++") return answer;
  common::rilo_CodecFree(codec_);
  codec_ = nullptr;
  zip_level_ = level;
  // Level -1 leaves the connection without a codec, and a key passed along with it has no effect.
  if (level != -1) {
    codec_ = common::rilo_CodecNew(level);
    if (!key.empty())
      common::rilo_CodecSetKey(codec_, reinterpret_cast<const uint8_t*>(key.data()),
                               uint32_t(key.size()));
  }
  return answer;
}

SecondChannel::~SecondChannel() { Close(); }

void SecondChannel::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool SecondChannel::Attach(const std::string& host, int port, int main_local_port,
                           std::string_view address, int timeout_ms) {
  Close();
  fd_ = ConnectTcp(host, port);
  if (fd_ < 0) {
    error_ = "cannot connect to the second port";
    return false;
  }
  std::string hs = "J;" + std::to_string(main_local_port);
  if (!address.empty()) hs += ";" + std::string(address);
  // The reply to the handshake is four bare characters without a length header, so
  // SecondChannel::Receive() cannot read it.
  uint8_t ok[4];
  if (!SendFrameFd(fd_, hs) || !ReadExactFd(fd_, ok, 4, timeout_ms) ||
      std::memcmp(ok, "++++", 4) != 0) {
    error_ = "second channel refused";
    Close();
    return false;
  }
  return true;
}

std::optional<std::string> SecondChannel::Receive(int timeout_ms) {
  if (fd_ < 0) return std::nullopt;
  uint8_t header[4];
  if (!ReadExactFd(fd_, header, 4, timeout_ms)) return std::nullopt;
  const uint32_t n = base::LoadLe32(header);
  // Checked before the body is allocated, so a header cannot demand more than 1048576 bytes.
  if (n > (1u << 20)) return std::nullopt;
  std::string body(n, '\0');
  if (n && !ReadExactFd(fd_, reinterpret_cast<uint8_t*>(body.data()), n, timeout_ms))
    return std::nullopt;
  return body;
}

bool SecondChannel::SendPong() { return fd_ >= 0 && SendFrameFd(fd_, "+@;"); }

bool SecondChannel::SendRaw(std::string_view bytes) {
  return fd_ >= 0 && SendAllFd(fd_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The views point into the answer, which must outlive them. Each field has to end with a
// semicolon: "+a;;b;c" gives "a", "" and "b", and the unfinished "c" is dropped. An error answer
// or a bare "++++" gives no fields.
std::vector<std::string_view> AnswerFields(std::string_view answer) {
  std::vector<std::string_view> fields;
  if (answer.empty() || answer[0] != '+') return fields;
  size_t pos = 1;
  for (size_t semi; (semi = answer.find(';', pos)) != std::string_view::npos; pos = semi + 1)
    fields.push_back(answer.substr(pos, semi - pos));
  return fields;
}

std::optional<ChannelRecord> ParseChannelRecord(std::string_view text) {
  // ----;kind;DBCMD;code;value;name;info;oserror;5;
  std::string_view f[9];
  size_t pos = 0;
  // All nine fields must be present and closed by a semicolon, even the last two, which are not
  // passed on; text behind the ninth is ignored.
  for (auto& field : f) {
    const size_t semi = text.find(';', pos);
    if (semi == std::string_view::npos) return std::nullopt;
    field = text.substr(pos, semi - pos);
    pos = semi + 1;
  }
  if (f[0] != "----" || f[2] != "DBCMD") return std::nullopt;
  ChannelRecord r;
  // The views are not zero-terminated, so each number is copied for atoi(), which yields 0 for a
  // field that holds no number.
  r.kind = std::atoi(std::string(f[1]).c_str());
  r.code = std::atoi(std::string(f[3]).c_str());
  r.value = std::atoi(std::string(f[4]).c_str());
  r.name = std::string(f[5]);
  r.info = std::string(f[6]);
  return r;
}

}  // namespace rilo::client

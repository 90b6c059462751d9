// The floor of one round trip on this machine: a bare loopback echo pair with the framing of a
// ping (a 4-byte length, "P;" in, "+@;" out), one thread per connection on each side, one recv
// and one send per request on each side, and no work between them. The ping line compares with
// it; echo_spin, where both sides wait with the busy wait of the server and the client, with the
// ping line of a server and client that spin.
#include "echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/receive_spin.h"

namespace rilo::bench {
namespace {

constexpr uint8_t kRequest[] = {2, 0, 0, 0, 'P', ';'};
constexpr uint8_t kAnswer[] = {3, 0, 0, 0, '+', '@', ';'};

void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Moves exactly n bytes in one direction (one call when the socket takes or has them all, as
// it does for frames this small); false when the peer closed or the socket failed.
bool Transfer(int fd, uint8_t* p, size_t n, bool out) {
  while (n > 0) {
    const ssize_t r = out ? send(fd, p, n, MSG_NOSIGNAL) : recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}
// A frame in, after the spin's busy wait when there is one.
bool RecvExact(int fd, uint8_t* p, size_t n, common::ReceiveSpin& spin) {
  const ssize_t r = spin.Recv(fd, p, n);
  if (r == 0 || (r < 0 && errno != EAGAIN)) return false;
  const size_t took = r > 0 ? size_t(r) : 0;
  if (!Transfer(fd, p + took, n - took, false)) return false;
  if (r < 0) spin.Arrived();
  return true;
}
bool SendExact(int fd, const uint8_t* p, size_t n) {
  return Transfer(fd, const_cast<uint8_t*>(p), n, true);
}

// Answers every request frame of one connection until it closes.
void Serve(int fd, uint32_t spin_us) {
  common::ReceiveSpin spin(spin_us);
  uint8_t in[sizeof kRequest];
  while (RecvExact(fd, in, sizeof in, spin) && SendExact(fd, kAnswer, sizeof kAnswer)) {
  }
  close(fd);
}

class EchoWorker : public Worker {
 public:
  EchoWorker(int port, uint32_t spin_us) : port_(port), spin_(spin_us) {}
  ~EchoWorker() override {
    if (fd_ >= 0) close(fd_);
  }

  bool Setup() override {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error_ = std::string("echo connect: ") + std::strerror(errno);
      return false;
    }
    NoDelay(fd_);
    return true;
  }

  int64_t Step() override {
    uint8_t out[sizeof kAnswer];
    if (!SendExact(fd_, kRequest, sizeof kRequest) || !RecvExact(fd_, out, sizeof out, spin_)) {
      error_ = "echo: connection lost";
      return -1;
    }
    return 1;
  }

  std::string Error() const override { return error_; }

 private:
  int port_;
  common::ReceiveSpin spin_;
  int fd_ = -1;
  std::string error_;
};

}  // namespace

EchoServer::EchoServer(uint32_t spin_us) : spin_us_(spin_us) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 256) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread([this] {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listening socket was shut down
      }
      NoDelay(fd);
      std::thread(Serve, fd, spin_us_).detach();
    }
  });
}

EchoServer::~EchoServer() {
  if (listen_fd_ < 0) return;
  shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  close(listen_fd_);
}

std::unique_ptr<Worker> MakeEchoWorker(int port, uint32_t spin_us) {
  return std::make_unique<EchoWorker>(port, spin_us);
}

}  // namespace rilo::bench

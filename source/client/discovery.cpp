/*
 * Looks for servers by exchanging single UDP datagrams over one socket that lives as long as the
 * object. A caller sends what Query builds, then calls Receive, which takes datagrams from
 * ReceiveRaw until Parse accepts one. Both receive calls turn their time-out into a fixed
 * deadline, so repeated waits share one time budget.
 */
#include "client/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace rilo::client {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until the deadline; negative once it has passed.
int64_t MsLeft(Clock::time_point deadline) {
  // The cast cuts toward zero, so 0 means that less than a millisecond is left or has just gone.
  // The callers stop only below 0, so a time-out of 0 normally still polls once.
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

}  // namespace

// A failed socket call leaves -1 in fd_, which the send and receive calls test first.
DiscoveryProbe::DiscoveryProbe() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

DiscoveryProbe::~DiscoveryProbe() {
  if (fd_ >= 0) close(fd_);
}

std::string DiscoveryProbe::Query(std::string_view service) {
  std::string q;
  q += '\x05';
  q += service;
  q += '\0';
  return q;
}

std::optional<DiscoveryAnswer> DiscoveryProbe::Parse(std::string_view datagram) {
  if (datagram.size() < 2 || datagram.front() != '\x06') return std::nullopt;
  // The search starts behind the mark byte. For 06 41 42 00 31 the zero is at 3, giving service
  // "AB" and address "1"; a zero in last place gives an empty address.
  const size_t zero = datagram.find('\0', 1);
  if (zero == std::string_view::npos) return std::nullopt;
  DiscoveryAnswer a;
  a.service.assign(datagram.substr(1, zero - 1));
  a.address.assign(datagram.substr(zero + 1));
  return a;
}

bool DiscoveryProbe::Send(std::string_view datagram, std::string_view host, int port,
                          bool broadcast) {
  if (fd_ < 0 || port < 1 || port > 65535) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  const std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &to.sin_addr) != 1) return false;
  if (broadcast) {
    const int on = 1;
    // The option stays on for this socket after the call.
    if (setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return false;
  }
  const ssize_t n = sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return n == ssize_t(datagram.size());
}

std::optional<std::string> DiscoveryProbe::ReceiveRaw(int timeout_ms, DiscoveryAnswer* from) {
  if (fd_ < 0) return std::nullopt;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int64_t left = MsLeft(deadline);
    if (left < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[2048];
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const ssize_t n =
        recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n < 0) {
      // A refused earlier send (no server on that port) is reported here; keep waiting.
      if (errno == EINTR || errno == ECONNREFUSED || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (from != nullptr) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      from->sender = text;
      from->sender_port = ntohs(peer.sin_port);
    }
    // An empty datagram gives an empty string, not an empty optional; one longer than buf is cut
    // to 2048 bytes.
    return std::string(buf, size_t(n));
  }
}

std::optional<DiscoveryAnswer> DiscoveryProbe::Receive(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int64_t left = MsLeft(deadline);
    if (left < 0) return std::nullopt;
    DiscoveryAnswer from;
    // Passing on the remaining time keeps unrelated datagrams from prolonging the wait.
    auto raw = ReceiveRaw(int(left), &from);
    if (!raw) return std::nullopt;
    if (auto a = Parse(*raw)) {
      a->sender = from.sender;
      a->sender_port = from.sender_port;
      return a;
    }
  }
}

}  // namespace rilo::client

/*
 * Answers UDP requests that ask where a named service can be reached. rilo_StartDiscovery copies
 * the settings into the file's statics, binds the socket and only then starts the thread, so the
 * thread reads them without a lock. Its loop polls the socket together with the server's stop
 * descriptor, drops datagrams that cannot be requests and passes the rest to AnswerRequest, which
 * lets rilo_DiscoveryAnswer build the reply from its arguments alone. rilo_StopDiscovery must run
 * before another start can succeed: it signals, joins and then closes.
 */
#include "server/core/net/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "server/core/logs.h"
#include "server/core/stop_flag.h"

namespace rilo::server {
namespace {

constexpr uint8_t kRequestByte = 0x05;
constexpr uint8_t kAnswerByte = 0x06;

// Written by the listener thread before the discovery thread starts and after it has ended;
// read-only while it runs.
std::string s_Services;
std::string s_Interface;
int s_TcpPort = kDiscoveryDefaultPort;
// -1 means no bound socket. It is set only after bind succeeded, so stopping after a failed start
// does nothing.
int s_hUdpSocket = -1;
std::thread s_Thread;
std::atomic<bool> s_StopThread{false};

// The requested name as log text: printable ASCII kept, anything else shown as "?".
std::string LoggedName(std::string_view request) {
  // The request must hold at least one byte, since substr(1) throws on an empty view; the receive
  // loop drops empty datagrams beforehand.
  std::string_view name = request.substr(1);
  if (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  if (name.size() > kDiscoveryEntryMax) name = name.substr(0, kDiscoveryEntryMax);
  std::string out(name);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  return out;
}

// Answers one datagram from `from` when an entry matches it.
void AnswerRequest(int fd, std::string_view request, const sockaddr_in& from) {
  char sender[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
  const std::string answer = rilo_DiscoveryAnswer(s_Services, s_Interface, s_TcpPort, request);
  if (answer.empty()) {
    if (rilo_LogAbove(20))
      rilo_WriteLog(-1, "DEBUG service request <%s:%s> here unknown", sender,
                    LoggedName(request).c_str());
    return;
  }
  // A lost answer is the client's to retry: send failures are ignored.
  (void)sendto(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&from), sizeof from);
  if (rilo_LogAbove(10)) {
    // The first zero byte ends the name: for "db" it stands at index 3, so substr(1, 2) gives the
    // name and the rest is the address, possibly empty.
    const size_t zero = answer.find('\0');
    rilo_WriteLog(-1, "DEBUG service request <%s:%s> answered: %s", sender,
                  answer.substr(1, zero - 1).c_str(), answer.substr(zero + 1).c_str());
  }
}

void rilo_UdpService(int fd) {
  char buffer[kDiscoveryDatagramMax + 1];
  const int wake = rilo_StopWakeFd();
  while (!rilo_StopRequested() && !s_StopThread.load(std::memory_order_acquire)) {
    pollfd pf[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // The one-second limit makes the loop test both stop flags again even when no wake descriptor
    // exists; in that case only the first entry is polled.
    const int r = poll(pf, wake >= 0 ? 2 : 1, 1000);
    if (r == 0) continue;
    if (r < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because the logging call may change errno.
      const int err = errno;
      rilo_WriteLog(-1, "ERROR service request stop, %d, error: %d -- %s", r, err,
                    std::strerror(err));
      break;
    }
    // The wake descriptor is not read here, so it stays readable for anything else that polls it.
    if (wake >= 0 && (pf[1].revents & POLLIN)) break;
    if (pf[0].revents & POLLNVAL) break;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC makes recvfrom return the datagram's real length. Without it a 3000-byte datagram
    // would come back as 2047 bytes and pass the size test below.
    const ssize_t n = recvfrom(fd, buffer, kDiscoveryDatagramMax, MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      // These errors concern a peer, not this socket, so one unreachable client does not end the
      // service.
      if (err == ECONNREFUSED || err == ECONNRESET) {
        if (rilo_LogAbove(10)) rilo_WriteLog(-1, "DEBUG service request connection reset");
        continue;
      }
      if (err == EBADF || err == ENOTSOCK) break;  // closed under us: end quietly
      rilo_WriteLog(-1, "ERROR service request stop, %d, error: %d -- %s", int(n), err,
                    std::strerror(err));
      break;
    }
    // Empty datagrams (also what a shut-down socket reads) and oversized ones are not requests.
    if (n == 0 || size_t(n) > kDiscoveryDatagramMax) continue;
    if (from_len != sizeof from || from.sin_family != AF_INET) continue;
    AnswerRequest(fd, std::string_view(buffer, size_t(n)), from);
  }
  if (rilo_LogAbove(0)) rilo_WriteLog(-1, "DEBUG thread for UDP services shut down");
}

bool ParseIp4(std::string_view text, in_addr* out) {
  if (text.empty() || text.size() > 15) return false;
  // The view need not end in a zero byte, but inet_pton needs one; at most 15 of the 16 zeroed
  // bytes are overwritten.
  char z[16] = {};
  std::memcpy(z, text.data(), text.size());
  return inet_pton(AF_INET, z, out) == 1;
}

}  // namespace

std::string rilo_DiscoveryAnswer(std::string_view services, std::string_view iface, int tcp_port,
                                 std::string_view request) {
  // Three bytes are the least: the request byte, one name character and the closing zero. The four
  // bytes 0x05 "db" 0x00 ask for "db".
  if (request.size() < 3 || uint8_t(request.front()) != kRequestByte || request.back() != '\0')
    return {};
  const std::string_view asked = request.substr(1, request.size() - 2);
  size_t pos = 0;
  for (;;) {
    const size_t semi = services.find(';', pos);
    if (semi == std::string_view::npos) return {};  // text after the last ";" is ignored
    std::string_view entry = services.substr(pos, semi - pos);
    pos = semi + 1;
    // The cut comes before the split at ":", so a colon beyond the limit is not seen and the
    // shortened text counts as the name.
    if (entry.size() > kDiscoveryEntryMax) entry = entry.substr(0, kDiscoveryEntryMax);
    const size_t colon = entry.find(':');
    const std::string_view name = entry.substr(0, colon);
    // An empty entry names no service; nothing is announced for it.
    if (name.empty() || name != asked) continue;
    const std::string_view own =
        colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
    std::string answer;
    answer.reserve(kDiscoveryAnswerMax);
    answer += char(kAnswerByte);
    answer += name;
    answer += '\0';
    const std::string port_suffix =
        tcp_port != kDiscoveryDefaultPort ? ":" + std::to_string(tcp_port) : std::string();
    if (!own.empty()) {
      answer += own;
      if (own.find(':') == std::string_view::npos) answer += port_suffix;
    } else {
      // Without an interface the client takes the answer's sender address, and the port text
      // (":port") when one follows.
      answer += iface.substr(0, 15);
      answer += port_suffix;
    }
    if (answer.size() > kDiscoveryAnswerMax) answer.resize(kDiscoveryAnswerMax);
    return answer;
  }
}

std::string rilo_BroadcastAddress(std::string_view addr, std::string_view mask) {
  in_addr a{}, m{};
  if (!ParseIp4(addr, &a) || !ParseIp4(mask, &m)) return {};
  // s_addr is in network byte order, so its bytes follow the order of the text on any machine.
  const auto* ab = reinterpret_cast<const uint8_t*>(&a.s_addr);
  const auto* mb = reinterpret_cast<const uint8_t*>(&m.s_addr);
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string((ab[i] | uint8_t(~mb[i])) & 255);
  }
  return out;
}

std::string rilo_DiscoveryBindAddress(std::string_view iface) {
  if (iface.empty()) return "0.0.0.0";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* p = list; p != nullptr && out.empty(); p = p->ifa_next) {
    // getifaddrs may list interfaces without an address or netmask; these pointers must be tested
    // before use.
    if (p->ifa_addr == nullptr || p->ifa_netmask == nullptr || p->ifa_addr->sa_family != AF_INET)
      continue;
    char addr[INET_ADDRSTRLEN] = {}, mask[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr, addr,
              sizeof addr);
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr, mask,
              sizeof mask);
    if (iface == addr) out = rilo_BroadcastAddress(addr, mask);
  }
  freeifaddrs(list);
  return out;
}

bool rilo_StartDiscovery(std::string_view services, std::string_view iface,
                         std::optional<int> port, int tcp_port) {
  if (services.empty() || s_Thread.joinable()) return false;
  // If the cut removes an entry's closing ";", that entry is no longer offered.
  s_Services.assign(services.substr(0, kDiscoveryServicesMax));
  s_Interface.assign(iface.substr(0, 15));
  s_TcpPort = tcp_port;
  const int bc_port = port.value_or(kDiscoveryDefaultPort);
  const std::string bind_addr = rilo_DiscoveryBindAddress(s_Interface);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    rilo_WriteLog(-1, "ERROR failed to open IFACE %s for UDP services", bind_addr.c_str());
    return false;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(bc_port));
  const int on = 1;
  // The order matters: the range test rejects a port such as 70000, which the 16-bit cast above
  // has already wrapped to 4464, and ParseIp4 fills in the address bind uses. An empty bind
  // address, meaning no interface matched, also fails here.
  if (bc_port < 1 || bc_port > 65535 || !ParseIp4(bind_addr, &sa.sin_addr) ||
      setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    s_hUdpSocket = -1;
    rilo_WriteLog(-1, "ERROR failed to start UDP services at %s", bind_addr.c_str());
    return false;
  }
  s_hUdpSocket = fd;
  s_StopThread.store(false, std::memory_order_release);
  s_Thread = std::thread(rilo_UdpService, fd);
  rilo_WriteLog(-1, "DEBUG UDP services <%s> broadcasted at %s", s_Services.c_str(),
                bind_addr.c_str());
  return true;
}

void rilo_StopDiscovery() {
  if (s_hUdpSocket < 0) return;
  // Set before the shutdown, so the woken thread finds the flag when it tests its loop condition.
  s_StopThread.store(true, std::memory_order_release);
  // Wakes a thread blocked on the socket; it closes nothing itself, so the descriptor stays
  // valid until it has ended.
  shutdown(s_hUdpSocket, SHUT_RDWR);
  if (s_Thread.joinable()) s_Thread.join();
  // Closing only after the join keeps the descriptor number from being reused while the thread
  // still polls it.
  close(s_hUdpSocket);
  s_hUdpSocket = -1;
}

// A thread whose loop ended by itself stays joinable, so this remains true until
// rilo_StopDiscovery has joined it.
bool rilo_DiscoveryRunning() { return s_Thread.joinable(); }

}  // namespace rilo::server

/*
 * Opens two TCP listening sockets on neighbouring ports, serves both from one poll loop and takes
 * everything down again in a fixed order. RILO_SERVER does the set-up and then blocks in the loop.
 * A client on the main port gets a user record and a connection thread through AcceptMain, while
 * one on the second port is only queued with rilo_AddPendingSocket. Remote clients must first pass
 * the address list and, on the main port, the server lock; local clients skip both. The stop flag,
 * or a shut-down main listener, ends the loop and leads to Shutdown, which waits a limited time
 * for the connection threads.
 */
#include "server/core/net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/spin_lock.h"
#include "server/core/accounts.h"
#include "server/core/error_handler.h"
#include "server/core/hooks.h"
#include "server/core/logs.h"
#include "server/core/net/answer.h"
#include "server/core/net/connection.h"
#include "server/core/net/discovery.h"
#include "server/core/net/dispatcher.h"
#include "server/core/net/net_functions.h"
#include "server/core/net/net_settings.h"
#include "server/core/net/second_channel.h"
#include "server/core/options.h"
#include "server/core/server.h"
#include "server/core/stop_flag.h"
#include "server/core/user_stru.h"

namespace rilo::server {
namespace {

std::atomic<int32_t> s_bServerLocked{0};
// Holds the main listener only while RILO_SERVER is running, so that rilo_StopServer can wake the
// loop from another thread. Shutdown puts -1 here before closing the descriptor, because the
// system may give the same number out again.
std::atomic<int> s_hListenSocket{-1};
int s_iKeepAliveMs = 0;
int s_iZombieCheck = 0;
int s_iListenPort = 0;
// Filled only when the combined check of both sockets in RILO_SERVER fails; the other set-up
// failures go to the log alone.
char s_LastError[256] = "";
// The configured bind address ("" when none), for the local-client test of later requests.
base::SpinLock s_BindLock;
std::string s_BindAddr;

// One lock covers all four counters, so a request's figures are added together. A reader gets one
// counter per call, and two calls may see different requests.
base::SpinLock s_TrafficLock;
uint64_t s_Requests = 0, s_BytesIn = 0, s_BytesOut = 0, s_UdfCalls = 0;

// The result is dropped on purpose: a refused option leaves the socket usable, only untuned.
void SetInt(int fd, int level, int opt, int value) {
  setsockopt(fd, level, opt, &value, sizeof value);
}

// Resolves an IPv4 address text (or every address when empty) with a port.
bool Resolve(std::string_view addr, int port, sockaddr_in* out) {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(uint16_t(port));
  if (addr.empty()) {
    out->sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  const std::string text(addr);
  // A dotted address needs no name lookup. Other text goes to getaddrinfo, which may block; its
  // hints ask for IPv4 only, which is what makes the sockaddr_in cast below valid, and the first
  // result is taken.
  if (inet_pton(AF_INET, text.c_str(), &out->sin_addr) == 1) return true;
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  out->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

// Returns the descriptor even when resolving or binding failed; the two flags tell how far it got,
// and the caller must close it. Only -1 means that there is no socket.
int OpenListener(std::string_view addr, int port, bool* resolved, bool* bound) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  *resolved = *bound = false;
  if (fd < 0) return -1;
  sockaddr_in sa;
  if (!Resolve(addr, port, &sa)) return fd;
  *resolved = true;
  // Must be set before bind: it lets a restarted server take the port while old connections on it
  // are still in TIME_WAIT.
  SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  *bound = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, 10) == 0;
  return fd;
}

// Sends the lock notice directly on the socket, without any codec.
void SendLockNotice(int fd) {
  // The frame is a four-byte little-endian length, here 15, followed by the text, 19 bytes in all.
  // kAnsServerLocked must therefore hold at least 15 characters.
  uint8_t frame[4 + 15];
  base::StoreLe32(frame, 15);
  std::memcpy(frame + 4, kAnsServerLocked.data(), 15);
  rilo_SendAll(fd, frame, sizeof frame, 2000);
}

void TuneMainSocket(int fd) {
  const int t = s_iKeepAliveMs;
  if (t > 0) {
    // The first probe goes out after half the time and the next ones at a twelfth of it, in whole
    // seconds and at least 1. With 60000 ms that is 30 s and 5 s; with 1500 ms both divisions give
    // 0 and become 1.
    const int idle = t / 2 / 1000 > 0 ? t / 2 / 1000 : 1;
    const int interval = t / 12 / 1000 > 0 ? t / 12 / 1000 : 1;
    SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
      rilo_WriteLog(-1, "ERROR could not set socket specific keep-alive timeout ...");
    } else if (rilo_LogAbove(10)) {
      rilo_WriteLog(-1, "DEBUG socket set %lu ms keep-alive timeout",
                    static_cast<unsigned long>(t));
    }
  } else {
    SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  }
  SetInt(fd, SOL_SOCKET, SO_SNDBUF, 65535);
  SetInt(fd, SOL_SOCKET, SO_RCVBUF, 65535);
}

// Connections in use from the address (the listener alone fills in addresses, so the count is
// exact for the accept that reads it).
int ConnectionsFrom(const char* addr_text) {
  // The lock is taken here, so the caller must not hold it. A record whose address is not yet
  // filled in is skipped.
  base::SpinLockGuard guard(rilo_UsersLock());
  int n = 0;
  for (int i = 0; i < rilo_UsersCapacity(); ++i) {
    const USERSTRU* u = rilo_UserAt(i);
    if (u->iUserStru != 0 && u->szAddr && std::strcmp(u->szAddr, addr_text) == 0) ++n;
  }
  return n;
}

// Until rilo_InitUser succeeds, each early return closes the descriptor itself; after that the
// failure path leaves it to rilo_CloseUser.
void AcceptMain(int fd, const char* addr_text, int port, bool local) {
  // One address cannot take every connection slot: past MAX_CONN_PER_IP it is refused.
  const int cap = rilo_Options().max_conn_per_addr;
  if (cap > 0 && ConnectionsFrom(addr_text) >= cap) {
    rilo_WriteLog(-1, "ERROR connection from %s:%d refused: %d connections from that address",
                  addr_text, port, cap);
    close(fd);
    return;
  }
  TuneMainSocket(fd);
  USERSTRU* u = rilo_InitUser(fd);
  if (u == nullptr) {
    close(fd);
    return;
  }
  // The buffers and the address are put in place before the thread starts, since the thread works
  // on this record from its first step.
  common::BufferResize(&u->pBuffer, &u->ulBufferLen, common::kStdBufferLen);
  common::BufferResize(&u->pSendBuffer, &u->ulSndBufLen, common::kStdBufferLen);
  // Copied before the lock is taken, so that no allocation happens while other threads spin on it.
  char* addr = strdup(addr_text);
  {
    // The second-channel attachment scans these two under the lock.
    base::SpinLockGuard guard(rilo_UsersLock());
    u->szAddr = addr;
    u->iPort = port;
  }
  if (!rilo_StartConnectionThread(u)) {
    rilo_WriteLog(-1, "ERROR thread create error !");
    // The refusal has to go out before rilo_CloseUser ends the connection.
    rilo_SendAnswer(u, kAnsMaxThreads);
    rilo_CloseUser(u);
    return;
  }
  (void)local;  // no pause is needed after a local client: its thread greets on its own
}

// While a backup lock is held (and BACKUP_INFO is on), the other connections hear of the stop
// on their second channel before their sockets are shut down.
void SendStopNotices() {
  auto* owner_of = rilo_AreaServiceHooks().backup_owner;
  if (owner_of == nullptr || !rilo_Options().backup_info) return;
  const int owner = owner_of();
  if (owner < 0) return;
  // The slots are collected under the lock but the notices are sent after its release, because a
  // send can block and would leave the other threads spinning.
  std::vector<int> slots;
  {
    base::SpinLockGuard guard(rilo_UsersLock());
    for (int i = 0; i < rilo_UsersCapacity(); ++i) {
      const USERSTRU* u = rilo_UserAt(i);
      if (u->iUserStru != 0 && i != owner && u->hSocketErr >= 0) slots.push_back(i);
    }
  }
  // Sent from this thread, the notice goes out on the second channel only.
  for (int i : slots) rilo_SendAnswer2(rilo_UserAt(i), kAnsDone, 0, kCodeStopNotice);
}

// Shutting a socket down makes a thread blocked on it return and notice the end, which this
// thread's close would not reliably do.
void rilo_ShutdownUsers() {
  base::SpinLockGuard guard(rilo_UsersLock());
  for (int i = 0; i < rilo_UsersCapacity(); ++i) {
    USERSTRU* u = rilo_UserAt(i);
    if (u->iUserStru == 0) continue;
    if (u->hSocketErr >= 0 && shutdown(u->hSocketErr, SHUT_RDWR) != 0)
      rilo_WriteLog(-1, "DEBUG cannot send shutdown to err socket...");
    if (u->hSocket >= 0 && shutdown(u->hSocket, SHUT_RDWR) != 0)
      rilo_WriteLog(-1, "DEBUG cannot send shutdown ...");
  }
}

int UsersLeft() {
  base::SpinLockGuard guard(rilo_UsersLock());
  return rilo_UsersInUse();
}

// The order matters. The stop flag comes first, so that woken threads see it; the listeners close
// before the users are cut off, so that no new client slips in; and the stop notices go out while
// the second channels still work.
void Shutdown(int main_fd, int second_fd) {
  rilo_RequestStop();
  rilo_StopSecondChannel();
  s_hListenSocket = -1;
  shutdown(second_fd, SHUT_RDWR);
  close(second_fd);
  shutdown(main_fd, SHUT_RDWR);
  close(main_fd);
  rilo_StopDiscovery();
  SendStopNotices();
  rilo_ShutdownUsers();
  if (auto* journal = rilo_Hooks().journal_close) journal();
  // Each connection thread wakes from its wait, ends its connection and closes its sockets.
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(2500);
  bool announced = false;
  while (UsersLeft() > 0 && steady_clock::now() < deadline) {
    // Holds the message back for the first 500 ms (2500 minus 2000), so a quick stop logs nothing.
    if (!announced && steady_clock::now() > deadline - milliseconds(2000)) {
      rilo_WriteLog(-1, "DEBUG waiting about %d s for other threads ...", 2);
      announced = true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  if (UsersLeft() > 0)
    rilo_WriteLog(-1, "ERROR %d connection threads did not end in time", UsersLeft());
}

}  // namespace

// Returns at once when no connection is left. Threads that outlast the two seconds are left
// running.
void rilo_CloseAllUsers() {
  rilo_ShutdownUsers();
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(2000);
  while (UsersLeft() > 0 && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
}

int rilo_StopFlag(int n) {
  if (n == 0) return rilo_StopRequested() ? 1 : 0;
  rilo_RequestStop();
  return 1;
}

void rilo_StopServer(unsigned seconds) {
  rilo_RequestStop();
  const int fd = s_hListenSocket.load();
  // Wakes poll at once instead of after up to 1500 ms. The flag is already set, so the woken loop
  // ends; closing the descriptor stays with Shutdown.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (seconds) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

int rilo_ServerLocked(int n) {
  if (n == 0) return s_bServerLocked.load();
  s_bServerLocked = n > 0 ? 1 : 0;
  return n > 0 ? 1 : 0;
}

uint64_t rilo_TrafficCounter(int n) {
  base::SpinLockGuard guard(s_TrafficLock);
  switch (n) {
    case 1:
      return s_Requests;
    case 2:
      return s_BytesIn;
    case 3:
      return s_BytesOut;
    case 4:
      return s_UdfCalls;
    default:
      return 0;
  }
}

bool rilo_CountTraffic(uint64_t requests, uint64_t received, uint64_t sent, bool udf_call) {
  base::SpinLockGuard guard(s_TrafficLock);
  s_Requests += requests;
  s_BytesIn += received;
  s_BytesOut += sent;
  if (!udf_call) return false;
  // True on the 256th and 512th user-function call, false on the 257th. Requests without such a
  // call return above, so one multiple is never reported twice.
  return ++s_UdfCalls % 256 == 0;
}

int rilo_KeepAliveMs() { return s_iKeepAliveMs; }
int rilo_ListenPort() { return s_iListenPort; }

bool rilo_IsLocalClient(std::string_view client, std::string_view bind_addr) {
  if (!bind_addr.empty()) return client == bind_addr;
  return client == "127.0.0.1";
}

bool rilo_IsLocalPeer(std::string_view client) {
  base::SpinLockGuard guard(s_BindLock);
  return rilo_IsLocalClient(client, s_BindAddr);
}

bool rilo_AddressAllowed(std::string_view client, std::string_view list) {
  size_t pos = 0;
  for (;;) {
    const size_t semi = list.find(';', pos);
    if (semi == std::string_view::npos) return false;  // text after the last ";" is ignored
    std::string_view entry = list.substr(pos, semi - pos);
    // Fifteen characters is the longest dotted IPv4 address.
    if (entry.size() > 15) entry = entry.substr(0, 15);
    if (!entry.empty() && client.substr(0, entry.size()) == entry) return true;
    pos = semi + 1;
  }
}

const char* rilo_ServerError() noexcept { return s_LastError; }

bool RILO_SERVER(const ServerArgs& args) {
  int port = args.port < 1 ? 2812 : args.port;
  std::string_view addr = args.addr.size() > 6 ? std::string_view(args.addr) : std::string_view();
  {
    base::SpinLockGuard guard(s_BindLock);
    s_BindAddr = std::string(addr);
  }
  // Seconds become milliseconds: 30 gives 30000. Exactly -1 leaves the value as it was, and other
  // negative values are stored unscaled, which means no tuning.
  if (args.timeout >= 0 || args.timeout < -1)
    s_iKeepAliveMs = args.timeout >= 1 ? int(args.timeout * 1000) : int(args.timeout);
  s_iZombieCheck = args.zombie_check > 0 ? int(args.zombie_check) : 0;
  rilo_LoadNetSettings();
  rilo_InstallNetHooks();
  rilo_AllocUsers(rilo_UsersMax());
  ERRORSYS();
  rilo_RegisterNetFunctions();
  bool resolved, bound;
  const int main_fd = OpenListener(addr, port, &resolved, &bound);
  if (main_fd < 0) {
    rilo_WriteLog(-1, "ERROR hb_socketOpen() port %d -- often a temporary problem ", port);
    return false;
  }
  // An address that did not resolve passes this test and is reported by the combined check further
  // down.
  if (resolved && !bound) {
    rilo_WriteLog(-1, "ERROR hb_socketBind() port %d used -- often a short temporary problem",
                  port);
    close(main_fd);
    return false;
  }
  bool resolved2, bound2;
  const int second_fd = OpenListener(addr, port + 1, &resolved2, &bound2);
  if (second_fd < 0) {
    close(main_fd);
    rilo_WriteLog(-1, "ERROR Server can't establish second socket port %d ...", port + 1);
    return false;
  }
  if (!resolved || !resolved2 || !bound2) {
    // Saved first, because the two close calls may overwrite errno.
    const int err = errno;
    close(main_fd);
    close(second_fd);
    std::snprintf(s_LastError, sizeof s_LastError, "%s", std::strerror(err));
    rilo_WriteLog(-1, "ERROR to establish second socket port %d: %s", port + 1, s_LastError);
    return false;
  }
  if (rilo_LogAbove(0))
    rilo_WriteLog(-1, "DEBUG second socket: %d for errors established", second_fd);
  s_hListenSocket = main_fd;
  s_iListenPort = port;
  if (s_iZombieCheck) rilo_StartZombieWatch(s_iZombieCheck);
  rilo_StartSecondChannel(rilo_UsersCapacity());
  // The handler table is read without a lock, so it must be complete before the loop accepts its
  // first client.
  rilo_InitCmdHandlers();
  if (args.bc_services && !args.bc_services->empty())
    rilo_StartDiscovery(*args.bc_services, args.bc_interface.value_or(std::string()), args.bc_port,
                        rilo_Options().port);
  if (auto* ready = rilo_Hooks().server_ready) ready();

  while (!rilo_StopRequested()) {
    // The wake descriptor is last so that it can be left out when it is negative. The 1500 ms
    // limit bounds how long a stop or hang-up goes unnoticed without a wake.
    pollfd pf[3] = {{main_fd, POLLIN, 0}, {second_fd, POLLIN, 0}, {rilo_StopWakeFd(), POLLIN, 0}};
    const int r = poll(pf, pf[2].fd >= 0 ? 3 : 2, 1500);
    if (rilo_TakeHangup()) rilo_WriteLog(-1, "INFO: SIGHUP: the log files are opened anew");
    if (r == 0) continue;
    if (r < 0) {
      if (errno == EINTR) continue;
      rilo_WriteLog(-1, "ERROR select() on socket error: %d", r);
      break;
    }
    if (rilo_StopRequested()) break;
    // One client is accepted per turn, the main port first. If both are ready, poll reports the
    // second port again on the next turn.
    const bool on_main = (pf[0].revents & POLLIN) != 0;
    if (!on_main && !(pf[1].revents & POLLIN)) {
      if (pf[0].revents & (POLLHUP | POLLERR)) break;  // the listener was shut down
      continue;
    }
    if (rilo_LogAbove(21))
      rilo_WriteLog(-1, on_main ? "DEBUG Server saw activity at 1. socket ..."
                                : "DEBUG Server saw activity at 2. socket ...");
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    const int fd = accept4(on_main ? main_fd : second_fd, reinterpret_cast<sockaddr*>(&peer), &plen,
                           SOCK_CLOEXEC);
    if (fd < 0) continue;
    char addr_text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, addr_text, sizeof addr_text);
    const int client_port = ntohs(peer.sin_port);
    const bool local = rilo_IsLocalClient(addr_text, addr);
    if (!local) {
      const std::string& allowed = rilo_Options().addr_space;
      if (!allowed.empty() && !rilo_AddressAllowed(addr_text, allowed)) {
        rilo_WriteLog(-1, "ERROR illegal request from %s:%d ( limited by: %s)", addr_text,
                      client_port, allowed.c_str());
        shutdown(fd, SHUT_RDWR);
        close(fd);
        continue;
      }
      // The lock holds back new main connections only; the second port stays open.
      if (on_main && rilo_ServerLocked(0)) {
        SendLockNotice(fd);
        if (rilo_LogAbove(0))
          rilo_WriteLog(-1, "INFO  server locked, notice send to %s:%d", addr_text, client_port);
        close(fd);
        continue;
      }
    }
    if (on_main) {
      AcceptMain(fd, addr_text, client_port, local);
    } else {
      SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
      SetInt(fd, SOL_SOCKET, SO_SNDBUF, 65535);
      SetInt(fd, SOL_SOCKET, SO_RCVBUF, 65535);
      rilo_AddPendingSocket(fd);
    }
  }
  // Also reached after a poll error or a listener hang-up, which is why Shutdown sets the stop
  // flag itself.
  Shutdown(main_fd, second_fd);
  return true;
}

}  // namespace rilo::server

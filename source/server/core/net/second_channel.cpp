/*
 * A socket given to rilo_AddPendingSocket waits in a fixed table until its client speaks or three
 * seconds pass. Thread3 polls that table together with a pipe, whose bytes wake it for a new entry
 * or tell it to end. A readable socket goes through Handshake, which stores it in hSocketErr of
 * the connection record with the same client port and address; sends and zombie pings find it
 * there and take the slot's channel lock around their traffic. rilo_StartSecondChannel has to run
 * first, because it opens the pipe and sizes the table.
 */
#include "server/core/net/second_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/spin_lock.h"
#include "runtime/base/ticks.h"
#include "server/core/logs.h"
#include "server/core/net/answer.h"
#include "server/core/net/connection.h"
#include "server/core/net/listener.h"
#include "server/core/net/net_settings.h"
#include "server/core/user_stru.h"

namespace rilo::server {
namespace {

using Clock = std::chrono::steady_clock;

// One place of the pending table: fd -1 marks it free, and deadline has a meaning only while fd is
// 0 or more.
struct Pending {
  int fd = -1;
  Clock::time_point deadline;
};

base::SpinLock s_PendingLock;
// Guarded by s_PendingLock. Never freed: the detached hand-shake thread may still run while
// the process ends.
std::vector<Pending>& s_PendingSockets = *new std::vector<Pending>;
// Thread3 polls end 0; end 1 takes "!" for a new entry and "@" for the end. Both stay -1 while
// there is no pipe.
int s_Pipe[2] = {-1, -1};
std::atomic<bool> s_Thread3Running{false};

std::mutex* s_ChannelLocks = nullptr;  // never freed, for the same reason
int s_ChannelLockCount = 0;
std::mutex s_ChannelLocksInit;

// The shutdown ends the connection for the peer even if another descriptor still refers to the
// socket.
void CloseSocket(int fd) {
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

// Owns fd until it is attached and closes it on each failure. The client sends a little-endian
// length and "J;port;address": the body "J;50123;myhost" comes behind 14 0 0 0 and gives port
// 50123, with "myhost" used for the log only.
void Handshake(int fd) {
  uint8_t head[5];
  const size_t got = rilo_SockRecv(fd, head, 4, 500, 500);
  if (got < 4) {
    CloseSocket(fd);
    rilo_WriteLog(-1, "ERROR thread3() - socket: %d traffic failure (bytes: %d)", fd, int(got));
    return;
  }
  const uint32_t len = base::LoadLe32(head);
  // The upper bound keeps the body inside text[100]. No zero byte is added there, so the parsing
  // below goes by len.
  if (len < 2 || len > 99) {
    CloseSocket(fd);
    rilo_WriteLog(-1, "ERROR thread3() no second socket %d -- it's a parrot", fd);
    return;
  }
  char text[100];
  const size_t body = rilo_SockRecv(fd, reinterpret_cast<uint8_t*>(text), len, 100, 100);
  if (body < len || len <= 2 || std::memcmp(text, "J;", 2) != 0) {
    CloseSocket(fd);
    return;
  }
  int port = 0;
  auto [p, ec] = std::from_chars(text + 2, text + len, port);
  std::string quoted = "?:?";
  if (p < text + len && *p == ';') quoted.assign(p + 1, size_t(text + len - p - 1));
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  char peer_text[INET_ADDRSTRLEN] = {};
  // The address to match is taken from the socket itself and not from what the client wrote; it
  // stays empty when the system cannot tell it.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0)
    inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
  if (ec != std::errc() || rilo_AttachSecondSocket(port, fd, peer_text) == 0) {
    CloseSocket(fd);
    if (rilo_LogAbove(0))
      rilo_WriteLog(-1, "DEBUG thread3() no second socket at address: %s:%d", "?:?", port);
    return;
  }
  // The socket is attached before this confirmation, so a client that reads "++++" already has its
  // channel. A failed send must therefore take the attachment back, before the close, or the
  // record would keep the number of a closed descriptor.
  if (rilo_SendAll(fd, reinterpret_cast<const uint8_t*>("++++"), 4, 100) < 4) {
    rilo_AttachSecondSocket(port, -1, peer_text);
    CloseSocket(fd);
    if (rilo_LogAbove(0))
      rilo_WriteLog(-1, "DEBUG thread3() no second socket at address: %s:%d", quoted.c_str(), port);
    return;
  }
  if (rilo_LogAbove(9))
    rilo_WriteLog(-1, "DEBUG thread3() 2. socket for client at address: %s :%d", quoted.c_str(),
                  port);
}

void Thread3(int read_fd) {
  if (rilo_LogAbove(0))
    rilo_WriteLog(-1, "DEBUG thread3() with pipe handle: %d started .. ", read_fd);
  bool stop = false;
  std::vector<pollfd> waits;
  std::vector<int> ready;
  while (!stop && !rilo_StopFlag(0)) {
    // Entry 0 is the pipe and the pending sockets follow from 1; the search for readable sockets
    // below relies on this.
    waits.assign(1, pollfd{read_fd, POLLIN, 0});
    Clock::time_point next = Clock::time_point::max();
    {
      base::SpinLockGuard guard(s_PendingLock);
      for (const Pending& p : s_PendingSockets) {
        if (p.fd < 0) continue;
        waits.push_back(pollfd{p.fd, POLLIN, 0});
        if (p.deadline < next) next = p.deadline;
      }
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      // The cast drops fractions, so one millisecond is added: 1.7 ms left become a wait of 2 ms,
      // and poll does not wake just before the deadline only to find nothing expired. With no
      // pending socket the timeout stays -1 and only the pipe or a signal ends the wait.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      timeout = ms.count() < 0 ? 0 : int(ms.count()) + 1;
    }
    const int r = poll(waits.data(), waits.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      rilo_WriteLog(-1, "DEBUG thread3() select() pipe: %d error", read_fd);
      break;
    }
    if (waits[0].revents & POLLIN) {
      // One byte is taken per round; further ones stay in the pipe and make the next poll return
      // at once.
      char byte = 0;
      if (read(read_fd, &byte, 1) == 1 && byte == '@') stop = true;
    }
    ready.clear();
    std::vector<int> expired;
    const auto now = Clock::now();
    {
      base::SpinLockGuard guard(s_PendingLock);
      for (Pending& p : s_PendingSockets) {
        if (p.fd < 0) continue;
        bool readable = false;
        // Compared by descriptor and not by position, because the table may have changed during
        // the poll. A hang-up or error counts as readable too, and Handshake then meets the
        // failure.
        for (size_t i = 1; i < waits.size(); ++i)
          if (waits[i].fd == p.fd && waits[i].revents) readable = true;
        if (readable) {
          ready.push_back(p.fd);
          // Freed under the lock, before the hand-shake: from here on the socket belongs to this
          // round alone and the place can take a new one.
          p.fd = -1;
        } else if (p.deadline <= now) {
          expired.push_back(p.fd);
          p.fd = -1;
        }
      }
    }
    for (int fd : expired) {
      CloseSocket(fd);
      if (rilo_LogAbove(10))
        rilo_WriteLog(-1, "DEBUG thread3() client not prompted for second socket %u", unsigned(fd));
    }
    // While one hand-shake waits for its client, the other pending sockets and the pipe are not
    // looked at.
    for (int fd : ready) Handshake(fd);
  }
  std::vector<int> left;
  {
    base::SpinLockGuard guard(s_PendingLock);
    for (Pending& p : s_PendingSockets)
      if (p.fd >= 0) {
        left.push_back(p.fd);
        p.fd = -1;
      }
    // Cleared in the same locked section that empties the table: a socket is either added before
    // it and closed below, or its adder sees the flag down and closes it.
    s_Thread3Running = false;
  }
  for (int fd : left) CloseSocket(fd);
  if (rilo_LogAbove(0)) rilo_WriteLog(-1, "DEBUG thread3() ending ..");
}

void rilo_ZombieWatch(int interval_s) {
  if (rilo_LogAbove(0))
    rilo_WriteLog(-1, "DEBUG zombie watch thread active with %d sec interval", interval_s);
  // The division comes first, so an interval of 10 seconds gives a pause of 3000 ms; intervals
  // below 3 seconds give 300 ms.
  const auto pause = std::chrono::milliseconds(interval_s >= 3 ? interval_s / 3 * 1000 : 300);
  while (!rilo_StopFlag(0)) {
    const auto until = Clock::now() + pause;
    // Sleeps in slices of 20 ms so that a stop is noticed long before the pause is over.
    while (!rilo_StopFlag(0) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (rilo_StopFlag(0)) break;
    const int sent = rilo_ZombieCheck(interval_s);
    if (sent && rilo_LogAbove(0)) rilo_WriteLog(-1, "DEBUG %d zombies send home", sent);
  }
  if (rilo_LogAbove(0)) rilo_WriteLog(-1, "DEBUG zombie watch thread ends ");
}

}  // namespace

// The array is built on the first call, with one lock per user slot and at least one, and its size
// stays fixed from then on. slot_index must not be negative.
std::mutex& rilo_ChannelLock(int slot_index) {
  {
    std::lock_guard<std::mutex> g(s_ChannelLocksInit);
    if (s_ChannelLockCount == 0) {
      s_ChannelLockCount = rilo_UsersCapacity() > 0 ? rilo_UsersCapacity() : 1;
      s_ChannelLocks = new std::mutex[size_t(s_ChannelLockCount)];
    }
  }
  return s_ChannelLocks[size_t(slot_index % s_ChannelLockCount)];
}

void rilo_StartSecondChannel(int max) {
  if (pipe2(s_Pipe, O_CLOEXEC) != 0) {
    s_Pipe[0] = s_Pipe[1] = -1;
    return;
  }
  {
    base::SpinLockGuard guard(s_PendingLock);
    s_PendingSockets.assign(size_t(max > 1 ? max : 1), Pending{});
    // Set before the thread starts; set afterwards, it could overwrite the false of a thread that
    // had already ended.
    s_Thread3Running = true;
  }
  try {
    std::thread(Thread3, s_Pipe[0]).detach();
  } catch (const std::system_error&) {
    s_Thread3Running = false;
  }
}

// Only writes the byte and does not wait for the thread to finish.
void rilo_StopSecondChannel() {
  if (s_Pipe[1] >= 0) {
    const char stop = '@';
    (void)!write(s_Pipe[1], &stop, 1);
  }
}

// Takes over fd: it ends up in the table or is closed here.
void rilo_AddPendingSocket(int fd) {
  bool taken = false;
  {
    base::SpinLockGuard guard(s_PendingLock);
    if (s_Thread3Running) {
      for (Pending& p : s_PendingSockets) {
        if (p.fd >= 0) continue;
        p.fd = fd;
        p.deadline = Clock::now() + std::chrono::seconds(3);
        taken = true;
        break;
      }
    }
  }
  if (!taken) {
    CloseSocket(fd);
    return;
  }
  // Thread3 may be asleep without a time limit on a list built before this entry existed; the byte
  // makes it build a new one.
  const char wake = '!';
  (void)!write(s_Pipe[1], &wake, 1);
}

// Only the record changes, never the socket: after a 0, which also covers a connection that
// already has a second channel, the caller still owns fd. Detaching returns 1 for a matching
// connection even if it had no channel.
int rilo_AttachSecondSocket(int port, int fd, std::string_view peer_address) {
  base::SpinLockGuard guard(rilo_UsersLock());
  for (int i = 0; i < rilo_UsersCapacity(); ++i) {
    USERSTRU* u = rilo_UserAt(i);
    if (u->iUserStru == 0 || u->hSocket < 0 || u->iPort != port || u->szAddr == nullptr ||
        peer_address != u->szAddr)
      continue;
    if (fd < 0) {
      u->hSocketErr = -1;
      return 1;
    }
    if (u->hSocketErr >= 0) return 0;  // one second channel per connection
    u->hSocketErr = fd;
    return 1;
  }
  return 0;
}

bool rilo_SendOnSecondChannel(USERSTRU* user, std::string_view text) {
  // iUserStru is the slot number counted from 1, and 0 marks a free record, which gives -1 here.
  const int index = user->iUserStru - 1;
  if (index < 0) return false;
  std::lock_guard<std::mutex> lock(rilo_ChannelLock(index));
  // Read after the lock is taken, since rilo_ReleaseSecondChannel closes sockets under the same
  // lock.
  const int fd = user->hSocketErr;
  if (fd < 0) return false;
  // Length and text share one buffer and go out in one call: a text of 5 bytes becomes a frame of
  // 9 that starts with 5 0 0 0.
  std::string frame(4 + text.size(), '\0');
  base::StoreLe32(reinterpret_cast<uint8_t*>(frame.data()), uint32_t(text.size()));
  std::memcpy(frame.data() + 4, text.data(), text.size());
  return rilo_SendAll(fd, reinterpret_cast<const uint8_t*>(frame.data()), frame.size(),
                      rilo_NetSettings().ping_timeout_ms) == frame.size();
}

void rilo_ReleaseSecondChannel(int slot_index, int fd) {
  if (fd < 0) return;
  // Waits for a send or ping still running on this slot. The socket must have left hSocketErr
  // before, or the next sender would pick up a closed descriptor.
  std::lock_guard<std::mutex> lock(rilo_ChannelLock(slot_index));
  close(fd);
}

// The caller holds the slot's channel lock, as rilo_ZombieCheck does, so that no other frame gets
// between ping and reply.
bool rilo_PingSecond(int fd) {
  static constexpr uint8_t kPing[7] = {3, 0, 0, 0, '+', 'P', ';'};
  const int wait = rilo_NetSettings().ping_timeout_ms;
  if (rilo_SendAll(fd, kPing, sizeof kPing, wait) != sizeof kPing) return false;
  uint8_t head[5];
  if (rilo_SockRecv(fd, head, 4, wait, wait) < 4) return false;
  const uint32_t len = base::LoadLe32(head);
  // The limit keeps the reply inside body. A reply of one byte is read but counts as no answer.
  if (len < 1 || len > 1023) return false;
  uint8_t body[1024];
  if (rilo_SockRecv(fd, body, len, wait, wait) < len) return false;
  return len > 1 && body[0] == '+' && body[1] == '@';
}

// Works in two passes: the idle slots are collected under the users lock, then pinged without it,
// because a ping can wait for seconds and the lock is a spin lock.
int rilo_ZombieCheck(int interval_s) {
  std::vector<int> idle;
  {
    base::SpinLockGuard guard(rilo_UsersLock());
    for (int i = 0; i < rilo_UsersCapacity(); ++i) {
      USERSTRU* u = rilo_UserAt(i);
      // Whole seconds are compared: with an interval of 30, a pause of 30999 ms is not yet idle
      // and one of 31000 ms is.
      if (u->iUserStru && u->hSocketErr >= 0 &&
          base::MilliDiff(u->llLastAct) / 1000 > uint32_t(interval_s))
        idle.push_back(i);
    }
  }
  int sent_home = 0, failed = 0;
  for (int i : idle) {
    if (rilo_StopFlag(0)) break;
    USERSTRU* u = rilo_UserAt(i);
    std::recursive_mutex* cs = u->critSect;
    if (cs == nullptr) continue;
    std::lock_guard<std::recursive_mutex> g(*cs);
    // Checked again because the connection may have ended since the first pass.
    if (u->iUserStru == 0 || u->hSocketErr < 0) continue;
    bool answered;
    {
      std::lock_guard<std::mutex> lock(rilo_ChannelLock(i));
      answered = u->hSocketErr >= 0 && rilo_PingSecond(u->hSocketErr);
    }
    if (answered) continue;
    // The socket is shut down and not closed here: that makes a blocked receive on it return, and
    // the flag marks the connection for closing.
    u->bCloseConnection = 1;
    if (u->hSocket >= 0 && shutdown(u->hSocket, SHUT_RDWR) == 0)
      ++sent_home;
    else
      ++failed;
  }
  if (failed) rilo_WriteLog(-1, "DEBUG could not send shutdown to %d zombies ", failed);
  return sent_home;
}

// If the thread cannot be created, the server goes on without a zombie watch.
void rilo_StartZombieWatch(int interval_s) {
  try {
    std::thread(rilo_ZombieWatch, interval_s).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace rilo::server

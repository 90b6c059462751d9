#include "server/core/stop_flag.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace rilo::server {

namespace {

// Publishes "stop now" to every server thread; release/acquire so the stopper's prior writes
// are visible to the threads that see the flag.
std::atomic<bool> s_bServerStop{false};

struct WakePipe {
  int fds[2] = {-1, -1};
  WakePipe() noexcept {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
};

WakePipe& Pipe() noexcept {
  static WakePipe pipe;
  return pipe;
}

void OnStopSignal(int) { rilo_RequestStop(); }

}  // namespace

const std::atomic<bool>& rilo_StopFlagWord() noexcept { return s_bServerStop; }

void rilo_RequestStop() noexcept {
  const int saved = errno;
  s_bServerStop.store(true, std::memory_order_release);
  int fd = Pipe().fds[1];
  if (fd >= 0) {
    const char b = '@';
    ssize_t ignored = ::write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

bool rilo_StopRequested() noexcept { return s_bServerStop.load(std::memory_order_acquire); }

int rilo_StopWakeFd() noexcept { return Pipe().fds[0]; }

bool rilo_WaitForStop(int timeout_ms) noexcept {
  if (rilo_StopRequested()) return true;
  int fd = rilo_StopWakeFd();
  if (fd < 0) {
    // No descriptor: poll the flag in short steps.
    int waited = 0;
    while (!rilo_StopRequested() && (timeout_ms < 0 || waited < timeout_ms)) {
      ::usleep(10000);
      waited += 10;
    }
    return rilo_StopRequested();
  }
  pollfd p{fd, POLLIN, 0};
  while (!rilo_StopRequested()) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  return rilo_StopRequested();
}

void rilo_ResetStop() noexcept {
  s_bServerStop.store(false, std::memory_order_release);
  int fd = rilo_StopWakeFd();
  if (fd < 0) return;
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

namespace {
std::atomic<int> s_Hangups{0};
void OnHangup(int) { s_Hangups.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

bool rilo_TakeHangup() noexcept { return s_Hangups.exchange(0, std::memory_order_relaxed) != 0; }

void rilo_InstallStopSignals() {
  (void)Pipe();  // create the pipe before any signal can arrive
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A hang-up (log rotation, a service reload) is no reason to stop: every log line opens its
  // file anew, so rotated logs are picked up by the next line.
  struct sigaction hup {};
  hup.sa_handler = OnHangup;
  sigemptyset(&hup.sa_mask);
  hup.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &hup, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace rilo::server

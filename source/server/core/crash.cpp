#include "server/core/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "runtime/base/small_strings.h"
#include "server/core/hooks.h"
#include "server/core/options.h"

namespace rilo::server {

namespace {

// Set by the first unrecoverable error; every later one only writes the second-failure record.
std::atomic<bool> g_reporting{false};

// Local time offset (seconds east of UTC), captured at install time: localtime_r is not safe
// inside a signal handler.
long g_utc_offset = 0;

struct Civil {
  int year, month, day, hour, minute, second, millis;
};

// Days since 1970-01-01 to a calendar date (proleptic Gregorian).
Civil ToCivil(int64_t secs, int millis) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  return Civil{year,
               month,
               day,
               static_cast<int>(rem / 3600),
               static_cast<int>(rem / 60 % 60),
               static_cast<int>(rem % 60),
               millis};
}

Civil NowCivil() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ToCivil(static_cast<int64_t>(ts.tv_sec) + g_utc_offset,
                 static_cast<int>(ts.tv_nsec / 1000000));
}

// Fixed-width zero-padded decimal into out; returns the width.
size_t Pad(char* out, int v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return static_cast<size_t>(width);
}

// A bounded buffer that only ever appends.
struct Buf {
  char data[8192];
  size_t len = 0;
  void Add(const char* s) {
    if (s == nullptr) return;
    while (*s != '\0' && len + 1 < sizeof data) data[len++] = *s++;
  }
  void Add(const char* s, size_t n) {
    for (size_t i = 0; i < n && len + 1 < sizeof data; ++i) data[len++] = s[i];
  }
  void Num(uint32_t v) {
    char digits[24];
    base::U64ToStr(v, digits);
    Add(digits);
  }
};

void WriteFd(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// "<log dir><name>" into out (at most 511 bytes).
void LogPath(char* out, const char* name) {
  size_t n = 0;
  for (const char* d = rilo_LogDir(); *d != '\0' && n < 480; ++d) out[n++] = *d;
  for (; *name != '\0' && n < 510; ++name) out[n++] = *name;
  out[n] = '\0';
}

void AddError(Buf& b, uint32_t code, const char* text, const char* p1, const char* p2) {
  b.Add("Unrecoverable error ");
  b.Num(code);
  b.Add(": ");
  if (text != nullptr) {
    b.Add(text);
    b.Add(" ");
    b.Add(p1);
    b.Add(" ");
    b.Add(p2);
    b.Add("\n");
  } else {
    b.Add("no description available\n");
  }
}

void SecondFailure(uint32_t code, const char* text, const char* p1, const char* p2) {
  Buf b;
  b.Add("Unrecoverable error ");
  b.Num(code);
  b.Add(": ");
  if (text != nullptr) {
    b.Add(text);
    b.Add(" ");
    b.Add(p1);
    b.Add(" ");
    b.Add(p2);
    b.Add("\n");
  }
  int fd = ::open("rilodbx_crash.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteFd(fd, b.data, b.len);
  ::close(fd);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

void OnFatalSignal(int sig) {
  rilo_FatalError(static_cast<uint32_t>(sig), "Fatal signal", SignalName(sig), "");
}

}  // namespace

void rilo_errInternal(uint32_t code, const char* text, const char* param1, const char* param2) {
  char path[512];
  Civil now = NowCivil();

  // The main-log line, written as one append so it cannot interleave with other lines.
  {
    Buf line;
    char stamp[20];
    size_t k = 0;
    k += Pad(stamp + k, now.month, 2);
    stamp[k++] = '.';
    k += Pad(stamp + k, now.day, 2);
    stamp[k++] = '.';
    k += Pad(stamp + k, now.year, 4);
    stamp[k++] = ' ';
    k += Pad(stamp + k, now.hour, 2);
    stamp[k++] = ':';
    k += Pad(stamp + k, now.minute, 2);
    stamp[k++] = ':';
    k += Pad(stamp + k, now.second, 2);
    stamp[k++] = ' ';
    line.Add(stamp, k);
    line.Add("!!!!! rilo_errInternal !!!!!\r\n");
    LogPath(path, "rilodbx.log");
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      WriteFd(fd, line.data, line.len);
      ::close(fd);
    }
  }

  LogPath(path, "rilodb_crashf.log");
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  Buf b;
  char t[32];
  size_t k = 0;
  k += Pad(t + k, now.year, 4);
  t[k++] = '.';
  k += Pad(t + k, now.month, 2);
  t[k++] = '.';
  k += Pad(t + k, now.day, 2);
  t[k++] = ' ';
  k += Pad(t + k, now.hour, 2);
  t[k++] = ':';
  k += Pad(t + k, now.minute, 2);
  t[k++] = ':';
  k += Pad(t + k, now.second, 2);
  t[k++] = '.';
  k += Pad(t + k, now.millis, 3);
  b.Add("Breakdown at: ");
  b.Add(t, k);
  b.Add("\n");
  AddError(b, code, text, param1, param2);
  for (int i = 0; i < 72; ++i) b.Add("-", 1);
  b.Add("\n");

  // What is known for sure goes out first: the hooks below read shared state and may fault.
  WriteFd(fd, b.data, b.len);
  b.len = 0;

  CoreHooks& hooks = rilo_Hooks();
  const USERSTRU* user = hooks.current_user != nullptr ? hooks.current_user() : nullptr;
  if (user != nullptr && hooks.crash_user_lines != nullptr) {
    b.len += hooks.crash_user_lines(user, b.data + b.len, sizeof b.data - 1 - b.len);
  }
  if (user != nullptr && hooks.crash_table_line != nullptr) {
    b.len += hooks.crash_table_line(user, b.data + b.len, sizeof b.data - 1 - b.len);
  }
  if (hooks.call_stack_lines != nullptr) {
    b.len += hooks.call_stack_lines(b.data + b.len, sizeof b.data - 1 - b.len);
  }
  WriteFd(fd, b.data, b.len);

  // The native stack, written straight to the file (backtrace_symbols_fd does not allocate).
  void* frames[64];
  int depth = backtrace(frames, 64);
  if (depth > 0) {
    const char kNative[] = "Native call stack:\n";
    WriteFd(fd, kNative, sizeof kNative - 1);
    backtrace_symbols_fd(frames, depth, fd);
  }
  WriteFd(fd, "\n\n", 2);
  ::close(fd);
}

void rilo_FatalError(uint32_t code, const char* text, const char* param1, const char* param2) {
  if (g_reporting.exchange(true)) {
    SecondFailure(code, text, param1, param2);
  } else {
    rilo_errInternal(code, text, param1, param2);
  }
  _exit(1);
}

void rilo_InstallCrashHandler() {
  // Capture the time zone now; the handler must not call localtime_r.
  time_t t = time(nullptr);
  struct tm tm {};
  if (localtime_r(&t, &tm) != nullptr) g_utc_offset = tm.tm_gmtoff;
  // backtrace() loads its unwinder on first use, which may allocate: do that here.
  void* frames[4];
  (void)backtrace(frames, 4);

  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  // SA_NODEFER lets a fault inside the report re-enter the handler, which then writes the
  // second-failure record instead of being killed silently.
  sa.sa_flags = SA_NODEFER;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace rilo::server

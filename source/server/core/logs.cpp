/*
 * Appends time-stamped lines to the main log or to a connection slot's log, reads logs back and
 * deletes them. The public writers hand their (n, text, args) to MainLine or SlotLine, which let
 * Resolve turn them into a pointer and a length, add the time prefix and leave the file work to
 * AppendLine. Writing, reading back and deleting all take g_log_lock, so a read does not see half
 * a line of another thread. Slots count from 1 while the files carry slot - 1, and -1 stands for
 * the main log.
 */
#include "server/core/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/base/small_strings.h"
#include "server/core/hooks.h"

namespace rilo::server {

namespace {

// The text-log lock. A blocking mutex rather than a spin lock: the holder does file I/O.
std::mutex g_log_lock;

struct LocalTime {
  struct tm tm {};
  int millis = 0;
};

LocalTime Now() {
  LocalTime t;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &t.tm);
  // The division truncates, so 999999999 ns gives 999 and the three-digit field never overflows to
  // 1000.
  t.millis = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

// Length without one trailing line end: CR LF, or a lone LF (a lone CR stays).
size_t WithoutLineEnd(const char* text, size_t len) {
  if (len >= 2 && text[len - 2] == '\r' && text[len - 1] == '\n') return len - 2;
  if (len >= 1 && text[len - 1] == '\n') return len - 1;
  return len;
}

// A short write continues with the remaining bytes. A result of 0 counts as failure, since
// retrying it could loop forever.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string PathOf(const char* file_name) {
  std::string path = rilo_LogDir();
  path += file_name;
  return path;
}

// Appends prefix, text and CR LF to the file as one write, under the text-log lock.
void AppendLine(const std::string& path, const char* prefix, size_t prefix_len, const char* text,
                size_t len) {
  // The line end goes before the length is cut: "abc\r\n" shrinks from 5 to 3 bytes and gets
  // exactly one CR LF back. Line feeds inside the text stay.
  len = WithoutLineEnd(text, len);
  if (len > kLogLineMax) len = kLogLineMax;
  // One buffer per thread, reused: a log line allocates only when it is longer than any before.
  thread_local std::string line;
  line.clear();
  line.append(prefix, prefix_len);
  line.append(text, len);
  line.append("\r\n");
  // Taken only after the line is complete, so the copying does not hold up other threads.
  std::lock_guard<std::mutex> lock(g_log_lock);
  // O_CREAT brings a deleted log back with the next line, and O_APPEND places the write at the
  // file's current end.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)WriteAll(fd, line.data(), line.size());
  ::close(fd);
}

// Resolves the (n, text, args) convention into a text and its length.
struct LineText {
  char buf[kLogFormatMax + 1];
  // May point into buf of the same object, so a LineText must stay where it is, uncopied, until
  // the line is written.
  const char* text = nullptr;
  size_t len = 0;
};

void Resolve(LineText& out, int n, const char* text, va_list args) {
  // A null text still produces a line, made of the prefix and CR LF.
  if (text == nullptr) {
    out.text = "";
    out.len = 0;
  } else if (n < 0) {
    int w = vsnprintf(out.buf, sizeof out.buf, text, args);
    out.text = out.buf;
    // vsnprintf returns the length the full text would have had: a result of 2000 means that 1023
    // characters are in buf.
    out.len = w < 0 ? 0 : (static_cast<size_t>(w) > kLogFormatMax ? kLogFormatMax : w);
  } else if (n == 0) {
    out.text = text;
    out.len = std::strlen(text);
  } else {
    out.text = text;
    out.len = static_cast<size_t>(n);
  }
}

void MainLine(const char* file_name, int n, const char* text, va_list args) {
  LineText t;
  Resolve(t, n, text, args);
  char prefix[32];
  size_t plen = rilo_MainLogPrefix(prefix);
  AppendLine(PathOf(file_name != nullptr ? file_name : "rilodbx.log"), prefix, plen, t.text, t.len);
}

void SlotLine(int slot, int n, const char* text, va_list args) {
  if (slot <= 0) return;
  LineText t;
  Resolve(t, n, text, args);
  char prefix[32];
  size_t plen = rilo_UserLogPrefix(prefix);
  AppendLine(rilo_LogFileName(slot - 1), prefix, plen, t.text, t.len);
}

// A null user falls back to the calling thread's connection. The result 0 means "no slot", and the
// writers then skip the line.
int SlotOf(const USERSTRU* user) {
  CoreHooks& hooks = rilo_Hooks();
  if (user == nullptr && hooks.current_user != nullptr) user = hooks.current_user();
  if (user == nullptr || hooks.user_slot == nullptr) return 0;
  return hooks.user_slot(user);
}

}  // namespace

size_t rilo_MainLogPrefix(char* out) {
  LocalTime t = Now();
  // tm_mon counts from 0 and tm_year from 1900, hence the two corrections.
  int n = snprintf(out, 32, "%02d.%02d.%04d %02d:%02d:%02d ", t.tm.tm_mon + 1, t.tm.tm_mday,
                   t.tm.tm_year + 1900, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

size_t rilo_UserLogPrefix(char* out) {
  LocalTime t = Now();
  int n = snprintf(out, 32, "%02d.%02d %02d:%02d:%02d.%03d ", t.tm.tm_mon + 1, t.tm.tm_mday,
                   t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.millis);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

std::string rilo_LogFileName(int connection) {
  if (connection < 0) return PathOf("rilodbx.log");
  int width = 1;
  // Counts the digits of the maximum: 250 goes 250, 25, 2 and gives width 3, so connection 7
  // becomes "rilodbx_007.log". Another maximum can therefore change the names, and logs under the
  // old ones are no longer found.
  for (int max = rilo_UsersMax(); max >= 10; max /= 10) ++width;
  // "rilodbx_%0*d.log" with that width.
  char digits[24];
  int n = base::U64ToStr(static_cast<uint64_t>(connection), digits);
  std::string name = "rilodbx_";
  if (n < width) name.append(static_cast<size_t>(width - n), '0');
  name.append(digits, static_cast<size_t>(n));
  name += ".log";
  return PathOf(name.c_str());
}

void rilo_WriteLog(int n, const char* text, ...) {
  va_list args;
  va_start(args, text);
  MainLine(nullptr, n, text, args);
  va_end(args);
}

void rilo_WriteLogFile(const char* file_name, int n, const char* text, ...) {
  va_list args;
  va_start(args, text);
  MainLine(file_name, n, text, args);
  va_end(args);
}

void rilo_WriteUserLog(const USERSTRU* user, int n, const char* text, ...) {
  int slot = SlotOf(user);
  if (slot <= 0) return;
  va_list args;
  va_start(args, text);
  SlotLine(slot, n, text, args);
  va_end(args);
}

void rilo_WriteSlotLog(int slot, int n, const char* text, ...) {
  va_list args;
  va_start(args, text);
  SlotLine(slot, n, text, args);
  va_end(args);
}

void WRLOG(std::string_view text) {
  std::string line = "      ";
  line.append(text);
  // The six blanks keep this length above 0, so the text goes out as raw bytes and a percent sign
  // in it is not taken as a format.
  rilo_WriteLog(static_cast<int>(line.size() > kLogLineMax ? kLogLineMax : line.size()),
                line.c_str());
}

void WUSLOG(std::string_view text) {
  std::string line = "      ";
  line.append(text);
  rilo_WriteUserLog(nullptr,
                    static_cast<int>(line.size() > kLogLineMax ? kLogLineMax : line.size()),
                    line.c_str());
}

bool rilo_DeleteUserLog(int slot) {
  std::string path = rilo_LogFileName(slot - 1);
  std::lock_guard<std::mutex> lock(g_log_lock);
  return ::unlink(path.c_str()) == 0;
}

void rilo_DeleteUserLogOf(int slot) {
  // Slot 0 would turn into connection -1, which names the main log; the check keeps that file from
  // being deleted.
  if (slot > 0) (void)rilo_DeleteUserLog(slot);
}

std::string rilo_ReadLog(int connection, int lines) {
  std::string path = rilo_LogFileName(connection < 0 ? -1 : connection);
  std::lock_guard<std::mutex> lock(g_log_lock);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "-";
  std::string result = "+";
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return "-";
  }
  const off_t size = st.st_size;
  // An empty file is no error and answers "+" alone.
  if (size > 0) {
    const off_t window = lines == 0 ? size : (size < 4096 ? size : 4096);
    std::string buf(static_cast<size_t>(window), '\0');
    ssize_t got = ::pread(fd, buf.data(), buf.size(), size - window);
    if (got <= 0) {
      ::close(fd);
      return "-";
    }
    buf.resize(static_cast<size_t>(got));
    if (lines == 0) {
      result += buf;
    } else {
      // Walk back to the (lines + 1)-th line feed from the end.
      int seen = 0;
      // Stays 0 when the window holds too few line feeds; the result then begins at the window's
      // start, possibly in the middle of a line.
      size_t start = 0;
      for (size_t i = buf.size(); i-- > 0;) {
        // The last line's own feed is counted too, hence one more than lines. With
        // "a\r\nb\r\nc\r\n" and lines == 2, the feeds after c and b raise seen to 2, the one after
        // a matches, and "b\r\nc\r\n" is returned.
        if (buf[i] == '\n' && seen++ == lines) {
          start = i + 1;
          break;
        }
      }
      result.append(buf, start, std::string::npos);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace rilo::server

// The file functions of server-side code: RILO_FOPEN, RILO_FCREATE, RILO_FCLOSE, RILO_FERASE,
// RILO_FRENAME (ENABLEFILEFUNC on; names mapped under the data directory; the handles a
// connection opens are kept in its own list and closed when it ends) and RILO_PROCESSRUN (module
// code only: runs a command in the data directory without a shell, with bounded output and a
// time limit).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/io/io_status.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "runtime/lib/file_functions.h"
#include "server/core/net/dispatcher.h"
#include "server/core/options.h"
#include "server/core/user_stru.h"
#include "server/functions/file_requests.h"

namespace rilo::server {

void rilo_RegisterFileFunctions();
// Closes the handles a connection opened and frees its list (the end of a connection).
void rilo_CloseUserFiles(USERSTRU* user);

namespace {

using runtime::CallArgs;
using runtime::Value;

// Longest output RILO_PROCESSRUN keeps of each stream, and how long a command may run.
constexpr size_t kProcessOutputMax = 16u << 20;
constexpr int kProcessTimeLimitMs = 120000;

void SetError(int code) { runtime::lib::SetFileError(code); }
// Reads errno, so it must come right after the failed call.
int Errno() { return runtime::io::OsCodeFromErrno(errno); }

std::string_view Name(const CallArgs& a, uint32_t i) {
  return a[i].IsString() ? a[i].Str() : std::string_view();
}
int IntArg(const CallArgs& a, uint32_t i) { return a[i].IsNumeric() ? int(a[i].AsNumber()) : 0; }

// The connection's handle list: uiOpenFiles 64-bit handles in opening order.
int64_t* Handles(USERSTRU* u) { return static_cast<int64_t*>(u->pOpenFiles); }

// The list grows by one slot for each handle; for the first, realloc on a null list acts as
// malloc. The result goes into a separate pointer so that a failed growth does not lose the old
// list.
void AddHandle(USERSTRU* u, int64_t fd) {
  void* grown = std::realloc(u->pOpenFiles, (u->uiOpenFiles + 1) * sizeof(int64_t));
  if (grown == nullptr) {
    ::close(static_cast<int>(fd));
    return;
  }
  u->pOpenFiles = grown;
  Handles(u)[u->uiOpenFiles++] = fd;
}

bool RemoveHandle(USERSTRU* u, int64_t fd) {
  for (uint32_t i = 0; i < u->uiOpenFiles; ++i) {
    if (Handles(u)[i] != fd) continue;
    // Closes the gap and keeps the order: taking 7 out of 5, 7, 9 moves 3 - 1 - 1 = 1 handle and
    // leaves 5, 9.
    std::memmove(Handles(u) + i, Handles(u) + i + 1, (u->uiOpenFiles - i - 1) * sizeof(int64_t));
    if (--u->uiOpenFiles == 0) {
      std::free(u->pOpenFiles);
      u->pOpenFiles = nullptr;
    }
    return true;
  }
  return false;
}

Value OpenOrCreate(CallArgs a, bool create) {
  USERSTRU* u = rilo_GetUStru();
  std::string path;
  if (!rilo_Options().file_func || u == nullptr || Name(a, 0).empty()) {
    SetError(0);
    return Value::Integer(-1);
  }
  if (!rilo_MapFileName(Name(a, 0), &path)) {
    SetError(runtime::io::kOsFileNotFound);
    return Value::Integer(-1);
  }
  // Close-on-exec keeps the handle out of the commands that Run starts.
  int flags = O_CLOEXEC;
  mode_t perms = 0644;
  if (create) {
    flags |= O_RDWR | O_CREAT | O_TRUNC;
    if (IntArg(a, 1) & 1) perms = 0444;  // read-only attribute
  } else {
    // Only the low two bits choose the access, so 66 gives 66 & 3 = 2, read and write; 0 and 3
    // both mean read only.
    const int mode = IntArg(a, 1) & 3;
    flags |= mode == 1 ? O_WRONLY : mode == 2 ? O_RDWR : O_RDONLY;
  }
  const int fd = ::open(path.c_str(), flags, perms);
  // Taken before AddHandle, whose calls could change errno.
  SetError(fd < 0 ? Errno() : 0);
  if (fd >= 0) AddHandle(u, fd);
  return Value::Integer(fd);
}

Value FOpen(CallArgs a) { return OpenOrCreate(a, false); }
Value FCreate(CallArgs a) { return OpenOrCreate(a, true); }

Value FClose(CallArgs a) {
  USERSTRU* u = rilo_GetUStru();
  if (!rilo_Options().file_func || u == nullptr || !a[0].IsNumeric() || a[0].AsNumber() < 0) {
    SetError(0);
    return Value::Logical(false);
  }
  const int64_t fd = static_cast<int64_t>(a[0].AsNumber());
  // Only numbers in the connection's own list are closed, so a descriptor of the server or of
  // another connection is refused. The entry goes first, so that the end of the connection cannot
  // close the number again after it has been reused.
  if (!RemoveHandle(u, fd)) {
    SetError(runtime::io::kOsFileNotFound);
    return Value::Logical(false);
  }
  const bool ok = ::close(static_cast<int>(fd)) == 0;
  SetError(ok ? 0 : Errno());
  return Value::Logical(ok);
}

Value FErase(CallArgs a) {
  std::string path;
  if (!rilo_Options().file_func || Name(a, 0).empty()) return SetError(3), Value::Integer(-1);
  if (!rilo_MapFileName(Name(a, 0), &path)) return SetError(3), Value::Integer(-1);
  const bool ok = ::unlink(path.c_str()) == 0;
  SetError(ok ? 0 : Errno());
  return Value::Integer(ok ? 0 : -1);
}

Value FRename(CallArgs a) {
  std::string from, to;
  if (!rilo_Options().file_func || Name(a, 0).empty() || Name(a, 1).empty())
    return SetError(2), Value::Integer(-1);
  if (!rilo_MapFileName(Name(a, 0), &from) || !rilo_MapFileName(Name(a, 1), &to))
    return SetError(2), Value::Integer(-1);
  const bool ok = ::rename(from.c_str(), to.c_str()) == 0;
  SetError(ok ? 0 : Errno());
  return Value::Integer(ok ? 0 : -1);
}

// A command line cut into words at blanks; double quotes group words. No shell is involved, so
// nothing in the text is expanded, redirected or chained.
std::vector<std::string> Words(std::string_view line) {
  // Example: copy "a b" "" gives three words: copy, a b and an empty one. The flag any records
  // that a word has begun, which is why empty quotes count and repeated blanks do not. An unclosed
  // quote runs to the end of the line.
  std::vector<std::string> out;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) out.push_back(word);
      word.clear();
      any = false;
    } else {
      word.push_back(c);
      any = true;
    }
  }
  if (any) out.push_back(word);
  return out;
}

// Runs the command with its outputs captured; false when it could not be started.
bool Run(const std::vector<std::string>& words, const std::string& dir, int* status,
         std::string* out, std::string* err) {
  int po[2], pe[2];
  if (::pipe2(po, O_CLOEXEC) != 0) return false;
  if (::pipe2(pe, O_CLOEXEC) != 0) {
    ::close(po[0]);
    ::close(po[1]);
    return false;
  }
  // Built before the fork, since the child of a process with threads should not allocate memory.
  // The pointers refer to the strings in words, which must stay unchanged until the exec.
  std::vector<char*> argv;
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child alone changes directory: the server's other threads keep theirs.
    const int in = ::open("/dev/null", O_RDONLY);
    // The copies made by dup2 lack the close-on-exec flag, so the command keeps 0, 1 and 2 while
    // the original pipe ends vanish at exec.
    if (in >= 0) ::dup2(in, 0);
    ::dup2(po[1], 1);
    ::dup2(pe[1], 2);
    // A failure past the fork shows only as exit code 127; Run still returns true. _exit keeps the
    // child from running the server's exit handlers or flushing its buffered output.
    if (::chdir(dir.c_str()) != 0) _exit(127);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  ::close(po[1]);
  ::close(pe[1]);
  // The parent's write ends are already closed here: while one stayed open, the reads below would
  // never see the end of the output.
  if (pid < 0) {
    ::close(po[0]);
    ::close(pe[0]);
    return false;
  }
  // One limit for the whole run, not for each read; the steady clock ignores changes of the system
  // time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProcessTimeLimitMs);
  pollfd pf[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open_count = 2;
  bool killed = false;
  char buf[65536];
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(pf, 2, int(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (pf[i].fd < 0 || !(pf[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(pf[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(pf[i].fd);
        // poll skips negative descriptors, so the finished stream drops out while the other goes
        // on.
        pf[i].fd = -1;
        --open_count;
      } else if (sinks[i]->size() < kProcessOutputMax) {
        // Output beyond the limit is still read but dropped, so the command does not block on a
        // full pipe. With 16777000 bytes kept and 65536 read, only 216 are added.
        sinks[i]->append(buf, std::min(size_t(n), kProcessOutputMax - sinks[i]->size()));
      }
    }
  }
  for (auto& p : pf)
    if (p.fd >= 0) ::close(p.fd);
  // The child is collected after a kill too, so no zombie remains. A normal end gives its exit
  // code; death by a signal or by the time limit gives -1.
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  *status = killed ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return true;
}

Value ProcessRun(CallArgs a) {
  const std::string_view line = Name(a, 0);
  USERSTRU* u = rilo_GetUStru();
  // Commands run for the site's own module code only, never for text a client sent.
  if (line.empty() || runtime::CurrentContext() != runtime::CompileContext::kTrusted ||
      u == nullptr || !u->bUdfRunning)
    return Value();
  const std::vector<std::string> words = Words(line);
  if (words.empty()) return Value();
  int status = -1;
  std::string out, err;
  if (!Run(words, rilo_Options().data_path, &status, &out, &err)) status = -1;
  // Three little-endian 32-bit numbers lead: status, length of the output, length of the error
  // output; the two texts follow. Status 0 with "ok" and no errors takes 12 + 2 + 0 = 14 bytes,
  // and a status of -1 is stored as 0xFFFFFFFF.
  std::string result(12, '\0');
  uint8_t* head = reinterpret_cast<uint8_t*>(result.data());
  base::StoreLe32(head, static_cast<uint32_t>(status));
  base::StoreLe32(head + 4, static_cast<uint32_t>(out.size()));
  base::StoreLe32(head + 8, static_cast<uint32_t>(err.size()));
  result += out;
  result += err;
  return Value::String(result);
}

void (*s_PreviousRelease)(USERSTRU*, int) = nullptr;

// Closes the connection's files first, then passes the call on to the hook that was installed
// before.
void ReleaseUser(USERSTRU* user, int wait_ms) {
  rilo_CloseUserFiles(user);
  if (s_PreviousRelease != nullptr) s_PreviousRelease(user, wait_ms);
}

}  // namespace

// Leaves an empty list, so a second call does nothing.
void rilo_CloseUserFiles(USERSTRU* user) {
  for (uint32_t i = 0; i < user->uiOpenFiles; ++i) ::close(static_cast<int>(Handles(user)[i]));
  std::free(user->pOpenFiles);
  user->pOpenFiles = nullptr;
  user->uiOpenFiles = 0;
}

void rilo_RegisterFileFunctions() {
  auto& t = runtime::FunctionTable::Global();
  constexpr uint32_t kRefused = runtime::kFnClientRefused;
  t.Register("RILO_FOPEN", FOpen, kRefused);
  t.Register("RILO_FCREATE", FCreate, kRefused);
  t.Register("RILO_FCLOSE", FClose, kRefused);
  t.Register("RILO_FERASE", FErase, kRefused);
  t.Register("RILO_FRENAME", FRename, kRefused);
  t.Register("RILO_PROCESSRUN", ProcessRun, kRefused);
  AreaServiceHooks& hooks = rilo_AreaServiceHooks();
  // A second registration must not save ReleaseUser as its own predecessor, or it would call
  // itself without end.
  if (hooks.release_user != &ReleaseUser) {
    s_PreviousRelease = hooks.release_user;
    hooks.release_user = &ReleaseUser;
  }
}

}  // namespace rilo::server

/*
 * Carries out the service commands against systemd and keeps the number of the last error for
 * later query. The start, install and delete functions first settle the service name and validate
 * it, then act, and record either 0 or an error number. The hook adapters and the registered
 * runtime functions both lead into these same three functions, so the two ways in behave alike.
 * The current name and the last error are shared by the whole process under one mutex.
 * rilo_InstallServiceHost has to run before the start-up code looks at its hooks.
 */
#include "server/core/service/service_host.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "runtime/lang/function_table.h"
#include "server/core/hooks.h"
#include "server/core/logs.h"
#include "server/core/startup.h"
#include "server/core/stop_flag.h"

extern char** environ;

namespace rilo::server {
namespace {

// Guards the two variables below. It is held just for a single read or write, so
// RILOWIN_GETLASTERROR can answer while STARTSERVER or systemctl is still running.
std::mutex s_HostLock;
std::string s_ServiceName = "RiloDBx_Service";
int s_LastError = 0;

// Callers write "return Record(x), false" to store the number and fail in one statement. An errno
// passed in is read before the lock is taken, so locking cannot change it.
int Record(int error) {
  std::lock_guard<std::mutex> lock(s_HostLock);
  s_LastError = error;
  return error;
}

// An empty name means the current one; a non-empty one becomes current for the process. It is
// stored unchecked, so the start, install and delete functions validate what comes back before
// using it.
std::string ServiceName(std::string_view given) {
  std::lock_guard<std::mutex> lock(s_HostLock);
  if (!given.empty()) s_ServiceName = std::string(given);
  return s_ServiceName;
}

// An empty variable counts as unset, so the text is not empty when back() looks at it.
// "/tmp/units" becomes "/tmp/units/".
std::string UnitDir() {
  const char* dir = std::getenv("RILODB_UNIT_DIR");
  std::string out = dir != nullptr && *dir != '\0' ? dir : "/etc/systemd/system";
  if (out.back() != '/') out.push_back('/');
  return out;
}

// The name must have passed rilo_ValidServiceName: that excludes "/", so the path cannot leave the
// unit directory.
std::string UnitPath(const std::string& name) { return UnitDir() + name + ".service"; }

// The unit file of a name: 1 ours, 0 missing, -1 somebody else's.
int UnitOwner(const std::string& path) {
  std::ifstream in(path);
  if (!in) return 0;
  std::string first;
  std::getline(in, first);
  // The whole first line must match; an empty file, or a marker followed by a blank, counts as
  // somebody else's.
  return first == kUnitMarker ? 1 : -1;
}

std::string ProgramPath() {
  char path[4096];
  // readlink writes no terminating zero, so the string is built from the returned length. On
  // failure the result is empty and errno is left for the install function to record.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// A value inside double quotes for a unit file: backslashes and quotes escaped, "%" doubled
// (systemd expands specifiers in command lines).
std::string Quoted(std::string_view v) {
  // The text a"b% comes out as "a\"b%%", with the outer quotes included.
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// One datagram to systemd's notification socket, when the service runs under it.
void Notify(const char* state) {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (socket_path == nullptr || (socket_path[0] != '/' && socket_path[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(socket_path);
  // The length must stay below the size of sun_path, so that a path name keeps a zero byte after
  // it from the cleared structure.
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, socket_path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The address length covers just the bytes of the name. In the abstract namespace trailing zeros
  // belong to the name, so passing the full structure size would address a different socket.
  const socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  (void)sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
               alen);
  close(fd);
}

// Either variable is enough, and an empty one counts as unset. systemd sets INVOCATION_ID for its
// services and NOTIFY_SOCKET for those that send notices.
bool UnderServiceManager() {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  const char* invocation = std::getenv("INVOCATION_ID");
  return (notify != nullptr && *notify != '\0') || (invocation != nullptr && *invocation != '\0');
}

// Like the two adapters after it, this writes *error only on failure; on success the caller's
// value stays as it was.
bool StartHook(std::string_view service_name, int* error) {
  const bool ok = RILO_SERVICESTART("StartServer", service_name);
  if (!ok) *error = RILOWIN_GETLASTERROR();
  return ok;
}

bool InstallHook(std::string_view description, std::string_view service_name,
                 std::string_view ini_name, int* error) {
  const bool ok = RILO_SERVICEINSTALL(description, service_name, ini_name);
  if (!ok) *error = RILOWIN_GETLASTERROR();
  return ok;
}

bool DeleteHook(std::string_view service_name, int* error) {
  const bool ok = RILO_SERVICEDELETE(service_name);
  if (!ok) *error = RILOWIN_GETLASTERROR();
  return ok;
}

// Asks systemd to start the unit instead of running the server in this process. The exit status is
// dropped, so the caller does not learn of a failure here.
void LaunchHook(std::string_view service_name) {
  (void)rilo_RunSystemctl({"start", ServiceName(service_name)});
}

using runtime::CallArgs;
using runtime::Value;

// An argument that is not a string reads as empty: as a service name it keeps the current one, as
// a description it makes the install fail.
std::string_view Text(const CallArgs& a, uint32_t i) {
  return a[i].IsString() ? a[i].Str() : std::string_view();
}

}  // namespace

bool rilo_ValidServiceName(std::string_view name) {
  // The 8 is the length of ".service", which keeps the full unit name within 255 characters; the
  // name itself may have 247.
  if (name.empty() || name.size() > 255 - 8) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ':' || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string rilo_UnitFileText(std::string_view description, std::string_view program,
                              std::string_view ini_path) {
  std::string desc;
  // Line breaks become blanks, so a description cannot start a new line and with it another
  // directive.
  for (char c : description) desc.push_back(c == '\n' || c == '\r' ? ' ' : c);
  std::ostringstream u;
  // The marker has to stay the very first line, because UnitOwner reads no further. Type=notify
  // makes systemd wait for the READY=1 that the server_ready hook sends.
  u << kUnitMarker << "\n"
    << "[Unit]\n"
    << "Description=" << desc << "\n"
    << "After=network.target\n\n"
    << "[Service]\n"
    << "Type=notify\n"
    << "ExecStart=" << Quoted(program) << " config " << Quoted(ini_path) << "\n"
    << "KillSignal=SIGTERM\n"
    << "TimeoutStopSec=15\n"
    << "Restart=on-failure\n\n"
    << "[Install]\n"
    << "WantedBy=multi-user.target\n";
  return u.str();
}

int rilo_RunSystemctl(std::initializer_list<std::string_view> args) {
  std::vector<std::string> words{"systemctl"};
  for (std::string_view a : args) words.emplace_back(a);
  // Pointers are taken after the list of words is complete; adding a word later could move the
  // strings and leave these pointers dangling.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execvp("systemctl", argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice. The caller sees 127 as the exit status when systemctl
    // cannot be executed.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool RILO_SERVICESTART(std::string_view start_function, std::string_view service_name) {
  const std::string name = ServiceName(service_name);
  // The name of the start function is tested for being non-empty and not used further; STARTSERVER
  // is what runs.
  if (start_function.empty()) return false;
  if (!rilo_ValidServiceName(name)) return Record(kErrInvalidServiceName), false;
  // Only the service manager starts a service; from a console this fails at once.
  if (!UnderServiceManager()) return Record(kErrNotUnderServiceManager), false;
  // Cleared before the server runs, so the number reads 0 meanwhile and a failure recorded during
  // the run is kept.
  Record(0);
  STARTSERVER();
  Notify("STOPPING=1");
  return true;
}

bool RILO_SERVICEINSTALL(std::string_view description, std::string_view service_name,
                         std::string_view ini_name) {
  if (description.empty()) return false;
  const std::string name = ServiceName(service_name);
  if (!rilo_ValidServiceName(name)) return Record(kErrInvalidServiceName), false;
  const std::string program = ProgramPath();
  if (program.empty()) return Record(errno), false;
  const std::string path = UnitPath(name);
  switch (UnitOwner(path)) {
    case 1:
      return Record(kErrServiceExists), false;
    case -1:  // a unit of somebody else: never overwritten
      return Record(EEXIST), false;
    default:
      break;
  }
  {
    // The inner block closes the file before systemctl makes systemd read it. The stream need not
    // set errno, hence the fallback to EACCES.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return Record(errno != 0 ? errno : EACCES), false;
    out << rilo_UnitFileText(description, program, ini_name);
    if (!out.flush()) return Record(EIO), false;
  }
  // The reload comes first so that systemd knows the new unit when it is enabled. If either step
  // fails the file is removed again; otherwise the next install would stop at kErrServiceExists.
  if (rilo_RunSystemctl({"daemon-reload"}) != 0 || rilo_RunSystemctl({"enable", name}) != 0) {
    std::remove(path.c_str());
    (void)rilo_RunSystemctl({"daemon-reload"});
    return Record(ECHILD), false;
  }
  Record(0);
  return true;
}

bool RILO_SERVICEDELETE(std::string_view service_name) {
  const std::string name = ServiceName(service_name);
  if (!rilo_ValidServiceName(name)) return Record(kErrInvalidServiceName), false;
  const std::string path = UnitPath(name);
  switch (UnitOwner(path)) {
    case 0:
      return Record(kErrServiceMissing), false;
    case -1:  // not ours: left alone
      return Record(EPERM), false;
    default:
      break;
  }
  (void)rilo_RunSystemctl({"stop", name});
  (void)rilo_RunSystemctl({"disable", name});
  // The results of stop and disable are ignored, so a unit that was not running can still be
  // deleted. Both run while the file exists, and the reload afterwards makes systemd forget it.
  if (std::remove(path.c_str()) != 0) return Record(errno), false;
  (void)rilo_RunSystemctl({"daemon-reload"});
  Record(0);
  return true;
}

int RILOWIN_GETLASTERROR() {
  std::lock_guard<std::mutex> lock(s_HostLock);
  return s_LastError;
}

// Assigns the hook entries without testing them, so earlier values are replaced.
void rilo_InstallServiceHost() {
  CoreHooks& h = rilo_Hooks();
  h.service_start = &StartHook;
  h.service_install = &InstallHook;
  h.service_delete = &DeleteHook;
  h.service_launch = &LaunchHook;
  // Completes the start that Type=notify keeps waiting. Without NOTIFY_SOCKET, Notify returns
  // without sending.
  h.server_ready = [] { Notify("READY=1"); };
  auto& t = runtime::FunctionTable::Global();
  // Process-wide and system changes: never from client text.
  constexpr uint32_t kRefused = runtime::kFnClientRefused;
  t.Register(
      "RILO_SERVICESTART",
      [](CallArgs a) { return Value::Logical(RILO_SERVICESTART(Text(a, 0), Text(a, 1))); },
      kRefused);
  t.Register(
      "RILO_SERVICEINSTALL",
      [](CallArgs a) {
        return Value::Logical(RILO_SERVICEINSTALL(Text(a, 0), Text(a, 1), Text(a, 2)));
      },
      kRefused);
  t.Register(
      "RILO_SERVICEDELETE", [](CallArgs a) { return Value::Logical(RILO_SERVICEDELETE(Text(a, 0))); },
      kRefused);
  t.Register(
      "RILOWIN_GETLASTERROR", [](CallArgs) { return Value::Integer(RILOWIN_GETLASTERROR()); },
      kRefused);
}

}  // namespace rilo::server

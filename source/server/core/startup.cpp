/*
 * Turns the first two command-line words into one of three jobs: running the server, sending a
 * stop or reload message to a running one, or handling the service. rilo_Run answers help words,
 * then calls MAIN and EXITP; MAIN settles the program directory and the ini name before HApp::New
 * reads the file they point to. STARTSERVER checks the settings, moves them into the option store,
 * creates the shared data and then stays in RILO_SERVER until the server stops. Failures end up in
 * one process-wide exit status, and optional parts are reached through hooks that may be null.
 */
#include "server/core/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "runtime/base/small_strings.h"
#include "server/core/crash.h"
#include "server/core/hooks.h"
#include "server/core/logs.h"
#include "server/core/net/net_settings.h"
#include "server/core/options.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "server/core/shared_data.h"
#include "server/core/stop_flag.h"
#include "server/core/version.h"

namespace rilo::server {

namespace {

int g_error_level = 0;
std::string g_program_dir;
std::string g_ini_name = "rilodb.ini";

std::string Lower(std::string_view s) {
  std::string out(s);
  base::ToLowerAscii(out.data(), out.size());
  return out;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Cuts the path of the running program after its last slash: "/opt/rilo/rilodb" gives
// "/opt/rilo/". readlink adds no terminator, so the string is built from the returned length.
std::string ExecutableDir() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "./";
  std::string p(path, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "./" : p.substr(0, slash + 1);
}

// The current directory with a trailing "/"; "./" when it cannot be told.
std::string CurrentDir() {
  std::vector<char> buf(4096);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "./";
  std::string dir(buf.data());
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

OptionArg Text(const std::string& s) { return s; }
// An absent value becomes a default-constructed OptionArg, which is how NIL reaches the option
// store.
OptionArg Text(const std::optional<std::string>& s) { return s ? OptionArg(*s) : OptionArg(); }
OptionArg Num(double v) { return v; }
template <class T>
OptionArg Num(const std::optional<T>& v) {
  return v ? OptionArg(static_cast<double>(*v)) : OptionArg();
}
// Kept apart from Num, where a bool would turn into the number 0 or 1 and lose its type.
OptionArg Flag(bool v) { return v; }

// The 31 options in their fixed order.
std::vector<OptionArg> OptionsOf(const HApp& app) {
  // Position alone tells RILO_SETAPPOPTIONS which option a value belongs to, and all entries share
  // one type, so the compiler would not notice two swapped ones. lPass4L stands before lPass4M
  // here, unlike in HApp.
  return {
      Text(app.DataPath),      Num(app.nDriver),       Flag(app.lFileFunc),   Flag(app.lAnyExt),
      Flag(app.lPass4L),       Flag(app.lPass4M),      Flag(app.lPass4D),     Text(app.cPassFile),
      Flag(app.lCryptTraffic), Flag(app.lShare),       Flag(app.lNoSaveWA),   Num(app.nMaxVars),
      Num(app.nMaxVarSize),    Num(app.nCacheRecords), Num(app.nTables_max),  Num(app.nUsers_max),
      Num(app.nDebugMode),     Flag(app.lOptimize),    Num(app.nAutOrder),    Num(app.nMemoType),
      Flag(app.lForceOpt),     Num(app.nBigLock),      Flag(app.lUDFEnabled), Num(app.nMemoBlkSize),
      Flag(app.lLower),        Text(app.cTrigger),     Flag(app.lHardCommit), Flag(app.lSMBServer),
      Text(app.cSMBPath),      Flag(app.lBackupInfo),  Text(app.cDataLogFile)};
}

// A stop or reload that could not be delivered is a failure of this program: it says so on
// standard error as well as in the log, and ends with exit status 1.
void ClientFailed(const std::string& text) {
  WRLOG(text);
  std::fprintf(stderr, "%s\n", text.c_str());
  rilo_SetErrorLevel(1);
}

// Sends message 'X' with no text to the port and address from the ini file. A null hook counts as
// undelivered, just like a failed send. Success is logged from debug mode 1, the default, upwards.
void StopClient(const HApp& app) {
  auto* send = rilo_Hooks().send_message;
  const std::string addr = app.cAddr.value_or("");
  if (send != nullptr && send(app.nPort, 'X', addr, "")) {
    if (app.nDebugMode > 0) {
      WRLOG("Have send STOP to server at port " + std::to_string(app.nPort) +
            " , should soon go down ...");
    }
  } else {
    ClientFailed("Can't STOP the server at port " + std::to_string(app.nPort) +
                 " ( not started ? )");
  }
}

// Message 'K' carries the module name, which is empty when the command named an ini file or
// nothing. Only a failure is reported here.
void ReloadClient(const HApp& app, const std::string& module) {
  auto* send = rilo_Hooks().send_message;
  const std::string addr = app.cAddr.value_or("");
  if (send == nullptr || !send(app.nPort, 'K', addr, module)) {
    ClientFailed("Can't reload riloudf.hrb at port " + std::to_string(app.nPort));
  }
}

// Without a service host (rilodb-console, or a test) every service word reports that it is
// not supported, with the "function not implemented" error number.
constexpr int kNoServiceHost = ENOSYS;
constexpr int kServiceExists = 1073;

// error starts as ENOSYS, so a null hook still leaves a number to report; a hook that fails can
// overwrite it through the pointer.
void ServiceStart(const HApp& app) {
  int error = kNoServiceHost;
  auto* start = rilo_Hooks().service_start;
  if (start != nullptr && start(app.cSvcName, &error)) return;
  if (start == nullptr) WRLOG("ERROR service host not supported in this build");
  WRLOG("RiloDB service have had some problems: " + rilo_Str10(error));
  rilo_SetErrorLevel(1);
}

// Hands the current ini path to the service, so MAIN must have applied the ini word before. A
// failure is logged but leaves the exit status as it was, unlike in ServiceStart.
void ServiceInstall(const HApp& app) {
  int error = kNoServiceHost;
  auto* install = rilo_Hooks().service_install;
  if (install != nullptr &&
      install("The famous RiloDBx database server for data in DBF tables", app.cSvcName,
              rilo_IniPath(), &error)) {
    WRLOG("RiloDB service has been successfully installed");
    if (auto* launch = rilo_Hooks().service_launch) launch(app.cSvcName);
    return;
  }
  if (install == nullptr) WRLOG("ERROR service host not supported in this build");
  WRLOG("Error installing RiloDB service: " + rilo_Str10(error));
  if (error == kServiceExists) WRLOG("RiloDBx service is already installed, uninstall before");
}

void ServiceDelete(const HApp& app) {
  int error = kNoServiceHost;
  auto* remove = rilo_Hooks().service_delete;
  if (remove != nullptr && remove(app.cSvcName, &error)) {
    WRLOG("RiloDB service has been deleted");
    return;
  }
  if (remove == nullptr) WRLOG("ERROR service host not supported in this build");
  WRLOG("Error deleting RiloDB service: " + rilo_Str10(error));
}

constexpr char kConsoleUsage[] =
    "usage: rilodb-console [config] [INI]          run the server (INI: rilodb.ini beside the program)\n"
    "       rilodb-console stop [INI]              stop the server of INI on this machine\n"
    "       rilodb-console reload [INI | FILE.hrb] reload its user-function module\n"
    "       rilodb-console --help | --version\n"
    "INI: a bare name is looked for beside the program, a path from the current directory\n";
constexpr char kServiceUsage[] =
    "usage: rilodb [config INI]                    run as the systemd service\n"
    "       rilodb test [INI]                      run the server in the console\n"
    "       rilodb install [INI] | uninstall [INI] install or remove the service\n"
    "       rilodb stop [INI]                      stop the server of INI on this machine\n"
    "       rilodb reload [INI | FILE.hrb]         reload its user-function module\n"
    "       rilodb --help | --version\n"
    "INI: a bare name is looked for beside the program, a path from the current directory\n";

// An unknown command word of the service build: the usage on standard error, exit status 2.
void Usage() {
  std::fputs("RiloDB { install | uninstall }\n", stderr);
  std::fputs(kServiceUsage, stderr);
  rilo_SetErrorLevel(2);
}

// --help and --version: answered before anything is read or started. True when it was one.
bool HelpWord(std::string_view word, Build build) {
  const char* program = build == Build::kService ? "rilodb" : "rilodb-console";
  // Compared exactly, so "--HELP" does not match, whereas MAIN lower-cases its command word.
  if (word == "--help" || word == "-h") {
    std::fputs(build == Build::kService ? kServiceUsage : kConsoleUsage, stdout);
    return true;
  }
  if (word == "--version") {
    std::printf("%s %s (%s)\n", program, kServerVersion, kServerName);
    return true;
  }
  return false;
}

}  // namespace

int rilo_ErrorLevel() noexcept { return g_error_level; }
void rilo_SetErrorLevel(int status) noexcept { g_error_level = status; }

const std::string& rilo_ProgramDir() { return g_program_dir; }
// The trailing slash matters because rilo_IniPath joins directory and name without adding one. An
// empty string stays empty, which MAIN reads as not yet set.
void rilo_SetProgramDir(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  g_program_dir = std::move(dir);
}

const std::string& rilo_IniName() { return g_ini_name; }
std::string rilo_IniPath() {
  if (!g_ini_name.empty() && g_ini_name.front() == '/') return g_ini_name;
  return g_program_dir + g_ini_name;
}

// "PROD" becomes "prod.ini" and is sought beside the program; "conf/My" typed in /srv becomes
// "/srv/conf/My.ini"; "/etc/Rilo.INI" stays as it is, because the extension test ignores case.
void rilo_ApplyIniName(std::string_view word) {
  if (word.empty()) return;
  std::string name;
  if (word.front() == '/') {
    name = std::string(word);
  } else if (word.find('/') != std::string_view::npos) {
    // A relative path ("conf/my.ini", "./my.ini") names a file from where the user stands; a
    // bare name is looked for in the program directory.
    name = CurrentDir() + std::string(word);
  } else {
    name = Lower(word);
  }
  if (Lower(name).find(".ini") == std::string::npos) name += ".ini";
  g_ini_name = std::move(name);
}

// Ten is a minimum width: 38 comes out with eight leading spaces, and a longer number is written
// in full. The buffer holds the longest 64-bit value, 20 characters with its sign.
std::string rilo_Str10(long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%10ld", v);
  return buf;
}

// The words stop, reload and config work in both builds and are tested first. Where a branch takes
// an ini word, it applies it before HApp::New or STARTSERVER, because that call reads the file
// named at that moment.
void MAIN(std::string_view command_word, std::string_view second, Build build) {
  if (g_program_dir.empty()) rilo_SetProgramDir(ExecutableDir());
  RILO_SETDIRBASE(g_program_dir);
  rilo_InstallCrashHandler();

  const std::string command = Lower(command_word);
  if (command == "stop") {
    rilo_ApplyIniName(second);
    StopClient(HApp::New());
    return;
  }
  if (command.compare(0, 6, "reload") == 0) {
    std::string module;
    const std::string word = Lower(second);
    // A word containing ".hrb" is a module, so the ini name stays as it was and still supplies the
    // port; any other word names the ini file.
    if (word.find(".hrb") != std::string::npos) {
      module = word;
    } else {
      rilo_ApplyIniName(second);
    }
    ReloadClient(HApp::New(), module);
    return;
  }
  if (command == "config") {
    rilo_ApplyIniName(second);
    if (build == Build::kService) {
      ServiceStart(HApp::New());
    } else {
      STARTSERVER();
    }
    return;
  }
  // The console build ends here, so install, uninstall, test and the usage error below belong to
  // the service build.
  if (build == Build::kConsole) {
    STARTSERVER();
    return;
  }
  if (command.empty()) {
    ServiceStart(HApp::New());
  } else if (command == "install") {
    rilo_ApplyIniName(second);
    ServiceInstall(HApp::New());
  } else if (command == "uninstall") {
    rilo_ApplyIniName(second);
    ServiceDelete(HApp::New());
  } else if (command == "test") {
    rilo_ApplyIniName(second);
    STARTSERVER();
  } else {
    Usage();
  }
}

// A reason not to start: the main log, standard error and the exit status.
void StartRefused(const std::string& text, int status) {
  WRLOG(text);
  std::fprintf(stderr, "%s\n", text.c_str());
  rilo_SetErrorLevel(status);
}

void STARTSERVER() {
  // Reading the file also sets the log directory, so the refusals below can already be logged
  // there.
  HApp app = HApp::New();
  // Tested first: with no file DataPath would be empty, and the refusal would blame that setting
  // instead.
  if (app.bIniMissing) {
    StartRefused("RiloDBx Server: ini file '" + app.cIniFile + "' cannot be read", 2);
    return;
  }
  if (!app.LogFile.empty() && !IsDirectory(app.LogFile)) {
    // Nothing could be logged: say it where it can be seen.
    StartRefused("RiloDBx Server: LogPath '" + app.LogFile + "' does not exists ..", 2);
    return;
  }
  if (app.bIpUnresolved) {
    StartRefused("RiloDBx Server: IP in " + rilo_IniPath() +
                     " is neither an address nor an interface, refusing to start ..",
                 2);
    return;
  }
  if (app.DataPath.empty()) {
    // An unset data directory would map every table name under the filesystem root.
    StartRefused("RiloDBx Server: DataPath is not set (DATAPATH in " + rilo_IniPath() +
                     "), refusing to start ..",
                 2);
    return;
  }
  if (!IsDirectory(app.DataPath)) {
    StartRefused("RiloDBx Server: DataPath '" + app.DataPath + "' does not exists ..", 2);
    return;
  }
  // One password flag is enough to demand the users file; with all three off its absence does not
  // matter.
  if ((app.lPass4L || app.lPass4M || app.lPass4D) && !FileExists(app.cPassFile)) {
    StartRefused("RiloDBx Server: user credentials '" + app.cPassFile + "' does not exists ..",
                 2);
    return;
  }
  // From here on a SIGTERM or SIGINT is an orderly stop, also while the server is still
  // starting: the listener sees the flag as soon as it runs.
  rilo_InstallStopSignals();
  const std::vector<OptionArg> options = OptionsOf(app);
  RILO_SETAPPOPTIONS(options);
  // These four limits are not among the 31 positions, so they are written to the option store
  // directly.
  AppOptions& limits = rilo_OptionsForStart();
  limits.login_timeout_s = app.nLoginTimeout;
  limits.max_conn_per_addr = app.nMaxConnPerAddr;
  limits.login_fail_delay_ms = app.nLoginFailDelay;
  limits.max_areas = app.nMaxAreas;
  if (app.nDebugMode > 1) {
    WRLOG("RiloDBx Server at port " + std::to_string(app.nPort) + " try to start ...");
  }
  RILO_INITSET();
  // Has to precede RILO_CREATEDATA, which clears a trigger whose function is not known at that
  // time; one supplied by the loaded module would be lost.
  if (auto* load = rilo_Hooks().hrb_load) load();

  CreateDataArgs data;
  data.listen_addr = app.cAddr.value_or("");
  // Must be a double, since RILO_CREATEDATA replaces any other type with 2812.
  data.port = static_cast<double>(app.nPort);
  data.addr_space = app.cAddrSpace.value_or("");
  data.server_name = app.cServer.value_or("");
  data.crypt_required = app.lCryptTraffic;
  data.backup_notice = app.cBackupInfo;
  RILO_CREATEDATA(data);

  // Set before the listener starts, so the first connection already meets the configured values.
  rilo_SetNetSecrets(app.cInternalPassword, app.cUsersFileKey, app.cStopWord);
  ServerArgs server;
  server.port = app.nPort;
  server.addr = app.cAddr.value_or("");
  server.timeout = app.nTimeOut;
  server.zombie_check = app.nZombieCheck;
  server.bc_services = app.cBCService;
  server.bc_interface = app.cBCInterface;
  server.bc_port = app.nBCPort;
  // Control stays here for the server's whole run. True is an orderly end and leaves the exit
  // status alone; false sets it to 1.
  if (RILO_SERVER(server)) {
    WRLOG("Server at port " + std::to_string(app.nPort) + " have shutdown.");
  } else {
    StartRefused(std::string("Socket error ") + rilo_ServerError(), 1);
  }
}

void EXITP() {
  // The module's exit function goes first, while the arrays and server variables still exist.
  // After a stop or reload command no arrays were created, and the release has nothing to free.
  if (auto* udf_exit = rilo_Hooks().udf_exit) udf_exit();
  RILO_RELEASEDATA();
}

int rilo_Run(int argc, char** argv, Build build) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  // Returns before MAIN and EXITP, so a help word neither reads an ini file nor touches the shared
  // data.
  if (HelpWord(command, build)) return 0;
  rilo_InstallPlugins();
  const std::string_view second = argc > 2 ? argv[2] : "";
  MAIN(command, second, build);
  EXITP();
  return rilo_ErrorLevel();
}

}  // namespace rilo::server

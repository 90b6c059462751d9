/*
 * Keeps the server's process-wide options and hands them to the rest of the program, partly
 * through hooks that may be unset. RILO_SETAPPOPTIONS fills the store from a numbered argument
 * list, and RILO_INITSET then passes the derived driver and thread settings on. These setters
 * refuse to run in a connection thread, because the store has no lock. The debug level is an
 * atomic and the database list has its own mutex.
 */
#include "server/core/options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "runtime/base/small_strings.h"
#include "server/core/hooks.h"
#include "server/core/logs.h"
#include "server/core/shared_data.h"

namespace rilo::server {

namespace {

// Built on the first call, so it is ready whatever the order of static initialisation. Writes to
// it must not overlap reads in other threads.
AppOptions& Store() noexcept {
  static AppOptions options;
  return options;
}

// Option 17 is the one value that changes at run time; it publishes nothing else, so relaxed
// order is enough.
std::atomic<int> g_debug_level{1};

// The log directory. Written only before the listener starts (or by the management request,
// which runs under no expectation of concurrent writers); kept as a fixed buffer so the
// fatal-signal handler can read it without allocating.
char g_log_dir[288] = "";

std::mutex g_databases_lock;  // guards g_databases
std::vector<DatabaseEntry> g_databases;

// Leaves out untouched when the argument is of another type; the callers rely on this to keep an
// option's earlier value.
bool AsBool(const OptionArg& a, bool& out) {
  if (const bool* b = std::get_if<bool>(&a)) {
    out = *b;
    return true;
  }
  return false;
}

// Infinity and NaN count as no number, which keeps them away from the integer casts that follow.
bool AsNumber(const OptionArg& a, double& out) {
  if (const double* d = std::get_if<double>(&a)) {
    if (!std::isfinite(*d)) return false;
    out = *d;
    return true;
  }
  return false;
}

const std::string* AsText(const OptionArg& a) { return std::get_if<std::string>(&a); }

// A number cut to a 64-bit integer (runtime numbers may carry decimals).
int64_t ToInt(double d) {
  // The bounds lie just inside the 64-bit range (about 9.22e18), since casting a double beyond it
  // is undefined. The value must not be NaN, which would pass both tests.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

std::string ToForwardSlashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

void Lower(std::string& s) { base::ToLowerAscii(s.data(), s.size()); }

// Creates every missing directory of path's parent ("a/b/c.log" creates a and a/b).
void MakeParentDirs(const std::string& path) {
  // Starting at 1 skips the root slash. The last component has no slash after it, so it is left
  // for the code that opens the file. A directory that exists is fine; another failure ends the
  // walk without a report.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string dir = path.substr(0, i);
    if (::mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST) return;
  }
}

// An unlisted memo type has no block size of its own and keeps the current one.
int MemoBlockDefault(int memo_type, int current) {
  switch (memo_type) {
    case 1:
      return 512;
    case 2:
      return 64;
    case 3:
      return 32;
    default:
      return current;
  }
}

// A name without a slash, or one starting with '.', goes under the data path: "j.log" with data
// path "/srv/data" becomes "/srv/data/j.log". Another name, such as "/var/j.log", is used as it
// stands. An empty name changes nothing, so it does not switch a running journal off.
void ApplyJournalFile(AppOptions& o, const std::string& name) {
  std::string file = ToForwardSlashes(name.substr(0, 263));
  if (file.empty()) return;
  if (file[0] == '.' || file.find('/') == std::string::npos) {
    file = o.data_path + "/" + file;
  }
  MakeParentDirs(file);
  o.journal_file = file;
  o.journal_on = true;
}

}  // namespace

const AppOptions& rilo_Options() noexcept { return Store(); }
AppOptions& rilo_OptionsForStart() noexcept { return Store(); }

// Without the hook the answer is false, so start-up code may set options before the hook is
// installed.
bool rilo_InConnectionThread() noexcept {
  auto* current = rilo_Hooks().current_user;
  return current != nullptr && current() != nullptr;
}

// The log directory is not reset, and no hook is told of the change.
void rilo_ResetOptions() {
  Store() = AppOptions{};
  g_debug_level.store(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(g_databases_lock);
  g_databases.clear();
}

// The first argument must be text or the whole call is refused. An option that is absent or of the
// wrong type mostly keeps its value, but 20 and 24 are worked out anew on each call. The order
// matters where one option builds on another: 2 before 20, 20 before 24, and 1 and 25 before 31.
void RILO_SETAPPOPTIONS(std::span<const OptionArg> args) {
  if (rilo_InConnectionThread() || args.empty() || AsText(args[0]) == nullptr) {
    rilo_WriteLog(0, "DEBUG No valid call of rilo_SetAppOptions()");
    return;
  }
  // Numbers count from 1, as in the option list. One past the end gives a shared default value
  // instead of reading outside the span.
  auto arg = [&](int number) -> const OptionArg& {
    static const OptionArg nil;
    return number <= static_cast<int>(args.size()) ? args[number - 1] : nil;
  };
  AppOptions& o = Store();
  bool flag = false;
  double num = 0;

  o.data_path = ToForwardSlashes(*AsText(arg(1)));
  if (AsNumber(arg(2), num)) o.driver = static_cast<int>(ToInt(num));
  if (AsBool(arg(3), flag)) o.file_func = flag;
  if (AsBool(arg(4), flag)) o.any_ext = flag;
  if (AsBool(arg(5), flag)) o.pass_for_login = flag;
  if (AsBool(arg(6), flag)) o.pass_for_manage = flag;
  if (AsBool(arg(7), flag)) o.pass_for_data = flag;
  if (const std::string* users = AsText(arg(8)); users != nullptr && !users->empty()) {
    if (auto* load = rilo_Hooks().load_users_file) load(*users);
  }
  // 9 (encryption required) takes effect through RILO_CREATEDATA.
  if (AsBool(arg(10), flag)) o.share = flag;
  if (AsBool(arg(11), flag)) o.no_save_wa = flag;
  double max_vars = 0, max_var_size = 0;
  // The two limits go together: if either is not a number, neither is passed on.
  if (AsNumber(arg(12), max_vars) && AsNumber(arg(13), max_var_size)) {
    if (auto* limits = rilo_Hooks().set_var_limits) limits(ToInt(max_vars), ToInt(max_var_size));
  }
  if (AsNumber(arg(14), num)) {
    uint16_t v = static_cast<uint16_t>(ToInt(num));
    // 0 selects 10 records, and 5000 is brought down to 1000.
    o.cache_records = v == 0 ? 10 : (v > 1000 ? 1000 : v);
  }
  if (AsNumber(arg(15), num)) {
    uint32_t v = static_cast<uint32_t>(ToInt(num));
    // Kept between 10 and 1000000: 3 becomes 10.
    o.tables_max = v < 10 ? 10 : (v > 1000000 ? 1000000 : v);
  }
  if (AsNumber(arg(16), num)) {
    uint16_t v = static_cast<uint16_t>(ToInt(num));
    // The largest 16-bit value is kept out of users_max.
    o.users_max = v == 65535 ? 65534 : v;
  }
  if (AsNumber(arg(17), num)) {
    int64_t v = ToInt(num);
    // Clamped before the cast to int, and stored through the setter because the level lives in the
    // atomic rather than in AppOptions.
    rilo_SetDebugLevel(v < 0 ? 0 : (v > INT32_MAX ? INT32_MAX : static_cast<int>(v)));
  }
  if (AsBool(arg(18), flag)) o.optimize = flag;
  if (AsNumber(arg(19), num)) {
    int64_t v = ToInt(num);
    o.aut_order = v < 0 ? 0 : (v > INT32_MAX ? INT32_MAX : static_cast<int>(v));
  }
  {
    int64_t v = AsNumber(arg(20), num) ? ToInt(num) : 0;
    // A missing, zero or negative type follows the driver set above: 1 for driver 1, otherwise 2.
    o.memo_type = v > 0 && v <= INT32_MAX ? static_cast<int>(v) : (o.driver == 1 ? 1 : 2);
  }
  // 21 (forced optimisation) is read and not kept.
  if (AsNumber(arg(22), num)) o.big_lock = static_cast<uint16_t>(ToInt(num));
  if (AsBool(arg(23), flag)) o.udf_enabled = flag;
  {
    int64_t v = AsNumber(arg(24), num) ? ToInt(num) : 0;
    // Accepts multiples of 32 up to 65536. 512 is kept; 100 leaves a remainder of 4, so the
    // default for the memo type chosen above is used, for example 64 for type 2.
    if (v >= 1 && v <= 65536 && v % 32 == 0) {
      o.memo_block_size = static_cast<int>(v);
    } else {
      o.memo_block_size = MemoBlockDefault(o.memo_type, o.memo_block_size);
    }
  }
  if (AsBool(arg(25), flag)) {
    o.lower = flag;
    // Done before the journal name is completed with this path. RILO_ADDDATABASE reads the same
    // flag for its prefixes.
    if (flag) Lower(o.data_path);
  }
  // A name over 63 characters is ignored rather than cut, and the earlier trigger stays.
  if (const std::string* trigger = AsText(arg(26));
      trigger != nullptr && !trigger->empty() && trigger->size() <= 63) {
    o.trigger = *trigger;
  }
  if (AsBool(arg(27), flag)) o.hard_commit = flag;
  if (AsBool(arg(28), flag)) o.smb_server = flag;
  if (const std::string* smb = AsText(arg(29)); smb != nullptr && !smb->empty()) {
    o.smb_path = *smb;
  }
  if (AsBool(arg(30), flag)) o.backup_info = flag;
  if (const std::string* journal = AsText(arg(31)); journal != nullptr) {
    ApplyJournalFile(o, *journal);
  }
  // Runs on each accepted call, with an empty name while journalling is off. A later call without
  // option 31 passes the name kept from before.
  if (auto* journal = rilo_Hooks().journal_start) journal(o.journal_on ? o.journal_file : "");
}

// With big_lock 0 the driver decides: 3 for driver 0, otherwise 1. With any other value driver 1
// gives 6 whatever the number; for the remaining drivers 5 and 2 stand for themselves and the rest
// give 4.
int rilo_LockScheme() noexcept {
  const AppOptions& o = Store();
  if (o.big_lock == 0) return o.driver != 0 ? 1 : 3;
  if (o.driver == 1) return 6;
  if (o.big_lock == 5) return 5;
  if (o.big_lock == 2) return 2;
  return 4;
}

// The selector is cut to an integer, so 17.9 reads option 17. A selector that is not a number and
// an unlisted number both return the error text, so a caller must check the type of the result.
OptionArg RILO_GETAPPOPTIONS(const OptionArg& selector) {
  static const std::string kUnknown = "Error: unknown option for RILO_GETAPPOPTIONS()";
  double num = 0;
  if (!AsNumber(selector, num)) return kUnknown;
  const AppOptions& o = Store();
  switch (ToInt(num)) {
    case 1:
      return o.data_path;
    case 2:
      return static_cast<double>(o.driver);
    case 4:
      return o.any_ext;
    case 10:
      return o.share;
    case 11:
      return o.no_save_wa;
    case 17:
      return static_cast<double>(rilo_DebugLevel());
    case 18:
      return o.optimize;
    case 19:
      return static_cast<double>(o.aut_order);
    case 20:
      return static_cast<double>(o.memo_type);
    case 22:
      // Returns the derived scheme, not the number that was set: big_lock 7 with driver 0 reads
      // back as 4.
      return static_cast<double>(rilo_LockScheme());
    case 23:
      return o.udf_enabled;
    case 24:
      return static_cast<double>(o.memo_block_size);
    case 25:
      return o.lower;
    case 26:
      return o.trigger;
    case 27:
      return o.hard_commit;
    // An action rather than an option: it logs the record sizes and, inside a connection with the
    // second channel hook installed, sends a message there. The result is an empty argument, not
    // the error text.
    case 42: {
      rilo_LogRecordSizes();
      CoreHooks& hooks = rilo_Hooks();
      const USERSTRU* user = hooks.current_user != nullptr ? hooks.current_user() : nullptr;
      if (user != nullptr && hooks.send_second_channel != nullptr) {
        hooks.send_second_channel(user, 1000, "3210");
      }
      return OptionArg{};
    }
    default:
      return kUnknown;
  }
}

ThreadSets rilo_ThreadSets() noexcept {
  const AppOptions& o = Store();
  ThreadSets sets;
  sets.default_driver = o.driver == 1 ? "DBFNTX" : "DBFCDX";
  sets.hard_commit = o.hard_commit;
  sets.memo_type = o.memo_type;
  sets.memo_block_size = o.memo_block_size;
  // 0 here means that big_lock is off, although rilo_LockScheme() itself would return 1 or 3 in
  // that case.
  sets.lock_scheme = o.big_lock != 0 ? rilo_LockScheme() : 0;
  return sets;
}

void rilo_InitThreadSets() {
  if (auto* apply = rilo_Hooks().apply_thread_sets) apply(rilo_ThreadSets());
}

// Call it after RILO_SETAPPOPTIONS, since it passes on the options as they stand at that moment.
void RILO_INITSET() {
  if (rilo_InConnectionThread()) return;
  rilo_InitThreadSets();
  // Driver settings are process-wide: set once, here, before any connection thread runs.
  if (auto* drivers = rilo_Hooks().apply_driver_defaults) drivers(rilo_ThreadSets());
}

// At most 253 bytes are taken; with the added slash, a 32-byte file name and the final zero that
// makes 287, within a 288-byte buffer. An embedded zero is refused because readers of the C string
// would stop there. An empty text clears the directory.
bool RILO_SETDIRBASE(std::string_view dir) {
  if (rilo_InConnectionThread()) return false;
  // File names of at most 32 bytes are appended to it by the log writers.
  if (dir.size() >= 254 || dir.find('\0') != std::string_view::npos) return false;
  std::memcpy(g_log_dir, dir.data(), dir.size());
  size_t n = dir.size();
  // File names are appended directly, so a non-empty directory always ends with "/".
  if (n > 0 && g_log_dir[n - 1] != '/') g_log_dir[n++] = '/';
  g_log_dir[n] = '\0';
  return true;
}

const char* rilo_LogDir() noexcept { return g_log_dir; }

int rilo_DebugLevel() noexcept { return g_debug_level.load(std::memory_order_relaxed); }
void rilo_SetDebugLevel(int level) noexcept {
  g_debug_level.store(level, std::memory_order_relaxed);
}
int rilo_UsersMax() noexcept { return Store().users_max; }
int rilo_UsersNow() noexcept {
  auto* now = rilo_Hooks().users_now;
  return now != nullptr ? now() : 0;
}

// 1 asks whether a password is needed for anything, 2 whether for nothing; another number gives
// false.
bool rilo_PassOption(int which) noexcept {
  const AppOptions& o = Store();
  bool any = o.pass_for_login || o.pass_for_manage || o.pass_for_data;
  if (which == 1) return any;
  if (which == 2) return !any;
  return false;
}

// The prefix is lowered only if option 25 is already on, so the options must be set first. Entries
// are appended without a check for duplicates.
void RILO_ADDDATABASE(std::string_view prefix, int driver) {
  if (rilo_InConnectionThread()) return;
  DatabaseEntry entry{std::string(prefix), driver};
  if (Store().lower) Lower(entry.prefix);
  std::lock_guard<std::mutex> lock(g_databases_lock);
  g_databases.push_back(std::move(entry));
}

// Returns a copy made under the lock, so the caller can walk it while others add entries.
std::vector<DatabaseEntry> rilo_Databases() {
  std::lock_guard<std::mutex> lock(g_databases_lock);
  return g_databases;
}

}  // namespace rilo::server

// The server's option store: the 31 settings handed over once at start by RILO_SETAPPOPTIONS,
// the listener settings kept by RILO_CREATEDATA, the log directory and the per-thread defaults
// derived from them.
//
// Threads: the store is written only by the main (or service) thread before the listener starts
// and read without a lock afterwards; the one exception is the debug level, an atomic that may
// change at run time. Functions that change process-wide state do nothing when called from a
// thread that has a current connection record.
#ifndef RILO_SERVER_CORE_OPTIONS_H_
#define RILO_SERVER_CORE_OPTIONS_H_

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rilo::server {

// One argument of RILO_SETAPPOPTIONS and friends, as the runtime passes it: NIL, logical,
// number or text. Kinds are tested exactly: a number is never taken for a logical.
using OptionArg = std::variant<std::monostate, bool, double, std::string>;

inline constexpr int kOptionCount = 31;

struct AppOptions {
  std::string data_path;         // 1: "/"-separated, no trailing "/"; lower-cased with option 25
  int driver = 0;                // 2: 1 = DBFNTX, any other = DBFCDX
  bool file_func = false;        // 3
  bool any_ext = false;          // 4
  bool pass_for_login = false;   // 5
  bool pass_for_manage = false;  // 6
  bool pass_for_data = false;    // 7
  bool share = false;            // 10
  bool no_save_wa = false;       // 11: own-area mode when true, lending mode when false
  uint16_t cache_records = 10;   // 14: 1..1000
  uint32_t tables_max = 999;     // 15: 10..1000000
  uint16_t users_max = 99;       // 16: at most 65534
  bool optimize = true;          // 18
  int aut_order = 0;             // 19: >= 0
  int memo_type = 2;             // 20: 1 DBT, 2 FPT, 3 SMT
  uint16_t big_lock = 0;         // 22
  bool udf_enabled = false;      // 23
  int memo_block_size = 64;      // 24
  bool lower = false;            // 25
  std::string trigger;           // 26: 1..63 characters, or empty
  bool hard_commit = false;      // 27
  bool smb_server = false;       // 28
  std::string smb_path;          // 29
  bool backup_info = true;       // 30
  std::string journal_file;      // 31: resolved path of the data-change journal
  bool journal_on = false;

  // Kept by RILO_CREATEDATA.
  int port = 2812;
  std::string listen_addr;
  std::string addr_space;  // allowed client address prefixes, ";"-separated
  std::string server_name;
  bool crypt_required = false;
  std::string backup_notice;
  uint64_t start_seconds = 0;
  std::string program_date;  // YYYYMMDD of the program file, or empty

  // Limits of the settings object, taken by the start-up beside the 31 options.
  int login_timeout_s = 30;       // a connection without login is ended after this; 0 never
  int max_conn_per_addr = 0;      // connections from one client address at once; 0 any number
  int login_fail_delay_ms = 250;  // first failed login's delay, doubling per failure; 0 none
  int max_areas = 250;            // work areas one connection may have open at once
};

// The process's option store (read-only view; see the file comment).
const AppOptions& rilo_Options() noexcept;
// Mutable access for the start-up code and tests.
AppOptions& rilo_OptionsForStart() noexcept;

// Per-thread runtime defaults derived from the options.
struct ThreadSets {
  std::string_view default_driver;  // "DBFNTX" or "DBFCDX"
  bool hard_commit = false;
  int memo_type = 0;        // 0 = leave unchanged
  int memo_block_size = 0;  // 0 = leave unchanged
  int lock_scheme = 0;      // 0 = leave unchanged
};

// ---- the functions of the option store ----

// Fills the store from the 31 arguments in their fixed order; kinds not matching keep the
// server default. Refused (only a DEBUG line is logged) in a connection thread or when argument
// 1 is not a text. Also loads the users file and turns the journal on.
void RILO_SETAPPOPTIONS(std::span<const OptionArg> args);

// The option by number (see the table of readable numbers); for 42 writes the record sizes to
// the main log and answers NIL; any other selector answers the error text.
OptionArg RILO_GETAPPOPTIONS(const OptionArg& selector);

// Applies the thread defaults to the calling thread unless it is a connection thread.
void RILO_INITSET();
// The thread defaults; called by every connection and task thread when it starts.
void rilo_InitThreadSets();
// The defaults rilo_InitThreadSets applies, from the current options.
ThreadSets rilo_ThreadSets() noexcept;

// The lock scheme in effect: with big_lock 0, 1 when the driver is not 0 and 3 when it is 0;
// otherwise 6 for DBFNTX, else 5 or 2 when big_lock is that, else 4.
int rilo_LockScheme() noexcept;

// Sets the log directory ("/" is added when missing). Refused in a connection thread, and when
// the text is 254 bytes or longer (the previous directory stays). Returns whether it was taken.
bool RILO_SETDIRBASE(std::string_view dir);
// The log directory text (empty: the current directory). Valid until the next RILO_SETDIRBASE.
const char* rilo_LogDir() noexcept;

int rilo_DebugLevel() noexcept;
void rilo_SetDebugLevel(int level) noexcept;
int rilo_UsersMax() noexcept;
int rilo_UsersNow() noexcept;
// 1: whether any password option (5, 6, 7) is on; 2: whether none is; other values: false.
bool rilo_PassOption(int which) noexcept;

// Whether the calling thread has a current connection record.
bool rilo_InConnectionThread() noexcept;

// The database list of RILO_ADDDATABASE.
struct DatabaseEntry {
  std::string prefix;
  int driver = 0;
};
void RILO_ADDDATABASE(std::string_view prefix, int driver);
std::vector<DatabaseEntry> rilo_Databases();

// Resets the whole store to the server defaults (start of a fresh configuration; tests).
void rilo_ResetOptions();

}  // namespace rilo::server

#endif  // RILO_SERVER_CORE_OPTIONS_H_

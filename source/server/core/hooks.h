// Plug-in points of the start-up, option and log code for parts of the server that live in
// other files: the connection records, the users file, the runtime's SET table and function
// table, the user-function module, the journal and the stop and reload client.
//
// Every entry may be null: a null entry is a step that is skipped (or answers the documented
// default). Entries are installed once, before STARTSERVER runs (see plugins.cpp), and are read
// without a lock afterwards.
#ifndef RILO_SERVER_CORE_HOOKS_H_
#define RILO_SERVER_CORE_HOOKS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

struct USERSTRU;  // the connection record, defined with the connection thread

namespace rilo::server {

struct ThreadSets;  // options.h

struct CoreHooks {
  // ---- connection records ----
  // The calling thread's current connection record, or null (also before a login).
  USERSTRU* (*current_user)() = nullptr;
  // The slot number (1-based) of a connection record.
  int (*user_slot)(const USERSTRU* user) = nullptr;
  // Number of connection slots in use (read under the users lock).
  int (*users_now)() = nullptr;
  // Crash report lines about the connection: writes at most cap bytes of text ("User: ..."
  // line, "Command: ..." line, "Table: ..." line, each ended by LF) and returns the length.
  // Called from a fatal-signal handler: must not allocate or take a blocking lock.
  size_t (*crash_user_lines)(const USERSTRU* user, char* out, size_t cap) = nullptr;
  // The "Table: ..." line of the connection's current work area (nothing without one); the
  // same rules as crash_user_lines.
  size_t (*crash_table_line)(const USERSTRU* user, char* out, size_t cap) = nullptr;
  // Ends every remaining connection (first step of the release at exit).
  void (*close_all_users)() = nullptr;

  // ---- accounts and variables ----
  // Loads the users file (a non-empty name, used unchanged).
  void (*load_users_file)(std::string_view file_name) = nullptr;
  // Writes the users file back and frees the accounts.
  void (*save_accounts)() = nullptr;
  // Applies the limits of the server variables.
  void (*set_var_limits)(int64_t max_vars, int64_t max_var_size) = nullptr;
  // Frees every server variable.
  void (*free_variables)() = nullptr;

  // ---- tables ----
  // Closes the tables left open at exit; returns how many there were.
  int (*release_tables)() = nullptr;
  // The tables open now and the highest table slot in use (the disconnect line).
  void (*table_counts)(int* open, int* top) = nullptr;

  // ---- runtime ----
  // Applies the per-thread SET defaults to the calling thread (the runtime fills this).
  void (*apply_thread_sets)(const ThreadSets& sets) = nullptr;
  // Sets memo type, memo block size and lock scheme (each only when not 0) on the default
  // driver when it is registered. Process-wide: called once by RILO_INITSET in the main thread.
  void (*apply_driver_defaults)(const ThreadSets& sets) = nullptr;
  // Whether the runtime has a function of that name (the trigger check).
  bool (*function_exists)(std::string_view name) = nullptr;
  // Sets the runtime's file-name and directory-name case to lower case.
  void (*set_lower_file_case)() = nullptr;
  // Writes the runtime's call stack, one "Called from ..." line each, for the crash report.
  // Must not allocate. Returns the length written.
  size_t (*call_stack_lines)(char* out, size_t cap) = nullptr;

  // ---- user-function module ----
  // Loads the module when allowed and runs its init function.
  void (*hrb_load)() = nullptr;
  // Runs the module's exit function when a module is loaded.
  void (*udf_exit)() = nullptr;

  // ---- stop and reload client ----
  // Sends the stop ("X") or reload ("K") request to the server at addr:port; module may be
  // empty. True when the request was delivered.
  bool (*send_message)(int port, char letter, std::string_view addr,
                       std::string_view module) = nullptr;

  // ---- second channel ----
  // Pushes a text with a code on the connection's second channel (the answer sender fills
  // this).
  void (*send_second_channel)(const USERSTRU* user, int code, std::string_view text) = nullptr;

  // ---- service host ----
  // Hands the process to the service manager; returns when the service stopped. False with a
  // system error number in *error when that is not possible.
  bool (*service_start)(std::string_view service_name, int* error) = nullptr;
  // Installs the service with the command line "config <ini>"; false with an error number.
  bool (*service_install)(std::string_view description, std::string_view service_name,
                          std::string_view ini_name, int* error) = nullptr;
  // Stops and removes the service; false with an error number.
  bool (*service_delete)(std::string_view service_name, int* error) = nullptr;
  // Starts the installed service through the service manager (its result is not looked at).
  void (*service_launch)(std::string_view service_name) = nullptr;
  // The listener is set up and accepting (readiness for the service manager).
  void (*server_ready)() = nullptr;

  // ---- data-change journal ----
  // Switches the journal on with its resolved path, or off with an empty one (option store).
  void (*journal_start)(std::string_view path) = nullptr;
  // Closes the journal file when it is open (listener shutdown).
  void (*journal_close)() = nullptr;
};

// The process's hook table.
CoreHooks& rilo_Hooks() noexcept;

// Installs the hooks of every linked part; called once by MAIN before anything else.
void rilo_InstallPlugins();

}  // namespace rilo::server

#endif  // RILO_SERVER_CORE_HOOKS_H_

// The request dispatcher: a 64-slot table of handlers indexed by the request's first byte
// minus "@", the table of command names, the rights-before-login gate, and the plug-in points
// through which the table service provides work-area selection.
// Owns: the two tables, filled once before the first client is accepted and read without a
// lock.  Threads: rilo_ParseCommand runs in the connection's own thread.  Layer: server/core.
//
// Request forms: "@" to "Z" are connection requests (first byte, one separator byte, text);
// bytes above "Z" are work-area requests (first byte, separator, area id in decimal, ";",
// text). Handlers get the text after the prefix, writable in place (rilo_SplitRequest).
#pragma once

#include <cstdint>
#include <string_view>

struct USERSTRU;

namespace rilo::server {

using CmdHandler = void (*)(USERSTRU* user, char* text);

inline constexpr int kCmdSlots = 64;

// Hooks of the table service for work-area requests and for closing a connection.
struct AreaServiceHooks {
  // Makes the work area with that id current for the connection; false when it cannot.
  bool (*select_area)(USERSTRU* user, uint32_t area_id) = nullptr;
  // Parks the current (lent) work area again.
  void (*detach_current_area)(USERSTRU* user) = nullptr;
  // Closes every work area of the connection (end of the connection).
  void (*close_all_areas)(USERSTRU* user) = nullptr;
  // The alias of the current work area, or null.
  const char* (*current_alias)(USERSTRU* user) = nullptr;
  // Releases what other subsystems keep per connection: server variables, open files, a held
  // backup lock (ended with a wait of at most wait_ms).
  void (*release_user)(USERSTRU* user, int wait_ms) = nullptr;
  // Sets the read-ahead count of the connection's work area with that id; false when the
  // connection has no such area.
  bool (*set_skip_buffer)(USERSTRU* user, uint32_t area_id, uint16_t count) = nullptr;
  // Maps a client's file or directory name under the data directory into out (at least 264
  // bytes); the length, or -1 when the name is refused. Null: names are refused.
  int (*make_server_path)(std::string_view name, char* out) = nullptr;
  // Removes the data directory from the front of a path, in place.
  void (*strip_data_path)(char* path) = nullptr;
  // The slot index (0-based) of the connection that holds the backup lock, or -1.
  int (*backup_owner)() = nullptr;
};
AreaServiceHooks& rilo_AreaServiceHooks();

// Installs a handler for a request byte ("@" to 0x7F); used by the other subsystems before
// RILO_SERVER runs. A null handler empties the slot.
void rilo_SetCmdHandler(char letter, CmdHandler handler);
// Fills the core's own handlers (login, ping, logout, togglezip, set) into the table.
void rilo_InitCmdHandlers();
// The command name of a request byte; "?" when it has none.
const char* rilo_CmdName(uint8_t byte);

// Dispatches the request in user->pBuffer (user->ulRecvLen bytes): 1 handled, 0 not (the
// connection thread then answers "-001" unless something was sent).
int rilo_ParseCommand(USERSTRU* user);

// Whether the connection holds a right (1 admin, 2 management, 4 data writes).
bool rilo_HasRight(const USERSTRU* user, int right);
// Whether the connection may change files or data: PASS_FOR_DATA off, or the data-write right.
bool rilo_MayWriteData(const USERSTRU* user) noexcept;

}  // namespace rilo::server

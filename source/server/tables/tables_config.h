// The settings the table service reads on every request, filled once at start-up from the
// server's option store (and by tests directly). After start they are read without a lock.
// Layer: server tables.
#pragma once

#include <cstdint>
#include <string>

namespace rilo::server {

struct TablesConfig {
  std::string data_path;        // DATAPATH: the data directory, without a trailing separator
  bool own_areas = false;       // NO_SAVE_WA: every connection gets work areas of its own
  bool share_tables = false;    // SHARE_TABLES: lending mode opens tables in the mode asked for
  bool lower_path = false;      // LOWER_PATH: names are lower-cased under the data directory
  uint32_t max_tables = 1000;   // the configured maximum number of open tables
  uint32_t max_areas = 250;     // MAX_AREAS: work areas one connection may have open
  uint16_t cache_records = 10;  // CACHE_RECORDS: initial read-ahead of a work area
  int default_driver = 0;       // 1: DBFNTX is the default driver, else DBFCDX
  int debug_level = 0;
  bool smb_server = false;  // SMB_SERVER: exclusive opens run the external open-files test
  std::string smb_path;     // SMB_PATH: "prefix:replacement"; empty uses the status program
  // The programs of the external open-files test (tests point them at fakes).
  std::string smb_program = "/usr/bin/smbstatus";
  std::string elsof_program = "/usr/bin/elsof";
};

// The configuration in force. Set before the first connection thread starts.
const TablesConfig& rilo_TablesConfig() noexcept;
void rilo_SetTablesConfig(const TablesConfig& config);

// The debug level in force: the live setting once the server installed its getter.
int rilo_TablesDebugLevel() noexcept;
void rilo_SetTablesDebugGetter(int (*getter)()) noexcept;

// A lent table is served by one work area that the connections take in turn: every table in the
// lending mode, and "mem:" tables in both modes.
inline bool rilo_IsLentTable(bool mem_io) noexcept {
  return mem_io || !rilo_TablesConfig().own_areas;
}

}  // namespace rilo::server

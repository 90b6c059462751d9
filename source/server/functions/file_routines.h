// Whole-file and positioned reads and writes of plain files, as the file requests use them.
// Paths are already mapped under the data directory. A whole-file write ends the data with one
// Ctrl-Z (byte 26) and a whole-file read drops one trailing Ctrl-Z, as other programs of this
// family keep such files. Offsets and lengths are checked against the file and against what a
// buffer can hold: nothing wraps.
// Threads: no state.  Layer: server/functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rilo::server {

inline constexpr char kCtrlZ = 26;

// The whole content without a trailing Ctrl-Z; none when the file cannot be read whole.
std::optional<std::string> rilo_ReadFile(const char* path);
// Creates or truncates the file and writes data and one Ctrl-Z; 1 when all was written, 0 for
// empty data (nothing is created) or a failure (the file error is set).
int rilo_WriteFile(const char* path, std::string_view data);
// Up to length bytes from offset; none when the file cannot be opened or the offset is beyond
// its end (the file error is set).
std::optional<std::string> rilo_ReadFileAt(const char* path, uint64_t offset, uint64_t length);
// Writes data at offset (the file is created when missing, truncated only with truncate); 1 when
// every byte was written.
int rilo_WriteFileAt(const char* path, std::string_view data, uint64_t offset, bool truncate);
// 1 with the size of the file; 0 with size 0 when it has none.
int rilo_FileSize(const char* path, uint64_t* size);

// The DOS-style code of the thread's last file error (shared with the runtime's FERROR()).
int rilo_FileErrorCode();

}  // namespace rilo::server

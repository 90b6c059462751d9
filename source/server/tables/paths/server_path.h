// Mapping of the file names that clients send to paths under the data directory.
// A client name is taken relative to the data directory ("mem:" names stay in-memory names).
// Names holding a ".." component, names too long for a path buffer, and names that resolve
// (through symbolic links) outside the data directory are refused: opening the named table is
// a request's job, reaching other directories is not.
// Threads: no state; reads the tables configuration. Layer: server tables.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rilo::server {

// Path buffers hold names and paths of up to 263 characters and a terminating zero.
constexpr size_t kPathBuf = 264;

// True when the name begins with "mem:" (any case) after one optional leading "/" or "\".
bool rilo_IsMemName(std::string_view name) noexcept;

// Maps a client name under DATAPATH into out (kPathBuf bytes): "\" becomes "/", a drive "X:" and
// leading separators are dropped, the rest is lower-cased with LOWER_PATH. A "mem:" name keeps
// its text without a prefix. Returns the length written (0 for an empty name), or -1 when the
// name is refused (out then holds an empty text).
int rilo_MakeServerPath(std::string_view name, char* out) noexcept;

// True when path has a ".." component (separators "/" and "\").
bool rilo_HasDotDot(std::string_view path) noexcept;

// True when path, with symbolic links of its existing part resolved, lies inside the data
// directory (the data directory itself counts as inside).
bool rilo_PathInsideData(const char* path) noexcept;

// Makes the directories of path (with is_file, all but the last component). 1 when the
// directory exists or was made, 0 otherwise; a "mem:" path gives 0.
int rilo_MakeDirs(const char* path, bool is_file) noexcept;

// Which extension of a driver rilo_DriverExt gives: RDDI_TABLEEXT or RDDI_ORDBAGEXT.
enum class DriverExtKind { kTable, kBag };
// The driver's table extension (".dbf") or bag extension (".cdx"), with its dot, into *out.
// *out stays as it was when no driver has that name or the driver has no such extension.
void rilo_DriverExt(std::string_view driver, DriverExtKind which, std::string* out);

// Removes the data directory (and one separator after it) from the front of path, in place,
// so that the path can be shown to a client relative to the data directory.
void rilo_StripDataPath(char* path) noexcept;

// The identity of a file: device and inode after following links. Zero when it does not exist.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool valid() const noexcept { return ino != 0 || dev != 0; }
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity rilo_FileIdentity(const char* path) noexcept;

}  // namespace rilo::server

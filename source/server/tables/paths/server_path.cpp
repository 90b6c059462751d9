/*
 * Turns client file names into server paths below the data directory and answers questions about
 * such paths. A name is first rewritten as text, then the result is resolved on disk and compared
 * with the resolved data directory. In-memory names bypass the disk steps throughout. The other
 * functions make directories, shorten paths for display, identify files and supply driver
 * extensions.
 */
#include "server/tables/paths/server_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/rdd/driver_registry.h"
#include "server/tables/tables_config.h"

namespace rilo::server {

namespace {

bool IsSep(char c) noexcept { return c == '/' || c == '\\'; }

char Lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool DirExists(const std::string& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// realpath of the longest existing prefix of path, followed by the part that does not exist
// (which holds no link, so it cannot lead elsewhere).
bool ResolveExisting(const std::string& path, std::string* out) {
  // Components move from head to tail until realpath succeeds. If only "/srv/data" exists,
  // "/srv/data/new/a.dbf" collects "a.dbf", then "new/a.dbf", which is put back behind the
  // resolved head.
  std::string head = path.empty() ? "." : path;
  std::string tail;
  char buf[PATH_MAX];
  while (!::realpath(head.c_str(), buf)) {
    // Only a missing component justifies trying a shorter path. Other errors, such as denied
    // access or a link loop, make the whole resolution fail.
    if (errno != ENOENT && errno != ENOTDIR) return false;
    size_t cut = head.find_last_of('/');
    std::string last = cut == std::string::npos ? head : head.substr(cut + 1);
    // A trailing or doubled separator gives an empty component, which is left out.
    if (!last.empty()) tail = tail.empty() ? last : last + "/" + tail;
    if (cut == std::string::npos) {
      // A relative path with no component left continues from the working directory.
      head = ".";
    } else if (cut == 0) {
      head = "/";
    } else {
      head.resize(cut);
    }
  }
  *out = buf;
  if (!tail.empty()) {
    if (out->back() != '/') out->push_back('/');
    out->append(tail);
  }
  return true;
}

}  // namespace

bool rilo_IsMemName(std::string_view name) noexcept {
  if (!name.empty() && IsSep(name.front())) name.remove_prefix(1);
  if (name.size() < 4) return false;
  return Lower(name[0]) == 'm' && Lower(name[1]) == 'e' && Lower(name[2]) == 'm' && name[3] == ':';
}

bool rilo_HasDotDot(std::string_view path) noexcept {
  size_t start = 0;
  // Using "<=" also visits the empty component after a final separator. Whole components are
  // compared, so "a..b" passes and "a/../b" is found.
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSep(path[end])) ++end;
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

int rilo_MakeServerPath(std::string_view name, char* out) noexcept {
  out[0] = '\0';
  if (name.empty()) return 0;
  const TablesConfig& cfg = rilo_TablesConfig();
  std::string result;
  if (rilo_IsMemName(name)) {
    if (IsSep(name.front())) name.remove_prefix(1);
    // Skipping the four characters of the prefix lets "mem:../x" show its ".." as a component of
    // its own.
    if (rilo_HasDotDot(name.substr(4))) return -1;
    result.assign(name);
  } else {
    const bool has_root = !cfg.data_path.empty();
    if (has_root) {
      result = cfg.data_path;
      if (!IsSep(result.back())) result.push_back('/');
      // The drive goes before the separators, so "C:\data\a.dbf" ends up as "data/a.dbf" under the
      // root.
      if (name.size() > 2 && name[1] == ':') name.remove_prefix(2);
    }
    while (!name.empty() && IsSep(name.front())) name.remove_prefix(1);
    // A name made only of separators is refused with -1, unlike an empty name, which gives 0.
    if (name.empty() || rilo_HasDotDot(name)) return -1;
    for (char c : name) {
      // A zero byte would end the C string early, and the path in use would differ from the
      // returned length.
      if (c == '\0') return -1;
      result.push_back(c == '\\' ? '/' : (cfg.lower_path ? Lower(c) : c));
    }
    // This runs on the finished text, because slash and case changes can select a different file.
    if (has_root && !rilo_PathInsideData(result.c_str())) return -1;
  }
  if (result.size() >= kPathBuf) return -1;
  std::memcpy(out, result.data(), result.size());
  out[result.size()] = '\0';
  return static_cast<int>(result.size());
}

bool rilo_PathInsideData(const char* path) noexcept {
  const TablesConfig& cfg = rilo_TablesConfig();
  if (rilo_IsMemName(path)) return true;
  if (cfg.data_path.empty()) return false;
  // String allocation can throw in this noexcept function; such a failure counts as outside.
  try {
    std::string root;
    std::string full;
    if (!ResolveExisting(cfg.data_path, &root) || !ResolveExisting(path, &full)) return false;
    if (full.compare(0, root.size(), root) != 0) return false;
    // The prefix must end at a separator: for root "/srv/data", "/srv/database" has "b" at that
    // place and is outside.
    return full.size() == root.size() || root.back() == '/' || full[root.size()] == '/';
  } catch (...) {
    return false;
  }
}

int rilo_MakeDirs(const char* path, bool is_file) noexcept {
  try {
    std::string work(path);
    for (char& c : work)
      if (c == '\\') c = '/';
    if (rilo_IsMemName(work)) return 0;
    if (is_file && !work.empty() && work.back() != '/') {
      size_t cut = work.find_last_of('/');
      if (cut == std::string::npos) return 0;
      work.resize(cut);
    }
    if (work.empty() || DirExists(work)) return 1;
    // A leading separator is passed over, as the prefix before it would be empty.
    size_t pos = (work.front() == '/') ? 1 : 0;
    while (pos <= work.size()) {
      size_t end = work.find('/', pos);
      if (end == std::string::npos) end = work.size();
      if (end > pos) {
        std::string upto = work.substr(0, end);
        // Another process may create the directory between the two calls, so EEXIST is no failure.
        // It may also mean a plain file, which the final DirExists rules out.
        if (!DirExists(upto) && ::mkdir(upto.c_str(), 0777) != 0 && errno != EEXIST) return 0;
      }
      pos = end + 1;
    }
    return DirExists(work) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void rilo_StripDataPath(char* path) noexcept {
  const std::string& data = rilo_TablesConfig().data_path;
  const char* d = data.c_str();
  char* p = path;
  if (data.size() > 1 && d[1] == ':') d += 2;
  const bool drive = std::strlen(p) > 1 && p[1] == ':';
  if (drive) p += 2;
  size_t n = 0;
  while (d[n] && p[n] && (Lower(d[n]) == Lower(p[n]) || (IsSep(d[n]) && IsSep(p[n])))) ++n;
  if (n == 0 && !drive) return;
  char* rest = p + n;
  if (n > 0 && IsSep(*rest)) ++rest;
  // Source and target overlap, hence memmove; the extra byte carries the terminating zero.
  std::memmove(path, rest, std::strlen(rest) + 1);
}

// Two names linked to one file give equal identities. Two missing files also compare equal, so
// valid() has to be asked before a comparison means anything.
FileIdentity rilo_FileIdentity(const char* path) noexcept {
  struct stat st;
  if (rilo_IsMemName(path) || ::stat(path, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

void rilo_DriverExt(std::string_view driver, DriverExtKind which, std::string* out) {
  const runtime::rdd::DriverInfo* d = runtime::rdd::FindDriver(driver);
  if (!d) return;
  if (which == DriverExtKind::kTable) {
    // The table extension already has its dot, while the index format is stored without one.
    if (!d->table_ext.empty()) *out = d->table_ext;
  } else if (!d->index_format.empty()) {
    *out = "." + d->index_format;
  }
}

}  // namespace rilo::server

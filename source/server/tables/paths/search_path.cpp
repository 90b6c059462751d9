/*
 * Looks for a bare file name in the directories of the thread's default and path settings, in that
 * order, and stops at the first existing file. Each directory is reduced to its part below the
 * data directory and then mapped again by rilo_MakeServerPath, so the usual name checks apply to
 * every candidate.
 */
#include "server/tables/paths/search_path.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "runtime/lang/thread_state.h"
#include "server/tables/table_steps.h"
#include "server/tables/tables_config.h"

namespace rilo::server {

namespace {

// The text of one SET of the calling thread ("" when it holds no text).
std::string SetText(int which) {
  runtime::Value v = runtime::Thread().sets.Get(which);
  return v.IsString() ? std::string(v.Str()) : std::string();
}

// The part of an absolute path below the data directory: "" for the data directory itself,
// nullopt for a path outside it.
std::optional<std::string> BelowData(std::string_view dir) {
  const std::string& data = rilo_TablesConfig().data_path;
  if (data.empty() || dir.compare(0, data.size(), data) != 0) return std::nullopt;
  dir.remove_prefix(data.size());
  if (dir.empty()) return std::string();
  // The match must end at a component boundary: with data directory "/srv/data", "/srv/database"
  // leaves "base" and is refused.
  if (dir.front() != '/' && data.back() != '/') return std::nullopt;
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

}  // namespace

bool rilo_FindAlongSearchPath(std::string* name, char* path) {
  if (name->empty() || rilo_IsMemName(*name) || name->find_first_of("/\\") != std::string::npos)
    return false;
  if (rilo_TablesConfig().data_path.empty()) return false;
  // An empty setting yields an empty entry, which BelowData refuses.
  const std::string dirs = SetText(runtime::kSetDefault) + ";" + SetText(runtime::kSetPath);
  size_t pos = 0;
  while (pos < dirs.size()) {
    size_t end = dirs.find_first_of(";,", pos);
    if (end == std::string::npos) end = dirs.size();
    const std::string_view dir = std::string_view(dirs).substr(pos, end - pos);
    pos = end + 1;
    const std::optional<std::string> below = BelowData(dir);
    // The data directory itself is skipped, since a bare name already maps there.
    if (!below || below->empty()) continue;
    char candidate[kPathBuf];
    if (rilo_MakeServerPath(*below + "/" + *name, candidate) <= 0) continue;
    if (!rilo_TableFileExists(candidate)) continue;
    // The name is taken from the mapped candidate, so it includes any lower-casing: "Item.dbf"
    // found in "sales" can become "sales/item.dbf".
    const std::optional<std::string> relative = BelowData(candidate);
    if (!relative || relative->empty()) continue;
    // Both outputs are written only after the last check, which keeps them unchanged on a miss.
    std::memcpy(path, candidate, sizeof candidate);
    *name = *relative;
    return true;
  }
  return false;
}

}  // namespace rilo::server

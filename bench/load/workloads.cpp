/*
 * Lists the workloads by name and lays out the tables they run on. The plain table is copied
 * without an index file, so it is walked in natural order, while the others each get an index file
 * under their own name.
 */
#include "workloads.h"

#include <system_error>

namespace rilo::bench {

namespace fs = std::filesystem;

const std::vector<Workload>& Workloads() {
  static const std::vector<Workload> k = {
      {"echo", Kind::kEcho, 0, "req"},
      {"echo_spin", Kind::kEchoSpin, 0, "req"},
      {"ping", Kind::kPing, 0, "req"},
      {"natural_ra10", Kind::kNatural, 10, "rec"},
      {"natural_ra500", Kind::kNatural, 500, "rec"},
      {"index_ra10", Kind::kIndex, 10, "rec"},
      {"index_ra500", Kind::kIndex, 500, "rec"},
      {"seek", Kind::kSeek, 0, "seek"},
      {"lock_update_distinct", Kind::kLockDistinct, 0, "upd"},
      {"lock_update_same", Kind::kLockSame, 0, "upd"},
      {"append", Kind::kAppend, 0, "rec"},
      {"append_trans10", Kind::kAppendTrans, 0, "rec"},
      {"mixed_80_20", Kind::kMixed, 0, "op"},
  };
  return k;
}

bool PrepareTables(const fs::path& fixtures, const fs::path& dir) {
  std::error_code ec;
  // Overwriting gives every preparation the fixture's contents again, without the updates and
  // appends of earlier runs.
  const auto opts = fs::copy_options::overwrite_existing;
  fs::copy_file(fixtures / "big.dbf", dir / "plain.dbf", opts, ec);
  if (ec) return false;
  for (const char* name : {"big", "upd", "app"}) {
    fs::copy_file(fixtures / "big.dbf", dir / (std::string(name) + ".dbf"), opts, ec);
    if (ec) return false;
    fs::copy_file(fixtures / "big.cdx", dir / (std::string(name) + ".cdx"), opts, ec);
    if (ec) return false;
  }
  // A copy takes over the permissions of its source, so a read-only fixture would otherwise leave
  // tables the owner cannot write to.
  for (const auto& e : fs::directory_iterator(dir)) {
    fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::add, ec);
  }
  return true;
}

}  // namespace rilo::bench

/*
 * Keeps the process-wide table of drivers and routes the opening and creating of tables to the
 * functions each entry carries. Registration and lookup share one mutex, which also guards the
 * structural-order switches, while memo extensions are kept per thread and need no lock. Temporary
 * tables go through the same create and open calls as named ones.
 */
#include "runtime/rdd/driver_registry.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "runtime/rdd/order_bag.h"

namespace rilo::runtime::rdd {
namespace {

std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::unique_ptr<DriverInfo>>& Drivers() {
  static std::vector<std::unique_ptr<DriverInfo>> v;
  return v;
}

// Folds only ASCII letters, so the result does not depend on the locale.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void RegisterDriver(DriverInfo info) {
  std::lock_guard<std::mutex> g(RegistryMutex());
  for (auto& d : Drivers()) {
    if (SameName(d->name, info.name)) {
      *d = std::move(info);  // entries are never freed, so pointers handed out stay valid
      return;
    }
  }
  Drivers().push_back(std::make_unique<DriverInfo>(std::move(info)));
}

// The mutex is released on return, so the caller can invoke the driver's functions without holding
// it. The pointer survives a replacement of the driver, but the entry's contents then change.
const DriverInfo* FindDriver(std::string_view name) {
  std::lock_guard<std::mutex> g(RegistryMutex());
  for (auto& d : Drivers())
    if (SameName(d->name, name)) return d.get();
  return nullptr;
}

namespace {

// The drivers whose RDDI_STRUCTORD was set, with the value (guarded by the registry mutex).
std::map<const DriverInfo*, bool>& StructOrd() {
  // Keyed by entry address: replacing a driver under the same name keeps its switch, while a
  // copied DriverInfo would not find it.
  static std::map<const DriverInfo*, bool> m;
  return m;
}

}  // namespace

bool StructuralOrders(const DriverInfo& d) {
  {
    std::lock_guard<std::mutex> g(RegistryMutex());
    auto it = StructOrd().find(&d);
    if (it != StructOrd().end()) return it->second;
  }
  const IndexFormat* fmt = d.index_format.empty() ? nullptr : FindIndexFormat(d.index_format);
  return fmt && fmt->structural;
}

bool SetStructuralOrders(const DriverInfo& d, bool on) {
  // Read before locking, because StructuralOrders takes the same non-recursive mutex and would
  // deadlock.
  const bool before = StructuralOrders(d);
  std::lock_guard<std::mutex> g(RegistryMutex());
  StructOrd()[&d] = on;
  return before;
}

namespace {

std::string UpperName(std::string_view n) {
  std::string u(n);
  for (char& c : u) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return u;
}

std::map<std::string, std::string>& ThreadMemoExts() {
  thread_local std::map<std::string, std::string> m;
  return m;
}

}  // namespace

// Looks up by upper-case name, so unlike the structural switch it also works for a copy of the
// entry.
std::string DriverMemoExt(const DriverInfo& d) {
  auto it = ThreadMemoExts().find(UpperName(d.name));
  return it == ThreadMemoExts().end() ? std::string() : it->second;
}

std::string SetDriverMemoExt(const DriverInfo& d, std::string_view ext) {
  std::string before = DriverMemoExt(d);
  // An empty extension removes the entry, so the lookup answers an empty string again.
  if (ext.empty()) {
    ThreadMemoExts().erase(UpperName(d.name));
  } else {
    ThreadMemoExts()[UpperName(d.name)] = std::string(ext);
  }
  return before;
}

std::vector<std::string> DriverNames() {
  std::lock_guard<std::mutex> g(RegistryMutex());
  std::vector<std::string> names;
  for (auto& d : Drivers()) names.push_back(d->name);
  return names;
}

Result<std::unique_ptr<WorkArea>> OpenTable(std::string_view driver, const OpenInfo& info) {
  const DriverInfo* d = FindDriver(driver);
  if (!d || !d->open) return DbStatus::Make(kEgArg, kEdbcmdBadParameter, "DBCMD", {}, 0, 0, "DBUSEAREA");
  return d->open(*d, info);
}

DbStatus CreateTable(std::string_view driver, const CreateInfo& info) {
  const DriverInfo* d = FindDriver(driver);
  if (!d || !d->create) return DbStatus::Make(kEgArg, kEdbcmdBadParameter, "DBCMD", {}, 0, 0, "DBCREATE");
  return d->create(*d, info);
}

Result<std::unique_ptr<WorkArea>> CreateTemporaryTable(std::string_view driver, std::span<const FieldSpec> fields,
                                                       bool in_memory) {
  static std::atomic<uint64_t> counter{0};  // only uniqueness matters: relaxed
  // Process id and counter together keep names apart across processes and threads: process 812
  // taking n = 3 with TMPDIR set to /var/tmp gets /var/tmp/rilotmp_812_3.dbf and the alias TEMP3.
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  std::string dir;
  if (in_memory) {
    dir = "mem:";
  } else {
    const char* t = std::getenv("TMPDIR");
    dir = t && *t ? t : "/tmp";
    if (dir.back() != '/') dir.push_back('/');
  }
  CreateInfo ci;
  ci.file = dir + "rilotmp_" + std::to_string(getpid()) + "_" + std::to_string(n) + ".dbf";
  ci.fields.assign(fields.begin(), fields.end());
  // The table must exist before it is opened below; a failed create returns here.
  RILO_DB_RETURN_IF_ERROR(CreateTable(driver, ci));
  OpenInfo oi;
  oi.file = ci.file;
  oi.shared = false;
  oi.temporary = true;
  oi.alias = "TEMP" + std::to_string(n);
  return OpenTable(driver, oi);
}

std::string WithDefaultExtension(std::string_view file, std::string_view ext) {
  size_t slash = file.find_last_of("/\\");
  size_t dot = file.find_last_of('.');
  // Only a dot after the last separator counts: with .dbf as ext, data.v1/items becomes
  // data.v1/items.dbf, while items.txt stays as it is.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) return std::string(file);
  return std::string(file) + std::string(ext);
}

}  // namespace rilo::runtime::rdd

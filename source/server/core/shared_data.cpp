/*
 * Owns three flat blocks of records whose types are unknown here: each kind is just a size, an
 * alignment and two function pointers. Registration fills that table, RILO_CREATEDATA turns the
 * configured maxima into constructed arrays and logs the banner, and RILO_RELEASEDATA takes
 * everything down in an order the hooks can rely on. The flag g_created links the two, so repeated
 * creation keeps the arrays and repeated release does nothing. The options must be set before
 * creation, because the array sizes come from them.
 */
#include "server/core/shared_data.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>

#include "runtime/base/ticks.h"
#include "server/core/hooks.h"
#include "server/core/logs.h"
#include "server/core/version.h"

namespace rilo::server {

namespace {

std::array<RecordType, static_cast<size_t>(RecordKind::kCount)> g_types{};

struct Array {
  void* data = nullptr;
  uint32_t count = 0;
  RecordKind kind = RecordKind::kUser;
};
Array g_users{nullptr, 0, RecordKind::kUser};
Array g_tables{nullptr, 0, RecordKind::kTable};
Array g_globes{nullptr, 0, RecordKind::kGlobe};
bool g_created = false;

// Takes one raw block and constructs the entries in place: 101 entries of 64 bytes need 6464
// bytes, the last at offset 6400. A type's size is a multiple of its alignment, so aligning the
// block aligns each entry. Size 0 means the kind was not registered.
void Allocate(Array& a, uint32_t count) {
  const RecordType& t = g_types[static_cast<size_t>(a.kind)];
  if (t.size == 0) return;
  auto* base =
      static_cast<unsigned char*>(::operator new(t.size* count, std::align_val_t(t.align)));
  for (uint32_t i = 0; i < count; ++i) {
    if (t.construct != nullptr) t.construct(base + i * t.size);
  }
  a.data = base;
  a.count = count;
}

// The registered type must still be the one Allocate used, since its destroy function, stride and
// alignment are applied to the old block.
void Free(Array& a) {
  if (a.data == nullptr) return;
  const RecordType& t = g_types[static_cast<size_t>(a.kind)];
  auto* base = static_cast<unsigned char*>(a.data);
  for (uint32_t i = 0; i < a.count; ++i) {
    if (t.destroy != nullptr) t.destroy(base + i * t.size);
  }
  ::operator delete(a.data, std::align_val_t(t.align));
  a.data = nullptr;
  a.count = 0;
}

// The modification date of the running program as YYYYMMDD, or empty.
std::string ProgramDate() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  // readlink adds no terminator; the size passed above leaves one byte free for it.
  path[n] = '\0';
  struct stat st {};
  if (::stat(path, &st) != 0) return {};
  struct tm tm {};
  time_t t = st.st_mtime;
  if (localtime_r(&t, &tm) == nullptr) return {};
  char out[48];
  snprintf(out, sizeof out, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return out;
}

}  // namespace

void rilo_RegisterRecordType(RecordKind kind, const RecordType& type) {
  g_types[static_cast<size_t>(kind)] = type;
}

const RecordType& rilo_RecordType(RecordKind kind) noexcept {
  return g_types[static_cast<size_t>(kind)];
}

USERSTRU* rilo_Users() noexcept { return static_cast<USERSTRU*>(g_users.data); }
TABLESTRU* rilo_Tables() noexcept { return static_cast<TABLESTRU*>(g_tables.data); }
GLOBESTRU* rilo_Globes() noexcept { return static_cast<GLOBESTRU*>(g_globes.data); }
uint32_t rilo_UsersCount() noexcept { return g_users.count; }
uint32_t rilo_TablesCount() noexcept { return g_tables.count; }
bool rilo_DataCreated() noexcept { return g_created; }

void RILO_CREATEDATA(const CreateDataArgs& args) {
  AppOptions& o = rilo_OptionsForStart();
  if (!g_created) {
    o.program_date = ProgramDate();
    // The extra entry makes the maximum itself a valid index: with users_max 100 the entries run
    // from 0 to 100.
    Allocate(g_users, static_cast<uint32_t>(o.users_max) + 1);
    Allocate(g_tables, o.tables_max + 1);
    Allocate(g_globes, o.tables_max + 1);
    g_created = true;
    o.start_seconds = base::MonotonicSeconds();
    o.listen_addr = args.listen_addr;
    if (!args.server_name.empty()) o.server_name = args.server_name.substr(0, 263);
    const double* port = std::get_if<double>(&args.port);
    o.port = port != nullptr ? static_cast<int>(*port) : 2812;
    o.crypt_required = args.crypt_required;
    if (!args.addr_space.empty()) o.addr_space = args.addr_space.substr(0, 263);
    if (!args.backup_notice.empty()) o.backup_notice = args.backup_notice.substr(0, 263);
    const bool has_addr = !o.listen_addr.empty();
    // Without a listen address the place reads "port :2812"; the second number is the port plus
    // one, here 2813.
    rilo_WriteLog(-1, "INFO: %s %s (%s), will run at %s%s:%d ( internal also used :%d )",
                  kServerName, kServerVersion, o.program_date.c_str(), has_addr ? "IP " : "port ",
                  o.listen_addr.c_str(), o.port, o.port + 1);
    rilo_WriteLog(-1, "INFO: DataPath=%s, ShareTables=%d, NoSaveWA=%d, Max Tables=%d",
                  o.data_path.c_str(), o.share ? 1 : 0, o.no_save_wa ? 1 : 0,
                  static_cast<int>(o.tables_max));
    rilo_WriteLog(-1, "INFO: LoginPassword=%d, CacheRecords=%d, LockExtended=%d, Max Users=%d",
                  o.pass_for_login ? 1 : 0, static_cast<int>(o.cache_records), rilo_LockScheme(),
                  static_cast<int>(o.users_max));
    if (o.journal_on)
      rilo_WriteLog(-1, "INFO: Data changes logged into %s", o.journal_file.c_str());
  }
  // Stands outside the first-call block, so a trigger set since then is checked too. Without a
  // function_exists hook no name can be confirmed, and the trigger is dropped.
  if (!o.trigger.empty()) {
    auto* exists = rilo_Hooks().function_exists;
    if (exists == nullptr || !exists(o.trigger)) o.trigger.clear();
  }
}

void RILO_RELEASEDATA() {
  if (rilo_InConnectionThread()) return;
  CoreHooks& hooks = rilo_Hooks();
  // Runs while the connection records still exist. After the Free below, rilo_Users() gives null,
  // and that is what release_tables finds.
  if (g_created && hooks.close_all_users != nullptr) hooks.close_all_users();
  Free(g_users);
  if (g_created && hooks.release_tables != nullptr) {
    int left = hooks.release_tables();
    if (left > 0) {
      rilo_WriteLog(-1, "DEBUG rilo_ReleaseData: closed %d tables left open at shutdown", left);
    }
  }
  Free(g_tables);
  Free(g_globes);
  if (g_created) {
    if (hooks.save_accounts != nullptr) hooks.save_accounts();
    if (hooks.free_variables != nullptr) hooks.free_variables();
  }
  // Cleared last, so rilo_DataCreated() still answers true inside the hooks above.
  g_created = false;
}

void rilo_LogRecordSizes() {
  // Reads the registered sizes, not the arrays, so it needs no prior creation; an unregistered
  // kind shows 0.
  auto size = [](RecordKind k) { return static_cast<int>(rilo_RecordType(k).size); };
  rilo_WriteLog(-1, "INFO: USERSTRU %d, AREASTRU %d, TABLESTRU %d, GLOBESTRU %d INDEXSTRU %d ",
                size(RecordKind::kUser), size(RecordKind::kArea), size(RecordKind::kTable),
                size(RecordKind::kGlobe), size(RecordKind::kIndex));
}

}  // namespace rilo::server

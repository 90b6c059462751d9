/*
 * Handles the client requests that open, close and drop tables, and sends the answers unless
 * bUdfRunning is set. An open is parsed into an OpenRequest, then joined to an existing registry
 * entry or opened through the runtime and registered, both inside the tables section; after that
 * the connection gets its AREASTRU and an answer with structure, orders and current record. Single
 * and mass closes share rilo_CloseArea, which ends the table with its last user and otherwise only
 * withdraws this connection. A drop checks the registry for the file and deletes it within one
 * hold of the section.
 */
#include "server/tables/table_requests.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/item/date_format.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_pool.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/driver_registry.h"
#include "server/core/answer.h"
#include "server/core/dispatcher.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/tables/area_lending.h"
#include "server/tables/area_records.h"
#include "server/tables/open_files_check.h"
#include "server/tables/order_list.h"
#include "server/tables/record_encoding.h"
#include "server/tables/server_path.h"
#include "server/tables/tables_config.h"
#include "server/tables/tables_plugin.h"
#include "server/tables/work_area_view.h"

namespace rilo::server {

namespace rdd = runtime::rdd;

namespace {

constexpr int kMaxFields = 8;

// Cuts text into ";"-ended fields; the count of complete fields.
int Fields(std::string_view text, std::string_view* out, int max) {
  // Text behind the last semicolon is not counted: "a;b;c" gives 2 fields, "a" and "b". Callers
  // that accept an unfinished last field must fetch it themselves.
  int n = 0;
  size_t start = 0;
  while (n < max) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) break;
    out[n++] = text.substr(start, end - start);
    start = end + 1;
  }
  return n;
}

// Both helpers change ASCII letters only, independent of the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool HasExtension(std::string_view name) {
  size_t slash = name.find_last_of("/\\:");
  size_t dot = name.find_last_of('.');
  // The dot must come after the last separator: "a.b/cust" has no extension, "a/cust.dbf" has one.
  return dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
}

std::string UpperText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

bool FileExists(const char* path) {
  struct stat st;
  // Follows links and accepts regular files only, so a directory of that name counts as missing.
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

rdd::AreaTable& Areas() { return rdd::AreaTable::ForThread(); }

// ":gen-sub-os-flags" of a failed runtime step, or the given default.
std::string ErrorText(const rdd::DbStatus& s, const char* fallback) {
  // The fallback serves where a step failed without leaving an error in the status.
  if (s.ok()) return fallback;
  const rdd::DbError& e = s.error();
  char buf[64];
  // Codes 21, 1023, 0 and 0 give ":21-1023-0-0", the same form as the fixed texts used for
  // refusals in this code.
  std::snprintf(buf, sizeof buf, ":%u-%u-%d-%u", e.gen_code, e.sub_code, e.os_code, e.flags);
  return buf;
}

// The numbers are cast straight to rdd::LockScheme, so they must stay in step with that enum. With
// big_lock 0, NTX gets 1 and the others 3. With any other setting NTX gets 6, while the others get
// 5 for 5, 2 for 2 and 4 for the rest; big_lock 3 with DBFCDX therefore gives 4.
rdd::LockScheme SchemeFor(std::string_view driver) {
  const bool ntx = driver.find("NTX") != std::string_view::npos;
  const int big = rilo_Options().big_lock;
  int scheme;
  if (big == 0) {
    scheme = ntx ? 1 : 3;
  } else if (ntx) {
    scheme = 6;
  } else {
    scheme = big == 5 ? 5 : big == 2 ? 2 : 4;
  }
  return static_cast<rdd::LockScheme>(scheme);
}

// No codepage matches only no codepage: a table opened with one refuses a request that names none,
// and the other way round.
bool CodepageMatches(const GLOBESTRU* g, std::string_view cp) {
  const bool none = cp.empty();
  if (!g->cdpage) return none;
  return !none && cp == g->cdpage;
}

// The encoded record answer parts shared by the open answer.
bool AppendRecord(USERSTRU* user, AREASTRU* area, WorkAreaView& view, std::string& out) {
  return rilo_EncodeRecord(rilo_EncodeContextOf(user, area), view, out) > 0;
}

void AnswerFailure(USERSTRU* user, std::string_view code, const std::string& err,
                   std::string_view name) {
  // The answer reads code, error text, tab, name, for example "-004:21-1023-0-0", a tab and the
  // table name.
  std::string a(code);
  a += err;
  a.push_back('\t');
  a.append(name);
  if (!user->bUdfRunning) rilo_SendAnswer(user, a);
}

// Ends an open that failed after the work area was put into the thread's table.
void CloseNewArea(uint16_t slot) {
  // Slot 0 means that no area was entered, so there is nothing to close.
  if (slot) (void)Areas().CloseArea(slot);
}

// Filled by ParseOpen. name and path describe the same file and must change together, as
// FindAlongSearchPath does. client_area is 0 when the client sent none or something that is not a
// number.
struct OpenRequest {
  std::string name;          // as kept in szTable
  char path[kPathBuf] = {};  // server path
  bool mem = false;
  std::string alias;
  bool shared = false, readonly = false;
  std::string codepage;
  std::string driver;
  uint32_t client_area = 0;
  std::string date_format;  // field 7, empty when not sent
};

// The text of one SET of the calling thread ("" when it holds no text).
std::string SetText(int which) {
  runtime::Value v = runtime::Thread().sets.Get(which);
  return v.IsString() ? std::string(v.Str()) : std::string();
}

// The part of an absolute directory below the data directory: "" for the data directory
// itself, nullopt for a directory outside it.
std::optional<std::string> BelowData(std::string_view dir) {
  // With data directory "/data", "/data/sub/" gives "sub" and "/data" gives the empty string,
  // while "/database" is refused because no slash follows the prefix. This is a plain text compare
  // that does not resolve "..", so callers must map the result again.
  const std::string& data = rilo_TablesConfig().data_path;
  if (data.empty() || dir.compare(0, data.size(), data) != 0) return std::nullopt;
  dir.remove_prefix(data.size());
  if (dir.empty()) return std::string();
  if (dir.front() != '/' && data.back() != '/') return std::nullopt;
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

// A bare table name not found in the data directory is looked for along the thread's SET
// DEFAULT and SET PATH directories (the session settings keep them mapped under the data
// directory). Every candidate is mapped again, so that a ".." or a link leading out of the data
// directory is never opened. On a hit the server path and the name (relative to the data
// directory) are replaced.
void FindAlongSearchPath(OpenRequest* r) {
  // A name with a directory part, or one already found at its mapped path, is not searched for.
  if (r->mem || r->name.find('/') != std::string::npos || FileExists(r->path)) return;
  const std::string& data = rilo_TablesConfig().data_path;
  if (data.empty()) return;
  // The default directory comes first and wins over the path when both hold the file. Semicolons
  // and commas both separate entries.
  const std::string dirs = SetText(runtime::kSetDefault) + ";" + SetText(runtime::kSetPath);
  size_t pos = 0;
  while (pos < dirs.size()) {
    size_t end = dirs.find_first_of(";,", pos);
    if (end == std::string::npos) end = dirs.size();
    const std::string_view dir = std::string_view(dirs).substr(pos, end - pos);
    pos = end + 1;
    const std::optional<std::string> below = BelowData(dir);
    // Directories outside the data directory are skipped, and so is the data directory itself,
    // where the first look has already failed.
    if (!below || below->empty()) continue;
    char candidate[kPathBuf];
    if (rilo_MakeServerPath(*below + "/" + r->name, candidate) <= 0) continue;
    if (!FileExists(candidate)) continue;
    // The name is taken from the mapped path, so the registry keeps the form relative to the data
    // directory.
    const std::optional<std::string> name = BelowData(candidate);
    if (!name || name->empty()) continue;
    std::memcpy(r->path, candidate, sizeof candidate);
    r->name = *name;
    return;
  }
}

// Installs the TRIGGER setting's function as the trigger of a newly opened table, when the
// runtime has a function of that name (a module reload may have dropped it since start).
void InstallTrigger(USERSTRU* user, TABLESTRU* t) {
  const std::string& name = rilo_Options().trigger;
  t->szTrigger[0] = '\0';
  // A name that does not fit is ignored rather than cut, since a shortened name could be that of
  // another function.
  if (name.empty() || name.size() >= sizeof t->szTrigger) return;
  if (!runtime::FunctionTable::Global().Find(name)) return;
  std::snprintf(t->szTrigger, sizeof t->szTrigger, "%s", name.c_str());
  if (rilo_TablesDebugLevel() > 10)
    rilo_WriteUserLog(user, -1, "DEBUG rilo_OpenTable trigger %s installed for %s", t->szTrigger,
                      t->szTable);
}

// A date format of at least two characters that differs from the connection's replaces the
// connection's stored format and the thread's SET DATEFORMAT.
void ApplyDateFormat(USERSTRU* user, const std::string& format) {
  if (format.size() < 2) return;
  if (user->szDateFormat && format == user->szDateFormat) return;
  // The copy is made before the old format is freed, so a failed allocation leaves the connection
  // with its former format.
  char* copy = strndup(format.data(), format.size());
  if (!copy) return;
  std::free(user->szDateFormat);
  user->szDateFormat = copy;
  runtime::Thread().sets.Set(runtime::kSetDateFormat, runtime::Value::String(format));
  if (rilo_TablesDebugLevel() > 10)
    rilo_WriteUserLog(user, -1, "DEBUG rilo_OpenTable new dateformat %s set", copy);
}

// Steps 3 to 10 of the open request: the names, alias, flags, driver and area number.
std::string_view ParseOpen(USERSTRU* user, std::string_view text, OpenRequest* r) {
  std::string_view f[kMaxFields];
  int n = Fields(text, f, kMaxFields);
  // Five complete fields are the minimum, and the third must hold both flag letters: "TF" passes,
  // "T" alone is refused.
  if (n < 5 || text.empty() || f[2].size() < 2) return kAnsBadParams;
  const TablesConfig& cfg = rilo_TablesConfig();
  std::string_view file = f[0];
  // Clients may put a slash before a "mem:" name; it is removed so that the name is recognised and
  // stored in one form.
  if (!file.empty() && (file[0] == '\\' || file[0] == '/') && rilo_IsMemName(file))
    file.remove_prefix(1);
  r->mem = rilo_IsMemName(file);
  r->driver = f[4].empty() ? (cfg.default_driver == 1 ? "DBFNTX" : "DBFCDX") : UpperText(f[4]);
  if (r->driver.size() > 31) return kAnsBadParams;
  // An unknown driver is not refused here; the name merely gets no default extension.
  const rdd::DriverInfo* drv = rdd::FindDriver(r->driver);
  std::string name(file);
  for (char& c : name) {
    if (c == '\\') c = '/';
    // Case folding leaves "mem:" names alone, as they are compared by their exact text and have no
    // file behind them.
    if (cfg.lower_path && !r->mem) c = Lower(c);
  }
  if (!HasExtension(name) && drv) {
    std::string ext = drv->table_ext;
    if (cfg.lower_path)
      for (char& c : ext) c = Lower(c);
    name += ext;
  }
  while (!r->mem && !name.empty() && name[0] == '/') name.erase(0, 1);
  if (name.empty() || name.size() >= kPathBuf) return kAnsBadParams;
  if (rilo_MakeServerPath(name, r->path) <= 0) return kAnsBadParams;
  r->name = name;
  FindAlongSearchPath(r);
  if (!f[1].empty()) {
    r->alias = UpperText(f[1].substr(0, 63));
  } else {
    // Without an alias the bare file name serves: "sub/customer.dbf" becomes "CUSTOMER". The colon
    // counts as a separator too, so "mem:customer.dbf" gives the same. The text is cut to 63
    // characters before the extension is removed.
    std::string_view base = name;
    size_t cut = base.find_last_of("/\\:");
    if (cut != std::string_view::npos) base.remove_prefix(cut + 1);
    base = base.substr(0, 63);
    size_t dot = base.find_last_of('.');
    if (dot != std::string_view::npos) base = base.substr(0, dot);
    r->alias = UpperText(base);
    if (rilo_TablesDebugLevel() > 20)
      rilo_WriteUserLog(user, -1, "DEBUG universal ALIAS <%s> created from filename",
                        r->alias.c_str());
  }
  // The first letter is shared, the second read-only, and any letter other than T means no: "TF"
  // opens shared and writable.
  r->shared = f[2][0] == 'T';
  r->readonly = f[2][1] == 'T';
  r->codepage = std::string(f[3]);
  if (n > 5 && !f[5].empty()) {
    // Reads the leading digits, so "12x" gives 12. Text without digits, or a number too large for
    // 32 bits, gives 0, which own-area mode refuses later.
    auto [p, ec] = std::from_chars(f[5].data(), f[5].data() + f[5].size(), r->client_area);
    if (ec != std::errc()) r->client_area = 0;
  }
  if (n > 6) {
    r->date_format = std::string(f[6]);
  } else if (n == 6) {
    // The last field may come without its ";".
    size_t end = 0;
    // Steps behind the sixth semicolon. In "t;A;TF;;DBFCDX;3;DD.MM.YY" six fields are complete and
    // the rest, "DD.MM.YY", is the date format. Trailing zero bytes of the request are removed
    // from it. Because n is 6, each find succeeds.
    for (int i = 0; i < 6; ++i) end = text.find(';', end) + 1;
    r->date_format = std::string(text.substr(end));
    while (!r->date_format.empty() && r->date_format.back() == '\0') r->date_format.pop_back();
  }
  // An empty view means success; anything else is the refusal to send.
  return {};
}

// Builds the answer in the order the client reads it: area id, index kind, table information, date
// of last update, fields, orders, record. ok turns false when the record cannot be encoded, and
// the caller then sends a refusal in place of the text.
std::string BuildOpenAnswer(USERSTRU* user, AREASTRU* area, rdd::WorkArea* wa, const OpenRequest& r,
                            bool* ok) {
  WorkAreaView view(wa);
  std::string out;
  out.reserve(1024);
  out.push_back('+');
  out += std::to_string(area->nAreaID);
  out.push_back(';');
  out += r.driver.find("NTX") != std::string::npos ? "1;" : "0;";
  out += rilo_TableInfo(view.TableInformation());
  const rdd::TableInfo info = wa->Info();
  // A year of 0 means the table has no update date; it is sent as 0 and not converted.
  int64_t day = info.last_update_y ? runtime::item::JulianFromYmd(
                                         info.last_update_y, info.last_update_m, info.last_update_d)
                                   : 0;
  out += std::to_string(day);
  out.push_back(';');
  const uint16_t fields = wa->FieldCount();
  out += std::to_string(fields);
  out.push_back(';');
  for (uint16_t i = 0; i < fields; ++i) {
    const rdd::FieldSpec& f = wa->Field(i);
    char buf[96];
    // A character field NAME of length 20 is sent as "NAME;C;20;0;".
    std::snprintf(buf, sizeof buf, "%s;%c;%u;%u;", f.name.c_str(), f.type, f.len, f.dec);
    out += buf;
  }
  std::string orders = "0;";
  // Orders are listed only if the driver opens production bags by itself and the thread's
  // auto-open setting is on; otherwise "0;" stands for no orders.
  if (view.DriverOpensProductionBag() &&
      runtime::Thread().sets.Get(runtime::kSetAutOpen).AsLogical()) {
    // The bag takes the table's name with the driver's index extension: "sub/customer.dbf" with
    // index format "cdx" leads to "sub/customer.cdx".
    std::string bag = area->pTStru->szTable;
    size_t dot = bag.find_last_of('.');
    if (dot != std::string::npos) bag.resize(dot);
    bag += "." + wa->Driver().index_format;
    orders = rilo_IndexesInfo(user->iUserStru, area, bag, view);
  }
  out += orders;
  *ok = AppendRecord(user, area, view, out);
  return out;
}

}  // namespace

// Bounds the text by the bytes really received, as it need not end with a zero byte. A pointer
// outside the receive buffer gives an empty view.
std::string_view rilo_RequestText(const USERSTRU* user, const char* text) noexcept {
  const char* start = reinterpret_cast<const char*>(user->pBuffer);
  if (!start || text < start || text > start + user->ulRecvLen) return {};
  return std::string_view(text, static_cast<size_t>(start + user->ulRecvLen - text));
}

// bHandlerDone turns to 1 only when the table is open and selected, so a refusal on the way leaves
// it at 0.
void rilo_OpenTable(USERSTRU* user, char* text) {
  rilo_TablesAttach();
  user->bHandlerDone = 0;
  std::string_view request = rilo_RequestText(user, text);
  // Text that does not lie in the receive buffer is taken as a zero-ended string instead.
  if (request.empty() && text) request = text;
  OpenRequest r;
  if (std::string_view refusal = ParseOpen(user, request, &r); !refusal.empty()) {
    if (!user->bUdfRunning) rilo_SendAnswer(user, refusal);
    return;
  }
  // Takes effect before the table is opened and stays in force even when the open is refused
  // afterwards.
  ApplyDateFormat(user, r.date_format);
  const TablesConfig& cfg = rilo_TablesConfig();
  // In own mode the runtime work area sits in the thread's table under the client's own number.
  // "mem:" tables are lent even then, because connections share the one work area that holds them.
  const bool own_mode = cfg.own_areas && !r.mem;
  const bool lent = !own_mode;
  if (own_mode && r.client_area == 0) {
    if (rilo_TablesDebugLevel() > 10)
      rilo_WriteUserLog(user, -1, "DEBUG rilo_OpenTable workarea %lu invalid", 0ul);
    if (!user->bUdfRunning) rilo_SendAnswer(user, kAnsUnknown);
    return;
  }
  if (own_mode && r.client_area > rdd::AreaTable::kMaxAreas) {
    if (!user->bUdfRunning) rilo_SendAnswer(user, kAnsUnknown);
    return;
  }
  // An own-mode open into an area number the connection already uses would replace the table
  // that is open there: refused.
  if (own_mode && (rilo_FindArea(user, r.client_area) || Areas().Get(r.client_area))) {
    rilo_WriteUserLog(user, -1, "ERROR rilo_Opentable work area %lu already in use",
                      static_cast<unsigned long>(r.client_area));
    if (!user->bUdfRunning) rilo_SendAnswer(user, kAnsUnknown);
    return;
  }
  const FileIdentity identity = rilo_FileIdentity(r.path);
  uint32_t area_id = 0;
  uint32_t table_index = 0;
  char park[64] = {};
  uint16_t slot = 0;
  {
    // Held from the search to the registration, so that two connections opening the same file at
    // once cannot both find it missing and register it twice.
    TablesSection section(rilo_TablesLock());
    const RegistryCounts counts = rilo_RegistryCounts();
    auto over_max = [&] {
      if (counts.uiTablesOpen < cfg.max_tables) return false;
      rilo_WriteLog(-1,
                    "ERROR: rilo_Opentable configured maximum tables %d exceeded (active: %d "
                    "file: %s)",
                    static_cast<int>(cfg.max_tables), static_cast<int>(counts.uiTablesOpen),
                    r.name.c_str());
      return true;
    };
    // Own mode never joins another connection's entry; there, sharing of a file shows in the
    // GLOBESTRU that rilo_InitTable finds.
    TABLESTRU* found = own_mode ? nullptr : rilo_FindTable(r.name.c_str(), identity);
    if (found) {
      AREASTRU* same = nullptr;
      int other_alias = 0;
      bool file_open_here = false;
      if (user->AreasList) {
        const uint32_t hash = rilo_TablesNameHash(r.alias);
        rilo_ListWalk(user->AreasList, [&](void* item) {
          auto* a = static_cast<AREASTRU*>(item);
          // Tables are compared by their globe, so another spelling of the same file still counts
          // as the same table.
          const bool same_file = a->pTStru && a->pTStru->pGlobe == found->pGlobe;
          if (same_file) file_open_here = true;
          // The hash is compared first; r.alias is already upper case, as the stored hash
          // requires.
          if (a->ulAliasHash == hash && strcasecmp(a->szAlias, r.alias.c_str()) == 0) {
            if (same_file) {
              same = a;
              return false;
            }
            ++other_alias;
          }
          return true;
        });
      }
      if (same) {
        rilo_WriteUserLog(user, -1, "ERROR try to open same DBF with same alias: %s",
                          r.alias.c_str());
        rilo_WriteUserLog(user, -1, "ERROR rilo_Opentable same alias: %s for same %s",
                          r.alias.c_str(), r.path);
        if (!user->bUdfRunning) rilo_SendAnswer(user, kAnsUnknown);
        return;
      }
      if (other_alias > 1) {
        rilo_WriteUserLog(user, -1, "ERROR ALIAS %s used more than once", r.alias.c_str());
        rilo_WriteUserLog(user, -1, "ERROR rilo_Opentable same alias: %s for same %s",
                          r.alias.c_str(), r.path);
        if (!user->bUdfRunning) rilo_SendAnswer(user, kAnsUnknown);
        return;
      }
      if (file_open_here) {
        // This connection already has the file open, so a second alias on it is possible only when
        // the new request is shared as well.
        if (!((found->bShared || cfg.share_tables || cfg.own_areas) && r.shared)) {
          rilo_WriteUserLog(user, -1,
                            "ERROR rilo_Opentable EXCL. mode ALIAS %s already used for %s",
                            r.alias.c_str(), r.path);
          if (!user->bUdfRunning) rilo_SendAnswer(user, kAnsUnknown);
          return;
        }
        if (rilo_TablesDebugLevel() > 9)
          rilo_WriteUserLog(user, -1, "INFO: rilo_Opentable re-open with Alias: <%s> %s (in %lu)",
                            r.alias.c_str(), r.path, static_cast<unsigned long>(found->nAreaID));
      }
      // Both sides must agree to share: an exclusive earlier open or an exclusive request is
      // answered as a sharing conflict.
      if (!(found->bShared && r.shared)) {
        AnswerFailure(user, "-004", ":21-1023-0-0", r.name);
        return;
      }
      if (!CodepageMatches(found->pGlobe, r.codepage)) {
        AnswerFailure(user, "-004", ":21-1055-0-0", r.name);
        return;
      }
      // Counted while the section is held, so that a close by another connection cannot free the
      // entry before rilo_InitArea has tied this connection to it.
      ++found->uiAreas;
      area_id = found->nAreaID;
      table_index = static_cast<uint32_t>(rilo_TableIndex(found));
    } else {
      // The limit applies to new entries only; joining an open table uses none.
      if (over_max()) {
        if (!user->bUdfRunning) rilo_SendAnswer(user, kAnsBadParams);
        return;
      }
      if (lent) {
        area_id = rilo_TakeAreaID(park);
      } else {
        area_id = r.client_area;
        std::snprintf(park, sizeof park, "%s", r.alias.c_str());
      }
      // The client's number replaces the area id here, but park keeps the pool id, which
      // rilo_FreeTable later gives back through szParkAlias.
      if (r.mem && cfg.own_areas) area_id = r.client_area ? r.client_area : area_id;
      rdd::OpenInfo info;
      info.file = r.path;
      info.alias = park;
      info.codepage = r.codepage;
      // With neither own areas nor shared tables the server opens the file exclusively and
      // writable, whatever the client asked. The requested flags still go into the TABLESTRU,
      // where later opens are checked against them.
      const bool honour = cfg.own_areas || cfg.share_tables;
      info.shared = honour ? (r.shared && !r.mem) : false;
      info.read_only = honour ? r.readonly : false;
      info.lock_scheme = SchemeFor(r.driver);
      // Cleared so that the flag read after a failure belongs to this open and not to an earlier
      // one.
      runtime::Thread().neterr = false;
      auto opened = rdd::OpenTable(r.driver, info);
      rdd::DbStatus failure;
      if (opened.ok()) {
        // Own mode asks for the client's number as slot; lending passes 0 and takes the slot it is
        // given.
        auto inserted = Areas().Insert(std::move(opened).value(), own_mode ? r.client_area : 0);
        if (inserted.ok()) {
          slot = *inserted;
        } else {
          failure = inserted.take_status();
        }
      } else {
        failure = opened.take_status();
      }
      if (slot == 0) {
        // No table entry exists yet that could give the pool id back, so each failure up to the
        // registration returns it here.
        if (lent) rilo_DelAreaID(park);
        user->ulCurAreaID = 0;
        user->pAStru = nullptr;
        // OS code 32 or the thread's neterr flag marks a sharing conflict, answered with -004;
        // other failures get -003. The runtime's own error codes are sent when there are any.
        const bool sharing = failure.os_code() == 32 || runtime::Thread().neterr;
        AnswerFailure(user, sharing ? "-004" : "-003",
                      ErrorText(failure, sharing ? ":21-1023-0-0" : ":21-1001-0-0"), r.name);
        return;
      }
      // Asked only where exclusive use is intended: the server lends an unshared table, or the
      // client wants it for itself. If the file is held outside, the fresh work area is closed
      // again and the open ends as a sharing conflict.
      if (cfg.smb_server && !r.mem && ((lent && !cfg.share_tables) || !r.shared) &&
          rilo_FileHeldElsewhere(r.name, r.path)) {
        CloseNewArea(slot);
        runtime::Thread().neterr = true;
        if (rilo_TablesDebugLevel() > 1)
          rilo_WriteUserLog(user, -1, "DEBUG rilo_OpenTable(%s) collision with SMB",
                            r.name.c_str());
        if (lent) rilo_DelAreaID(park);
        user->ulCurAreaID = 0;
        user->pAStru = nullptr;
        AnswerFailure(user, "-004", ":21-1023-0-0", r.name);
        return;
      }
      rdd::WorkArea* wa = Areas().Get(slot);
      // A client without an area number of its own gets the slot number recorded in its place.
      if (!r.client_area) r.client_area = slot;
      TableShape shape;
      shape.uiFields = wa->FieldCount();
      shape.uiRecordLen = wa->Info().record_len;
      shape.iMemoType = static_cast<uint8_t>(wa->Info().memo_type);
      for (uint16_t i = 0; i < shape.uiFields; ++i) {
        char t = wa->Field(i).type;
        // These two field types are the automatic ones that bAutoFields stands for; a single one
        // is enough.
        if (t == '=' || t == '^') shape.bAutoFields = true;
      }
      int index =
          rilo_InitTable(area_id, r.name.c_str(), r.driver.c_str(), r.shared, park, r.readonly,
                         r.codepage.empty() ? nullptr : r.codepage.c_str(), shape, identity);
      if (index < 0) {
        if (lent) rilo_DelAreaID(park);
        CloseNewArea(slot);
        if (!user->bUdfRunning) rilo_SendAnswer(user, kAnsFailed);
        return;
      }
      TABLESTRU* t = rilo_TableAt(static_cast<uint32_t>(index));
      // The first user in own mode has just set the globe's codepage itself. Later users find the
      // one already recorded there and must ask for the same.
      if (!(own_mode && t->pGlobe->uiUsers == 1) && !CodepageMatches(t->pGlobe, r.codepage)) {
        CloseNewArea(slot);
        // From the registration on, rilo_FreeTable returns the pool id and releases the globe, so
        // rilo_DelAreaID must not be called here as well.
        rilo_FreeTable(t);
        AnswerFailure(user, "-004", ":21-1055-0-0", r.name);
        return;
      }
      InstallTrigger(user, t);
      table_index = static_cast<uint32_t>(index);
    }
  }
  // The park alias is passed only when this request opened the work area itself; for a table that
  // was already open it is null.
  AREASTRU* area =
      rilo_InitArea(user, static_cast<int>(table_index), area_id, r.alias,
                    slot ? rilo_TableAt(table_index)->szParkAlias : nullptr, r.client_area);
  // A joined table's work area may be parked or in use by another thread, so it is taken only now
  // that the section has been left.
  rdd::WorkArea* wa = slot ? Areas().Get(slot) : rilo_SelectArea(user, area_id);
  if (!wa) {
    if (!user->bUdfRunning) rilo_SendAnswer(user, kAnsUnknown);
    return;
  }
  user->ulCurAreaID = area_id;
  user->pAStru = area;
  std::snprintf(user->szDriver, sizeof user->szDriver, "%s", r.driver.c_str());
  user->uiDriver = r.driver.find("NTX") != std::string::npos ? 1 : 0;
  user->bHandlerDone = 1;
  if (user->bUdfRunning) return;
  bool ok = false;
  std::string answer = BuildOpenAnswer(user, area, wa, r, &ok);
  rilo_SendAnswer(user, ok ? std::string_view(answer) : kAnsNotNow);
}

// Returns 0 when the runtime area could not be closed or parked, yet the AREASTRU is removed in
// either case, so the caller must not use area afterwards.
int rilo_CloseArea(USERSTRU* user, AREASTRU* area) {
  TABLESTRU* table = area->pTStru;
  int result = 1;
  // A lent area is taken before the tables section is entered, so that no thread waits for a
  // parked area while it holds the section.
  rdd::WorkArea* wa = rilo_HeldWorkArea(area);
  if (!wa && table && rilo_AreaIsLent(area)) {
    if (rilo_SelectArea(user, area->nAreaID)) wa = rilo_HeldWorkArea(area);
  }
  {
    TablesSection section(rilo_TablesLock());
    if (table && table->szTable) {
      --table->uiAreas;
      if (table->uiAreas <= 0) {
        if (!wa && !rilo_AreaIsLent(area) && area->nAreaID <= rdd::AreaTable::kMaxAreas)
          wa = Areas().Get(static_cast<uint16_t>(area->nAreaID));
        uint16_t slot = 0;
        if (wa) {
          // A lent area is found by its park alias, since its area id is a pool number and no
          // slot; in own mode the area id is the slot.
          slot = rilo_AreaIsLent(area) ? Areas().FindAlias(table->szParkAlias)
                                       : static_cast<uint16_t>(area->nAreaID);
        }
        // Must come before rilo_FreeTable, because releasing an order still lowers the counts of
        // the INDEXSTRU records in the table's list.
        rilo_ReleaseOrders(area);
        if (slot) {
          (void)Areas().CloseArea(slot);
        } else {
          result = 0;
        }
        // The entry is freed even when no slot was found, so that a lost work area does not keep
        // the file marked as open.
        rilo_FreeTable(table);
      } else {
        // The work area is shared: give back only this connection's record locks.
        rilo_ListForEachNumber(&area->LocksList, [&](uint32_t recno) {
          if (wa) (void)wa->UnlockRecord(recno);
          // A record lock is kept both in the runtime area and in the table's common list; one
          // left in the list would go on blocking the record for others.
          rilo_ListRemoveLocked(&table->LocksList, recno);
          return true;
        });
        rilo_ReleaseOrders(area);
        // Parks the work area again if this thread holds it, so that other connections can take
        // it.
        if (area->bAttached && !rilo_DetachArea(user, area)) result = 0;
      }
    }
  }
  rilo_ListClear(&area->LocksList);
  // Covers an area without a usable table entry. After the branches above the list is already
  // empty and nothing happens.
  rilo_ReleaseOrders(area);
  area->itmFltExpr = nullptr;
  if (user->pAStru == area) {
    user->ulCurAreaID = 0;
    user->pAStru = nullptr;
  }
  if (user->uiAreasOpen) --user->uiAreasOpen;
  if (user->AreasList) rilo_ListDeleteItem(user->AreasList, area);
  return result;
}

void rilo_CloseT(USERSTRU* user, char* text) {
  user->bHandlerDone = 0;
  unsigned long id = std::strtoul(text ? text : "", nullptr, 10);
  if (id == 0) {
    if (!user->bUdfRunning) rilo_SendAnswer2(user, kAnsBadParams, 0, kCodeDelayed);
    return;
  }
  AREASTRU* area = rilo_FindArea(user, static_cast<uint32_t>(id));
  if (!area) {
    if (rilo_TablesDebugLevel() > 1)
      rilo_WriteUserLog(user, -1, "DEBUG! rilo_CloseT failed to close not opened WA: %lu", id);
    // Closing an area that is not open is answered as done, so a repeated close is no error for
    // the client.
    if (!user->bUdfRunning) rilo_SendAnswer2(user, kAnsDone, 1, kCodeDelayed);
    user->bHandlerDone = 1;
    return;
  }
  // Copied because rilo_CloseArea removes the record, and the message after a failed close still
  // needs the alias.
  std::string alias = area->szAlias;
  // When the work area cannot be taken, nothing is closed and the client may send the request
  // again.
  if (!rilo_SelectArea(user, area->nAreaID)) {
    if (!user->bUdfRunning) rilo_SendAnswer2(user, kAnsNotNow, 0, kCodeDelayed);
    return;
  }
  if (!rilo_CloseArea(user, area)) {
    rilo_WriteUserLog(user, -1, "ERROR rilo_CloseT failed close area (%lu) %s", id, alias.c_str());
    if (!user->bUdfRunning) rilo_SendAnswer2(user, kAnsNotNow, 0, kCodeDelayed);
    return;
  }
  user->bHandlerDone = 1;
  if (!user->bUdfRunning) rilo_SendAnswer2(user, kAnsDone, 1, kCodeDelayed);
}

void rilo_CloseAll4Us(USERSTRU* user) {
  if (!user->AreasList) return;
  // Takes the first item each time. The loop ends because rilo_CloseArea removes the record even
  // when it reports a failure.
  while (auto* area = static_cast<AREASTRU*>(rilo_ListItem(user->AreasList, 0))) {
    const unsigned long id = area->nAreaID;
    const unsigned long tid = area->pTStru ? area->pTStru->nAreaID : 0;
    const std::string name = area->pTStru && area->pTStru->szTable ? area->pTStru->szTable : "";
    // A failed selection is only logged; the close still runs, or the same item would come up
    // forever.
    if (area->pTStru && !rilo_SelectArea(user, area->nAreaID)) {
      rilo_WriteUserLog(user, -1, "ERROR! rilo_CloseAll4Us() failed rilo_SelectArea(%lu) [%lu]: %s",
                        id, tid, name.c_str());
    }
    if (!rilo_CloseArea(user, area)) {
      rilo_WriteUserLog(user, -1, "ERROR! rilo_CloseAll4Us() failed rilo_CloseArea(%lu) [%lu]: %s",
                        id, tid, name.c_str());
    }
  }
}

void rilo_CloseAll(USERSTRU* user, char* text) {
  (void)text;
  rilo_CloseAll4Us(user);
  // The client gets the done answer even if single areas failed to close; those failures appear in
  // the log only.
  if (!user->bUdfRunning) rilo_SendAnswer2(user, kAnsDone, 1, kCodeDelayed);
}

void rilo_Drop(USERSTRU* user, char* text) {
  rilo_TablesAttach();
  std::string_view request = rilo_RequestText(user, text);
  if (request.empty() && text) request = text;
  std::string_view f[3];
  // The fields are the table, the index bag and the extension of an extra file; the first two must
  // be present, though the second may be empty.
  int n = Fields(request, f, 3);
  auto answer = [&](std::string_view a) {
    if (!user->bUdfRunning) rilo_SendAnswer(user, a);
  };
  if (n < 2 || f[0].empty()) return answer(kAnsBadParams);
  // Held until the files are deleted, so that no open can register the file between the check and
  // the unlink.
  TablesSection section(rilo_TablesLock());
  // The connection's last driver supplies the default extensions; a name of two characters or
  // fewer counts as not set.
  std::string driver = std::strlen(user->szDriver) > 2           ? user->szDriver
                       : rilo_TablesConfig().default_driver == 1 ? "DBFNTX"
                                                                 : "DBFCDX";
  const rdd::DriverInfo* drv = rdd::FindDriver(driver);
  if (!drv) return answer(kAnsBadParams);
  std::string name(f[0]);
  if (!HasExtension(name)) name += drv->table_ext;
  char table_path[kPathBuf];
  if (rilo_MakeServerPath(name, table_path) <= 0) return answer(kAnsBadParams);
  char index_path[kPathBuf] = {};
  if (!f[1].empty()) {
    std::string idx(f[1]);
    if (!HasExtension(idx) && !drv->index_format.empty()) idx += "." + drv->index_format;
    if (rilo_MakeServerPath(idx, index_path) <= 0) return answer(kAnsBadParams);
  }
  // When a bag is named only that bag is deleted, and the table stays.
  const char* target = index_path[0] ? index_path : table_path;
  // In a refusal the digit gives the reason: 2 for a missing file, 1 for a file in use, 0 for a
  // failed delete.
  if (!FileExists(target)) return answer("+F;2;");
  const FileIdentity id = rilo_FileIdentity(target);
  // Any connection's open table or bag on this file refuses the drop, whatever its name.
  const bool in_use = index_path[0] ? rilo_BagInUse(id) || rilo_FileInUse(index_path, id)
                                    : rilo_FileInUse(name.c_str(), id);
  if (in_use) return answer("+F;1;");
  bool ok;
  if (index_path[0]) {
    ok = ::unlink(index_path) == 0;
  } else {
    ok = ::unlink(table_path) == 0;
    std::string stem = table_path;
    // The name was given an extension above if it had none, so the last dot ends the stem:
    // "/data/cust.dbf" gives "/data/cust".
    stem.resize(stem.find_last_of('.'));
    const char* memo_ext = drv->memo_type == rdd::MemoType::kDbt   ? ".dbt"
                           : drv->memo_type == rdd::MemoType::kFpt ? ".fpt"
                           : drv->memo_type == rdd::MemoType::kSmt ? ".smt"
                                                                   : nullptr;
    // The memo file goes only after the table itself is gone, so a failed table delete keeps the
    // pair together. Its own failure does not change the answer.
    if (ok && memo_ext) {
      std::string memo = stem + memo_ext;
      if (FileExists(memo.c_str())) (void)::unlink(memo.c_str());
    }
    if (ok && n > 2 && !f[2].empty()) {
      std::string extra = stem + std::string(f[2]);
      // The third field is appended to the stem as sent, so it has to bring its dot. It is skipped
      // when it names the driver's memo file, already handled above, or contains a separator that
      // would lead to another directory.
      const bool other = !memo_ext || strcasecmp(std::string(f[2]).c_str(), memo_ext) != 0;
      if (other && f[2].find_first_of("/\\") == std::string_view::npos && FileExists(extra.c_str()))
        (void)::unlink(extra.c_str());
    }
  }
  if (!ok) return answer("+F;0;");
  if (rilo_TablesDebugLevel() > 20)
    rilo_WriteUserLog(user, -1, "DEBUG rilo_Drop( %s, %s )", table_path, index_path);
  user->bHandlerDone = 1;
  answer("+T;0;");
}

}  // namespace rilo::server

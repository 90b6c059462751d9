/*
 * Turns the text fields of a table request into checked names, ids and lock settings, and builds
 * the answer text that goes back. A TableNames filled by rilo_TableNamesOf supplies the upper-case
 * alias, the driver name and the NTX flag that the area id, lock scheme and driver-noting steps
 * take as input. Refusals come back as return values, so a caller has to test them before it goes
 * on. The trigger step works only once the new work area is registered under the table's
 * szParkAlias. Settings come from the tables configuration and the server options, while the date
 * format and driver are kept in the connection record.
 */
#include "server/tables/table_steps.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/io/file.h"
#include "runtime/item/date_format.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/driver_registry.h"
#include "server/core/net/answer.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/tables/orders/order_list.h"
#include "server/tables/records/record_encoding.h"
#include "server/tables/tables_config.h"
#include "server/tables/areas/work_area_view.h"

namespace rilo::server {

namespace rdd = runtime::rdd;

namespace {

// Changes ASCII letters only, whatever the locale, so accented bytes in file names and aliases
// pass through unaltered.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string UpperText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

}  // namespace

// The views in out and rest point into text, so they are valid only as long as its buffer. An
// unterminated tail is not counted: "a;b;c" returns 2 with rest "c", and "a;b;" returns 2 with an
// empty rest.
int rilo_TableFields(std::string_view text, std::string_view* out, int max,
                     std::string_view* rest) noexcept {
  int n = 0;
  size_t start = 0;
  while (n < max) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) break;
    out[n++] = text.substr(start, end - start);
    start = end + 1;
  }
  if (rest) *rest = text.substr(start < text.size() ? start : text.size());
  return n;
}

bool rilo_ParseDecimal(std::string_view field, uint32_t* out) noexcept {
  if (field.empty()) return false;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  // Checking the end pointer rejects trailing characters: "12a" parses as 12 but stops at the "a".
  // A value above 4294967295 fails through ec.
  if (ec != std::errc() || p != field.data() + field.size()) return false;
  *out = v;
  return true;
}

bool rilo_HasExtension(std::string_view name) noexcept {
  size_t slash = name.find_last_of("/\\:");
  size_t dot = name.find_last_of('.');
  // The dot must come after the last separator, so "v1.2/data" has no extension although it
  // contains a dot.
  return dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
}

bool rilo_TableFileExists(const char* path) {
  if (rilo_IsMemName(path)) return runtime::io::MemFiles().Exists(path);
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view rilo_TableNamesOf(USERSTRU* user, std::string_view file, std::string_view alias,
                                   std::string_view driver, TableNames* r) {
  const TablesConfig& cfg = rilo_TablesConfig();
  // The loop further down that strips leading slashes skips "mem:" names, so a leading separator
  // on such a name has to go here.
  if (!file.empty() && (file[0] == '\\' || file[0] == '/') && rilo_IsMemName(file))
    file.remove_prefix(1);
  r->mem = rilo_IsMemName(file);
  // A driver given by the client is upper-cased first because the NTX test below is
  // case-sensitive.
  r->driver = driver.empty() ? (cfg.default_driver == 1 ? "DBFNTX" : "DBFCDX") : UpperText(driver);
  if (r->driver.size() > 31) return kAnsBadParams;
  r->ntx = r->driver.find("NTX") != std::string::npos;
  const rdd::DriverInfo* drv = rdd::FindDriver(r->driver);
  std::string name(file);
  for (char& c : name) {
    if (c == '\\') c = '/';
    if (cfg.lower_path && !r->mem) c = Lower(c);
  }
  // An unregistered driver has no extension to offer, so the name then stays as the client sent
  // it.
  if (!rilo_HasExtension(name) && drv) {
    std::string ext;
    rilo_DriverExt(r->driver, DriverExtKind::kTable, &ext);
    if (cfg.lower_path)
      for (char& c : ext) c = Lower(c);
    name += ext;
  }
  while (!r->mem && !name.empty() && name[0] == '/') name.erase(0, 1);
  // The >= leaves room for the terminating zero in a buffer of kPathBuf characters.
  if (name.empty() || name.size() >= kPathBuf) return kAnsBadParams;
  if (rilo_MakeServerPath(name, r->path) <= 0) return kAnsBadParams;
  r->name = name;
  if (!alias.empty()) {
    r->alias = UpperText(alias.substr(0, 63));
  } else {
    // Without a client alias the base name serves: "data/Customers.dbf" gives "CUSTOMERS" and
    // "mem:t1.dbf" gives "T1". The cut to 63 characters comes before the search for the dot, so in
    // a longer name only a dot within those 63 ends the alias.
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
  return {};
}

uint32_t rilo_NewTableAreaID(bool lent, bool mem, uint32_t client_area, const std::string& alias,
                             char park[64]) noexcept {
  uint32_t id;
  if (lent) {
    id = rilo_TakeAreaID(park);
  } else {
    id = client_area;
    std::snprintf(park, 64, "%s", alias.c_str());
  }
  // Only the id changes here; park keeps the alias written by rilo_TakeAreaID. If the pool gave 7
  // and the client sent 3, the result is 3 while park still belongs to 7. A client number of 0
  // keeps the pooled id.
  if (mem && rilo_TablesConfig().own_areas && client_area) id = client_area;
  return id;
}

TableShape rilo_ShapeOf(rdd::WorkArea* wa) {
  TableShape shape;
  shape.uiFields = wa->FieldCount();
  const rdd::TableInfo info = wa->Info();
  shape.uiRecordLen = info.record_len;
  shape.iMemoType = static_cast<uint8_t>(info.memo_type);
  for (uint16_t i = 0; i < shape.uiFields; ++i) {
    const char t = wa->Field(i).type;
    // One field of either type is enough to set the flag, and later fields do not clear it.
    if (t == '=' || t == '^') shape.bAutoFields = true;
  }
  return shape;
}

// The search for "NTX" is case-sensitive, so pass the upper-case name from TableNames.
rdd::LockScheme rilo_LockSchemeFor(std::string_view driver) noexcept {
  const bool ntx = driver.find("NTX") != std::string_view::npos;
  const int big = rilo_Options().big_lock;
  int scheme;
  if (big == 0) {
    // The driver's own default, the scheme the other programs using the same files take
    // unless told otherwise (DBFNTX and DBFNSX: CLIPPER, DBFCDX and SIXCDX: VFP).
    const rdd::DriverInfo* d = rdd::FindDriver(driver);
    return d ? d->lock_scheme : ntx ? rdd::LockScheme::kClipper : rdd::LockScheme::kVfp;
  } else if (ntx) {
    // For NTX drivers every nonzero setting leads to scheme 6; for the others 5 and 2 are kept and
    // any other nonzero value becomes 4.
    scheme = 6;
  } else {
    scheme = big == 5 ? 5 : big == 2 ? 2 : 4;
  }
  return static_cast<rdd::LockScheme>(scheme);
}

// A null cdpage matches only an empty request. Names are compared exactly, including case.
bool rilo_CodepageMatches(const GLOBESTRU* g, std::string_view cp) noexcept {
  const bool none = cp.empty();
  if (!g->cdpage) return none;
  return !none && cp == g->cdpage;
}

void rilo_InstallTrigger(USERSTRU* user, TABLESTRU* t, const char* handler) {
  const std::string& name = rilo_Options().trigger;
  // Cleared before any early return, so szTrigger holds a name only when the install succeeded.
  t->szTrigger[0] = '\0';
  if (name.empty() || name.size() >= sizeof t->szTrigger) return;
  // The new work area sits in this thread's table under the runtime alias. The trigger takes
  // only when the runtime has a function of that name (a module reload may have dropped it).
  runtime::rdd::AreaTable& areas = runtime::rdd::AreaTable::ForThread();
  const uint16_t slot = areas.FindAlias(t->szParkAlias);
  // Slot 0 means the alias was not found.
  runtime::rdd::WorkArea* wa = slot ? areas.Get(slot) : nullptr;
  if (!wa || !wa->Trigger().Install(name)) return;
  std::snprintf(t->szTrigger, sizeof t->szTrigger, "%s", name.c_str());
  if (rilo_TablesDebugLevel() > 10)
    rilo_WriteUserLog(user, -1, "DEBUG %s trigger %s installed for %s", handler, t->szTrigger,
                      t->szTable);
}

void rilo_ApplyDateFormat(USERSTRU* user, std::string_view format, const char* handler) {
  if (format.size() < 2) return;
  if (user->szDateFormat && format == user->szDateFormat) return;
  char* copy = strndup(format.data(), format.size());
  // The copy is made before the old string is freed, so when memory runs out both the connection
  // and the thread keep their previous format.
  if (!copy) return;
  std::free(user->szDateFormat);
  user->szDateFormat = copy;
  runtime::Thread().sets.Set(runtime::kSetDateFormat, runtime::Value::String(format));
  if (rilo_TablesDebugLevel() > 10)
    rilo_WriteUserLog(user, -1, "DEBUG %s new dateformat %s set", handler, copy);
}

std::string rilo_RuntimeErrorText(const rdd::DbStatus& s, const char* fallback) {
  if (s.ok()) return fallback;
  const rdd::DbError& e = s.error();
  char buf[64];
  // Codes 3, 1010, 2 and flags 0 give ":3-1010-2-0". The leading colon lets the text follow an
  // answer code directly.
  std::snprintf(buf, sizeof buf, ":%u-%u-%d-%u", e.gen_code, e.sub_code, e.os_code, e.flags);
  return buf;
}

void rilo_AnswerTableFailure(USERSTRU* user, std::string_view code, std::string_view err,
                             std::string_view name) {
  std::string a(code);
  a += err;
  a.push_back('\t');
  a.append(name);
  if (!user->bUdfRunning) rilo_SendAnswer(user, a);
}

// The fields are told apart by position alone, so their order is the format. An NTX table in area
// 12 starts with "+12;1;". No separator is added between the table information and the day number.
std::string rilo_TableAnswerHead(const AREASTRU* area, rdd::WorkArea* wa, bool ntx) {
  WorkAreaView view(wa);
  std::string out;
  out.reserve(1024);
  out.push_back('+');
  out += std::to_string(area->nAreaID);
  out.push_back(';');
  out += ntx ? "1;" : "0;";
  out += rilo_TableInfo(view.TableInformation());
  const rdd::TableInfo info = wa->Info();
  const int64_t day =
      info.last_update_y
          ? runtime::item::JulianFromYmd(info.last_update_y, info.last_update_m, info.last_update_d)
          : 0;
  out += std::to_string(day);
  out.push_back(';');
  return out;
}

bool rilo_AppendCurrentRecord(USERSTRU* user, AREASTRU* area, rdd::WorkArea* wa, std::string& out) {
  WorkAreaView view(wa);
  return rilo_EncodeRecord(rilo_EncodeContextOf(user, area), view, out) > 0;
}

void rilo_NoteDriver(USERSTRU* user, const TableNames& names) noexcept {
  std::snprintf(user->szDriver, sizeof user->szDriver, "%s", names.driver.c_str());
  user->uiDriver = names.ntx ? 1 : 0;
}

bool rilo_AreaLimitReached(USERSTRU* user, const char* handler) {
  const uint32_t max = rilo_TablesConfig().max_areas;
  // Meant to run before the new area is counted: with a limit of 250, 249 open areas pass and 250
  // are refused. A limit of 0 refuses every request.
  if (user->uiAreasOpen < max) return false;
  rilo_WriteUserLog(user, -1, "ERROR %s connection has %u work areas open, MAX_AREAS is %u",
                    handler, static_cast<unsigned>(user->uiAreasOpen), static_cast<unsigned>(max));
  return true;
}

}  // namespace rilo::server

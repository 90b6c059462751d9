#include "server/tables/requests/create_requests.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cdp/codepage.h"
#include "runtime/io/file.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/memo/memo_store.h"
#include "runtime/rdd/order_bag.h"
#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/locks/backup_lock.h"
#include "server/tables/table_journal.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/table_steps.h"
#include "server/tables/tables_config.h"
#include "server/tables/tables_plugin.h"

namespace rilo::server {

namespace rdd = runtime::rdd;

namespace {

constexpr const char* kHandler = "rilo_CreateTable";
// A DBF field's length is stored in one byte (two for character fields) and its decimals in one.
constexpr uint32_t kMaxFieldLen = 0xFFFF;
constexpr uint32_t kMaxFieldDec = 0xFF;

rdd::AreaTable& Areas() { return rdd::AreaTable::ForThread(); }

// Reads ";"-ended fields one after the other; a field that has no ";" behind it is missing.
class FieldCursor {
 public:
  explicit FieldCursor(std::string_view text) : text_(text) {}
  bool Next(std::string_view* field) {
    const size_t end = text_.find(';', pos_);
    if (end == std::string_view::npos) return false;
    *field = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }
  // The next field, or empty when it is missing.
  std::string_view NextOrEmpty() {
    std::string_view f;
    return Next(&f) ? f : std::string_view();
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

struct CreateRequest : TableNames {
  bool temp_file = false;  // the temporary file table of an empty name (own-area mode)
  bool temporary = false;  // "T": the driver deletes the table's files on close
  bool ext_refused = false;
  uint32_t memo_type = 0;
  std::string memo_ext;
  uint32_t memo_block = 0;
  std::vector<rdd::FieldSpec> fields;
  uint64_t record_size = 0;
  uint32_t client_area = 0;
  std::string codepage;
  std::string date_format;
};

// A table without a directory part goes into the thread's SET DEFAULT directory (which the
// session settings keep under the data directory). A directory that leads outside the data
// directory is not used.
void ApplyDefaultDirectory(CreateRequest* r) {
  if (r->mem || r->temp_file || r->name.find('/') != std::string::npos) return;
  const runtime::Value v = runtime::Thread().sets.Get(runtime::kSetDefault);
  if (!v.IsString() || v.Str().empty()) return;
  std::string dir(v.Str().substr(0, kPathBuf - 1));
  if (dir.back() != '/' && dir.back() != '\\') dir.push_back('/');
  const std::string path = dir + r->name;
  if (path.size() >= kPathBuf || rilo_HasDotDot(path) || !rilo_PathInsideData(path.c_str())) return;
  char name[kPathBuf];
  std::snprintf(name, sizeof name, "%s", path.c_str());
  rilo_StripDataPath(name);
  if (!name[0]) return;
  std::snprintf(r->path, sizeof r->path, "%s", path.c_str());
  r->name = name;
}

// The field list: count, then four sub-fields per field, every one present in the bytes
// received and within the DBF limits.
bool ParseFieldList(FieldCursor& c, uint32_t count, CreateRequest* r) {
  r->fields.reserve(count < 4096 ? count : 4096);
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view name, type, len, dec;
    if (!c.Next(&name) || !c.Next(&type) || !c.Next(&len) || !c.Next(&dec)) return false;
    uint32_t n_len = 0, n_dec = 0;
    if (type.empty() || (!len.empty() && !rilo_ParseDecimal(len, &n_len)) ||
        (!dec.empty() && !rilo_ParseDecimal(dec, &n_dec)))
      return false;
    if (n_len > kMaxFieldLen || n_dec > kMaxFieldDec) return false;
    rdd::FieldSpec f;
    f.name = std::string(name);
    f.type = type[0];
    f.len = static_cast<uint16_t>(n_len);
    f.dec = static_cast<uint16_t>(n_dec);
    r->record_size += n_len;
    r->fields.push_back(std::move(f));
  }
  return true;
}

// Steps 3 to 9: the names, memo settings, field list, area number, codepage, date format and
// temporary flag. The refusal answer, or empty.
std::string_view ParseCreate(USERSTRU* user, std::string_view text, CreateRequest* r) {
  FieldCursor c(text);
  std::string_view file, alias, driver, rest;
  if (!c.Next(&file) || !c.Next(&alias) || !c.Next(&driver) || driver.size() < 2)
    return kAnsBadParams;
  const TablesConfig& cfg = rilo_TablesConfig();
  if (file.empty()) {
    if (!cfg.own_areas) return kAnsBadParams;
    file = "tempfile.dbf";
    r->temp_file = true;
  }
  if (std::string_view refusal = rilo_TableNamesOf(user, file, alias, driver, r); !refusal.empty())
    return refusal;
  const size_t dot = r->name.find_last_of('.');
  if (!rilo_Options().any_ext &&
      (dot == std::string::npos || strcasecmp(r->name.c_str() + dot, ".dbf") != 0))
    r->ext_refused = true;
  ApplyDefaultDirectory(r);

  std::string_view memo_type, memo_ext, memo_block, count_field;
  if (!c.Next(&memo_type) || !c.Next(&memo_ext) || !c.Next(&memo_block) || !c.Next(&count_field))
    return kAnsBadParams;
  uint32_t count = 0;
  if ((!memo_type.empty() && !rilo_ParseDecimal(memo_type, &r->memo_type)) ||
      (!memo_block.empty() && !rilo_ParseDecimal(memo_block, &r->memo_block)) ||
      !rilo_ParseDecimal(count_field, &count) || count > 0xFFFF)
    return kAnsBadParams;
  if (r->memo_type > static_cast<uint32_t>(rdd::MemoType::kSmt)) return kAnsBadParams;
  if (!memo_ext.empty() && memo_ext[0] == '.') {
    // The extension goes onto the table's name: it may not lead the memo file elsewhere.
    if (memo_ext.find_first_of("/\\") != std::string_view::npos || memo_ext.find('\0') != std::string_view::npos)
      return kAnsBadParams;
    r->memo_ext = std::string(memo_ext);
  }
  if (!ParseFieldList(c, count, r)) return kAnsBadParams;
  if (r->record_size > 65534 || r->fields.size() > 2047) {
    rilo_WriteUserLog(user, -1,
                      "ERROR rilo_CreateTable DBF %s oversized: record size %lu, fields %lu",
                      r->name.c_str(), static_cast<unsigned long>(r->record_size),
                      static_cast<unsigned long>(r->fields.size()));
  }

  (void)c.NextOrEmpty();  // the empty field after the last field's decimals
  std::string_view area, codepage, date_format, temp;
  if (c.Next(&area) && !area.empty() && !rilo_ParseDecimal(area, &r->client_area))
    r->client_area = 0;
  codepage = c.NextOrEmpty();
  if (!codepage.empty() && runtime::cdp::FindCodepage(codepage))
    r->codepage = std::string(codepage);
  if (c.Next(&date_format)) {
    r->date_format = std::string(date_format);
    r->temporary = c.Next(&temp) && temp == "T";
  }
  rilo_ApplyDateFormat(user, r->date_format, kHandler);

  if (r->fields.empty() || !r->path[0]) return kAnsBadParams;
  if (cfg.own_areas && !r->mem) {
    if (r->client_area == 0 || r->client_area > rdd::AreaTable::kMaxAreas) return kAnsBadParams;
    // Creating into an area number the connection uses would replace the table open there.
    if (rilo_FindArea(user, r->client_area) || Areas().Get(static_cast<uint16_t>(r->client_area))) {
      rilo_WriteUserLog(user, -1, "ERROR rilo_CreateTable work area %lu already in use",
                        static_cast<unsigned long>(r->client_area));
      return kAnsBadParams;
    }
  }
  return {};
}

// The driver with the request's memo settings in place of its defaults.
rdd::DriverInfo DriverFor(const rdd::DriverInfo& base, const CreateRequest& r) {
  rdd::DriverInfo d = base;
  if (r.memo_type) d.memo_type = static_cast<rdd::MemoType>(r.memo_type);
  if (r.memo_block) d.memo_block_size = r.memo_block;
  return d;
}

// Deletes a production bag left behind by an earlier table of the same name, before the new
// table is opened (the runtime would otherwise take its tags as the new table's).
void DropStaleBag(USERSTRU* user, const CreateRequest& r, const rdd::DriverInfo& driver) {
  const rdd::IndexFormat* fmt =
      driver.index_format.empty() ? nullptr : rdd::FindIndexFormat(driver.index_format);
  if (!fmt || !rdd::StructuralOrders(driver)) return;
  std::string bag = r.name;
  const size_t dot = bag.find_last_of('.');
  if (dot != std::string::npos && bag.find('/', dot) == std::string::npos) bag.resize(dot);
  bag += fmt->extension;
  char path[kPathBuf];
  if (rilo_MakeServerPath(bag, path) <= 0 || !rilo_TableFileExists(path)) return;
  if (rilo_BagInUse(rilo_FileIdentity(path))) return;
  const bool ok = runtime::io::FileSystemFor(path).Remove(path).ok();
  if (rilo_TablesDebugLevel() > 1)
    rilo_WriteUserLog(user, -1, "DEBUG rilo_CreateTable %s %s to drop old index: %s",
                      r.name.c_str(), ok ? "success" : "FAIL", bag.c_str());
}

// A unique file in the system's temporary directory for the temporary file table; empty when
// none can be made.
std::string MakeTempFile() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
  if (dir.back() != '/') dir.push_back('/');
  std::string tmpl = dir + "rilo-temp-XXXXXX.dbf";
  if (tmpl.size() >= kPathBuf) return {};
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = ::mkstemps(buf.data(), 4);
  if (fd < 0) return {};
  ::close(fd);
  return std::string(buf.data());
}

// Creates the table and opens it exclusively into the calling thread's area table.
rdd::DbStatus CreateAndOpen(USERSTRU* user, const CreateRequest& r, const rdd::DriverInfo& base,
                            const char* park, bool own_mode, uint16_t* slot) {
  const rdd::DriverInfo driver = DriverFor(base, r);
  rdd::CreateInfo ci;
  ci.file = r.temp_file ? MakeTempFile() : std::string(r.path);
  if (ci.file.empty()) return rdd::DbStatus::Make(21, 1004, driver.name, r.name, errno, 0);
  ci.fields = r.fields;
  ci.codepage = r.codepage;
  ci.memo_block_size = driver.memo_block_size;
  // Another memo extension is the driver's RDDI_MEMOEXT for this create and the open after it;
  // the table does not record it, so later opens name it again, as with the established drivers.
  ci.memo_ext = r.memo_ext;
  rdd::DbStatus st = driver.create ? driver.create(driver, ci)
                                   : rdd::DbStatus::Make(21, 1004, driver.name, r.name, 0, 0);
  if (!st.ok()) {
    if (r.temp_file) (void)::unlink(ci.file.c_str());
    return st;
  }
  if (!r.temp_file) DropStaleBag(user, r, base);
  rdd::OpenInfo oi;
  oi.file = ci.file;
  oi.alias = park;
  oi.shared = false;
  oi.read_only = false;
  oi.codepage = r.codepage;
  oi.lock_scheme = rilo_LockSchemeFor(r.driver);
  oi.temporary = r.temp_file || r.temporary;
  oi.memo_ext = r.memo_ext;
  auto opened = base.open ? base.open(base, oi)
                          : rdd::Result<std::unique_ptr<rdd::WorkArea>>(
                                rdd::DbStatus::Make(21, 1004, driver.name, r.name, 0, 0));
  if (!opened.ok()) {
    if (r.temp_file) (void)::unlink(ci.file.c_str());
    return opened.take_status();
  }
  const uint16_t at = own_mode ? static_cast<uint16_t>(r.client_area) : 0;
  auto inserted = Areas().Insert(std::move(opened).value(), at);
  if (!inserted.ok()) return inserted.take_status();
  *slot = *inserted;
  return rdd::DbStatus::Ok();
}

}  // namespace

void rilo_CreateTable(USERSTRU* user, char* text) {
  rilo_TablesAttach();
  user->bHandlerDone = 0;
  auto answer = [&](std::string_view a) {
    if (!user->bUdfRunning) rilo_SendAnswer(user, a);
  };
  std::string_view request = rilo_RequestText(user, text);
  if (request.empty() && text) request = text;
  if (rilo_BackupRefused(user)) return answer(kAnsBackupLocked);
  CreateRequest r;
  if (std::string_view refusal = ParseCreate(user, request, &r); !refusal.empty())
    return answer(refusal);
  const rdd::DriverInfo* base = rdd::FindDriver(r.driver);
  if (rilo_AreaLimitReached(user, "rilo_CreateTable")) return answer(kAnsBadParams);
  const TablesConfig& cfg = rilo_TablesConfig();
  const bool own_mode = cfg.own_areas && !r.mem;
  const bool lent = !own_mode;
  const bool memo_settings = r.memo_type || r.memo_block || !r.memo_ext.empty();
  uint32_t area_id = 0;
  int table_index = -1;
  char park[64] = {};
  uint16_t slot = 0;
  {
    TablesSection section(rilo_TablesLock());
    if (r.ext_refused) return answer(kAnsBadParams);
    const FileIdentity before = rilo_FileIdentity(r.path);
    if (!r.temp_file && rilo_FindTable(r.name.c_str(), before)) {
      rilo_WriteUserLog(user, -1,
                        "ERROR rilo_CreateTable will not overwrite table: %s in use by other",
                        r.name.c_str());
      return rilo_AnswerTableFailure(user, "-004", ":21-1023-0-0", r.name);
    }
    const RegistryCounts counts = rilo_RegistryCounts();
    if (counts.uiTablesOpen >= cfg.max_tables) {
      rilo_WriteLog(-1,
                    "ERROR rilo_CreateTable configured maximum tables %d exceeded (active: %d "
                    "file: %s)",
                    static_cast<int>(cfg.max_tables), static_cast<int>(counts.uiTablesOpen),
                    r.name.c_str());
      return rilo_AnswerTableFailure(user, "-004", ":21-1004-0-0", r.name);
    }
    area_id = rilo_NewTableAreaID(lent, r.mem, r.client_area, r.alias, park);
    rdd::DbStatus st = base ? CreateAndOpen(user, r, *base, park, own_mode, &slot)
                            : rdd::DbStatus::Make(21, 1004, r.driver, r.name, 0, 0);
    if (memo_settings) {
      // Memo settings apply to this create only.
      runtime::Thread().sets.Set(runtime::kSetMBlockSize, runtime::Value::Integer(0));
      runtime::Thread().sets.Set(runtime::kSetMFileExt, runtime::Value::String(""));
      if (base) (void)rdd::SetDriverMemoExt(*base, "");
    }
    if (!st.ok() || slot == 0) {
      if (lent) rilo_DelAreaID(park);
      user->ulCurAreaID = 0;
      user->pAStru = nullptr;
      return rilo_AnswerTableFailure(user, "-004", rilo_RuntimeErrorText(st, ":21-1004-0-0"),
                                     r.name);
    }
    rdd::WorkArea* wa = Areas().Get(slot);
    const rdd::TableInfo info = wa->Info();
    // The temporary file table is known by the full path the driver reports.
    const std::string name = r.temp_file ? info.file : r.name;
    const FileIdentity identity = rilo_FileIdentity(info.file.c_str());
    table_index = rilo_InitTable(area_id, name.c_str(), r.driver.c_str(), false, park, false,
                                 r.codepage.empty() ? nullptr : r.codepage.c_str(),
                                 rilo_ShapeOf(wa), identity);
    if (table_index < 0) {
      if (lent) rilo_DelAreaID(park);
      (void)Areas().CloseArea(slot);
      return answer(kAnsFailed);
    }
    TABLESTRU* t = rilo_TableAt(static_cast<uint32_t>(table_index));
    t->bTemporary = (r.temp_file || r.temporary) ? 1 : 0;
    rilo_InstallTrigger(user, t, kHandler);
  }
  if (!r.client_area) r.client_area = slot;
  AREASTRU* area =
      rilo_InitArea(user, table_index, area_id, r.alias,
                    rilo_TableAt(static_cast<uint32_t>(table_index))->szParkAlias, r.client_area);
  rdd::WorkArea* wa = Areas().Get(slot);
  rilo_NoteDriver(user, r);
  // Temporary and "mem:" tables leave no journal record and no audit line.
  if (!r.temp_file && !r.temporary && !r.mem) {
    if (rilo_ActionProtocolOn())
      (void)rilo_ActionProtocol(user, area, kActCreate, request.data(),
                                static_cast<uint32_t>(request.size()));
    if (rilo_AuditOn()) rilo_AuditAction(user, area, wa, kActCreate, {});
  }
  user->bHandlerDone = 1;
  if (user->bUdfRunning) return;
  std::string out = rilo_TableAnswerHead(area, wa, r.ntx);
  answer(rilo_AppendCurrentRecord(user, area, wa, out) ? std::string_view(out) : kAnsNotNow);
}

}  // namespace rilo::server

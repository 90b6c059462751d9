/*
 * Opens, closes and drops tables while keeping the connection's area list, the shared table
 * registry and the thread's runtime work areas in step. An open checks the request, then inside
 * the tables section joins a registered table or opens and registers a new one; the area record
 * and answer follow outside it. In own-area mode the client's number is the runtime slot, while a
 * lent table is found by its park alias. Closing gives back one use, and the last use closes the
 * work area. Handlers send no answer while bUdfRunning is set.
 */
#include "server/tables/requests/table_requests.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/io/file.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_pool.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/driver_registry.h"
#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/locks/backup_lock.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/requests/lock_requests.h"
#include "server/tables/paths/open_files_check.h"
#include "server/tables/orders/order_faults.h"
#include "server/tables/orders/order_list.h"
#include "server/tables/records/record_encoding.h"
#include "server/tables/paths/search_path.h"
#include "server/tables/paths/server_path.h"
#include "server/tables/table_journal.h"
#include "server/tables/tables_config.h"
#include "server/tables/table_steps.h"
#include "server/tables/tables_plugin.h"
#include "server/tables/areas/work_area_view.h"

namespace rilo::server {

namespace rdd = runtime::rdd;

namespace {

constexpr int kMaxFields = 8;

rdd::AreaTable& Areas() { return rdd::AreaTable::ForThread(); }

// Removes a table, memo or index file ("mem:" files included).
bool RemoveFile(const char* path) {
  return runtime::io::FileSystemFor(path).Remove(path).ok();
}

// Ends an open that failed after the work area was put into the thread's table.
void CloseNewArea(uint16_t slot) {
  // Slot 0 means that no work area was inserted, so there is nothing to close.
  if (slot) (void)Areas().CloseArea(slot);
}

// The parsed open request: the names come from TableNames, the flags, code page, area number and
// date format from the fields after them.
struct OpenRequest : TableNames {
  bool shared = false, readonly = false;
  std::string codepage;
  uint32_t client_area = 0;
  std::string date_format;  // field 7, empty when not sent
};

// Steps 3 to 10 of the open request: the names, alias, flags, driver and area number.
std::string_view ParseOpen(USERSTRU* user, std::string_view text, OpenRequest* r) {
  // The views in f point into text, so what must outlive the request is copied into r. An empty
  // return means accepted; otherwise the returned text is the refusal to send.
  std::string_view f[kMaxFields];
  int n = rilo_TableFields(text, f, kMaxFields);
  // Five fields are the least an open needs, and the third must hold two flag letters: "TF" asks
  // for shared and writable, "FT" for exclusive and read-only.
  if (n < 5 || text.empty() || f[2].size() < 2) return kAnsBadParams;
  if (std::string_view refusal = rilo_TableNamesOf(user, f[0], f[1], f[4], r); !refusal.empty())
    return refusal;
  // The search may replace both the name and the path, so it has to run before the file identity
  // and the registry lookup use them.
  if (!r->mem && !rilo_TableFileExists(r->path)) (void)rilo_FindAlongSearchPath(&r->name, r->path);
  r->shared = f[2][0] == 'T';
  r->readonly = f[2][1] == 'T';
  r->codepage = std::string(f[3]);
  if (n > 5 && !f[5].empty()) {
    auto [p, ec] = std::from_chars(f[5].data(), f[5].data() + f[5].size(), r->client_area);
    // An unreadable number becomes 0, which own-area mode refuses later and the lent mode replaces
    // by the slot.
    if (ec != std::errc()) r->client_area = 0;
  }
  if (n > 6) {
    r->date_format = std::string(f[6]);
  } else if (n == 6) {
    // The last field may come without its ";".
    size_t end = 0;
    // Steps past six separators: in "a;b;c;d;e;7;DD/MM" the sixth pass leaves end at the first
    // "D", so the rest is the date format.
    for (int i = 0; i < 6; ++i) end = text.find(';', end) + 1;
    r->date_format = std::string(text.substr(end));
    while (!r->date_format.empty() && r->date_format.back() == '\0') r->date_format.pop_back();
  }
  return {};
}

// Joins the head, the field list, the order list and the current record in that order. *ok takes
// the result of the record step, and the caller sends the text only when it is true.
std::string BuildOpenAnswer(USERSTRU* user, AREASTRU* area, rdd::WorkArea* wa, const OpenRequest& r,
                            bool* ok) {
  WorkAreaView view(wa);
  std::string out = rilo_TableAnswerHead(area, wa, r.ntx);
  const uint16_t fields = wa->FieldCount();
  out += std::to_string(fields);
  out.push_back(';');
  for (uint16_t i = 0; i < fields; ++i) {
    const rdd::FieldSpec& f = wa->Field(i);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s;%c;%u;%u;", f.name.c_str(), f.type, f.len, f.dec);
    out += buf;
  }
  // Stands for an empty order list when the driver opens no production bag or the thread's
  // automatic open setting is off.
  std::string orders = "0;";
  if (view.DriverOpensProductionBag() &&
      runtime::Thread().sets.Get(runtime::kSetAutOpen).AsLogical()) {
    // The bag name is the table name with its extension exchanged: "cust.dbf" with index format
    // "cdx" gives "cust.cdx".
    std::string bag = area->pTStru->szTable;
    size_t dot = bag.find_last_of('.');
    if (dot != std::string::npos) bag.resize(dot);
    bag += "." + wa->Driver().index_format;
    orders = rilo_IndexesInfo(user->iUserStru, area, bag, view);
  }
  out += orders;
  *ok = rilo_AppendCurrentRecord(user, area, wa, out);
  return out;
}

}  // namespace

std::string_view rilo_RequestText(const USERSTRU* user, const char* text) noexcept {
  const char* start = reinterpret_cast<const char*>(user->pBuffer);
  // Accepts a pointer from the buffer's start up to and including its received end, where the view
  // is empty. With 20 bytes received and text at offset 5 the view holds 15 bytes, zero bytes
  // included.
  if (!start || text < start || text > start + user->ulRecvLen) return {};
  return std::string_view(text, static_cast<size_t>(start + user->ulRecvLen - text));
}

void rilo_OpenTable(USERSTRU* user, char* text) {
  rilo_TablesAttach();
  user->bHandlerDone = 0;
  std::string_view request = rilo_RequestText(user, text);
  // Text that lies outside the receive buffer has no known length and is read as a zero-terminated
  // string.
  if (request.empty() && text) request = text;
  if (rilo_BackupRefused(user)) {
    if (!user->bUdfRunning) rilo_SendAnswer(user, kAnsBackupLocked);
    return;
  }
  OpenRequest r;
  if (std::string_view refusal = ParseOpen(user, request, &r); !refusal.empty()) {
    if (!user->bUdfRunning) rilo_SendAnswer(user, refusal);
    return;
  }
  rilo_ApplyDateFormat(user, r.date_format, "rilo_OpenTable");
  if (rilo_AreaLimitReached(user, "rilo_OpenTable")) {
    if (!user->bUdfRunning) rilo_SendAnswer(user, kAnsBadParams);
    return;
  }
  const TablesConfig& cfg = rilo_TablesConfig();
  // A "mem:" table is lent even when the server is set to own areas, so the mode is decided per
  // request and not by the setting alone.
  const bool own_mode = cfg.own_areas && !r.mem;
  const bool lent = !own_mode;
  // In own-area mode the client's number becomes the runtime slot, so 0 and numbers beyond the
  // table are refused before anything is opened.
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
    // Held from the registry lookup to the registration, so that two connections opening the same
    // file cannot both find it absent and register it twice. The early returns below leave the
    // section through its destructor.
    TablesSection section(rilo_TablesLock());
    const RegistryCounts counts = rilo_RegistryCounts();
    // Asked just before a new table entry is made; joining an entry that exists does not raise the
    // count. With a maximum of 100, the open that finds 100 tables is refused.
    auto over_max = [&] {
      if (counts.uiTablesOpen < cfg.max_tables) return false;
      rilo_WriteLog(-1,
                    "ERROR: rilo_Opentable configured maximum tables %d exceeded (active: %d "
                    "file: %s)",
                    static_cast<int>(cfg.max_tables), static_cast<int>(counts.uiTablesOpen),
                    r.name.c_str());
      return true;
    };
    // In own-area mode there is no joining: each open makes its own runtime area and its own
    // registry entry, even for a file that is already registered.
    TABLESTRU* found = own_mode ? nullptr : rilo_FindTable(r.name.c_str(), identity);
    if (found) {
      AREASTRU* same = nullptr;
      int other_alias = 0;
      bool file_open_here = false;
      if (user->AreasList) {
        const uint32_t hash = rilo_TablesNameHash(r.alias);
        // One walk answers three questions: whether the file is open here, whether it is open
        // under this alias, and how many other files use the alias. The hash is compared first to
        // spare most string comparisons.
        rilo_ListWalk(user->AreasList, [&](void* item) {
          auto* a = static_cast<AREASTRU*>(item);
          const bool same_file = a->pTStru && a->pTStru->pGlobe == found->pGlobe;
          if (same_file) file_open_here = true;
          if (a->ulAliasHash == hash && strcasecmp(a->szAlias, r.alias.c_str()) == 0) {
            // Same file and same alias settles the refusal, so the walk stops here and other_alias
            // may be incomplete.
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
      // One area with this alias on another file lets the open go on; two or more refuse it.
      if (other_alias > 1) {
        rilo_WriteUserLog(user, -1, "ERROR ALIAS %s used more than once", r.alias.c_str());
        rilo_WriteUserLog(user, -1, "ERROR rilo_Opentable same alias: %s for same %s",
                          r.alias.c_str(), r.path);
        if (!user->bUdfRunning) rilo_SendAnswer(user, kAnsUnknown);
        return;
      }
      if (file_open_here) {
        // A second area on a file this connection already has open needs a shared request, and
        // besides that a shared entry or a setting that permits sharing.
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
      // Both sides must agree to share: an exclusive entry refuses a shared request, and a shared
      // entry refuses an exclusive one.
      if (!(found->bShared && r.shared)) {
        rilo_AnswerTableFailure(user, "-004", ":21-1023-0-0", r.name);
        return;
      }
      if (!rilo_CodepageMatches(found->pGlobe, r.codepage)) {
        rilo_AnswerTableFailure(user, "-004", ":21-1055-0-0", r.name);
        return;
      }
      // This count is what rilo_CloseArea takes down again; the work area stays open until it
      // reaches 0. slot remains 0 on this path, which tells the steps after the section that the
      // table was joined.
      ++found->uiAreas;
      area_id = found->nAreaID;
      table_index = static_cast<uint32_t>(rilo_TableIndex(found));
    } else {
      if (over_max()) {
        if (!user->bUdfRunning) rilo_SendAnswer(user, kAnsBadParams);
        return;
      }
      // park becomes the alias under which the runtime knows the area, apart from the client's
      // alias in r.alias. From here a failing lent open must give the id back with rilo_DelAreaID.
      area_id = rilo_NewTableAreaID(lent, r.mem, r.client_area, r.alias, park);
      rdd::OpenInfo info;
      info.file = r.path;
      info.alias = park;
      info.codepage = r.codepage;
      // With both settings off the runtime opens the file exclusive and writable whatever the
      // client sent, so "TT" gives shared false and read_only false. The connections then share
      // that one work area by lending.
      const bool honour = cfg.own_areas || cfg.share_tables;
      info.shared = honour ? (r.shared && !r.mem) : false;
      info.read_only = honour ? r.readonly : false;
      info.lock_scheme = rilo_LockSchemeFor(r.driver);
      // Cleared first, since a flag left from an earlier open would make the failure below look
      // like a sharing refusal.
      runtime::Thread().neterr = false;
      auto opened = rdd::OpenTable(r.driver, info);
      rdd::DbStatus failure;
      if (opened.ok()) {
        // Own-area mode demands the client's slot; the lent mode passes 0 and takes the slot that
        // Insert returns.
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
        if (lent) rilo_DelAreaID(park);
        user->ulCurAreaID = 0;
        user->pAStru = nullptr;
        // A sharing refusal, known by system code 32 or by neterr, is answered "-004"; any other
        // failure to open is answered "-003".
        const bool sharing = failure.os_code() == 32 || runtime::Thread().neterr;
        rilo_AnswerTableFailure(user, sharing ? "-004" : "-003",
                      rilo_RuntimeErrorText(failure, sharing ? ":21-1023-0-0" : ":21-1001-0-0"), r.name);
        return;
      }
      // Asked when this open is meant to be exclusive: a lent table without shared tables, or a
      // request that is not shared. The area is already open by now, so a collision has to close
      // it and give back the id.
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
        rilo_AnswerTableFailure(user, "-004", ":21-1023-0-0", r.name);
        return;
      }
      rdd::WorkArea* wa = Areas().Get(slot);
      // rilo_InitArea below stores a client area number, so a lent open without one uses the slot.
      if (!r.client_area) r.client_area = slot;
      const TableShape shape = rilo_ShapeOf(wa);
      int index =
          rilo_InitTable(area_id, r.name.c_str(), r.driver.c_str(), r.shared, park, r.readonly,
                         r.codepage.empty() ? nullptr : r.codepage.c_str(), shape, identity);
      // Without a registry entry nothing would ever close the new area, so both the area and the
      // lent id are given back here.
      if (index < 0) {
        if (lent) rilo_DelAreaID(park);
        CloseNewArea(slot);
        if (!user->bUdfRunning) rilo_SendAnswer(user, kAnsFailed);
        return;
      }
      TABLESTRU* t = rilo_TableAt(static_cast<uint32_t>(index));
      // The first own-area user of a file is not compared. A later one is, because the file's
      // shared record may already carry another code page; a refusal then undoes both the area and
      // the registration.
      if (!(own_mode && t->pGlobe->uiUsers == 1) && !rilo_CodepageMatches(t->pGlobe, r.codepage)) {
        CloseNewArea(slot);
        rilo_FreeTable(t);
        rilo_AnswerTableFailure(user, "-004", ":21-1055-0-0", r.name);
        return;
      }
      rilo_InstallTrigger(user, t, "rilo_OpenTable");
      // The first area on the file: indexes left behind by a crash or by a program that wrote
      // the table without them are said in the log.
      if (t->pGlobe->uiUsers == 1) rilo_LogOrderFaults(t->szTable, wa);
      table_index = static_cast<uint32_t>(index);
    }
  }
  // The park alias is passed when the table was opened just now; a joined table passes null.
  AREASTRU* area =
      rilo_InitArea(user, static_cast<int>(table_index), area_id, r.alias,
                    slot ? rilo_TableAt(table_index)->szParkAlias : nullptr, r.client_area);
  if (!slot) {
    // A lent table this connection may already use under another alias: the new area takes
    // the parked work area, not the older area with the same id (which would keep it held).
    user->ulCurAreaID = area_id;
    user->pAStru = area;
  }
  // A new area is in this thread's table already. A joined one may be parked or held by another
  // thread and has to be fetched by rilo_SelectArea.
  rdd::WorkArea* wa = slot ? Areas().Get(slot) : rilo_SelectArea(user, area_id);
  if (!wa) {
    if (!user->bUdfRunning) rilo_SendAnswer(user, kAnsUnknown);
    return;
  }
  user->ulCurAreaID = area_id;
  user->pAStru = area;
  rilo_NoteDriver(user, r);
  // From here the open counts as done. A failure to read the current record changes the answer
  // below but leaves the table open.
  user->bHandlerDone = 1;
  if (user->bUdfRunning) return;
  bool ok = false;
  std::string answer = BuildOpenAnswer(user, area, wa, r, &ok);
  rilo_SendAnswer(user, ok ? std::string_view(answer) : kAnsNotNow);
}

namespace {
// Whether the table trigger of the area's work area is running on this thread: the driver
// operation that fired it goes on with the area (and this connection's records) afterwards.
bool TriggerRunning(AREASTRU* area) {
  // An own area need not be held to be found: its id is its slot number in this thread's table, so
  // it is looked up there.
  rdd::WorkArea* wa = rilo_HeldWorkArea(area);
  if (!wa && !rilo_AreaIsLent(area) && area->nAreaID <= rdd::AreaTable::kMaxAreas)
    wa = Areas().Get(static_cast<uint16_t>(area->nAreaID));
  return wa && wa->Trigger().Running();
}
}  // namespace

// Returns 1 when closed and 0 on a failed step. Except for a running trigger, the area leaves the
// connection's list even with result 0, so callers must not use the pointer afterwards.
int rilo_CloseArea(USERSTRU* user, AREASTRU* area) {
  if (TriggerRunning(area)) return 0;  // closed later, when its trigger has returned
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
      // With three areas on the entry, the first two closes take the count to 2 and 1 and just
      // give back locks and orders; the third reaches 0 and closes the work area.
      if (table->uiAreas <= 0) {
        if (!wa && !rilo_AreaIsLent(area) && area->nAreaID <= rdd::AreaTable::kMaxAreas)
          wa = Areas().Get(static_cast<uint16_t>(area->nAreaID));
        uint16_t slot = 0;
        if (wa) {
          // A lent area's id is no slot number, so its slot is looked up by the park alias; an own
          // area's id is the slot.
          slot = rilo_AreaIsLent(area) ? Areas().FindAlias(table->szParkAlias)
                                       : static_cast<uint16_t>(area->nAreaID);
        }
        // Closing the work area ends its file lock; the flag shared by the file's users goes
        // with it (and only then: another connection's table may hold it).
        if (area->bLocked && table->pGlobe) table->pGlobe->bLocked = 0;
        area->bLocked = 0;
        rilo_ReleaseOrders(area);
        if (slot) {
          (void)Areas().CloseArea(slot);
        } else {
          result = 0;
        }
        // Freed after the close, because the park alias and the shared lock flag above are read
        // from this entry.
        rilo_FreeTable(table);
      } else {
        // The work area is shared: give back only this connection's record and file locks.
        if (wa) {
          rilo_UnlockAll(area, false, wa);
        } else {
          // Without the work area there are no runtime locks to undo here, but this connection's
          // record numbers must still leave the table's list, or they would stay marked as locked.
          rilo_ListForEachNumber(&area->LocksList, [&](uint32_t recno) {
            rilo_ListRemoveLocked(&table->LocksList, recno);
            return true;
          });
        }
        if (area->bLocked && table->pGlobe) table->pGlobe->bLocked = 0;
        area->bLocked = 0;
        rilo_ReleaseOrders(area);
        // A failed detach is reported to the caller, yet the clean-up below still runs.
        if (area->bAttached && !rilo_DetachArea(user, area)) result = 0;
      }
    }
    // The management lists read other connections' areas inside the tables section: the area
    // leaves the connection's list, and its orders and filter are freed, inside it too.
    rilo_ListClear(&area->LocksList);
    // Needed for an area without a table or table name, which skipped both branches above.
    rilo_ReleaseOrders(area);
    rilo_ReleaseFilter(area);
    // Cleared before the record is deleted, so that the connection does not keep pointing at it.
    if (user->pAStru == area) {
      user->ulCurAreaID = 0;
      user->pAStru = nullptr;
    }
    if (user->uiAreasOpen) --user->uiAreasOpen;
    if (user->AreasList) rilo_ListDeleteItem(user->AreasList, area);
  }
  return result;
}

void rilo_CloseT(USERSTRU* user, char* text) {
  user->bHandlerDone = 0;
  // Text that does not start with a number gives 0, which is refused as a bad parameter.
  unsigned long id = std::strtoul(text ? text : "", nullptr, 10);
  if (id == 0) {
    if (!user->bUdfRunning) rilo_SendAnswer2(user, kAnsBadParams, 0, kCodeDelayed);
    return;
  }
  AREASTRU* area = rilo_FindArea(user, static_cast<uint32_t>(id));
  // Closing an area that is not open is answered as done, so a repeated close does no harm to the
  // client.
  if (!area) {
    if (rilo_TablesDebugLevel() > 1)
      rilo_WriteUserLog(user, -1, "DEBUG! rilo_CloseT failed to close not opened WA: %lu", id);
    if (!user->bUdfRunning) rilo_SendAnswer2(user, kAnsDone, 1, kCodeDelayed);
    user->bHandlerDone = 1;
    return;
  }
  // Copied now, since the area record may be gone when the failure is logged.
  std::string alias = area->szAlias;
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
  // Also the list position looked at next. With A, B, C and B's trigger running, A is closed at
  // position 0, B stays there and kept becomes 1, C is closed at position 1, and the next read
  // finds nothing.
  uint16_t kept = 0;  // areas that stay open (their trigger is running)
  while (auto* area = static_cast<AREASTRU*>(rilo_ListItem(user->AreasList, kept))) {
    const unsigned long id = area->nAreaID;
    const unsigned long tid = area->pTStru ? area->pTStru->nAreaID : 0;
    const std::string name = area->pTStru && area->pTStru->szTable ? area->pTStru->szTable : "";
    // A failed select is logged and the close is tried all the same, so that the record still
    // leaves the list.
    if (area->pTStru && !rilo_SelectArea(user, area->nAreaID)) {
      rilo_WriteUserLog(user, -1, "ERROR! rilo_CloseAll4Us() failed rilo_SelectArea(%lu) [%lu]: %s",
                        id, tid, name.c_str());
    }
    if (!rilo_CloseArea(user, area)) {
      rilo_WriteUserLog(user, -1, "ERROR! rilo_CloseAll4Us() failed rilo_CloseArea(%lu) [%lu]: %s",
                        id, tid, name.c_str());
      // A failed close may or may not have removed the record. The position moves on when the same
      // pointer is still there; otherwise the next area has already slid into it.
      if (rilo_ListItem(user->AreasList, kept) == area) ++kept;
    }
  }
}

void rilo_CloseAll(USERSTRU* user, char* text) {
  (void)text;
  rilo_CloseAll4Us(user);
  if (!user->bUdfRunning) rilo_SendAnswer2(user, kAnsDone, 1, kCodeDelayed);
}

namespace {

// The connection's areas on a table's file.
std::vector<AREASTRU*> AreasOn(USERSTRU* user, const TABLESTRU* table) {
  // Collected into a separate vector so that callers can close areas, which changes the list,
  // while they go through the result. Areas are matched by the file's shared record, not by table
  // entry.
  std::vector<AREASTRU*> out;
  if (!table || !user->AreasList) return out;
  rilo_ListWalk(user->AreasList, [&](void* item) {
    auto* area = static_cast<AREASTRU*>(item);
    if (area->pTStru && area->pTStru->pGlobe == table->pGlobe) out.push_back(area);
    return true;
  });
  return out;
}

// True when every work area open on the table's file belongs to this connection: the file has
// one table entry and all of its areas are the connection's.
bool OnlyThisConnectionUses(USERSTRU* user, const TABLESTRU* table) {
  if (!table || !table->pGlobe || table->pGlobe->uiUsers != 1) return false;
  const std::vector<AREASTRU*> mine = AreasOn(user, table);
  // With two areas counted on the entry, a connection that owns both passes; one that owns a
  // single area gives 1 against 2 and fails.
  return !mine.empty() && mine.size() == table->uiAreas;
}

void CloseAreasOn(USERSTRU* user, const TABLESTRU* table) {
  for (AREASTRU* area : AreasOn(user, table)) {
    if (rilo_SelectArea(user, area->nAreaID)) (void)rilo_CloseArea(user, area);
  }
}

}  // namespace

// The second field decides what is dropped: when it names an index, just that file goes and the
// table stays. The refusals are "+F;2;" for a missing file, "+F;1;" for one in use and "+F;0;"
// when the removal failed.
void rilo_Drop(USERSTRU* user, char* text) {
  rilo_TablesAttach();
  std::string_view request = rilo_RequestText(user, text);
  if (request.empty() && text) request = text;
  std::string_view f[3];
  int n = rilo_TableFields(request, f, 3);
  auto answer = [&](std::string_view a) {
    if (!user->bUdfRunning) rilo_SendAnswer(user, a);
  };
  if (n < 2 || f[0].empty()) return answer(kAnsBadParams);
  // Held until the files are gone, so that no open can slip in between the use check and the
  // removal. rilo_CloseArea enters the same section again from below, so the lock must let its
  // holder re-enter.
  TablesSection section(rilo_TablesLock());
  // The connection's driver decides the default extensions and the memo type; a driver name of two
  // characters or fewer counts as not set.
  std::string driver = std::strlen(user->szDriver) > 2           ? user->szDriver
                       : rilo_TablesConfig().default_driver == 1 ? "DBFNTX"
                                                                 : "DBFCDX";
  const rdd::DriverInfo* drv = rdd::FindDriver(driver);
  if (!drv) return answer(kAnsBadParams);
  // A "mem:" name may come with one leading separator, as the open request takes it.
  std::string_view table_field = f[0];
  if (table_field.size() > 1 && (table_field[0] == '/' || table_field[0] == '\\') &&
      rilo_IsMemName(table_field))
    table_field.remove_prefix(1);
  std::string name(table_field);
  std::string table_ext, bag_ext;
  rilo_DriverExt(driver, DriverExtKind::kTable, &table_ext);
  rilo_DriverExt(driver, DriverExtKind::kBag, &bag_ext);
  // The extension is added before the path is built, so the stem cut further down finds a dot:
  // with ".dbf", "cust" becomes "cust.dbf".
  if (!rilo_HasExtension(name)) name += table_ext;
  char table_path[kPathBuf];
  if (rilo_MakeServerPath(name, table_path) <= 0) return answer(kAnsBadParams);
  char index_path[kPathBuf] = {};
  if (!f[1].empty()) {
    std::string idx(f[1]);
    if (!rilo_HasExtension(idx)) idx += bag_ext;
    if (rilo_MakeServerPath(idx, index_path) <= 0) return answer(kAnsBadParams);
  }
  // A bare name that is not in the data directory is looked for along the search path, as
  // the open request looks for it.
  if (!index_path[0]) {
    if (!rilo_TableFileExists(table_path)) (void)rilo_FindAlongSearchPath(&name, table_path);
  } else if (!rilo_TableFileExists(index_path)) {
    std::string idx(f[1]);
    if (!rilo_HasExtension(idx)) idx += bag_ext;
    (void)rilo_FindAlongSearchPath(&idx, index_path);
  }
  const char* target = index_path[0] ? index_path : table_path;
  if (!rilo_TableFileExists(target)) return answer("+F;2;");
  // Taken after the search, because the search may have moved target's path to another directory.
  const FileIdentity id = rilo_FileIdentity(target);
  if (!index_path[0] && OnlyThisConnectionUses(user, rilo_FindTable(name.c_str(), id))) {
    // The requesting connection is the table's only user: its areas on it are closed first.
    CloseAreasOn(user, rilo_FindTable(name.c_str(), id));
  }
  // Any connection's open table or bag on this file refuses the drop, whatever its name.
  const bool in_use = index_path[0] ? rilo_BagInUse(id) || rilo_FileInUse(index_path, id)
                                    : rilo_FileInUse(name.c_str(), id);
  if (in_use) return answer("+F;1;");
  bool ok;
  if (index_path[0]) {
    ok = RemoveFile(index_path);
  } else {
    ok = RemoveFile(table_path);
    std::string stem = table_path;
    // "/data/cust.dbf" becomes "/data/cust", to which the memo and extra extensions are added.
    stem.resize(stem.find_last_of('.'));
    const char* memo_ext = drv->memo_type == rdd::MemoType::kDbt   ? ".dbt"
                           : drv->memo_type == rdd::MemoType::kFpt ? ".fpt"
                           : drv->memo_type == rdd::MemoType::kSmt ? ".smt"
                                                                   : nullptr;
    // The memo goes after the table, so a table that cannot be removed keeps its memo. A failed
    // memo removal does not change the answer.
    if (ok && memo_ext) {
      std::string memo = stem + memo_ext;
      if (rilo_TableFileExists(memo.c_str())) (void)RemoveFile(memo.c_str());
    }
    if (ok && n > 2 && !f[2].empty()) {
      std::string extra = stem + std::string(f[2]);
      const bool other = !memo_ext || strcasecmp(std::string(f[2]).c_str(), memo_ext) != 0;
      // The extra extension is joined to the stem as sent, so one with a path separator is passed
      // over: it could name a file outside the table's directory. The driver's memo extension was
      // dealt with above.
      if (other && f[2].find_first_of("/\\") == std::string_view::npos && rilo_TableFileExists(extra.c_str()))
        (void)RemoveFile(extra.c_str());
    }
  }
  if (!ok) return answer("+F;0;");
  if (rilo_TablesDebugLevel() > 20)
    rilo_WriteUserLog(user, -1, "DEBUG rilo_Drop( %s, %s )", table_path, index_path);
  if (rilo_ActionProtocolOn())
    (void)rilo_ActionProtocol(user, nullptr, kActDrop, request.data(),
                              static_cast<uint32_t>(request.size()));
  if (rilo_AuditOn()) {
    // An index is audited by the name the client sent, a table by its name after the extension and
    // search steps.
    const std::string_view dropped = index_path[0] ? f[1] : std::string_view(name);
    rilo_AuditAction(user, nullptr, nullptr, kActDrop, dropped);
  }
  user->bHandlerDone = 1;
  answer("+T;0;");
}

}  // namespace rilo::server

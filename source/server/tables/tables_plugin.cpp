/*
 * Connects the table service to the server core through function pointers. The hooks let the core
 * select, close and query work areas, release the tables at exit and fetch a line for the crash
 * report, while the command handlers send table requests to their functions. Configuration comes
 * later: rilo_TablesAttach copies the options once the core's data exists, and ReleaseTables
 * clears the mark it leaves. Both do so under the tables lock, which guards g_attached.
 */
#include "server/tables/tables_plugin.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "runtime/lang/function_table.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/db_functions.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/nsx/nsx_format.h"
#include "runtime/rdd/ntx/ntx_order.h"
#include "server/core/net/dispatcher.h"
#include "server/core/hooks.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/core/shared_data.h"
#include "server/core/user_stru.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/locks/backup_lock.h"
#include "server/tables/requests/copy_requests.h"
#include "server/tables/requests/create_requests.h"
#include "server/tables/requests/dbeval_requests.h"
#include "server/tables/requests/filter_requests.h"
#include "server/tables/requests/info_requests.h"
#include "server/tables/requests/index_requests.h"
#include "server/tables/requests/lock_requests.h"
#include "server/tables/requests/memo_requests.h"
#include "server/tables/areas/navigation.h"
#include "server/tables/requests/navigation_requests.h"
#include "server/tables/requests/order_requests.h"
#include "server/tables/requests/relation_requests.h"
#include "server/tables/paths/server_path.h"
#include "server/tables/requests/sum_requests.h"
#include "server/tables/table_registry.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/tables_config.h"
#include "server/tables/tables_log.h"
#include "server/tables/requests/transaction_requests.h"
#include "server/tables/requests/write_requests.h"

namespace rilo::server {

namespace {

// True from a completed rilo_TablesAttach until ReleaseTables; read and written under
// rilo_TablesLock.
bool g_attached = false;

// Returns how many tables were still open, so the count is read before the release. Clearing
// g_attached lets a later rilo_TablesAttach load the configuration again.
int ReleaseTables() {
  TablesSection section(rilo_TablesLock());
  int left = static_cast<int>(rilo_RegistryCounts().uiTablesOpen);
  rilo_TablesRelease();
  g_attached = false;
  return left;
}

bool SelectHook(USERSTRU* user, uint32_t area_id) {
  return rilo_SelectArea(user, area_id) != nullptr;
}

// The areas are closed before the list is freed, because closing still needs to find them.
void CloseAllHook(USERSTRU* user) {
  rilo_CloseAll4Us(user);
  rilo_FreeAreaList(user);
}

// Null when the connection has no current area; otherwise the text belongs to that area and is
// only lent to the caller.
const char* AliasHook(USERSTRU* user) { return user->pAStru ? user->pAStru->szAlias : nullptr; }

// Changes the area's read-ahead count in place; false means the connection has no area of that
// number.
bool SkipBufferHook(USERSTRU* user, uint32_t area_id, uint16_t count) {
  AREASTRU* area = rilo_FindArea(user, area_id);
  if (!area) return false;
  area->uiSkipBuf = count;
  return true;
}

}  // namespace

size_t rilo_CrashTableLine(const USERSTRU* user, char* out, size_t cap) {
  const AREASTRU* area = user->pAStru;
  const char* name = area && area->pTStru ? area->pTStru->szTable : nullptr;
  // This test also protects the cap - 1 below, which would wrap round to a huge value for a cap of
  // 0.
  if (name == nullptr || cap == 0) return 0;
  const int n = std::snprintf(out, cap, "Table: %s\n", name);
  // snprintf reports the full length even when it had to cut. "people.dbf" makes a line of 18
  // characters; with a cap of 16 the result is 15, the characters really in the buffer, and the
  // line feed is lost.
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), cap - 1);
}

// The drivers, formats and functions are registered here, but no option is read yet: the hooks
// that need the data directory call rilo_TablesAttach themselves.
void rilo_InstallTablesPlugins() {
  runtime::rdd::dbf::RegisterDbfDrivers();
  runtime::ntx::RegisterNtxFormat();
  runtime::cdx::RegisterCdxFormat();
  runtime::nsx::RegisterNsxFormat();
  // Index keys and FOR conditions call the standard functions (UPPER, DTOS...).
  auto& functions = runtime::FunctionTable::Global();
  // UPPER stands for the whole standard set: a table that already has it is left as it is, so a
  // program may register the functions beforehand. RECNO does the same for the database functions.
  if (!functions.Find("UPPER")) runtime::lib::RegisterStandardFunctions(functions);
  // Filters and conditions ask the area (DELETED(), RECNO(), EOF()...).
  if (!functions.Find("RECNO")) runtime::rdd::RegisterDbFunctions(functions);
  AreaServiceHooks& h = rilo_AreaServiceHooks();
  h.select_area = &SelectHook;
  h.detach_current_area = &rilo_DetachCurrentArea;
  h.close_all_areas = &CloseAllHook;
  h.current_alias = &AliasHook;
  h.set_skip_buffer = &SkipBufferHook;
  // The session settings map directories before the first table request may have run: the
  // data directory must be known by then.
  h.make_server_path = [](std::string_view name, char* out) {
    rilo_TablesAttach();
    return rilo_MakeServerPath(name, out);
  };
  h.strip_data_path = [](char* path) {
    rilo_TablesAttach();
    rilo_StripDataPath(path);
  };
  rilo_RegisterRecord<TABLESTRU>(RecordKind::kTable);
  rilo_RegisterRecord<GLOBESTRU>(RecordKind::kGlobe);
  rilo_RegisterRecord<AREASTRU>(RecordKind::kArea);
  rilo_RegisterRecord<INDEXSTRU>(RecordKind::kIndex);
  rilo_Hooks().release_tables = &ReleaseTables;
  rilo_Hooks().crash_table_line = &rilo_CrashTableLine;
  // Both numbers come from one RegistryCounts value, so the registry is asked once for the pair.
  rilo_Hooks().table_counts = [](int* open, int* top) {
    const RegistryCounts counts = rilo_RegistryCounts();
    *open = static_cast<int>(counts.uiTablesOpen);
    *top = static_cast<int>(counts.uiTablesTop);
  };
  rilo_InstallBackupHooks();
  // From here on rilo_TablesDebugLevel follows the server's current level, and the debug_level
  // copied by rilo_TablesAttach is no longer consulted.
  rilo_SetTablesDebugGetter([] { return rilo_DebugLevel(); });
  rilo_SetTablesLogSink([](int slot, std::string_view line) {
    // A string_view need not end in a zero byte, so the length goes along as the int that "%.*s"
    // expects. Passing the line as an argument also keeps a "%" inside it from being read as a
    // format.
    const int n = static_cast<int>(line.size());
    if (slot > 0) {
      rilo_WriteSlotLog(slot, -1, "%.*s", n, line.data());
    } else {
      rilo_WriteLog(-1, "%.*s", n, line.data());
    }
  });
}

// The key is the request's command character, and its case matters: "L" closes all areas while "l"
// locks, and "C" closes a table while "c" asks for order information.
void rilo_InstallTableRequests() {
  rilo_SetCmdHandler('O', &rilo_OpenTable);
  rilo_SetCmdHandler('C', &rilo_CloseT);
  rilo_SetCmdHandler('L', &rilo_CloseAll);
  rilo_SetCmdHandler('D', &rilo_Drop);
  rilo_SetCmdHandler('N', &rilo_CreateTable);
  rilo_SetCmdHandler('Y', &rilo_RddInfo);
  rilo_SetCmdHandler('b', &rilo_DbInfo);
  rilo_SetCmdHandler('e', &rilo_Seek);
  rilo_SetCmdHandler('s', &rilo_Skip);
  rilo_SetCmdHandler('g', &rilo_Goto);
  rilo_SetCmdHandler('y', &rilo_RecCount);
  rilo_SetCmdHandler('z', &rilo_Zap);
  rilo_SetCmdHandler('p', &rilo_Pack);
  rilo_SetCmdHandler('o', &rilo_OrdFunc);
  rilo_SetCmdHandler('d', &rilo_Scope);
  rilo_SetCmdHandler('c', &rilo_DbOrderInfo);
  rilo_SetCmdHandler('l', &rilo_Lock);
  rilo_SetCmdHandler('k', &rilo_Unlock);
  rilo_SetCmdHandler('r', &rilo_IsLocked);
  rilo_SetCmdHandler('i', &rilo_Filter);
  rilo_SetCmdHandler('w', &rilo_Relation);
  rilo_SetCmdHandler('u', &rilo_Update);
  rilo_SetCmdHandler('x', &rilo_UpdateFlush);
  rilo_SetCmdHandler('a', &rilo_Append);
  rilo_SetCmdHandler('t', &rilo_AppendFlush);
  rilo_SetCmdHandler('f', &rilo_Flush);
  rilo_SetCmdHandler('m', &rilo_MemoRequest);
  rilo_SetCmdHandler('I', &rilo_OpenIndex);
  rilo_SetCmdHandler('B', &rilo_CreateIndex);
  rilo_SetCmdHandler('j', &rilo_Sum);
  rilo_SetCmdHandler('h', &rilo_Group);
  rilo_SetCmdHandler('T', &rilo_Transaction);
  rilo_SetCmdHandler('{', &rilo_Transition);
  rilo_SetCmdHandler('q', &rilo_Sort);
  rilo_SetCmdHandler('v', &rilo_Dbeval);
}

// Cheap to call repeatedly: after the first success it returns at the g_attached test.
void rilo_TablesAttach() {
  TablesSection section(rilo_TablesLock());
  // Before the core's data exists nothing is marked as attached, so the next call tries again.
  if (g_attached || !rilo_DataCreated()) return;
  const AppOptions& o = rilo_Options();
  TablesConfig cfg;
  cfg.data_path = o.data_path;
  cfg.own_areas = o.no_save_wa;
  cfg.share_tables = o.share;
  cfg.lower_path = o.lower;
  cfg.max_tables = o.tables_max;
  cfg.max_areas = static_cast<uint32_t>(o.max_areas);
  cfg.cache_records = o.cache_records;
  cfg.default_driver = o.driver;
  cfg.debug_level = rilo_DebugLevel();
  cfg.smb_server = o.smb_server;
  cfg.smb_path = o.smb_path;
  rilo_SetTablesConfig(cfg);
  // The shared arrays are handed over only when both exist. The configuration is in force either
  // way.
  if (rilo_Tables() && rilo_Globes())
    rilo_TablesUseShared(rilo_Tables(), rilo_Globes(), rilo_TablesCount());
  g_attached = true;
}

}  // namespace rilo::server

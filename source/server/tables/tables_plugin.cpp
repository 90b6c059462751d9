#include "server/tables/tables_plugin.h"

#include <string>

#include "server/core/hooks.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/core/shared_data.h"
#include "server/tables/table_registry.h"
#include "server/tables/tables_config.h"
#include "server/tables/tables_log.h"

namespace rilo::server {

namespace {

bool g_attached = false;

int ReleaseTables() {
  TablesSection section(rilo_TablesLock());
  int left = static_cast<int>(rilo_RegistryCounts().uiTablesOpen);
  rilo_TablesRelease();
  g_attached = false;
  return left;
}

}  // namespace

void rilo_InstallTablesPlugins() {
  rilo_RegisterRecord<TABLESTRU>(RecordKind::kTable);
  rilo_RegisterRecord<GLOBESTRU>(RecordKind::kGlobe);
  rilo_RegisterRecord<AREASTRU>(RecordKind::kArea);
  rilo_RegisterRecord<INDEXSTRU>(RecordKind::kIndex);
  rilo_Hooks().release_tables = &ReleaseTables;
  rilo_SetTablesDebugGetter([] { return rilo_DebugLevel(); });
  rilo_SetTablesLogSink([](int slot, std::string_view line) {
    const int n = static_cast<int>(line.size());
    if (slot > 0) {
      rilo_WriteSlotLog(slot, -1, "%.*s", n, line.data());
    } else {
      rilo_WriteLog(-1, "%.*s", n, line.data());
    }
  });
}

void rilo_TablesAttach() {
  TablesSection section(rilo_TablesLock());
  if (g_attached || !rilo_DataCreated()) return;
  const AppOptions& o = rilo_Options();
  TablesConfig cfg;
  cfg.data_path = o.data_path;
  cfg.own_areas = o.no_save_wa;
  cfg.share_tables = o.share;
  cfg.lower_path = o.lower;
  cfg.max_tables = o.tables_max;
  cfg.cache_records = o.cache_records;
  cfg.default_driver = o.driver;
  cfg.debug_level = rilo_DebugLevel();
  rilo_SetTablesConfig(cfg);
  if (rilo_Tables() && rilo_Globes())
    rilo_TablesUseShared(rilo_Tables(), rilo_Globes(), rilo_TablesCount());
  g_attached = true;
}

}  // namespace rilo::server

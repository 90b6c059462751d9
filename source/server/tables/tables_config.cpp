/*
 * Holds the one TablesConfig of the process and an optional live source for the debug level that
 * takes precedence over the stored value.
 */
#include "server/tables/tables_config.h"

namespace rilo::server {

namespace {
TablesConfig& Config() {
  static TablesConfig config;
  return config;
}
}  // namespace

namespace {
int (*g_debug_getter)() = nullptr;
}  // namespace

int rilo_TablesDebugLevel() noexcept {
  return g_debug_getter ? g_debug_getter() : Config().debug_level;
}

void rilo_SetTablesDebugGetter(int (*getter)()) noexcept { g_debug_getter = getter; }

const TablesConfig& rilo_TablesConfig() noexcept { return Config(); }

void rilo_SetTablesConfig(const TablesConfig& config) {
  // The root directory stays "/", while "/srv/data//" is stored as "/srv/data".
  TablesConfig copy = config;
  while (copy.data_path.size() > 1 && copy.data_path.back() == '/') copy.data_path.pop_back();
  Config() = copy;
}

}  // namespace rilo::server

#include "server/tables/tables_config.h"

namespace rilo::server {

namespace {
TablesConfig& Config() {
  static TablesConfig config;
  return config;
}
}  // namespace

const TablesConfig& rilo_TablesConfig() noexcept { return Config(); }

void rilo_SetTablesConfig(const TablesConfig& config) {
  TablesConfig copy = config;
  while (copy.data_path.size() > 1 && copy.data_path.back() == '/') copy.data_path.pop_back();
  Config() = copy;
}

}  // namespace rilo::server

/*
 * Holds one process-wide set of network secrets, starting with the built-in defaults.
 */
#include "server/core/net_settings.h"

#include "common/wire_keys.h"

namespace rilo::server {
namespace {

NetSettings& Store() {
  static NetSettings s{std::string(common::kDefaultInternalPassword),
                       std::string(common::kDefaultUsersFileKey)};
  return s;
}

}  // namespace

// Returns the live object, so a reference kept by a caller shows later changes.
const NetSettings& rilo_NetSettings() { return Store(); }

void rilo_SetNetSettings(NetSettings settings) {
  // An empty field means "use the default", not "keep the current value".
  if (settings.internal_password.empty())
    settings.internal_password = std::string(common::kDefaultInternalPassword);
  if (settings.users_file_key.empty())
    settings.users_file_key = std::string(common::kDefaultUsersFileKey);
  Store() = std::move(settings);
}

}  // namespace rilo::server

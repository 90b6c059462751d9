// The registration list: each part of the server that fills entries of the hook table adds one
// call here to its own installer. Parts not yet present leave their entries null, and the steps
// they back are skipped.
#include "server/core/core_functions.h"
#include "server/core/hooks.h"

namespace rilo::server {

CoreHooks& rilo_Hooks() noexcept {
  static CoreHooks hooks;
  return hooks;
}

void rilo_InstallPlugins() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // Installers of the connection records, users file, module and journal go here, before the
  // runtime's own entries, which only fill what is still empty.
  rilo_InstallRuntimeHooks();
  rilo_RegisterCoreFunctions();
}

}  // namespace rilo::server

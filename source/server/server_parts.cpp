/*
 * Runs the installers of the server's parts in one fixed sequence, at most once per process,
 * before the core starts.
 */
#include "server/server_parts.h"

#include "server/functions/admin_requests.h"
#include "server/functions/file_requests.h"
#include "server/functions/management_requests.h"
#include "server/functions/udf_requests.h"
#include "server/functions/variables.h"
#include "server/journal/journal.h"
#include "server/tables/tables_plugin.h"

namespace rilo::server {

void rilo_InstallServerParts() {
  static bool installed = false;
  if (installed) return;
  // Set ahead of the installers, so a repeated call, even from inside one of them, returns at
  // once.
  installed = true;
  // One installer per part; the server-side functions' installer joins here.
  rilo_InstallJournal();
  rilo_InstallTablesPlugins();
  rilo_InstallTableRequests();
  rilo_InstallAdminRequests();
  rilo_InstallServerFunctions();
  rilo_InstallManagementRequests();
  rilo_InstallUdfRequests();
  rilo_InstallFileRequests();
}

}  // namespace rilo::server

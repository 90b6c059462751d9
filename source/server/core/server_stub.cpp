// Stand-in for the listener until it is built: logs and waits for the stop flag.
#include "server/core/logs.h"
#include "server/core/server.h"
#include "server/core/stop_flag.h"

namespace rilo::server {

bool RILO_SERVER(const ServerArgs& args) {
  rilo_WriteLog(-1, "INFO: no listener in this build; waiting for a stop signal (port %d)",
                args.port);
  rilo_WaitForStop(-1);
  return true;
}

const char* rilo_ServerError() noexcept { return ""; }

}  // namespace rilo::server

// rilodb-console: the server without the service host.
#include "server/core/startup.h"
#include "server/server_parts.h"

int main(int argc, char** argv) {
  rilo::server::rilo_InstallServerParts();
  return rilo::server::rilo_Run(argc, argv, rilo::server::Build::kConsole);
}

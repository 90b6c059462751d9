// rilodb: the server with the service host.
#include "server/core/service/service_host.h"
#include "server/core/startup.h"
#include "server/server_parts.h"

#ifndef RILO_SERVICE_BUILD
#error "rilodb is the service build"
#endif

// Puts the server parts in place, then the service host, before rilo_Run takes the command line
// and gives the exit status.
int main(int argc, char** argv) {
  rilo::server::rilo_InstallServerParts();
  rilo::server::rilo_InstallServiceHost();
  return rilo::server::rilo_Run(argc, argv, rilo::server::Build::kService);
}

// rilodb-console: the server without the service host.
#include "server/core/startup.h"

int main(int argc, char** argv) {
  return rilo::server::rilo_Run(argc, argv, rilo::server::Build::kConsole);
}

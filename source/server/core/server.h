// The listener entry: runs the server until the stop flag is set.
#ifndef RILO_SERVER_CORE_SERVER_H_
#define RILO_SERVER_CORE_SERVER_H_

#include <cstdint>
#include <optional>
#include <string>

namespace rilo::server {

struct ServerArgs {
  int port = 2812;                          // main port; the second channel uses port + 1
  std::string addr;                         // listener address; empty: every address
  int64_t timeout = -1;                     // keep-alive timing of accepted sockets
  int64_t zombie_check = 0;                 // zombie watch interval in seconds; 0 off
  std::optional<std::string> bc_services;   // discovery service names, ";"-terminated
  std::optional<std::string> bc_interface;  // discovery interface address
  std::optional<int> bc_port;               // discovery port (2812 when absent)
};

// Runs until the stop flag is set (stop_flag.h) and returns true; returns false at once when the
// listening sockets cannot be set up (rilo_ServerError() then describes why).
bool RILO_SERVER(const ServerArgs& args);

// The text of the listener's last socket error.
const char* rilo_ServerError() noexcept;

}  // namespace rilo::server

#endif  // RILO_SERVER_CORE_SERVER_H_

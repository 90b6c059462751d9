// The server's name and protocol version as they appear in the greeting and the start banner.
#ifndef RILO_SERVER_CORE_VERSION_H_
#define RILO_SERVER_CORE_VERSION_H_

namespace rilo::server {

inline constexpr char kServerName[] = "RiloDBx Server";
inline constexpr char kServerVersion[] = "3.00";

}  // namespace rilo::server

#endif  // RILO_SERVER_CORE_VERSION_H_

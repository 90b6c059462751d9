// Loopback ports for test servers. A test server listens on p and p + 1; many test processes
// start servers at once, so a pair that is merely free now may be taken by another test before
// its server binds it. Each pair handed out is therefore also reserved for the life of the
// process by a lock on a file named after it: other test processes skip reserved pairs, and the
// reservation ends with the process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/stat.h>

namespace rilo::test {

namespace free_port_detail {

inline bool Bindable(int port) {
  const int t = socket(AF_INET, SOCK_STREAM, 0);
  if (t < 0) return false;
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  b.sin_port = htons(uint16_t(port));
  const bool ok = bind(t, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
  close(t);
  return ok;
}

// Takes the reservation of a pair; the descriptor stays open (and locked) until the process ends.
inline bool Reserve(int port) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/rilo-test-ports";
  mkdir(dir.c_str(), 0777);
  const std::string name = dir + "/" + std::to_string(port);
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no reservation possible: fall back to the bind check alone
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;
}

}  // namespace free_port_detail

// A port p on 127.0.0.1 such that p and p + 1 are free and reserved for this process. Ports are
// drawn below the kernel's ephemeral range, so that no client socket of a parallel test can hold
// them. 0 when none was found.
inline int FreePortPair() {
  static std::mt19937 rng(uint32_t(getpid()) * 2654435761u ^
                          uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 400; ++attempt) {
    const int port = 20000 + 2 * int(rng() % 6000);  // pairs never overlap
    if (!free_port_detail::Reserve(port)) continue;
    if (free_port_detail::Bindable(port) && free_port_detail::Bindable(port + 1)) return port;
  }
  return 0;
}

}  // namespace rilo::test

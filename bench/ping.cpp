// Ping round trips per second through the client library on loopback: starts rilodb-console
// on a free port with a temporary data directory, then runs one connection and sixteen
// connections (one thread each) for a few seconds each and prints the figures.
// Usage: bench_ping [seconds per run, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Binding to port 0 lets the kernel choose, and getsockname reads back its choice. Ports from
// 60000 up are turned down and another is tried; after 50 attempts the result is 0.
int FreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    const int port = ntohs(a.sin_port);
    if (port < 60000) return port;
  }
  return 0;
}

// Pings on one connection until the deadline; returns the round trips done.
uint64_t PingLoop(const rilo::client::Options& options, Clock::time_point until) {
  rilo::client::Connection c;
  if (!c.Connect(options) || !c.Login({})) return 0;
  uint64_t n = 0;
  while (Clock::now() < until) {
    // The clock is read once per 100 pings to keep its cost out of the figure. Up to 100 pings may
    // therefore finish after the deadline, and they are counted.
    for (int i = 0; i < 100; ++i) {
      auto answer = c.Request("P;");
      if (!answer || *answer != "+@;") return n;
      ++n;
    }
  }
  return n;
}

double Run(const rilo::client::Options& options, int connections, double seconds) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each can write its own element without a lock and no
  // element moves.
  std::vector<uint64_t> counts(size_t(connections), 0);
  const auto start = Clock::now();
  const auto until =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&, i] { counts[size_t(i)] = PingLoop(options, until); });
  for (auto& t : threads) t.join();
  // Taken after the joins, so it covers the pings past the deadline as well as connecting and
  // logging in, which lie after the start time.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  return double(total) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char tmpl[] = "/tmp/rilo-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "logs");
  const int port = FreePort();
  {
    // The inner block closes the stream, so the settings are fully on disk before the server
    // process is started.
    std::ofstream ini(dir / "bench.ini");
    ini << "[MAIN]\nPORT = " << port << "\nDATAPATH = " << (dir / "data").string()
        << "\nLOGPATH = " << (dir / "logs").string() << "\nDEBUG = 0\nUSERS_MAX = 64\n";
  }
  const std::string prog = std::string(RILO_BINARY_DIR) + "/apps/rilodb-console";
  const pid_t pid = fork();
  if (pid == 0) {
    execl(prog.c_str(), prog.c_str(), "config", (dir / "bench.ini").c_str(),
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the child without running the exit handlers or
    // flushing the stdio buffers it inherited from the parent.
    _exit(127);
  }
  rilo::client::Options options;
  options.port = port;
  bool up = false;
  // Up to 500 tries with 20 ms between them give the server at least 10 seconds to start
  // listening.
  for (int i = 0; i < 500 && !up; ++i) {
    rilo::client::Connection probe;
    up = probe.Connect(options);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) {
    std::fprintf(stderr, "server did not start\n");
    kill(pid, SIGKILL);
    return 1;
  }
#ifndef NDEBUG
  std::printf("WARNING: assertions on (not an optimised build); figures are low\n");
#endif
  std::printf("cores: %u, %.1f s per run\n", std::thread::hardware_concurrency(), seconds);
  const double one = Run(options, 1, seconds);
  // One connection has one ping under way at a time, so the inverse of the rate is the round trip:
  // 50000 per second is 20 us.
  std::printf("ping, 1 connection:   %10.0f round trips/s  (%.1f us each)\n", one, 1e6 / one);
  const double sixteen = Run(options, 16, seconds);
  std::printf("ping, 16 connections: %10.0f round trips/s\n", sixteen);
  kill(pid, SIGTERM);
  int status = 0;
  // Waiting for the server to exit comes before the removal, so its data and logs are no longer in
  // use. The error code form keeps a failed removal from throwing.
  waitpid(pid, &status, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

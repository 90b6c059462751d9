// The raw loopback echo: a listener in this process that answers every ping-sized frame with a
// ping-sized answer and does nothing else, and the worker that drives it. Its figures are the
// round trip no server request can beat on this machine. With a spin time both sides wait for
// the next frame as the server and the client library do (common/receive_spin.h); without one
// they sleep in every receive.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "runner.h"

namespace rilo::bench {

class EchoServer {
 public:
  explicit EchoServer(uint32_t spin_us = 0);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  bool running() const { return listen_fd_ >= 0; }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  uint32_t spin_us_ = 0;
  std::thread accept_thread_;
};

std::unique_ptr<Worker> MakeEchoWorker(int port, uint32_t spin_us = 0);

}  // namespace rilo::bench

// The raw loopback echo: a listener in this process that answers every ping-sized frame with a
// ping-sized answer and does nothing else, and the worker that drives it. Its figures are the
// round trip no server request can beat on this machine.
#pragma once

#include <memory>
#include <thread>

#include "runner.h"

namespace rilo::bench {

class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  bool running() const { return listen_fd_ >= 0; }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
};

std::unique_ptr<Worker> MakeEchoWorker(int port);

}  // namespace rilo::bench

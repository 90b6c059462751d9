// Client side of UDP discovery: sends a service-name query and reads the servers' answers.
// Datagrams: query 0x05 | name | 0x00; answer 0x06 | name | 0x00 | address text (no zero; empty
// when the server announces no address: then the answer's sender address is the server's).
// Owns: one UDP socket.  Threads: one thread at a time per object.  Layer: client; uses no
// server internals.
//
// Errors: calls that can fail return false or an empty optional.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rilo::client {

// One answer as read from the network.
struct DiscoveryAnswer {
  std::string service;  // the name the server answered for
  std::string address;  // the announced address text, may be empty
  std::string sender;   // the IPv4 address text the answer came from
  int sender_port = 0;
};

class DiscoveryProbe {
 public:
  DiscoveryProbe();
  ~DiscoveryProbe();
  DiscoveryProbe(const DiscoveryProbe&) = delete;
  DiscoveryProbe& operator=(const DiscoveryProbe&) = delete;

  // The query datagram for a service name.
  static std::string Query(std::string_view service);
  // Splits an answer datagram; empty when it is not one.
  static std::optional<DiscoveryAnswer> Parse(std::string_view datagram);

  // Sends one datagram to host:port (an IPv4 address text). With broadcast, SO_BROADCAST is
  // switched on first so that host may be a broadcast address.
  bool Send(std::string_view datagram, std::string_view host, int port, bool broadcast = false);
  // Sends the query for a service.
  bool Ask(std::string_view service, std::string_view host, int port, bool broadcast = false) {
    return Send(Query(service), host, port, broadcast);
  }
  // The next datagram received within timeout_ms (its bytes; sender in *from when given).
  std::optional<std::string> ReceiveRaw(int timeout_ms, DiscoveryAnswer* from = nullptr);
  // The next well-formed answer received within timeout_ms; other datagrams are skipped.
  std::optional<DiscoveryAnswer> Receive(int timeout_ms);

 private:
  int fd_ = -1;
};

}  // namespace rilo::client

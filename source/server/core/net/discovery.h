// UDP discovery: a client broadcasts a service name, and a server offering that service answers
// with the address and port at which it can be reached.
// Owns: the discovery socket and its thread (started by rilo_StartDiscovery, ended by
// rilo_StopDiscovery).  Borrows: nothing; the service list, interface text and ports are copied
// at start and read-only afterwards.  Threads: start and stop are called by the listener's
// thread only; the discovery thread takes no lock.  Layer: server/core.
//
// Datagrams (no length prefix, no codec):
//   request  0x05 | service name | 0x00             (length exactly name length + 2)
//   answer   0x06 | service name | 0x00 | address    (address text without a terminating zero;
//                                                      may be empty: use the answer's sender)
// The service list holds entries each ended by ";": a name, optionally ":" and the address text
// to announce for it (which may carry its own ":" and port). An entry is used up to its first
// 127 characters; text after the last ";" is ignored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rilo::server {

inline constexpr int kDiscoveryDefaultPort = 2812;
inline constexpr size_t kDiscoveryServicesMax = 263;  // characters of the list kept
inline constexpr size_t kDiscoveryEntryMax = 127;     // characters of one entry used
inline constexpr size_t kDiscoveryAnswerMax = 256;    // bytes of the answer buffer
inline constexpr size_t kDiscoveryDatagramMax = 2047; // bytes received of one request

// --- Set-up and shutdown (listener thread) ---

// Opens the discovery socket on the bind address derived from `iface` (see
// rilo_DiscoveryBindAddress) and `port` (default 2812) and starts the discovery thread, which
// answers for `services` with the TCP port `tcp_port`. Does nothing for an empty list. Failures
// are logged and leave the server running without discovery; returns whether discovery runs.
bool rilo_StartDiscovery(std::string_view services, std::string_view iface,
                         std::optional<int> port, int tcp_port);
// Wakes the discovery thread, waits for it to end and closes the socket. Safe when none runs.
void rilo_StopDiscovery();
// Whether the discovery thread runs.
bool rilo_DiscoveryRunning();

// --- Pieces, exposed for tests ---

// The answer to one request datagram, or empty when no entry of `services` matches it. Never
// longer than kDiscoveryAnswerMax bytes.
std::string rilo_DiscoveryAnswer(std::string_view services, std::string_view iface, int tcp_port,
                                 std::string_view request);
// The broadcast address of an IPv4 address and mask, both as texts: each octet is
// (address OR NOT mask) AND 255. Empty when either text is not an IPv4 address.
std::string rilo_BroadcastAddress(std::string_view addr, std::string_view mask);
// The address the discovery socket binds to: "0.0.0.0" without an interface address; with one,
// the broadcast address of the machine's IPv4 interface holding it, or empty when none does.
std::string rilo_DiscoveryBindAddress(std::string_view iface);

}  // namespace rilo::server

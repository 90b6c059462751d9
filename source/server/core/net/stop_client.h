// The stop and reload client: a second copy of the program started with "stop" or "reload"
// connects to the running server, reads its greeting and sends one request, "X" with the stop
// proof or "K" with an optional module name, as one plain frame.
// Threads: any thread but a connection thread.  Layer: server/core.
#pragma once

#include <string_view>

namespace rilo::server {

// Longest module name a reload request carries.
inline constexpr size_t kReloadNameMax = 56;
// How long the client waits for the connection and for the greeting.
inline constexpr int kSendMessageTimeoutMs = 5000;

// RILO_SENDMESSAGE: sends "X" (stop) or "K" (reload) to the server at address:port (an address
// of 6 characters or fewer means 127.0.0.1). text follows "K;" (cut to 56 characters, then
// ";"), or the proof of "X". False inside a connection thread, for another letter, or when
// nothing could be sent.
bool rilo_SendMessage(int port, char letter, std::string_view address, std::string_view text);

// Builds the request text for a greeting (exposed for tests): "X;" and the proof, or "K;" and
// the module name. An "X" whose greeting salt does not decipher to 7 bytes under the internal
// password gets no proof (and the mismatch is logged).
std::string rilo_MessageRequest(char letter, std::string_view greeting, std::string_view text);

// Registers RILO_SENDMESSAGE and RILO_IDLESLEEP with the runtime and installs the stop client
// in the start-up hooks; idempotent.
void rilo_InstallStopClient();

}  // namespace rilo::server

// The second channel on port + 1 (hand-shake thread, attachment to a connection, sends of
// delayed errors and notices) and the zombie watch that pings idle connections over it.
// Owns: the pending-socket list and the wake-up pipe of the hand-shake thread.  Threads: the
// hand-shake thread and the zombie watch run detached; sends on a connection's second channel
// are serialised by the slot's channel lock, which the connection thread also takes before it
// closes that socket.
// Layer: server/core.
#pragma once

#include <mutex>
#include <string_view>

struct USERSTRU;

namespace rilo::server {

// Creates the wake-up pipe and starts the hand-shake thread for up to max pending sockets.
void rilo_StartSecondChannel(int max);
// Tells the hand-shake thread to end ("@" in its pipe).
void rilo_StopSecondChannel();
// Hands a socket accepted on port + 1 to the hand-shake thread (closes it when there is no
// room or no thread).
void rilo_AddPendingSocket(int fd);
// Attaches a hand-shaken socket to the connection in use whose client port and address match;
// fd -1 detaches. 1 attached, 0 no match.
int rilo_AttachSecondSocket(int port, int fd, std::string_view peer_address);

// Sends one frame (4-byte length and text) on the connection's second channel under its
// channel lock, with a bounded wait. False when there is no channel or the send failed.
bool rilo_SendOnSecondChannel(USERSTRU* user, std::string_view text);
// Closes a connection's former second-channel socket under the slot's channel lock.
void rilo_ReleaseSecondChannel(int slot_index, int fd);
// The channel lock of a slot (0-based index).
std::mutex& rilo_ChannelLock(int slot_index);

// Starts the zombie-watch thread (interval in seconds).
void rilo_StartZombieWatch(int interval_s);
// Pings every connection with a second channel idle for more than interval_s seconds and sends
// home those that do not answer; returns how many were sent home.
int rilo_ZombieCheck(int interval_s);
// Sends the ping "+P;" and waits for a reply starting with "+@"; both bounded in time.
bool rilo_PingSecond(int fd);

}  // namespace rilo::server

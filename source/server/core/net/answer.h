// The answer codes and the three answer senders: rilo_SendAnswer (framed through the
// connection's codec on the main socket), rilo_SendAnswer2 (requests that may answer on the
// second channel, and the notices of other threads) and rilo_SendError (a code with the stored
// runtime error text).
// Borrows: the connection record.  Threads: rilo_SendAnswer and rilo_SendError run in the
// connection's own thread only; rilo_SendAnswer2 may be called by another thread for a notice,
// and then touches only the second channel (never the record's send buffer).
// Layer: server/core.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct USERSTRU;

namespace rilo::server {

inline constexpr std::string_view kAnsDone = "++++";
inline constexpr std::string_view kAnsTrue = "+T;";
inline constexpr std::string_view kAnsFalse = "+F;";
inline constexpr std::string_view kAnsPing = "+@;";
inline constexpr std::string_view kAnsUnknown = "-001";
inline constexpr std::string_view kAnsBadParams = "-002";
inline constexpr std::string_view kAnsFailed = "-003";
inline constexpr std::string_view kAnsNotNow = "-004";
inline constexpr std::string_view kAnsNoIndex = "-011";
inline constexpr std::string_view kAnsDriverError = "-101";
inline constexpr std::string_view kAnsAccess = "-ACC";
inline constexpr std::string_view kAnsBackupLocked = "-LCK";
inline constexpr std::string_view kAnsServerLocked = "-LCK:SRV_LOCKED";
inline constexpr std::string_view kAnsMaxThreads = "-ERR:MAX_THREADS";

// Codes of rilo_SendAnswer2.
inline constexpr int kCodeDelayed = 1000;
inline constexpr int kCodeStopNotice = 9870;
inline constexpr int kCodeBackupStart = 9871;
inline constexpr int kCodeBackupEnd = 9872;
inline constexpr int kCodeClosedByManagement = 9873;

void rilo_SendAnswer(USERSTRU* user, const char* text, uint32_t n);
inline void rilo_SendAnswer(USERSTRU* user, std::string_view text) {
  rilo_SendAnswer(user, text.data(), uint32_t(text.size()));
}
void rilo_SendAnswer2(USERSTRU* user, const char* text, uint32_t n, int quiet, int code);
inline void rilo_SendAnswer2(USERSTRU* user, std::string_view text, int quiet, int code) {
  rilo_SendAnswer2(user, text.data(), uint32_t(text.size()), quiet, code);
}
void rilo_SendError(USERSTRU* user, const char* code, uint32_t n);
inline void rilo_SendError(USERSTRU* user, std::string_view code) {
  rilo_SendError(user, code.data(), uint32_t(code.size()));
}

// Pushes a notice with a code on the connection's second channel from its own thread without
// answering the request: the request's own answer still goes out on the main socket. A
// connection without a second channel gets nothing, so that its main socket stays in step.
void rilo_PushOnSecondChannel(const USERSTRU* user, int code, std::string_view text);

// The second-channel record "----;2;DBCMD;code;value;name;info;oserror;5;" for an answer.
// own_thread: the caller is the connection's thread (the request text may be quoted).
std::string rilo_ChannelRecord(USERSTRU* user, std::string_view answer, int code, bool own_thread);

// While it lives, the answers sent on the connection's main socket by its own thread are kept
// in order and leave in one write when it ends: a request answered twice reaches the client at
// once, so that it is woken once. Holds nothing on a connection whose answers take the second
// channel. One at a time per thread.
class AnswersTogether {
 public:
  explicit AnswersTogether(USERSTRU* user);
  ~AnswersTogether();
  AnswersTogether(const AnswersTogether&) = delete;
  AnswersTogether& operator=(const AnswersTogether&) = delete;

 private:
  USERSTRU* user_ = nullptr;
};

// Sends all n bytes with MSG_NOSIGNAL, retrying after EINTR; with timeout_ms >= 0 each wait for
// room is bounded. Returns the bytes sent.
size_t rilo_SendAll(int fd, const uint8_t* p, size_t n, int timeout_ms = -1);

}  // namespace rilo::server

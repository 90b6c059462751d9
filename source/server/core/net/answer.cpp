/*
 * Frames answers and sends them to the client, on the main socket or as records on the second
 * channel. rilo_SendAnswer encodes into the connection's send buffer and then either sends at once
 * or appends to t_held while an AnswersTogether of the thread is alive. rilo_SendAnswer2 picks the
 * channel by the calling thread and by whether hSocketErr is open, and rilo_SendError ends in
 * rilo_SendAnswer. The senders leave the byte count in ulBytesSent, which the request loop adds to
 * its traffic figures and resets.
 */
#include "server/core/net/answer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/traffic_codec.h"
#include "runtime/base/bytes.h"
#include "runtime/base/ticks.h"
#include "server/core/net/dispatcher.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/core/net/request_mask.h"
#include "server/core/net/second_channel.h"
#include "server/core/user_stru.h"

namespace rilo::server {
namespace {

constexpr uint32_t kStd = common::kStdBufferLen;

// Worst-case size of an answer in its compressed and enciphered frame.
uint32_t SendNeed(uint32_t n) { return n <= common::kLz4MaxInput ? n + n / 255 + 48 : 32; }

void LogAnswerBytes(USERSTRU* user, const char* what, const uint8_t* p, uint32_t n) {
  if (rilo_DebugLevel() >= 15 && rilo_DebugLevel() <= 20) {
    rilo_WriteUserLog(user, -1, "DEBUG %s() %lu bytes", what, static_cast<unsigned long>(n));
  } else if (rilo_DebugLevel() > 20) {
    // With a length the log writer takes the bytes themselves as the line.
    rilo_WriteUserLog(user, n > 2048 ? 1024 : int(n), reinterpret_cast<const char*>(p));
  }
}

// The answers an AnswersTogether of this thread holds back, and the connection they are for.
struct HeldAnswers {
  // Doubles as the switch: null means that nothing is being held back on this thread.
  const USERSTRU* user = nullptr;
  std::string bytes;
};
thread_local HeldAnswers t_held;

// Sends framed answer bytes on the main socket; a short send is logged.
void SendFramed(USERSTRU* user, const uint8_t* p, uint32_t total) {
  // A main socket that is already closed counts as 0 bytes sent and so ends in the error line
  // below.
  const size_t sent = user->hSocket >= 0 ? rilo_SendAll(user->hSocket, p, total) : 0;
  user->ulBytesSent = uint32_t(sent);
  if (sent < total) {
    rilo_WriteLog(-1, "ERROR rilo_SendAnswer() send %lu of %lu bytes (%d), client %s :%d %s",
                  static_cast<unsigned long>(sent), static_cast<unsigned long>(total), errno,
                  user->szAddr ? user->szAddr : "(null)", user->iPort, user->szExename);
  }
}

}  // namespace

// With a timeout the socket is used without blocking and poll does the waiting. The limit holds
// for each wait and not for the whole call, so a slow but steady reader can keep it busy for
// longer.
size_t rilo_SendAll(int fd, const uint8_t* p, size_t n, int timeout_ms) {
  size_t sent = 0;
  while (sent < n) {
    const ssize_t r =
        send(fd, p + sent, n - sent, MSG_NOSIGNAL | (timeout_ms >= 0 ? MSG_DONTWAIT : 0));
    if (r > 0) {
      sent += size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && timeout_ms >= 0) {
      pollfd pf{fd, POLLOUT, 0};
      const int w = poll(&pf, 1, timeout_ms);
      // An interrupted poll goes back to send and may then wait the full time again; a poll that
      // returns 0 has timed out and leaves the loop with a short count.
      if (w > 0 || (w < 0 && errno == EINTR)) continue;
    }
    break;
  }
  return sent;
}

AnswersTogether::AnswersTogether(USERSTRU* user) {
  // In each of these cases user_ stays null and the object does nothing. A nested one thus leaves
  // the holding to the outer one, whose destructor sends everything.
  if (!user || user->hSocket < 0 || user->hSocketErr >= 0 || t_held.user) return;
  user_ = user;
  t_held.user = user;
  t_held.bytes.clear();
}

AnswersTogether::~AnswersTogether() {
  if (!user_) return;
  // From here on, answers of this thread go straight to the socket again.
  t_held.user = nullptr;
  if (t_held.bytes.empty()) return;
  // Sets ulBytesSent to the total of all held frames, replacing the count of the last one.
  SendFramed(user_, reinterpret_cast<const uint8_t*>(t_held.bytes.data()),
             uint32_t(t_held.bytes.size()));
  // A large pair of answers gives its room back, as the send buffer does.
  if (t_held.bytes.capacity() > kStd) std::string().swap(t_held.bytes);
}

// The text must not lie in pSendBuffer, because that buffer is grown and overwritten here.
void rilo_SendAnswer(USERSTRU* user, const char* text, uint32_t n) {
  if (!user->bUdfRunning && user->pAStru) {
    // The hook has returned before any byte of the answer leaves, so the client cannot react to
    // the answer earlier than that.
    if (auto* detach = rilo_AreaServiceHooks().detach_current_area) detach(user);
  }
  LogAnswerBytes(user, "rilo_SendAnswer", reinterpret_cast<const uint8_t*>(text), n);
  common::BufferGrow(&user->pSendBuffer, &user->ulSndBufLen, SendNeed(n));
  uint32_t total;
  if (user->zstream) {
    total = common::rilo_CodecEncode(user->zstream, &user->pSendBuffer, n, &user->ulSndBufLen,
                                     reinterpret_cast<const uint8_t*>(text));
  } else {
    total = common::FramePlain(&user->pSendBuffer, &user->ulSndBufLen,
                               {reinterpret_cast<const uint8_t*>(text), n});
  }
  if (t_held.user == user) {
    // Framed (and enciphered) now, so that the codec's chain follows the order of the answers.
    t_held.bytes.append(reinterpret_cast<const char*>(user->pSendBuffer), total);
    // Counted as sent although still held, so that the request loop sees an answer; the destructor
    // of AnswersTogether puts in the real figure.
    user->ulBytesSent = total;
  } else {
    SendFramed(user, user->pSendBuffer, total);
  }
  // Must follow the send or the append, which still read the buffer. It keeps one large answer
  // from tying up memory for the rest of the connection.
  if (user->ulSndBufLen > kStd) common::BufferResize(&user->pSendBuffer, &user->ulSndBufLen, kStd);
}

std::string rilo_ChannelRecord(USERSTRU* user, std::string_view answer, int code, bool own_thread) {
  int shown = code < 0 ? -code : code;
  // Keeps the code to four digits without a sign: -12345 is shown as 2345.
  if (shown > 9999) shown %= 10000;
  if (shown == kCodeDelayed) shown = 7;
  // Takes the answer's leading number: "-003" gives -3, while "+T;" and "++++" give 0. The copy
  // supplies the terminating zero that a string_view lacks.
  const int value = std::atoi(std::string(answer.substr(0, 16)).c_str());
  std::string name = code == kCodeClosedByManagement ? "shut_off" : "?";
  // pBuffer belongs to the connection's thread, which may resize it at any moment, so other
  // threads get "?" instead of the command name.
  if (code != kCodeClosedByManagement && own_thread && user->pBuffer && user->ulRecvLen)
    name = rilo_CmdName(user->pBuffer[0]);
  std::string info;
  if (code == kCodeBackupStart || code == kCodeBackupEnd) {
    info = rilo_Options().backup_notice;
  } else {
    const uint32_t idle = base::MilliDiff(user->llLastAct);
    // llLastAct is 0 until the greeting has gone out; there is no idle time to show before that.
    if (user->llLastAct && idle) info += " TIME <" + std::to_string(idle) + "> ms, ";
    if (own_thread) {
      if (auto* alias_of = rilo_AreaServiceHooks().current_alias) {
        const char* alias = alias_of(user);
        if (alias && *alias) info += "ALIAS (" + std::string(alias) + "), ";
      }
      if (user->pBuffer && user->ulRecvLen) {
        char cmd[128];
        rilo_MaskRequest(reinterpret_cast<const char*>(user->pBuffer), user->ulRecvLen, cmd,
                         sizeof cmd);
        for (char* c = cmd; *c; ++c)
          if (*c == ';') *c = ':';
        info += "COMMAND (" + std::string(cmd) + ")";
      }
    }
  }
  // The record's own separators must stay unambiguous.
  for (char& c : info)
    if (c == ';') c = ':';
  // An answer "-003" with kCodeDelayed starts the record with "----;2;DBCMD;7;-3;".
  return "----;2;DBCMD;" + std::to_string(shown) + ";" + std::to_string(value) + ";" + name + ";" +
         info + ";" + std::to_string(errno) + ";5;";
}

void rilo_SendAnswer2(USERSTRU* user, const char* text, uint32_t n, int quiet, int code) {
  const bool own_thread = rilo_ThreadId() == user->ulThreadID;
  if (user->hSocketErr < 0 || !own_thread) {
    if (!own_thread) {
      // A notice from another thread: the second channel only, never the record's buffers.
      std::string record = rilo_ChannelRecord(user, {text, n}, code, false);
      if (!rilo_SendOnSecondChannel(user, record))
        rilo_WriteUserLog(user, 0, "ERROR could not send error message at extra socket !");
      return;
    }
    // The flag is only tested on this path; rilo_SendAnswer does not set it.
    if (user->bAnswerSent) return;
    // Without a second channel the answer goes out as an ordinary answer, through the codec
    // like every other answer of the connection.
    rilo_SendAnswer(user, text, n);
    return;
  }
  // Marks the request as answered without sending, so a later call stops at the next check.
  // Without a second channel this point is not reached and quiet has no effect: the client still
  // gets its answer.
  if (quiet) {
    user->bAnswerSent = 1;
    return;
  }
  if (user->bAnswerSent) return;
  std::string record = rilo_ChannelRecord(user, {text, n}, code, true);
  if (!rilo_SendOnSecondChannel(user, record)) {
    rilo_WriteUserLog(user, 0, "ERROR could not send error message at extra socket !");
  } else {
    user->ulBytesSent = uint32_t(record.size() + 4);
    user->bAnswerSent = 1;
    // The stop and backup notices, 9870 to 9872, are left out of the connection's log;
    // kCodeClosedByManagement, 9873, is logged.
    if (code < kCodeStopNotice || code > kCodeBackupEnd)
      rilo_WriteUserLog(user, -1, "DEBUG delayed error send: %s", record.c_str());
  }
}

// Unlike rilo_SendAnswer2 it leaves bAnswerSent and ulBytesSent alone, so the request still counts
// as unanswered.
void rilo_PushOnSecondChannel(const USERSTRU* user, int code, std::string_view text) {
  // The record is built from the request being served; nothing of the record is changed.
  auto* u = const_cast<USERSTRU*>(user);
  if (u->hSocketErr < 0) return;
  const bool own_thread = rilo_ThreadId() == u->ulThreadID;
  const std::string record = rilo_ChannelRecord(u, text, code, own_thread);
  if (!rilo_SendOnSecondChannel(u, record))
    rilo_WriteUserLog(u, 0, "ERROR could not send error message at extra socket !");
  else
    rilo_WriteUserLog(u, -1, "DEBUG delayed error send: %s", record.c_str());
}

void rilo_SendError(USERSTRU* user, const char* code, uint32_t n) {
  if (user->szHbError) {
    const size_t len = std::strlen(user->szHbError);
    // The code replaces the first n bytes of the stored text in place: "-101" over "0000;text"
    // sends "-101;text". A stored text no longer than the code has nothing to add, and the code
    // goes out alone.
    if (n < len) {
      std::memcpy(user->szHbError, code, n);
      rilo_SendAnswer(user, user->szHbError, uint32_t(len));
      return;
    }
  }
  rilo_SendAnswer(user, code, n);
}

}  // namespace rilo::server

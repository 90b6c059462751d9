// Navigation requests on one work area: seek "e", skip "s" with read-ahead, goto "g", record
// count "y", zap "z" and pack "p". The request text here is what follows "<letter>;<area id>;".
//
//   seek   byte 0 flags (0x01 SET DELETED, 0x10 soft seek, 0x20 find last), byte 1 unused,
//          byte 2 key length n, then n key bytes
//   skip   <distance>;<recno the client stands on><sep><flags><sep><"T": read ahead>
//   goto   <number>; and for -1 (top) and -2 (bottom) a flags byte
//
// Every length and offset is checked against the bytes received; read-ahead is capped so that
// one answer stays within kMaxReadAheadBytes. The answers are built here and sent by the
// caller; the work area is the one the dispatcher made current.
// Threads: the thread that holds the work area. Layer: server tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/tables/records/record_encoding.h"

namespace rilo::server {

constexpr size_t kMaxReadAheadBytes = size_t{1} << 20;

enum class SeekOutcome : uint8_t { kDone, kBadKey, kFailed };

// A work area as navigation moves it.
class NavArea : public RecordSource {
 public:
  virtual bool GoTo(uint32_t recno) = 0;
  virtual bool GoTop() = 0;
  virtual bool GoBottom() = 0;
  virtual bool Skip(int64_t n) = 0;
  virtual bool HasCurrentOrder() = 0;
  // Converts the key bytes to the current order's key type and seeks them.
  virtual SeekOutcome Seek(std::string_view key, bool soft_seek, bool find_last) = 0;
  virtual bool Zap() = 0;  // false: the driver raised an error
  virtual bool Pack() = 0;
  // The calling thread's SET DELETED.
  virtual bool ThreadDeleted() = 0;
  virtual void SetThreadDeleted(bool on) = 0;
  // The moves and reads of one skip answer as one batch (the runtime's read batch: one index
  // lock and one look at the file); false when the batch cannot start.
  // expected_reads: about how many records the batch reads (0: unknown).
  virtual bool BeginReadBatch(uint32_t expected_reads) {
    (void)expected_reads;
    return true;
  }
  virtual void EndReadBatch() {}
};

// The connection's side of a navigation request.
struct NavContext {
  EncodeContext enc;                  // the connection's encoding choices and its area
  int32_t* set_deleted = nullptr;     // the connection's bSetDeleted
  bool lent = false;                  // the table is lent: put the connection's view on it
  int32_t* file_lock_word = nullptr;  // own-area table with a filter: iLockFlag of its file
  bool may_write = true;              // PASS_FOR_DATA off, or the connection has the right
  // Puts the connection's order, scopes and filter on a lent area and takes them off again.
  void (*apply_view)(void* cookie) = nullptr;
  void (*clear_view)(void* cookie) = nullptr;
  void* cookie = nullptr;
};

std::string rilo_NavSeek(NavContext& ctx, NavArea& area, std::string_view text);
std::string rilo_NavSkip(NavContext& ctx, NavArea& area, std::string_view text);
std::string rilo_NavGoto(NavContext& ctx, NavArea& area, std::string_view text);
std::string rilo_NavRecCount(NavArea& area);
std::string rilo_NavZap(NavContext& ctx, NavArea& area);
std::string rilo_NavPack(NavContext& ctx, NavArea& area);

// The read-ahead that one skip answer may carry for a table of this shape.
uint16_t rilo_ReadAheadCap(uint16_t wanted, uint16_t record_len, uint16_t fields) noexcept;

}  // namespace rilo::server

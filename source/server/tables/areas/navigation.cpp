#include "server/tables/areas/navigation.h"

#include <charconv>

#include "server/tables/lists.h"

namespace rilo::server {

namespace {

// Reads a signed decimal number at the front of text; *rest gets what follows it.
bool ParseSigned(std::string_view text, int64_t* out, std::string_view* rest) noexcept {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  auto [p, ec] = std::from_chars(first, last, *out);
  if (ec != std::errc()) *out = 0;  // not a number counts as 0, as the runtime's atol does
  if (ec != std::errc()) p = first;
  *rest = std::string_view(p, static_cast<size_t>(last - p));
  return true;
}

void ApplyDeleted(NavContext& ctx, NavArea& area, uint8_t flags) {
  const bool want = (flags & 0x01) != 0;
  if (!ctx.set_deleted || (*ctx.set_deleted != 0) == want) return;
  *ctx.set_deleted = want ? 1 : 0;
  if (area.ThreadDeleted() != want) area.SetThreadDeleted(want);
}

// The connection's view on a lent area for the scope of one request.
class ViewScope {
 public:
  ViewScope(NavContext& ctx) : ctx_(ctx) {
    if (ctx_.lent && ctx_.apply_view) ctx_.apply_view(ctx_.cookie);
    on_ = ctx_.lent;
  }
  ~ViewScope() { Clear(); }
  void Clear() {
    if (on_ && ctx_.clear_view) ctx_.clear_view(ctx_.cookie);
    on_ = false;
  }

 private:
  NavContext& ctx_;
  bool on_ = false;
};

class FileLockScope {
 public:
  FileLockScope() = default;
  ~FileLockScope() { Release(); }
  void Take(int32_t* word) {
    if (!word || word_) return;
    word_ = word;
    rilo_SpinLock(word_);
  }
  void Release() {
    if (word_) rilo_SpinUnlock(word_);
    word_ = nullptr;
  }

 private:
  int32_t* word_ = nullptr;
};

// The read batch of one skip answer; ends before the connection's view is taken off.
class ReadBatchScope {
 public:
  ReadBatchScope(NavArea& area, uint32_t expected_reads)
      : area_(area), on_(area.BeginReadBatch(expected_reads)) {}
  ~ReadBatchScope() { End(); }
  ReadBatchScope(const ReadBatchScope&) = delete;
  ReadBatchScope& operator=(const ReadBatchScope&) = delete;
  bool ok() const noexcept { return on_; }
  void End() {
    if (on_) area_.EndReadBatch();
    on_ = false;
  }

 private:
  NavArea& area_;
  bool on_;
};

// "+" and the encoding of the current record, or the given error when nothing is encoded.
std::string OneRecord(NavContext& ctx, NavArea& area, std::string_view no_encoding) {
  std::string out;
  out.reserve(rilo_EncodeBound(area.RecordLength(), area.FieldCount()));
  out.push_back('+');
  if (rilo_EncodeRecord(ctx.enc, area, out) == 0) return std::string(no_encoding);
  return out;
}

bool NeedsFileLock(const NavContext& ctx) {
  return !ctx.lent && ctx.file_lock_word && ctx.enc.area && ctx.enc.area->itmFltExpr;
}

}  // namespace

uint16_t rilo_ReadAheadCap(uint16_t wanted, uint16_t record_len, uint16_t fields) noexcept {
  const size_t one = rilo_EncodeBound(record_len, fields);
  size_t cap = kMaxReadAheadBytes / (one ? one : 1);
  if (cap < 1) cap = 1;
  return static_cast<uint16_t>(wanted < cap ? wanted : cap);
}

std::string rilo_NavSeek(NavContext& ctx, NavArea& area, std::string_view text) {
  if (text.size() < 3) return "-002";
  const uint8_t flags = static_cast<uint8_t>(text[0]);
  const size_t n = static_cast<uint8_t>(text[2]);
  if (3 + n > text.size()) return "-002";
  ApplyDeleted(ctx, area, flags);
  ViewScope view(ctx);
  const bool has_order =
      ctx.enc.area ? ctx.enc.area->pTagCurrent != nullptr : area.HasCurrentOrder();
  if (!has_order) return "-004";
  FileLockScope lock;
  if (NeedsFileLock(ctx)) lock.Take(ctx.file_lock_word);
  SeekOutcome r = area.Seek(text.substr(3, n), (flags & 0x10) != 0, (flags & 0x20) != 0);
  std::string answer;
  if (r == SeekOutcome::kBadKey) {
    answer = "-002";
  } else if (r == SeekOutcome::kFailed) {
    answer = "-101";
  } else {
    answer = OneRecord(ctx, area, "-003");
  }
  lock.Release();
  view.Clear();
  return answer;
}

std::string rilo_NavSkip(NavContext& ctx, NavArea& area, std::string_view text) {
  int64_t distance = 0;
  std::string_view rest;
  ParseSigned(text, &distance, &rest);
  if (rest.empty() || rest[0] != ';') return "-002";
  rest.remove_prefix(1);
  int64_t client_recno = 0;
  ParseSigned(rest, &client_recno, &rest);
  // rest: separator, flags, separator, read-ahead switch (each may be missing)
  const uint8_t flags = rest.size() > 1 ? static_cast<uint8_t>(rest[1]) : 0;
  const bool read_ahead = rest.size() > 3 && rest[3] == 'T';
  ApplyDeleted(ctx, area, flags);
  ViewScope view(ctx);
  const bool need_lock = NeedsFileLock(ctx);
  const uint16_t fields = area.FieldCount();
  const uint16_t buf = ctx.enc.area ? ctx.enc.area->uiSkipBuf : 1;
  const uint16_t limit = rilo_ReadAheadCap(buf, area.RecordLength(), fields);
  const bool ahead = read_ahead && distance != 0 && limit > 1;
  ReadBatchScope batch(area, ahead ? limit : 1);
  if (!batch.ok()) return "-101";

  // The client's record, unless the area stands on it (the phantom record included while it
  // is still beyond the last record): staying keeps the flags of the move that led there, which
  // a skip of 0 answers. A record the filter hides is left to the skip itself, which goes on
  // to the nearest visible record in its own direction (0: stays, as the drivers do).
  const uint32_t target = static_cast<uint32_t>(client_recno < 0 ? 0 : client_recno);
  const bool there = area.RecNo() == target && (!area.Eof() || target > area.RereadRecCount());
  if (!there && !area.GoTo(target)) return "-101";
  FileLockScope lock;
  if (need_lock) lock.Take(ctx.file_lock_word);
  if (!area.Skip(distance)) return "-101";

  std::string out;
  out.reserve(rilo_EncodeBound(area.RecordLength(), fields) * (read_ahead ? limit : 1) + 1);
  out.push_back('+');
  uint32_t key_pos = 0;
  if (rilo_EncodeRecord(ctx.enc, area, out, &key_pos) == 0) return "-002";
  if (ahead) {
    uint16_t encoded = 1;
    auto advance = [&] {
      if (key_pos) key_pos = static_cast<uint32_t>(static_cast<int64_t>(key_pos) + distance);
    };
    advance();
    if (distance > 0) {
      while (encoded < limit && !area.Eof()) {
        if (!area.Skip(distance)) return "-101";
        if (rilo_EncodeRecord(ctx.enc, area, out, &key_pos) == 0) return "-002";
        advance();
        ++encoded;
      }
    } else {
      while (encoded < limit && !area.Bof()) {
        const uint32_t last = area.RecNo();
        if (!area.Skip(distance)) return "-101";
        if (area.Bof()) {
          // Back on the last record answered, with its flags: a later request from a client
          // standing there finds the area as the answer described it.
          if (!area.GoTo(last)) return "-101";
          break;
        }
        if (rilo_EncodeRecord(ctx.enc, area, out, &key_pos) == 0) return "-002";
        advance();
        ++encoded;
      }
    }
  }
  lock.Release();
  batch.End();
  view.Clear();
  return out;
}

std::string rilo_NavGoto(NavContext& ctx, NavArea& area, std::string_view text) {
  int64_t number = 0;
  std::string_view rest;
  ParseSigned(text, &number, &rest);
  if (rest.empty() || rest[0] != ';') return "-002";
  bool ok;
  if (number > 0) {
    ok = area.GoTo(number > UINT32_MAX ? 0 : static_cast<uint32_t>(number));
  } else if (number == -1 || number == -2) {
    ApplyDeleted(ctx, area, rest.size() > 1 ? static_cast<uint8_t>(rest[1]) : 0);
    ViewScope view(ctx);
    ok = number == -1 ? area.GoTop() : area.GoBottom();
  } else {
    ok = area.GoTo(0);
  }
  if (!ok) return "-101";
  return OneRecord(ctx, area, "-002");
}

std::string rilo_NavRecCount(NavArea& area) {
  return "+" + std::to_string(area.RereadRecCount()) + ";";
}

std::string rilo_NavZap(NavContext& ctx, NavArea& area) {
  if (!ctx.may_write) return "-ACC";
  return area.Zap() ? "++++" : "-101";
}

std::string rilo_NavPack(NavContext& ctx, NavArea& area) {
  if (!ctx.may_write) return "-ACC";
  return area.Pack() ? "++++" : "-101";
}

}  // namespace rilo::server

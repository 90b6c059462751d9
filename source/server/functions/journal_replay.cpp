#include "server/functions/journal_replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/work_area.h"
#include "server/core/logs.h"
#include "server/functions/replay_pack_check.h"
#include "server/functions/replay_steps.h"
#include "server/journal/journal.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/records/field_values.h"
#include "server/tables/orders/order_scopes.h"
#include "server/tables/requests/copy_requests.h"
#include "server/tables/requests/create_requests.h"
#include "server/tables/requests/index_requests.h"
#include "server/tables/requests/lock_requests.h"
#include "server/tables/requests/memo_requests.h"
#include "server/tables/requests/order_requests.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/requests/write_requests.h"
#include "server/tables/paths/server_path.h"
#include "server/tables/tables_plugin.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
using runtime::Value;

namespace {

// Longest journal name a request may give.
constexpr size_t kMaxReplayName = 263;
// Error code of a failed positioning.
constexpr int kCodeGotoFailed = 10;
// Bytes of a record's data that a "*" line shows at most.
constexpr size_t kTraceDataMax = 1024;

// The journal named by the request, mapped under the data directory; empty when refused.
std::string JournalPath(std::string_view name) {
  name = name.substr(0, kMaxReplayName);
  if (name.empty() || name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':'))
    return {};
  if (rilo_IsMemName(name) || rilo_HasDotDot(name)) return {};
  char path[kPathBuf];
  if (rilo_MakeServerPath(name, path) <= 0) return {};
  return path;
}

bool ReadAt(int fd, uint8_t* p, size_t n, uint64_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return true;
}

std::string Text(std::span<const uint8_t> data) {
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

// The distinct bag names of a record's order list, in their first order.
std::vector<std::string> DistinctBags(std::string_view orders) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t semi; (semi = orders.find(';', start)) != std::string_view::npos; start = semi + 1) {
    std::string bag(orders.substr(start, semi - start));
    bool seen = false;
    for (const std::string& b : out) seen = seen || b == bag;
    if (!seen && !bag.empty()) out.push_back(std::move(bag));
  }
  return out;
}

// The fields of a "S"/"T" text before its transfer part.
bool HasCopyFields(std::string_view text) {
  size_t semis = 0;
  for (char c : text) semis += c == ';' ? 1 : 0;
  return semis >= 3;
}

// The state of one replay run.
class Replay {
 public:
  Replay(USERSTRU* user, const ReplayOptions& o, const ReplayPackCheck& packs)
      : user_(user),
        plus_(o.skip.find('+') != std::string::npos),
        trace_(o.skip.find('*') != std::string::npos),
        packs_(packs) {}

  ~Replay() { rilo_ReplayCloseTable(user_, rows_, {}); }

  // Applies one record that passed the filters.
  void Apply(const ACTIONSTRU& r) {
    ++replayed_;
    user_->iHbError = 0;
    record_ = &r;
    row_ = nullptr;
    second_ = nullptr;
    bags_ = DistinctBags(r.szOrders);
    const bool with_table = !r.szTable.empty() && !r.szDriver.empty();
    if (with_table && past_.count(r.szTable)) {
      Fail("table already past the journal's pack");
      return Done();
    }
    if (with_table && !PrepareTables(r)) return Done();
    if (with_table && row_ && PastThePack()) return Done();
    // A copy without its tables has nothing to copy: skipped.
    if (!with_table && rilo_ActionHasSecond(r.cAction)) {
      succeeded_ = true;
      return Done();
    }
    if (trace_) Trace(r);
    switch (r.cAction) {
      case kActAppend:
        Append(r);
        break;
      case kActRecord:
        RecordWrite(r);
        break;
      case kActMemo:
        MemoWrite(r);
        break;
      case kActCreate:
        Create(r);
        break;
      case kActDrop:
        Drop(r);
        break;
      case kActIndex:
        Index(r);
        break;
      case kActOrderDrop:
        OrderDrop(r);
        break;
      case kActZap:
      case kActPack:
        WholeTable(r.cAction == kActZap);
        break;
      case kActSort:
      case kActTransfer:
        Copy(r, r.cAction == kActSort);
        break;
      case kActImage:
        Image(r);
        break;
      default:
        succeeded_ = true;  // a letter of no known change: ignored
        break;
    }
    Done();
  }

  // The end of the file was not reached: the damage is reported and counted.
  void Damaged(const std::string& path, uint64_t at, uint64_t size) {
    rilo_WriteUserLog(user_, kLogAlways,
                      "ActionReplay: log-file %s dammaged, stopped at %llu [0x%08llx] of %llu "
                      "[0x%08llx]",
                      path.c_str(), static_cast<unsigned long long>(at),
                      static_cast<unsigned long long>(at), static_cast<unsigned long long>(size),
                      static_cast<unsigned long long>(size));
    ++failed_;
  }

  long replayed() const { return replayed_; }
  long failed() const { return failed_; }

 private:
  // Opens the record's table (and for "S"/"T" its second table) with the record's bags. False
  // when the record cannot be applied (reported).
  bool PrepareTables(const ACTIONSTRU& r) {
    std::memcpy(user_->szDriver, r.szDriver.data(),
                std::min(r.szDriver.size(), sizeof user_->szDriver - 1));
    user_->szDriver[std::min(r.szDriver.size(), sizeof user_->szDriver - 1)] = '\0';
    const std::string name(r.szTable);
    if (r.cAction == kActCreate || r.cAction == kActIndex) rilo_ReplayCloseTable(user_, rows_, name);
    if (r.cAction == kActCreate) return true;
    std::vector<std::string> failed_bags;
    // With "+" tables are shared, but for the records a driver does only on an exclusive
    // table: an image, a zap and a pack.
    const bool exclusive = r.cAction == kActImage || r.cAction == kActZap || r.cAction == kActPack;
    row_ = rilo_ReplayOpenTable(user_, rows_, name, r.szDriver, r.szCdpage, plus_ && !exclusive,
                                bags_, &failed_bags);
    for (const std::string& bag : failed_bags) Fail("failed to open index", bag);
    if (!row_) {
      Fail("open table failed");
      return false;
    }
    if (!rilo_ActionHasSecond(r.cAction)) return true;
    second_ = rilo_ReplayOpenTable(user_, rows_, r.szSecondTable, r.szSecondDriver,
                                   r.szSecondCdpage, plus_, {}, nullptr);
    if (!second_ || second_ == row_) {
      Fail(r.cAction == kActSort ? "sorting failed" : "transition failed");
      return false;
    }
    // The order the copy read its source in.
    rdd::WorkArea* wa = rilo_SelectArea(user_, row_->area_id);
    if (!wa) return false;
    (void)rilo_SetOrderFocus(wa, r.szSecondTag);
    ORDERSTRU* focus = nullptr;
    for (ORDERSTRU* o = row_->area->pOrdersList; o && !r.szSecondTag.empty(); o = o->pNext) {
      if (rilo_SameTag(o->szTagName, r.szSecondTag)) {
        focus = o;
        break;
      }
    }
    row_->area->pTagCurrent = focus;
    return true;
  }

  // On the first record of a table the journal packs: a copy past that pack keeps its records
  // (reported once, each of its records counted as failed).
  bool PastThePack() {
    if (!checked_.insert(row_->name).second) return false;
    const uint32_t first = packs_.FirstAppendBeforePack(row_->name);
    rdd::WorkArea* wa = first != 0 ? Select(row_) : nullptr;
    if (wa == nullptr) return false;
    auto count = wa->RecCount();
    if (!count.ok() || !packs_.Past(row_->name, *count)) return false;
    rilo_WriteUserLog(user_, kLogAlways,
                      "ActionReplay: table %s holds %lu records, the journal appends record %lu "
                      "before it packs the table: the copy is not where the journal starts, its "
                      "records are not replayed",
                      row_->name.c_str(), static_cast<unsigned long>(*count),
                      static_cast<unsigned long>(first));
    past_.insert(row_->name);
    const std::string name = row_->name;
    rilo_ReplayCloseTable(user_, rows_, name);
    row_ = nullptr;
    Fail("table already past the journal's pack");
    return true;
  }

  rdd::WorkArea* Select(ReplayRow* row) {
    return row ? rilo_SelectArea(user_, row->area_id) : nullptr;
  }

  // With "+": the record locks the replay took for one record.
  void ReleaseLocks(ReplayRow* row) {
    if (!plus_ || !row) return;
    if (rdd::WorkArea* wa = Select(row)) rilo_UnlockAll(row->area, true, wa);
  }

  void Append(const ACTIONSTRU& r) {
    rdd::WorkArea* wa = Select(row_);
    if (!wa) return Fail("append failed");
    ReleaseLocks(row_);
    std::string text = Text(r.data);
    size_t pos = 0;
    const uint32_t recno = rilo_ReadDecimal(text, &pos);
    auto count = wa->RecCount();
    if (!count.ok()) return Fail("append failed");
    int result = kWriteFailed;
    uint32_t got = 0;
    if (recno != 0 && *count >= recno) {
      // The target has the record already: its values are written again, nothing is appended.
      bool locked = false;
      if (rilo_ReplayGoto(user_, *row_, &text, 0, plus_, &locked) != GotoResult::kDone)
        return Fail("append failed", {}, kCodeGotoFailed);
      result = rilo_UpdateRecord(user_, text, false, nullptr, wa);
      got = recno;
    } else {
      if (recno > 1 && *count < recno - 1) {
        std::string before = std::to_string(recno - 1) + ";";
        bool locked = false;
        if (rilo_ReplayGoto(user_, *row_, &before, 0, false, &locked) != GotoResult::kDone)
          return Fail("append failed", {}, kCodeGotoFailed);
      }
      result = rilo_UpdateRecord(user_, text, true, &got, wa);
      if (result == kWriteDone && recno != 0 && got != recno) result = kWriteFailed;
    }
    if (got != 0) row_->last_appended = rilo_ReplayRecNo(row_->name, got);
    ReleaseLocks(row_);
    if (result == kWriteDone) Succeeded();
    if (!succeeded_) Fail("append failed");
  }

  // "R" and "M": positioned by the record number the data names.
  void RecordWrite(const ACTIONSTRU& r) { Write(r, false); }
  void MemoWrite(const ACTIONSTRU& r) { Write(r, true); }

  void Write(const ACTIONSTRU& r, bool memo) {
    const char* failure = memo ? "modify memofield fail" : "modify record failed";
    if (!Select(row_)) return Fail(failure);
    std::string text = Text(r.data);
    bool locked = false;
    const GotoResult at = rilo_ReplayGoto(user_, *row_, &text, memo ? 2 : 0, plus_, &locked);
    if (at == GotoResult::kTooFew) {
      uint32_t count = 0;
      if (rdd::WorkArea* wa = Select(row_)) {
        auto n = wa->RecCount();
        if (n.ok()) count = *n;
      }
      rilo_WriteUserLog(user_, kLogAlways, "TABLE %s DRIVER %s COUNT %lu RECNO %lu ACTION %c: %s %d [%d]",
                        row_->name.c_str(), user_->szDriver, static_cast<unsigned long>(count),
                        static_cast<unsigned long>(row_->last_appended), r.cAction,
                        "too less records", kCodeGotoFailed, static_cast<int>(failed_));
    }
    if (at != GotoResult::kDone) return Fail(failure, {}, kCodeGotoFailed);
    rdd::WorkArea* wa = Select(row_);
    const bool ok = wa && (memo ? rilo_Memo(user_, text, wa) == kMemoDone
                                : rilo_UpdateRecord(user_, text, false, nullptr, wa) == kWriteDone);
    ReleaseLocks(row_);
    if (ok) Succeeded();
    if (!succeeded_) Fail(failure);
  }

  // The create request: file; alias; driver; memo type; memo extension; memo block; count;
  // four fields per field; an empty field; the client's work-area number; ... The number the
  // live client used may be taken by a replay table: the replay's next free number replaces it.
  void Create(const ACTIONSTRU& r) {
    const std::string raw = rilo_ReplayFixRequest(r.data, INT_MAX, -1, 0);
    size_t at = 0;
    for (int f = 0; f < 6 && at != std::string::npos; ++f) {
      at = raw.find(';', at);
      if (at != std::string::npos) ++at;
    }
    const uint32_t count = at == std::string::npos ? 0 : rilo_ReadDecimal(raw, &at);
    const std::string text = rilo_ReplayFixRequest(
        r.data, INT_MAX, static_cast<int>(8 + 4 * count), rilo_ReplayAreaNumber(user_));
    if (rilo_ReplayHandler(user_, &rilo_CreateTable, 'N', 0, text)) {
      Succeeded();
      if (user_->pAStru) (void)rilo_CloseArea(user_, user_->pAStru);
    }
    if (!succeeded_) Fail("create table fail");
  }

  void Drop(const ACTIONSTRU& r) {
    // The drop handler closes the connection's own areas on the file; the replay's go first.
    rilo_ReplayCloseTable(user_, rows_, {});
    const std::string text = rilo_ReplayFixRequest(r.data, INT_MAX, -1, 0);
    if (rilo_ReplayHandler(user_, &rilo_Drop, 'D', 0, text)) Succeeded();
    if (!succeeded_) Fail("drop table fail");
  }

  void Index(const ACTIONSTRU& r) {
    if (!row_) return Fail("create index fail");
    const std::string text = rilo_ReplayFixRequest(r.data, INT_MAX, 0, row_->area_id);
    if (rilo_ReplayHandler(user_, &rilo_CreateIndex, 'B', 0, text)) Succeeded();
    // The handler changed the bags open on the area: the next record opens the table afresh.
    const std::string name = row_->name;
    rilo_ReplayCloseTable(user_, rows_, name);
    row_ = nullptr;
    if (!succeeded_) Fail("create index fail");
  }

  void OrderDrop(const ACTIONSTRU& r) {
    if (!Select(row_)) return Fail("drop another index failed");
    const std::string text = rilo_ReplayFixRequest(r.data, INT_MAX, -1, 0);
    if (rilo_ReplayHandler(user_, &rilo_OrdFunc, 'o', row_->area_id, text)) Succeeded();
    const std::string name = row_->name;
    rilo_ReplayCloseTable(user_, rows_, name);
    row_ = nullptr;
    if (!succeeded_) Fail("drop another index failed");
  }

  void WholeTable(bool zap) {
    const char* failure = zap ? "zap failed" : "pack failed";
    rdd::WorkArea* wa = Select(row_);
    if (!wa) return Fail(failure);
    bool ok = false;
    const bool ran = rilo_ErrorFrame(user_, [&] {
      const rdd::DbStatus st = zap ? wa->Zap() : wa->Pack();
      if (!st.ok()) {
        (void)rdd::RaiseDbError(st);
        return;
      }
      ok = wa->Flush().ok();
    });
    if (ran && ok) Succeeded();
    if (!succeeded_) Fail(failure);
  }

  void Copy(const ACTIONSTRU& r, bool sort) {
    const char* failure = sort ? "sorting failed" : "transition failed";
    const std::string text = rilo_ReplayFixRequest(r.data, 3, 2, second_->area_id);
    if (!HasCopyFields(text) || !Select(row_)) return Fail(failure);
    if (rilo_ReplayHandler(user_, sort ? &rilo_Sort : &rilo_Transition, sort ? 'q' : '{',
                           row_->area_id, text))
      Succeeded();
    if (!succeeded_) Fail(failure);
  }

  // The target becomes the image: its records replaced by the image's, then its memo file.
  void Image(const ACTIONSTRU& r) {
    const char* failure = "special transition failed";
    rdd::WorkArea* wa = Select(row_);
    if (!wa) return Fail(failure);
    if (r.data.empty()) {
      Succeeded();
      return;
    }
    const std::string_view data(reinterpret_cast<const char*>(r.data.data()), r.data.size());
    size_t pos = 0;
    const uint32_t count = rilo_ReadDecimal(data, &pos);
    if (pos >= data.size() || data[pos] != ';') return Fail(failure);
    ++pos;
    const rdd::TableInfo info = wa->Info();
    const uint64_t records_size = uint64_t(count) * info.record_len;
    if (info.record_len == 0 || records_size > data.size() - pos) return Fail(failure);
    bool ok = false;
    const bool ran = rilo_ErrorFrame(user_, [&] {
      rdd::DbStatus st = wa->Zap();
      for (uint32_t i = 0; st.ok() && i < count; ++i) {
        st = wa->Append(false);
        if (st.ok())
          st = wa->PutRecordBytes(r.data.subspan(pos + size_t(i) * info.record_len, info.record_len));
      }
      if (st.ok()) st = wa->Flush();
      if (!st.ok()) {
        (void)rdd::RaiseDbError(st);
        return;
      }
      ok = true;
    });
    if (!ran || !ok) return Fail(failure);
    const std::string_view memo = data.substr(pos + records_size);
    if (!memo.empty()) {
      if (info.memo_file.empty()) return Fail(failure);
      // The memo file is written with the table closed, and only while no other area has the
      // table open: no driver holds it meanwhile.
      const std::string name = row_->name;
      rilo_ReplayCloseTable(user_, rows_, name);
      row_ = nullptr;
      if (!WriteMemoFile(info.file, info.memo_file, memo)) return Fail(failure);
    }
    Succeeded();
  }

  static bool WriteMemoFile(const std::string& table, const std::string& memo_file,
                            std::string_view bytes) {
    TablesSection section(rilo_TablesLock());
    const FileIdentity id = rilo_FileIdentity(table.c_str());
    if (!id.valid() || rilo_FileInUse(table.c_str(), id)) return false;
    const int fd = ::open(memo_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = true;
    while (ok && !bytes.empty()) {
      const ssize_t w = ::write(fd, bytes.data(), bytes.size());
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) bytes.remove_prefix(static_cast<size_t>(w));
    }
    return ::close(fd) == 0 && ok;
  }

  void Succeeded() { succeeded_ = user_->iHbError == 0; }

  // A failure line and one more failure (once per record, however many steps failed).
  void Fail(const char* what, std::string_view bag = {}, int code = 0) {
    const ACTIONSTRU& r = *record_;
    const std::string shown = !bag.empty() ? std::string(bag) : LastBag();
    rilo_WriteUserLog(user_, kLogAlways, "TABLE %s DRIVER %s INDEX %s RECNO %lu ACTION %c: %s %d [%d.%d]",
                      std::string(r.szTable).c_str(), std::string(r.szDriver).c_str(),
                      shown.c_str(), static_cast<unsigned long>(row_ ? row_->last_appended : 0),
                      r.cAction, what, code != 0 ? code : user_->iHbError,
                      static_cast<int>(failed_ + 1), static_cast<int>(replayed_));
    if (!failed_now_) ++failed_;
    failed_now_ = true;
  }

  std::string LastBag() const { return bags_.empty() ? std::string() : bags_.back(); }

  void Trace(const ACTIONSTRU& r) {
    std::string shown;
    for (size_t i = 0; i < r.data.size() && i < kTraceDataMax; ++i) {
      const auto c = static_cast<unsigned char>(r.data[i]);
      shown.push_back(c >= 32 && c < 127 ? static_cast<char>(c) : '.');
    }
    rilo_WriteUserLog(user_, kLogAlways, "T %s D %s I %s (%d in %d) R %lu ACT: %c %ld DATA: %s",
                      std::string(r.szTable).c_str(), std::string(r.szDriver).c_str(),
                      LastBag().c_str(), static_cast<int>(r.uiOrders),
                      static_cast<int>(bags_.size()),
                      static_cast<unsigned long>(row_ ? row_->last_appended : 0), r.cAction,
                      replayed_, shown.c_str());
  }

  // After each record: lent areas go back to the pool, so that the replay never holds one
  // while it waits for another; the record's outcome is settled.
  void Done() {
    rilo_FreeArea(user_, 0, false);
    if (!succeeded_ && !failed_now_) Fail("not replayed");
    succeeded_ = false;
    failed_now_ = false;
  }

  USERSTRU* user_;
  const bool plus_;
  const bool trace_;
  const ReplayPackCheck& packs_;
  std::set<std::string, std::less<>> checked_;  // tables whose first record was checked
  std::set<std::string, std::less<>> past_;     // tables past the journal's pack
  ReplayTable rows_;
  long replayed_ = 0;
  long failed_ = 0;
  const ACTIONSTRU* record_ = nullptr;
  ReplayRow* row_ = nullptr;
  ReplayRow* second_ = nullptr;
  std::vector<std::string> bags_;
  bool succeeded_ = false;
  bool failed_now_ = false;
};

// Whether the options skip the record.
bool Skipped(const ACTIONSTRU& r, const ReplayOptions& o) {
  if (o.excluded >= 0 && r.uiUserStru == o.excluded) return true;
  if (o.first != 0 && r.ullTime < o.first) return true;
  if (o.last != 0 && r.ullTime > o.last) return true;
  return r.cAction != '+' && r.cAction != '*' && o.skip.find(r.cAction) != std::string::npos;
}

// Calls apply for each whole record from the start of the file up to `size`; returns the
// position reached (`size` unless a record is damaged or cut).
template <typename Apply>
uint64_t ForEachRecord(int fd, uint64_t size, Apply apply) {
  std::vector<uint8_t> record;
  uint64_t pos = 0;
  while (pos < size) {
    uint8_t head[5];
    if (size - pos < 5 || !ReadAt(fd, head, 5, pos) || head[4] != kActionSign) break;
    const uint64_t total = 4ULL + base::LoadLe32(head);
    if (total > size - pos) break;
    record.resize(static_cast<size_t>(total));
    if (!ReadAt(fd, record.data(), record.size(), pos)) break;
    ACTIONSTRU r;
    if (rilo_ActionDecode(record, &r) != total) break;
    pos += total;
    apply(r);
  }
  return pos;
}

// Restores the connection's and the thread's state when the replay ends.
class ReplayFrame {
 public:
  explicit ReplayFrame(USERSTRU* user)
      : user_(user), saved_udf_(user->bUdfRunning), saved_driver_(user->szDriver) {
    runtime::SetTable& sets = runtime::Thread().sets;
    saved_autopen_ = sets.Get(runtime::kSetAutOpen);
    (void)sets.Set(runtime::kSetAutOpen, Value::Logical(false));
    user_->bUdfRunning = 1;
  }
  ~ReplayFrame() {
    (void)runtime::Thread().sets.Set(runtime::kSetAutOpen, saved_autopen_);
    user_->bUdfRunning = saved_udf_;
    std::snprintf(user_->szDriver, sizeof user_->szDriver, "%s", saved_driver_.c_str());
    user_->iHbError = 0;
  }
  ReplayFrame(const ReplayFrame&) = delete;
  ReplayFrame& operator=(const ReplayFrame&) = delete;

 private:
  USERSTRU* user_;
  int32_t saved_udf_;
  std::string saved_driver_;
  Value saved_autopen_;
};

}  // namespace

std::string rilo_ActionReplay(USERSTRU* user, const ReplayOptions& options) {
  const std::string path = options.file.empty() ? rilo_ActionFile() : JournalPath(options.file);
  if (path.empty()) return "-1";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "-1";
  uint64_t size = 0;
  {
    // The live journal is read as far as its last whole record when the replay begins.
    std::lock_guard<std::mutex> guard(rilo_ActionLock());
    struct stat st {};
    if (::fstat(fd, &st) == 0) size = static_cast<uint64_t>(st.st_size);
  }
  rilo_TablesAttach();
  long replayed = 0, failed = 0;
  {
    ActionMute mute;
    ReplayFrame frame(user);
    // A first pass finds the tables the journal packs, so that a copy past the pack is known
    // before any of its records is written. Every record from the first time bound on counts
    // (those of an excluded connection and skipped letters changed the live tables too).
    ReplayPackCheck packs;
    ForEachRecord(fd, size, [&](const ACTIONSTRU& r) {
      if (options.first == 0 || r.ullTime >= options.first) packs.Note(r);
    });
    Replay replay(user, options, packs);
    const uint64_t pos = ForEachRecord(fd, size, [&](const ACTIONSTRU& r) {
      if (!Skipped(r, options)) replay.Apply(r);
    });
    if (pos != size) replay.Damaged(path, pos, size);
    replayed = replay.replayed();
    failed = replay.failed();
  }
  ::close(fd);
  if (failed > 0) rilo_WriteUserLog(user, kLogAlways, "ActionReplay: done %ld  error %ld", replayed, failed);
  return "+" + std::to_string(failed) + "." + std::to_string(replayed);
}

}  // namespace rilo::server

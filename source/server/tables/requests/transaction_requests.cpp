#include "server/tables/requests/transaction_requests.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string_view>

#include "runtime/lang/error.h"
#include "runtime/rdd/area_table.h"
#include "server/core/net/answer.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/journal/audit.h"
#include "server/journal/journal.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/locks/backup_lock.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/records/field_values.h"
#include "server/tables/requests/lock_requests.h"
#include "server/tables/requests/memo_requests.h"
#include "server/tables/table_journal.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/tables_plugin.h"
#include "server/tables/tables_config.h"
#include "server/tables/requests/write_requests.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
using runtime::Value;

namespace {

constexpr uint32_t kNoParse = 0x80000000u;  // counts from here on are answered without a parse

// ---- statistics: one spin lock over both counters ----
std::atomic_flag g_statsLock = ATOMIC_FLAG_INIT;
TransactionCounts g_counts;

void Count(bool success) {
  while (g_statsLock.test_and_set(std::memory_order_acquire)) {
  }
  ++g_counts.requests;
  if (success) ++g_counts.applied;
  g_statsLock.clear(std::memory_order_release);
}

// One sub-request as framed in the request, before its area is known.
struct Frame {
  char letter = 0;
  uint32_t area_id = 0;
  std::string_view text;  // after the area prefix
};

enum class FrameError { kNone, kLength, kNoArea, kBadArea };

// Splits the n sub-requests of data (after count and flags) into frames.
FrameError SplitFrames(std::string_view data, uint32_t n, std::vector<Frame>* out,
                       uint32_t* bad_id) {
  size_t pos = 0;
  // n comes from the client: a sub-request takes at least 3 bytes (k, L, text), so the data
  // bound what is reserved.
  out->reserve(std::min<size_t>(n, data.size() / 3));
  for (uint32_t i = 0; i < n; ++i) {
    if (pos >= data.size()) return FrameError::kLength;
    const size_t k = static_cast<uint8_t>(data[pos++]);
    if (k > 9 || data.size() - pos < k) return FrameError::kLength;
    uint64_t len = 0;
    for (size_t b = k; b > 0; --b) {
      const uint8_t byte = static_cast<uint8_t>(data[pos + b - 1]);
      if (b > 4 && byte != 0) return FrameError::kLength;
      len = (len << 8) | byte;
    }
    pos += k;
    if (len > data.size() - pos) return FrameError::kLength;
    if (len == 0) return FrameError::kNoArea;
    const std::string_view sub = data.substr(pos, len);
    pos += len;
    Frame f;
    f.letter = sub[0];
    size_t p = 2;
    f.area_id = sub.size() > 2 ? rilo_ReadDecimal(sub, &p) : 0;
    if (f.area_id == 0) {
      *bad_id = 0;
      return FrameError::kBadArea;
    }
    if (p < sub.size()) ++p;  // the separator byte
    f.text = sub.substr(p);
    out->push_back(f);
  }
  return FrameError::kNone;
}

bool GlobeLocked(GLOBESTRU* g) noexcept {
  return g && std::atomic_ref<int32_t>(g->bLocked).load(std::memory_order_acquire) != 0;
}

// "u" and "a": header, refusals and values into t.
int ParseWrite(USERSTRU* user, TRANSSTRU& t, std::string_view text, bool append) {
  AREASTRU* area = t.pAStru;
  rdd::WorkArea* wa = t.pArea;
  WriteHeader h;
  const HeaderStatus hs = rilo_ParseWriteHeader(text, &h);
  if (hs == HeaderStatus::kNoSeparator) return kWriteNoSeparator;
  if (hs == HeaderStatus::kTruncated) return kWriteInvalid;
  if (append) {
    if ((!area->bLocked && GlobeLocked(area->pTStru->pGlobe)) || rilo_BackupRefused(user))
      return kWriteLockRefused;
    t.bAppend = 1;
    const TablesConfig& cfg = rilo_TablesConfig();
    t.bLockNeeded = !area->pTStru->bMemIO && (cfg.own_areas || cfg.share_tables) &&
                    (!area->pTStru->bShared || !area->bLocked);
  } else {
    t.ulRecNo = h.recno;
    // Writes of records the connection has not locked are refused, as the single update is.
    if (h.recno != 0 && !rilo_WriteLockHeld(area, h.recno)) return kTransNotLocked;
  }
  t.uiDelete = h.code == '1' ? 1 : h.code == '2' ? 2 : 0;
  FieldValueReader reader(text, h.values_at, wa->FieldCount());
  size_t end = h.code_end;
  t.puiFields.reserve(h.field_count);
  t.pItems.reserve(h.field_count);
  for (uint16_t i = 0; i < h.field_count; ++i) {
    uint16_t index = 0;
    Value v;
    if (reader.NextField(&index) != ValueStatus::kOk ||
        reader.NextValue(rilo_ValueFieldOf(wa->Field(index)), &v) != ValueStatus::kOk) {
      rilo_WriteUserLog(user, kLogAlways, "ERROR rilo_UpdateRecord( %s:%lu:%d ) put value invalid",
                        area->szAlias, static_cast<unsigned long>(h.recno), i + 1);
      return kWriteInvalid;
    }
    v.MakeOwned();  // the value borrowed the request text
    t.puiFields.push_back(index);
    t.pItems.push_back(std::move(v));
    end = reader.pos();
  }
  t.uiFlds = h.field_count;
  t.cAction = append ? kActAppend : kActRecord;
  t.sJournal.assign(text.substr(0, end));
  return kWriteDone;
}

// "m": a put or an add of one memo value into t.
int ParseMemo(TRANSSTRU& t, std::string_view text) {
  MemoRequest m;
  if (rilo_ParseMemoHead(text, &m) != kMemoDone || m.action == 'g') return kTransBadRequest;
  if (m.field == 0 || m.field > t.pArea->FieldCount()) return kTransInvalid;
  if (m.recno != 0 && !rilo_WriteLockHeld(t.pAStru, m.recno)) return kTransNotLocked;
  if (rilo_ParseMemoValue(text, &m) != kMemoDone) return kTransBadRequest;
  t.ulRecNo = m.recno;
  t.bAppend = m.action == 'a' ? 1 : 0;
  t.uiDelete = 4;
  t.uiFlds = 1;
  t.puiFields.push_back(static_cast<uint16_t>(m.field - 1));
  t.pItems.push_back(Value::String(m.value));
  t.cAction = kActMemo;
  t.sJournal.assign(text.substr(0, m.end));
  return kWriteDone;
}

// One driver step: a failure goes to the thread's error handler (which may ask for a retry or
// break off with the error stored in the connection).
template <class Op>
void DriverStep(Op op) {
  for (;;) {
    rdd::DbStatus st = op();
    if (st.ok()) return;
    runtime::ErrorReply r = rdd::RaiseDbError(st);
    if (r.action != runtime::ErrorAction::kRetry) return;
  }
}

struct Appended {
  uint32_t area_id;
  uint32_t recno;
};

void ApplyOne(USERSTRU* user, std::vector<TRANSSTRU>& subs, size_t i,
              std::vector<Appended>* appended) {
  TRANSSTRU& t = subs[i];
  rdd::WorkArea* wa = t.pArea;
  AREASTRU* area = t.pAStru;
  const TABLESTRU* table = area->pTStru;
  const bool commit_now = table->bAutoFields && !table->bShared;
  // The delete/recall code and the values of the sub-request, put into the current record.
  auto put = [&] {
    if (t.uiDelete & 1) {
      DriverStep([&] { return wa->Delete(); });
      if (rilo_AuditOn()) rilo_AuditRecord(user, area, t.ulRecNo, "delete");
    }
    if (t.uiDelete & 2) {
      DriverStep([&] { return wa->Recall(); });
      if (rilo_AuditOn()) rilo_AuditRecord(user, area, t.ulRecNo, "recall");
    }
    for (size_t f = 0; f < t.pItems.size(); ++f) {
      if (rilo_AuditOn()) rilo_AuditField(user, area, wa, t.ulRecNo, t.puiFields[f], t.pItems[f]);
      DriverStep([&] { return wa->PutValue(t.puiFields[f], t.pItems[f]); });
    }
  };
  if (t.bAppend) {
    // Without a commit between, the values go into the new record before its first write.
    auto fill = [&] {
      t.ulRecNo = wa->RecNo();
      if (rilo_AuditOn()) rilo_AuditRecord(user, area, t.ulRecNo, "append");
      if (!commit_now) put();
    };
    const std::function<void()> fill_ref = std::ref(fill);
    DriverStep([&] { return wa->AppendFilled(false, fill_ref); });
    t.ulRecNo = wa->RecNo();
    auto it = std::find_if(appended->begin(), appended->end(),
                           [&](const Appended& a) { return a.area_id == t.nAreaID; });
    if (it == appended->end()) {
      appended->push_back({t.nAreaID, t.ulRecNo});
    } else {
      it->recno = t.ulRecNo;
    }
    if (!commit_now) return;
    DriverStep([&] { return wa->Flush(); });
  } else {
    if (t.ulRecNo == 0) {
      for (size_t j = i; j-- > 0;) {
        if (subs[j].bAppend && subs[j].pArea == wa) {
          t.ulRecNo = subs[j].ulRecNo;
          break;
        }
      }
    }
    DriverStep([&] { return wa->GoTo(t.ulRecNo); });
  }
  put();
  if (!t.pItems.empty() && commit_now) DriverStep([&] { return wa->Flush(); });
}

// Finish: lock lists or unlocks of the appended records, then commit, unlock and park every
// area used.
void Finish(USERSTRU* user, std::vector<TRANSSTRU>& subs, bool unlock) {
  // A change whose record, keys or memo could not be written out (an index key or condition
  // failing on the new values) fails the transaction; every area is still unlocked and parked.
  rdd::DbStatus failed;
  for (TRANSSTRU& t : subs) {
    if (!t.bAppend || !t.pArea) continue;
    if (!unlock) {
      if (!t.pAStru->bLocked) (void)rilo_LockRecord(user, t.pAStru, t.ulRecNo, true, 0);
    } else if (t.bLockNeeded) {
      (void)t.pArea->UnlockRecord(t.ulRecNo);
    }
  }
  for (size_t i = 0; i < subs.size(); ++i) {
    TRANSSTRU& t = subs[i];
    if (!t.pArea) continue;
    AREASTRU* area = t.pAStru;
    rdd::WorkArea* wa = t.pArea;
    if (rdd::DbStatus st = wa->Flush(); !st.ok() && failed.ok()) failed = st;
    if (unlock) rilo_UnlockAll(area, true, wa);
    (void)rilo_DetachArea(user, area);
    if (rilo_DebugLevel() > 20) {
      rilo_WriteUserLog(user, -1, "DEBUG rilo_Transaction! table %s %sdetached",
                        area->pTStru->szTable, unlock ? "unlocked " : "");
    }
    for (size_t j = i; j < subs.size(); ++j)
      if (subs[j].pAStru == area || subs[j].pArea == wa) subs[j].pArea = nullptr;
  }
  if (!failed.ok()) (void)rdd::RaiseDbError(failed);
}

std::string SuccessAnswer(const std::vector<Appended>& appended) {
  std::string a(kAnsDone);
  if (appended.empty()) return a;
  a += ";" + std::to_string(appended.size()) + ";";
  for (const Appended& x : appended)
    a += std::to_string(x.area_id) + "," + std::to_string(x.recno) + ";";
  return a;
}

// The answer of a parse result.
std::string ParseRefusal(int result) {
  switch (result) {
    case kWriteNoSeparator:
      return std::string(kAnsBadParams);
    case kWriteInvalid:
      return std::string(kAnsFailed);
    case kTransNotLocked:
      return std::string(kAnsNotNow);
    default:
      if (result > 100) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "-%04d;", result);
        return buf;
      }
      return std::string(kAnsBadParams);
  }
}

// Parses, applies and finishes; the answer. Leaves held areas in subs for the clean-up.
std::string Run(USERSTRU* user, std::string_view data, uint32_t n, bool unlock,
                std::vector<TRANSSTRU>& subs, std::vector<uint32_t>& ids, bool* success) {
  std::vector<Frame> frames;
  uint32_t bad_id = 0;
  switch (SplitFrames(data, n, &frames, &bad_id)) {
    case FrameError::kNone:
      break;
    case FrameError::kLength:
      rilo_WriteUserLog(user, kLogAlways, "ERROR rilo_Transaction! bad message length!");
      return std::string(kAnsBadParams);
    case FrameError::kNoArea:
      rilo_WriteUserLog(user, kLogAlways, "ERROR rilo_Transaction! missing nAreaID!");
      return std::string(kAnsBadParams);
    case FrameError::kBadArea:
      rilo_WriteUserLog(user, kLogAlways, "ERROR rilo_Transaction! bad nAreaID %lu",
                        static_cast<unsigned long>(bad_id));
      return std::string(kAnsBadParams);
  }
  subs.resize(frames.size());
  // Every area first, in ascending id: the one global order of all transactions.
  for (const Frame& f : frames) ids.push_back(f.area_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (uint32_t id : ids) {
    if (!rilo_SelectArea(user, id)) {
      rilo_WriteUserLog(user, kLogAlways, "ERROR rilo_Transaction! bad nAreaID %lu",
                        static_cast<unsigned long>(id));
      return std::string(kAnsBadParams);
    }
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    TRANSSTRU& t = subs[i];
    t.nAreaID = f.area_id;
    t.pArea = rilo_SelectArea(user, f.area_id);
    t.pAStru = user->pAStru;
    if (!t.pArea || !t.pAStru || !t.pAStru->pTStru) {
      rilo_WriteUserLog(user, kLogAlways, "ERROR rilo_Transaction! bad nAreaID %lu",
                        static_cast<unsigned long>(f.area_id));
      return std::string(kAnsBadParams);
    }
    int r = 0;
    switch (f.letter) {
      case 'u':
        r = ParseWrite(user, t, f.text, false);
        break;
      case 'a':
        r = ParseWrite(user, t, f.text, true);
        break;
      case 'm':
        r = ParseMemo(t, f.text);
        break;
      default:
        rilo_WriteUserLog(user, kLogAlways, "ERROR rilo_Transaction! bad command!");
        return std::string(kAnsBadParams);
    }
    if (r != kWriteDone) return ParseRefusal(r);
  }
  // Apply: a runtime error of one sub-request does not stop the others.
  std::vector<Appended> appended;
  for (size_t i = 0; i < subs.size(); ++i)
    (void)rilo_ErrorFrame(user, [&] { ApplyOne(user, subs, i, &appended); });
  const bool failed = user->iHbError != 0;
  // The journal gets the changes only once they were all made.
  if (!failed) {
    // Each record names the record the sub-request wrote: the one an append (or memo add)
    // made, or the appended one an update of record 0 went to.
    for (const TRANSSTRU& t : subs) {
      const std::string data = rilo_JournalRecNo(t.sJournal, t.ulRecNo, t.cAction == kActMemo);
      (void)rilo_ActionProtocol(user, t.pAStru, t.cAction, data.data(),
                                static_cast<uint32_t>(data.size()));
    }
  }
  (void)rilo_ErrorFrame(user, [&] { Finish(user, subs, unlock); });
  if (failed || user->iHbError) return std::string(kAnsDriverError);
  *success = true;
  return SuccessAnswer(appended);
}

}  // namespace

TransactionCounts rilo_TransactionCounts() noexcept {
  while (g_statsLock.test_and_set(std::memory_order_acquire)) {
  }
  TransactionCounts c = g_counts;
  g_statsLock.clear(std::memory_order_release);
  return c;
}

void rilo_Transaction(USERSTRU* user, char* text) {
  rilo_TablesAttach();
  if (!rilo_MayWriteData(user)) return rilo_SendAnswer(user, kAnsAccess);
  const std::string_view data = rilo_RequestText(user, text);
  if (data.size() < 5) {
    rilo_WriteUserLog(user, kLogAlways, "ERROR rilo_Transaction! bad message length!");
    rilo_SendAnswer(user, kAnsBadParams);
    Count(false);
    return;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const uint32_t n = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  const bool unlock = (p[4] & 1) != 0;
  if (n == 0 || n >= kNoParse) {
    rilo_SendAnswer(user, kAnsDone);
    Count(n != 0);
    return;
  }
  std::vector<TRANSSTRU> subs;
  std::vector<uint32_t> ids;  // every area taken for the transaction
  bool success = false;
  const std::string answer = Run(user, data.substr(5), n, unlock, subs, ids, &success);
  // Clean-up on every path: park what the transaction still holds.
  for (uint32_t id : ids) rilo_FreeArea(user, id, false);
  subs.clear();
  rilo_SendAnswer(user, answer);
  Count(success);
}

}  // namespace rilo::server

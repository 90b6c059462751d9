#include "server/tables/requests/write_requests.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "runtime/lang/error.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/tables/locks/backup_lock.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/records/field_values.h"
#include "server/tables/requests/lock_requests.h"
#include "server/tables/records/record_encoding.h"
#include "server/tables/table_journal.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/tables_config.h"
#include "server/tables/areas/work_area_view.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
using runtime::Value;

namespace {

// Codes of the second-channel answers.
constexpr int kCodeRightsMissing = 1025;
constexpr int kCodeNotLocked = 1022;

rdd::WorkArea* CurrentArea() { return rdd::AreaTable::ForThread().CurrentArea(); }

// One driver step inside the error frame: a failure goes to the thread's error handler, which
// asks for a retry, lets the step fail (default) or breaks off with the error stored in the
// connection (BreakSignal, caught by the frame).
template <class Op>
bool DriverStep(Op op) {
  for (;;) {
    rdd::DbStatus st = op();
    if (st.ok()) return true;
    runtime::ErrorReply r = rdd::RaiseDbError(st);
    if (r.action != runtime::ErrorAction::kRetry) return false;
  }
}

// Whether some area holds the file lock of the table's file (written by the lock holder).
bool GlobeLocked(GLOBESTRU* g) noexcept {
  return g && std::atomic_ref<int32_t>(g->bLocked).load(std::memory_order_acquire) != 0;
}

// The result of a failed driver step.
int FailedStep(const USERSTRU* user) { return user->iHbError ? kWriteErrorRecorded : kWriteFailed; }

// Step 6 of an update: the values. The result so far.
int ApplyValues(USERSTRU* user, AREASTRU* area, rdd::WorkArea* wa, const WriteHeader& h,
                std::string_view text, size_t* values_end) {
  const uint32_t recno = wa->RecNo();
  FieldValueReader reader(text, h.values_at, wa->FieldCount());
  Value value;
  for (uint16_t i = 0; i < h.field_count; ++i) {
    uint16_t index = 0;
    if (reader.NextField(&index) != ValueStatus::kOk) return kWriteInvalid;
    if (reader.NextValue(rilo_ValueFieldOf(wa->Field(index)), &value) != ValueStatus::kOk) {
      rilo_WriteUserLog(user, kLogAlways, "ERROR rilo_UpdateRecord( %s:%lu:%d ) put value invalid",
                        area->szAlias, static_cast<unsigned long>(recno), index + 1);
      return kWriteInvalid;
    }
    if (rilo_AuditOn()) rilo_AuditField(user, area, wa, recno, index, value);
    if (!DriverStep([&] { return wa->PutValue(index, value); })) {
      rilo_WriteUserLog(user, kLogAlways, "ERROR rilo_UpdateRecord( %s:%lu:%d ) put value failed",
                        area->szAlias, static_cast<unsigned long>(recno), index + 1);
      return FailedStep(user);
    }
    *values_end = reader.pos();
  }
  return kWriteDone;
}

// Steps 5 and 6 of an update: the delete/recall code and the values, put into the record
// buffer. The result so far.
int PutCodeAndValues(USERSTRU* user, AREASTRU* area, rdd::WorkArea* wa, const WriteHeader& h,
                     std::string_view text, bool values, size_t* values_end) {
  const uint32_t recno = wa->RecNo();
  if (h.code != '0') {
    auto deleted = wa->Deleted();
    const bool is_deleted = deleted.ok() && *deleted;
    bool ok = true;
    if (h.code == '1' && !is_deleted) ok = DriverStep([&] { return wa->Delete(); });
    if (h.code == '2' && is_deleted) ok = DriverStep([&] { return wa->Recall(); });
    if (rilo_AuditOn()) rilo_AuditRecord(user, area, recno, h.code == '1' ? "delete" : "recall");
    if (!ok) return FailedStep(user);
  }
  *values_end = h.code_end;
  if (values) return ApplyValues(user, area, wa, h, text, values_end);
  return kWriteDone;
}

// The record and its keys reach the files before the answer tells of the change.
int WriteOut(USERSTRU* user, rdd::WorkArea* wa) {
  if (!DriverStep([&] { return wa->GoCold(); })) return FailedStep(user);
  return kWriteDone;
}

int ApplyUpdate(USERSTRU* user, AREASTRU* area, rdd::WorkArea* wa, const WriteHeader& h,
                std::string_view text) {
  if (h.recno != 0 && !rilo_WriteLockHeld(area, h.recno)) return kWriteLockRefused;
  if (wa->RecNo() != h.recno || wa->Eof()) {
    if (!DriverStep([&] { return wa->GoTo(h.recno); })) return FailedStep(user);
  }
  size_t end = h.code_end;
  int r = PutCodeAndValues(user, area, wa, h, text, true, &end);
  if (r == kWriteDone) r = WriteOut(user, wa);
  if (r != kWriteDone) return r;
  // A change-less update (no values, code "0") leaves nothing to replay.
  if (h.field_count > 0 || h.code != '0') {
    const std::string_view data = text.substr(0, end);
    (void)rilo_ActionProtocol(user, area, kActRecord, data.data(),
                              static_cast<uint32_t>(data.size()));
  }
  return kWriteDone;
}

int ApplyAppend(USERSTRU* user, AREASTRU* area, rdd::WorkArea* wa, const WriteHeader& h,
                std::string_view text, uint32_t* new_recno) {
  if (rilo_AppendRefused(user, area)) return kWriteLockRefused;
  if (h.recno != 0) rilo_UnlockAll(area, true, wa);
  runtime::Thread().neterr = false;
  bool registered = true;
  size_t end = 0;
  int r = kWriteDone;
  // The code and the values go into the new record before the driver first writes it.
  auto fill = [&] {
    // The driver's append locked the new record: it only enters the connection's lock lists.
    registered = true;
    if (!area->bLocked && !rilo_LockRecord(user, area, wa->RecNo(), true, 0)) {
      rilo_WriteUserLog(user, kLogAlways, "DEBUG rilo_UpdateRecord() record lock failed !?");
      registered = false;
    }
    r = PutCodeAndValues(user, area, wa, h, text, registered, &end);
  };
  const std::function<void()> fill_ref = std::ref(fill);
  if (!DriverStep([&] { return wa->AppendFilled(false, fill_ref); })) return kWriteAppendFailed;
  if (new_recno) *new_recno = wa->RecNo();
  if (r == kWriteDone) r = WriteOut(user, wa);
  if (!registered && r == kWriteDone) return kWriteErrorRecorded;
  // The journal's "A" record names the record the append made, so that a replay appends it
  // exactly once.
  if (r == kWriteDone && rilo_ActionProtocolOn()) {
    const std::string data = rilo_JournalRecNo(text.substr(0, end), wa->RecNo(), false);
    (void)rilo_ActionProtocol(user, area, kActAppend, data.data(),
                              static_cast<uint32_t>(data.size()));
  }
  return r;
}

// "+" and the encoded current record; empty when the work area has no fields. A lent area gets
// the connection's order for it, so that key position and count are those of its order.
std::string EncodedAnswer(USERSTRU* user, AREASTRU* area, rdd::WorkArea* wa) {
  FilterScope scope(user, area, wa);
  WorkAreaView view(wa);
  return rilo_EncodeRecordAlloc(rilo_EncodeContextOf(user, area), view);
}

// The answers of "u" and "x" for a result of rilo_UpdateRecord.
void AnswerUpdate(USERSTRU* user, int result) {
  switch (result) {
    case kWriteDone:
      return rilo_SendAnswer2(user, kAnsDone, 1, kCodeDelayed);
    case kWriteNoSeparator:
      return rilo_SendAnswer2(user, kAnsBadParams, 0, 1002);
    case kWriteLockRefused:
      return rilo_SendAnswer2(user, kAnsNotLocked, 0, kCodeNotLocked);
    case kWriteErrorRecorded:
    case kWriteFailed:
      return rilo_SendAnswer2(user, kAnsFailed, 0, 1000 + result);
    default:
      return rilo_SendAnswer2(user, kAnsFailed, 0, 1003);
  }
}

// Shared body of "a" and "t".
void AppendRequest(USERSTRU* user, char* text, bool flush) {
  const std::string_view t = rilo_RequestText(user, text);
  const bool answer = !user->bUdfRunning;
  if (!rilo_MayWriteData(user)) {
    if (answer) rilo_SendAnswer(user, kAnsAccess);
    return;
  }
  rdd::WorkArea* wa = CurrentArea();
  uint32_t recno = 0;
  const int result = rilo_UpdateRecord(user, t, true, &recno, wa);
  if (flush && wa && (result == kWriteDone || result == kWriteAppendFailed)) (void)wa->Flush();
  if (!answer) return;
  switch (result) {
    case kWriteDone: {
      if (runtime::Thread().neterr) return rilo_SendAnswer(user, kAnsDriverError);
      if (!t.empty() && t[0] == '0') {
        const std::string a = EncodedAnswer(user, user->pAStru, wa);
        return rilo_SendAnswer(user, a.empty() ? kAnsFailed : std::string_view(a));
      }
      const std::string a = "+" + std::to_string(recno) + ";";
      return rilo_SendAnswer(user, a);
    }
    case kWriteAppendFailed:
      return rilo_SendAnswer(user, kAnsDriverError);
    case kWriteNoSeparator:
      return rilo_SendAnswer(user, kAnsBadParams);
    case kWriteLockRefused:
      return rilo_SendAnswer(user, kAnsAppendLocked);
    default:
      return rilo_SendAnswer(user, kAnsFailed);
  }
}

// The unlock part of "x": "0" releases all locks of the area, a blank the record lock of the
// number after it. Answers like the unlock request.
void UnlockAfterUpdate(USERSTRU* user, std::string_view t, bool answer) {
  AREASTRU* area = user->pAStru;
  rdd::WorkArea* wa = CurrentArea();
  const bool all = t[0] == '0';
  if (all) {
    if (area) rilo_UnlockAll(area, false, wa);
  } else {
    size_t pos = 1;
    const uint32_t recno = rilo_ReadDecimal(t, &pos);
    if (recno == 0 || !area) {
      if (answer) rilo_SendAnswer2(user, kAnsBadParams, 0, kCodeDelayed);
      return;
    }
    rilo_UnlockRecord(area, recno, wa);
  }
  if (!answer) return;
  if (area && wa && area->pTStru && area->pTStru->bAutoFields) {
    const std::string a = EncodedAnswer(user, area, wa);
    if (a.empty()) return rilo_SendAnswer(user, all ? kAnsBadParams : kAnsUnknown);
    return rilo_SendAnswer(user, a);
  }
  rilo_SendAnswer2(user, kAnsDone, 1, 0);
}

}  // namespace

bool rilo_WriteLockHeld(AREASTRU* area, uint32_t recno) noexcept {
  const TABLESTRU* t = area->pTStru;
  return !t || !t->bShared || area->bLocked || rilo_AreaHoldsLock(area, recno);
}

bool rilo_AppendRefused(USERSTRU* user, AREASTRU* area) noexcept {
  return (!area->bLocked && GlobeLocked(area->pTStru->pGlobe)) || rilo_BackupRefused(user);
}

int rilo_UpdateRecord(USERSTRU* user, std::string_view text, bool append, uint32_t* new_recno,
                      rdd::WorkArea* wa) {
  if (!wa) wa = CurrentArea();
  AREASTRU* area = user->pAStru;
  WriteHeader h;
  const HeaderStatus hs = rilo_ParseWriteHeader(text, &h);
  if (hs == HeaderStatus::kNoSeparator) return kWriteNoSeparator;
  if (hs == HeaderStatus::kTruncated) return kWriteInvalid;
  if (!wa || !area || !area->pTStru) return kWriteFailed;
  int result = kWriteFailed;
  const bool ran = rilo_ErrorFrame(user, [&] {
    result = append ? ApplyAppend(user, area, wa, h, text, new_recno)
                    : ApplyUpdate(user, area, wa, h, text);
  });
  if (!ran) result = kWriteErrorRecorded;
  if (result != kWriteLockRefused && user->iHbError) result = kWriteErrorRecorded;
  return result;
}

void rilo_Update(USERSTRU* user, char* text) {
  const std::string_view t = rilo_RequestText(user, text);
  const bool answer = !user->bUdfRunning;
  if (!rilo_MayWriteData(user)) {
    if (answer) rilo_SendAnswer2(user, kAnsAccess, 0, kCodeRightsMissing);
    return;
  }
  const int result = rilo_UpdateRecord(user, t, false, nullptr);
  if (answer) AnswerUpdate(user, result);
}

void rilo_UpdateFlush(USERSTRU* user, char* text) {
  const std::string_view t = rilo_RequestText(user, text);
  const int32_t was_running = user->bUdfRunning;
  const bool answer = !was_running;
  const bool unlock = !t.empty() && (t[0] == '0' || t[0] == ' ');
  std::optional<AnswersTogether> together;
  if (answer && unlock) together.emplace(user);
  // The area stays held across both answers, so that the unlock runs on it.
  user->bUdfRunning = 1;
  if (!rilo_MayWriteData(user)) {
    if (answer) rilo_SendAnswer2(user, kAnsAccess, 0, kCodeRightsMissing);
  } else {
    rdd::WorkArea* wa = CurrentArea();
    const int result = rilo_UpdateRecord(user, t, false, nullptr, wa);
    if (wa && (result == kWriteDone || result == kWriteAppendFailed)) (void)wa->Flush();
    if (answer) AnswerUpdate(user, result);
  }
  user->bUdfRunning = was_running;
  if (unlock) UnlockAfterUpdate(user, t, answer);
}

void rilo_Append(USERSTRU* user, char* text) { AppendRequest(user, text, false); }

void rilo_AppendFlush(USERSTRU* user, char* text) { AppendRequest(user, text, true); }

void rilo_Flush(USERSTRU* user, char* text) {
  const std::string_view t = rilo_RequestText(user, text);
  const bool answer = !user->bUdfRunning;
  rdd::WorkArea* wa = CurrentArea();
  AREASTRU* area = user->pAStru;
  if (!wa || !area || !area->pTStru) {
    rilo_WriteUserLog(user, kLogAlways, "ERROR rilo_Flush() %s missing", wa ? "pAStru" : "WA");
    if (answer) rilo_SendAnswer2(user, kAnsNotNow, 0, kCodeDelayed);
    return;
  }
  const bool ok = wa->Flush().ok();
  if (!area->pTStru->bAutoFields) {
    // A commit that failed is not reported as done.
    if (answer) rilo_SendAnswer2(user, ok ? kAnsDone : kAnsDriverError, ok ? 1 : 0, kCodeDelayed);
    return;
  }
  // The driver filled in the modification time and row version: the client gets the record.
  size_t pos = 0;
  const uint32_t recno = rilo_ReadDecimal(t, &pos);
  if (recno != 0 && (recno != wa->RecNo() || wa->Eof())) (void)wa->GoTo(recno);
  if (!answer) return;
  const std::string a = EncodedAnswer(user, area, wa);
  rilo_SendAnswer(user, a.empty() ? kAnsUnknown : std::string_view(a));
}

}  // namespace rilo::server

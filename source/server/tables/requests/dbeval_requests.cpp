/*
 * Runs one dbeval request from text to answer. Parsing yields views into the request text, the
 * joined areas are taken together with the master, and the evaluation compiles the blocks,
 * positions the master and runs the loop under the connection's filter. Runtime errors travel
 * through the connection's iHbError and become the stored error text when the answer is sent. The
 * evaluation returns either a fixed answer or a view of the caller's answer string, and the caller
 * tells the two apart by address.
 */
#include "server/tables/requests/dbeval_requests.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/item/serialize.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "server/core/logs.h"
#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/net/net_settings.h"
#include "server/core/net/packed_data.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/eval/dbeval.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/requests/lock_requests.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/table_steps.h"
#include "server/tables/tables_plugin.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
using runtime::Value;

namespace {

// The fields of the request.
struct EvalRequest {
  // Views into the request text, not copies, so that text must stay unchanged until the evaluation
  // is over.
  std::string_view block, for_text, while_text;
  // Negative means not given, and 0 is a real value: REST "0" becomes false, "-1" leaves the item
  // unset. An empty field parses as 0 and therefore counts as given.
  long next = -1, record = -1, rest = -1;
  bool result = false, locks = false, desc = false, x = false;
  uint32_t start = 0;
  std::string_view joins;
};

// A text with its 4-byte length and one separator byte behind; false when it does not fit.
bool TakeText(std::string_view* s, std::string_view* out) {
  if (s->size() < 4) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(s->data());
  // The top byte is widened before its shift, which could otherwise reach an int's sign bit. Bytes
  // 05 01 00 00 give 5 + 256 = 261.
  const uint32_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
  // Subtracting from the size, known to be at least 4, avoids the 32-bit wrap that 4 + n could
  // have for a huge length.
  if (n > s->size() - 4) return false;
  *out = s->substr(4, n);
  s->remove_prefix(4 + n);
  // The separator is dropped whatever byte it is, and may be absent when the text ends here.
  if (!s->empty()) s->remove_prefix(1);
  return true;
}

bool TakeField(std::string_view* s, std::string_view* out) {
  const size_t semi = s->find(';');
  if (semi == std::string_view::npos) return false;
  *out = s->substr(0, semi);
  s->remove_prefix(semi + 1);
  return true;
}

// The copy supplies the terminating NUL that strtol needs. Text without leading digits gives 0.
long Number(std::string_view f) { return std::strtol(std::string(f).c_str(), nullptr, 10); }

bool Parse(std::string_view s, EvalRequest* r) {
  if (!TakeText(&s, &r->block) || !TakeText(&s, &r->for_text) || !TakeText(&s, &r->while_text))
    return false;
  std::string_view f[8];
  // All eight fields are required, so the start record number needs its closing ";" too.
  for (auto& field : f)
    if (!TakeField(&s, &field)) return false;
  r->next = Number(f[0]);
  r->record = Number(f[1]);
  r->rest = Number(f[2]);
  r->result = f[3] == "T";
  r->locks = f[4] == "T";
  r->desc = f[5] == "T";
  r->x = f[6] == "T";
  r->start = static_cast<uint32_t>(std::strtoul(std::string(f[7]).c_str(), nullptr, 10));
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  // A remainder beginning with ";" counts as no join list.
  if (!s.empty() && s[0] != ';') r->joins = s;
  return true;
}

std::string JoinAliases(const JOINLIST& joins) {
  std::string out;
  for (const JOINROW& row : joins) out += row.szAlias + ";";
  return out;
}

// "-004" with the stored error, or the fixed answer.
void Send(USERSTRU* user, std::string_view answer) {
  if (user->bUdfRunning) return;
  // The comparison is by content; without a stored error the fixed answer goes out as it is.
  if (answer == kAnsNotNow && user->iHbError) return rilo_SendError(user, kAnsNotNow);
  rilo_SendAnswer(user, answer);
}

// The serialized result behind the encoded record; false when the answer would not fit a frame.
bool AppendResult(USERSTRU* user, const Value& result, std::string* out) {
  const std::string ser = runtime::Serialize(result, runtime::kSerializeNumSize);
  // Tests the size before packing, with 16 bytes to spare, so an oversized value is never packed;
  // the second test uses the packed size.
  if (ser.size() + out->size() + 16 > rilo_NetSettings().max_frame) return false;
  const uint32_t n = rilo_PackData(user, reinterpret_cast<const uint8_t*>(ser.data()),
                                   static_cast<uint32_t>(ser.size()), 0);
  if (n + out->size() > rilo_NetSettings().max_frame) return false;
  out->append(reinterpret_cast<const char*>(user->pZipBuffer), n);
  return true;
}

std::string_view Evaluate(USERSTRU* user, const EvalRequest& r, const std::vector<uint32_t>& joined,
                          std::string* answer) {
  AREASTRU* area = user->pAStru;
  rdd::WorkArea* wa = rdd::AreaTable::ForThread().CurrentArea();
  if (!area || !wa || !area->pTStru) return kAnsBadParams;
  // The joined lent areas carry the connection's order, scopes and filter like the master.
  std::vector<std::unique_ptr<FilterScope>> views;
  for (uint32_t id : joined) {
    // The master is among the ids but gets its own filter scope further down, just before it is
    // positioned.
    if (id == area->nAreaID) continue;
    AREASTRU* a = rilo_FindArea(user, id);
    if (rdd::WorkArea* held = rilo_HeldWorkArea(a)) views.push_back(std::make_unique<FilterScope>(user, a, held));
  }
  DBEVALSTRU e;
  // Stays true for a request without a join list, which is valid.
  bool joins_valid = true;
  (void)rilo_ErrorFrame(user, [&] {
    auto focus = rdd::FocusOn(*wa);
    if (!r.block.empty()) e.itmBlock = rilo_CompileBlock(user, r.block);
    if (!r.for_text.empty()) e.itmFor = rilo_CompileBlock(user, r.for_text);
    if (!r.while_text.empty()) e.itmWhile = rilo_CompileBlock(user, r.while_text);
    if (r.next >= 0) e.itmNext = Value::Integer(r.next);
    if (r.record >= 0) e.itmRecNo = Value::Integer(r.record);
    if (r.rest >= 0) e.itmRest = Value::Logical(r.rest != 0);
    e.bDesc = r.desc ? 1 : 0;
    if (!r.joins.empty()) joins_valid = rilo_dbEvalJoinAdd(user, r.joins, wa, &e.aJoins);
  });
  if (user->iHbError) return kAnsNotNow;
  // Without a block the request only tests its expressions: FOR and WHILE are each evaluated once
  // at the master's present position, and the answer is "-002" even when they succeed.
  if (!e.itmBlock.IsBlock()) {
    if (e.itmFor.IsBlock() || e.itmWhile.IsBlock()) {
      if (rilo_DebugLevel() > 20)
        rilo_WriteUserLog(user, -1, "DEBUG rilo_DbevalTest: FOR %p WHILE %p",
                          static_cast<const void*>(&e.itmFor), static_cast<const void*>(&e.itmWhile));
      (void)rilo_ErrorFrame(user, [&] {
        auto focus = rdd::FocusOn(*wa);
        const Value zero[2] = {Value::Integer(0), Value::Integer(0)};
        if (e.itmFor.IsBlock()) (void)runtime::EvalReadBlock(e.itmFor, zero, 2);
        if (e.itmWhile.IsBlock()) (void)runtime::EvalReadBlock(e.itmWhile, zero, 2);
      });
      if (user->iHbError) return kAnsNotNow;
    }
    if (joins_valid && !e.aJoins.empty()) {
      *answer = std::string(kAnsBadParams) + ";" + JoinAliases(e.aJoins);
      return *answer;
    }
    return kAnsBadParams;
  }
  // Checked after the missing-block case, so a bad join list without a block answers "-002", not
  // "-003".
  if (!joins_valid) return kAnsFailed;
  int timeout = -1;
  if (r.locks) {
    if (area->pTStru->bReadonly) return kAnsFailed;
    // An exclusively opened or already locked master needs no record locks, but any join makes
    // them necessary. In the other cases the timeout stays -1.
    const bool needed = (!area->bLocked && area->pTStru->bShared) || !e.aJoins.empty();
    if (needed) {
      if (!(user->uiFlags & 1u)) {
        if (rilo_DebugLevel() > 0)
          rilo_WriteUserLog(user, -1, "ERROR rilo_Dbeval: R-locks need, but no RDDI_AUTOLOCK for WA %s",
                            area->szAlias);
        return kAnsFailed;
      }
      if (rilo_DebugLevel() > 20)
        rilo_WriteUserLog(user, -1, "DEBUG rilo_Dbeval: will use RDDI_AUTOLOCK for WA %s", area->szAlias);
      timeout = rilo_LockWaitMs(user);
    }
  }
  e.itmResult = r.result ? Value::NewArray(0) : Value();
  {
    // Opened before the GoTo so that positioning and evaluation both run under it, and cleared
    // before the record is encoded.
    FilterScope view(user, area, wa);
    if (!rilo_ErrorFrame(user, [&] {
          // A failed GoTo is raised as a runtime error, so it takes the same path to the client as
          // an error in a block.
          const rdd::DbStatus st = wa->GoTo(r.start);
          if (!st.ok()) (void)rdd::RaiseDbError(st);
        }) || user->iHbError) {
      return kAnsNotNow;
    }
    if (rilo_DebugLevel() > 20) {
      rilo_WriteUserLog(user, -1,
                        "DEBUG rilo_Dbeval: %.*s FOR %s WHILE %s (RECNO %ld NEXT %ld REST %d) "
                        "[RESULT/LOCKS/DESC:%d/%d/%d]",
                        static_cast<int>(r.block.size()), r.block.data(), r.for_text.empty() ? "" : "!",
                        r.while_text.empty() ? "" : "!", r.record, r.next, static_cast<int>(r.rest),
                        r.result, r.locks, r.desc);
    }
    // Without the data-write right (PASS_FOR_DATA on) the block may only read: a change in it
    // is an error, as in a filter.
    runtime::ReadOnlyEvalScope read(!rilo_MayWriteData(user));
    const int failed = rilo_dbEval(user, area, wa, &e, timeout, r.x);
    // A timeout is not a failure here: the partial result is still sent.
    if (failed && !e.timed_out) return user->iHbError ? kAnsNotNow : kAnsFailed;
    view.Clear();
  }
  *answer = e.timed_out ? "-003;TIMEOUT;" : "+";
  if (!rilo_AppendCurrentRecord(user, area, wa, *answer) || !AppendResult(user, e.itmResult, answer))
    return kAnsFailed;
  return *answer;
}

}  // namespace

void rilo_Dbeval(USERSTRU* user, char* text) {
  rilo_TablesAttach();
  rilo_SetUStru(user);
  EvalRequest r;
  if (!Parse(rilo_RequestText(user, text), &r)) return Send(user, kAnsBadParams);
  // Lent joined areas are taken with the master in ascending area id, so that two joins never
  // wait for each other's areas in a cycle; they are parked again before the answer goes out.
  const uint32_t master_id = user->ulCurAreaID;
  std::vector<uint32_t> ids;
  // Without joins the list stays empty, and no area is taken or parked here.
  if (!r.joins.empty()) ids = rilo_dbEvalJoinAreaIds(user, r.joins);
  bool held = true;
  if (!ids.empty()) {
    AREASTRU* master = user->pAStru;
    bool lower = false;
    for (uint32_t id : ids) lower = lower || id < master_id;
    // A lent master is let go first when a joined id is lower. With master 7 and joins 3 and 9, 7
    // is released and then 3, 7, 9 are taken; with join 9 alone the master is kept.
    if (lower && rilo_AreaIsLent(master)) (void)rilo_DetachArea(user, master);
    ids.push_back(master_id);
    // The master is selected again last because the evaluation works on the current area.
    held = rilo_SelectAreasInOrder(user, ids) && rilo_SelectArea(user, master_id) != nullptr;
  }
  std::string answer;
  std::string_view result = held ? Evaluate(user, r, ids, &answer) : kAnsBadParams;
  // Also runs when taking the areas failed, as some may already be held.
  if (!ids.empty()) rilo_FreeArea(user, master_id, true);
  // Equal addresses mean the evaluation filled the string. Of those answers only "+" marks the
  // handler done; the timeout and alias answers do not.
  if (result.data() == answer.data()) {
    user->bHandlerDone = answer[0] == '+';
    Send(user, answer);
  } else {
    Send(user, result);
  }
}

}  // namespace rilo::server

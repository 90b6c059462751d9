#include "server/tables/requests/copy_requests.h"

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/lang/error.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/transfer.h"
#include "server/core/net/answer.h"
#include "server/journal/journal.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/locks/backup_lock.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/requests/write_requests.h"
#include "server/tables/table_journal.h"
#include "server/tables/table_registry.h"
#include "server/tables/table_steps.h"
#include "server/tables/tables_plugin.h"
#include "server/tables/trans_info.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
using runtime::Value;

namespace {

// What one copy request names.
struct Copy {
  USERSTRU* user = nullptr;
  bool sort = false;
  AREASTRU* source = nullptr;
  AREASTRU* target = nullptr;
  rdd::WorkArea* source_wa = nullptr;
  rdd::WorkArea* target_wa = nullptr;
  uint32_t start = 0;
  std::string journal;    // the request text from the start record on, first separators NUL
  std::string_view rest;  // transfer part and sort items (a view into journal)
};

bool GlobeLocked(GLOBESTRU* g) noexcept {
  return g && std::atomic_ref<int32_t>(g->bLocked).load(std::memory_order_acquire) != 0;
}

// Whether a replay cannot repeat the copy from the request text alone.
bool NeedsImage(const Copy& c, const TransParse& parse) {
  const TABLESTRU* t = c.source->pTStru;
  if (t->bTemporary || t->bMemIO || parse.has_for || parse.has_while) return true;
  const ORDERSTRU* o = c.source->pTagCurrent;
  return o && o->pIndex && o->pIndex->bNoJournal;
}

// Both areas held by this thread, the target current. Lent areas are taken in ascending area
// id: when the target's id is the lower one the source, which the dispatcher took, is parked
// first and taken again after it.
bool HoldBoth(Copy& c) {
  const uint32_t source_id = c.source->nAreaID, target_id = c.target->nAreaID;
  if (rilo_AreaIsLent(c.target) && rilo_AreaIsLent(c.source) && target_id < source_id &&
      !c.target->bAttached) {
    (void)rilo_DetachArea(c.user, c.source);
  }
  uint32_t ids[] = {source_id, target_id};
  if (!rilo_SelectAreasInOrder(c.user, ids)) return false;
  c.source_wa = rilo_HeldWorkArea(c.source);
  c.target_wa = rilo_SelectArea(c.user, target_id);
  return c.source_wa && c.target_wa;
}

// The copy itself, inside an error frame; the answer ("" for success).
std::string_view RunCopy(Copy& c, TransParse* parse) {
  USERSTRU* user = c.user;
  rdd::TransferInfo info;
  std::vector<rdd::SortItem> items;
  bool fields_valid = true;
  const bool ran = rilo_ErrorFrame(user, [&] {
    *parse = rilo_ParseTransInfo(user, &info, c.rest, c.source_wa, c.target_wa);
    if (c.sort && parse->end)
      items = rilo_ParseSortItems(c.rest.substr(parse->end - c.rest.data()));
    if (!rilo_TransFieldsValid(info, items)) {
      fields_valid = false;
      return;
    }
    // The target is shared with other connections (or keeps this one's locks): its appends
    // leave every other lock as it is.
    info.keep_other_locks = true;
    FilterScope view(user, c.source, c.source_wa);
    rdd::WorkArea& src = *c.source_wa;
    if (src.RecNo() != c.start || src.Eof()) {
      const rdd::DbStatus st = src.GoTo(c.start);
      if (!st.ok()) {
        (void)rdd::RaiseDbError(st);
        if (user->iHbError == 0) user->iHbError = 1;
        return;
      }
    }
    const rdd::DbStatus st = c.sort ? rdd::Sort(info, items) : rdd::Transfer(info);
    if (!st.ok()) {
      (void)rdd::RaiseDbError(st);
      if (user->iHbError == 0) user->iHbError = 1;
    }
  });
  if (!fields_valid) return kAnsBadParams;
  if (!ran || user->iHbError) return kAnsNotNow;
  return {};
}

void Journal(Copy& c, const TransParse& parse) {
  if (c.target->pTStru->bMemIO) return;
  USERSTRU* user = c.user;
  (void)rilo_ErrorFrame(user, [&] {
    if (rilo_ActionProtocolOn()) {
      if (NeedsImage(c, parse)) {
        (void)rilo_ActionImage(user, c.target, c.target_wa);
      } else {
        (void)rilo_ActionProtocol(user, c.source, c.sort ? kActSort : kActTransfer,
                                  c.journal.data(), static_cast<uint32_t>(c.journal.size()),
                                  c.target->nAreaID);
      }
    }
    if (rilo_AuditOn())
      rilo_AuditAction(user, c.source, c.source_wa, kActTransfer, {}, c.target->nAreaID);
  });
}

void Answer(USERSTRU* user, std::string_view answer) {
  if (user->bUdfRunning) return;
  if (answer == kAnsNotNow && user->iHbError) {
    rilo_SendError(user, kAnsNotNow);
  } else {
    rilo_SendAnswer(user, answer);
  }
}

void Run(USERSTRU* user, char* text, bool sort) {
  rilo_TablesAttach();
  const std::string_view request = rilo_RequestText(user, text);
  std::string_view f[3], rest;
  if (rilo_TableFields(request, f, 3, &rest) < 3) return rilo_SendAnswer(user, kAnsBadParams);
  if (!rilo_MayWriteData(user)) return Answer(user, kAnsAccess);
  Copy c;
  c.user = user;
  c.sort = sort;
  c.source = user->pAStru;
  uint32_t target_id = 0;
  (void)rilo_ParseDecimal(f[2], &target_id);
  c.target = rilo_FindArea(user, target_id);
  c.start = static_cast<uint32_t>(std::strtoul(std::string(f[0]).c_str(), nullptr, 10));
  c.journal.assign(request);
  for (int i = 0, pos = 0; i < 3; ++i) {
    pos = static_cast<int>(c.journal.find(';', static_cast<size_t>(pos)));
    c.journal[static_cast<size_t>(pos++)] = '\0';
  }
  c.rest = std::string_view(c.journal).substr(request.size() - rest.size());
  const uint32_t source_id = user->ulCurAreaID;
  const int32_t saved_deleted = user->bSetDeleted;
  const bool deleted = f[1] == "T";
  std::string_view answer;
  std::string encoded;
  bool selected = false;
  if (!c.source || !c.target || !c.source->pTStru || !c.target->pTStru) {
    answer = kAnsBadParams;
  } else if (c.source->pTStru->pGlobe == c.target->pTStru->pGlobe ||
             c.source->pTStru == c.target->pTStru) {
    answer = kAnsNotNow;  // a table copied into itself would read what it appends
  } else if (rilo_BackupRefused(user) ||
             (!c.target->bLocked && GlobeLocked(c.target->pTStru->pGlobe))) {
    answer = kAnsAppendLocked;
  } else if (!HoldBoth(c)) {
    answer = kAnsBadParams;
    rilo_FreeArea(user, 0, false);  // what was taken so far; the connection keeps no current area
  } else {
    selected = true;
    if ((user->bSetDeleted != 0) != deleted) user->bSetDeleted = deleted ? 1 : 0;
    rilo_SetDeleted(deleted);
    TransParse parse;
    answer = RunCopy(c, &parse);
    if (answer.empty()) {
      Journal(c, parse);
      if (user->iHbError) answer = kAnsNotNow;
    }
    if (answer.empty()) {
      user->bHandlerDone = 1;
      if (sort) {
        answer = kAnsDone;
      } else {
        encoded = "++++;";
        if (!rilo_AppendCurrentRecord(user, c.target, c.target_wa, encoded)) encoded.clear();
        answer = encoded.empty() ? kAnsNotNow : std::string_view(encoded);
      }
    }
  }
  user->bSetDeleted = saved_deleted;
  rilo_SetDeleted(saved_deleted != 0);
  // The source goes back to the pool; the target, now current, is parked by the answer.
  if (selected) rilo_FreeArea(user, source_id, false);
  Answer(user, answer);
}

}  // namespace

void rilo_Transition(USERSTRU* user, char* text) { Run(user, text, false); }

void rilo_Sort(USERSTRU* user, char* text) { Run(user, text, true); }

}  // namespace rilo::server

#include "server/tables/requests/navigation_requests.h"

#include <cstring>

#include "runtime/rdd/area_table.h"
#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/options.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/areas/navigation.h"
#include "server/tables/table_journal.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/areas/work_area_view.h"
#include "server/tables/locks/connection_write_rules.h"

namespace rilo::server {

namespace rdd = runtime::rdd;

namespace {

// The connection's order focus, scopes and kept filter on its lent work area, and off again.
struct ViewCookie {
  USERSTRU* user;
  AREASTRU* area;
  rdd::WorkArea* wa;
};

void ApplyView(void* cookie) {
  auto* c = static_cast<ViewCookie*>(cookie);
  rilo_SetFilter(c->area, c->wa, c->user);
}

void ClearView(void* cookie) {
  auto* c = static_cast<ViewCookie*>(cookie);
  rilo_ClearFilter(c->wa, c->area->pTagCurrent);
}

// Runs one navigation step on the current work area and answers it.
template <class Step>
void Navigate(USERSTRU* user, Step step) {
  rdd::WorkArea* wa = rdd::AreaTable::ForThread().CurrentArea();
  AREASTRU* area = user->pAStru;
  if (!wa || !area) {
    if (!user->bUdfRunning) rilo_SendAnswer(user, kAnsNotNow);
    return;
  }
  WorkAreaView view(wa);
  NavContext ctx;
  ctx.enc = rilo_EncodeContextOf(user, area);
  ctx.set_deleted = &user->bSetDeleted;
  ctx.lent = rilo_AreaIsLent(area);
  ctx.file_lock_word =
      area->pTStru && area->pTStru->pGlobe ? &area->pTStru->pGlobe->iLockFlag : nullptr;
  ctx.may_write = rilo_MayWriteData(user);
  ViewCookie cookie{user, area, wa};
  ctx.apply_view = &ApplyView;
  ctx.clear_view = &ClearView;
  ctx.cookie = &cookie;
  std::string answer;
  // A filter, key or relation block that fails on some record raises a runtime error in the
  // middle of a move: the handler stored it; the move failed. The views and the spin lock
  // come off as the step unwinds.
  if (!rilo_ErrorFrame(user, [&] { answer = step(ctx, view); })) answer = kAnsDriverError;
  if (!user->bUdfRunning) rilo_SendAnswer(user, answer);
}

}  // namespace

void rilo_Seek(USERSTRU* user, char* text) {
  std::string_view t = rilo_RequestText(user, text);
  Navigate(user, [&](NavContext& c, WorkAreaView& v) { return rilo_NavSeek(c, v, t); });
}

void rilo_Skip(USERSTRU* user, char* text) {
  std::string_view t = rilo_RequestText(user, text);
  Navigate(user, [&](NavContext& c, WorkAreaView& v) { return rilo_NavSkip(c, v, t); });
}

void rilo_Goto(USERSTRU* user, char* text) {
  std::string_view t = rilo_RequestText(user, text);
  Navigate(user, [&](NavContext& c, WorkAreaView& v) { return rilo_NavGoto(c, v, t); });
}

void rilo_RecCount(USERSTRU* user, char*) {
  Navigate(user, [&](NavContext&, WorkAreaView& v) { return rilo_NavRecCount(v); });
}

// Zap and pack renumber or remove records: the journal and the audit trail get them too, so a
// replay does not apply later record numbers to the wrong records. Both need a table the
// connection opened exclusive, also on a lent work area the server holds exclusive for
// connections that share the table (the write rules refuse it: "-101").
void rilo_Zap(USERSTRU* user, char*) {
  ConnectionWriteRulesScope rules(user);
  Navigate(user, [&](NavContext& c, WorkAreaView& v) {
    std::string answer = rilo_NavZap(c, v);
    if (answer == kAnsDone) rilo_TableChanged(user, kActZap);
    return answer;
  });
}

void rilo_Pack(USERSTRU* user, char*) {
  ConnectionWriteRulesScope rules(user);
  Navigate(user, [&](NavContext& c, WorkAreaView& v) {
    std::string answer = rilo_NavPack(c, v);
    if (answer == kAnsDone) rilo_TableChanged(user, kActPack);
    return answer;
  });
}

}  // namespace rilo::server

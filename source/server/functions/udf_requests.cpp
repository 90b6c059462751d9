/*
 * Serves the three requests through which clients reach user functions: a plain call, the same
 * call made on a work area, and the reload of the module. Both kinds of call go through one
 * preparation step, which either answers the request itself or hands back arguments and a target
 * ready to run. The handler then parks or positions the work area, runs the target inside an error
 * frame, undoes what the function did to the areas, and only then sends the answer. The connection
 * record carries the state between these steps, above all the stored error, which decides between
 * a result and a refusal.
 */
#include "server/functions/udf_requests.h"

#include <string>
#include <vector>

#include "common/traffic_codec.h"
#include "runtime/item/serialize.h"
#include "runtime/lang/interrupt.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "server/core/logs.h"
#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/net/listener.h"
#include "server/core/net/packed_data.h"
#include "server/core/options.h"
#include "server/core/stop_flag.h"
#include "server/core/user_stru.h"
#include "server/functions/server_functions.h"
#include "server/functions/udf_calls.h"
#include "server/functions/udf_module.h"
#include "server/functions/udf_tasks.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/areas/udf_areas.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/orders/order_scopes.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/table_registry.h"
#include "server/tables/tables_plugin.h"

namespace rilo::server {

namespace {

namespace rdd = runtime::rdd;
using runtime::Value;

constexpr uint32_t kKeepPackBuffer = 65535;
constexpr int kRightAdmin = 1;
constexpr int kRightData = 4;

rdd::AreaTable& Areas() { return rdd::AreaTable::ForThread(); }

// The checks every call passes before its fields are read. False when it was answered.
bool Admitted(USERSTRU* user, std::string_view text) {
  // This test comes first, so a request without a usable code gets kAnsUnknown even when user
  // functions are switched off.
  if (user->ulRecvLen <= 3 || text.empty() || text[0] == '0') {
    rilo_WriteUserLog(user, -1, "ERROR rilo_Udf() no data about what to do ;-)");
    rilo_SendAnswer(user, kAnsUnknown);
    return false;
  }
  if (!rilo_Options().udf_enabled) {
    if (rilo_DebugLevel() > 0) rilo_WriteUserLog(user, -1, "DEBUG rilo_Udf() use is prohibited !");
    rilo_SendAnswer(user, kAnsFailed);
    return false;
  }
  if (rilo_Options().pass_for_data && !rilo_HasRight(user, kRightData)) {
    rilo_SendAnswer(user, kAnsAccess);
    return false;
  }
  return true;
}

// The answer of a call that ran: the stored error, or "+" and the packed, serialized result.
void AnswerResult(USERSTRU* user, const Value& result) {
  // The result is ignored when an error is stored, whether it came from the call or from
  // positioning the record before it.
  if (user->iHbError) {
    rilo_SendError(user, kAnsNotNow);
    return;
  }
  // Packing starts at offset 1, which leaves byte 0 free for the "+"; 200 packed bytes therefore
  // go out as 201.
  const std::string bytes = runtime::Serialize(result, runtime::kSerializeNumSize);
  const uint32_t n = rilo_PackData(user, reinterpret_cast<const uint8_t*>(bytes.data()),
                                   static_cast<uint32_t>(bytes.size()), 1);
  user->pZipBuffer[0] = '+';
  rilo_SendAnswer(user, reinterpret_cast<const char*>(user->pZipBuffer), n + 1);
  // Must follow the send, because the answer lies in this buffer. A buffer of 65535 bytes stays
  // for the next answer, one of 65536 is released.
  if (user->ulZipBufLen > kKeepPackBuffer) {
    if (rilo_DebugLevel() > 10)
      rilo_WriteUserLog(user, -1, "DEBUG rilo_Udf crypt-buffer size %lu free-ed",
                        static_cast<unsigned long>(user->ulZipBufLen));
    common::BufferRelease(&user->pZipBuffer, &user->ulZipBufLen);
  }
}

// The steps every request shares: admission, fields, code "3" and task starts. False when the
// request was answered here; else req and args hold the call to make now.
bool Prepare(USERSTRU* user, char* text, bool on_area, UdfRequest* req, std::vector<Value>* args,
             UdfTarget* target) {
  // The string views in req point into this text, so it has to stay unchanged for as long as req
  // is used.
  const std::string_view request = rilo_RequestText(user, text);
  if (!Admitted(user, request)) return false;
  if (std::string_view refusal = rilo_ParseUdfRequest(request, on_area, req); !refusal.empty()) {
    rilo_SendAnswer(user, refusal);
    return false;
  }
  // Only the function table is searched here: an expression that a call would compile and run
  // still gets kAnsFalse.
  if (req->code == '3') {
    rilo_SendAnswer(user, rilo_FindUdfFunction(req->function) ? kAnsTrue : kAnsFalse);
    return false;
  }
  if (req->code == '9') {
    rilo_TablesAttach();
    rilo_StartUdfTask(user, *req);
    return false;
  }
  // An empty block gives no arguments and passes. The block is checked before the target is
  // resolved, so a damaged one is refused without compiling anything.
  if (!rilo_UdfArguments(req->parameters, args)) {
    rilo_SendAnswer(user, kAnsBadParams);
    return false;
  }
  *target = rilo_UdfTarget(user, req->function);
  if (!*target) {
    rilo_SendAnswer(user, kAnsBadParams);
    return false;
  }
  // The functions a call reaches read the table service's configuration.
  rilo_TablesAttach();
  user->bUdfOption = req->exclusive ? 1 : 0;
  user->bUdfRunning = 1;
  rilo_SetUStru(user);
  return true;
}

// The tag of the work area's controlling order; empty in natural order.
std::string CurrentTag(rdd::WorkArea* wa) {
  // Orders count from 1, and 0 stands for natural order.
  const size_t n = wa ? wa->CurrentOrder() : 0;
  rdd::Order* order = n ? wa->OrderAt(n) : nullptr;
  return order ? order->Desc().tag : std::string();
}

// Puts the request's area back as the client left it: current again, its order, and (lent)
// without the connection's view.
void RestoreArea(USERSTRU* user, uint32_t area_id, ORDERSTRU* order, const std::string& tag) {
  const bool debug = rilo_DebugLevel() > 10;
  // Looked up again by id, since the function may have closed the area; a null result then ends
  // the restore below.
  AREASTRU* area = rilo_FindArea(user, area_id);
  rdd::WorkArea* wa = area ? rilo_HeldWorkArea(area) : nullptr;
  if (area && (user->pAStru != area || wa == nullptr || Areas().CurrentArea() != wa)) {
    if (debug)
      rilo_WriteUserLog(user, -1, "DEBUG rilo_Udf changed WA, reset to <%lu>",
                        static_cast<unsigned long>(area_id));
    wa = rilo_SelectArea(user, area_id);
  }
  if (!area || !wa) return;
  // Tags are compared rather than order numbers, so the focus is set again only when another tag
  // is controlling.
  if (!rilo_SameTag(CurrentTag(wa), tag)) {
    (void)rilo_SetOrderFocus(wa, tag);
    area->pTagCurrent = order;
    if (debug)
      rilo_WriteUserLog(user, -1, "DEBUG rilo_Udf changed order, reset to <%s>", tag.c_str());
  }
  // Outside the order check on purpose of effect: a lent area loses its filter even when the
  // function changed nothing.
  if (rilo_AreaIsLent(area)) rilo_ClearFilter(wa, area->pTagCurrent);
}

}  // namespace

// Runs a call that belongs to no table. The current area is swapped for a free one during the call
// and selected again before the areas the function used are given up.
void rilo_Udf(USERSTRU* user, char* text) {
  UdfRequest req;
  std::vector<Value> args;
  UdfTarget target;
  if (!Prepare(user, text, false, &req, &args, &target)) return;
  // The function starts without a current table.
  const uint16_t saved = Areas().CurrentArea() ? Areas().CurrentNumber() : 0;
  user->uiSavedArea = saved;
  if (saved) Areas().SelectArea(Areas().LowestFree());
  Value result;
  (void)rilo_RunUdf(user, target, args, &result);
  // The number is read from the connection, not from the local copy, so a zero there, as when no
  // area was current, skips the selection.
  if (user->uiSavedArea) Areas().SelectArea(static_cast<uint16_t>(user->uiSavedArea));
  user->uiSavedArea = 0;
  // Lent areas the function selected go back to the pool: no other connection waits on them.
  rilo_FreeArea(user, 0, false);
  rilo_CloseUdfAreas(user);
  AnswerResult(user, result);
}

// Runs a call on the connection's current area, standing on the record the client named. Order and
// tag are noted before the call, so that RestoreArea can compare them with what the function left.
void rilo_UdfDbf(USERSTRU* user, char* text) {
  UdfRequest req;
  std::vector<Value> args;
  UdfTarget target;
  if (!Prepare(user, text, true, &req, &args, &target)) return;
  AREASTRU* area = user->pAStru;
  rdd::WorkArea* wa = area ? rilo_HeldWorkArea(area) : nullptr;
  if (!area || !wa) {
    rilo_SendAnswer(user, kAnsBadParams);
    return;
  }
  const uint32_t area_id = area->nAreaID;
  // The deleted setting and the filter are applied for lent areas only; for other areas the
  // request's d field has no effect.
  if (rilo_AreaIsLent(area)) {
    const int32_t want = req.set_deleted ? 1 : 0;
    if (user->bSetDeleted != want) {
      user->bSetDeleted = want;
      rilo_SetDeleted(want != 0);
    }
    rilo_SetFilter(area, wa, user);
  }
  Value result;
  const bool positioned = rilo_ErrorFrame(user, [&] {
    // Already standing on record 12, a request for 12 moves nothing, but at end of file the move
    // is made even when the numbers match.
    if (req.recno != wa->RecNo() || wa->Eof()) (void)wa->GoTo(req.recno);
  });
  user->uiSavedArea = area_id;
  ORDERSTRU* order = area->pTagCurrent;
  const std::string tag = CurrentTag(wa);
  // Skipped after a failed move, because rilo_RunUdf clears the stored error first and the client
  // would lose the reason. The clean-up below runs either way.
  if (positioned) (void)rilo_RunUdf(user, target, args, &result);
  rilo_FreeArea(user, area_id, true);
  rilo_CloseUdfAreas(user);
  // Runs after the areas are released, as it may have to select the request's area again.
  RestoreArea(user, area_id, order, tag);
  user->uiSavedArea = 0;
  AnswerResult(user, result);
}

void rilo_ReloadUdf(USERSTRU* user, char* text) {
  // No answer in any case.
  user->bAnswerSent = 1;
  // A connection without an address does not count as local and needs the administration right.
  const bool local = user->szAddr && rilo_IsLocalClient(user->szAddr, rilo_Options().listen_addr);
  if (!local && !rilo_HasRight(user, kRightAdmin)) {
    rilo_WriteLog(-1, "ERROR rilo_ReloadUdf() refused for %s:%d", user->szAddr ? user->szAddr : "",
                  user->iPort);
    return;
  }
  const std::string_view name = rilo_RequestText(user, text);
  // Held until the handler returns, so unloading the old module and loading the new one happen in
  // one tables section.
  TablesSection section(rilo_TablesLock());
  RILO_UDFRELOAD(name);
}

void rilo_InstallUdfRequests() {
  // A stopping server ends running calls and tasks at their next statement.
  runtime::SetCancelFlag(&rilo_StopFlagWord());
  rilo_SetCmdHandler('U', &rilo_Udf);
  rilo_SetCmdHandler('n', &rilo_UdfDbf);
  rilo_SetCmdHandler('K', &rilo_ReloadUdf);
  // Only stores the hooks; no module code runs at this point, so the functions below can be
  // registered after it.
  rilo_InstallUdfModule();
  // This is the table rilo_FindUdfFunction searches, so a function registered here can be named by
  // a client unless its flags refuse it.
  runtime::FunctionTable& table = runtime::FunctionTable::Global();
  rilo_RegisterAreaFunctions(table);
  rilo_RegisterEnvFunctions(table);
  rilo_RegisterTableFunctions(table);
  rilo_RegisterLockFunctions(table);
}

}  // namespace rilo::server

// RILO_DBUSEAREA, RILO_DBCREATE, RILO_DBCLOSEAREA, RILO_ORDLISTADD and RILO_ORDCREATE: tables
// and orders that server-side code opens for its connection. Each builds the text of the
// matching client request and runs that request's handler with bUdfRunning set, so that the
// handler answers nobody and reports through bHandlerDone; the handler maps every name under
// the data directory as it does for clients. Areas opened so carry the connection's slot in
// iUdfOwner and are closed when the user function returns. Refusals are false or 0 results
// (with the debug lines below), never runtime errors.
#include <cstdio>
#include <string>

#include "runtime/cdp/codepage.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/core/user_stru.h"
#include "server/functions/server_functions.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/requests/create_requests.h"
#include "server/tables/requests/index_requests.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/tables_config.h"
#include "server/tables/areas/udf_areas.h"

namespace rilo::server {

namespace {

using runtime::CallArgs;
using runtime::Value;

constexpr size_t kMaxFileName = 263;
constexpr uint32_t kMaxFieldLen = 65535;
constexpr uint32_t kMaxFieldDec = 254;

// Runs a handler as server-side code: no answer goes out; the result is bHandlerDone.
class HandlerCall {
 public:
  // The old value is kept rather than assumed 0, because a call may start while server-side code
  // is already running and must not end that state for its caller.
  explicit HandlerCall(USERSTRU* user) : user_(user), saved_(user->bUdfRunning) {
    user_->bUdfRunning = 1;
  }
  ~HandlerCall() { user_->bUdfRunning = saved_; }
  // text is taken by value, so the handler may write into it without touching the caller's string.
  // The connection's own request buffer stays in place.
  bool Run(void (*handler)(USERSTRU*, char*), std::string text) {
    // Cleared so that a handler that gives up early is not taken for a success left by an earlier
    // call.
    user_->bHandlerDone = 0;
    handler(user_, text.data());
    return user_->bHandlerDone != 0;
  }
  HandlerCall(const HandlerCall&) = delete;
  HandlerCall& operator=(const HandlerCall&) = delete;

 private:
  USERSTRU* user_;
  int32_t saved_;
};

std::string Text(const Value& v) { return v.IsString() ? std::string(v.Str()) : std::string(); }
bool Flag(const Value& v, bool otherwise) { return v.IsLogical() ? v.AsLogical() : otherwise; }
char TF(bool b) { return b ? 'T' : 'F'; }
char TF(const Value& v) { return TF(v.IsLogical() && v.AsLogical()); }

// True only when areas are lent instead of owned and the connection has no task. CloseArea then
// returns an empty Value, OrdListAdd and OrdCreate return false.
bool InLendingOutsideTask(const USERSTRU* user) {
  return !rilo_TablesConfig().own_areas && user->pTask == nullptr;
}

// A table name as server-side code gives it: at most 263 characters, a leading drive with the
// separators after it or else leading separators dropped, doubled separators made single.
std::string TableName(std::string_view name) {
  // The cut to 263 characters comes first, so a drive and leading separators count towards it.
  // "C:\data//cust" ends as "data/cust".
  std::string s(name.substr(0, kMaxFileName));
  size_t skip = 0;
  if (s.size() >= 2 && s[1] == ':') skip = 2;
  while (skip < s.size() && (s[skip] == '/' || s[skip] == '\\')) ++skip;
  s.erase(0, skip);
  std::string out;
  for (char c : s) {
    const bool sep = c == '/' || c == '\\';
    // The first separator of a run is the one that stays, also when they are mixed: "a\/b" gives
    // "a\b".
    if (sep && !out.empty() && (out.back() == '/' || out.back() == '\\')) continue;
    out.push_back(c);
  }
  return out;
}

// A codepage argument the runtime knows, else empty.
std::string KnownCodepage(const Value& v) {
  const std::string id = Text(v);
  return !id.empty() && runtime::cdp::FindCodepage(id) ? id : std::string();
}

// Opens a table and returns the client number of its area, or 0 when no number is free, the name
// is empty or the open fails.
Value UseArea(CallArgs args) {
  USERSTRU* user = rilo_GetUStru();
  if (!user) return Value::Integer(0);
  const uint32_t number = rilo_FindFreeUdfArea(user);
  const std::string name = TableName(Text(args[1]));
  if (number == 0 || name.empty()) return Value::Integer(0);
  const std::string driver = args[0].IsString() ? Text(args[0]) : std::string(user->szDriver);
  // Without a logical argument the connection's bUdfOption decides: 0 means shared, any other
  // value exclusive.
  const bool shared = Flag(args[3], user->bUdfOption == 0);
  // An unknown codepage does not stop the open: the connection's own one takes its place, or an
  // empty entry when it has none.
  std::string codepage = KnownCodepage(args[5]);
  if (codepage.empty() && user->cdpage)
    codepage = std::string(static_cast<const runtime::cdp::Codepage*>(user->cdpage)->id);
  // For "cust" with args[2] "CU", shared, codepage "EN", driver "DBFCDX" and number 5 this gives
  // "cust;CU;TF;EN;DBFCDX;5;". The two letters are shared and args[4], with no separator between
  // them.
  const std::string request = name + ";" + Text(args[2]) + ";" + TF(shared) +
                              TF(Flag(args[4], false)) + ";" + codepage + ";" + driver + ";" +
                              std::to_string(number) + ";";
  HandlerCall call(user);
  if (!call.Run(&rilo_OpenTable, request)) return Value::Integer(0);
  AREASTRU* area = user->pAStru;
  // pAStru is taken as the new area only with own areas and an owner set on it. In the other cases
  // the area is selected through ulCurAreaID first, and a failure there gives 0.
  if (!(rilo_TablesConfig().own_areas && area && area->iUdfOwner)) {
    if (!rilo_SelectArea(user, user->ulCurAreaID)) return Value::Integer(0);
    area = user->pAStru;
  }
  return Value::Integer(area ? area->ulClientArea : 0);
}

// The field text of a structure array; false (with the log line) when a row breaks the rules.
bool FieldText(USERSTRU* user, const runtime::ArrayRep& rows, std::string* out) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const Value& row = rows[i];
    bool ok = row.IsArray() && row.Array().size() >= 4;
    if (ok) {
      const runtime::ArrayRep& r = row.Array();
      // The numbers are checked as doubles before they are cast, because casting a negative or too
      // large double to uint32_t is undefined.
      ok = r[0].IsString() && r[1].IsString() && !r[1].Str().empty() && r[2].IsNumeric() &&
           r[3].IsNumeric() && r[2].AsNumber() >= 0 && r[2].AsNumber() <= kMaxFieldLen &&
           r[3].AsNumber() >= 0 && r[3].AsNumber() <= kMaxFieldDec;
      if (ok) {
        const std::string field = std::string(r[0].Str()), type = std::string(r[1].Str());
        const auto len = static_cast<uint32_t>(r[2].AsNumber());
        const auto dec = static_cast<uint32_t>(r[3].AsNumber());
        if ((type[0] == 'C' || type[0] == 'c') && dec > 0) {
          // A long character field: the decimals count units of 256 characters.
          const uint64_t total = uint64_t(len) + 255ull * dec;
          if (total < 1 || total > kMaxFieldLen) {
            rilo_WriteUserLog(user, -1, "DEBUG rilo_DbCreate() wrong C field len:%lu",
                              static_cast<unsigned long>(total));
            return false;
          }
          *out += field + ";" + type + ";" + std::to_string(total) + ";0;";
        } else {
          *out += field + ";" + type + ";" + std::to_string(len) + ";" + std::to_string(dec) + ";";
        }
        continue;
      }
    }
    // out holds the rows accepted so far, so the log line shows behind which field the bad row
    // stands.
    rilo_WriteUserLog(user, -1, "DEBUG rilo_DbCreate() bad fields after: %s", out->c_str());
    return false;
  }
  return true;
}

// Checks the structure array and turns it into the create request before any handler runs, so a
// bad row stops the call with nothing created.
Value Create(CallArgs args) {
  USERSTRU* user = rilo_GetUStru();
  if (!user) return Value::Logical(false);
  const uint32_t number = rilo_FindFreeUdfArea(user);
  const std::string name = TableName(Text(args[0]));
  if (number == 0 || name.empty() || !args[1].IsArray()) return Value::Logical(false);
  const runtime::ArrayRep& rows = args[1].Array();
  if (rows.size() == 0 || rows.size() > 65535) {
    rilo_WriteUserLog(user, -1, "DEBUG rilo_DbCreate field count:%ld",
                      static_cast<long>(rows.size()));
    return Value::Logical(false);
  }
  std::string fields;
  if (!FieldText(user, rows, &fields)) return Value::Logical(false);
  const std::string driver = args[2].IsString() ? Text(args[2]) : std::string(user->szDriver);
  // fields already ends in ";" and gets one more, so an empty entry stands between the last field
  // and the area number. The entries are told apart by position alone, so one added or dropped
  // shifts those behind it.
  const std::string request =
      name + ";" + Text(args[4]) + ";" + driver + ";0;;0;" + std::to_string(rows.size()) + ";" +
      fields + ";" + std::to_string(number) + ";" + KnownCodepage(args[5]) + ";" +
      std::string(runtime::Thread().sets.date_format()) + ";";
  HandlerCall call(user);
  const bool done = call.Run(&rilo_CreateTable, request);
  // The new table stays open only when args[3] is true. The result tells of the creation alone;
  // how the close went is not reported.
  if (done && !Flag(args[3], false) && user->pAStru) (void)rilo_CloseArea(user, user->pAStru);
  return Value::Logical(done);
}

// The area an argument names: a client number above 0, an alias, the current area for an
// empty text, else the area of the thread's current work area. Selected; NULL when none.
AREASTRU* SelectNamed(USERSTRU* user, const Value& which) {
  // A number outside 1 to 4294967295, such as 0 or -1, is no area number and falls through to the
  // last line, like a missing argument.
  if (const uint32_t n = rilo_PositiveArg(which)) return rilo_Select(user, n, nullptr);
  if (which.IsString()) return rilo_Select(user, 0, Text(which).c_str());
  return rilo_Select(user, 0, nullptr);
}

// Ends the use of an area in one of two ways: one opened by server-side code is closed by the
// close handler, a lent one is given back.
Value CloseArea(CallArgs args) {
  USERSTRU* user = rilo_GetUStru();
  if (!user) return Value::Logical(false);
  if (InLendingOutsideTask(user)) return Value();
  AREASTRU* area = SelectNamed(user, args[0]);
  if (!area) return Value::Logical(false);
  if (area->iUdfOwner == user->iUserStru) {
    // The handler is given nAreaID, the server's number, not the client number the caller may have
    // passed.
    const std::string text = std::to_string(area->nAreaID) + ";";
    HandlerCall call(user);
    const bool done = call.Run(&rilo_CloseT, text);
    if (!done && rilo_DebugLevel() > 0)
      rilo_WriteUserLog(user, -1, "DEBUG rilo_DbCloseArea( %s ) failed", text.c_str());
    return Value::Logical(done);
  }
  // A client's own area is never closed by server-side code.
  if (!rilo_AreaIsLent(area)) return Value::Logical(false);
  // A lent area is only freed here, without the close handler, and the answer is true from this
  // point on.
  rilo_FreeArea(user, area->nAreaID, false);
  if (rilo_DebugLevel() > 20)
    rilo_WriteUserLog(user, -1, "DEBUG rilo_DbCloseArea( %lu ) no UDF area -> rilo_FreeArea()",
                      static_cast<unsigned long>(rilo_PositiveArg(args[0])));
  return Value::Logical(true);
}

Value OrdListAdd(CallArgs args) {
  USERSTRU* user = rilo_GetUStru();
  const std::string bag = Text(args[0]);
  if (!user || bag.empty()) return Value::Logical(false);
  // A positive number goes before an alias. An argument that is neither number nor text becomes an
  // empty alias, which stands for the current area.
  AREASTRU* area = rilo_PositiveArg(args[1])
                       ? rilo_Select(user, rilo_PositiveArg(args[1]), nullptr)
                       : rilo_Select(user, 0, Text(args[1]).c_str());
  if (!area) {
    if (rilo_DebugLevel() > 20)
      rilo_WriteUserLog(user, -1, "DEBUG rilo_OrdListAdd( %lu - %s ) : WA not found !",
                        static_cast<unsigned long>(rilo_PositiveArg(args[1])), Text(args[1]).c_str());
    return Value::Logical(false);
  }
  // Stricter than CloseArea: a lent area is refused too, so bags are added only to areas that
  // server-side code opened for this connection.
  if (InLendingOutsideTask(user) || area->iUdfOwner != user->iUserStru) {
    if (rilo_DebugLevel() > 0)
      rilo_WriteUserLog(user, -1, "DEBUG rilo_OrdListAdd( %lu ) : not an UDF area !",
                        static_cast<unsigned long>(area->ulClientArea));
    return Value::Logical(false);
  }
  HandlerCall call(user);
  const bool done = call.Run(&rilo_OpenIndex, std::to_string(area->nAreaID) + ";" + bag + ";");
  // Unlike the refusals above, a failed open is logged at every debug level.
  if (!done)
    rilo_WriteUserLog(user, -1, "DEBUG rilo_OrdListAdd( %lu %s )",
                      static_cast<unsigned long>(area->nAreaID), bag.c_str());
  return Value::Logical(done);
}

Value OrdCreate(CallArgs args) {
  USERSTRU* user = rilo_GetUStru();
  if (!user || InLendingOutsideTask(user)) return Value::Logical(false);
  runtime::rdd::AreaTable& areas = runtime::rdd::AreaTable::ForThread();
  // The current area is the starting point. An alias that is found or a positive number replaces
  // it; an alias that is not found leaves it in place.
  uint32_t client = areas.CurrentNumber();
  if (args[0].IsString()) {
    if (AREASTRU* named = rilo_FindAliasArea(user, args[0].Str())) client = named->ulClientArea;
  } else if (const uint32_t n = rilo_PositiveArg(args[0])) {
    client = n;
  }
  AREASTRU* area = rilo_FindClientArea(user, client);
  // An area with another owner, or one that cannot be selected, is treated as none, so the check
  // below answers false.
  if (area && (area->iUdfOwner != user->iUserStru || !rilo_SelectArea(user, area->nAreaID)))
    area = nullptr;
  const std::string bag = Text(args[1]), key = Text(args[2]), tag = Text(args[3]);
  // A key is required, and at least one of bag and tag: either may be empty, but not both.
  if (key.empty() || !area || (bag.empty() && tag.empty())) return Value::Logical(false);
  const std::string for_cond = Text(args[5]), while_cond = Text(args[6]);
  // Two 32-bit numbers take at most 10 digits each, with two separators and the zero byte 23
  // bytes, so 48 are enough. Arguments that are not positive numbers are written as 0.
  char numbers[48];
  std::snprintf(numbers, sizeof numbers, "%lu;%lu;",
                static_cast<unsigned long>(rilo_PositiveArg(args[8])),
                static_cast<unsigned long>(rilo_PositiveArg(args[9])));
  // Area 7, bag "cust", tag "T1", key "NAME", args[4] true and nothing else gives
  // "7;cust;T1;NAME;T;;;F;0;0;;F;F;F;F;FFF;". numbers brings its own closing ";", hence the empty
  // entry behind it. The last letter of the closing group is T as soon as a for or while condition
  // is given.
  std::string request = std::to_string(area->nAreaID) + ";" + bag + ";" + tag + ";" + key + ";" +
                        TF(args[4]) + ";" + for_cond + ";" + while_cond + ";" + TF(args[7]) +
                        ";" + numbers + ";" + TF(args[10]) + ";" + TF(args[11]) + ";" +
                        TF(args[12]) + ";" + TF(args[13]) + ";" + TF(args[14]) + TF(args[16]) +
                        TF(!for_cond.empty() || !while_cond.empty()) + ";";
  // Added only for a text, and an empty text still adds an empty entry; otherwise the request ends
  // with the group of letters.
  if (args[15].IsString()) request += Text(args[15]) + ";";
  HandlerCall call(user);
  return Value::Logical(call.Run(&rilo_CreateIndex, request));
}

}  // namespace

void rilo_RegisterTableFunctions(runtime::FunctionTable& table) {
  // Each of the five gets this flag. The two that create files carry kFnChangesData as well;
  // opening, closing and adding a bag do not.
  const uint32_t trusted = runtime::kFnClientRefused;
  table.Register("RILO_DBUSEAREA", UseArea, trusted);
  table.Register("RILO_DBCREATE", Create, trusted | runtime::kFnChangesData);
  table.Register("RILO_DBCLOSEAREA", CloseArea, trusted);
  table.Register("RILO_ORDLISTADD", OrdListAdd, trusted);
  table.Register("RILO_ORDCREATE", OrdCreate, trusted | runtime::kFnChangesData);
}

}  // namespace rilo::server

// RILO_SELECTAREA, RILO_SELECT, RILO_ALIAS and RILO_AREAID: selecting the calling connection's
// work areas from user functions and client expressions. Each acts for the connection of the
// calling thread; outside one they answer false, 0 or an empty text.
#include "server/functions/server_functions.h"

#include <string>

#include "runtime/lang/function_table.h"
#include "runtime/rdd/area_table.h"
#include "server/core/user_stru.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/area_records.h"

namespace rilo::server {

namespace {

using runtime::CallArgs;
using runtime::Value;

std::string TextArg(const Value& v) { return v.IsString() ? std::string(v.Str()) : std::string(); }

Value SelectArea(CallArgs args) {
  USERSTRU* user = rilo_GetUStru();
  if (!user || !user->pAStru) return Value::Logical(false);
  return Value::Logical(rilo_SelectArea(user, rilo_PositiveArg(args[0])) != nullptr);
}

Value Select(CallArgs args) {
  USERSTRU* user = rilo_GetUStru();
  if (!user) return Value::Integer(0);
  AREASTRU* area = nullptr;
  if (const uint32_t n = rilo_PositiveArg(args[0])) {
    area = rilo_Select(user, n, nullptr);
  } else if (args[0].IsString()) {
    const std::string alias = TextArg(args[0]);
    area = rilo_Select(user, 0, alias.c_str());
  } else {
    area = rilo_Select(user, 0, nullptr);
  }
  return Value::Integer(area ? area->nAreaID : 0);
}

Value Alias(CallArgs args) {
  USERSTRU* user = rilo_GetUStru();
  const std::string alias = TextArg(args[0]);
  if (!user || alias.empty()) return Value::String("");
  AREASTRU* area = rilo_FindSelectable(user, 0, alias.c_str());
  if (!area) return Value::String("");
  runtime::rdd::WorkArea* wa =
      area == user->pAStru ? rilo_HeldWorkArea(area) : nullptr;
  if (!wa) wa = rilo_SelectArea(user, area->nAreaID);
  // The name expressions must use: the one this thread's runtime knows the work area by.
  return Value::String(wa ? wa->Alias() : std::string_view());
}

Value AreaId(CallArgs args) {
  USERSTRU* user = rilo_GetUStru();
  if (!user) return Value::Integer(0);
  const std::string alias = TextArg(args[0]);
  if (!alias.empty()) {
    AREASTRU* area = rilo_FindAliasArea(user, alias);
    return Value::Integer(area ? area->nAreaID : 0);
  }
  return Value::Integer(rilo_FindArea(user, user->ulCurAreaID) ? user->ulCurAreaID : 0);
}

}  // namespace

void rilo_RegisterAreaFunctions(runtime::FunctionTable& table) {
  table.Register("RILO_SELECTAREA", SelectArea);
  table.Register("RILO_SELECT", Select);
  table.Register("RILO_ALIAS", Alias);
  table.Register("RILO_AREAID", AreaId);
}

}  // namespace rilo::server

// RILO_VARSET, RILO_VARGET, RILO_VARINCR, RILO_VARDECR, RILO_VARDEL, RILO_VARGETLIST and
// RILO_VARGETCACHED: the store as server-side code and client expressions see it. Each acts
// for the connection of the calling thread (none: only unowned variables are found, and none
// can be created owned) and answers NIL (.F. for RILO_VARDEL) instead of raising an error.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "runtime/item/date_format.h"
#include "runtime/item/serialize.h"
#include "runtime/lang/function_table.h"
#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/hooks.h"
#include "server/core/user_stru.h"
#include "server/functions/data_functions.h"
#include "server/functions/variables.h"

namespace rilo::server {
namespace {

using runtime::CallArgs;
using runtime::Value;

constexpr int kMaxNumWidth = 255;

bool NonEmptyString(const Value& v) { return v.IsString() && !v.Str().empty(); }

uint8_t FlagsArg(const Value& v) {
  return v.IsNumeric() ? uint8_t(int64_t(v.AsNumber()) & 0xFF) : 0;
}

int Slot(USERSTRU* user) { return user != nullptr ? user->iUserStru : 0; }

bool FitsInt32(const Value& v) {
  return v.IsInteger() && v.AsInteger() >= std::numeric_limits<int32_t>::min() &&
         v.AsInteger() <= std::numeric_limits<int32_t>::max();
}

int32_t WidthOf(const Value& v) {
  int w = v.width();
  if (w <= 0) w = v.IsDouble() ? Value::DefaultDoubleWidth(v.AsNumber()) : 10;
  return std::clamp(w, 1, kMaxNumWidth);
}

// Makes the variable numeric with the value of n (an integer only when n fits 32 bits and the
// variable does not already hold a double).
void StoreNumeric(VARSTRU& v, const Value& n) {
  if (v.cType != '2') {
    rilo_VarFreeBuffer(v);
    v.iWidth = 0;
    v.iValue = 0;
  }
  v.cType = '2';
  if (FitsInt32(n) && v.iWidth == 0) {
    v.iValue = int32_t(n.AsInteger());
  } else {
    v.iWidth = WidthOf(n);
    v.uiDec = uint16_t(std::clamp(n.IsDouble() ? n.decimals() : 0, 0, kMaxNumWidth));
    v.dValue = n.AsNumber();
  }
}

// Stores a buffer value of type t under the size rule. A value that breaks the rule changes
// nothing, except that a variable without a value becomes an empty one of type t.
void StoreBuffer(VARSTRU& v, char t, std::string_view bytes) {
  const uint32_t current = (v.pValue && v.cType >= '3') ? v.ulLength : 0;
  if (!rilo_VarSizeFits(bytes.size(), current)) {
    if (v.cType == 0) v.cType = t;
    return;
  }
  if (v.cType < '3') {  // the old value needed no buffer
    rilo_VarFreeBuffer(v);
    v.iValue = 0;
  }
  v.cType = t;
  rilo_VarStoreBytes(v, bytes);
}

// Finds or creates the variable (creation ignores the create flag, keeps the slot limit).
VARSTRU* FindOrAdd(USERSTRU* user, std::string_view group, std::string_view name, uint8_t flags,
                   bool create) {
  VarPos pos = rilo_VarFind(group, name, Slot(user));
  if (VARSTRU* v = rilo_VarAt(pos)) return v;
  if (!create) return nullptr;
  return rilo_VarAt(rilo_VarAdd(user, pos.group, group, name, flags, true));
}

Value VarSet(CallArgs args) {
  if (!NonEmptyString(args[0]) || !NonEmptyString(args[1])) return Value();
  USERSTRU* user = rilo_GetUStru();
  const Value& x = args[2];
  // Serialized outside the lock: only the store's own work runs under it.
  std::string serialized;
  if (x.IsArray()) serialized = runtime::Serialize(x, runtime::kSerializeNumSize);
  Value result;
  {
    base::SpinLockGuard guard(rilo_VarsLock());
    VARSTRU* v = FindOrAdd(user, args[0].Str(), args[1].Str(), FlagsArg(args[3]), true);
    if (v == nullptr) return Value();
    if (x.IsLogical()) {
      if (v->cType != '1') rilo_VarFreeBuffer(*v);
      v->cType = '1';
      v->iWidth = 0;
      v->iValue = x.AsLogical() ? 1 : 0;
    } else if (x.IsNumeric()) {
      StoreNumeric(*v, x);
    } else if (x.IsString()) {
      StoreBuffer(*v, '3', x.Str());
    } else if (x.IsArray()) {
      StoreBuffer(*v, '4', serialized);
    } else if (x.IsDate()) {
      StoreBuffer(*v, '5', runtime::item::Dtos(x.Julian()));
    }
    result = rilo_VarToItem(*v);
  }
  rilo_VarCache(result);
  return result;
}

Value VarGet(CallArgs args) {
  if (!NonEmptyString(args[0]) || !NonEmptyString(args[1])) return Value();
  USERSTRU* user = rilo_GetUStru();
  base::SpinLockGuard guard(rilo_VarsLock());
  const VARSTRU* v = rilo_VarAt(rilo_VarFind(args[0].Str(), args[1].Str(), Slot(user)));
  return v != nullptr ? rilo_VarToItem(*v) : Value();
}

Value VarStep(CallArgs args, bool down) {
  if (!NonEmptyString(args[0]) || !NonEmptyString(args[1])) return Value();
  USERSTRU* user = rilo_GetUStru();
  const uint8_t flags = FlagsArg(args[2]);
  const Value step = args[3].IsNumeric() ? args[3] : Value::Integer(1);
  Value result;
  {
    base::SpinLockGuard guard(rilo_VarsLock());
    VarPos pos = rilo_VarFind(args[0].Str(), args[1].Str(), Slot(user));
    VARSTRU* v = rilo_VarAt(pos);
    if (v != nullptr) {
      if (v->cType != '2') return Value();
      rilo_VarAddStep(*v, step.AsNumber(), down);
    } else {
      if (!(flags & kVarCreate)) return Value();
      v = rilo_VarAt(rilo_VarAdd(user, pos.group, args[0].Str(), args[1].Str(), flags, true));
      if (v == nullptr) return Value();
      StoreNumeric(*v, step);
    }
    result = rilo_VarToItem(*v);
  }
  rilo_VarCache(result);
  return result;
}

Value VarIncr(CallArgs args) { return VarStep(args, false); }
Value VarDecr(CallArgs args) { return VarStep(args, true); }

Value VarDel(CallArgs args) {
  if (!NonEmptyString(args[0])) return Value::Logical(false);
  USERSTRU* user = rilo_GetUStru();
  const std::string_view name = args[1].IsString() ? args[1].Str() : std::string_view();
  base::SpinLockGuard guard(rilo_VarsLock());
  const VarPos pos = rilo_VarFind(args[0].Str(), name, Slot(user));
  if (pos.group < 0) return Value::Logical(false);
  if (name.empty()) {
    rilo_VarDelGroup(pos.group);
    return Value::Logical(true);
  }
  if (pos.index < 0) return Value::Logical(false);
  rilo_VarDel(pos.group, pos.index);
  return Value::Logical(true);
}

Value VarGetList(CallArgs args) {
  USERSTRU* user = rilo_GetUStru();
  const int slot = Slot(user);
  const bool with_values = (args[1].IsLogical() && args[1].AsLogical()) || args[1].IsNumeric();
  Value list = Value::NewArray(0);
  base::SpinLockGuard guard(rilo_VarsLock());
  if (!args[0].IsString()) {
    for (int i = 0; i < rilo_VarGroupsAllocated(); ++i) {
      if (const VARGROUPSTRU* g = rilo_VarGroupAt(i)) list.Array().Append(Value::String(g->szName));
    }
    return list;
  }
  const VARGROUPSTRU* g = rilo_VarGroupAt(rilo_VarFind(args[0].Str(), {}, slot).group);
  if (g == nullptr) return list;
  for (uint16_t i = 0, seen = 0; i < g->uiAlloc && seen < g->uiItems; ++i) {
    const VARSTRU& v = g->pItems[i];
    if (v.szName.empty()) continue;
    ++seen;
    if (!rilo_VarListed(v, slot)) continue;
    if (!with_values) {
      list.Array().Append(Value::String(v.szName));
      continue;
    }
    Value pair = Value::NewArray(2);
    pair.Array().Set(0, Value::String(v.szName));
    pair.Array().Set(1, rilo_VarToItem(v));
    list.Array().Append(std::move(pair));
  }
  return list;
}

Value VarGetCached(CallArgs) { return rilo_VarCached(); }

// Release of a connection's owned variables, chained before what the release hook held.
void (*s_PreviousRelease)(USERSTRU* user, int wait_ms) = nullptr;

void ReleaseUser(USERSTRU* user, int wait_ms) {
  rilo_ReleaseUserVars(user);
  if (s_PreviousRelease != nullptr) s_PreviousRelease(user, wait_ms);
}

}  // namespace

void rilo_RegisterVarFunctions() {
  auto& table = runtime::FunctionTable::Global();
  // The setters are refused inside reads (filters, keys, conditions).
  const uint32_t changes = runtime::kFnChangesData;
  table.Register("RILO_VARSET", VarSet, changes);
  table.Register("RILO_VARGET", VarGet);
  table.Register("RILO_VARINCR", VarIncr, changes);
  table.Register("RILO_VARDECR", VarDecr, changes);
  table.Register("RILO_VARDEL", VarDel, changes);
  table.Register("RILO_VARGETLIST", VarGetList);
  table.Register("RILO_VARGETCACHED", VarGetCached);
}

void rilo_InstallServerFunctions() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  rilo_SetCmdHandler('V', &rilo_Variable);
  rilo_RegisterVarFunctions();
  rilo_RegisterDataFunctions();
  CoreHooks& hooks = rilo_Hooks();
  hooks.set_var_limits = &rilo_SetVarLimits;
  hooks.free_variables = &rilo_ReleaseVars;
  AreaServiceHooks& area_hooks = rilo_AreaServiceHooks();
  if (area_hooks.release_user != &ReleaseUser) {
    s_PreviousRelease = area_hooks.release_user;
    area_hooks.release_user = &ReleaseUser;
  }
}

}  // namespace rilo::server

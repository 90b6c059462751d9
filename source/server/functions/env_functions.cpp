// RILO_SET, RILO_SETENV and RILO_CLEARENV: server-side code remembers the order, filter, scopes,
// SET DELETED and record of the work areas it changes, and puts them all back in one call.
//
// Saved environments: one list per thread, keyed by the alias of the work area that was
// current, in the order the aliases were first seen. A saved value is written only when its key
// is still absent, so every record keeps the state from before the first change. Scope values
// are read from the connection's order records (the scopes the client set); a work area that is
// not one of the connection's reads as having none.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/order_bag.h"
#include "server/core/user_stru.h"
#include "server/functions/server_functions.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/orders/order_scopes.h"
#include "server/tables/table_registry.h"

namespace rilo::server {

namespace {

namespace rdd = runtime::rdd;
using runtime::CallArgs;
using runtime::Value;

struct SavedScope {
  size_t order = 0;
  Value top, bottom;  // NIL: that side had no scope
};

struct SavedEnv {
  uint32_t recno = 0;
  std::optional<size_t> old_order;
  std::optional<std::string> old_filter;
  std::optional<bool> old_deleted;
  std::optional<std::vector<SavedScope>> scopes;
  bool OnlyRecno() const { return !old_order && !old_filter && !old_deleted && !scopes; }
};

thread_local std::vector<std::pair<std::string, SavedEnv>> t_envs;

rdd::AreaTable& Areas() { return rdd::AreaTable::ForThread(); }

SavedEnv* Find(std::string_view alias) {
  for (auto& [name, env] : t_envs)
    if (name == alias) return &env;
  return nullptr;
}

// The connection's scope of one side for order n of wa, or NIL.
Value CurrentScope(rdd::WorkArea* wa, size_t n, rdd::ScopeSide side) {
  USERSTRU* user = rilo_GetUStru();
  rdd::Order* order = wa->OrderAt(n);
  if (!user || !user->AreasList || !order) return Value();
  AREASTRU* owner = nullptr;
  rilo_ListWalk(user->AreasList, [&](void* item) {
    auto* a = static_cast<AREASTRU*>(item);
    if (rilo_HeldWorkArea(a) != wa) return true;
    owner = a;
    return false;
  });
  const ORDERSTRU* kept = owner ? rilo_FindOrderByTag(owner, order->Desc().tag) : nullptr;
  const Value* v = kept ? rilo_ScopeOf(kept, side) : nullptr;
  return v ? *v : Value();
}

void AddScopeEntry(SavedEnv& env, rdd::WorkArea* wa, size_t n) {
  if (!env.scopes) env.scopes.emplace();
  for (const SavedScope& s : *env.scopes)
    if (s.order == n) return;
  env.scopes->push_back(SavedScope{n, CurrentScope(wa, n, rdd::ScopeSide::kTop),
                                   CurrentScope(wa, n, rdd::ScopeSide::kBottom)});
}

void SetFilterText(rdd::WorkArea* wa, const std::string& text) {
  if (text.empty()) {
    wa->ClearFilter();
    return;
  }
  rdd::FilterInfo f;
  f.block = runtime::CompileBlock("{||" + text + "}", runtime::CurrentContext());
  f.text = text;
  wa->SetFilter(std::move(f));
}

void SetDeleted(bool on) { runtime::Thread().sets.Set(runtime::kSetDeleted, Value::Logical(on)); }

// Sets one scope of the current order when the value has the key's type.
void SetScopeOf(SavedEnv& env, rdd::WorkArea* wa, const Value& value, rdd::ScopeSide side) {
  const size_t n = wa->CurrentOrder();
  rdd::Order* order = n ? wa->OrderAt(n) : nullptr;
  if (!order || order->Desc().key_expr.empty() || value.IsNil()) return;
  const char type = value.TypeLetter();
  const char key = order->Desc().key_type;
  if (type != key && !(key == 'C' && type == 'M')) return;
  AddScopeEntry(env, wa, n);
  Value owned = value;
  owned.MakeOwned();
  (void)order->SetScope(side, &owned);
}

Value Set(CallArgs args) {
  if (const runtime::FunctionEntry* set = runtime::FunctionTable::Global().Find("SET")) {
    Value argv[3] = {args[0], args[1], args[2]};
    (void)runtime::CallFunction(set, argv, 3);
  }
  return Value();
}

Value SetEnv(CallArgs args) {
  rdd::WorkArea* wa = Areas().CurrentArea();
  if (!wa || wa->Alias().empty()) return Value();
  const std::string alias(wa->Alias());
  SavedEnv* env = Find(alias);
  if (!env) {
    t_envs.emplace_back(alias, SavedEnv{});
    env = &t_envs.back().second;
    env->recno = wa->RecNo();
  }
  if (args.size() == 0) {
    if (!env->OnlyRecno()) return Value();
    const size_t current = wa->CurrentOrder();
    env->old_order = current;
    env->old_filter = wa->Filter() ? wa->Filter()->text : std::string();
    env->old_deleted = runtime::Thread().sets.deleted();
    if (wa->OrderCount() > 0) {
      env->scopes.emplace();
      for (size_t n = 1; n <= wa->OrderCount(); ++n) AddScopeEntry(*env, wa, n);
    }
    return Value();
  }
  if (!env->old_order) env->old_order = wa->CurrentOrder();
  if (args[2].IsString()) {
    (void)rilo_SetOrderFocus(wa, args[2].Str());
  } else if (args[2].IsNumeric() && args[2].AsNumber() >= 0) {
    (void)wa->SetOrder(static_cast<size_t>(args[2].AsNumber()));
  }
  if (args[3].IsString()) {
    if (!env->old_filter) env->old_filter = wa->Filter() ? wa->Filter()->text : std::string();
    SetFilterText(wa, std::string(args[3].Str()));
  }
  if (args[4].IsLogical()) {
    if (!env->old_deleted) env->old_deleted = runtime::Thread().sets.deleted();
    SetDeleted(args[4].AsLogical());
  }
  SetScopeOf(*env, wa, args[0], rdd::ScopeSide::kTop);
  SetScopeOf(*env, wa, args[1], rdd::ScopeSide::kBottom);
  return Value();
}

void Restore(rdd::WorkArea* wa, SavedEnv& env) {
  if (env.old_deleted) SetDeleted(*std::exchange(env.old_deleted, std::nullopt));
  if (env.scopes) {
    std::vector<SavedScope> scopes = std::move(*env.scopes);
    env.scopes.reset();
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      if (rdd::Order* order = wa->OrderAt(it->order)) {
        (void)wa->SetOrder(it->order);
        (void)order->SetScope(rdd::ScopeSide::kTop, it->top.IsNil() ? nullptr : &it->top);
        (void)order->SetScope(rdd::ScopeSide::kBottom, it->bottom.IsNil() ? nullptr : &it->bottom);
      }
    }
  }
  if (env.old_order) (void)wa->SetOrder(*std::exchange(env.old_order, std::nullopt));
  if (env.old_filter) SetFilterText(wa, *std::exchange(env.old_filter, std::nullopt));
  (void)wa->GoTo(env.recno);
}

Value ClearEnv(CallArgs) {
  rdd::WorkArea* current = Areas().CurrentArea();
  const std::string remembered = current ? std::string(current->Alias()) : std::string();
  while (!t_envs.empty()) {
    // The record leaves the list first: an error while restoring does not leave it behind.
    auto [alias, env] = std::move(t_envs.front());
    t_envs.erase(t_envs.begin());
    if (const uint16_t slot = Areas().FindAlias(alias)) {
      Areas().SelectArea(slot);
      Restore(Areas().Get(slot), env);
    }
  }
  t_envs.shrink_to_fit();
  if (const uint16_t slot = remembered.empty() ? 0 : Areas().FindAlias(remembered))
    Areas().SelectArea(slot);
  return Value();
}

}  // namespace

void rilo_RegisterEnvFunctions(runtime::FunctionTable& table) {
  // RILO_SET reaches every SET: exactly as open to client text as SET itself.
  const runtime::FunctionEntry* set = table.Find("SET");
  const uint32_t refused =
      set ? (set->flags.load(std::memory_order_relaxed) & runtime::kFnClientRefused) : 0;
  table.Register("RILO_SET", Set, refused);
  table.Register("RILO_SETENV", SetEnv);
  table.Register("RILO_CLEARENV", ClearEnv);
}

}  // namespace rilo::server

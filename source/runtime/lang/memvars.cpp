/*
 * Keeps the visible value of a name in a map and the values hidden by private variables on a
 * stack, so a scope ends by unwinding that stack to its mark.
 */
#include "runtime/lang/memvars.h"

#include "runtime/lang/names.h"

namespace rilo::runtime {

Value* Memvars::Find(std::string_view name) {
  auto it = vars_.find(UpperAscii(name));
  return it == vars_.end() ? nullptr : it->second.get();
}

Value* Memvars::Public(std::string_view name) {
  auto& slot = vars_[UpperAscii(name)];
  if (!slot) slot = std::make_unique<Value>();
  return slot.get();
}

Value* Memvars::Private(std::string_view name) {
  std::string key = UpperAscii(name);
  auto& slot = vars_[key];
  privates_.push_back({key, std::move(slot)});
  slot = std::make_unique<Value>();
  return slot.get();
}

void Memvars::Assign(std::string_view name, Value v) {
  v.MakeOwned();
  Value* slot = Find(name);
  if (!slot) slot = Private(name);
  *slot = std::move(v);
}

void Memvars::Release(std::string_view name) {
  if (Value* v = Find(name)) v->Clear();
}

void Memvars::PopTo(size_t mark) {
  // Undoes the newest entry first: with x declared private twice over a public x, the first pop
  // restores the first private and the second the public.
  while (privates_.size() > mark) {
    Saved& s = privates_.back();
    if (s.previous) {
      vars_[s.name] = std::move(s.previous);
    } else {
      vars_.erase(s.name);
    }
    privates_.pop_back();
  }
}

void Memvars::Clear() {
  privates_.clear();
  vars_.clear();
}

}  // namespace rilo::runtime

/*
 * Keeps one entry per upper-cased name and lets compiled calls hold a pointer to it while the
 * function behind it comes and goes. Registering, interning and adding flags create the entry on
 * demand under the exclusive lock; lookups share the lock. No path erases an entry: a null `fn`
 * marks a name without a function, which lookups skip and CallFunction turns into an error.
 */
#include "runtime/lang/function_table.h"

#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "runtime/lang/error.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/names.h"

namespace rilo::runtime {

// operator[] returns a reference, so the NIL for a missing argument needs static storage.
const Value& CallArgs::Nil() noexcept {
  static const Value nil;
  return nil;
}

struct FunctionTable::Impl {
  mutable std::shared_mutex lock;  // guards `by_name` and the deque's growth
  // A deque, since growth at the end leaves the addresses held by `by_name` and compiled calls
  // valid; a vector would move them.
  std::deque<FunctionEntry> entries;
  std::map<std::string, FunctionEntry*, std::less<>> by_name;

  // The caller holds `lock` exclusively and passes an upper-case name.
  FunctionEntry* GetOrAdd(const std::string& name) {
    auto it = by_name.find(name);
    if (it != by_name.end()) return it->second;
    FunctionEntry& e = entries.emplace_back();
    e.name = name;
    by_name.emplace(name, &e);
    return &e;
  }
};

FunctionTable::FunctionTable() : impl_(std::make_unique<Impl>()) {}
FunctionTable::~FunctionTable() = default;

FunctionTable& FunctionTable::Global() {
  static FunctionTable table;
  // Runs once, after `table` exists. The registration must use the table it is given: calling
  // Global() from it would re-enter this initialisation.
  static const bool registered = (RegisterLanguageFunctions(table), true);
  (void)registered;
  return table;
}

const FunctionEntry* FunctionTable::Register(std::string_view name, NativeFunction fn,
                                             uint32_t flags, void* data) {
  std::unique_lock g(impl_->lock);
  FunctionEntry* e = impl_->GetOrAdd(UpperAscii(name));
  e->flags.store(flags, std::memory_order_relaxed);
  e->data.store(data, std::memory_order_relaxed);
  // Stored last with release, so a thread that acquires this pointer also sees the flags and data
  // above.
  e->fn.store(fn, std::memory_order_release);
  return e;
}

void FunctionTable::AddFlags(std::string_view name, uint32_t flags) {
  std::unique_lock g(impl_->lock);
  FunctionEntry* e = impl_->GetOrAdd(UpperAscii(name));
  e->flags.fetch_or(flags, std::memory_order_relaxed);
}

void FunctionTable::Unregister(std::string_view name) {
  std::unique_lock g(impl_->lock);
  auto it = impl_->by_name.find(UpperAscii(name));
  if (it != impl_->by_name.end()) it->second->fn.store(nullptr, std::memory_order_release);
}

const FunctionEntry* FunctionTable::Find(std::string_view name) const {
  std::string key = UpperAscii(name);
  std::shared_lock g(impl_->lock);
  auto it = impl_->by_name.find(key);
  if (it == impl_->by_name.end() || !it->second->fn.load(std::memory_order_acquire)) return nullptr;
  return it->second;
}

const FunctionEntry* FunctionTable::Resolve(std::string_view name, CompileContext context) const {
  std::string key = UpperAscii(name);
  std::shared_lock g(impl_->lock);
  const FunctionEntry* found = nullptr;
  auto it = impl_->by_name.find(key);
  if (it != impl_->by_name.end() && it->second->fn.load(std::memory_order_acquire)) {
    found = it->second;
  } else if (key.size() >= 4) {
    // An abbreviation of a reserved built-in: the first entry (in name order) it prefixes.
    for (auto p = impl_->by_name.lower_bound(key); p != impl_->by_name.end(); ++p) {
      // Names sharing a prefix are adjacent in the map, so the first mismatch ends the search.
      if (p->first.compare(0, key.size(), key) != 0) break;
      if ((p->second->flags.load(std::memory_order_relaxed) & kFnReserved) &&
          p->second->fn.load(std::memory_order_acquire)) {
        found = p->second;
        break;
      }
    }
  }
  // Tested after the choice: a refused match gives null, and no further abbreviation is tried.
  if (found && context == CompileContext::kClient &&
      (found->flags.load(std::memory_order_relaxed) & kFnClientRefused)) {
    return nullptr;
  }
  return found;
}

const FunctionEntry* FunctionTable::Intern(std::string_view name) {
  std::unique_lock g(impl_->lock);
  return impl_->GetOrAdd(UpperAscii(name));
}

std::vector<std::string> FunctionTable::Names() const {
  std::shared_lock g(impl_->lock);
  std::vector<std::string> names;
  for (auto& [n, e] : impl_->by_name)
    if (e->fn.load(std::memory_order_acquire)) names.push_back(n);
  return names;
}

Value CallFunction(const FunctionEntry* entry, Value* argv, uint32_t argc) {
  // Loaded once, so an Unregister between the test and the call cannot leave a null pointer to
  // call.
  NativeFunction fn = entry ? entry->fn.load(std::memory_order_acquire) : nullptr;
  if (!fn) {
    Value args = Value::NewArray();
    for (uint32_t i = 0; i < argc; ++i) args.Array().Append(argv[i]);
    // Whatever the error handler substitutes becomes the call's result.
    return RaiseForSubstitute(MakeError(kEgNoFunc, 1001, "BASE", entry ? entry->name : "",
                                        kErrCanSubstitute, std::move(args)));
  }
  return fn(CallArgs(argv, argc, entry));
}

}  // namespace rilo::runtime

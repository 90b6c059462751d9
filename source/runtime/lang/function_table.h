// FunctionTable: the process-wide table of functions callable by name from expressions and
// module code (standard functions, the server's RILO_ functions, the user module's functions).
// Owns: its entries; an entry's address never changes once registered, so compiled
// expressions keep pointers to entries.  Threads: registration takes a lock and may happen at
// any time (a module reload); lookups take the lock shared; calling an entry reads its function
// pointer atomically and takes no lock.  Layer: lang.
//
// Client text (filters, keys, "U" expressions) compiles in the client context, in which every
// entry flagged kFnClientRefused is treated as undefined. The flag is the one place where the
// refused functions are listed: mark functions that run processes, touch files or raw file
// handles, or change process-wide state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/item/value.h"

namespace rilo::runtime {

struct FunctionEntry;

// The arguments of a call. Omitted arguments (f(1,,3)) are NIL. Values may be modified in place
// by the callee (they are the evaluator's temporaries).
class CallArgs {
 public:
  CallArgs(Value* argv, uint32_t argc, const FunctionEntry* entry) noexcept
      : argv_(argv), argc_(argc), entry_(entry) {}
  uint32_t size() const noexcept { return argc_; }
  // Argument i (0-based); a shared NIL when i >= size().
  const Value& operator[](uint32_t i) const noexcept { return i < argc_ ? argv_[i] : Nil(); }
  Value* data() const noexcept { return argv_; }
  // The entry being called (its name for error operations, its `data` for module functions).
  const FunctionEntry* entry() const noexcept { return entry_; }
  static const Value& Nil() noexcept;

 private:
  Value* argv_;
  uint32_t argc_;
  const FunctionEntry* entry_;
};

using NativeFunction = Value (*)(CallArgs args);

enum FunctionFlags : uint32_t {
  // Unreachable from client text (process, file, raw handle or process-wide state).
  kFnClientRefused = 1u << 0,
  // A reserved built-in: may be abbreviated to 4 letters, and TYPE() evaluates calls to it.
  // Such functions must not move work areas: they may receive strings borrowed from a record.
  kFnReserved = 1u << 1,
  // Defined by the user-function module.
  kFnModule = 1u << 2,
  // Changes data (tables, indexes, server variables): refused while the thread evaluates a
  // read (ThreadState::read_only_eval).
  kFnChangesData = 1u << 3,
};

struct FunctionEntry {
  std::string name;                         // upper case
  std::atomic<NativeFunction> fn{nullptr};  // null: registered name without a function now
  std::atomic<uint32_t> flags{0};
  std::atomic<void*> data{nullptr};  // free for the registrant (module function code)
};

enum class CompileContext : uint8_t {
  kTrusted,  // module code: every function
  kClient,   // text from a client: no kFnClientRefused functions
};

class FunctionTable {
 public:
  // The process-wide table.
  static FunctionTable& Global();

  // Registers (or replaces the function and flags of) `name`; returns the stable entry.
  const FunctionEntry* Register(std::string_view name, NativeFunction fn, uint32_t flags = 0,
                                void* data = nullptr);
  // Adds flags to an existing entry (e.g. the server marks a library function refused).
  void AddFlags(std::string_view name, uint32_t flags);
  // Drops the function of `name` (calls then raise "undefined function"); the entry stays.
  void Unregister(std::string_view name);

  // Exact lookup (case-insensitive); null when unknown or without a function.
  const FunctionEntry* Find(std::string_view name) const;
  // Lookup for a call in source text: exact name, else a reserved function of which `name` is
  // an abbreviation of at least 4 letters. In the client context refused entries are null.
  const FunctionEntry* Resolve(std::string_view name, CompileContext context) const;
  // Entry of `name` even when no function is registered yet (creates it), so that a compiled
  // call can bind to a function registered later (a module loaded after compiling).
  const FunctionEntry* Intern(std::string_view name);

  // Names of all entries that have a function (for tests and tools).
  std::vector<std::string> Names() const;

  FunctionTable();
  ~FunctionTable();
  FunctionTable(const FunctionTable&) = delete;
  FunctionTable& operator=(const FunctionTable&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Calls an entry; an entry without a function raises BASE/12/1001 with the entry's name.
Value CallFunction(const FunctionEntry* entry, Value* argv, uint32_t argc);

}  // namespace rilo::runtime

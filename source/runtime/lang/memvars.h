// Memvars: the memory variables of one thread (PUBLIC and PRIVATE). A PRIVATE declared inside a
// function hides an outer variable of the same name until the function's private mark is
// popped. Names are case-insensitive (stored upper case).
// Owns: the values.  Threads: one per thread, inside ThreadState.  Layer: lang.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/item/value.h"

namespace rilo::runtime {

class Memvars {
 public:
  // The variable's slot, or null when it does not exist. The pointer stays valid until the
  // variable is released or its private scope is popped.
  Value* Find(std::string_view name);
  // Creates a public variable (NIL), or returns the existing one of that name.
  Value* Public(std::string_view name);
  // Creates a private variable in the current private scope, hiding an outer one.
  Value* Private(std::string_view name);
  // Assigns, creating a private variable when none exists (as an undeclared assignment does).
  void Assign(std::string_view name, Value v);
  // RELEASE: sets the visible variable to NIL.
  void Release(std::string_view name);

  // Private scopes: Mark() before a function body, PopTo(mark) after it.
  size_t Mark() const noexcept { return privates_.size(); }
  void PopTo(size_t mark);
  void Clear();

 private:
  struct Saved {
    std::string name;
    std::unique_ptr<Value> previous;  // the hidden variable, or null when there was none
  };
  std::unordered_map<std::string, std::unique_ptr<Value>> vars_;
  std::vector<Saved> privates_;
};

}  // namespace rilo::runtime

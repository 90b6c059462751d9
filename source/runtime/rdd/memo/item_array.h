// The one array reader of the memo item formats (SIX, SMT, FlexFile): n elements, each read by
// the format's own element reader.
//
// Owns: nothing.  Threads: any.  Layer: rdd drivers.
#pragma once

#include <cstddef>
#include <utility>

#include "runtime/item/value.h"

namespace rilo::runtime::rdd::memo {

// Reads n elements through read_one(Value*) into a new array; false when one fails.
template <class ReadOne>
bool ReadItemArray(size_t n, Value* out, ReadOne&& read_one) {
  Value a = Value::NewArray(n);
  for (size_t i = 0; i < n; ++i) {
    Value e;
    if (!read_one(&e)) return false;
    a.Array().Set(i, std::move(e));
  }
  *out = std::move(a);
  return true;
}

}  // namespace rilo::runtime::rdd::memo

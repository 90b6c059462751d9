// AreaHooks: how compiled expressions reach work areas, fields and aliases. The rdd layer
// implements it (the per-thread area table) and installs it in ThreadState::areas; the
// language layer never includes rdd/.
// Owns: nothing.  Borrows: the areas it hands out stay owned by the implementation.
// Threads: one instance per thread (or at least used by one thread at a time).
// Layer: lang (implemented above, in rdd).
//
// Areas are identified by an AreaHandle: the implementation's opaque pointer plus a serial
// number that is never reused in the process, so that a compiled expression can cache a field
// index per area and notice when the area behind a pointer is a different one.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/item/value.h"

namespace rilo::runtime {

struct AreaHandle {
  void* area = nullptr;
  uint64_t serial = 0;
  explicit operator bool() const noexcept { return area != nullptr; }
  bool operator==(const AreaHandle& o) const noexcept {
    return serial == o.serial && area == o.area;
  }
};

class AreaHooks {
 public:
  virtual ~AreaHooks() = default;

  // The current work area; an empty handle when no area is selected or in use.
  virtual AreaHandle Current() = 0;
  // The area known by `alias` (given upper-case, without blanks). Single letters A..K mean
  // areas 1..11. An empty handle when unknown (the caller raises BASE/15/1002).
  virtual AreaHandle ByAlias(std::string_view alias) = 0;
  // The area with this number (1-based); an empty handle when none is in use.
  virtual AreaHandle ByNumber(int number) = 0;
  // The area number an alias text names, in use or not (0 when it names none). The
  // implementation follows the established rules: leading blanks skipped, a text starting with a
  // digit is that number, a lone letter A..K is area 1..11 and M the highest area number, any
  // other text an alias of an area in use. The default knows aliases only.
  virtual int AliasNumber(std::string_view alias);
  // Makes `area` current (used by alias->(expr)); returns the number of the area that was
  // current (which SelectNumber restores, even when that area is not in use). An empty handle
  // selects nothing and answers the current number.
  virtual int Select(AreaHandle area) = 0;
  // Makes the area with this number current even when it is not in use (SELECT n); a number
  // outside the area range selects the lowest unused area.
  virtual void SelectNumber(int number) = 0;
  // 1-based index of the field `name` (upper-case) in `area`; 0 when it has no such field.
  virtual int FieldIndex(AreaHandle area, std::string_view name) = 0;
  // Reads field `index` of the current record into *out. Memo fields give memo-flagged
  // strings. A string may be borrowed (Value::BorrowString) when it stays valid until the next
  // move of the area. Errors go through RaiseError.
  virtual void GetField(AreaHandle area, int index, Value* out) = 0;
  // Writes field `index` (the driver raises data type/width and lock errors).
  virtual void PutField(AreaHandle area, int index, const Value& value) = 0;
};

}  // namespace rilo::runtime

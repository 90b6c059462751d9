// The seek of a work area over an ordered tag, written once for every bag
// format: equal keys, soft seek, find-last and descending orders.
// Requires of Tag: descending(), error(), Compare(v, lv, key), SeekFirst (first
// key >= v), SeekLast (last key <= v, a key starting with v counting as
// equal), First, Last, Next, Prev over a Cursor with `key` and `valid`.
// Layer: rdd drivers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/lang/thread_state.h"

namespace rilo::runtime::index {

// Whether a character seek value matches keys it is a prefix of (SET EXACT
// off) or, padded with blanks to the key length, only whole equal keys (SET
// EXACT on; trailing blanks of the value then count).  Read from the calling
// thread; every index format builds its seek value by this rule.
inline bool SeekMatchesPrefix() { return !Thread().sets.exact(); }

// Positions on the first key in order that equals v (the last such key when
// `last`) and sets `found`. Without a match a soft seek stays on the next key
// in order and a hard seek ends invalid (end of file).
template <class Tag, class Cursor>
bool SeekInOrder(Tag& t, const uint8_t* v, size_t lv, bool soft, bool last, Cursor& c,
                 bool* found) {
  *found = false;
  // In storage order: toward_low seeks the last key <= v, else the first >= v.
  bool desc = t.descending();
  bool toward_low = last != desc;
  bool ok = toward_low ? t.SeekLast(v, lv, c) : t.SeekFirst(v, lv, c);
  if (!t.error().ok()) return false;
  if (ok && t.Compare(v, lv, c.key.data()) == 0) return *found = true;
  if (!soft) return c.valid = false;
  // The next key in order after v lies above v in storage for ascending
  // orders and below it for descending ones.
  if (!toward_low) return desc ? (ok ? t.Prev(c) : t.Last(c)) : ok;
  if (desc) return ok;
  return ok ? t.Next(c) : t.First(c);
}

}  // namespace rilo::runtime::index

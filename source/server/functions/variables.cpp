/*
 * Keeps typed variables in named groups, in memory shared by all connections. A lookup yields a
 * VarPos of two indexes, rilo_VarAt turns it into a pointer, and the value functions read or
 * change what it points to. An empty name marks a free slot in both tables. Functions that work on
 * a position or a variable take no lock: the caller holds rilo_VarsLock from the lookup to the
 * last use of the pointer. The limit, statistics and release functions take it themselves. Owned
 * variables are also listed in their connection's record, and the two must change together.
 */
#include "server/functions/variables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "runtime/base/small_strings.h"
#include "runtime/item/date_format.h"
#include "runtime/item/serialize.h"
#include "server/core/user_stru.h"

namespace rilo::server {
namespace {

base::SpinLock s_VarsLock;
std::unique_ptr<VARGROUPSTRU[]> s_Groups;
uint16_t s_uiGroupsUsed = 0;
uint16_t s_uiGroupsAlloc = 0;
// Slots allocated in all live groups, used or free; this is what the variable limit is compared
// with.
uint32_t s_ulVarSlots = 0;
// Sum of ulAlloc over all value buffers, so it counts rounded sizes and not value lengths.
uint32_t s_ulVarsSize = 0;
uint32_t s_ulMaxVars = kDefaultMaxVars;
uint32_t s_ulMaxVarSize = kDefaultMaxVarSize;

// One per thread, so it is read and written without the lock.
thread_local runtime::Value t_Cached;

// Limits outside 32 bits are cut to the nearest end: -5 becomes 0 and 5000000000 becomes
// 4294967295.
uint32_t Clamp32(int64_t v) {
  if (v < 0) return 0;
  if (v > int64_t(std::numeric_limits<uint32_t>::max()))
    return std::numeric_limits<uint32_t>::max();
  return uint32_t(v);
}

uint16_t* OwnedList(USERSTRU* user) { return static_cast<uint16_t*>(user->pVarsOwned); }

// The live record of the connection in a slot, or null.
USERSTRU* OwnerOf(uint16_t slot) {
  if (slot == 0) return nullptr;
  // Slots count from 1 and rilo_UserAt from 0: slot 3 is looked up at 2 and accepted only if that
  // record still says 3.
  USERSTRU* u = rilo_UserAt(int(slot) - 1);
  return (u != nullptr && u->iUserStru == slot) ? u : nullptr;
}

// Removes the pair (group + 1, index + 1) from the owner's list, moving later pairs down.
void DropOwned(uint16_t slot, int group, int index) {
  USERSTRU* u = OwnerOf(slot);
  if (u == nullptr || u->pVarsOwned == nullptr) return;
  uint16_t* pairs = OwnedList(u);
  for (uint16_t i = 0; i < u->uiVarsOwned; ++i) {
    if (pairs[2 * i] == group + 1 && pairs[2 * i + 1] == index + 1) {
      // With 5 pairs and a match at i = 1, the 3 pairs behind it move down, which is 12 bytes.
      std::memmove(pairs + 2 * i, pairs + 2 * i + 2,
                   sizeof(uint16_t) * 2 * size_t(u->uiVarsOwned - i - 1));
      --u->uiVarsOwned;
      return;
    }
  }
}

}  // namespace

// ---- limits and the lock ----

void rilo_SetVarLimits(int64_t max_vars, int64_t max_var_size) {
  // Lowered limits remove nothing that is already stored; they only make later additions and
  // larger values fail.
  base::SpinLockGuard guard(s_VarsLock);
  s_ulMaxVars = Clamp32(max_vars);
  s_ulMaxVarSize = Clamp32(max_var_size);
}

base::SpinLock& rilo_VarsLock() { return s_VarsLock; }

VarStats rilo_VarStats() {
  base::SpinLockGuard guard(s_VarsLock);
  return VarStats{s_uiGroupsUsed, s_uiGroupsAlloc, s_ulVarSlots,
                  s_ulVarsSize,   s_ulMaxVars,     s_ulMaxVarSize};
}

// ---- lookup ----

VarPos rilo_VarFind(std::string_view group, std::string_view name, int user_slot) {
  // A group that is found without the variable still comes back in pos.group, with no index, so
  // that a caller can pass it straight to rilo_VarAdd.
  VarPos pos;
  for (int i = 0, seen = 0; i < s_uiGroupsAlloc && seen < s_uiGroupsUsed; ++i) {
    const VARGROUPSTRU& g = s_Groups[size_t(i)];
    if (g.szName.empty()) continue;
    ++seen;
    if (base::EqualNoCase(g.szName, group)) {
      pos.group = i;
      break;
    }
  }
  if (pos.group < 0 || name.empty()) return pos;
  const VARGROUPSTRU& g = s_Groups[size_t(pos.group)];
  for (int i = 0, seen = 0; i < g.uiAlloc && seen < g.uiItems; ++i) {
    const VARSTRU& v = g.pItems[size_t(i)];
    if (v.szName.empty()) continue;
    // Variables owned by another connection are invisible here, so two connections can each own
    // one of the same name in a group. They are skipped before being counted, which can lengthen
    // the scan but never ends it too early.
    if (v.uiUser != 0 && v.uiUser != user_slot) continue;
    ++seen;
    if (base::EqualNoCase(v.szName, name)) {
      pos.index = i;
      break;
    }
  }
  return pos;
}

VARGROUPSTRU* rilo_VarGroupAt(int group) {
  if (group < 0 || group >= s_uiGroupsAlloc || s_Groups[size_t(group)].szName.empty())
    return nullptr;
  return &s_Groups[size_t(group)];
}

VARSTRU* rilo_VarAt(VarPos pos) {
  VARGROUPSTRU* g = rilo_VarGroupAt(pos.group);
  if (g == nullptr || pos.index < 0 || pos.index >= g->uiAlloc) return nullptr;
  VARSTRU* v = &g->pItems[size_t(pos.index)];
  return v->szName.empty() ? nullptr : v;
}

int rilo_VarGroupsAllocated() { return s_uiGroupsAlloc; }

// ---- creation and deletion ----

VarPos rilo_VarAdd(USERSTRU* user, int group, std::string_view group_name, std::string_view name,
                   uint8_t flags, bool check_slots) {
  // Duplicates are not looked for: callers run rilo_VarFind first under the same lock. The new
  // variable gets its name, flags and owner here, while type and value are left to the caller.
  VarPos failed{group, -1};
  if (name.empty() || name.size() > 0xFFFF || group_name.size() > 0xFFFF) return failed;
  const bool owned = (flags & kVarOwned) != 0;
  if (owned && (user == nullptr || user->iUserStru <= 0 || user->iUserStru > 0xFFFF ||
                user->uiVarsOwned >= kMaxOwnedVars))
    return failed;
  // The test is on allocated slots, so at the limit an addition is refused even if its group has a
  // free slot.
  if (check_slots && s_ulVarSlots >= s_ulMaxVars) return failed;
  VARGROUPSTRU* g = rilo_VarGroupAt(group);
  if (g == nullptr) {
    if (group_name.empty()) return failed;
    if (s_uiGroupsUsed == s_uiGroupsAlloc) {
      // Keeps the 16-bit count from wrapping. It also keeps every index below 0xFFFF, so that
      // index + 1 still fits an owner pair.
      if (s_uiGroupsAlloc > 0xFFFF - kVarStep) return failed;
      const uint16_t grown = uint16_t(s_uiGroupsAlloc + kVarStep);
      auto groups = std::make_unique<VARGROUPSTRU[]>(grown);
      // Entries keep their index when the table grows, so positions and owner pairs stay valid,
      // but pointers to groups taken earlier do not.
      for (uint16_t i = 0; i < s_uiGroupsAlloc; ++i) groups[i] = std::move(s_Groups[i]);
      s_Groups = std::move(groups);
      s_uiGroupsAlloc = grown;
    }
    group = 0;
    while (!s_Groups[size_t(group)].szName.empty()) ++group;
    g = &s_Groups[size_t(group)];
    g->szName.assign(group_name);
    g->uiItems = 0;
    g->uiAlloc = kVarStep;
    g->pItems = std::make_unique<VARSTRU[]>(kVarStep);
    ++s_uiGroupsUsed;
    s_ulVarSlots += kVarStep;
  }
  if (g->uiItems == g->uiAlloc) {
    if (g->uiAlloc > 0xFFFF - kVarStep) return VarPos{group, -1};
    const uint16_t grown = uint16_t(g->uiAlloc + kVarStep);
    auto items = std::make_unique<VARSTRU[]>(grown);
    for (uint16_t i = 0; i < g->uiAlloc; ++i) items[i] = std::move(g->pItems[i]);
    g->pItems = std::move(items);
    g->uiAlloc = grown;
    s_ulVarSlots += kVarStep;
  }
  // The growth step above guarantees a free slot, so this search needs no bound.
  int index = 0;
  while (!g->pItems[size_t(index)].szName.empty()) ++index;
  VARSTRU& v = g->pItems[size_t(index)];
  v = VARSTRU{};
  v.szName.assign(name);
  v.cFlag = flags;
  ++g->uiItems;
  if (owned) {
    if (user->pVarsOwned == nullptr) {
      // Allocated once at full size, so it never grows; the kMaxOwnedVars test above keeps writes
      // inside it. rilo_ReleaseUserVars frees it.
      user->pVarsOwned = new uint16_t[2 * kMaxOwnedVars]();
      user->uiVarsOwned = 0;
    }
    uint16_t* pairs = OwnedList(user);
    pairs[2 * user->uiVarsOwned] = uint16_t(group + 1);
    pairs[2 * user->uiVarsOwned + 1] = uint16_t(index + 1);
    ++user->uiVarsOwned;
    v.uiUser = uint16_t(user->iUserStru);
  }
  return VarPos{group, index};
}

void rilo_VarDel(int group, int index) {
  rilo_VarCacheClear();
  VARSTRU* v = rilo_VarAt(VarPos{group, index});
  if (v == nullptr) return;
  // The buffer goes through rilo_VarFreeBuffer before the slot is cleared, because clearing alone
  // would free the memory without lowering s_ulVarsSize.
  rilo_VarFreeBuffer(*v);
  if (v->uiUser != 0) DropOwned(v->uiUser, group, index);
  *v = VARSTRU{};
  VARGROUPSTRU& g = s_Groups[size_t(group)];
  // The last variable takes its group with it: the item array is freed and the entry can be
  // reused, so pointers into the group end here.
  if (--g.uiItems == 0) {
    --s_uiGroupsUsed;
    s_ulVarSlots -= g.uiAlloc;
    g = VARGROUPSTRU{};
  }
}

void rilo_VarDelGroup(int group) {
  // The group entry is zeroed together with its last variable, which ends the loop.
  while (VARGROUPSTRU* g = rilo_VarGroupAt(group)) {
    int index = 0;
    while (index < g->uiAlloc && g->pItems[size_t(index)].szName.empty()) ++index;
    if (index == g->uiAlloc) {  // cannot happen while the invariants hold; never loop on it
      --s_uiGroupsUsed;
      s_ulVarSlots -= g->uiAlloc;
      *g = VARGROUPSTRU{};
      return;
    }
    rilo_VarDel(group, index);
  }
}

// ---- values ----

bool rilo_VarSizeFits(uint64_t n, uint32_t current_length) {
  // One value may take at most a quarter of the total. With a maximum of 1000 and 900 in use, 250
  // bytes replacing 200 pass (1150 against 1200), while 250 new bytes fail (1150 against 1000).
  // The sum is made in 64 bits so that it cannot wrap.
  if (n > s_ulMaxVarSize / 4) return false;
  const uint64_t total = uint64_t(s_ulVarsSize) + n;
  return total <= uint64_t(s_ulMaxVarSize) + current_length;
}

void rilo_VarFreeBuffer(VARSTRU& v) {
  if (v.pValue) {
    s_ulVarsSize -= std::min(s_ulVarsSize, v.ulAlloc);
    v.pValue.reset();
  }
  v.ulAlloc = 0;
  v.ulLength = 0;
}

void rilo_VarStoreBytes(VARSTRU& v, std::string_view bytes) {
  const uint32_t n = uint32_t(bytes.size());
  // A buffer is reused only if it also has room for the closing zero, hence <= and not <. The size
  // is the next multiple of 16 above n: 15 gives 16, and 16 gives 32. The bytes must not lie in
  // this variable's own buffer, which may be freed before the copy.
  if (!v.pValue || v.ulAlloc <= n) {
    rilo_VarFreeBuffer(v);
    const uint32_t size = (n & ~uint32_t{15}) + 16;
    v.pValue = std::make_unique<char[]>(size);
    v.ulAlloc = size;
    s_ulVarsSize += size;
  }
  if (n) std::memcpy(v.pValue.get(), bytes.data(), n);
  v.pValue[n] = '\0';
  v.ulLength = n;
  v.uiDec = 0;
  v.iWidth = 0;
}

void rilo_VarAddStep(VARSTRU& v, double step, bool down) {
  // For a numeric variable a width other than 0 marks a double, and 0 a 32-bit integer. An integer
  // drops the step's fraction, so 10 plus 2.7 gives 12, and ignores a step that is infinite or not
  // a number.
  if (v.iWidth != 0) {
    v.dValue = down ? v.dValue - step : v.dValue + step;
  } else if (std::isfinite(step)) {
    // Toward zero, and wrapping at 32 bits rather than overflowing.
    const int64_t delta = int64_t(std::trunc(std::clamp(step, -4294967296.0, 4294967296.0)));
    const int64_t sum = down ? int64_t(v.iValue) - delta : int64_t(v.iValue) + delta;
    // 2147483647 plus 1 becomes -2147483648.
    v.iValue = int32_t(uint32_t(uint64_t(sum)));
  }
}

runtime::Value rilo_VarToItem(const VARSTRU& v) {
  using runtime::Value;
  const std::string_view bytes =
      v.pValue ? std::string_view(v.pValue.get(), v.ulLength) : std::string_view();
  switch (v.cType) {
    case '1':
      return Value::Logical(v.iValue != 0);
    case '2':
      if (v.iWidth == 0) return Value::Integer(v.iValue);
      return Value::Double(v.dValue, v.iWidth, v.uiDec);
    case '3':
      return Value::String(bytes);
    case '4': {
      if (bytes.empty()) return Value::NewArray(0);
      runtime::DeserializeOptions options;
      // A value stored under a higher limit must stay readable after the limit is lowered, so its
      // own size is the least that is allowed.
      options.max_string = std::max<size_t>(s_ulMaxVarSize, bytes.size());
      Value out;
      if (!runtime::Deserialize(bytes, &out, nullptr, options)) return Value();
      return out;
    }
    case '5':
      return Value::Date(bytes.size() >= 8 ? int32_t(runtime::item::Stod(bytes.substr(0, 8))) : 0);
    default:
      return Value();
  }
}

void rilo_VarToAnswer(const VARSTRU& v, uint32_t limit, std::string* out) {
  // Appends without clearing out. The prefix is always three characters, and rilo_VarList relies
  // on that when it cuts it off.
  out->push_back('+');
  out->push_back(v.cType);
  out->push_back(';');
  char num[400];
  switch (v.cType) {
    case '1':
      out->push_back(v.iValue ? '1' : '0');
      return;
    case '2': {
      int n = v.iWidth == 0 ? std::snprintf(num, sizeof num, "%ld", long(v.iValue))
                            : std::snprintf(num, sizeof num, "%.*f", int(v.uiDec), v.dValue);
      // snprintf returns the length it needed, not what it wrote. A value of 1e308 with 255
      // decimals needs 309 + 1 + 255 = 565 characters, so it is formatted again in a string of
      // that size.
      if (n >= int(sizeof num)) {  // a double beyond 1e300 with many decimals
        std::string big(size_t(n) + 1, '\0');
        std::snprintf(big.data(), big.size(), "%.*f", int(v.uiDec), v.dValue);
        out->append(big.data(), size_t(n));
      } else if (n > 0) {
        out->append(num, size_t(n));
      }
      return;
    }
    case 0:
      return;
    default: {
      uint32_t n = v.ulLength;
      // A limit of 0 means no limit; logical and numeric values are never cut.
      if (limit != 0 && limit < n) n = limit;
      if (n) out->append(v.pValue.get(), n);
      return;
    }
  }
}

// ---- clean-up ----

void rilo_ReleaseUserVars(USERSTRU* user) {
  if (user == nullptr) return;
  {
    base::SpinLockGuard guard(s_VarsLock);
    // Each deletion removes the first pair, so the list shrinks to nothing.
    while (user->pVarsOwned != nullptr && user->uiVarsOwned > 0) {
      const uint16_t* pairs = OwnedList(user);
      // Both numbers are copied out before the deletion, which shifts the list under pairs.
      const int group = int(pairs[0]) - 1, index = int(pairs[1]) - 1;
      const uint16_t before = user->uiVarsOwned;
      rilo_VarDel(group, index);
      if (user->uiVarsOwned == before) {  // a stale pair: drop it without touching the store
        std::memmove(OwnedList(user), OwnedList(user) + 2,
                     sizeof(uint16_t) * 2 * size_t(user->uiVarsOwned - 1));
        --user->uiVarsOwned;
      }
    }
    // Freed under the lock because a deletion in another thread may be reading this list through
    // DropOwned.
    delete[] OwnedList(user);
    user->pVarsOwned = nullptr;
    user->uiVarsOwned = 0;
  }
}

void rilo_ReleaseVars() {
  base::SpinLockGuard guard(s_VarsLock);
  // Deleting group by group also empties the owners' lists, which would otherwise keep pairs for
  // variables that are gone.
  for (int i = 0; i < s_uiGroupsAlloc; ++i) rilo_VarDelGroup(i);
  s_Groups.reset();
  s_uiGroupsUsed = s_uiGroupsAlloc = 0;
  s_ulVarSlots = 0;
  s_ulVarsSize = 0;
}

// ---- cache ----

void rilo_VarCache(runtime::Value v) {
  v.MakeOwned();
  t_Cached = std::move(v);
}
void rilo_VarCacheClear() { t_Cached = runtime::Value(); }
const runtime::Value& rilo_VarCached() { return t_Cached; }

}  // namespace rilo::server

// The per-thread table of work areas: numbered slots 1..65534, aliases, the
// current area, selection by number or alias.  It is also the thread's
// AreaHooks, through which compiled expressions read fields and alias->field.
//
// Owns: the open areas of its thread.  Threads: one table per thread (ForThread
// creates it on first use and installs it in the thread's state); an area moves
// to another thread only through the parked-area pool (area_pool.h).
// Layer: rdd.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/lang/area_hooks.h"
#include "runtime/lang/error.h"
#include "runtime/rdd/db_error.h"
#include "runtime/rdd/rdd_types.h"
#include "runtime/rdd/work_area.h"

namespace rilo::runtime::rdd {

class AreaTable final : public AreaHooks {
 public:
  static constexpr uint16_t kMaxAreas = 65534;
  // The highest number SELECT accepts (the area "M"); no table opens there.
  static constexpr uint16_t kMaxSelectable = 65535;

  AreaTable() = default;
  ~AreaTable() override;
  AreaTable(const AreaTable&) = delete;
  AreaTable& operator=(const AreaTable&) = delete;

  // The calling thread's table (installed as the thread's AreaHooks).
  static AreaTable& ForThread();

  // Puts an open area into slot n (0: the lowest free slot) and makes it
  // current.  The area's alias must be valid and unused in this thread
  // (DBCMD/17/1010 and DBCMD/18/1011 otherwise); the area is then closed.
  Result<uint16_t> Insert(std::unique_ptr<WorkArea> area, uint16_t n = 0);
  // Removes the area of slot n without closing it (for parking); null when the slot is empty
  // or the area's table trigger is running (the area stays while its event is reported).
  std::unique_ptr<WorkArea> Remove(uint16_t n);
  // Closes the area of slot n; an area whose table trigger is running stays open and answers
  // DBCMD/22/1016.  CloseAll closes every other area then.
  DbStatus CloseArea(uint16_t n);
  DbStatus CloseAll();

  WorkArea* Get(uint16_t n) const;
  WorkArea* CurrentArea() const { return Get(current_); }
  uint16_t CurrentNumber() const noexcept { return current_; }
  void SelectArea(uint16_t n) noexcept { current_ = n; }
  // Slot of an alias (any case), or 0.
  uint16_t FindAlias(std::string_view alias) const;
  uint16_t LowestFree() const;

  // Makes area the one expressions see as current while the returned guard
  // lives, whether or not it sits in a slot of this table (blocks of filters,
  // relations and dbEval run against the area they belong to).
  class Focus {
   public:
    Focus(AreaTable& t, WorkArea* area) : t_(t), old_(t.focus_) { t.focus_ = area; }
    ~Focus() { t_.focus_ = old_; }
    Focus(const Focus&) = delete;
    Focus& operator=(const Focus&) = delete;

   private:
    AreaTable& t_;
    WorkArea* old_;
  };

  // AreaHooks
  AreaHandle Current() override;
  AreaHandle ByAlias(std::string_view alias) override;
  AreaHandle ByNumber(int number) override;
  int AliasNumber(std::string_view alias) override;
  int Select(AreaHandle area) override;
  void SelectNumber(int number) override;
  int FieldIndex(AreaHandle area, std::string_view name) override;
  void GetField(AreaHandle area, int index, Value* out) override;
  void PutField(AreaHandle area, int index, const Value& value) override;

 private:
  std::vector<std::unique_ptr<WorkArea>> slots_;  // index = area number
  uint16_t current_ = 1;
  WorkArea* focus_ = nullptr;  // overrides the current slot while a Focus lives
};

// Focus on area in the calling thread's table.
inline AreaTable::Focus FocusOn(WorkArea& area) { return AreaTable::Focus(AreaTable::ForThread(), &area); }

// True when the alias is a valid xBase name (letter or "_" first, then letters,
// digits and "_").
bool ValidAlias(std::string_view alias);
// The default alias of a table file: its base name in upper case.
std::string DefaultAlias(std::string_view file);

// dbUseArea(): opens file through driver into a new slot (new_area) or the
// current one (closing what is there) and selects it.  A sharing violation
// sets the thread's NETERR, as the default error handler does.
struct UseAreaInfo {
  std::string driver;
  OpenInfo open;
  bool new_area = true;
};
Result<uint16_t> UseArea(const UseAreaInfo& info);

// Raises a failed status through the thread's error handler (turning it into
// the runtime's error object).  Answers the handler's reply; BREAK unwinds.
// A status made by BrokenStatus resumes its BREAK at once.
ErrorReply RaiseDbError(const DbStatus& status);

// The status of an operation that a BREAK ended inside the driver (an index key or condition
// whose error the handler broke off): the error object's codes, and the BREAK to resume.
DbStatus BrokenStatus(const BreakSignal& signal);

}  // namespace rilo::runtime::rdd

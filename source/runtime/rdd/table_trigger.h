// Table triggers: a function of the function table that a work area calls on the events of the
// established DBF drivers, so that server or module code can watch and veto what happens to a
// table.  The call is FN(nEvent, nArea, nFieldPos, xValue):
//
//   event            code  when                                    xValue           .F. cancels
//   kPreUse            1   before the table's files are opened      the file name    yes
//   kPostUse           2   after the open succeeded                 NIL              no
//   kUpdate            3   before a changed record is written       NIL              no
//   kAppend            4   before a record is appended              NIL              yes
//   kDelete            5   before the record is marked deleted      NIL              yes
//   kRecall            6   before the deleted mark is taken off     NIL              yes
//   kPack              7   before the table is packed               NIL              yes
//   kZap               8   before the table is zapped               NIL              yes
//   kPut               9   before a field value is stored           the new value    yes
//   kGet              10   after a field value is read              the value read   yes
//   kPreClose         11   before the area is closed                NIL              no
//   kPostClose        12   after the area was closed                NIL              no
//   kPreMemoPack      13   before the memo file is packed           NIL              yes
//   kPostMemoPack     14   after the memo file was packed           NIL              no
//
// The codes are the established drivers' EVENT_* constants; trigger functions compare against
// them.  The memo-pack pair is defined for them but not raised: this runtime has no memo pack.
// PRECLOSE cannot keep an area open here: whoever closes it releases it whatever the answer.  nFieldPos is the 1-based field of kPut/kGet and 0 otherwise.  The function may replace
// xValue in place (argument 4) to change the file opened, the value stored or the value read.
// Only a logical .F. result cancels; any other result lets the operation go on.  A cancelled
// operation fails with a status whose DbError::trigger_cancel is set: the runtime's error path
// treats it as a silent failure, as the established drivers do (they raise no error).
//
// Names: a table gets its trigger at open from the driver's pending trigger (RDDI_PENDINGTRIGGER,
// used once) or else the driver's default trigger (RDDI_TRIGGER); DBI_TRIGGER changes it later.
// Both driver names are per thread, like the other driver settings.
//
// Owns: nothing (the function entry belongs to the function table).  Threads: one per work area,
// used by the thread using the area.  Layer: rdd.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/item/value.h"
#include "runtime/lang/function_table.h"
#include "runtime/rdd/db_error.h"

namespace rilo::runtime::rdd {

enum class TriggerEvent : int {
  kPreUse = 1,
  kPostUse = 2,
  kUpdate = 3,
  kAppend = 4,
  kDelete = 5,
  kRecall = 6,
  kPack = 7,
  kZap = 8,
  kPut = 9,
  kGet = 10,
  kPreClose = 11,
  kPostClose = 12,
  kPreMemoPack = 13,
  kPostMemoPack = 14,
};

// Info codes of the trigger (dbInfo / rddInfo).
inline constexpr int kDbiTrigger = 138;
inline constexpr int kRddiTrigger = 19;
inline constexpr int kRddiPendingTrigger = 40;

class TableTrigger {
 public:
  // Installs the function of that name (any case) and switches it on.  An empty name, or one
  // the function table has no function for, removes the trigger.  A name from a client (the
  // client context) must name a function client text may call: a refused one (files,
  // processes, closing areas) removes the trigger too.  Answers whether one is installed now.
  bool Install(std::string_view name, CompileContext context = CompileContext::kTrusted);
  // The installed function's name (upper case); empty when none.
  std::string_view Name() const noexcept;
  bool Installed() const noexcept { return entry_ != nullptr; }
  // Switches the events on or off; on takes only when a function is installed.
  void Enable(bool on) noexcept { enabled_ = on && entry_ != nullptr; }
  bool Enabled() const noexcept { return enabled_; }
  // True when an event would be reported now (cheap: the drivers test it before building
  // arguments).
  bool Active() const noexcept { return enabled_ && !running_; }
  // True while the function runs: the area must then stay open (AreaTable refuses to close
  // or remove it), since the driver operation that fired the event goes on afterwards.
  bool Running() const noexcept { return running_; }

  // Reports an event: calls the function with (event, area, field, *value or NIL) and copies
  // argument 4 back into *value.  Answers false when the function answered .F. or ended in a
  // BREAK (its error has gone to the thread's error handler; the BREAK stops here).  Events
  // that the function itself causes while it runs (reading a field of this area, say) are not
  // reported again.
  bool Fire(TriggerEvent event, uint16_t area, uint16_t field = 0, Value* value = nullptr);

 private:
  const FunctionEntry* entry_ = nullptr;
  bool enabled_ = false;
  bool running_ = false;
};

// The failure of an operation the trigger cancelled (DbError::trigger_cancel set; generic code
// gen, driver sub-code sub, the event's name as operation).
DbStatus TriggerCancelled(uint16_t gen, uint16_t sub, std::string_view driver, std::string_view file,
                          TriggerEvent event);
inline bool IsTriggerCancel(const DbStatus& s) noexcept { return !s.ok() && s.error().trigger_cancel; }

// The calling thread's default trigger of a driver (RDDI_TRIGGER); empty when none.
std::string DriverTrigger(std::string_view driver);
void SetDriverTrigger(std::string_view driver, std::string_view name);
// The calling thread's pending trigger of a driver (RDDI_PENDINGTRIGGER); empty when none.
std::string PendingTrigger(std::string_view driver);
void SetPendingTrigger(std::string_view driver, std::string_view name);
// The name the next open through driver installs: the pending trigger, which this forgets, or
// else the driver's default trigger.
std::string TakeOpenTrigger(std::string_view driver);

}  // namespace rilo::runtime::rdd

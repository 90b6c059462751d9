/*
 * Turns the events of a work area into calls of one function from the function table, and the
 * function's answer into go on or stop. Install resolves a name to an entry, Fire makes the call
 * and passes the value argument both ways, and TriggerCancelled builds the status for an operation
 * that was refused. Separately, a per-thread list keeps a default and a pending trigger name for
 * each driver, from which TakeOpenTrigger picks the name for the next open.
 */
#include "runtime/rdd/table_trigger.h"

#include <vector>

#include "runtime/lang/error.h"

namespace rilo::runtime::rdd {
namespace {

const char* EventName(TriggerEvent e) {
  switch (e) {
    case TriggerEvent::kPreUse: return "PREUSE";
    case TriggerEvent::kPostUse: return "POSTUSE";
    case TriggerEvent::kUpdate: return "UPDATE";
    case TriggerEvent::kAppend: return "APPEND";
    case TriggerEvent::kDelete: return "DELETE";
    case TriggerEvent::kRecall: return "RECALL";
    case TriggerEvent::kPack: return "PACK";
    case TriggerEvent::kZap: return "ZAP";
    case TriggerEvent::kPut: return "PUT";
    case TriggerEvent::kGet: return "GET";
    case TriggerEvent::kPreClose: return "PRECLOSE";
    case TriggerEvent::kPostClose: return "POSTCLOSE";
    case TriggerEvent::kPreMemoPack: return "PREMEMOPACK";
    case TriggerEvent::kPostMemoPack: return "POSTMEMOPACK";
  }
  return "TRIGGER";
}

// The per-thread trigger names of the drivers used so far (a handful at most).
struct DriverTriggers {
  std::string driver;  // upper case
  std::string default_name;
  std::string pending;
};

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return u;
}

// Finds the driver's entry by its upper-cased name and adds an empty one on first use, so the
// getters create entries too. The reference points into a vector that a later call for a new
// driver may reallocate, so it must not be held across another call.
DriverTriggers& For(std::string_view driver) {
  thread_local std::vector<DriverTriggers> t_drivers;
  const std::string name = Upper(driver);
  for (auto& d : t_drivers)
    if (d.driver == name) return d;
  t_drivers.push_back({name, {}, {}});
  return t_drivers.back();
}

// Clears the running flag however the call ends (errors may BREAK through it).
class RunningGuard {
 public:
  explicit RunningGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~RunningGuard() { flag_ = false; }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;

 private:
  bool& flag_;
};

}  // namespace

// A name that resolves to nothing still replaces the earlier entry, so a failed install leaves the
// table without a trigger rather than with the old one.
bool TableTrigger::Install(std::string_view name, CompileContext context) {
  entry_ = name.empty() ? nullptr : FunctionTable::Global().Find(name);
  if (entry_ && context == CompileContext::kClient &&
      (entry_->flags.load(std::memory_order_relaxed) & kFnClientRefused)) {
    entry_ = nullptr;
  }
  enabled_ = entry_ != nullptr;
  return enabled_;
}

std::string_view TableTrigger::Name() const noexcept {
  return entry_ ? std::string_view(entry_->name) : std::string_view();
}

bool TableTrigger::Fire(TriggerEvent event, uint16_t area, uint16_t field, Value* value) {
  if (!Active()) return true;
  // From here Active() is false, so an event raised by the function itself returns true at the top
  // of Fire instead of recursing.
  RunningGuard guard(running_);
  Value argv[4] = {Value::Integer(static_cast<int>(event)), Value::Integer(area),
                   Value::Integer(field), value ? *value : Value()};
  Value result;
  try {
    result = CallFunction(entry_, argv, 4);
  } catch (const BreakSignal&) {
    // The function failed (its error went to the thread's handler, which logged or stored
    // it): the operation stops where it can.  BREAK never leaves a driver operation, whose
    // callers (a request handler, a destructor) may have no recover frame.
    return false;
  }
  // Copied back even when the answer is .F.; after a BREAK this step is not reached.
  if (value) *value = std::move(argv[3]);
  return !(result.IsLogical() && !result.AsLogical());
}

DbStatus TriggerCancelled(uint16_t gen, uint16_t sub, std::string_view driver, std::string_view file,
                          TriggerEvent event) {
  DbStatus st = DbStatus::Make(gen, sub, driver, file, 0, 0, EventName(event));
  st.error().trigger_cancel = true;
  st.error().description = "cancelled by the table trigger";
  return st;
}

std::string DriverTrigger(std::string_view driver) { return For(driver).default_name; }
void SetDriverTrigger(std::string_view driver, std::string_view name) {
  For(driver).default_name = std::string(name);
}
std::string PendingTrigger(std::string_view driver) { return For(driver).pending; }
void SetPendingTrigger(std::string_view driver, std::string_view name) {
  For(driver).pending = std::string(name);
}
std::string TakeOpenTrigger(std::string_view driver) {
  DriverTriggers& d = For(driver);
  // With pending A and default B, the first call gives A and the next gives B.
  if (d.pending.empty()) return d.default_name;
  std::string name = std::move(d.pending);
  // A moved-from string has no guaranteed content, so it is emptied explicitly; otherwise the name
  // could be used again.
  d.pending.clear();
  return name;
}

}  // namespace rilo::runtime::rdd

/*
 * Adapts the server core to the runtime: small wrappers turn CallArgs into plain C++ arguments,
 * call the core routine and wrap its result in a Value. An argument of the wrong type raises no
 * error here; it becomes an empty text, a default or false, or the call does nothing. One entry
 * point puts the wrappers into the global function table under their names, the other fills hook
 * entries that are still null with runtime-backed functions. Those hooks mostly work on the
 * calling thread's own state, while the driver defaults are shared by all threads.
 */
#include "server/core/core_functions.h"

#include <cmath>
#include <string>
#include <vector>

#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/driver_registry.h"
#include "server/core/helpers.h"
#include "server/core/hooks.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/core/shared_data.h"

namespace rilo::server {

namespace {

using runtime::CallArgs;
using runtime::Value;

// The runtime's number for lower-case file and directory names.
constexpr int kCaseLower = 1;

// A value that is neither logical, numeric nor string, such as nil, becomes a default OptionArg
// instead of failing.
OptionArg ToOption(const Value& v) {
  if (v.IsLogical()) return v.AsLogical();
  if (v.IsNumeric()) return v.AsNumber();
  if (v.IsString()) return std::string(v.Str());
  return OptionArg{};
}

Value FromOption(const OptionArg& a) {
  if (const bool* b = std::get_if<bool>(&a)) return Value::Logical(*b);
  if (const double* d = std::get_if<double>(&a)) {
    // Whole numbers go back as integers, so 5.0 returns 5 while 2.5 stays a double. The 9e15 bound
    // lies below 2^53, where whole doubles are still exact, and keeps the cast inside int64_t; NaN
    // fails the first test and infinity the second.
    if (std::trunc(*d) == *d && std::fabs(*d) < 9e15)
      return Value::Integer(static_cast<int64_t>(*d));
    return Value::Double(*d);
  }
  if (const std::string* s = std::get_if<std::string>(&a)) return Value::String(*s);
  return Value();
}

// A non-string gives the same result as an empty string, so callers cannot tell the two apart.
std::string TextArg(const CallArgs& args, uint32_t i) {
  return args[i].IsString() ? std::string(args[i].Str()) : std::string();
}

Value SetAppOptions(CallArgs args) {
  std::vector<OptionArg> options;
  options.reserve(args.size());
  // Each argument keeps its position: a nil in the middle is pushed as an empty option, so the
  // later ones do not shift.
  for (uint32_t i = 0; i < args.size(); ++i) options.push_back(ToOption(args[i]));
  RILO_SETAPPOPTIONS(options);
  return Value();
}

Value GetAppOptions(CallArgs args) { return FromOption(RILO_GETAPPOPTIONS(ToOption(args[0]))); }

Value InitSet(CallArgs) {
  RILO_INITSET();
  return Value();
}

Value SetDirBase(CallArgs args) {
  if (args[0].IsString()) RILO_SETDIRBASE(args[0].Str());
  return Value();
}

Value CreateData(CallArgs args) {
  CreateDataArgs data;
  data.listen_addr = TextArg(args, 0);
  // The port stays an OptionArg, so a number and a text both reach RILO_CREATEDATA with their type
  // intact.
  data.port = ToOption(args[1]);
  data.addr_space = TextArg(args, 2);
  data.server_name = TextArg(args, 3);
  // Only a logical true switches this on; a numeric 1 counts as false.
  data.crypt_required = args[4].IsLogical() && args[4].AsLogical();
  data.backup_notice = TextArg(args, 5);
  RILO_CREATEDATA(data);
  return Value();
}

Value ReleaseData(CallArgs) {
  RILO_RELEASEDATA();
  return Value();
}

Value AddDatabase(CallArgs args) {
  if (args[0].IsString()) {
    RILO_ADDDATABASE(args[0].Str(), args[1].IsNumeric() ? static_cast<int>(args[1].AsNumber()) : 0);
  }
  return Value();
}

Value BValueFn(CallArgs args) {
  uint8_t out[4];
  // The step through int64_t makes numbers above the int32_t range wrap to their low 32 bits:
  // 4294967295 becomes -1 and is packed as FF FF FF FF.
  BValue(args[0].IsNumeric() ? static_cast<int32_t>(static_cast<int64_t>(args[0].AsNumber())) : 0,
         out);
  // The length is given explicitly because the bytes may be zero: 1 packs to 01 00 00 00, which a
  // zero-terminated reading would cut after one byte.
  return Value::String(std::string_view(reinterpret_cast<const char*>(out), 4));
}

Value BSearchFn(CallArgs args) {
  if (!args[0].IsString() || !args[1].IsNumeric()) return Value::Logical(false);
  std::string_view s = args[0].Str();
  // The number is narrowed exactly as in BValueFn, so a value packed there is found here.
  return Value::Logical(BSearch(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                                static_cast<int32_t>(static_cast<int64_t>(args[1].AsNumber()))));
}

Value IsValidIp4Fn(CallArgs args) {
  if (!args[0].IsString()) return Value::Logical(false);
  const int port = args[1].IsNumeric() ? static_cast<int>(args[1].AsNumber()) : 2812;
  return Value::Logical(IsValidIp4(args[0].Str(), port));
}

// The text by its length as one line of the caller's connection log / of the main log.
Value WusLog(CallArgs args) {
  if (args[0].IsString()) {
    const std::string_view t = args[0].Str();
    // The copy supplies the terminating zero for c_str(), which a string_view does not promise;
    // the cut keeps the length within kLogLineMax.
    const std::string line(t.substr(0, kLogLineMax));
    rilo_WriteUserLog(nullptr, static_cast<int>(line.size()), line.c_str());
  }
  return Value();
}

Value WrLog(CallArgs args) {
  if (args[0].IsString()) {
    const std::string_view t = args[0].Str();
    const std::string line(t.substr(0, kLogLineMax));
    rilo_WriteLog(static_cast<int>(line.size()), line.c_str());
  }
  return Value();
}

void ApplyThreadSets(const ThreadSets& sets) {
  runtime::SetTable& t = runtime::Thread().sets;
  t.Set(runtime::kSetHardCommit, Value::Logical(sets.hard_commit));
  // Written only when the setting is on; this function never turns it on.
  if (t.deleted()) t.Set(runtime::kSetDeleted, Value::Logical(false));
  // An unregistered default driver leaves the thread's memo block size as it was.
  if (runtime::rdd::FindDriver(sets.default_driver) != nullptr) {
    t.Set(runtime::kSetMBlockSize, Value::Integer(0));
  }
}

// Memo type, memo block size and lock scheme are settings of the driver, shared by every
// thread; they are written once, by the main thread before the listener starts.
void ApplyDriverDefaults(const ThreadSets& sets) {
  const runtime::rdd::DriverInfo* found = runtime::rdd::FindDriver(sets.default_driver);
  if (found == nullptr) return;
  runtime::rdd::DriverInfo d = *found;
  // Zero means "keep the driver's value": with a block size of 64 and the other two at 0, only the
  // block size changes before the edited copy is registered.
  if (sets.memo_type != 0) d.memo_type = static_cast<runtime::rdd::MemoType>(sets.memo_type);
  if (sets.memo_block_size != 0) d.memo_block_size = static_cast<uint32_t>(sets.memo_block_size);
  if (sets.lock_scheme != 0)
    d.lock_scheme = static_cast<runtime::rdd::LockScheme>(sets.lock_scheme);
  runtime::rdd::RegisterDriver(std::move(d));
}

}  // namespace

void rilo_RegisterCoreFunctions() {
  static bool done = false;
  if (done) return;
  done = true;
  auto& table = runtime::FunctionTable::Global();
  // A function registered without this flag can be called from client text, so a new one that
  // changes process-wide state must carry it.
  const uint32_t refused = runtime::kFnClientRefused;
  table.Register("RILO_SETAPPOPTIONS", SetAppOptions, refused);
  table.Register("RILO_GETAPPOPTIONS", GetAppOptions);
  table.Register("RILO_INITSET", InitSet, refused);
  table.Register("RILO_SETDIRBASE", SetDirBase, refused);
  table.Register("RILO_CREATEDATA", CreateData, refused);
  table.Register("RILO_RELEASEDATA", ReleaseData, refused);
  table.Register("RILO_ADDDATABASE", AddDatabase, refused);
  table.Register("RILO_BVALUE", BValueFn);
  table.Register("RILO_BSEARCH", BSearchFn);
  table.Register("RILO_ISVALIDIP4", IsValidIp4Fn);
  // A client may write into its own connection's log, not into the server's main log.
  table.Register("RILO_WUSLOG", WusLog);
  table.Register("RILO_WRLOG", WrLog, refused);
}

// Each entry is tested separately, so a hook set earlier survives and a repeated call changes
// nothing.
void rilo_InstallRuntimeHooks() {
  CoreHooks& h = rilo_Hooks();
  if (h.current_user == nullptr) {
    h.current_user = [] { return static_cast<USERSTRU*>(runtime::Thread().connection); };
  }
  if (h.apply_thread_sets == nullptr) h.apply_thread_sets = ApplyThreadSets;
  if (h.apply_driver_defaults == nullptr) h.apply_driver_defaults = ApplyDriverDefaults;
  if (h.function_exists == nullptr) {
    h.function_exists = [](std::string_view name) {
      return runtime::FunctionTable::Global().Find(name) != nullptr;
    };
  }
  if (h.set_lower_file_case == nullptr) {
    // This changes the SETs of the thread that calls the hook, so other threads need their own
    // call.
    h.set_lower_file_case = [] {
      runtime::SetTable& t = runtime::Thread().sets;
      t.Set(runtime::kSetFileCase, Value::Integer(kCaseLower));
      t.Set(runtime::kSetDirCase, Value::Integer(kCaseLower));
    };
  }
}

}  // namespace rilo::server

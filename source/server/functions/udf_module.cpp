#include "server/functions/udf_module.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/lang/error.h"
#include "runtime/lang/interrupt.h"
#include "runtime/lang/module.h"
#include "server/core/error_handler.h"
#include "server/core/hooks.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/core/startup.h"

namespace rilo::server {

namespace {

using runtime::Value;

constexpr std::string_view kInitFunction = "UDF_INIT";
constexpr std::string_view kExitFunction = "UDF_EXIT";

// A module name stays inside the program directory: not absolute, no ".." component.
bool InsideProgramDir(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() > 1 && name[1] == ':') return false;  // a drive letter
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = std::move(s).str();
  return true;
}

void LogNotLoaded(const std::string& file, const std::vector<std::string>& reasons) {
  WRLOG("UDF file : " + file + " contains error, not loaded.");
  for (const std::string& r : reasons) WRLOG("UDF Error: " + r);
}

// Runs a function of the module inside an error frame: the error text, or empty when it
// returned.
std::string RunEntry(const runtime::Module& module, std::string_view name) {
  try {
    (void)runtime::CallModuleFunction(module, name, nullptr, 0);
  } catch (const runtime::BreakSignal& signal) {
    if (const runtime::Error* e = signal.error()) return RILO_ERRORMESSAGE(*e);
    return "BREAK";
  }
  return {};
}

}  // namespace

void RILO_HRBLOAD(std::string_view name) {
  const AppOptions& o = rilo_Options();
  const int debug = rilo_DebugLevel();
  const std::string_view chosen = name.empty() ? kDefaultUdfFile : name;
  const std::string file = rilo_ProgramDir() + std::string(chosen);
  std::string source;
  if (!InsideProgramDir(chosen) || !ReadWhole(file, &source)) {
    if (debug > 0 && o.udf_enabled) WRLOG("UDF file: " + file + " not present.");
    return;
  }
  if (!o.udf_enabled) {
    WRLOG("UDF Error: using remote functions is disabled.");
    return;
  }
  if (runtime::LooksLikeForeignBinaryModule(source)) {
    LogNotLoaded(file, {"binary module of another runtime, module source expected"});
    return;
  }
  std::vector<runtime::ModuleDiagnostic> diagnostics;
  runtime::ModulePtr module = runtime::CompileModule(source, file, &diagnostics);
  if (!module) {
    std::vector<std::string> reasons;
    for (const auto& d : diagnostics) reasons.push_back(runtime::FormatDiagnostic(d));
    if (reasons.empty()) reasons.push_back("the module does not compile");
    LogNotLoaded(file, reasons);
    return;
  }
  runtime::InstallModule(module);
  WRLOG("UDF file: " + file + " have been loaded.");
  if (runtime::ModuleHasFunction(*module, kInitFunction)) {
    // The module stays loaded: its functions work even when the set-up they did failed.
    const std::string error = RunEntry(*module, kInitFunction);
    if (!error.empty()) LogNotLoaded(file, {error});
  }
}

void RILO_UDFRELOAD(std::string_view name) {
  if (!rilo_Options().udf_enabled) {
    WRLOG("UDF Error: using remote functions is disabled.");
    return;
  }
  if (runtime::InstalledModule()) {
    runtime::UninstallModule();
    WRLOG("UDF file have been unloaded.");
  }
  if (!name.empty() && name.back() == ';') name.remove_suffix(1);
  RILO_HRBLOAD(name);
}

void rilo_UdfExit() {
  // The server has stopped: the module's exit code, and the closing of what is left, run to
  // their end.
  runtime::SetCancelFlag(nullptr);
  runtime::ModulePtr module = runtime::InstalledModule();
  if (!module || !runtime::ModuleHasFunction(*module, kExitFunction)) return;
  const std::string error = RunEntry(*module, kExitFunction);
  if (!error.empty()) WRLOG("UDF Error: " + error);
}

bool rilo_UdfLoaded() { return static_cast<bool>(runtime::InstalledModule()); }

Value rilo_CallModuleAware(const runtime::FunctionEntry* entry, Value* argv, uint32_t argc) {
  if (entry->flags.load(std::memory_order_relaxed) & runtime::kFnModule) {
    // The reference keeps the module's code alive until the call returns, whatever a reload
    // does meanwhile.
    runtime::ModulePtr module = runtime::InstalledModule();
    if (module && runtime::ModuleHasFunction(*module, entry->name))
      return runtime::CallModuleFunction(*module, entry->name, argv, argc);
  }
  return runtime::CallFunction(entry, argv, argc);
}

void rilo_InstallUdfModule() {
  CoreHooks& h = rilo_Hooks();
  // Module code at start and at exit runs in the main thread under the server's error handler,
  // as it does in connection and task threads.
  h.hrb_load = [] {
    ERRORSYS();
    RILO_HRBLOAD({});
  };
  h.udf_exit = &rilo_UdfExit;
}

}  // namespace rilo::server

#include "server/functions/udf_module.h"

#include "runtime/lang/interrupt.h"
#include "server/core/hooks.h"

namespace rilo::server {

void RILO_HRBLOAD(std::string_view) {}
void RILO_UDFRELOAD(std::string_view) {}
void rilo_UdfExit() {
  // The server has stopped: the module's exit code, and the closing of what is left, run to
  // their end.
  runtime::SetCancelFlag(nullptr);
}
bool rilo_UdfLoaded() { return false; }
runtime::Value rilo_CallModuleAware(const runtime::FunctionEntry* entry, runtime::Value* argv,
                                    uint32_t argc) {
  return runtime::CallFunction(entry, argv, argc);
}
void rilo_InstallUdfModule() {}

}  // namespace rilo::server

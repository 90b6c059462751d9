// The user-function module as the server keeps it: loading at start (RILO_HRBLOAD), the reload
// of the request "K" (RILO_UDFRELOAD), the entry functions "UDF_Init" (after each load) and
// "UDF_Exit" (at program end), and calls that keep the module alive while they run.
//
// File: the program's directory followed by the name given, "riloudf.hrb" when none is; the
// name must stay inside that directory (an absolute name or a ".." component counts as a file
// that does not exist). The file holds module source in the runtime's dialect; a binary module
// of the established runtime cannot be loaded and is logged as a module with errors.
// Lifetime: a reload installs the new module in one step; a call or task that runs in the old
// one holds a reference to it and the old code is freed only when the last such call returns.
// Threads: loading and reloading run in the main thread at start or inside the tables section
// ("K"); calls from any thread. Layer: server/functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/item/value.h"
#include "runtime/lang/function_table.h"

namespace rilo::server {

inline constexpr std::string_view kDefaultUdfFile = "riloudf.hrb";

// Loads the module named (the default file for an empty name) when ALLOW_UDF is on, and runs
// its "UDF_Init". Reports in the main log.
void RILO_HRBLOAD(std::string_view name);
// Unloads the loaded module (when ALLOW_UDF is on) and loads the one named; a trailing ";" of
// the name is dropped. With ALLOW_UDF off only logs that module functions are disabled.
void RILO_UDFRELOAD(std::string_view name);
// Runs the loaded module's "UDF_Exit" when it has one (program end).
void rilo_UdfExit();
// Whether a module is loaded now.
bool rilo_UdfLoaded();

// Calls the function of a table entry. For a function of the module it calls into the module
// installed now, holding it for the length of the call.
runtime::Value rilo_CallModuleAware(const runtime::FunctionEntry* entry, runtime::Value* argv,
                                    uint32_t argc);

// Puts the start-up hooks (load at start, "UDF_Exit" at exit) into the core's hook table.
void rilo_InstallUdfModule();

}  // namespace rilo::server

// The module compiler: logical statements (source_lines.h) -> functions of statements
// (statement.h) whose expressions the expression compiler parses, with the function's locals
// and the module's statics resolved to slots.
// Layer: lang (internal; module.h is the public entry).
#pragma once

#include <string_view>
#include <vector>

#include "runtime/lang/eval.h"
#include "runtime/lang/module.h"

namespace rilo::runtime::detail {

// The compiled code (its module_code a ModuleCodeImpl), or null with the diagnostics added.
ExprPtr CompileModuleCode(std::string_view source, std::string_view file_name,
                          std::vector<ModuleDiagnostic>* diagnostics);

}  // namespace rilo::runtime::detail

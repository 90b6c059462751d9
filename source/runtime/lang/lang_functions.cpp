// Functions that belong to the language itself and are always in the global table.
#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"

namespace rilo::runtime {

namespace {

// TYPE(cExpr): compiled in the context of the running code, so client text stays client text.
Value FnType(CallArgs a) {
  if (!a[0].IsString()) {
    Value args = Value::NewArray();
    for (uint32_t i = 0; i < a.size(); ++i) args.Array().Append(a[i]);
    return RaiseForSubstitute(
        MakeError(kEgArg, 1121, "BASE", "TYPE", kErrCanSubstitute, std::move(args)));
  }
  return Value::String(MacroType(a[0].Str(), CurrentContext()));
}

}  // namespace

void RegisterLanguageFunctions(FunctionTable& table) {
  table.Register("TYPE", FnType, kFnReserved);
}

}  // namespace rilo::runtime

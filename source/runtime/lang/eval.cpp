#include "runtime/lang/eval.h"
namespace rilo::runtime {
Value EvalBlock(const Value& block, const Value* args, uint32_t argc) {
  return RaiseForSubstitute(MakeError(kEgNoMethod, 1004, "BASE", "EVAL", kErrCanSubstitute));
}
}  // namespace rilo::runtime

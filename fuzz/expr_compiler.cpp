// Fuzz target: the expression compiler and evaluator on hostile client text. The text is
// compiled in the client context; what compiles is evaluated with memory variables defined,
// every runtime error ending in a break, which the target catches as a request handler does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/lang/error.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"

namespace {

rilo::runtime::ErrorReply BreakAlways(rilo::runtime::Error&, void*) { return {}; }

// Arrays the text may have made to contain themselves are cut, so that they are freed.
void CutCycles(rilo::runtime::Value* v) {
  if (v && v->IsArray()) v->Array().items().clear();
}

// Every input starts from the same memory variables: the ones it assigned (an undeclared
// assignment makes a private variable) go, the prepared ones get their values back. Without
// this each input would leave its variables behind and the target would grow run after run.
void Prepare() {
  using namespace rilo::runtime;
  ThreadState& t = Thread();
  static bool done = [&t] {
    t.error_handler = BreakAlways;
    return true;
  }();
  (void)done;
  t.memvars.PopTo(0);
  for (const char* name : {"N6", "CABC", "AA"}) CutCycles(t.memvars.Find(name));
  *t.memvars.Public("N6") = Value::Integer(6);
  *t.memvars.Public("CABC") = Value::String("abc");
  *t.memvars.Public("AA") = MacroEval("{1, \"x\", {2}}", CompileContext::kTrusted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rilo::runtime;
  if (size > 4096) return 0;
  Prepare();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ExprPtr e = CompileExpr(text, CompileContext::kClient);
  if (e) {
    try {
      Value v = Evaluate(*e);
      (void)v;
    } catch (const BreakSignal&) {
    }
  }
  (void)MacroType(text, CompileContext::kClient);
  return 0;
}

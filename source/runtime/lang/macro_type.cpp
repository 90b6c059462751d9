// TYPE(): the type of an expression text without (or with a guarded) evaluation.
#include <string>

#include "runtime/lang/area_hooks.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/expr_node.h"
#include "runtime/lang/thread_state.h"

namespace rilo::runtime {

namespace {

using detail::AliasMode;
using detail::Node;
using detail::NodeKind;

enum class Verdict { kEvaluate, kUnknown, kUnreserved };

// Walks the tree (not into code blocks): an unknown variable, field, alias or function makes
// the type "U"; a call of a function that is not a reserved built-in makes it "UI".
void Scan(const Node* n, Verdict* v) {
  if (!n || *v == Verdict::kUnknown) return;
  ThreadState& t = Thread();
  AreaHooks* hooks = t.areas;
  switch (n->kind) {
    case NodeKind::kBlock:
      return;
    case NodeKind::kName: {
      bool known = t.memvars.Find(n->name) != nullptr;
      if (!known && hooks) {
        AreaHandle cur = hooks->Current();
        known = cur && hooks->FieldIndex(cur, n->name) > 0;
      }
      if (!known) *v = Verdict::kUnknown;
      return;
    }
    case NodeKind::kMemvar:
      if (!t.memvars.Find(n->name)) *v = Verdict::kUnknown;
      return;
    case NodeKind::kField: {
      if (n->alias_mode == AliasMode::kDynamic) break;
      AreaHandle a;
      if (hooks) {
        if (n->alias_mode == AliasMode::kCurrent)
          a = hooks->Current();
        else if (n->alias_mode == AliasMode::kNamed)
          a = hooks->ByAlias(n->alias_name);
        else
          a = hooks->ByNumber(n->alias_number);
      }
      if (!a || hooks->FieldIndex(a, n->name) <= 0) *v = Verdict::kUnknown;
      return;
    }
    case NodeKind::kCall: {
      const FunctionEntry* e = n->fn;
      if (!e || !e->fn.load(std::memory_order_acquire)) {
        *v = Verdict::kUnknown;
        return;
      }
      // EVAL(b, ...) compiles to a message sent to b, which is no function call.
      if (!(e->flags.load(std::memory_order_relaxed) & kFnReserved) && n->name != "EVAL")
        *v = Verdict::kUnreserved;
      break;
    }
    default:
      break;
  }
  for (const Node* k : n->kids) Scan(k, v);
  if (n->alias_expr) Scan(n->alias_expr, v);
}

// Every runtime error becomes a break to the catch below.
ErrorReply BreakOnError(Error&, void*) { return {}; }

struct HandlerScope {
  HandlerScope() : t_(Thread()), fn_(t_.error_handler), ctx_(t_.error_context) {
    t_.error_handler = BreakOnError;
    t_.error_context = nullptr;
  }
  ~HandlerScope() {
    t_.error_handler = fn_;
    t_.error_context = ctx_;
  }
  ThreadState& t_;
  ErrorHandlerFn fn_;
  void* ctx_;
};

}  // namespace

std::string MacroType(std::string_view text, CompileContext context) {
  ExprPtr e = CompileExpr(text, context);
  if (!e) return "UE";
  if (e->root->kind == NodeKind::kBlock) return "B";
  Verdict v = Verdict::kEvaluate;
  Scan(e->root, &v);
  if (v == Verdict::kUnknown) return "U";
  if (v == Verdict::kUnreserved) return "UI";
  HandlerScope guard;
  try {
    Value r = Evaluate(*e);
    if (r.IsNil()) return "U";
    return std::string(1, r.TypeLetter());
  } catch (const BreakSignal& b) {
    Error* err = b.error();
    if (err &&
        (err->gen_code == kEgNoVar || err->gen_code == kEgNoAlias || err->gen_code == kEgNoFunc)) {
      return "U";
    }
    return "UE";
  }
}

}  // namespace rilo::runtime

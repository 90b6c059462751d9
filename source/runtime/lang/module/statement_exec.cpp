// The statement executor of module code: control flow over the compiled statements, every
// expression evaluated by the expression evaluator. Also the call of a module function: its
// frame, PCOUNT, private scope and RETURN value.
#include <string_view>
#include <vector>

#include "runtime/lang/call_stack.h"
#include "runtime/lang/error.h"
#include "runtime/lang/interrupt.h"
#include "runtime/lang/module/module_code.h"
#include "runtime/lang/operators.h"
#include "runtime/lang/thread_state.h"

namespace rilo::runtime::detail {

namespace {

enum class Flow : uint8_t { kNext, kExit, kLoop, kReturn };

struct Activation {
  const Frame* frame;
  Value result;  // RETURN value
  ScopedCallFrame* call = nullptr;  // this call's entry of the thread's call stack
};

// At every statement and loop turn, so that a deadline or a stopping server ends running code.
inline void Poll() { CheckInterrupt(); }

Flow Exec(const Stmt* s, Activation& a);

Flow ExecList(const std::vector<Stmt*>& list, Activation& a) {
  for (const Stmt* s : list) {
    Flow f = Exec(s, a);
    if (f != Flow::kNext) return f;
  }
  return Flow::kNext;
}

Flow ExecBody(const Stmt* body, Activation& a) { return body ? Exec(body, a) : Flow::kNext; }

// Inside a loop: EXIT ends the loop (kExit -> stop), LOOP starts the next turn.
bool LoopEnds(Flow f, Flow* out) {
  if (f == Flow::kExit) {
    *out = Flow::kNext;
    return true;
  }
  if (f == Flow::kReturn) {
    *out = Flow::kReturn;
    return true;
  }
  return false;
}

Flow ExecFor(const Stmt* s, Activation& a) {
  Value v;
  EvalNode(s->init, a.frame, v);
  Flow out = Flow::kNext;
  while (true) {
    Poll();
    Value cur, limit, step = Value::Integer(1), cmp;
    EvalNode(s->var, a.frame, cur);
    EvalNode(s->limit, a.frame, limit);
    if (s->step) EvalNode(s->step, a.frame, step);
    bool down = step.IsNumeric() && step.AsNumber() < 0;
    ApplyBinary(down ? BinOp::kGe : BinOp::kLe, cur, limit, &cmp);
    if (!cmp.IsLogical() || !cmp.AsLogical()) return Flow::kNext;
    if (LoopEnds(ExecBody(s->body, a), &out)) return out;
    EvalNode(s->var, a.frame, cur);
    Value next;
    ApplyBinary(BinOp::kAdd, cur, step, &next);
    AssignNode(s->var, a.frame, next);
  }
}

// Whether two items are the same value (same type and contents, or the same array, hash,
// block or object), widths and decimals aside.
bool SameItem(const Value& x, const Value& y) {
  if (x.type() != y.type()) return false;
  switch (x.type()) {
    case ValueType::kNil:
      return true;
    case ValueType::kLogical:
      return x.AsLogical() == y.AsLogical();
    case ValueType::kInteger:
      return x.AsInteger() == y.AsInteger();
    case ValueType::kDouble:
      return x.AsDoubleRaw() == y.AsDoubleRaw();
    case ValueType::kDate:
    case ValueType::kTimestamp:
      return x.Julian() == y.Julian() && x.Millis() == y.Millis();
    case ValueType::kString:
      return x.Str() == y.Str();
    case ValueType::kPointer:
      return x.AsPointer() == y.AsPointer();
    default:
      return x.Identity() == y.Identity();
  }
}

// The loop variable of FOR EACH stands for the element: a value the body assigns to it goes
// back into the array or hash (strings are walked by value). An element the body changed
// directly while leaving the variable alone keeps that change.
Flow ExecForEach(const Stmt* s, Activation& a) {
  Value coll;
  EvalNode(s->expr, a.frame, coll);
  coll.MakeOwned();
  Flow out = Flow::kNext;
  auto turn = [&](const Value& item, Value* written) {
    Poll();
    AssignNode(s->var, a.frame, item);
    const bool ends = LoopEnds(ExecBody(s->body, a), &out);
    if (written != nullptr) EvalNode(s->var, a.frame, *written);
    return ends;
  };
  if (coll.IsArray()) {
    ArrayRep& arr = coll.Array();
    for (size_t k = 0; k < arr.size(); ++k) {  // the size is read again every turn
      size_t i = s->descend ? arr.size() - 1 - k : k;
      Value item = arr[i], now;
      const bool ends = turn(item, &now);
      if (i < arr.size() && !SameItem(now, item)) arr[i] = now;
      if (ends) return out;
    }
  } else if (coll.IsHash()) {
    HashRep& h = coll.Hash();
    for (size_t k = 0; k < h.size(); ++k) {
      size_t i = s->descend ? h.size() - 1 - k : k;
      Value item = h.ValueAt(i), now;
      const bool ends = turn(item, &now);
      if (i < h.size() && !SameItem(now, item)) h.ValueAt(i) = now;
      if (ends) return out;
    }
  } else if (coll.IsString()) {
    std::string_view str = coll.Str();
    for (size_t k = 0; k < str.size(); ++k) {
      size_t i = s->descend ? str.size() - 1 - k : k;
      if (turn(Value::String(str.substr(i, 1)), nullptr)) return out;
    }
  } else if (!coll.IsNil()) {
    RaiseForSubstitute(MakeBaseError(kEgArg, 1068, "FOR EACH", 0, {&coll}));
  }
  return Flow::kNext;
}

Flow ExecSwitch(const Stmt* s, Activation& a) {
  Value v;
  EvalNode(s->expr, a.frame, v);
  v.MakeOwned();
  size_t start = s->conds.size();
  for (size_t i = 0; i < s->conds.size(); ++i) {
    Value c, eq;
    EvalNode(s->conds[i], a.frame, c);
    if (c.type() != v.type() && !(c.IsNumeric() && v.IsNumeric())) continue;
    ApplyBinary(BinOp::kExactEq, v, c, &eq);
    if (eq.IsLogical() && eq.AsLogical()) {
      start = i;
      break;
    }
  }
  // Cases fall through to the next one until an EXIT; OTHERWISE comes last.
  for (size_t i = start; i < s->bodies.size(); ++i) {
    Flow f = ExecBody(s->bodies[i], a);
    if (f == Flow::kExit) return Flow::kNext;
    if (f != Flow::kNext) return f;
  }
  Flow f = ExecBody(s->else_body, a);
  return f == Flow::kExit ? Flow::kNext : f;
}

Flow ExecSequence(const Stmt* s, Activation& a) {
  Flow f = Flow::kNext;
  try {
    f = ExecBody(s->body, a);
  } catch (const BreakSignal& b) {
    if (!s->recover && s->always) {
      // No RECOVER: the BREAK ends the sequence, ALWAYS still runs.
      return ExecBody(s->always, a);
    }
    Value value = b.value();
    if (s->var) AssignNode(s->var, a.frame, value);
    try {
      f = ExecBody(s->recover, a);
    } catch (...) {
      if (s->always) ExecBody(s->always, a);
      throw;
    }
  } catch (...) {
    if (s->always) ExecBody(s->always, a);
    throw;
  }
  if (s->always) {
    Value saved = a.result;
    Flow g = ExecBody(s->always, a);
    if (g != Flow::kNext) return g;
    a.result = std::move(saved);
  }
  return f;
}

Flow Exec(const Stmt* s, Activation& a) {
  Poll();
  if (a.call != nullptr) a.call->SetLine(s->line);
  switch (s->kind) {
    case StmtKind::kExpr: {
      Value v;
      EvalNode(s->expr, a.frame, v);
      return Flow::kNext;
    }
    case StmtKind::kList:
      return ExecList(s->list, a);
    case StmtKind::kIf:
      for (size_t i = 0; i < s->conds.size(); ++i)
        if (EvalCondition(s->conds[i], a.frame)) return ExecBody(s->bodies[i], a);
      return ExecBody(s->else_body, a);
    case StmtKind::kWhile: {
      Flow out = Flow::kNext;
      while (EvalCondition(s->conds[0], a.frame)) {
        if (LoopEnds(ExecBody(s->body, a), &out)) return out;
        Poll();
      }
      return Flow::kNext;
    }
    case StmtKind::kFor:
      return ExecFor(s, a);
    case StmtKind::kForEach:
      return ExecForEach(s, a);
    case StmtKind::kSwitch:
      return ExecSwitch(s, a);
    case StmtKind::kSequence:
      return ExecSequence(s, a);
    case StmtKind::kExit:
      return Flow::kExit;
    case StmtKind::kLoop:
      return Flow::kLoop;
    case StmtKind::kReturn:
      if (s->expr) {
        EvalNode(s->expr, a.frame, a.result);
        a.result.MakeOwned();
      } else {
        a.result.Clear();
      }
      return Flow::kReturn;
    case StmtKind::kPrivate:
    case StmtKind::kPublic:
      for (size_t i = 0; i < s->names.size(); ++i) {
        Memvars& mv = Thread().memvars;
        bool existed = s->kind == StmtKind::kPublic && mv.Find(s->names[i]) != nullptr;
        Value* slot = s->kind == StmtKind::kPrivate ? mv.Private(s->names[i]) : mv.Public(s->names[i]);
        if (s->inits[i]) {
          Value v;
          EvalNode(s->inits[i], a.frame, v);
          v.MakeOwned();
          slot = mv.Find(s->names[i]);
          if (slot) *slot = std::move(v);
        } else if (s->kind == StmtKind::kPublic && !existed) {
          *slot = Value::Logical(false);
        }
      }
      return Flow::kNext;
  }
  return Flow::kNext;
}

void InitStatics(const ModuleCodeImpl& code) {
  Frame none{nullptr, 0, nullptr, code.expr, nullptr};
  for (const auto& [index, init] : code.static_inits) {
    Value v;
    EvalNode(init, &none, v);
    v.MakeOwned();
    ModuleCode& mc = const_cast<ModuleCodeImpl&>(code);
    std::lock_guard<std::mutex> lock(mc.statics_mu);
    mc.statics[index] = std::move(v);
  }
}

// Pops the function's PRIVATE variables on every way out.
class PrivateScope {
 public:
  PrivateScope() : mark_(Thread().memvars.Mark()) {}
  ~PrivateScope() { Thread().memvars.PopTo(mark_); }

 private:
  size_t mark_;
};

}  // namespace

Value RunModuleFunction(const ModuleFunction& fn, const Value* args, uint32_t argc, Value* back) {
  const ModuleCodeImpl& code = *fn.code;
  if (!code.static_inits.empty()) std::call_once(code.statics_once, [&] { InitStatics(code); });
  CallScope scope(CompileContext::kTrusted, argc);
  PrivateScope privates;

  constexpr uint32_t kInline = 16;
  Value inline_locals[kInline];
  std::vector<Value> heap_locals;
  Value* locals = inline_locals;
  if (fn.n_stack > kInline) {
    heap_locals.resize(fn.n_stack);
    locals = heap_locals.data();
  }
  RefPtr<LocalsRep> shared;
  Frame captured_frame;
  if (fn.n_captured) {
    shared = RefPtr<LocalsRep>::Adopt(new LocalsRep(fn.n_captured));
    captured_frame = Frame{shared->values.data(), fn.n_captured, nullptr, code.expr, shared.get()};
  }
  for (uint32_t i = 0; i < fn.params.size() && i < argc; ++i) {
    Value& slot = fn.params[i].captured ? shared->values[fn.params[i].index] : locals[fn.params[i].index];
    slot = args[i];
    slot.MakeOwned();
  }
  Frame frame{locals, fn.n_stack, fn.n_captured ? &captured_frame : nullptr, code.expr, nullptr, true};
  ScopedCallFrame call(fn.name.c_str(), code.file.c_str());
  Activation a{&frame, Value(), &call};
  ExecBody(fn.body, a);
  if (back != nullptr) {
    // A captured parameter may still be seen by a block that outlives the call: copied; the
    // stack ones end here: moved.
    for (uint32_t i = 0; i < fn.params.size() && i < argc; ++i) {
      if (fn.params[i].captured)
        back[i] = shared->values[fn.params[i].index];
      else
        back[i] = std::move(locals[fn.params[i].index]);
    }
  }
  return std::move(a.result);
}

}  // namespace rilo::runtime::detail

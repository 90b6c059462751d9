// The evaluator: walks the resolved node tree with one switch per node kind.
#include "runtime/lang/eval.h"

#include <cmath>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/base/memory_room.h"
#include "runtime/base/stack_room.h"
#include "runtime/lang/area_hooks.h"
#include "runtime/lang/expr_node.h"
#include "runtime/lang/interrupt.h"
#include "runtime/lang/names.h"
#include "runtime/lang/operators.h"
#include "runtime/lang/thread_state.h"

namespace rilo::runtime {

namespace detail {
ExprPtr CompileBlockBody(std::string_view text, CompileContext context, ErrorPtr* error);
}

namespace {

using detail::AliasMode;
using detail::Node;
using detail::NodeKind;

// Nesting limit of evaluation (blocks calling blocks, macros in macros).
constexpr int kMaxEvalDepth = 400;

thread_local CompileContext t_context = CompileContext::kTrusted;
thread_local uint32_t t_pcount = 0;
thread_local int t_depth = 0;
// Bit i: argument i of the native function being called was written @var (ArgPassedByRef).
thread_local uint64_t t_ref_args = 0;

// Publishes the by-reference arguments of one call for its extent; a call without any clears
// what an outer call published (a no-op on the common path).
class RefArgsScope {
 public:
  explicit RefArgsScope(uint64_t mask) noexcept : saved_(t_ref_args) {
    if (mask != saved_) t_ref_args = mask;
  }
  ~RefArgsScope() {
    if (t_ref_args != saved_) t_ref_args = saved_;
  }
  RefArgsScope(const RefArgsScope&) = delete;
  RefArgsScope& operator=(const RefArgsScope&) = delete;

 private:
  uint64_t saved_;
};

using detail::Frame;
using detail::LocalsRep;
using ContextScope = detail::CallScope;

void Eval(const Node* n, const Frame* f, Value& out);

// The weight of one evaluation of an expression for the time budget: its node count (module
// code, whose nodes are those of every function, counts its statements instead).
inline int32_t ExprCost(const CompiledExpr& expr) noexcept {
  if (expr.module_code) return 1;
  const size_t n = expr.nodes.size();
  return n < (size_t{1} << 20) ? static_cast<int32_t>(n) + 1 : int32_t{1} << 20;
}

// A code block compiled from text: shares the compiled tree of the expression it came from.
class MacroBlock final : public BlockRep {
 public:
  MacroBlock(ExprPtr owner, const Node* node) : owner_(std::move(owner)), node_(node) {}

  Value Invoke(const Value* args, uint32_t argc) const override {
    CheckInterrupt(ExprCost(*owner_));
    ContextScope scope(owner_->context, argc);
    constexpr uint32_t kInline = 8;
    Value inline_locals[kInline];
    std::vector<Value> heap_locals;
    Value* locals = inline_locals;
    uint32_t n = node_->nparams;
    if (n > kInline) {
      heap_locals.resize(n);
      locals = heap_locals.data();
    }
    for (uint32_t i = 0; i < n && i < argc; ++i) {
      locals[i] = args[i];
      locals[i].MakeOwned();
    }
    // Frames of the enclosing blocks and function, from what was captured when this block
    // was made.
    std::vector<Frame> outer(captured_.size());
    for (size_t i = 0; i < captured_.size(); ++i) {
      outer[i].locals = captured_[i]->values.data();
      outer[i].count = static_cast<uint32_t>(captured_[i]->values.size());
      outer[i].outer = i + 1 < captured_.size() ? &outer[i + 1] : nullptr;
      outer[i].owner = owner_.get();
      outer[i].shared = captured_[i].get();
    }
    Frame frame{locals, n, outer.empty() ? nullptr : &outer[0], owner_.get()};
    Value result;
    for (const Node* k : node_->kids) Eval(k, &frame, result);
    result.MakeOwned();
    return result;
  }

  std::string_view SourceText() const noexcept override {
    return owner_->root == node_ ? std::string_view(owner_->text) : std::string_view();
  }

  // A module function's frame (and a frame captured before) is shared, so the block and the
  // function see each other's assignments, also after the function returned; the parameters
  // of enclosing blocks are copied.
  void Capture(const Frame* f) {
    static const RefPtr<LocalsRep> kNothing = RefPtr<LocalsRep>::Adopt(new LocalsRep());
    for (; f; f = f->outer) {
      if (f->no_capture) {
        captured_.push_back(kNothing);  // keeps the levels of the frames further out
        continue;
      }
      if (f->shared) {
        captured_.push_back(RefPtr<LocalsRep>::Share(f->shared));
        continue;
      }
      auto copy = RefPtr<LocalsRep>::Adopt(new LocalsRep());
      copy->values.assign(f->locals, f->locals + f->count);
      for (Value& v : copy->values) v.MakeOwned();
      captured_.push_back(std::move(copy));
    }
  }

 private:
  ExprPtr owner_;
  const Node* node_;
  std::vector<RefPtr<LocalsRep>> captured_;
};

// ---- Errors --------------------------------------------------------------------------------

[[noreturn]] void BreakWith(const ErrorPtr& e) {
  Break(Value::FromObject(RefPtr<ObjectRep>::Share(e.get())));
}

// BASE/14/1003: until the handler retries successfully (flags R), or breaks.
void NoVariable(const std::string& name) {
  RaiseError(MakeError(kEgNoVar, 1003, "BASE", name, kErrCanRetry));
}

// BASE/1066 offers no recovery, so the handler can only break.
[[noreturn]] void ConditionError(const Value& v) {
  RaiseError(MakeBaseError(kEgArg, 1066, "conditional", 0, {&v}));
  BreakWith(MakeBaseError(kEgArg, 1066, "conditional", 0, {&v}));
}

// ---- Variables and fields ------------------------------------------------------------------

Value* LocalSlot(const Node* n, const Frame* f) {
  for (uint16_t l = 0; l < n->level && f; ++l) f = f->outer;
  if (!f || n->index >= f->count) return nullptr;
  return &f->locals[n->index];
}

int CachedFieldIndex(const Node* n, AreaHooks* hooks, AreaHandle area) {
  constexpr int kIndexBits = 20;
  const uint64_t key = (area.serial + 1) << kIndexBits;
  uint64_t cached = n->field_cache.load(std::memory_order_relaxed);
  if ((cached & ~((uint64_t{1} << kIndexBits) - 1)) == key)
    return static_cast<int>(cached & ((uint64_t{1} << kIndexBits) - 1));
  int idx = hooks->FieldIndex(area, n->name);
  if (idx >= 0 && idx < (1 << kIndexBits))
    n->field_cache.store(key | static_cast<uint64_t>(idx), std::memory_order_relaxed);
  return idx;
}

// The statics of the running module code; read and written under their lock (module code runs
// in several threads at once).
detail::ModuleCode& Statics(const Frame* f) { return *f->owner->module_code; }

// Field `name` of the current area, else memory variable `name`; false when neither exists.
bool TryReadName(const Node* n, const std::string& name, Value& out) {
  ThreadState& t = Thread();
  if (AreaHooks* hooks = t.areas) {
    AreaHandle cur = hooks->Current();
    if (cur) {
      int idx = n ? CachedFieldIndex(n, hooks, cur) : hooks->FieldIndex(cur, name);
      if (idx > 0) {
        hooks->GetField(cur, idx, &out);
        return true;
      }
    }
  }
  if (Value* v = t.memvars.Find(name)) {
    out = *v;
    return true;
  }
  return false;
}

void ReadName(const Node* n, const std::string& name, Value& out) {
  while (!TryReadName(n, name, out)) NoVariable(name);
}

void AssignName(const Node* n, const std::string& name, const Value& v) {
  ThreadState& t = Thread();
  if (AreaHooks* hooks = t.areas) {
    AreaHandle cur = hooks->Current();
    if (cur) {
      int idx = n ? CachedFieldIndex(n, hooks, cur) : hooks->FieldIndex(cur, name);
      if (idx > 0) {
        if (t.read_only_eval) RaiseWriteInRead(name);
        hooks->PutField(cur, idx, v);
        return;
      }
    }
  }
  t.memvars.Assign(name, v);
}

// How an alias names an area (the established runtime's rules):
//  - a name (CUST->, B->) is looked up by AliasNumber: a lone letter A..K is its area whether in
//    use or not; an unknown name raises BASE/15/1002 (retry allowed);
//  - a number, or the value of (expr)-> when numeric, is that area, truncated;
//  - a text value of (expr)-> goes through AliasNumber like a name; an unknown one raises
//    BASE/15/1002 for a field, but an aliased expression ("X")->(...) then silently runs in the
//    lowest unused area;
//  - any other value raises BASE/1065 "&" (its substitute is taken as the alias).
// A field of an area that is not in use is a missing variable (BASE/14/1003).
struct AliasTarget {
  int number = 0;   // area number; outside the area range: the lowest unused area
  AreaHandle area;  // the area when it is in use
};

AliasTarget ResolveAlias(const Node* n, const Frame* f, bool for_field) {
  AreaHooks* hooks = Thread().areas;
  AliasTarget t;
  if (!hooks) return t;
  if (n->alias_mode == AliasMode::kCurrent) {
    t.area = hooks->Current();
    return t;
  }
  Value v;
  if (n->alias_mode == AliasMode::kNumber) v = Value::Integer(n->alias_number);
  else if (n->alias_mode == AliasMode::kNamed) v = Value::String(n->alias_name);
  else Eval(n->alias_expr, f, v);
  while (true) {
    if (v.IsNumeric()) {
      const double d = v.AsNumber();
      t.number = d > -1e9 && d < 1e9 ? static_cast<int>(d) : 0;
      break;
    }
    if (v.IsString()) {
      t.number = hooks->AliasNumber(v.Str());
      if (t.number != 0 || (!for_field && n->alias_mode == AliasMode::kDynamic)) break;
      RaiseError(MakeError(kEgNoAlias, 1002, "BASE", v.Str(), kErrCanRetry));
      continue;
    }
    v = RaiseForSubstitute(MakeBaseError(kEgArg, 1065, "&", kErrCanSubstitute, {&v}));
  }
  t.area = hooks->ByNumber(t.number);
  return t;
}

// The area of an aliased field; empty when it is not in use.
AreaHandle ResolveArea(const Node* n, const Frame* f) { return ResolveAlias(n, f, true).area; }

void ReadField(const Node* n, const Frame* f, Value& out) {
  while (true) {
    AreaHandle a = ResolveArea(n, f);
    AreaHooks* hooks = Thread().areas;
    if (a && hooks) {
      int idx = CachedFieldIndex(n, hooks, a);
      if (idx > 0) {
        hooks->GetField(a, idx, &out);
        return;
      }
    }
    NoVariable(n->name);
  }
}

void WriteField(const Node* n, const Frame* f, const Value& v) {
  while (true) {
    AreaHandle a = ResolveArea(n, f);
    AreaHooks* hooks = Thread().areas;
    if (a && hooks) {
      int idx = CachedFieldIndex(n, hooks, a);
      if (idx > 0) {
        if (Thread().read_only_eval) RaiseWriteInRead(n->name);
        hooks->PutField(a, idx, v);
        return;
      }
    }
    NoVariable(n->name);
  }
}

// Restores the previously selected area, also when a BREAK unwinds.
class AreaRestore {
 public:
  AreaRestore(AreaHooks* hooks, int previous) : hooks_(hooks), previous_(previous) {}
  ~AreaRestore() { hooks_->SelectNumber(previous_); }

 private:
  AreaHooks* hooks_;
  int previous_;
};

// alias->(expr) runs expr with the alias's area selected, in use or not, and selects the
// previous area again. The value comes back as a plain copy: a memo field's value is a
// character value there.
void EvalInArea(const Node* n, const Frame* f, Value& out) {
  AreaHooks* hooks = Thread().areas;
  if (!hooks) return Eval(n->kids[0], f, out);
  const AliasTarget t = ResolveAlias(n, f, false);
  const int previous = hooks->Select(t.area);
  if (!t.area) hooks->SelectNumber(t.number);
  AreaRestore restore(hooks, previous);
  Eval(n->kids[0], f, out);
  out.MakeOwned();  // a borrowed field value may not survive the area switch back
  out.SetMemo(false);
}

// ---- Macros --------------------------------------------------------------------------------

std::string MacroText(const Node* text_node, const Frame* f, Value* substitute, bool* ok) {
  Value t;
  Eval(text_node, f, t);
  if (!t.IsString()) {
    *substitute = RaiseForSubstitute(MakeBaseError(kEgArg, 1065, "&", kErrCanSubstitute, {&t}));
    *ok = false;
    return {};
  }
  *ok = true;
  return std::string(t.Str());
}

std::string ComposedName(const Node* n, const Frame* f) {
  std::string name = n->name;
  for (const Node* k : n->kids) {
    Value part;
    Eval(k, f, part);
    if (part.IsString()) name += UpperAscii(part.Str());
  }
  return name;
}

// "..&NAME.." : memory variables holding strings are substituted; a '.' ends the name.
void ExpandTextMacro(const Node* n, Value& out) {
  std::string_view s = n->value.Str();
  std::string r;
  size_t i = 0;
  auto ident = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9');
  };
  while (i < s.size()) {
    if (s[i] == '&' && i + 1 < s.size() && ident(s[i + 1]) &&
        !(s[i + 1] >= '0' && s[i + 1] <= '9')) {
      size_t j = i + 1;
      while (j < s.size() && ident(s[j])) ++j;
      Value* v = Thread().memvars.Find(s.substr(i + 1, j - i - 1));
      if (v && v->IsString()) {
        r.append(v->Str());
        if (j < s.size() && s[j] == '.') ++j;
        i = j;
        continue;
      }
      r.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    r.push_back(s[i++]);
  }
  out = Value::String(r);
}

// ---- Arrays and hashes ---------------------------------------------------------------------

void IndexRead(const Value& base, const Value& idx, Value& out) {
  if (base.IsArray()) {
    if (idx.IsNumeric()) {
      double i =
          idx.IsInteger() ? static_cast<double>(idx.AsInteger()) : std::trunc(idx.AsNumber());
      ArrayRep& a = base.Array();
      if (i >= 1 && i <= static_cast<double>(a.size())) {
        out = a[static_cast<size_t>(i) - 1];
        return;
      }
      BreakWith(MakeBaseError(kEgBound, 1132, "array access", 0, {&base, &idx}));
    }
    out = RaiseForSubstitute(
        MakeBaseError(kEgArg, 1068, "array access", kErrCanSubstitute, {&base, &idx}));
    return;
  }
  if (base.IsHash()) {
    HashRep& h = base.Hash();
    if (const Value* v = h.Find(idx)) {
      out = *v;
      return;
    }
    if (h.has_default() && HashRep::IsValidKey(idx)) {
      if (h.flags() & kHashAutoAddAccess) {
        out = h.FindOrAdd(idx);
      } else {
        out = h.default_value();
      }
      return;
    }
    BreakWith(MakeBaseError(kEgBound, 1132, "array access", 0, {&base, &idx}));
  }
  BreakWith(MakeBaseError(kEgArg, 1068, "array access", 0, {&base, &idx}));
}

void IndexWrite(const Value& base, const Value& idx, const Value& v) {
  if (base.IsArray()) {
    if (idx.IsNumeric()) {
      double i =
          idx.IsInteger() ? static_cast<double>(idx.AsInteger()) : std::trunc(idx.AsNumber());
      ArrayRep& a = base.Array();
      if (i >= 1 && i <= static_cast<double>(a.size())) {
        a.Set(static_cast<size_t>(i) - 1, v);
        return;
      }
      BreakWith(MakeBaseError(kEgBound, 1133, "array assign", 0, {&base, &idx, &v}));
    }
    BreakWith(MakeBaseError(kEgArg, 1069, "array assign", 0, {&base, &idx, &v}));
  }
  if (base.IsHash() && HashRep::IsValidKey(idx)) {
    HashRep& h = base.Hash();
    if (h.Find(idx) || (h.flags() & kHashAutoAddAssign)) {
      h.Set(idx, v);
      return;
    }
    BreakWith(MakeBaseError(kEgBound, 1133, "array assign", 0, {&base, &idx, &v}));
  }
  BreakWith(MakeBaseError(kEgArg, 1069, "array assign", 0, {&base, &idx, &v}));
}

// ---- Calls and sends -----------------------------------------------------------------------

// Arguments evaluated into a small inline buffer (a heap vector beyond eight).
class ArgBuffer {
 public:
  explicit ArgBuffer(size_t n) {
    if (n > kInline) {
      heap_.resize(n);
      data_ = heap_.data();
    }
  }
  Value* data() { return data_; }

 private:
  static constexpr size_t kInline = 8;
  Value inline_[kInline];
  std::vector<Value> heap_;
  Value* data_ = inline_;
};

void NoFunction(const std::string& name, Value* argv, uint32_t argc, Value& out) {
  Value args = Value::NewArray();
  for (uint32_t i = 0; i < argc; ++i) args.Array().Append(argv[i]);
  out = RaiseForSubstitute(
      MakeError(kEgNoFunc, 1001, "BASE", name, kErrCanSubstitute, std::move(args)));
}

void CallEntry(const FunctionEntry* fn, const std::string& name, Value* argv, uint32_t argc,
               Value& out) {
  CheckInterrupt();
  NativeFunction p = fn ? fn->fn.load(std::memory_order_acquire) : nullptr;
  const uint32_t flags = p ? fn->flags.load(std::memory_order_relaxed) : 0;
  if (!p || (t_context == CompileContext::kClient && (flags & kFnClientRefused))) {
    return NoFunction(name, argv, argc, out);
  }
  if ((flags & kFnChangesData) && Thread().read_only_eval) [[unlikely]]
    RaiseWriteInRead(fn->name);
  // Functions may move areas (DBSKIP, a module function) and then read their arguments, so
  // borrowed field strings are copied first; reserved built-ins never move areas.
  if (!(flags & kFnReserved)) {
    for (uint32_t i = 0; i < argc; ++i) argv[i].MakeOwned();
  }
  out = p(CallArgs(argv, argc, fn));
  // A big string made while the process is past its memory ceiling goes again at once, so
  // that copies of big strings (UPPER, SUBSTR, ...) cannot pile up in variables either.
  if (out.IsString() && out.StrLen() >= base::kMemoryCheckedFrom && !base::MemoryRoomFor(out.StrLen()))
      [[unlikely]] {
    out = Value();
    RaiseError(MakeError(kEgMem, 1024, "BASE", fn->name, 0));
  }
}

bool LaterKidMayMove(const Node* n, size_t i) {
  for (size_t j = i + 1; j < n->kids.size(); ++j)
    if (n->kids[j]->may_move) return true;
  return false;
}

void WriteTarget(const Node* t, const Frame* f, const Value& v);

// After a call: the values the callee left in the arguments passed as @var go back into those
// variables (a callee changes its arguments in place: FREAD's buffer, a module function's
// parameters).
uint64_t RefArgsMask(const Node* n) {
  if (!n->ref_args) return 0;
  const size_t first = n->kind == NodeKind::kMacroCall ? 1 : 0;
  uint64_t mask = 0;
  for (size_t i = first; i < n->kids.size() && i - first < 64; ++i)
    if (n->kids[i]->by_ref) mask |= uint64_t(1) << (i - first);
  return mask;
}

void StoreByRefArgs(const Node* n, const Frame* f, Value* argv, uint32_t argc) {
  if (!n->ref_args) return;
  const size_t first = n->kind == NodeKind::kMacroCall ? 1 : 0;
  for (uint32_t i = 0; i < argc; ++i) {
    if (!n->kids[i + first]->by_ref) continue;
    argv[i].MakeOwned();
    WriteTarget(n->kids[i + first], f, argv[i]);
  }
}

void EvalCall(const Node* n, const Frame* f, Value& out) {
  size_t first = n->kind == NodeKind::kMacroCall ? 1 : 0;
  uint32_t argc = static_cast<uint32_t>(n->kids.size() - first);
  ArgBuffer args(argc);
  Value* argv = args.data();
  if (n->kind == NodeKind::kMacroCall) {
    Value substitute;
    bool ok;
    std::string name = UpperAscii(MacroText(n->kids[0], f, &substitute, &ok));
    if (!ok) {
      out = std::move(substitute);
      return;
    }
    for (uint32_t i = 0; i < argc; ++i) {
      Eval(n->kids[i + 1], f, argv[i]);
      argv[i].MakeOwned();
    }
    {
      RefArgsScope refs(RefArgsMask(n));
      CallEntry(FunctionTable::Global().Resolve(name, t_context), name, argv, argc, out);
    }
    return StoreByRefArgs(n, f, argv, argc);
  }
  for (uint32_t i = 0; i < argc; ++i) {
    Eval(n->kids[i], f, argv[i]);
    if (argv[i].IsBorrowed() && LaterKidMayMove(n, i)) argv[i].MakeOwned();
  }
  {
    RefArgsScope refs(RefArgsMask(n));
    CallEntry(n->fn, n->name, argv, argc, out);
  }
  StoreByRefArgs(n, f, argv, argc);
}

void NoMethod(const std::string& message, const Value& obj, Value& out) {
  out = RaiseForSubstitute(MakeBaseError(kEgNoMethod, 1004, message, kErrCanSubstitute, {&obj}));
}

void EvalSend(const Node* n, const Frame* f, Value& out) {
  Value obj;
  Eval(n->kids[0], f, obj);
  uint32_t argc = static_cast<uint32_t>(n->kids.size() - 1);
  ArgBuffer args(argc);
  obj.MakeOwned();
  for (uint32_t i = 0; i < argc; ++i) {
    Eval(n->kids[i + 1], f, args.data()[i]);
    args.data()[i].MakeOwned();
  }
  if (obj.IsBlock() && n->name == "EVAL") {
    out = obj.Block()->Invoke(args.data(), argc);
    return;
  }
  if (obj.IsObject()) {
    ObjectRep* o = obj.Object();
    if (n->name.size() > 1 && n->name[0] == '_' && argc >= 1) {
      if (o->SetMember(std::string_view(n->name).substr(1), args.data()[0])) {
        out = args.data()[0];
        return;
      }
    } else if (o->GetMember(n->name, &out)) {
      return;
    }
  }
  NoMethod(n->name, obj, out);
}

// ---- Assignment ----------------------------------------------------------------------------

void ReadTarget(const Node* t, const Frame* f, Value& out) { Eval(t, f, out); }

void WriteTarget(const Node* t, const Frame* f, const Value& v) {
  switch (t->kind) {
    case NodeKind::kStatic: {
      Value owned = v;
      owned.MakeOwned();
      detail::ModuleCode& st = Statics(f);
      std::lock_guard<std::mutex> lock(st.statics_mu);
      st.statics[t->index].Swap(owned);
      return;
    }
    case NodeKind::kLocal:
      if (Value* slot = LocalSlot(t, f)) {
        *slot = v;
        slot->MakeOwned();
      }
      return;
    case NodeKind::kName:
      return AssignName(t, t->name, v);
    case NodeKind::kMemvar:
      return Thread().memvars.Assign(t->name, v);
    case NodeKind::kField:
      return WriteField(t, f, v);
    case NodeKind::kIndex: {
      Value base, idx;
      Eval(t->kids[0], f, base);
      Eval(t->kids[1], f, idx);
      return IndexWrite(base, idx, v);
    }
    case NodeKind::kSend: {
      Value obj;
      Eval(t->kids[0], f, obj);
      if (obj.IsObject() && obj.Object()->SetMember(t->name, v)) return;
      RaiseForSubstitute(
          MakeBaseError(kEgNoVarMethod, 1005, "_" + t->name, kErrCanSubstitute, {&obj}));
      return;
    }
    case NodeKind::kMacro: {
      Value substitute;
      bool ok;
      std::string text = MacroText(t->kids[0], f, &substitute, &ok);
      if (!ok) return;
      if (t->alias_mode == AliasMode::kNamed) return Thread().memvars.Assign(UpperAscii(text), v);
      // &name := v assigns the variable the text names (or the target the text compiles to).
      ExprPtr e = CompileExpr(text, t_context);
      if (e && e->root->kind == NodeKind::kName) return AssignName(nullptr, e->root->name, v);
      if (e && (e->root->kind == NodeKind::kField || e->root->kind == NodeKind::kMemvar ||
                e->root->kind == NodeKind::kIndex)) {
        Frame none{nullptr, 0, nullptr, e.get()};
        return WriteTarget(e->root, &none, v);
      }
      Value tv = Value::String(text);
      RaiseForSubstitute(MakeBaseError(kEgSyntax, 1449, "&", kErrCanSubstitute, {&tv}));
      return;
    }
    case NodeKind::kMacroName:
      return AssignName(nullptr, ComposedName(t, f), v);
    default:
      return;
  }
}

void EvalAssign(const Node* n, const Frame* f, Value& out) {
  Value v;
  Eval(n->kids[1], f, v);
  if (n->has_op) {
    Value cur;
    ReadTarget(n->kids[0], f, cur);
    ApplyBinary(n->op, cur, v, &out);
  } else {
    out = std::move(v);
  }
  out.MakeOwned();
  WriteTarget(n->kids[0], f, out);
}

void EvalIncDec(const Node* n, const Frame* f, Value& out) {
  Value cur;
  ReadTarget(n->kids[0], f, cur);
  Value next;
  Increment(cur, n->delta, &next);
  next.MakeOwned();
  WriteTarget(n->kids[0], f, next);
  out = n->prefix ? std::move(next) : std::move(cur);
}

// ---- The switch ----------------------------------------------------------------------------

bool Truth(const Node* n, const Frame* f) {
  Value c;
  Eval(n, f, c);
  if (!c.IsLogical()) ConditionError(c);
  return c.AsLogical();
}

void Eval(const Node* n, const Frame* f, Value& out) {
  switch (n->kind) {
    case NodeKind::kConst:
      out = n->value;
      return;
    case NodeKind::kLocal: {
      Value* slot = LocalSlot(n, f);
      if (slot)
        out = *slot;
      else
        out.Clear();
      return;
    }
    case NodeKind::kStatic: {
      detail::ModuleCode& st = Statics(f);
      std::lock_guard<std::mutex> lock(st.statics_mu);
      out = st.statics[n->index];
      return;
    }
    case NodeKind::kName:
      return ReadName(n, n->name, out);
    case NodeKind::kMemvar:
      while (true) {
        if (Value* v = Thread().memvars.Find(n->name)) {
          out = *v;
          return;
        }
        NoVariable(n->name);
      }
    case NodeKind::kField:
      return ReadField(n, f, out);
    case NodeKind::kAliasExpr:
      return EvalInArea(n, f, out);
    case NodeKind::kCall:
    case NodeKind::kMacroCall:
      return EvalCall(n, f, out);
    case NodeKind::kIif:
      return Eval(Truth(n->kids[0], f) ? n->kids[1] : n->kids[2], f, out);
    case NodeKind::kAnd:
      if (!Truth(n->kids[0], f)) {
        out = Value::Logical(false);
        return;
      }
      return Eval(n->kids[1], f, out);
    case NodeKind::kOr:
      if (Truth(n->kids[0], f)) {
        out = Value::Logical(true);
        return;
      }
      return Eval(n->kids[1], f, out);
    case NodeKind::kNot: {
      Value a;
      Eval(n->kids[0], f, a);
      return LogicalNot(a, &out);
    }
    case NodeKind::kNeg: {
      Value a;
      Eval(n->kids[0], f, a);
      return Negate(a, &out);
    }
    case NodeKind::kBinary: {
      Value a, b;
      Eval(n->kids[0], f, a);
      if (n->kids[1]->may_move) a.MakeOwned();  // a borrowed field may not survive a move
      Eval(n->kids[1], f, b);
      return ApplyBinary(n->op, a, b, &out);
    }
    case NodeKind::kAssign:
      return EvalAssign(n, f, out);
    case NodeKind::kIncDec:
      return EvalIncDec(n, f, out);
    case NodeKind::kIndex: {
      Value base, idx;
      Eval(n->kids[0], f, base);
      if (n->kids[1]->may_move) base.MakeOwned();
      Eval(n->kids[1], f, idx);
      return IndexRead(base, idx, out);
    }
    case NodeKind::kArray: {
      Value arr = Value::NewArray(n->kids.size());
      for (size_t i = 0; i < n->kids.size(); ++i) {
        Value v;
        Eval(n->kids[i], f, v);
        arr.Array().Set(i, std::move(v));
      }
      out = std::move(arr);
      return;
    }
    case NodeKind::kHash: {
      Value h = Value::NewHash();
      for (size_t i = 0; i + 1 < n->kids.size(); i += 2) {
        Value k, v;
        Eval(n->kids[i], f, k);
        k.MakeOwned();
        Eval(n->kids[i + 1], f, v);
        if (!HashRep::IsValidKey(k)) {
          BreakWith(MakeBaseError(kEgBound, 1133, "array assign", 0, {&h, &k, &v}));
        }
        h.Hash().Set(k, std::move(v));
      }
      out = std::move(h);
      return;
    }
    case NodeKind::kBlock: {
      auto* b = new MacroBlock(ExprPtr::Share(const_cast<CompiledExpr*>(f->owner)), n);
      RefPtr<BlockRep> ref = RefPtr<BlockRep>::Adopt(b);
      if (n->uses_outer) b->Capture(f);
      out = Value::FromBlock(std::move(ref));
      return;
    }
    case NodeKind::kList:
      for (const Node* k : n->kids) Eval(k, f, out);
      return;
    case NodeKind::kMacro: {
      Value substitute;
      bool ok;
      std::string text = MacroText(n->kids[0], f, &substitute, &ok);
      if (!ok) {
        out = std::move(substitute);
        return;
      }
      if (n->alias_mode == AliasMode::kNamed) {  // M->&name
        std::string name = UpperAscii(text);
        while (true) {
          if (Value* v = Thread().memvars.Find(name)) {
            out = *v;
            return;
          }
          NoVariable(name);
        }
      }
      out = MacroEval(text, t_context);
      return;
    }
    case NodeKind::kMacroName:
      return ReadName(nullptr, ComposedName(n, f), out);
    case NodeKind::kTextMacro:
      return ExpandTextMacro(n, out);
    case NodeKind::kSend:
      return EvalSend(n, f, out);
  }
}

// ---- Macro cache ---------------------------------------------------------------------------

ExprPtr CachedCompile(std::string_view text, CompileContext context, ErrorPtr* error) {
  thread_local std::unordered_map<std::string, ExprPtr> cache;
  std::string key;
  key.reserve(text.size() + 1);
  key.push_back(context == CompileContext::kClient ? 'c' : 't');
  key.append(text);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  ExprPtr e = CompileExpr(text, context, error);
  if (e) {
    if (cache.size() >= 256) cache.clear();
    cache.emplace(std::move(key), e);
  }
  return e;
}

Value EvaluateRoot(const CompiledExpr& expr) {
  CheckInterrupt(ExprCost(expr));
  ContextScope scope(expr.context, 0);
  Frame frame{nullptr, 0, nullptr, &expr};
  Value out;
  Eval(expr.root, &frame, out);
  return out;
}

}  // namespace

namespace detail {

CallScope::CallScope(CompileContext context, uint32_t pcount)
    : saved_(t_context), saved_pcount_(t_pcount) {
  // The nesting limit counts calls; the stack check covers calls whose native part (a driver
  // that evaluates a filter again, say) is deep.
  if (++t_depth > kMaxEvalDepth || base::StackNearlyExhausted()) {
    --t_depth;
    RaiseError(MakeError(kEgComplexity, 1999, "BASE", "eval", 0));
  }
  t_context = context;
  t_pcount = pcount;
}

CallScope::~CallScope() {
  t_context = saved_;
  t_pcount = saved_pcount_;
  --t_depth;
}

void EvalNode(const Node* n, const Frame* f, Value& out) { Eval(n, f, out); }
bool EvalCondition(const Node* n, const Frame* f) { return Truth(n, f); }
void AssignNode(const Node* target, const Frame* f, const Value& v) { WriteTarget(target, f, v); }

}  // namespace detail

int AreaHooks::AliasNumber(std::string_view alias) {
  const AreaHandle h = ByAlias(UpperAscii(alias));
  if (!h) return 0;
  const int previous = Select(h);
  const int number = Select(AreaHandle{});
  SelectNumber(previous);
  return number;
}

// ---- Public API ----------------------------------------------------------------------------

Value Evaluate(const CompiledExpr& expr) {
  Value v = EvaluateRoot(expr);
  v.MakeOwned();
  return v;
}

Value EvaluateBorrowed(const CompiledExpr& expr) { return EvaluateRoot(expr); }

std::string_view ExprText(const CompiledExpr& expr) noexcept { return expr.text; }
CompileContext ExprContext(const CompiledExpr& expr) noexcept { return expr.context; }

Value MacroEval(std::string_view text, CompileContext context) {
  ErrorPtr err;
  ExprPtr e = CachedCompile(text, context, &err);
  if (!e) return RaiseForSubstitute(err);
  return Evaluate(*e);
}

Value CompileBlock(std::string_view text, CompileContext context) {
  ErrorPtr err;
  ExprPtr e;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    e = CompileExpr(text, context, &err);
  } else {
    e = detail::CompileBlockBody(text, context, &err);
  }
  if (!e) return RaiseForSubstitute(err);
  return Evaluate(*e);
}

Value EvalBlock(const Value& block, const Value* args, uint32_t argc) {
  if (!block.IsBlock()) {
    Value out;
    NoMethod("EVAL", block, out);
    return out;
  }
  return block.Block()->Invoke(args, argc);
}

Value EvalReadBlock(const Value& block, const Value* args, uint32_t argc) {
  ReadOnlyEvalScope read;
  return EvalBlock(block, args, argc);
}

uint32_t CurrentParamCount() noexcept { return t_pcount; }

bool ArgPassedByRef(uint32_t i) noexcept { return i < 64 && (t_ref_args >> i) & 1; }

CompileContext CurrentContext() noexcept { return t_context; }

}  // namespace rilo::runtime

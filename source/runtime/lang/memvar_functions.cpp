// The memory-variable functions: __MVGET, __MVPUT, __MVEXIST, __MVPUBLIC, __MVPRIVATE,
// __MVRELEASE and MEMVARBLOCK. They see memory variables only, never fields.
//
// The established rules: a name that is not a text is BASE/3009 "Argument error" with no
// operation; __MVGET of a missing variable raises BASE/14/1003 (retry allowed); __MVPUT creates
// a private variable when none is visible and answers the value stored (NIL when none given);
// MEMVARBLOCK answers NIL for a name that is no variable, else a block that reads the variable
// when called without arguments and assigns its argument otherwise.
#include <string>

#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/names.h"
#include "runtime/lang/thread_state.h"

namespace rilo::runtime {

namespace {

// BASE/3009 with the call's arguments and an empty operation.
Value NameError(CallArgs a) {
  Value args = Value::NewArray();
  for (uint32_t i = 0; i < a.size(); ++i) args.Array().Append(a[i]);
  return RaiseForSubstitute(MakeError(kEgArg, 3009, "BASE", "", kErrCanSubstitute, std::move(args)));
}

std::string Name(const Value& v) {
  std::string_view s = v.Str();
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return UpperAscii(s);
}

// A memory-variable name as the compiler accepts it (so that it can go into a block's text).
bool IsName(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

Value FnMvGet(CallArgs a) {
  if (!a[0].IsString()) return NameError(a);
  const std::string name = Name(a[0]);
  for (;;) {
    if (Value* v = Thread().memvars.Find(name)) return *v;
    RaiseError(MakeError(kEgNoVar, 1003, "BASE", name, kErrCanRetry));
  }
}

Value FnMvPut(CallArgs a) {
  if (!a[0].IsString()) return NameError(a);
  Value v = a[1];
  v.MakeOwned();
  Thread().memvars.Assign(Name(a[0]), v);
  return v;
}

Value FnMvExist(CallArgs a) {
  return Value::Logical(a[0].IsString() && Thread().memvars.Find(Name(a[0])) != nullptr);
}

// __MVPUBLIC / __MVPRIVATE(name, ...): creates each named variable (arrays of names too).
template <bool kPublic>
Value FnMvDeclare(CallArgs a) {
  Memvars& m = Thread().memvars;
  auto declare = [&](const Value& v) {
    if (!v.IsString()) return;
    const std::string name = Name(v);
    if (kPublic) {
      if (!m.Find(name)) *m.Public(name) = Value::Logical(false);
    } else {
      *m.Private(name) = Value();
    }
  };
  for (uint32_t i = 0; i < a.size(); ++i) {
    if (a[i].IsArray()) {
      for (const Value& v : a[i].Array().items()) declare(v);
    } else {
      declare(a[i]);
    }
  }
  return Value();
}

Value FnMvRelease(CallArgs a) {
  for (uint32_t i = 0; i < a.size(); ++i)
    if (a[i].IsString()) Thread().memvars.Release(Name(a[i]));
  return Value();
}

Value FnMemvarBlock(CallArgs a) {
  if (!a[0].IsString()) return Value();
  const std::string name = Name(a[0]);
  if (!IsName(name) || !Thread().memvars.Find(name)) return Value();
  return CompileBlock("{|x| IIF(PCOUNT() == 0, M->" + name + ", M->" + name + " := x)}",
                      CompileContext::kTrusted);
}

}  // namespace

void RegisterMemvarFunctions(FunctionTable& table) {
  table.Register("__MVGET", FnMvGet);
  table.Register("__MVPUT", FnMvPut);
  table.Register("__MVEXIST", FnMvExist);
  table.Register("__MVPUBLIC", FnMvDeclare<true>);
  table.Register("__MVPRIVATE", FnMvDeclare<false>);
  table.Register("__MVRELEASE", FnMvRelease);
  table.Register("MEMVARBLOCK", FnMemvarBlock);
}

}  // namespace rilo::runtime

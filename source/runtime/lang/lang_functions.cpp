// Functions that belong to the language itself and are always in the global table: TYPE, SET,
// __SETCENTURY, ERRORBLOCK, ERRORNEW, BREAK, NETERR, PCOUNT, HB_SERIALIZE, HB_DESERIALIZE and
// the memory-variable functions (memvar_functions.cpp).
#include "runtime/item/serialize.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"

namespace rilo::runtime {

namespace {

Value ArgumentError(CallArgs a, int sub, std::string_view op) {
  Value args = Value::NewArray();
  for (uint32_t i = 0; i < a.size(); ++i) args.Array().Append(a[i]);
  return RaiseForSubstitute(MakeError(kEgArg, sub, "BASE", op, kErrCanSubstitute, std::move(args)));
}

// TYPE(cExpr): compiled in the context of the running code, so client text stays client text.
Value FnType(CallArgs a) {
  if (!a[0].IsString()) return ArgumentError(a, 1121, "TYPE");
  return Value::String(MacroType(a[0].Str(), CurrentContext()));
}

// SET(n [, value]): the old value; a second argument (even NIL for the NIL-able SETs) sets it.
Value FnSet(CallArgs a) {
  if (!a[0].IsNumeric()) return Value();
  int n = static_cast<int>(a[0].AsNumber());
  SetTable& sets = Thread().sets;
  if (a.size() < 2) return sets.Get(n);
  return sets.Set(n, a[1]);
}

// __SETCENTURY([lOn | "ON" | "OFF"]): the old flag.
Value FnSetCentury(CallArgs a) {
  SetTable& sets = Thread().sets;
  bool old = sets.century();
  const Value& v = a[0];
  if (v.IsLogical()) {
    sets.SetCentury(v.AsLogical());
  } else if (v.IsString()) {
    std::string_view s = v.Str();
    if (s.size() >= 2 && (s[0] == 'O' || s[0] == 'o')) {
      if (s[1] == 'N' || s[1] == 'n') sets.SetCentury(true);
      if (s[1] == 'F' || s[1] == 'f') sets.SetCentury(false);
    }
  }
  return Value::Logical(old);
}

Value FnErrorBlock(CallArgs a) {
  ThreadState& t = Thread();
  Value old = t.error_block;
  if (a[0].IsBlock()) t.error_block = a[0];
  return old;
}

// ERRORNEW(): an error object with the fresh values (severity 0, empty texts).
Value FnErrorNew(CallArgs) {
  ErrorPtr e = ErrorPtr::Adopt(new Error());
  e->severity = kSevWhoCares;
  return Value::FromObject(RefPtr<ObjectRep>::Adopt(e.Detach()));
}

Value FnBreak(CallArgs a) { Break(a[0]); }

Value FnNetErr(CallArgs a) {
  ThreadState& t = Thread();
  bool old = t.neterr;
  if (a[0].IsLogical()) t.neterr = a[0].AsLogical();
  return Value::Logical(old);
}

Value FnPCount(CallArgs) { return Value::Integer(CurrentParamCount()); }

// HB_SERIALIZE(x [, lNumSize | nFlags]).
Value FnSerialize(CallArgs a) {
  uint32_t flags = 0;
  if (a[1].IsLogical())
    flags = a[1].AsLogical() ? kSerializeNumSize : 0;
  else if (a[1].IsNumeric())
    flags = static_cast<uint32_t>(a[1].AsNumber());
  return Value::String(Serialize(a[0], flags));
}

// HB_DESERIALIZE(cData): the value, or NIL for a truncated or invalid buffer.
Value FnDeserialize(CallArgs a) {
  if (!a[0].IsString()) return Value();
  DeserializeOptions o;
  o.double_decimals = Thread().sets.decimals();
  Value v;
  Deserialize(a[0].Str(), &v, nullptr, o);
  return v;
}

// Rebuilds ERROR objects from their instance variables in storage order.
RefPtr<ObjectRep> MakeObject(std::string_view cls, std::vector<Value>& iv) {
  if (cls != "ERROR" || iv.size() != 12) return {};
  ErrorPtr e = ErrorPtr::Adopt(new Error());
  static constexpr const char* kMembers[] = {"CARGO",    "ARGS",    nullptr,     "DESCRIPTION",
                                             "FILENAME", "GENCODE", "OPERATION", "OSCODE",
                                             "SEVERITY", "SUBCODE", "SUBSYSTEM", "TRIES"};
  for (size_t i = 0; i < 12; ++i) {
    if (kMembers[i]) e->SetMember(kMembers[i], iv[i]);
  }
  if (iv[2].IsNumeric()) e->flags = static_cast<uint8_t>(iv[2].AsNumber()) & 7;
  return RefPtr<ObjectRep>::Adopt(e.Detach());
}

}  // namespace

void RegisterLanguageFunctions(FunctionTable& table) {
  table.Register("TYPE", FnType, kFnReserved);
  table.Register("SET", FnSet);
  table.Register("__SETCENTURY", FnSetCentury);
  table.Register("ERRORBLOCK", FnErrorBlock);
  table.Register("ERRORNEW", FnErrorNew);
  table.Register("BREAK", FnBreak);
  table.Register("NETERR", FnNetErr);
  table.Register("PCOUNT", FnPCount);
  table.Register("HB_SERIALIZE", FnSerialize);
  table.Register("HB_DESERIALIZE", FnDeserialize);
  SetSerializeObjectFactory(MakeObject);
  RegisterMemvarFunctions(table);
}

}  // namespace rilo::runtime

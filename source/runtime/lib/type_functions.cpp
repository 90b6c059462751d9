// Type functions: VALTYPE, EMPTY and the HB_IS* tests (TYPE belongs to the language layer).
#include "runtime/lib/lib_support.h"

namespace rilo::runtime::lib {

namespace {

// The view covers exactly one byte because c has no terminator; the answer is a one-character
// string.
Value FnValType(CallArgs a) {
  char c = a[0].TypeLetter();
  return Value::String(std::string_view(&c, 1));
}

// Decides emptiness by type, the single rule behind EMPTY(). The switch has no default, so a
// compiler that checks enum switches can point out a new ValueType that lacks a case here.
bool IsEmptyValue(const Value& v) {
  switch (v.type()) {
    case ValueType::kNil:
      return true;
    case ValueType::kLogical:
      return !v.AsLogical();
    case ValueType::kInteger:
      return v.AsInteger() == 0;
    case ValueType::kDouble:
      // Negative zero compares equal to 0.0 and is therefore empty; a NaN is not.
      return v.AsDoubleRaw() == 0.0;
    case ValueType::kString:
      // Leaves at the first byte that is not a blank, tab, CR or LF, so "" and " \t" are empty
      // while "0" or a NUL byte is not.
      for (char c : v.Str()) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
      }
      return true;
    case ValueType::kDate:
      return v.Julian() == 0;
    case ValueType::kTimestamp:
      // Both parts must be zero: a timestamp with day 0 and 1 millisecond is not empty.
      return v.Julian() == 0 && v.Millis() == 0;
    case ValueType::kArray:
      return v.Array().size() == 0;
    case ValueType::kHash:
      return v.Hash().size() == 0;
    case ValueType::kPointer:
      return v.AsPointer() == nullptr;
    // Blocks, symbols and objects have no empty state, whatever they contain.
    case ValueType::kBlock:
    case ValueType::kSymbol:
    case ValueType::kObject:
      return false;
  }
  // Reached only when the type matches none of the enumerators above; such a value counts as not
  // empty.
  return false;
}

Value FnEmpty(CallArgs a) { return Value::Logical(IsEmptyValue(a[0])); }

Value FnIsNil(CallArgs a) { return Value::Logical(a[0].IsNil()); }
Value FnIsString(CallArgs a) { return Value::Logical(a[0].IsString()); }
// Narrower than HB_ISSTRING: a memo string is refused here, so HB_ISCHAR and HB_ISMEMO cannot both
// be true for one value.
Value FnIsChar(CallArgs a) { return Value::Logical(a[0].IsString() && !a[0].IsMemo()); }
Value FnIsMemo(CallArgs a) { return Value::Logical(a[0].IsMemo()); }
Value FnIsNumeric(CallArgs a) { return Value::Logical(a[0].IsNumeric()); }
Value FnIsDate(CallArgs a) { return Value::Logical(a[0].IsDate()); }
Value FnIsTimestamp(CallArgs a) { return Value::Logical(a[0].IsTimestamp()); }
Value FnIsDateTime(CallArgs a) { return Value::Logical(a[0].IsDateOrTime()); }
Value FnIsLogical(CallArgs a) { return Value::Logical(a[0].IsLogical()); }
Value FnIsArray(CallArgs a) { return Value::Logical(a[0].IsArray()); }
Value FnIsHash(CallArgs a) { return Value::Logical(a[0].IsHash()); }
Value FnIsBlock(CallArgs a) { return Value::Logical(a[0].IsBlock()); }
Value FnIsObject(CallArgs a) { return Value::Logical(a[0].IsObject()); }
Value FnIsSymbol(CallArgs a) { return Value::Logical(a[0].IsSymbol()); }
Value FnIsPointer(CallArgs a) { return Value::Logical(a[0].IsPointer()); }
// What EVAL can run: a block or a symbol.
Value FnIsEvalItem(CallArgs a) { return Value::Logical(a[0].IsBlock() || a[0].IsSymbol()); }
// What a hash takes as a key: a number, string, date, timestamp or pointer.
Value FnIsHashKey(CallArgs a) { return Value::Logical(HashRep::IsValidKey(a[0])); }

// Binds each language-level name to its handler. Only VALTYPE and EMPTY carry kFnReserved; a new
// test needs a row here, or it stays unreachable from outside the anonymous namespace.
constexpr FunctionDef kTypeFunctions[] = {
    {"VALTYPE", FnValType, kFnReserved},
    {"EMPTY", FnEmpty, kFnReserved},
    {"HB_ISNIL", FnIsNil, 0},
    {"HB_ISSTRING", FnIsString, 0},
    {"HB_ISCHAR", FnIsChar, 0},
    {"HB_ISMEMO", FnIsMemo, 0},
    {"HB_ISNUMERIC", FnIsNumeric, 0},
    {"HB_ISDATE", FnIsDate, 0},
    {"HB_ISTIMESTAMP", FnIsTimestamp, 0},
    {"HB_ISDATETIME", FnIsDateTime, 0},
    {"HB_ISLOGICAL", FnIsLogical, 0},
    {"HB_ISARRAY", FnIsArray, 0},
    {"HB_ISHASH", FnIsHash, 0},
    {"HB_ISBLOCK", FnIsBlock, 0},
    {"HB_ISEVALITEM", FnIsEvalItem, 0},
    {"HB_ISHASHKEY", FnIsHashKey, 0},
    {"HB_ISOBJECT", FnIsObject, 0},
    {"HB_ISSYMBOL", FnIsSymbol, 0},
    {"HB_ISPOINTER", FnIsPointer, 0},
};

}  // namespace

void RegisterTypeFunctions(FunctionTable& table) { RegisterAll(table, kTypeFunctions); }

}  // namespace rilo::runtime::lib

// Conversion functions: STR, STRZERO, VAL, TRANSFORM, HB_NTOS, HB_VALTOSTR, HB_VALTOEXP,
// DESCEND; and the value text forms other layers use.
#include <algorithm>
#include <cstdio>

#include "runtime/item/date_format.h"
#include "runtime/item/num_format.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/lib_support.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/lib/transform.h"

namespace rilo::runtime::lib {

namespace {

using item::NumItem;

// Nesting beyond which HB_VALTOEXP stops descending (recursive arrays would never end).
constexpr int kMaxExpDepth = 64;

// STR-like text with the optional width and decimals arguments; false on bad arguments.  A
// width or decimals that is passed must be a number: an explicit NIL is an argument error.
bool StrText(const CallArgs& a, std::string* out) {
  // The type checks come before ToNum() and the formatters, so those see only numbers; on false
  // *out is left untouched and the caller raises the error with its own sub code.
  if (!a[0].IsNumeric()) return false;
  if ((a.size() > 1 && !a[1].IsNumeric()) || (a.size() > 2 && !a[2].IsNumeric())) return false;
  NumItem n = ToNum(a[0]);
  // Past the checks the argument count alone picks the form: one argument leaves the layout to the
  // number itself, two pass a width, three a width and decimals.
  if (a.size() < 2) {
    *out = item::FormatStr(n);
  } else if (a.size() < 3) {
    *out = item::FormatStrWidth(n, static_cast<int>(IntArg(a[1], 10)));
  } else {
    *out = item::FormatStr(n, static_cast<int>(IntArg(a[1], 10)), static_cast<int>(IntArg(a[2], 0)));
  }
  return true;
}

// A width that would make a text beyond the string bound: the string overflow error (its
// substitute in *out).
bool WidthFits(const CallArgs& a, int sub_code, Value* out) {
  // A negative width is clamped to 0 before the cast, since -1 as unsigned would be the largest
  // 64-bit value and look like an overflow. A width that is no number counts as 0 here, which
  // leaves the type error to StrText().
  const uint64_t width = a[1].IsNumeric() ? static_cast<uint64_t>(std::max<int64_t>(
                                                IntArg(a[1], 0), 0))
                                          : 0;
  return StringFits(a, width, sub_code, out);
}

Value FnStr(CallArgs a) {
  std::string s;
  Value overflow;
  // The width is tested as a 64-bit value before StrText() narrows it to int: 4294967306 would
  // otherwise wrap to 10 and pass as an ordinary width.
  if (!WidthFits(a, 1099, &overflow)) return overflow;
  if (!StrText(a, &s)) return ArgError(a, 1099);
  return Value::String(s);
}

// STRZERO(): STR with the leading blanks as zeros; called with no argument at all it answers NIL.
Value FnStrZero(CallArgs a) {
  if (a.size() == 0) return Value();
  std::string s;
  Value overflow;
  // Same order as in FnStr(): overflow first, then the argument types, both under sub code 6003.
  // The zeros go in last, on the finished text.
  if (!WidthFits(a, 6003, &overflow)) return overflow;
  if (!StrText(a, &s)) return ArgError(a, 6003);
  return Value::String(item::ZeroPad(s));
}

Value FnNtos(CallArgs a) {
  // Unlike STR(), a value that is no number gives an empty string and raises nothing.
  if (!a[0].IsNumeric()) return Value::String("");
  return Value::String(item::FormatNtos(ToNum(a[0])));
}

Value FnVal(CallArgs a) {
  if (!a[0].IsString()) return ArgError(a, 1098);
  return FromNum(item::ParseVal(a[0].Str()));
}

// HB_VAL(s [, width]): VAL() with the given display width.
Value FnHbVal(CallArgs a) {
  if (!a[0].IsString()) return ArgError(a, 1098);
  item::NumItem n = item::ParseVal(a[0].Str());
  // Only the width changes, not the parsed value. A missing, zero or negative width keeps the one
  // from ParseVal(); larger ones are capped at 90, compared in 64 bits so that the narrowing to
  // int cannot wrap.
  if (a[1].IsNumeric() && IntArg(a[1], 0) > 0) n.width = static_cast<int>(std::min<int64_t>(IntArg(a[1], 0), 90));
  return FromNum(n);
}

// LENNUM(n): the length of the number's STR() text without its leading blanks; 0 for anything
// that is no number.
Value FnLenNum(CallArgs a) {
  if (!a[0].IsNumeric()) return Value::Integer(0, 10);
  // Uses the same formatter as HB_NTOS(), so for a number the result is the length of that
  // function's text.
  return Value::Integer(static_cast<int64_t>(item::FormatNtos(ToNum(a[0])).size()), 10);
}

Value FnTransform(CallArgs a) {
  const Value& v = a[0];
  // The picture is checked before the value: NIL counts as an empty picture, any other non-string
  // raises 1122 whatever the value is.
  if (!(a[1].IsNil() || a[1].IsString())) return ArgError(a, 1122);
  std::string_view pic = a[1].IsString() ? a[1].Str() : std::string_view();
  PictureContext ctx = ThreadPictureContext();
  if (v.IsString()) return Value::String(TransformString(v.Str(), pic, ctx));
  if (v.IsNumeric()) return Value::String(TransformNumber(ToNum(v), pic, ctx));
  if (v.IsLogical()) return Value::String(TransformLogical(v.AsLogical(), pic));
  if (v.IsDate()) return Value::String(TransformDate(v.Julian(), pic, ctx));
  if (v.IsTimestamp()) return Value::String(TransformTimestamp(v.Julian(), v.Millis(), pic, ctx));
  // NIL, arrays, hashes, blocks, symbols, pointers and objects end here, with the same sub code as
  // a bad picture.
  return ArgError(a, 1122);
}

// The two differ most on strings and containers: the string abc stays bare here but is quoted by
// HB_VALTOEXP(), and an array is empty text here but is written out element by element there.
Value FnValToStr(CallArgs a) { return Value::String(ValueToText(a[0])); }
Value FnValToExp(CallArgs a) { return Value::String(ValueToExp(a[0])); }

Value FnDescend(CallArgs a) {
  const Value& v = a[0];
  if (v.IsString()) {
    std::string out(v.Str());
    // Each byte b becomes 256 - b, so 'A' (65) gives 191 and 'B' (66) gives 190, which reverses
    // their order. Byte 0 wraps back to 0. Applying the function twice restores the text.
    for (char& c : out) c = static_cast<char>(static_cast<uint8_t>(256 - static_cast<uint8_t>(c)));
    return Value::String(out);
  }
  if (v.IsNumeric()) return DecimalsResult(-v.AsNumber());
  // Later dates give smaller numbers: day 2460000 becomes 2771808, day 2460001 becomes 2771807.
  if (v.IsDate()) return Value::Integer(5231808 - int64_t{v.Julian()}, 10);  // not timestamps: NIL
  if (v.IsLogical()) return Value::Logical(!v.AsLogical());
  return Value();
}

// Lowercase hexadecimal without padding, so null is "0x0". The prefix, 16 digits and the
// terminator need 19 bytes of the buffer.
std::string PointerText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// Scans the text once, then picks the delimiters: control characters force the escaped e"..."
// form, double quotes alone select single quotes, both kinds select square brackets, and
// everything else gets double quotes.
std::string StringLiteral(std::string_view s) {
  bool control = false, dq = false, sq = false;
  for (char c : s) {
    uint8_t b = static_cast<uint8_t>(c);
    // The unsigned copy keeps bytes from 128 up from comparing as negative and passing for control
    // characters. A tab alone does not force the escaped form, though it is written as \t once
    // another control character does.
    if (b < 32 && c != '\t') control = true;
    if (c == '"') dq = true;
    if (c == '\'') sq = true;
  }
  std::string out;
  if (control) {
    out = "e\"";
    for (char c : s) {
      uint8_t b = static_cast<uint8_t>(c);
      switch (c) {
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          if (b < 32) {
            char buf[8];
            // Three octal digits are written even for small values, so a digit that follows stays
            // separate: byte 1 and then '2' gives \0012.
            std::snprintf(buf, sizeof buf, "\\%03o", b);
            out += buf;
          } else {
            out.push_back(c);
          }
      }
    }
    out.push_back('"');
    return out;
  }
  char open = '"', close = '"';
  if (dq && !sq) {
    open = close = '\'';
  } else if (dq && sq) {
    open = '[';
    close = ']';
  }
  out.push_back(open);
  out.append(s);
  out.push_back(close);
  return out;
}

// Appends to one shared string and recurses with depth + 1 for array elements, hash keys and hash
// values; ValueToExp() starts it at depth 0.
void AppendExp(const Value& v, int depth, std::string* out) {
  switch (v.type()) {
    case ValueType::kNil:
      *out += "NIL";
      return;
    case ValueType::kLogical:
      *out += v.AsLogical() ? ".T." : ".F.";
      return;
    case ValueType::kInteger:
    case ValueType::kDouble:
      // The STR() text without its leading blanks: asterisks when the value outgrows its width.
      *out += item::FormatNtos(ToNum(v));
      return;
    case ValueType::kString:
      *out += StringLiteral(v.Str());
      return;
    case ValueType::kDate: {
      std::string d = item::Dtos(v.Julian());
      *out += "0d";
      *out += v.Julian() == 0 ? "00000000" : d;
      return;
    }
    case ValueType::kTimestamp:
      *out += item::TimestampLiteral(v.Julian(), v.Millis());
      return;
    case ValueType::kArray: {
      // Depths 0 to 63 are opened and an array at depth 64 becomes {...}, so an array that
      // contains itself still ends.
      if (depth >= kMaxExpDepth) {
        *out += "{...}";
        return;
      }
      const ArrayRep& arr = v.Array();
      out->push_back('{');
      for (size_t i = 0; i < arr.size(); ++i) {
        if (i) *out += ", ";
        AppendExp(arr[i], depth + 1, out);
      }
      out->push_back('}');
      return;
    }
    case ValueType::kHash: {
      const HashRep& h = v.Hash();
      // Tested before the depth limit, so an empty hash prints as {=>} at any level, while an
      // empty array at the limit prints as {...}.
      if (h.size() == 0) {
        *out += "{=>}";
        return;
      }
      if (depth >= kMaxExpDepth) {
        *out += "{...}";
        return;
      }
      out->push_back('{');
      for (size_t i = 0; i < h.size(); ++i) {
        if (i) *out += ", ";
        AppendExp(h.KeyAt(i), depth + 1, out);
        *out += "=>";
        AppendExp(h.ValueAt(i), depth + 1, out);
      }
      out->push_back('}');
      return;
    }
    case ValueType::kBlock: {
      // A null block and one without source text both get the placeholder.
      std::string_view src = v.Block() ? v.Block()->SourceText() : std::string_view();
      *out += src.empty() ? std::string_view("{|| ... }") : src;
      return;
    }
    case ValueType::kSymbol:
      *out += "@" + v.Sym().name() + "()";
      return;
    case ValueType::kPointer:
      *out += PointerText(v.AsPointer());
      return;
    case ValueType::kObject:
      *out += "{...}";
      return;
  }
}

// The functions above have internal linkage; a row here is what makes one reachable by name.
constexpr FunctionDef kConvFunctions[] = {
    {"STR", FnStr, kFnReserved},
    {"STRZERO", FnStrZero, 0},
    {"HB_NTOS", FnNtos, 0},
    {"VAL", FnVal, kFnReserved},
    {"HB_VAL", FnHbVal, 0},
    {"LENNUM", FnLenNum, 0},
    {"TRANSFORM", FnTransform, kFnReserved},
    {"HB_VALTOSTR", FnValToStr, 0},
    {"HB_VALTOEXP", FnValToExp, 0},
    {"DESCEND", FnDescend, 0},
};

}  // namespace

// The display form of a value. Numbers and dates follow the settings of the calling thread, so the
// same value can read differently on another thread.
std::string ValueToText(const Value& v) {
  switch (v.type()) {
    case ValueType::kNil:
      return "NIL";
    case ValueType::kLogical:
      return v.AsLogical() ? ".T." : ".F.";
    case ValueType::kInteger:
    case ValueType::kDouble: {
      const SetTable& s = Thread().sets;
      // With the fixed setting on, the thread's decimals replace the number's own.
      return s.fixed() ? item::FormatFixed(ToNum(v), s.decimals()) : item::FormatStr(ToNum(v));
    }
    case ValueType::kString:
      return std::string(v.Str());
    case ValueType::kDate:
      return DateText(v.Julian());
    case ValueType::kTimestamp:
      return TimestampText(v.Julian(), v.Millis());
    case ValueType::kSymbol:
      return "@" + v.Sym().name() + "()";
    case ValueType::kPointer:
      return PointerText(v.AsPointer());
    // Containers, blocks and objects have no display text; ValueToExp() is the one that describes
    // them.
    case ValueType::kArray:
    case ValueType::kHash:
    case ValueType::kBlock:
    case ValueType::kObject:
      return std::string();
  }
  return std::string();
}

std::string ValueToExp(const Value& v) {
  std::string out;
  AppendExp(v, 0, &out);
  return out;
}

void RegisterConvFunctions(FunctionTable& table) { RegisterAll(table, kConvFunctions); }

}  // namespace rilo::runtime::lib

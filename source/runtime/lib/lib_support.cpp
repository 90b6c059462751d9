#include "runtime/lib/lib_support.h"

#include <cmath>
#include <limits>

#include "runtime/item/date_format.h"
#include "runtime/lang/thread_state.h"

namespace rilo::runtime::lib {

namespace {

Value ArgsArray(const CallArgs& args) {
  Value arr = Value::NewArray(0);
  for (uint32_t i = 0; i < args.size(); ++i) arr.Array().Append(args[i]);
  return arr;
}

std::string_view CalledName(const CallArgs& args, std::string_view op) {
  if (!op.empty()) return op;
  return args.entry() ? std::string_view(args.entry()->name) : std::string_view();
}

char ThreadUpper(char c) { return static_cast<char>(UpperByte(static_cast<uint8_t>(c))); }

}  // namespace

Value ArgError(const CallArgs& args, int sub_code, std::string_view op) {
  return RaiseForSubstitute(MakeError(kEgArg, sub_code, "BASE", CalledName(args, op),
                                      kErrCanSubstitute, ArgsArray(args)));
}

Value BaseError(const CallArgs& args, int gen_code, int sub_code, std::string_view op) {
  return RaiseForSubstitute(MakeError(gen_code, sub_code, "BASE", CalledName(args, op),
                                      kErrCanSubstitute, ArgsArray(args)));
}

bool StringFits(const CallArgs& args, size_t n, int sub_code, Value* substitute) {
  if (n <= kMaxStringBytes) return true;
  *substitute = BaseError(args, kEgStrOverflow, sub_code, {});
  return false;
}

item::NumItem ToNum(const Value& v) {
  if (v.IsDouble()) return item::NumItem::Dbl(v.AsDoubleRaw(), v.width(), v.decimals());
  if (v.IsInteger()) {
    return item::NumItem::Int(v.AsInteger(), v.width() > 0 ? v.width() : 10);
  }
  return item::NumItem::Int(0);
}

Value FromNum(const item::NumItem& n) {
  if (n.is_double) return Value::Double(n.d, n.width, n.dec);
  return Value::Integer(n.i, n.width);
}

int64_t IntArg(const Value& v, int64_t fallback) {
  if (v.IsInteger()) return v.AsInteger();
  if (v.IsDouble()) {
    double d = v.AsDoubleRaw();
    if (!std::isfinite(d)) return fallback;
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return fallback;
}

Value DecimalsResult(double d) {
  return Value::Double(d, item::DoubleDefaultWidth(d), Thread().sets.decimals());
}

PictureContext ThreadPictureContext() {
  const SetTable& s = Thread().sets;
  PictureContext ctx;
  ctx.date_format = s.date_format();
  ctx.time_format = s.time_format();
  ctx.fixed = s.fixed();
  ctx.decimals = s.decimals();
  ctx.upper = &ThreadUpper;
  return ctx;
}

const cdp::Codepage& ThreadCodepage() { return CurrentCodepage(); }

std::string DateText(int64_t julian) {
  return item::FormatDate(julian, Thread().sets.date_format());
}

std::string TimestampText(int64_t julian, int64_t ms) {
  return DateText(julian) + " " + item::FormatTime(ms, Thread().sets.time_format());
}

}  // namespace rilo::runtime::lib

/*
 * Turns call arguments into the plain values that the standard functions work with, and builds
 * their errors, texts and scan tests. An error gathers the call's name and arguments and goes
 * through RaiseForSubstitute; the value that comes back stands in for the function's result.
 * Formatting helpers read the calling thread's SET table on each call, so a changed setting shows
 * in the next result. A scan takes its bounds from Range and then tests items with ScanEqual.
 */
#include "runtime/lib/lib_support.h"

#include <cmath>
#include <limits>

#include "runtime/base/memory_room.h"
#include "runtime/item/date_format.h"
#include "runtime/lang/thread_state.h"

namespace rilo::runtime::lib {

namespace {

Value ArgsArray(const CallArgs& args) {
  Value arr = Value::NewArray(0);
  for (uint32_t i = 0; i < args.size(); ++i) arr.Array().Append(args[i]);
  return arr;
}

// An explicit op wins over the name in the function table; without either, the operation is empty.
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
  // A length above the cap is an overflow error; one within it that memory has no room for is a
  // memory error. The substitute is written only when the answer is false.
  if (n <= kMaxStringBytes && base::MemoryRoomFor(n)) return true;
  *substitute = BaseError(args, n <= kMaxStringBytes ? kEgMem : kEgStrOverflow, sub_code, {});
  return false;
}

item::NumItem ToNum(const Value& v) {
  if (v.IsDouble()) return item::NumItem::Dbl(v.AsDoubleRaw(), v.width(), v.decimals());
  if (v.IsInteger()) {
    // An integer without a positive width gets width 10. Values that are not numeric end up as 0
    // below.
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
    // Converting a double beyond the int64_t range is undefined, so values are clamped just short
    // of the limit, about 9.22e18.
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

// [start, start+count) as 0-based bounds, clipped to size.
void Range(const Value& start, const Value& count, size_t size, size_t* from, size_t* to) {
  int64_t s = start.IsNumeric() ? IntArg(start, 1) : 1;
  if (s == 0) s = 1;
  *from = s < 0 ? size : static_cast<size_t>(s - 1);
  // Clipping the start first keeps size - *from from wrapping below. With size 10, start 4 and
  // count 3 give 3 and 6; start 20 gives the empty range 10 to 10.
  if (*from > size) *from = size;
  *to = size;
  if (count.IsNumeric()) {
    int64_t c = IntArg(count, 0);
    if (c >= 0 && static_cast<uint64_t>(c) < size - *from) *to = *from + static_cast<size_t>(c);
  }
}

// The "=" test ASCAN uses: strings by the SET EXACT rules, numbers by value, dates by day.
bool ScanEqual(const Value& x, const Value& y, bool exact) {
  if (x.IsString() && y.IsString()) {
    std::string_view l = x.Str(), r = y.Str();
    if (exact) {
      while (!l.empty() && l.back() == ' ') l.remove_suffix(1);
      while (!r.empty() && r.back() == ' ') r.remove_suffix(1);
      return l == r;
    }
    // Without exact, y only has to begin x: "ABC" matches "AB", but "AB" does not match "ABC", and
    // an empty y matches every string.
    if (r.empty()) return true;
    return l.size() >= r.size() && l.substr(0, r.size()) == r;
  }
  if (x.IsNumeric() && y.IsNumeric()) return x.AsNumber() == y.AsNumber();
  if (x.IsDateOrTime() && y.IsDateOrTime()) return x.Julian() == y.Julian();
  if (x.IsLogical() && y.IsLogical()) return x.AsLogical() == y.AsLogical();
  if (x.IsNil() && y.IsNil()) return true;
  if (x.type() == y.type() && (x.IsArray() || x.IsHash() || x.IsBlock() || x.IsObject())) {
    // Two separate arrays with equal contents do not match.
    return x.Identity() == y.Identity();
  }
  return false;
}

}  // namespace rilo::runtime::lib

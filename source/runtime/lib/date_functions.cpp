// Date and time functions: DATE, TIME, SECONDS, DTOS/STOD, DTOC/CTOD, YEAR..DOW, CDOW/CMONTH,
// ELAPTIME, SECS, TSTRING, AMPM, DAYS and the timestamp family (HB_DATETIME, HB_DTOT, HB_TTOS, HB_STOT, ...).
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "runtime/item/date_format.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/lib_support.h"

namespace rilo::runtime::lib {

namespace {

using item::kMsPerDay;

// The local date and time now.
void Now(int64_t* julian, int64_t* ms) {
  // One clock reading supplies both the day and the time, so they agree even when the call falls
  // at midnight.
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  struct tm lt;
  // localtime_r() fills the caller's own structure, where localtime() would share a static one
  // between threads. Its years count from 1900 and its months from 0, hence the corrections below.
  localtime_r(&secs, &lt);
  *julian = item::JulianFromYmd(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
  *ms = ((int64_t{lt.tm_hour} * 60 + lt.tm_min) * 60 + lt.tm_sec) * 1000 + tv.tv_usec / 1000;
}

bool IsDateTime(const Value& v) { return v.IsDate() || v.IsTimestamp(); }

Value Date(int64_t j) { return Value::Date(static_cast<int32_t>(j)); }
// Both parts are narrowed to 32 bits without a check, so a caller with computed values must bound
// them first, as FnDtot() does for the time and FnNtot() for the day.
Value Stamp(int64_t j, int64_t ms) {
  return Value::Timestamp(static_cast<int32_t>(j), static_cast<int32_t>(ms));
}

Value FnDate(CallArgs) {
  int64_t j, ms;
  Now(&j, &ms);
  return Date(j);
}

Value FnTime(CallArgs) {
  int64_t j, ms;
  Now(&j, &ms);
  return Value::String(item::FormatTime(ms, "hh:mm:ss"));
}

Value FnSeconds(CallArgs) {
  int64_t j, ms;
  Now(&j, &ms);
  // Seconds since local midnight with the milliseconds as fraction: 01:00:00.250 gives 3600.25.
  return Value::Double(static_cast<double>(ms) / 1000.0, 0, 2);
}

Value FnMilliseconds(CallArgs) {
  int64_t j, ms;
  Now(&j, &ms);
  // Day number and time of day joined into one 64-bit count. It is built from local time, so a
  // daylight saving change or a clock adjustment makes it jump.
  return Value::Integer(j * kMsPerDay + ms, 20);
}

Value FnDtos(CallArgs a) {
  if (!IsDateTime(a[0])) return ArgError(a, 1120);
  // Only the day part is used, so a timestamp gives the same text as its date.
  return Value::String(item::Dtos(a[0].Julian()));
}

Value FnStod(CallArgs a) {
  // A value that is no string gives the empty date, whereas CTOD() raises an error for it.
  if (!a[0].IsString()) return Date(0);
  return Date(item::Stod(a[0].Str()));
}

Value FnDtoc(CallArgs a) {
  if (!IsDateTime(a[0])) return ArgError(a, 1118);
  return Value::String(DateText(a[0].Julian()));
}

Value FnCtod(CallArgs a) {
  if (!a[0].IsString()) return ArgError(a, 1119);
  const SetTable& s = Thread().sets;
  // The text is read by the date format and epoch of the calling thread, so the same text can give
  // another date under other settings.
  return Date(item::ParseDate(a[0].Str(), s.date_format(), s.epoch()));
}

// From here to FnCDow() the functions accept dates and timestamps alike and read only the day.
// Each raises its own sub code for other types, from 1112 for YEAR() to 1117 for CDOW().
Value FnYear(CallArgs a) {
  if (!IsDateTime(a[0])) return ArgError(a, 1112);
  return Value::Integer(item::YmdFromJulian(a[0].Julian()).year, 5);
}

Value FnMonth(CallArgs a) {
  if (!IsDateTime(a[0])) return ArgError(a, 1113);
  return Value::Integer(item::YmdFromJulian(a[0].Julian()).month, 3);
}

Value FnDay(CallArgs a) {
  if (!IsDateTime(a[0])) return ArgError(a, 1114);
  return Value::Integer(item::YmdFromJulian(a[0].Julian()).day, 3);
}

Value FnDow(CallArgs a) {
  if (!IsDateTime(a[0])) return ArgError(a, 1115);
  return Value::Integer(item::DayOfWeek(a[0].Julian()), 3);
}

Value FnCMonth(CallArgs a) {
  if (!IsDateTime(a[0])) return ArgError(a, 1116);
  return Value::String(item::MonthName(item::YmdFromJulian(a[0].Julian()).month));
}

Value FnCDow(CallArgs a) {
  if (!IsDateTime(a[0])) return ArgError(a, 1117);
  return Value::String(item::DayName(item::DayOfWeek(a[0].Julian())));
}

// The seconds of a clock text "hh:mm:ss": each part is VAL() of its two characters at offsets
// 0, 3 and 6 (blanks first, then digits up to the first other character), so "1:2:3" is 1 h.
int64_t ClockSeconds(std::string_view s) {
  // The separators are not checked and no part is limited to its usual range. A part that starts
  // beyond the end of the text is 0: "12" is 43200, and in "1:2:3" the minutes are read from ":3",
  // where the colon stops the digits at once.
  auto two = [&](size_t at) -> int64_t {
    int64_t v = 0;
    size_t i = at;
    const size_t end = std::min(at + 2, s.size());
    while (i < end && s[i] == ' ') ++i;
    for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  return two(0) * 3600 + two(3) * 60 + two(6);
}

// SECS(clock text): its seconds (without the 24-hour wrap: "25:00:00" is 90000).
Value FnSecs(CallArgs a) {
  return Value::Integer(a[0].IsString() ? ClockSeconds(a[0].Str()) : 0, 10);
}

// TSTRING(seconds): "hh:mm:ss" of the seconds within a day; each part is written as two digits
// of its truncated value, so a negative count shows the digits below '0' ("00:00:0/" for -1).
Value FnTString(CallArgs a) {
  const int64_t n = IntArg(a[0], 0);
  // The hours wrap at 24, so 90061 seconds (25 h 1 min 1 s) gives "01:01:01". Division and
  // remainder truncate toward zero, so negative input yields parts that are zero or negative.
  const int64_t parts[3] = {(n / 3600) % 24, (n / 60) % 60, n % 60};
  std::string out;
  for (int64_t p : parts) {
    if (!out.empty()) out.push_back(':');
    out.push_back(static_cast<char>('0' + p / 10));
    out.push_back(static_cast<char>('0' + p % 10));
  }
  return Value::String(out);
}

// AMPM(clock text): the hour (VAL of the first two characters) on a 12-hour clock and " am" or
// " pm" appended.  Hours 0 and 24 become "12" (am), hours above 12 lose 12 (written in two
// columns, blank-padded); the rest of the text stays as given.
Value FnAmPm(CallArgs a) {
  // A value that is no string is treated as empty text, which has hour 0 and so comes out as "12
  // am".
  std::string s(a[0].IsString() ? a[0].Str() : std::string_view());
  int64_t h = 0;
  {
    size_t i = 0;
    const size_t end = std::min<size_t>(2, s.size());
    while (i < end && s[i] == ' ') ++i;
    for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) h = h * 10 + (s[i] - '0');
  }
  // Decided on the 24-hour value, before 12 is taken off below; hour 12 itself stays as written
  // and is pm.
  bool am = h < 12;
  if (h == 0 || h == 24) {
    // A text such as "0" has no second column yet; it is widened so that both digits can be
    // stored.
    if (s.size() < 2) s.resize(2, ' ');
    s[0] = '1';
    s[1] = '2';
    am = true;
  } else if (h > 12) {
    // An hour above 12 was read from two digits, so both columns exist. "13:05" becomes " 1:05 pm"
    // and "23:10" becomes "11:10 pm".
    h -= 12;
    s[0] = h >= 10 ? static_cast<char>('0' + h / 10) : ' ';
    s[1] = static_cast<char>('0' + h % 10);
  }
  return Value::String(s + (am ? " am" : " pm"));
}

Value FnElapTime(CallArgs a) {
  if (!a[0].IsString() || !a[1].IsString()) return Value::String("");
  int64_t d = ClockSeconds(a[1].Str()) - ClockSeconds(a[0].Str());
  // An end before the start is taken as past midnight: from "23:00:00" to "01:00:00" is -79200,
  // plus 86400 gives 7200, shown as "02:00:00".
  if (d < 0) d += 86400;
  return Value::String(item::FormatTime(d * 1000, "hh:mm:ss"));
}

Value FnDays(CallArgs a) {
  if (!a[0].IsNumeric()) return Value::Integer(0);
  // Whole days only, the fraction is dropped: 90000 seconds is 1 day.
  return Value::Integer(IntArg(Value::Double(a[0].AsNumber() / 86400.0, 0, 0), 0));
}

// ---- timestamps

Value FnDateTime(CallArgs a) {
  // Without arguments the result is the current time; otherwise it is built from year, month, day,
  // hour, minute, second and millisecond, where month and day fall back to 1 and the others to 0.
  if (a.size() == 0) {
    int64_t j, ms;
    Now(&j, &ms);
    return Stamp(j, ms);
  }
  int64_t j =
      item::JulianFromYmd(static_cast<int>(IntArg(a[0], 0)), static_cast<int>(IntArg(a[1], 1)),
                          static_cast<int>(IntArg(a[2], 1)));
  double secs = a[5].IsNumeric() ? a[5].AsNumber() : 0.0;
  // Only the seconds may carry a fraction, rounded to the millisecond: 1 h, 30 min, 2.5 s and 10
  // ms make 5402510.
  int64_t ms = (IntArg(a[3], 0) * 60 + IntArg(a[4], 0)) * 60000 +
               static_cast<int64_t>(std::llround(secs * 1000.0)) + IntArg(a[6], 0);
  // A time outside the day becomes midnight of the same date; nothing carries over, so hour 24
  // does not move to the next day.
  if (ms < 0 || ms >= kMsPerDay) ms = 0;
  return Stamp(j, ms);
}

Value FnDtot(CallArgs a) {
  if (!IsDateTime(a[0])) return ArgError(a, 3012);
  // The time comes from the second argument alone: a timestamp passed without one loses its own
  // time and becomes midnight.
  int64_t ms = 0;
  if (a[1].IsString()) {
    int64_t t = item::ParseTime(a[1].Str());
    // ParseTime() signals a text it cannot use with a negative result, which also becomes
    // midnight.
    ms = t < 0 ? 0 : t;
  } else if (a[1].IsNumeric()) {
    // Seconds are kept as milliseconds even outside the day; such a time shows as midnight.
    const double t = std::round(a[1].AsNumber() * 1000.0);
    // The bound is tested while the value is still a double, because converting a NaN, an infinity
    // or a too large value to an integer is undefined. It also keeps the result within the 32 bits
    // of Stamp().
    ms = std::isfinite(t) && std::fabs(t) < 2147483647.0 ? static_cast<int64_t>(t) : 0;
  }
  return Stamp(a[0].Julian(), ms);
}

Value FnTtod(CallArgs a) {
  if (!IsDateTime(a[0])) return ArgError(a, 3012);
  return Date(a[0].Julian());
}

Value FnTtos(CallArgs a) {
  if (!IsDateTime(a[0])) return ArgError(a, 3012);
  return Value::String(item::Ttos(a[0].Julian(), a[0].Millis()));
}

Value FnStot(CallArgs a) {
  if (!a[0].IsString()) return Stamp(0, 0);
  int64_t j, ms;
  item::Stot(a[0].Str(), &j, &ms);
  return Stamp(j, ms);
}

Value FnTtoc(CallArgs a) {
  if (!IsDateTime(a[0])) return ArgError(a, 3012);
  const SetTable& s = Thread().sets;
  // A format that is no string falls back to the thread's setting. An empty time format leaves the
  // time out, and the blank is added only when there is date text before it.
  std::string_view df = a[1].IsString() ? a[1].Str() : s.date_format();
  std::string_view tf = a[2].IsString() ? a[2].Str() : s.time_format();
  std::string out = item::FormatDate(a[0].Julian(), df);
  if (!tf.empty()) {
    if (!out.empty()) out.push_back(' ');
    out += item::FormatTime(a[0].Millis(), tf);
  }
  return Value::String(out);
}

Value FnCtot(CallArgs a) {
  if (!a[0].IsString()) return Stamp(0, 0);
  const SetTable& s = Thread().sets;
  std::string_view df = a[1].IsString() ? a[1].Str() : s.date_format();
  std::string_view text = a[0].Str();
  size_t used = 0;
  // ParseDate() reports in used how much of the text the date took, and the time is read from
  // there on; used must not exceed the text length, or substr() throws.
  int64_t j = item::ParseDate(text, df, s.epoch(), &used);
  int64_t ms = item::ParseTime(text.substr(used));
  return Stamp(j, ms < 0 ? 0 : ms);
}

Value FnTsToStr(CallArgs a) {
  if (!IsDateTime(a[0])) return Value::String("");
  // Only a logical true selects the short form; a missing argument or another type gives the full
  // one.
  bool shortened = a[1].IsLogical() && a[1].AsLogical();
  return Value::String(item::TsToStr(a[0].Julian(), a[0].Millis(), shortened));
}

Value FnStrToTs(CallArgs a) {
  int64_t j = 0, ms = 0;
  // On failure the zero timestamp is returned, whatever StrToTs() may have stored by then.
  if (!a[0].IsString() || !item::StrToTs(a[0].Str(), &j, &ms)) return Stamp(0, 0);
  return Stamp(j, ms);
}

Value FnHour(CallArgs a) {
  if (!IsDateTime(a[0])) return Value::Integer(0, 3);
  // The stored time can lie outside the day, see FnDtot(), so these three functions pass it
  // through DayTime() first. For 3661500 ms the hour is 1, the minute 61 % 60 = 1 and the second
  // 1.5.
  return Value::Integer(item::DayTime(a[0].Millis()) / 3600000, 3);
}

Value FnMinute(CallArgs a) {
  if (!IsDateTime(a[0])) return Value::Integer(0, 3);
  return Value::Integer(item::DayTime(a[0].Millis()) / 60000 % 60, 3);
}

Value FnSec(CallArgs a) {
  if (!IsDateTime(a[0])) return Value::Double(0, 3, 3);
  return Value::Double(static_cast<double>(item::DayTime(a[0].Millis()) % 60000) / 1000.0, 3, 3);
}

Value FnTton(CallArgs a) {
  if (!IsDateTime(a[0])) return Value::Integer(0);
  return DecimalsResult(item::TimestampToDays(a[0].Julian(), a[0].Millis()));
}

Value FnNtot(CallArgs a) {
  if (!a[0].IsNumeric()) return Stamp(0, 0);
  int64_t j, ms;
  item::DaysToTimestamp(a[0].AsNumber(), &j, &ms);
  // Checked before Stamp() narrows the day to 32 bits, where a larger number would turn into an
  // unrelated date.
  if (j < 0 || j > 0x7FFFFFFF) return Stamp(0, 0);
  return Stamp(j, ms);
}

// STOD and HB_STOD share one function, so a change to it affects both names.
constexpr FunctionDef kDateFunctions[] = {
    {"DATE", FnDate, kFnReserved},
    {"TIME", FnTime, kFnReserved},
    {"SECONDS", FnSeconds, kFnReserved},
    {"HB_MILLISECONDS", FnMilliseconds, 0},
    {"DTOS", FnDtos, kFnReserved},
    {"STOD", FnStod, 0},
    {"DTOC", FnDtoc, kFnReserved},
    {"CTOD", FnCtod, kFnReserved},
    {"YEAR", FnYear, kFnReserved},
    {"MONTH", FnMonth, kFnReserved},
    {"DAY", FnDay, kFnReserved},
    {"DOW", FnDow, kFnReserved},
    {"CMONTH", FnCMonth, kFnReserved},
    {"CDOW", FnCDow, kFnReserved},
    {"ELAPTIME", FnElapTime, 0},
    {"SECS", FnSecs, 0},
    {"TSTRING", FnTString, 0},
    {"AMPM", FnAmPm, 0},
    {"HB_STOD", FnStod, 0},
    {"DAYS", FnDays, 0},
    {"HB_DATETIME", FnDateTime, 0},
    {"HB_DTOT", FnDtot, 0},
    {"HB_TTOD", FnTtod, 0},
    {"HB_TTOS", FnTtos, 0},
    {"HB_STOT", FnStot, 0},
    {"HB_TTOC", FnTtoc, 0},
    {"HB_CTOT", FnCtot, 0},
    {"HB_TSTOSTR", FnTsToStr, 0},
    {"HB_STRTOTS", FnStrToTs, 0},
    {"HB_HOUR", FnHour, 0},
    {"HB_MINUTE", FnMinute, 0},
    {"HB_SEC", FnSec, 0},
    {"HB_TTON", FnTton, 0},
    {"HB_NTOT", FnNtot, 0},
};

}  // namespace

void RegisterDateFunctions(FunctionTable& table) { RegisterAll(table, kDateFunctions); }

}  // namespace rilo::runtime::lib

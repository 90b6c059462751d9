/*
 * Converts dates and timestamps between text and a pair of Julian day number and milliseconds of
 * the day. JulianFromYmd and YmdFromJulian do the calendar work, and the text functions sit on
 * top: format-driven ones for display and input, fixed-width digit strings, and a dashed timestamp
 * form with a shortened variant. Day 0 stands for the empty date and is also what the date parsers
 * return for an invalid one, so callers cannot tell the two apart there. Times outside one day are
 * treated as midnight when formatted. Nothing mutable is shared between calls.
 */
#include "runtime/item/date_format.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace rilo::runtime::item {

namespace {

constexpr int64_t kJulianYear0 = 1721060;  // 0000-01-01

constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m in 1..12, as it indexes the table; JulianFromYmd tests the month first and relies on
// short-circuiting.
int DaysInMonth(int y, int m) {
  static constexpr int kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDaysIn[m - 1];
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Pads with zeros to width and keeps only the last width digits: 7 at width 2 gives "07", 12345 at
// width 4 gives "2345".
void AppendDigits(std::string* out, int64_t v, int width) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  std::string_view s(buf);
  out->append(s.substr(s.size() - static_cast<size_t>(width)));
}

// Reads up to `count` digits at *p; returns -1 when fewer than `count` digits stand there.
int ReadFixed(std::string_view s, size_t* p, int count) {
  // On failure *p does not move, because it advances only after all the digits were found.
  int v = 0;
  for (int k = 0; k < count; ++k) {
    if (*p + static_cast<size_t>(k) >= s.size() || !IsDigit(s[*p + static_cast<size_t>(k)]))
      return -1;
    v = v * 10 + (s[*p + static_cast<size_t>(k)] - '0');
  }
  *p += static_cast<size_t>(count);
  return v;
}

}  // namespace

int64_t JulianFromYmd(int y, int m, int d) {
  if (y < 0 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return 0;
  int64_t Y = y, M = m, D = d;
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year. For 2000-01-01 a is -1 and the terms are 2483334 + 336 - 51 + 1 - 32075 =
  // 2451545.
  int64_t a = m < 3 ? -1 : 0;
  return (4800 + Y + a) * 1461 / 4 + (M - 2 - 12 * a) * 367 / 12 - ((4900 + Y + a) / 100) * 3 / 4 +
         D - 32075;
}

Ymd YmdFromJulian(int64_t j) {
  Ymd r;
  if (j < kJulianYear0) return r;
  // Undoes JulianFromYmd by peeling off centuries (v), years (w) and months counted from March
  // (x). For 2451545, v is 68, w is 99 and x is 11; u then becomes 1, which moves the month into
  // the next year: month 11 + 2 - 12 = 1, year 100 * 19 + 99 + 1 = 2000.
  int64_t u = j + 68569;
  int64_t v = 4 * u / 146097;
  u -= (146097 * v + 3) / 4;
  int64_t w = 4000 * (u + 1) / 1461001;
  u -= 1461 * w / 4 - 31;
  int64_t x = 80 * u / 2447;
  r.day = static_cast<int>(u - 2447 * x / 80);
  u = x / 11;
  r.month = static_cast<int>(x + 2 - 12 * u);
  r.year = static_cast<int>(100 * (v - 49) + w + u);
  return r;
}

int DayOfWeek(int64_t j) {
  if (j == 0) return 0;
  int64_t r = (j + 1) % 7;
  // The remainder takes the sign of a negative day number, so it is shifted back into 0..6.
  if (r < 0) r += 7;
  return static_cast<int>(r) + 1;
}

// A number out of range gives an empty view, so the 0 that DayOfWeek returns for the empty date
// yields an empty day name.
std::string_view MonthName(int m) {
  return m >= 1 && m <= 12 ? kMonths[m - 1] : std::string_view();
}
std::string_view DayName(int d) { return d >= 1 && d <= 7 ? kDays[d - 1] : std::string_view(); }

std::string Dtos(int64_t j) {
  // Eight blanks keep the width of a real date, and Stod turns them back into 0.
  if (j == 0) return std::string(8, ' ');
  Ymd ymd = YmdFromJulian(j);
  std::string out;
  AppendDigits(&out, ymd.year, 4);
  AppendDigits(&out, ymd.month, 2);
  AppendDigits(&out, ymd.day, 2);
  return out;
}

// Reads the first eight characters and ignores the rest. A failed field leaves -1 behind, so one
// check after all three reads is enough.
int64_t Stod(std::string_view s) {
  if (s.size() < 8) return 0;
  size_t p = 0;
  int y = ReadFixed(s, &p, 4);
  int m = ReadFixed(s, &p, 2);
  int d = ReadFixed(s, &p, 2);
  if (y < 0 || m < 0 || d < 0) return 0;
  return JulianFromYmd(y, m, d);
}

std::string FormatDate(int64_t j, std::string_view format) {
  // Only the first ten characters of the format count.
  if (format.size() > 10) format = format.substr(0, 10);
  const bool empty = j == 0;
  Ymd ymd = YmdFromJulian(j);
  bool used_d = false, used_m = false, used_y = false;
  std::string out;
  size_t i = 0;
  while (i < format.size()) {
    char c = Lower(format[i]);
    bool* used = c == 'd' ? &used_d : c == 'm' ? &used_m : c == 'y' ? &used_y : nullptr;
    // Each field is filled in once; a later run of the same letter is copied as text, so day 15
    // under "dd.dd" gives "15.dd".
    if (used == nullptr || *used) {
      out.push_back(format[i++]);
      continue;
    }
    *used = true;
    size_t k = 0;
    while (i + k < format.size() && Lower(format[i + k]) == c) ++k;
    size_t run = k > 4 ? 4 : k;
    std::string digits;
    if (c == 'y') {
      AppendDigits(&digits, ymd.year % 10000, 4);
      // Keeps the rightmost digits: 2024 under "yy" gives "24".
      digits = digits.substr(4 - run);
    } else {
      int v = c == 'd' ? ymd.day : ymd.month;
      char tens = static_cast<char>('0' + (v / 10) % 10);
      char units = static_cast<char>('0' + v % 10);
      // One letter shows only the units digit, so day 15 under "d" gives "5".
      if (run == 1) {
        digits.push_back(units);
      } else {
        // Longer runs repeat the tens digit: day 15 under "ddd" gives "115".
        digits.assign(run - 1, tens);
        digits.push_back(units);
      }
    }
    // The empty date blanks its fields but keeps separators, so the text is as wide as for a real
    // date.
    if (empty) digits.assign(digits.size(), ' ');
    out += digits;
    // Letters beyond four in a run are copied as they are.
    for (size_t e = run; e < k; ++e) out.push_back(format[i + e]);
    i += k;
  }
  return out;
}

// The format decides only the order of day, month and year; the text may use any non-digit
// separators. Numbers that are absent stay 0, which fails for day and month, while a year of 0
// goes through the epoch rule.
int64_t ParseDate(std::string_view text, std::string_view format, int epoch, size_t* consumed) {
  // Field order from the first d, m and y of the format.
  size_t pos_d = format.size(), pos_m = format.size(), pos_y = format.size();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = Lower(format[i]);
    if (c == 'd' && pos_d == format.size()) pos_d = i;
    if (c == 'm' && pos_m == format.size()) pos_m = i;
    if (c == 'y' && pos_y == format.size()) pos_y = i;
  }
  // Rank of each field: how many of the others come first (m d y when a letter is missing).
  int rank_d = 1, rank_m = 0, rank_y = 2;
  const size_t none = format.size();
  if (pos_d != none && pos_m != none && pos_y != none) {
    // Under "yyyy.mm.dd" the year gets rank 0, the month 1 and the day 2, which index the numbers
    // in the order they were read.
    rank_d = (pos_m < pos_d) + (pos_y < pos_d);
    rank_m = (pos_d < pos_m) + (pos_y < pos_m);
    rank_y = (pos_d < pos_y) + (pos_m < pos_y);
  }
  int64_t field[3] = {0, 0, 0};
  int idx = 0;
  bool in_digits = false;
  size_t p = 0;
  for (; p < text.size() && idx < 3; ++p) {
    char c = text[p];
    if (IsDigit(c)) {
      // Stops growing before it can overflow; the value is by then far above any accepted year,
      // month or day.
      if (field[idx] < 100000000) field[idx] = field[idx] * 10 + (c - '0');
      in_digits = true;
    } else if (in_digits) {
      // Only the first non-digit after a number ends it, so leading separators and runs of them
      // create no empty fields.
      in_digits = false;
      ++idx;
    }
  }
  // The non-digit that ends the third number is counted as consumed too.
  if (consumed) *consumed = p;
  int64_t y = field[rank_y], m = field[rank_m], d = field[rank_d];
  // The epoch picks the century for years below 100: with epoch 1980, 79 becomes 2079 and 80
  // becomes 1980. The number of digits typed plays no part, so "0079" is treated the same.
  if (y < 100) {
    int64_t century = epoch / 100;
    if (y < epoch % 100) ++century;
    y += century * 100;
  }
  if (y > 9999 || m > 12 || d > 31) return 0;
  return JulianFromYmd(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
}

// Keeps the first separator and the length of the first year run and rebuilds the rest, so
// "yyyy-mm-dd" becomes "dd-mm-yyyy".
std::string BritishFormat(std::string_view format) {
  char sep = '/';
  size_t year_len = 0;
  bool sep_found = false;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = Lower(format[i]);
    if (c == 'y') {
      size_t k = 0;
      while (i + k < format.size() && Lower(format[i + k]) == 'y') ++k;
      if (year_len == 0) year_len = k;
      // One less than the run, because the loop adds the last step.
      i += k - 1;
    } else if (c != 'd' && c != 'm' && !sep_found) {
      sep = format[i];
      sep_found = true;
    }
  }
  if (year_len == 0) year_len = 2;
  if (year_len > 4) year_len = 4;
  std::string out = "dd";
  out.push_back(sep);
  out += "mm";
  out.push_back(sep);
  out.append(year_len, 'y');
  return out;
}

std::string DateTemplate(std::string_view format, char place) {
  // A position is a field where a real date shows a digit and the empty date a blank. Comparing
  // the two keeps literal spaces of the format: "dd mm" with '_' gives "__ __".
  std::string probe = FormatDate(JulianFromYmd(2000, 1, 1), format);
  std::string out = FormatDate(0, format);
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == ' ' && i < probe.size() && IsDigit(probe[i])) out[i] = place;
  }
  return out;
}

// A value outside the day becomes 0; it is not wrapped around.
int64_t DayTime(int64_t ms) { return ms >= 0 && ms < kMsPerDay ? ms : 0; }

std::string FormatTime(int64_t ms, std::string_view format) {
  ms = DayTime(ms);
  int64_t hour = ms / 3600000;
  int64_t minute = ms / 60000 % 60;
  int64_t second = ms / 1000 % 60;
  int64_t milli = ms % 1000;
  bool twelve = false;
  // Looked for in the whole format beforehand, because the hour usually comes before the AM/PM
  // mark.
  for (char c : format) {
    if (c == 'p' || c == 'P') twelve = true;
  }
  std::string out;
  size_t i = 0;
  while (i < format.size()) {
    char c = Lower(format[i]);
    size_t k = 0;
    while (i + k < format.size() && Lower(format[i + k]) == c) ++k;
    switch (c) {
      case 'h': {
        int64_t h = hour;
        if (twelve) {
          // Hours 0 and 12 both show as 12. A one-digit hour under "hh" is padded with a blank, so
          // 13:05 under "hh:mm p" gives " 1:05 PM".
          h = hour % 12;
          if (h == 0) h = 12;
          if (h < 10 && k >= 2) out.push_back(' ');
          AppendDigits(&out, h, h < 10 ? 1 : 2);
        } else {
          AppendDigits(&out, h, k >= 2 ? 2 : 1);
        }
        break;
      }
      case 'm':
        AppendDigits(&out, minute, k >= 2 ? 2 : 1);
        break;
      case 's':
        AppendDigits(&out, second, k >= 2 ? 2 : 1);
        break;
      case 'f': {
        if (k == 1) {
          // Rounds to tenths but never carries into the seconds: 960 ms would round to 10 and is
          // held at 9. Hundredths are held at 99 likewise.
          int64_t v = (milli + 50) / 100;
          AppendDigits(&out, v > 9 ? 9 : v, 1);
        } else if (k == 2) {
          int64_t v = (milli + 5) / 10;
          AppendDigits(&out, v > 99 ? 99 : v, 2);
        } else if (k == 3) {
          AppendDigits(&out, milli, 3);
        } else {
          // Four or more letters give four digits, the last being 0: 123 ms gives "1230".
          AppendDigits(&out, milli * 10, 4);
        }
        break;
      }
      case 'p':
        out += hour >= 12 ? "PM" : "AM";
        break;
      default:
        out.append(format.substr(i, k));
        break;
    }
    i += k;
  }
  return out;
}

// Returns -1 when no valid time stands at the start. Minutes, seconds and fraction may be missing
// and count as 0; text after the recognised part is ignored.
int64_t ParseTime(std::string_view s) {
  size_t p = 0;
  while (p < s.size() && s[p] == ' ') ++p;
  int64_t part[4] = {0, 0, 0, 0};
  int got = 0;
  for (int f = 0; f < 4; ++f) {
    if (f > 0) {
      if (p >= s.size()) break;
      char sep = s[p];
      bool ok = (f < 3 && sep == ':') || (f == 3 && (sep == '.' || sep == ','));
      // A separator is taken only when a digit follows, so "9:" reads as nine o'clock and stops at
      // the colon.
      if (!ok || p + 1 >= s.size() || !IsDigit(s[p + 1])) break;
      ++p;
    }
    if (p >= s.size() || !IsDigit(s[p])) break;
    int64_t v = 0;
    int digits = 0;
    while (p < s.size() && IsDigit(s[p])) {
      if (f == 3) {
        // Digits beyond the third are skipped, not rounded.
        if (digits < 3) v = v * 10 + (s[p] - '0');
      } else if (v < 100000) {
        v = v * 10 + (s[p] - '0');
      }
      ++digits;
      ++p;
    }
    if (f == 3) {
      // Scales a short fraction to milliseconds: ".5" becomes 500.
      for (int d = digits; d < 3; ++d) v *= 10;
    }
    part[f] = v;
    got = f + 1;
  }
  if (got == 0) return -1;
  while (p < s.size() && s[p] == ' ') ++p;
  if (p + 1 < s.size() && s[p + 1] == 'M' && (s[p] == 'P' || s[p] == 'A')) {
    // 12 PM stays 12 and 12 AM becomes 0; an hour already above 12 is left as it is. Only capital
    // letters are recognised.
    if (s[p] == 'P' && part[0] < 12) part[0] += 12;
    if (s[p] == 'A' && part[0] == 12) part[0] = 0;
  }
  if (part[0] > 23 || part[1] > 59 || part[2] > 59) return -1;
  return ((part[0] * 60 + part[1]) * 60 + part[2]) * 1000 + part[3];
}

// Gives 17 digits for a stored date: eight for the date, then hhmmss and three for milliseconds.
// An empty date is zeros here, not the blanks of Dtos, so the string stays all digits.
std::string Ttos(int64_t j, int64_t ms) {
  std::string out;
  if (j == 0) {
    out = "00000000";
  } else {
    out = Dtos(j);
  }
  ms = DayTime(ms);
  AppendDigits(&out, ms / 3600000, 2);
  AppendDigits(&out, ms / 60000 % 60, 2);
  AppendDigits(&out, ms / 1000 % 60, 2);
  AppendDigits(&out, ms % 1000, 3);
  return out;
}

void Stot(std::string_view s, int64_t* julian, int64_t* ms) {
  *julian = 0;
  *ms = 0;
  size_t run = 0;
  while (run < s.size() && IsDigit(s[run])) ++run;
  size_t p = 0;
  // The length of the leading digit run decides whether a date is present: eight digits are a date
  // alone, ten or more a date and a time. Other lengths are read as time only, so "143000" is
  // 14:30:00.
  if (run == 8 || run >= 10) {
    *julian = Stod(s.substr(0, 8));
    p = 8;
  }
  int64_t fields[4] = {0, 0, 0, 0};
  const int widths[4] = {2, 2, 2, 3};
  for (int f = 0; f < 4; ++f) {
    int v = ReadFixed(s, &p, widths[f]);
    // Stops at the first incomplete field; the remaining ones stay 0, so "2024022914" means 14:00.
    if (v < 0) break;
    fields[f] = v;
  }
  int64_t t = ((fields[0] * 60 + fields[1]) * 60 + fields[2]) * 1000 + fields[3];
  *ms = t >= 0 && t < kMsPerDay ? t : 0;
}

std::string TsToStr(int64_t j, int64_t ms, bool shortened) {
  std::string out;
  auto date_part = [&]() {
    Ymd ymd = YmdFromJulian(j);
    AppendDigits(&out, ymd.year, 4);
    out.push_back('-');
    AppendDigits(&out, ymd.month, 2);
    out.push_back('-');
    AppendDigits(&out, ymd.day, 2);
  };
  const int64_t t = DayTime(ms);
  int64_t h = t / 3600000, mi = t / 60000 % 60, sec = t / 1000 % 60, milli = t % 1000;
  if (!shortened) {
    if (j == 0) {
      out = "0000-00-00";
    } else {
      date_part();
    }
    out.push_back(' ');
    AppendDigits(&out, h, 2);
    out.push_back(':');
    AppendDigits(&out, mi, 2);
    out.push_back(':');
    AppendDigits(&out, sec, 2);
    out.push_back('.');
    AppendDigits(&out, milli, 3);
    return out;
  }
  if (j != 0) {
    date_part();
    // The shortened form leaves out a midnight time after a date, and leaves out the date when it
    // is empty; with both empty it gives "00:00".
    if (ms == 0) return out;
    out.push_back(' ');
  }
  AppendDigits(&out, h, 2);
  out.push_back(':');
  AppendDigits(&out, mi, 2);
  // Seconds appear only when they or the milliseconds are not zero, and trailing zeros of the
  // fraction are cut: 14:30:05.500 gives "14:30:05.5".
  if (sec != 0 || milli != 0) {
    out.push_back(':');
    AppendDigits(&out, sec, 2);
    if (milli != 0) {
      std::string f;
      AppendDigits(&f, milli, 3);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out.push_back('.');
      out += f;
    }
  }
  return out;
}

// Accepts a date, a time or a date followed by a time. The outputs are cleared first, but a false
// result can still leave *julian set when the date was valid and the time was not.
bool StrToTs(std::string_view s, int64_t* julian, int64_t* ms) {
  *julian = 0;
  *ms = 0;
  size_t p = 0;
  while (p < s.size() && s[p] == ' ') ++p;
  size_t run = p;
  while (run < s.size() && IsDigit(s[run])) ++run;
  // Exactly four digits and a separator mark a date; anything else is tried as a time.
  if (run - p == 4 && run < s.size() && (s[run] == '-' || s[run] == '/' || s[run] == '.')) {
    char sep = s[run];
    int y = ReadFixed(s, &p, 4);
    ++p;
    int m = ReadFixed(s, &p, 2);
    // The second separator must equal the first, so "2024-02/29" is refused.
    if (m < 0 || p >= s.size() || s[p] != sep) return false;
    ++p;
    int d = ReadFixed(s, &p, 2);
    if (d < 0) return false;
    *julian = JulianFromYmd(y, m, d);
    if (*julian == 0) return false;
    while (p < s.size() && (s[p] == ' ' || s[p] == 'T' || s[p] == 't')) ++p;
    if (p >= s.size()) return true;
  }
  std::string_view rest = s.substr(p);
  // Blank text ends here with false; a date followed only by blanks has already returned true.
  if (rest.find_first_not_of(' ') == std::string_view::npos) return *julian != 0;
  int64_t t = ParseTime(rest);
  if (t < 0) return false;
  *ms = t;
  return true;
}

std::string TimestampLiteral(int64_t j, int64_t ms) { return "t\"" + TsToStr(j, ms, true) + "\""; }

double TimestampToDays(int64_t j, int64_t ms) {
  // The time becomes the fraction of the day, so noon on 2451545 gives 2451545.5.
  return static_cast<double>(j) + static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

void DaysToTimestamp(double days, int64_t* julian, int64_t* ms) {
  if (!std::isfinite(days) || days < 0 || days > 1e12) {  // no such day: the empty timestamp
    *julian = 0;
    *ms = 0;
    return;
  }
  double whole = std::floor(days);
  int64_t j = static_cast<int64_t>(whole);
  int64_t m = static_cast<int64_t>(std::llround((days - whole) * static_cast<double>(kMsPerDay)));
  // Rounding can reach a full day: a fraction of 0.999999999 rounds up to midnight, which must
  // become the next day at 0 ms to keep the time within the day.
  if (m >= kMsPerDay) {
    ++j;
    m -= kMsPerDay;
  }
  *julian = j;
  *ms = m;
}

}  // namespace rilo::runtime::item

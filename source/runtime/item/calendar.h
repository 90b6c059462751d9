// Calendar arithmetic of dates and timestamps: Julian day numbers of the proleptic Gregorian
// calendar (2024-02-29 = 2460370; 0 is the empty date) and milliseconds of the day.
// Owns: nothing. Threads: pure functions. Layer: item.
#pragma once

#include <cstdint>

namespace rilo::runtime {

constexpr int32_t kMillisPerDay = 86400000;

// Julian day of year/month/day (years 0..9999); 0 for an invalid date (31.02, month 13, ...).
constexpr int32_t EncodeDate(int year, int month, int day) noexcept {
  if (year < 0 || year > 9999 || month < 1 || month > 12 || day < 1) return 0;
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int limit = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > limit) return 0;
  int a = month < 3 ? -1 : 0;
  return (4800 + year + a) * 1461 / 4 + (month - 2 - 12 * a) * 367 / 12 -
         ((4900 + year + a) / 100) * 3 / 4 + day - 32075;
}

struct CivilDate {
  int year = 0;
  int month = 0;
  int day = 0;
};

// Year/month/day of a Julian day; 0/0/0 below 0000-01-01 (julian 1721060).
constexpr CivilDate DecodeDate(int32_t julian) noexcept {
  if (julian < 1721060) return {};
  int64_t l = static_cast<int64_t>(julian) + 68569;
  int64_t n = 4 * l / 146097;
  l = l - (146097 * n + 3) / 4;
  int64_t i = 4000 * (l + 1) / 1461001;
  l = l - 1461 * i / 4 + 31;
  int64_t j = 80 * l / 2447;
  CivilDate d;
  d.day = static_cast<int>(l - 2447 * j / 80);
  l = j / 11;
  d.month = static_cast<int>(j + 2 - 12 * l);
  d.year = static_cast<int>(100 * (n - 49) + i + l);
  return d;
}

// Day of week, Sunday = 1; 0 for the empty date.
constexpr int DayOfWeek(int32_t julian) noexcept {
  return julian == 0 ? 0 : static_cast<int>((julian + 1) % 7) + 1;
}

static_assert(EncodeDate(2024, 2, 29) == 2460370);
static_assert(EncodeDate(1970, 1, 1) == 2440588);
static_assert(EncodeDate(1, 1, 1) == 1721426);
static_assert(EncodeDate(2023, 2, 29) == 0);
static_assert(DecodeDate(2460370).year == 2024 && DecodeDate(2460370).month == 2 &&
              DecodeDate(2460370).day == 29);

}  // namespace rilo::runtime

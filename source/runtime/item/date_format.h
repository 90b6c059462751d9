// Dates and timestamps as text: Julian day numbers, DTOS/STOD, DTOC/CTOD under a SET DATE
// format and SET EPOCH, time-of-day formats, and the 17-character and ISO timestamp forms.
// Owns: nothing; pure functions.  Threads: any.  Layer: runtime/item: may include base only.
//
// A date is a Julian day number in the proleptic Gregorian calendar (2024-02-29 = 2460370);
// 0 is the empty date.  Years 0..9999 encode; an impossible date encodes to 0.  A timestamp is a
// Julian day plus milliseconds since midnight (0..86399999).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rilo::runtime::item {

// ---- Julian day numbers ----

struct Ymd {
  int year = 0;
  int month = 0;
  int day = 0;
};

constexpr int64_t kMsPerDay = 86400000;

// The Julian day of a calendar date, or 0 when the date does not exist or the year is outside
// 0..9999.
int64_t JulianFromYmd(int year, int month, int day);
// The calendar date of a Julian day; 0/0/0 for any value below 1721060 (year 0, January 1).
Ymd YmdFromJulian(int64_t julian);
// 1 = Sunday .. 7 = Saturday; 0 for the empty date.
int DayOfWeek(int64_t julian);
// English names; an empty view outside 1..12 / 1..7.
std::string_view MonthName(int month);
std::string_view DayName(int dow);

// ---- DTOS / STOD ----

// "YYYYMMDD"; eight spaces for the empty date.
std::string Dtos(int64_t julian);
// Reads the first 8 characters as YYYYMMDD; anything invalid or short gives 0.
int64_t Stod(std::string_view s);

// ---- SET DATE formats ----

// DTOC: the format is read up to 10 characters.  A run of d/m gives: 1 letter the last digit,
// 2 letters two digits, 3 or 4 letters the tens digit repeated then the units digit.  A run of
// y gives the last 1..4 digits of the year.  A second run of a letter already used, and every
// other character, is copied.  The empty date prints blanks in the digit positions.
std::string FormatDate(int64_t julian, std::string_view format);
// CTOD: the order of the fields is that of the first d, m and y in the format.  Digits
// accumulate into the current field; a non-digit after digits moves to the next field; the
// scan ends after the third field.  A year below 100 is expanded by `epoch`.  Returns 0 for an
// impossible date.  `consumed`, when given, receives the offset where the scan ended.
int64_t ParseDate(std::string_view text, std::string_view format, int epoch,
                  size_t* consumed = nullptr);
// The format written day first with the same separators and year length ("yyyy.mm.dd" gives
// "dd.mm.yyyy"): the British order used by the @E picture function.
std::string BritishFormat(std::string_view format);
// The same format with every digit position turned into `place`: 'X' for the @D picture on
// strings ("yyyy.mm.dd" gives "XXXX.XX.XX"), '9' for numbers and logicals.
std::string DateTemplate(std::string_view format, char place = 'X');

// ---- Time of day ----

// The time of day a stamp's milliseconds show: a value outside 0 .. 86399999 (which HB_DTOT can
// store) decodes as midnight, while the stamp keeps it and counts as having a time.
int64_t DayTime(int64_t ms);

// Formats milliseconds since midnight by a SET TIMEFORMAT: hh, mm, ss; f..ffff for tenths,
// hundredths, milliseconds, or milliseconds times ten; p/pp for AM/PM and a 12-hour clock whose
// hours below 10 get a leading space.
std::string FormatTime(int64_t ms, std::string_view format);
// Parses "hh[:mm[:ss[.fff]]] [AM|PM]" (leading spaces skipped).  Returns the milliseconds, or
// -1 when no digit was found or a field is out of range.
int64_t ParseTime(std::string_view text);

// ---- Timestamps ----

// "YYYYMMDDhhmmssfff"; all zeros for the empty timestamp.
std::string Ttos(int64_t julian, int64_t ms);
// Reads 8 digits of date (when the leading digit run is 8 or at least 10 long), then optional
// two-digit hh, mm, ss and three-digit fff.
void Stot(std::string_view s, int64_t* julian, int64_t* ms);
// "YYYY-MM-DD hh:mm:ss.fff"; with `shortened`, the date is left out when empty, the time when
// it is midnight, and trailing zero fields of the time are dropped.
std::string TsToStr(int64_t julian, int64_t ms, bool shortened);
// Parses the ISO form "YYYY-MM-DD[ |T]hh:mm[:ss[.fff]]" (date separators - / .; time only is
// allowed).  Returns false when the text is not such a form.
bool StrToTs(std::string_view s, int64_t* julian, int64_t* ms);
// The text of a timestamp as shown by HB_VALTOEXP: t"<shortened form>", "00:00" when empty.
std::string TimestampLiteral(int64_t julian, int64_t ms);
// Julian day and ms as fractional days, and back (rounded to the nearest millisecond; a
// negative, huge or non-finite number of days gives the empty timestamp).
double TimestampToDays(int64_t julian, int64_t ms);
void DaysToTimestamp(double days, int64_t* julian, int64_t* ms);

}  // namespace rilo::runtime::item

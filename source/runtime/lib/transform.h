// TRANSFORM(): picture formatting of strings, numbers, logicals, dates and timestamps.
// Owns: nothing; pure functions over plain values plus the settings in PictureContext.
// Threads: any.  Layer: runtime/lib (uses item's number and date text).
//
// A picture is an optional function part "@xyz" ended by a space, then a template.  Function
// letters: ! upper case, ( and ) parentheses around negatives, L or 0 zero padding, B left
// justify, C " CR" after positives, D date format, E British date / swapped separators,
// R insert template literals, S<n> width, T time only, X " DB" after negatives, Z blank when
// zero.  Unknown letters are ignored.
//
// Number templates: 9 # $ * are digit positions ($ and * fill the leading blanks with
// themselves), the first '.' is the decimal point, ',' prints only with a digit to its left,
// everything else is a literal.  The number is first written as STR(n, width, dec) with the
// template's digit places (and point) as width, then laid into the template one character at a
// time, so a number that does not fit puts asterisks in the digit places; @D uses the date
// format as the template.  Negatives in parentheses and the other steps: TransformNumber.
// String templates: ! upper-cases, Y gives Y/N, A N X 9 # L copy; without @R a literal replaces
// the input character at its position and the output ends with the input; with @R literals are
// inserted and the whole template is produced.  @D and @E lay text into the date format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/item/num_format.h"

namespace rilo::runtime::lib {

// The settings a picture depends on.
struct PictureContext {
  std::string_view date_format = "mm/dd/yy";      // SET DATEFORMAT
  std::string_view time_format = "hh:mm:ss.fff";  // SET TIMEFORMAT
  bool fixed = false;                             // SET FIXED
  int decimals = 2;                               // SET DECIMALS
  // Upper-cases one byte in the current codepage; null means ASCII.
  char (*upper)(char) = nullptr;
};

std::string TransformString(std::string_view s, std::string_view picture,
                            const PictureContext& ctx);
std::string TransformNumber(const item::NumItem& n, std::string_view picture,
                            const PictureContext& ctx);
std::string TransformLogical(bool b, std::string_view picture);
std::string TransformDate(int64_t julian, std::string_view picture, const PictureContext& ctx);
std::string TransformTimestamp(int64_t julian, int64_t ms, std::string_view picture,
                               const PictureContext& ctx);

}  // namespace rilo::runtime::lib

#include "runtime/lib/transform.h"

#include <cstdint>
#include <utility>

#include "runtime/item/date_format.h"
#include "runtime/lib/lib_support.h"

namespace rilo::runtime::lib {

namespace {

using item::NumItem;

struct Picture {
  bool upper = false;
  bool paren_wrap = false;   // @(
  bool paren_tight = false;  // @)
  bool zero_pad = false;     // @L / @0
  bool left = false;         // @B
  bool credit = false;       // @C
  bool date = false;         // @D
  bool british = false;      // @E
  bool replace = false;      // @R
  bool time = false;         // @T
  bool debit = false;        // @X
  bool blank_zero = false;   // @Z
  int width = 0;             // @S<n>; 0 = none
  std::string_view tmpl;
};

Picture ParsePicture(std::string_view pic) {
  Picture p;
  if (pic.empty() || pic[0] != '@') {
    p.tmpl = pic;
    return p;
  }
  size_t i = 1;
  while (i < pic.size() && pic[i] != ' ') {
    char c = pic[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    ++i;
    switch (c) {
      case '!':
        p.upper = true;
        break;
      case '(':
        p.paren_wrap = true;
        break;
      case ')':
        p.paren_tight = true;
        break;
      case 'L':
      case '0':
        p.zero_pad = true;
        break;
      case 'B':
        p.left = true;
        break;
      case 'C':
        p.credit = true;
        break;
      case 'D':
        p.date = true;
        break;
      case 'E':
        p.british = true;
        break;
      case 'R':
        p.replace = true;
        break;
      case 'T':
        p.time = true;
        break;
      case 'X':
        p.debit = true;
        break;
      case 'Z':
        p.blank_zero = true;
        break;
      case 'S': {
        int w = 0;
        while (i < pic.size() && pic[i] >= '0' && pic[i] <= '9') {
          if (w < 100000) w = w * 10 + (pic[i] - '0');
          ++i;
        }
        p.width = w;
        break;
      }
      default:
        break;
    }
  }
  if (i < pic.size()) p.tmpl = pic.substr(i + 1);
  return p;
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

char Upper(const PictureContext& ctx, char c) { return ctx.upper ? ctx.upper(c) : AsciiUpper(c); }

void ApplyWidth(const Picture& p, std::string* s) {
  if (p.width > 0 && s->size() > static_cast<size_t>(p.width))
    s->resize(static_cast<size_t>(p.width));
}

// Template letters of a character picture count in either case ("x" is "X").
char TemplateLetter(char t) { return t >= 'a' && t <= 'z' ? static_cast<char>(t - 32) : t; }

bool IsStringPlaceholder(char t) {
  switch (TemplateLetter(t)) {
    case '!':
    case 'Y':
    case 'A':
    case 'N':
    case 'X':
    case '9':
    case '#':
    case 'L':
      return true;
    default:
      return false;
  }
}

char StringPlace(const Picture& p, const PictureContext& ctx, char t, char c) {
  t = TemplateLetter(t);
  if (t == '!') return Upper(ctx, c);
  if (t == 'Y') return (c == 'T' || c == 't' || c == 'Y' || c == 'y') ? 'Y' : 'N';
  return p.upper ? Upper(ctx, c) : c;
}

bool IsDigitPlace(char t) { return t == '9' || t == '#' || t == '$' || t == '*'; }

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

// The number as the template reads it: STR(n, width, dec) where width counts the template's
// digit places and, when there are decimal places, the point.  A value below one drops the 0
// before its point when that is what makes it fit (0.5 in ".99" is ".50").
std::string PictureDigits(const NumItem& n, int width, int dec) {
  std::string s = item::PlainDigits(n, dec);
  if (s.empty()) return std::string(static_cast<size_t>(width), '*');
  if (static_cast<int>(s.size()) > width) {
    const size_t zero = s[0] == '-' ? 1 : 0;
    if (s.compare(zero, 2, "0.") == 0) s.erase(zero, 1);
  }
  if (static_cast<int>(s.size()) > width) return std::string(static_cast<size_t>(width), '*');
  return std::string(static_cast<size_t>(width) - s.size(), ' ') + s;
}

// Lays the STR text of the number into a template, one template character at a time:
//  - 9 and # take the next character of the text (a blank once the text is used up);
//  - $ and * take it too, a blank becoming the $ or *;
//  - every '.' takes the next character and prints the point (',' with @E, the point itself in
//    a date template);
//  - ',' takes nothing: it prints ',' ('.' with @E) when the text character before is a digit,
//    else the fill to its left ('*' or '$') or a blank;
//  - anything else is printed as it stands.
// Overflow needs no rule of its own: the text is all asterisks then, and the literals, points
// and commas keep their places.  A sign left in front of blanks moves up to the first digit.
std::string LayNumber(const std::string& text, std::string_view tmpl, bool british, bool date) {
  std::string out(tmpl.size(), ' ');
  size_t next = 0;
  size_t minus = std::string::npos;  // where the text's sign landed
  auto take = [&]() { return next < text.size() ? text[next++] : (++next, ' '); };
  for (size_t i = 0; i < tmpl.size(); ++i) {
    const char t = tmpl[i];
    if (t == '9' || t == '#') {
      out[i] = take();
      if (out[i] == '-') minus = i;
    } else if (t == '$' || t == '*') {
      const char c = take();
      out[i] = c == ' ' ? t : c;
      if (c == '-') minus = i;
    } else if (t == '.') {
      take();
      out[i] = british && !date ? ',' : '.';
    } else if (t == ',') {
      if (next > 0 && next <= text.size() && IsDigitChar(text[next - 1])) {
        out[i] = british ? '.' : ',';
      } else if (i > 0 && (out[i - 1] == '*' || out[i - 1] == '$')) {
        out[i] = out[i - 1];
      } else {
        out[i] = ' ';
      }
    } else {
      out[i] = t;
    }
  }
  if (minus != std::string::npos) {
    size_t k = minus + 1;
    while (k < out.size() && out[k] == ' ') ++k;
    if (k > minus + 1 && k < out.size() && IsDigitChar(out[k])) {
      out[minus] = ' ';
      out[k - 1] = '-';
    }
  }
  return out;
}

// Parentheses around a negative number (its sign already dropped).  @( puts "(" in the first
// column, @) just before the first digit; either way ")" follows.  When that column holds a
// digit there is no room, and every digit turns into '*' (-123 in "@( 999" is "(**)").
void WrapNegative(std::string* out, bool tight) {
  size_t at = 0;
  if (tight) {
    size_t k = 0;
    while (k < out->size() && !IsDigitChar((*out)[k])) ++k;
    at = k > 0 ? k - 1 : 0;
  }
  if (!out->empty() && IsDigitChar((*out)[at])) {
    for (char& c : *out) {
      if (IsDigitChar(c)) c = '*';
    }
  }
  if (out->empty()) {
    out->push_back('(');
  } else {
    (*out)[at] = '(';
  }
  out->push_back(')');
}

// @B: the leading blanks move to the end; in a parenthesised number the blanks inside the
// opening parenthesis do ("( 5)" becomes "(5) ").
void LeftJustify(std::string* out) {
  const size_t from = !out->empty() && (*out)[0] == '(' ? 1 : 0;
  size_t k = from;
  while (k < out->size() && (*out)[k] == ' ') ++k;
  if (k == from || k == out->size()) return;
  const size_t blanks = k - from;
  out->erase(from, blanks);
  out->append(blanks, ' ');
}

// @R on a date lays its text once more into the date format, as a string picture with
// inserted literals: each format letter takes the next character of the text, every other
// format character is inserted, and what is left of the text follows ("2024.01.31" under
// "yyyy.mm.dd" becomes "2024..0.1.31").
std::string RelayDate(const std::string& text, std::string_view format) {
  std::string out;
  size_t next = 0;
  for (char f : format) {
    const char l = static_cast<char>(f | 0x20);
    if (l == 'y' || l == 'm' || l == 'd') {
      if (next < text.size()) out.push_back(text[next++]);
    } else {
      out.push_back(f);
    }
  }
  out.append(text, next < text.size() ? next : text.size(), std::string::npos);
  return out;
}

}  // namespace

std::string TransformString(std::string_view s, std::string_view picture,
                            const PictureContext& ctx) {
  Picture p = ParsePicture(picture);
  // @D and @E lay the text into the date format with 'X' in its digit positions, in place of
  // any template; @E then swaps the first two characters with the two from the fourth on, the
  // month and day of "mm/dd/yy" ("12345678" under "yyyy.mm.dd" is "4.31267.").
  std::string date_tmpl;
  if (p.date || p.british) {
    date_tmpl = item::DateTemplate(ctx.date_format);
    p.tmpl = date_tmpl;
  }
  std::string out;
  // @B left-justifies: the leading blanks move to the end.
  std::string justified;
  if (p.left) {
    const size_t k = s.find_first_not_of(' ');
    justified = k == std::string_view::npos ? std::string(s) : std::string(s.substr(k)) + std::string(k, ' ');
    s = justified;
  }
  if (p.tmpl.empty()) {
    out.assign(s);
    if (p.upper) {
      for (char& c : out) c = Upper(ctx, c);
    }
  } else if (p.replace) {
    size_t next = 0;
    for (char t : p.tmpl) {
      if (IsStringPlaceholder(t)) {
        char c = next < s.size() ? s[next++] : ' ';
        out.push_back(StringPlace(p, ctx, t, c));
      } else {
        out.push_back(t);
      }
    }
  } else {
    size_t n = s.size() < p.tmpl.size() ? s.size() : p.tmpl.size();
    for (size_t i = 0; i < n; ++i) {
      char t = p.tmpl[i];
      out.push_back(IsStringPlaceholder(t) ? StringPlace(p, ctx, t, s[i]) : t);
    }
  }
  if (p.british) {
    if (out.size() > 3) std::swap(out[0], out[3]);
    if (out.size() > 4) std::swap(out[1], out[4]);
  }
  if (p.blank_zero) out.assign(out.size(), ' ');
  ApplyWidth(p, &out);
  return out;
}

// Numbers: the template's digit places (and its point, when decimal places follow) give the
// width and the decimals of a STR() text, which LayNumber lays into the template; @D takes the
// date format with '9' in every digit position as the template.  With @( @) or @X a negative
// number is laid out without its sign.  Then, in this order: @L/@0 zeros for the leading
// blanks (the sign first), parentheses, @Z blanks for a zero value, @B, " CR" / " DB", @E
// separators when there is no template (a template swaps them as it is laid), @S width.
std::string TransformNumber(const NumItem& n, std::string_view picture, const PictureContext& ctx) {
  Picture p = ParsePicture(picture);
  std::string date_tmpl;
  if (p.date) {
    date_tmpl = item::DateTemplate(ctx.date_format, '9');
    p.tmpl = date_tmpl;
  }
  const double v = n.AsDouble();
  const bool negative = v < 0;
  const bool wrap = negative && (p.paren_wrap || p.paren_tight);
  const bool drop_sign = wrap || (negative && p.debit);
  NumItem shown = n;
  if (drop_sign && !shown.is_double && shown.i == INT64_MIN) {
    shown = NumItem::Dbl(static_cast<double>(shown.i), shown.width, 0);
  }
  if (drop_sign) {
    if (shown.is_double) {
      shown.d = -shown.d;
    } else {
      shown.i = -shown.i;
    }
  }
  int places = 0, dec = 0;
  bool point = false;
  for (char t : p.tmpl) {
    if (t == '.') {
      point = true;
    } else if (IsDigitPlace(t)) {
      ++places;
      if (point) ++dec;
    }
  }
  std::string out;
  if (p.tmpl.empty()) {
    if (ctx.fixed && n.is_double) {
      out = item::FormatFixed(shown, ctx.decimals);
    } else if (ctx.fixed) {
      int w = (n.width > 0 ? n.width : 10) + 2 + 2 * (ctx.decimals > 0 ? ctx.decimals : 0);
      out = item::FormatStr(shown, w, 0);
    } else {
      out = item::FormatStr(shown);
    }
    if (p.zero_pad) out = item::ZeroPad(out);
  } else {
    std::string text = PictureDigits(shown, places + (dec > 0 ? 1 : 0), dec);
    if (p.zero_pad) text = item::ZeroPad(text);
    out = LayNumber(text, p.tmpl, p.british, p.date);
  }
  if (wrap) WrapNegative(&out, p.paren_tight && !p.paren_wrap);
  if (p.blank_zero && v == 0) out.assign(out.size(), ' ');
  if (p.left) LeftJustify(&out);
  if (p.credit && v > 0) out += " CR";
  if (p.debit && negative) out += " DB";
  if (p.british && p.tmpl.empty()) {
    for (char& c : out) {
      if (c == '.') {
        c = ',';
      } else if (c == ',') {
        c = '.';
      }
    }
  }
  ApplyWidth(p, &out);
  return out;
}

// A logical value takes the first logical letter of the template (Y: Y/N; L or #: T/F).
// Without @R only the template's first character is used (a letter that is none is copied); with
// @R every character is, later logical letters becoming blanks.  @Z blanks the result.
std::string TransformLogical(bool b, std::string_view picture) {
  Picture p = ParsePicture(picture);
  const PictureContext ctx = ThreadPictureContext();
  std::string date_tmpl;
  if (p.date) {  // the date format with '9' digit places, as for numbers
    date_tmpl = item::DateTemplate(ctx.date_format, '9');
    p.tmpl = date_tmpl;
  }
  std::string out;
  if (p.tmpl.empty()) {
    out = b ? "T" : "F";
  } else {
    bool used = false;
    const size_t n = p.replace ? p.tmpl.size() : 1;
    for (size_t i = 0; i < n; ++i) {
      const char t = TemplateLetter(p.tmpl[i]);
      const bool letter = t == 'Y' || t == 'L' || t == '#';
      if (letter && used) {
        out.push_back(' ');
      } else if (letter) {
        out.push_back(t == 'Y' ? (b ? 'Y' : 'N') : (b ? 'T' : 'F'));
        used = true;
      } else {
        out.push_back(p.tmpl[i]);
      }
    }
  }
  if (p.blank_zero) out.assign(out.size(), ' ');
  ApplyWidth(p, &out);
  return out;
}

std::string TransformDate(int64_t julian, std::string_view picture, const PictureContext& ctx) {
  Picture p = ParsePicture(picture);
  std::string format =
      p.british ? item::BritishFormat(ctx.date_format) : std::string(ctx.date_format);
  std::string out = item::FormatDate(julian, format);
  if (p.replace) out = RelayDate(out, format);
  if (p.blank_zero) out.assign(out.size(), ' ');  // @Z blanks any date
  ApplyWidth(p, &out);
  return out;
}

std::string TransformTimestamp(int64_t julian, int64_t ms, std::string_view picture,
                               const PictureContext& ctx) {
  Picture p = ParsePicture(picture);
  std::string format =
      p.british ? item::BritishFormat(ctx.date_format) : std::string(ctx.date_format);
  std::string out;
  if (p.time && !p.date) {
    out = item::FormatTime(ms, ctx.time_format);
  } else if (p.date && !p.time) {
    out = item::FormatDate(julian, format);
  } else {
    out = item::FormatDate(julian, format) + " " + item::FormatTime(ms, ctx.time_format);
  }
  if (p.blank_zero && julian == 0 && ms == 0) out.assign(out.size(), ' ');
  ApplyWidth(p, &out);
  return out;
}

}  // namespace rilo::runtime::lib

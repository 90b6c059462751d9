#include "runtime/lib/transform.h"

#include <cstdint>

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

// Lays the number out in the template; returns false when it does not fit.
std::string NumberTemplate(const NumItem& n, std::string_view tmpl, bool drop_sign,
                           bool* overflow) {
  size_t point = tmpl.find('.');
  int int_places = 0, dec_places = 0;
  char fill = ' ';
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (!IsDigitPlace(tmpl[i])) continue;
    if (point == std::string_view::npos || i < point) {
      ++int_places;
      if (tmpl[i] == '$' || tmpl[i] == '*') fill = tmpl[i];
    } else {
      ++dec_places;
    }
  }
  std::string digits = item::PlainDigits(n, dec_places);
  bool neg = !digits.empty() && digits[0] == '-';
  if (neg) digits.erase(0, 1);
  if (drop_sign) neg = false;
  std::string int_str = digits, frac_str;
  size_t dp = digits.find('.');
  if (dp != std::string::npos) {
    int_str = digits.substr(0, dp);
    frac_str = digits.substr(dp + 1);
  }
  if (int_str == "0" && int_places == 0) int_str.clear();
  *overflow = digits.empty() || static_cast<int>(int_str.size()) + (neg ? 1 : 0) > int_places;

  std::string out(tmpl);
  const size_t int_end = point == std::string_view::npos ? tmpl.size() : point;
  if (*overflow) {
    for (size_t i = 0; i < out.size(); ++i) {
      if (IsDigitPlace(tmpl[i])) out[i] = '*';
    }
    return out;
  }
  // Integer part, right to left.
  size_t left = int_str.size();
  bool sign_done = !neg;
  for (size_t k = int_end; k-- > 0;) {
    char t = tmpl[k];
    if (IsDigitPlace(t)) {
      if (left > 0) {
        out[k] = int_str[--left];
      } else if (!sign_done) {
        out[k] = '-';
        sign_done = true;
      } else {
        out[k] = t == '$' || t == '*' ? t : ' ';
      }
    } else if (t == ',') {
      out[k] = left > 0 ? ',' : fill;
    }
  }
  // Fraction, left to right.
  size_t next = 0;
  for (size_t k = int_end + 1; k < tmpl.size(); ++k) {
    if (IsDigitPlace(tmpl[k])) out[k] = next < frac_str.size() ? frac_str[next++] : '0';
  }
  return out;
}

}  // namespace

std::string TransformString(std::string_view s, std::string_view picture,
                            const PictureContext& ctx) {
  Picture p = ParsePicture(picture);
  std::string date_tmpl;
  if (p.date) {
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
  if (p.blank_zero) out.assign(out.size(), ' ');
  ApplyWidth(p, &out);
  return out;
}

std::string TransformNumber(const NumItem& n, std::string_view picture, const PictureContext& ctx) {
  Picture p = ParsePicture(picture);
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
  std::string out;
  bool overflow = false;
  if (p.tmpl.empty()) {
    if (ctx.fixed && n.is_double) {
      out = item::FormatFixed(shown, ctx.decimals);
    } else if (ctx.fixed) {
      int w = (n.width > 0 ? n.width : 10) + 2 + 2 * (ctx.decimals > 0 ? ctx.decimals : 0);
      out = item::FormatStr(shown, w, 0);
    } else {
      out = item::FormatStr(shown);
    }
    // A negative zero after rounding prints as zero: nothing else to do.
  } else {
    out = NumberTemplate(shown, p.tmpl, drop_sign, &overflow);
  }
  if (p.zero_pad && !overflow) {
    // Leading blanks become zeros, with the sign first.
    size_t k = out.find_first_not_of(' ');
    if (k != std::string::npos && k > 0) {
      if (out[k] == '-') {
        out = "-" + std::string(k, '0') + out.substr(k + 1);
      } else {
        for (size_t j = 0; j < k; ++j) out[j] = '0';
      }
    }
  }
  if (wrap) {
    if (p.paren_wrap) {
      if (!out.empty() && out[0] == ' ') {
        out[0] = '(';
      } else {
        out.insert(out.begin(), '(');
      }
    } else {
      size_t k = out.find_first_not_of(' ');
      if (k != std::string::npos && k > 0) {
        out[k - 1] = '(';
      } else {
        out.insert(out.begin(), '(');
      }
    }
    out.push_back(')');
  }
  if (p.british) {
    for (char& c : out) {
      if (c == '.') {
        c = ',';
      } else if (c == ',') {
        c = '.';
      }
    }
  }
  if (p.blank_zero && v == 0) out.assign(out.size(), ' ');
  if (p.left) {
    size_t k = out.find_first_not_of(' ');
    if (k != std::string::npos && k > 0) out = out.substr(k) + std::string(k, ' ');
  }
  if (p.credit && v > 0) out += " CR";
  if (p.debit && negative) out += " DB";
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
  if (p.date) {
    date_tmpl = item::DateTemplate(ctx.date_format);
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

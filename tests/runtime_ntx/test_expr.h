// A stand-in for the expression runtime in the NTX order tests: key expressions of fields,
// UPPER(field), DTOS(field) and '+' between them; FOR conditions of logical fields and
// `field > number` joined by .AND.  Installed as the order expression factory.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cdp/codepage.h"
#include "runtime/item/date_format.h"
#include "runtime/rdd/ntx/order_expr.h"
#include "runtime/rdd/work_area.h"

namespace rilo::runtime::ntx::testing {

// Turns the text of an order expression into a list of terms once, then computes its value from
// the area's current record on each call. MakeTestExpr does the parsing and resolves field names
// to positions, so Eval needs an area with the same field layout. The is_condition flag, set while
// parsing, decides whether the terms are joined as a logical AND or strung together as text.
class TestExpr final : public OrderExpr {
 public:
  struct Term {
    std::string func;  // "", "UPPER", "DTOS", ">"
    int field = -1;
    double number = 0;
  };
  bool is_condition = false;
  std::vector<Term> terms;

  rdd::DbStatus Eval(rdd::WorkArea& area, Value* out) override {
    if (is_condition) {
      // The loop goes on after a false term, so a failing read further along is still returned. A
      // plain term whose value isn't logical counts as false.
      bool all = true;
      for (const Term& t : terms) {
        Value v;
        RILO_DB_RETURN_IF_ERROR(area.GetValue(uint16_t(t.field), &v));
        all = all && (t.func == ">" ? v.AsNumber() > t.number : v.IsLogical() && v.AsLogical());
      }
      *out = Value::Logical(all);
      return {};
    }
    std::string text;
    for (const Term& t : terms) {
      Value v;
      RILO_DB_RETURN_IF_ERROR(area.GetValue(uint16_t(t.field), &v));
      // A lone field keeps its own type, so a numeric field gives a number and not text.
      if (terms.size() == 1 && t.func.empty()) {
        *out = v;
        out->MakeOwned();
        return {};
      }
      if (t.func == "DTOS") {
        text += item::Dtos(v.Julian());
      } else {
        std::string s(v.Str());
        if (t.func == "UPPER") {
          for (char& c : s) c = char(cdp::DefaultCodepage().Upper(uint8_t(c)));
        }
        text += s;
      }
    }
    *out = Value::String(text);
    return {};
  }
};

inline std::string Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// Returns null and sets *error when a field name is unknown.
inline std::unique_ptr<OrderExpr> MakeTestExpr(rdd::WorkArea& area, std::string_view text,
                                               rdd::DbStatus* error) {
  auto e = std::make_unique<TestExpr>();
  std::string t(text);
  auto field = [&](const std::string& name) { return area.FieldIndex(Trim(name)); };
  // A text without .AND. or '>' is still a condition if it names a logical field; the index is
  // tested before Field() is called with it.
  if (t.find(".AND.") != std::string::npos || t.find('>') != std::string::npos ||
      (area.FieldIndex(Trim(t)) >= 0 &&
       area.Field(uint16_t(area.FieldIndex(Trim(t)))).type == 'L')) {
    e->is_condition = true;
    size_t pos = 0;
    while (pos <= t.size()) {
      size_t next = t.find(".AND.", pos);
      // For "A .AND. B > 5" the first part ends at 2 and the next starts at 7, past the five
      // characters of ".AND."; that part splits at '>' into field B and number 5.
      std::string part =
          Trim(t.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
      TestExpr::Term term;
      size_t gt = part.find('>');
      if (gt != std::string::npos) {
        term.func = ">";
        term.field = field(part.substr(0, gt));
        term.number = std::stod(part.substr(gt + 1));
      } else {
        term.field = field(part);
      }
      if (term.field < 0) break;
      e->terms.push_back(term);
      if (next == std::string::npos) return e;
      pos = next + 5;
    }
    *error = rdd::DbStatus::Make(rdd::kEgArg, 1449, "BASE");
    return nullptr;
  }
  size_t pos = 0;
  while (pos <= t.size()) {
    size_t plus = t.find('+', pos);
    std::string part =
        Trim(t.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos));
    TestExpr::Term term;
    size_t open = part.find('(');
    if (open != std::string::npos) {
      term.func = part.substr(0, open);
      // Expects the closing bracket as the last character: in "UPPER(NAME)", size 11 with the
      // bracket at 5, this takes 4 characters from 6.
      term.field = field(part.substr(open + 1, part.size() - open - 2));
    } else {
      term.field = field(part);
    }
    if (term.field < 0) {
      *error = rdd::DbStatus::Make(rdd::kEgArg, 1449, "BASE");
      return nullptr;
    }
    e->terms.push_back(term);
    if (plus == std::string::npos) break;
    pos = plus + 1;
  }
  return e;
}

}  // namespace rilo::runtime::ntx::testing

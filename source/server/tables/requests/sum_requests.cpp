#include "server/tables/requests/sum_requests.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/item/date_format.h"
#include "runtime/item/num_format.h"
#include "runtime/lang/error.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "server/core/net/answer.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/work_area_view.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/orders/order_scopes.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/table_registry.h"
#include "server/tables/table_steps.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
namespace item = runtime::item;
using runtime::Value;

namespace {

// Longest entry of a column list that may still name a field.
constexpr size_t kMaxFieldEntry = 63;
// Longest group text that may still name a field.
constexpr size_t kMaxGroupField = 11;
// The connection's iHbError for a sum filter that yields no logical value.
constexpr int kErrNotLogical = 4;

const char* TagOf(const ORDERSTRU* o) {
  return o && o->pIndex && o->pIndex->szTagName ? o->pIndex->szTagName : "";
}

// ---------------------------------------------------------------- scope part

struct ScopePart {
  bool deleted = false;
  std::optional<std::string_view> top, bottom;
};

// False when a length byte promises more key bytes than the request carries.
bool ParseScopePart(std::string_view s, ScopePart* p) {
  if (s.empty()) return false;
  p->deleted = s[0] == 'A';
  if (s.size() < 3) return true;
  size_t pos = 3;
  size_t len = static_cast<uint8_t>(s[2]);
  if (len == 0) return true;
  if (len > s.size() - pos) return false;
  p->top = s.substr(pos, len);
  pos += len;
  if (pos >= s.size()) return true;
  len = static_cast<uint8_t>(s[pos++]);
  if (len == 0) return true;
  if (len > s.size() - pos) return false;
  p->bottom = s.substr(pos, len);
  return true;
}

// ---------------------------------------------------------------- numbers

int32_t Add32(int32_t total, int64_t v) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(total) + static_cast<uint32_t>(v));
}

// The value as the runtime's integer read of a number takes it (0 for a non-number).
int64_t IntOf(const Value& v) noexcept {
  if (v.IsInteger()) return v.AsInteger();
  if (!v.IsDouble()) return 0;
  const double d = v.AsNumber();
  return std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
}

// One running total: a 32-bit integer until it turns into a double.
struct Total {
  bool dbl = false;
  int32_t i = 0;
  double d = 0.0;

  void AddInt(int64_t v) noexcept { i = Add32(i, v); }
  void AddDouble(double v) noexcept {
    if (!dbl) {
      d = static_cast<double>(i);
      dbl = true;
    }
    d += v;
  }
  void AppendTo(std::string& out, int dec) const {
    if (dbl) {
      out += item::PlainDigits(item::NumItem::Dbl(d, 20, dec), dec);
    } else {
      out += std::to_string(i);
    }
  }
};

// One entry of the column list.
struct Column {
  int16_t field = 0;  // -1 count, the field number (from 1), 0 expression (or nothing)
  Value block;        // the expression column's block
  int dec = 0;        // decimals of the total
  bool Usable() const noexcept { return field != 0 || block.IsBlock(); }
};

// ---------------------------------------------------------------- the request's frame

struct Call {
  USERSTRU* user = nullptr;
  AREASTRU* area = nullptr;
  rdd::WorkArea* wa = nullptr;
  bool lent = false;
};

// Reads the column list (empty: one entry that yields nothing).
std::vector<Column> ParseColumns(const Call& c, std::string_view list) {
  std::vector<Column> cols;
  cols.reserve(10);
  for (;;) {
    const size_t comma = list.find(',');
    const std::string_view e = list.substr(0, comma);
    Column col;
    int idx = -1;
    if (e == "#") {
      col.field = -1;
    } else if (e.size() <= kMaxFieldEntry && (idx = c.wa->FieldIndex(e)) >= 0) {
      col.field = static_cast<int16_t>(idx + 1);
      col.dec = c.wa->Field(static_cast<uint16_t>(idx)).dec;
    } else if (!e.empty() && rilo_ExprType(c.user, e) == 'N') {
      col.block = rilo_TryCompileBlock(c.user, e);
      if (!col.block.IsBlock()) col.block = Value();
    }
    cols.push_back(std::move(col));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return cols;
}

// The request's tag becomes the connection's current order, focused on the work area. A tag
// the connection has not opened leaves it without a current order, in natural order (so that
// no scope of the order focused before narrows the scan).
void FocusTag(const Call& c, std::string_view tag) {
  ORDERSTRU* cur = c.area->pTagCurrent;
  if (cur && rilo_SameTag(cur->szTagName, tag.substr(0, 10))) {
    if (c.lent) rilo_SetOrderFocus(c.wa, TagOf(cur));
    return;
  }
  if (!tag.empty()) {
    ORDERSTRU* o = rilo_FindOrderByTag(c.area, tag);
    if (o && rilo_SetOrderFocus(c.wa, TagOf(o)) != 0) {
      c.area->pTagCurrent = o;
      return;
    }
  }
  c.area->pTagCurrent = nullptr;
  rilo_SetOrderFocus(c.wa, "");
}

// What a request puts on the work area, and takes off again (at Restore or at the latest when
// it goes out of scope), so that a lent area leaves clean and an own area gets the
// connection's filter and scopes back.
class RequestView {
 public:
  explicit RequestView(const Call& c) : c_(c) {}
  ~RequestView() { Restore(); }
  RequestView(const RequestView&) = delete;
  RequestView& operator=(const RequestView&) = delete;

  // The request's filter in place of the connection's.
  void PutFilter(const Value& block, std::string_view text) {
    if (!c_.lent && !filter_put_) {
      const rdd::FilterInfo* f = c_.wa->Filter();
      if (f) saved_filter_ = *f;
    }
    filter_put_ = true;
    rdd::FilterInfo f;
    f.block = block;
    f.text = std::string(text);
    c_.wa->SetFilter(std::move(f));
  }
  // A lent area: the connection's kept filter, dropped for good when it has become invalid.
  void PutKeptFilter() {
    if (c_.lent) rilo_SetFilter(c_.area, c_.wa, c_.user);
  }
  // The request's keys on the current order, or on a lent area the connection's own scopes.
  void PutScopes(const Value* top, const Value* bottom) {
    if (top || bottom) {
      keys_put_ = true;
      if (rdd::Order* o = c_.wa->OrderAt(c_.wa->CurrentOrder())) {
        if (top) (void)o->SetScope(rdd::ScopeSide::kTop, top);
        if (bottom) (void)o->SetScope(rdd::ScopeSide::kBottom, bottom);
      }
    } else if (c_.lent && c_.area->pTagCurrent) {
      (void)rilo_PutScopes(c_.wa, c_.area->pTagCurrent);
    }
  }
  void Restore() noexcept {
    if (done_) return;
    done_ = true;
    if (c_.lent) {
      // Parked meanwhile: parking took the view off and the area may be another thread's.
      if (c_.area->bAttached) rilo_ClearFilter(c_.wa, c_.area->pTagCurrent);
      return;
    }
    if (filter_put_) {
      if (saved_filter_) {
        c_.wa->SetFilter(std::move(*saved_filter_));
      } else {
        c_.wa->ClearFilter();
      }
    }
    if (keys_put_) {
      if (rdd::Order* o = c_.wa->OrderAt(c_.wa->CurrentOrder())) {
        (void)o->SetScope(rdd::ScopeSide::kTop, nullptr);
        (void)o->SetScope(rdd::ScopeSide::kBottom, nullptr);
      }
      if (c_.area->pTagCurrent) (void)rilo_PutScopes(c_.wa, c_.area->pTagCurrent);
    }
  }

 private:
  Call c_;
  std::optional<rdd::FilterInfo> saved_filter_;
  bool filter_put_ = false;
  bool keys_put_ = false;
  bool done_ = false;
};

// The parts of both requests before the scan.
struct Prepared {
  std::string_view tag, filter;
  ScopePart scope;
  Value top, bottom;  // converted keys (NIL: none)
};

// Focuses the tag and converts the scope keys; false for "-002".
bool FocusAndConvert(const Call& c, Prepared* p) {
  FocusTag(c, p->tag);
  if (!p->scope.top) return true;
  rdd::Order* o = c.wa->OrderAt(c.wa->CurrentOrder());
  if (!c.area->pTagCurrent || !o) return false;
  const char type = o->Desc().key_type;
  p->top = rilo_KeyToItem(*p->scope.top, type);
  if (p->top.IsNil()) return false;
  if (p->scope.bottom) {
    p->bottom = rilo_KeyToItem(*p->scope.bottom, type);
    if (p->bottom.IsNil()) return false;
  }
  return true;
}

// A failed move goes to the thread's error handler; false when the scan must end.
bool Moved(USERSTRU* user, const rdd::DbStatus& st) {
  if (st.ok()) return true;
  (void)rdd::RaiseDbError(st);
  if (user->iHbError == 0) user->iHbError = 1;
  return false;
}

// Evaluates block once on the current record: whether it yielded a logical value. A runtime
// error raised by the block ends the enclosing frame.
bool YieldsLogical(const Value& block) {
  return runtime::EvalReadBlock(block, nullptr, 0).IsLogical();
}

// Adds the current record to one row of totals. A field column adds as a double once its
// total is one; an expression value turns the total into a double when it is a double itself,
// raising the column's decimals to the value's (group) or, for a sum, from 0 to the value's
// decimals or 2 when it has none.
void AddRecord(rdd::WorkArea* wa, std::vector<Column>& cols, std::vector<Total>& totals, bool group,
               Value* v) {
  for (size_t k = 0; k < cols.size(); ++k) {
    Column& col = cols[k];
    Total& t = totals[k];
    if (col.field < 0) {
      t.AddInt(1);
      continue;
    }
    if (col.field > 0) {
      if (!wa->GetValue(static_cast<uint16_t>(col.field - 1), v).ok() || !v->IsNumeric()) continue;
      if (t.dbl) {
        t.AddDouble(v->AsNumber());
      } else {
        t.AddInt(IntOf(*v));
      }
      continue;
    }
    if (!col.block.IsBlock()) continue;
    *v = runtime::EvalReadBlock(col.block, nullptr, 0);
    if (!v->IsNumeric()) continue;
    if (!t.dbl && !v->IsDouble()) {
      t.AddInt(v->AsInteger());
      continue;
    }
    if (group) {
      if (v->decimals() > col.dec) col.dec = v->decimals();
    } else if (col.dec == 0) {
      col.dec = v->decimals() > 0 ? v->decimals() : 2;
    }
    t.AddDouble(v->AsNumber());
  }
}

// ---------------------------------------------------------------- sum

std::string SumWork(const Call& c, Prepared& p, std::vector<Column>& cols,
                    std::vector<Total>& totals) {
  RequestView view(c);
  (void)rilo_ErrorFrame(c.user, [&] {
    auto focus = rdd::FocusOn(*c.wa);
    Value filter;
    if (!p.filter.empty()) {
      filter = rilo_CompileBlock(c.user, p.filter);
      if (filter.IsBlock()) {
        if (!YieldsLogical(filter)) {
          c.user->iHbError = kErrNotLogical;
          return;
        }
        view.PutFilter(filter, p.filter);
      }
    } else {
      view.PutKeptFilter();
    }
    rilo_SetDeleted(p.scope.deleted);
    view.PutScopes(p.top.IsNil() ? nullptr : &p.top, p.bottom.IsNil() ? nullptr : &p.bottom);
    Value v;
    if (!Moved(c.user, c.wa->GoTop())) return;
    while (!c.wa->Eof()) {
      AddRecord(c.wa, cols, totals, false, &v);
      if (!Moved(c.user, c.wa->Skip(1))) return;
    }
  });
  view.Restore();
  std::string out = "+";
  for (size_t k = 0; k < cols.size(); ++k) {
    if (k) out += ',';
    totals[k].AppendTo(out, cols[k].dec);
  }
  out += ';';
  return out;
}

// ---------------------------------------------------------------- group

// The hash key of a group value; false for a value no group can be keyed by (a logical value,
// NIL, arrays...), which ends the scan.
bool GroupKey(const Value& v, std::string* key) {
  key->clear();
  if (v.IsString()) {
    key->push_back('C');
    key->append(v.Str());
  } else if (v.IsNumeric()) {
    double d = v.AsNumber();
    if (d == 0.0) d = 0.0;  // -0 and 0 are one group
    key->push_back('N');
    key->append(reinterpret_cast<const char*>(&d), sizeof d);
  } else if (v.IsDate() || v.IsTimestamp()) {
    const int32_t parts[2] = {v.Julian(), v.Millis()};
    key->push_back(v.IsDate() ? 'D' : 'T');
    key->append(reinterpret_cast<const char*>(parts), sizeof parts);
  } else {
    return false;
  }
  return true;
}

void AppendGroupValue(std::string& out, const Value& v) {
  if (v.IsString()) {
    const std::string_view s = v.Str();
    out.push_back(static_cast<char>(s.size() & 0xFF));
    out.push_back(static_cast<char>((s.size() >> 8) & 0xFF));
    out.append(s);
  } else if (v.IsDate()) {
    out += item::Dtos(v.Julian());
  } else if (v.IsNumeric()) {
    item::NumItem n;
    n.is_double = v.IsDouble();
    n.i = v.IsInteger() ? v.AsInteger() : 0;
    n.d = v.AsNumber();
    n.width = v.width();
    n.dec = v.decimals();
    out += item::FormatStr(n);
  } else if (v.IsLogical()) {
    out += v.AsLogical() ? 'T' : 'F';
  }
}

struct Group {
  int16_t field = 0;  // the group field's number (from 1), 0 for an expression
  Value block;
  char type = 'U';
};

struct Row {
  Value value;
  std::vector<Total> totals;
};

std::string GroupWork(const Call& c, Prepared& p, const Group& g, std::vector<Column>& cols) {
  std::vector<Row> rows;
  std::unordered_map<std::string, size_t> index;
  RequestView view(c);
  (void)rilo_ErrorFrame(c.user, [&] {
    auto focus = rdd::FocusOn(*c.wa);
    Value filter;
    if (!p.filter.empty()) {
      filter = rilo_CompileBlock(c.user, p.filter);
    } else {
      view.PutKeptFilter();
    }
    rilo_SetDeleted(p.scope.deleted);
    view.PutScopes(p.top.IsNil() ? nullptr : &p.top, p.bottom.IsNil() ? nullptr : &p.bottom);
    if (filter.IsBlock()) {
      // A filter that yields no logical value leaves the answer without groups.
      if (!YieldsLogical(filter)) return;
      view.PutFilter(filter, p.filter);
    }
    std::vector<Total> fresh(cols.size());
    for (size_t k = 0; k < cols.size(); ++k) fresh[k].dbl = cols[k].dec > 0;
    Value gv, v;
    std::string key;
    if (!Moved(c.user, c.wa->GoTop())) return;
    while (!c.wa->Eof()) {
      bool take = true;
      if (filter.IsBlock()) {
        v = runtime::EvalReadBlock(filter, nullptr, 0);
        take = v.IsLogical() && v.AsLogical();
      }
      if (take && g.field > 0) {
        take = c.wa->GetValue(static_cast<uint16_t>(g.field - 1), &gv).ok();
      } else if (take) {
        gv = runtime::EvalReadBlock(g.block, nullptr, 0);
      }
      if (take) {
        if (!GroupKey(gv, &key)) return;
        auto [it, added] = index.try_emplace(key, rows.size());
        if (added) {
          // A field's text is read in place from the record buffer: the row keeps a copy.
          rows.push_back(Row{gv.IsString() ? Value::String(gv.Str()) : gv, fresh});
        }
        std::vector<Total>& totals = rows[it->second].totals;
        AddRecord(c.wa, cols, totals, true, &v);
      }
      if (!Moved(c.user, c.wa->Skip(1))) return;
    }
  });
  view.Restore();
  std::string out = "+" + std::to_string(rows.size()) + ";" + std::to_string(cols.size()) + ";";
  out += g.type;
  out += ';';
  for (const Row& r : rows) {
    AppendGroupValue(out, r.value);
    for (size_t k = 0; k < cols.size(); ++k) {
      out += ',';
      r.totals[k].AppendTo(out, cols[k].dec);
    }
    out += ';';
  }
  out += ';';
  return out;
}

// ---------------------------------------------------------------- handlers

// Cuts the request into its n fields (tag first, filter last) and the scope part, runs work on
// the current area and answers; work returns the answer, or empty for "-002".
template <int n, class Work>
void Answer(USERSTRU* user, char* text, Work work) {
  const std::string_view request = rilo_RequestText(user, text);
  Call c;
  c.user = user;
  c.area = user->pAStru;
  c.wa = rdd::AreaTable::ForThread().CurrentArea();
  std::string answer;
  if (c.area && c.wa) {
    c.lent = rilo_AreaIsLent(c.area);
    // Every step guards its own runtime work; a stray BREAK still must not leave the handler.
    try {
      std::string_view f[n], rest;
      Prepared p;
      if (rilo_TableFields(request, f, n, &rest) == n && ParseScopePart(rest, &p.scope)) {
        p.tag = f[0];
        p.filter = f[n - 1];
        answer = work(c, p, f);
      }
    } catch (const runtime::BreakSignal& signal) {
      rilo_NoteBreak(user, signal);
      answer = "-";
    }
  }
  user->bHandlerDone = !answer.empty() && answer[0] == '+' && user->iHbError == 0;
  if (user->bUdfRunning) return;
  if (answer.empty()) {
    rilo_SendAnswer(user, kAnsBadParams);
  } else if (user->iHbError) {
    rilo_SendError(user, kAnsNotNow);
  } else {
    rilo_SendAnswer(user, answer);
  }
}

}  // namespace

void rilo_Sum(USERSTRU* user, char* text) {
  Answer<3>(user, text, [](const Call& c, Prepared& p, const std::string_view* f) {
    std::vector<Column> cols = ParseColumns(c, f[1]);
    if (!FocusAndConvert(c, &p)) return std::string();
    std::vector<Total> totals(cols.size());
    for (size_t k = 0; k < cols.size(); ++k) totals[k].dbl = cols[k].dec > 0;
    return SumWork(c, p, cols, totals);
  });
}

void rilo_Group(USERSTRU* user, char* text) {
  Answer<4>(user, text, [](const Call& c, Prepared& p, const std::string_view* f) {
    Group g;
    const std::string_view gtext = f[1];
    int idx = -1;
    if (!gtext.empty() && gtext.size() <= kMaxGroupField && (idx = c.wa->FieldIndex(gtext)) >= 0) {
      g.field = static_cast<int16_t>(idx + 1);
      g.type = c.wa->Field(static_cast<uint16_t>(idx)).type;
    } else if (!gtext.empty()) {
      g.type = rilo_ExprType(c.user, gtext);
      g.block = rilo_TryCompileBlock(c.user, gtext);
      if (!g.block.IsBlock()) g.type = 'U';
    }
    std::vector<Column> cols = ParseColumns(c, f[2]);
    std::erase_if(cols, [](const Column& col) { return !col.Usable(); });
    if (cols.empty() || (g.field == 0 && g.type == 'U')) return std::string();
    if (!FocusAndConvert(c, &p)) return std::string();
    return GroupWork(c, p, g, cols);
  });
}

}  // namespace rilo::server

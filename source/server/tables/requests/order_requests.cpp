#include "server/tables/requests/order_requests.h"

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/lang/error.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/order_info.h"
#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/work_area_view.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/orders/order_scopes.h"
#include "server/tables/records/record_encoding.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/table_journal.h"
#include "server/tables/table_registry.h"
#include "server/tables/table_steps.h"
#include "server/tables/tables_config.h"
#include "server/tables/tables_log.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
using runtime::Value;

namespace {

constexpr int kSetAutopen = 45;

// ---------------------------------------------------------------- small helpers

// A decimal number as the runtime's atol reads it (leading blanks, a sign, digits).
int64_t Number(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  int64_t v = 0;
  const char* first = s.data();
  if (!s.empty() && s.front() == '+') ++first;
  auto [p, ec] = std::from_chars(first, s.data() + s.size(), v);
  return ec == std::errc() ? v : 0;
}

uint32_t RecordNumber(std::string_view s) {
  const int64_t v = Number(s);
  return v <= 0 || v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
}

bool IsFormat(rdd::WorkArea* wa, std::string_view fmt) { return wa->Driver().index_format == fmt; }

bool OpensProductionBag(rdd::WorkArea* wa) { return IsFormat(wa, "cdx") || IsFormat(wa, "nsx"); }

bool AutoOpen() {
  Value v = runtime::Thread().sets.Get(kSetAutopen);
  return !v.IsLogical() || v.AsLogical();
}

const char* TagOf(const ORDERSTRU* o) {
  return o && o->pIndex && o->pIndex->szTagName ? o->pIndex->szTagName : "";
}

// Runs a driver step inside an error frame: a failed step goes to the thread's error handler,
// which stores the error in the connection record and breaks off. False when the step failed.
template <class Op>
bool Framed(Op op) {
  try {
    for (;;) {
      rdd::DbStatus st = op();
      if (st.ok()) return true;
      runtime::ErrorReply r = rdd::RaiseDbError(st);
      if (r.action != runtime::ErrorAction::kRetry) return false;
    }
  } catch (const runtime::BreakSignal&) {
    return false;
  }
}

// The error frame of steps that run inside the tables section: the error handler takes the
// users lock, which ranks before the tables section, so a failed step is kept here and raised
// once the section is left (Raise). After a failure the later steps are skipped.
class TablesFrame {
 public:
  template <class Op>
  bool Run(Op op) {
    if (!pending_.ok()) return false;
    pending_ = op();
    return pending_.ok();
  }
  // Run, with "no such order" from the driver counted as a refusal (*refused) and not as a
  // runtime error.
  template <class Op>
  bool RunOrRefused(Op op, bool* refused) {
    *refused = false;
    return Run([&] {
      rdd::DbStatus st = op();
      if (st.gen_code() != rdd::kEgNoOrder) return st;
      *refused = true;
      return rdd::DbStatus();
    });
  }
  bool failed() const noexcept { return !pending_.ok(); }
  // Raises the kept failure through the thread's error handler (no retries); true when there
  // was one.
  bool Raise() {
    if (pending_.ok()) return false;
    try {
      (void)rdd::RaiseDbError(pending_);
    } catch (const runtime::BreakSignal&) {
    }
    return true;
  }

 private:
  rdd::DbStatus pending_;
};

// Runs fn(frame) inside the tables section and raises a kept failure after leaving it; an
// empty answer then (the stored error is sent).
template <class Fn>
std::string UnderTablesSection(Fn fn) {
  TablesFrame frame;
  std::string answer;
  {
    TablesSection section(rilo_TablesLock());
    answer = fn(frame);
  }
  if (frame.Raise()) return {};
  return answer;
}

// ---------------------------------------------------------------- the request's context

struct Call {
  USERSTRU* user = nullptr;
  AREASTRU* area = nullptr;
  rdd::WorkArea* wa = nullptr;
  bool lent = false;
  bool state_on = false;
};

bool Begin(USERSTRU* user, Call* c) {
  c->user = user;
  c->area = user->pAStru;
  c->wa = rdd::AreaTable::ForThread().CurrentArea();
  if (!c->area || !c->wa) return false;
  c->lent = rilo_AreaIsLent(c->area);
  return true;
}

// Puts the connection's order focus, scopes and kept filter on a lent work area for one
// operation.
void PutState(Call& c) {
  if (!c.lent) return;
  rilo_SetFilter(c.area, c.wa, c.user);
  c.state_on = true;
}

// Takes the connection's filter and scopes off a lent work area again.
void TakeStateOff(Call& c) {
  if (!c.state_on) return;
  rilo_ClearFilter(c.wa, c.area->pTagCurrent);
  c.state_on = false;
}

// "+" and the encoded current record, or "-002" when it cannot be built.
std::string CurrentRecord(Call& c) {
  WorkAreaView view(c.wa);
  std::string out = rilo_EncodeRecordAlloc(rilo_EncodeContextOf(c.user, c.area), view);
  return out.empty() ? std::string(kAnsBadParams) : out;
}

void Send(USERSTRU* user, std::string_view answer) {
  if (user->bUdfRunning) return;
  if (user->iHbError) {
    rilo_SendError(user, kAnsBadParams);
  } else {
    rilo_SendAnswer(user, answer);
  }
}

// The connection's current order becomes none; its own work area follows into natural order,
// so that the area moves as the connection's state says.
void DropCurrent(Call& c) {
  c.area->pTagCurrent = nullptr;
  if (!c.lent) rilo_SetOrderFocus(c.wa, "");
}

// Makes the connection's order with that tag current and focuses the work area on it. False
// (and no current order) when the connection has no such order or the focus yields none.
bool FocusTag(Call& c, std::string_view tag) {
  ORDERSTRU* cur = c.area->pTagCurrent;
  if (cur && rilo_SameTag(cur->szTagName, tag.substr(0, 10))) {
    if (c.lent) rilo_SetOrderFocus(c.wa, TagOf(cur));
    return true;
  }
  ORDERSTRU* o = rilo_FindOrderByTag(c.area, tag);
  if (!o) {
    DropCurrent(c);
    return false;
  }
  c.area->pTagCurrent = o;
  if (rilo_SetOrderFocus(c.wa, TagOf(o)) == 0) {
    DropCurrent(c);
    return false;
  }
  return true;
}

// Unlinks a node from the connection's order list (the current order becomes none when it was
// this one) and releases it with its scopes, freeing its INDEXSTRU when this was the last user.
// Returns whether the INDEXSTRU was freed. Requires: the tables section is held.
bool RemoveOrder(AREASTRU* area, ORDERSTRU* order) {
  for (ORDERSTRU** p = &area->pOrdersList; *p; p = &(*p)->pNext) {
    if (*p != order) continue;
    *p = order->pNext;
    break;
  }
  if (area->pTagCurrent == order) area->pTagCurrent = nullptr;
  const bool last = order->pIndex && order->pIndex->uiAreas <= 1;
  rilo_ReleaseOrder(area->pTStru, order);
  return last;
}

void ClearReopenFlags(TABLESTRU* table) {
  rilo_ListWalk(&table->IndexList, [](void* item) {
    static_cast<INDEXSTRU*>(item)->bReopen = 0;
    return true;
  });
}

// Adds again to a lent work area, once each, the bags of the table's INDEXSTRU records that
// still have bReopen set (clearing it), after `opened` (bags already back); stops adding at a
// failed step. what names the step in the debug lines. Requires: the tables section is held.
void ReopenFlaggedBags(Call& c, TablesFrame& frame, std::vector<std::string> opened,
                       const char* what) {
  const bool debug = rilo_TablesDebugLevel() > 20;
  rilo_ListWalk(&c.area->pTStru->IndexList, [&](void* item) {
    auto* index = static_cast<INDEXSTRU*>(item);
    if (!index->bReopen) return true;
    index->bReopen = 0;
    if (!index->szFullPath || frame.failed()) return true;
    for (const auto& b : opened)
      if (b == index->szFullPath) return true;
    opened.emplace_back(index->szFullPath);
    if (debug)
      rilo_TablesLog(c.user->iUserStru, "DEBUG rilo_OrdFunc %s re-open %s for %s", what,
                     index->szFullPath, c.area->szAlias);
    frame.Run([&] { return c.wa->OrderListAdd(index->szFullPath); });
    return true;
  });
}
}  // namespace

// ---------------------------------------------------------------- order information

rdd::DbStatus rilo_OrderInfo(rdd::WorkArea* wa, size_t n, int code, const Value* new_value,
                             Value* result) {
  return rdd::OrderInfo(*wa, n, code, new_value, result);
}

rdd::DbStatus rilo_PutOrderInfo(rdd::WorkArea* wa, int code, const Value& value) {
  Value ignored;
  return rilo_OrderInfo(wa, 0, code, &value, &ignored);
}

// ---------------------------------------------------------------- order "o"

namespace {

struct OrdFields {
  std::string_view f[5];
  int n = 0;
  std::string_view rest;  // after the fifth field
};

// 01 02 05 06 07 08 09: under the connection's order, scopes and filter.
std::string ZeroFunction(Call& c, const OrdFields& r) {
  const char sub = r.f[0].size() > 1 ? r.f[0][1] : '\0';
  if (r.n > 3 && !r.f[3].empty()) {
    const bool want = (static_cast<uint8_t>(r.f[3][0]) & 0x01) != 0;
    if ((c.user->bSetDeleted != 0) != want) {
      c.user->bSetDeleted = want ? 1 : 0;
      rilo_SetDeleted(want);
    }
  }
  PutState(c);
  // Key count and key position have a value in natural order too (the record count and
  // number, within the filter where the driver counts so); the other sub-functions need an
  // order.
  if (!c.area->pTagCurrent && sub != '1' && sub != '2') {
    TakeStateOff(c);
    return std::string(kAnsNotNow);
  }
  const bool has_first = r.n > 2 && !r.f[2].empty();
  rdd::WorkArea* wa = c.wa;
  std::string answer;
  auto number_answer = [&](int code) {
    Value v;
    if (!Framed([&] { return rilo_OrderInfo(wa, 0, code, nullptr, &v); })) return std::string();
    const uint64_t u = v.IsNumeric() && v.AsNumber() > 0 ? static_cast<uint64_t>(v.AsNumber()) : 0;
    return "+" + std::to_string(u) + ";";
  };
  auto move_answer = [&](int code, const Value& nv) {
    Value v;
    rdd::DbStatus st = rilo_OrderInfo(wa, 0, code, &nv, &v);
    if (!st.ok() || !v.IsLogical() || !v.AsLogical()) return std::string(kAnsDriverError);
    return CurrentRecord(c);
  };
  switch (sub) {
    case '1':
      answer = number_answer(rdd::kDboiKeyCount);
      break;
    case '2':
    case '8':
      if (!has_first) {
        answer = kAnsBadParams;
        break;
      }
      if (Framed([&] { return rilo_GotoRecord(wa, RecordNumber(r.f[2])); }))
        answer = number_answer(sub == '2' ? rdd::kDboiPosition : rdd::kDboiKeyNoRaw);
      break;
    case '5':
    case '9':
      if (!has_first) {
        answer = kAnsBadParams;
        break;
      }
      answer = move_answer(sub == '5' ? rdd::kDboiPosition : rdd::kDboiKeyNoRaw,
                           Value::Integer(static_cast<int64_t>(RecordNumber(r.f[2]))));
      break;
    case '6':
      if (!has_first || r.n < 5) {
        answer = kAnsBadParams;
        break;
      }
      if (!Framed([&] { return rilo_GotoRecord(wa, RecordNumber(r.f[2])); })) break;
      answer = move_answer(rdd::kDboiSkipUnique, Value::Integer(Number(r.f[4])));
      break;
    case '7': {
      if (!has_first || r.n < 5) {
        answer = kAnsBadParams;
        break;
      }
      const size_t semi = r.rest.find(';');
      if (semi == std::string_view::npos) {
        answer = kAnsBadParams;
        break;
      }
      const int64_t len = Number(r.rest.substr(0, semi));
      std::string_view bytes = r.rest.substr(semi + 1);
      if (len < 0 || static_cast<uint64_t>(len) > bytes.size()) {
        answer = kAnsBadParams;
        break;
      }
      bytes = bytes.substr(0, static_cast<size_t>(len));
      if (!Framed([&] { return rilo_GotoRecord(wa, RecordNumber(r.f[2])); })) break;
      const Value nv = Value::String(bytes);
      const int code = static_cast<int>(Number(r.f[4]));
      if (!Framed([&] {
            Value v;
            return rilo_OrderInfo(wa, 0, code, &nv, &v);
          }))
        break;
      answer = CurrentRecord(c);
      break;
    }
    default:
      answer = kAnsBadParams;
      break;
  }
  TakeStateOff(c);
  return answer;
}

std::string Focus(Call& c, const OrdFields& r) {
  const uint32_t recno = r.n > 2 ? RecordNumber(r.f[2]) : 0;
  if (recno != 0 && !Framed([&] { return rilo_GotoRecord(c.wa, recno); })) return {};
  const std::string_view name = r.n > 1 ? r.f[1] : std::string_view();
  ORDERSTRU* cur = c.area->pTagCurrent;
  if (!name.empty()) {
    FocusTag(c, name);
  } else if (cur) {
    rilo_SetOrderFocus(c.wa, "");
    c.area->pTagCurrent = nullptr;
  }
  PutState(c);
  std::string answer = CurrentRecord(c);
  TakeStateOff(c);
  return answer;
}

std::string RawKeyCount(Call& c) {
  // The scopes and filter stay off; on a lent area the count is of the connection's order.
  if (c.lent) rilo_SetOrderFocus(c.wa, TagOf(c.area->pTagCurrent));
  Value v;
  if (!Framed([&] { return rilo_OrderInfo(c.wa, 0, rdd::kDboiKeyCountRaw, nullptr, &v); }))
    return {};
  const uint64_t u = v.IsNumeric() && v.AsNumber() > 0 ? static_cast<uint64_t>(v.AsNumber()) : 0;
  return "+" + std::to_string(u) + ";";
}

std::string Rebuild(Call& c) {
  if (!Framed([&] { return c.wa->Reindex(); })) return {};
  if (!c.lent && c.area->pTagCurrent) rilo_SetOrderFocus(c.wa, TagOf(c.area->pTagCurrent));
  return std::string(kAnsDone);
}

std::string Destroy(Call& c, const OrdFields& r, TablesFrame& frame) {
  const std::string_view name = r.n > 1 ? r.f[1] : std::string_view();
  ORDERSTRU* o = name.empty() ? nullptr : rilo_FindOrderByTag(c.area, name);
  if (o && o->pIndex) {
    INDEXSTRU* index = o->pIndex;
    const char* bag = index->szBagName ? index->szBagName : "";
    if (index->uiAreas > 1) {
      if (rilo_TablesDebugLevel() > 0)
        rilo_TablesLog(c.user->iUserStru, "ERROR rilo_OrdFunc OrdDestroy bag %s in use by other",
                       bag);
      return std::string(kAnsDriverError) + ":21-1006-0-1\t" + bag + " used by other";
    }
    const std::string tag = TagOf(o);
    bool refused = false;
    const bool done = frame.RunOrRefused([&] { return c.wa->OrderDestroy(tag); }, &refused);
    if (!done) return {};
    if (!refused) RemoveOrder(c.area, o);
    // The driver's order list was rebuilt: the connection's order keeps the focus.
    if (!c.lent) rilo_SetOrderFocus(c.wa, TagOf(c.area->pTagCurrent));
  }
  c.user->bHandlerDone = 1;
  return std::string(kAnsDone);
}

// The prefix that bag clear compares bag names with: "\" separators, no leading "\", cut after
// its first "." (one is appended when there is none).
std::string BagPrefix(std::string_view name) {
  std::string p(name);
  for (char& ch : p)
    if (ch == '/') ch = '\\';
  if (!p.empty() && p[0] == '\\') p.erase(0, 1);
  const size_t dot = p.find('.');
  if (dot == std::string::npos) {
    p.push_back('.');
  } else {
    p.resize(dot + 1);
  }
  return p;
}

bool BagMatches(const char* bag_name, std::string_view prefix, bool lower) {
  if (!bag_name) return false;
  std::string b(bag_name);
  for (char& ch : b)
    if (ch == '/') ch = '\\';
  if (b.size() < prefix.size()) return false;
  const std::string_view head(b.data(), prefix.size());
  return lower ? rilo_SameTag(head, prefix) : head == prefix;
}

std::string BagClear(Call& c, const OrdFields& r, TablesFrame& frame) {
  const int slot = c.user->iUserStru;
  const bool debug = rilo_TablesDebugLevel() > 20;
  std::string_view name = r.n > 1 ? r.f[1] : std::string_view();
  std::string current_bag;
  if (name.empty() && c.area->pTagCurrent && c.area->pTagCurrent->pIndex &&
      c.area->pTagCurrent->pIndex->szBagName) {
    current_bag = c.area->pTagCurrent->pIndex->szBagName;
    name = current_bag;
  }
  const std::string prefix = BagPrefix(name);
  const bool lower = rilo_TablesConfig().lower_path;
  const bool keep_production = AutoOpen() && OpensProductionBag(c.wa);
  TABLESTRU* table = c.area->pTStru;
  bool removed = false, stopped = false, freed = false;
  for (ORDERSTRU* o = c.area->pOrdersList; o;) {
    ORDERSTRU* next = o->pNext;
    INDEXSTRU* index = o->pIndex;
    if (index && BagMatches(index->szBagName, prefix, lower)) {
      if (index->bProduction && keep_production) {
        stopped = true;
        break;
      }
      if (debug)
        rilo_TablesLog(slot, "DEBUG rilo_OrdFunc OrdBagClear accepted to clear %s for %s",
                       o->szTagName, index->szBagName);
      index->bReopen = 1;
      if (index->uiAreas <= 1 && debug)
        rilo_TablesLog(slot, "DEBUG rilo_OrdFunc OrdBagClear de-registered %s for %s",
                       index->szTagName ? index->szTagName : "", c.area->szAlias);
      if (RemoveOrder(c.area, o)) freed = true;
      removed = true;
    }
    o = next;
  }
  if (!removed && !stopped) return std::string(kAnsNotNow);
  if (!freed) {
    ClearReopenFlags(table);
    if (!c.lent) rilo_SetOrderFocus(c.wa, TagOf(c.area->pTagCurrent));
    return std::string(kAnsDone);
  }
  bool refused = false;
  const bool ok = frame.RunOrRefused([&] { return c.wa->OrderListDelete(prefix); }, &refused);
  if (!ok) {
    ClearReopenFlags(table);
    return {};
  }
  // Bags that other connections still use go back on the shared work area.
  if (refused || !c.lent) {
    ClearReopenFlags(table);
  } else {
    ReopenFlaggedBags(c, frame, {}, "OrdBagClear");
  }
  rilo_SetOrderFocus(c.wa, TagOf(c.area->pTagCurrent));
  return refused ? std::string(kAnsDriverError) : std::string(kAnsDone);
}

std::string ListClear(Call& c, TablesFrame& frame) {
  const int slot = c.user->iUserStru;
  const bool debug = rilo_TablesDebugLevel() > 20;
  TABLESTRU* table = c.area->pTStru;
  const bool keep_production = AutoOpen() && OpensProductionBag(c.wa);
  const char* table_name = table->szTable ? table->szTable : "";
  bool any = false;
  std::vector<std::string> kept;  // production bags the driver keeps open
  rilo_ListWalk(&table->IndexList, [&](void* item) {
    auto* index = static_cast<INDEXSTRU*>(item);
    const bool production = index->bProduction != 0;
    if (production && keep_production) {
      if (index->szFullPath) {
        bool seen = false;
        for (const auto& b : kept) seen = seen || b == index->szFullPath;
        if (!seen) kept.emplace_back(index->szFullPath);
      }
      return true;
    }
    index->bReopen = 1;
    any = true;
    if (debug)
      rilo_TablesLog(slot, "DEBUG rilo_OrdFunc OrdListClear (%s) order %s for table %s",
                     production ? "prod." : "non-prod.", index->szTagName ? index->szTagName : "",
                     table_name);
    return true;
  });
  if (!any) return std::string(kAnsDone);
  int freed = 0;
  for (ORDERSTRU* o = c.area->pOrdersList; o;) {
    ORDERSTRU* next = o->pNext;
    INDEXSTRU* index = o->pIndex;
    if (index && index->bReopen) {
      if (index->uiAreas <= 1 && debug)
        rilo_TablesLog(slot, "DEBUG rilo_OrdFunc OrdListClear closing %s for %s",
                       index->szTagName ? index->szTagName : "", c.area->szAlias);
      if (RemoveOrder(c.area, o)) ++freed;
    }
    o = next;
  }
  if (freed == 0) {
    if (debug)
      rilo_TablesLog(slot, "DEBUG rilo_OrdFunc OrdListClear no re-open need for %s",
                     c.area->szAlias);
    ClearReopenFlags(table);
    if (!c.lent) rilo_SetOrderFocus(c.wa, TagOf(c.area->pTagCurrent));
    return std::string(kAnsDone);
  }
  if (!frame.Run([&] { return c.wa->OrderListClear(); })) {
    ClearReopenFlags(table);
    return {};
  }
  // The driver closed every bag: the production bags it keeps go back on the area.
  for (const auto& b : kept) frame.Run([&] { return c.wa->OrderListAdd(b); });
  if (!c.lent) {
    if (debug)
      rilo_TablesLog(slot, "DEBUG rilo_OrdFunc OrdListClear no re-open need for %s",
                     c.area->szAlias);
    ClearReopenFlags(table);
  } else {
    ReopenFlaggedBags(c, frame, kept, "OrdListClear");
  }
  rilo_SetOrderFocus(c.wa, TagOf(c.area->pTagCurrent));
  return std::string(kAnsDone);
}

// Destroy and rebuild rewrite the bags; setting a key of an order ("07" with the key add or
// key delete code) writes the index.
bool OrdFuncWritesFiles(char c0, char c1, const OrdFields& r) {
  if (c1 == '3') return true;
  if (c0 != '0' || c1 != '7' || r.n < 5) return false;
  const int64_t code = Number(r.f[4]);
  return code == rdd::kDboiKeyAdd || code == rdd::kDboiKeyDelete;
}

}  // namespace

void rilo_OrdFunc(USERSTRU* user, char* text) {
  std::string_view t = rilo_RequestText(user, text);
  Call c;
  OrdFields r;
  r.n = rilo_TableFields(t, r.f, 5, &r.rest);
  if (!Begin(user, &c) || r.n < 1 || r.f[0].empty()) {
    Send(user, kAnsBadParams);
    return;
  }
  const char c0 = r.f[0][0];
  const char c1 = r.f[0].size() > 1 ? r.f[0][1] : '\0';
  std::string answer;
  if (OrdFuncWritesFiles(c0, c1, r) && !rilo_MayWriteData(user)) {
    answer = kAnsAccess;
  } else if (c0 == '1') {
    switch (c1) {
      case '0':
        answer = UnderTablesSection([&](TablesFrame& f) { return BagClear(c, r, f); });
        break;
      case '1':
        answer = Focus(c, r);
        break;
      case '2':
        answer = RawKeyCount(c);
        break;
      case '3':
        answer = UnderTablesSection([&](TablesFrame& f) { return Destroy(c, r, f); });
        if (answer == kAnsDone) {
          // The journal keeps the request from the sub-function code to its end.
          if (rilo_ActionProtocolOn())
            (void)rilo_ActionProtocol(user, c.area, kActOrderDrop, t.data(),
                                      static_cast<uint32_t>(t.size()));
          if (rilo_AuditOn()) rilo_AuditAction(user, c.area, c.wa, kActOrderDrop, r.f[1]);
        }
        break;
      case '4':
        answer = UnderTablesSection([&](TablesFrame& f) { return ListClear(c, f); });
        break;
      default:
        answer = kAnsBadParams;
        break;
    }
  } else if (c1 == '4') {
    answer = UnderTablesSection([&](TablesFrame& f) { return ListClear(c, f); });
  } else if (c1 == '3') {
    answer = Rebuild(c);
  } else if (c0 == '0' && r.n > 1) {
    answer = ZeroFunction(c, r);
  } else {
    answer = kAnsBadParams;
  }
  // An empty answer: a runtime error was stored, which Send answers.
  if (answer.empty() && !user->iHbError) answer = kAnsBadParams;
  Send(user, answer);
}

// ---------------------------------------------------------------- scope "d"

void rilo_Scope(USERSTRU* user, char* text) {
  std::string_view t = rilo_RequestText(user, text);
  std::string_view f[2];
  std::string_view rest;
  Call c;
  if (rilo_TableFields(t, f, 2, &rest) < 2 || f[1].empty() || !Begin(user, &c)) {
    Send(user, kAnsBadParams);
    return;
  }
  const size_t key_len = rest.empty() ? 0 : static_cast<uint8_t>(rest[0]);
  if (!rest.empty()) rest.remove_prefix(1);
  if (key_len > rest.size()) {
    Send(user, kAnsBadParams);
    return;
  }
  const std::string_view key = rest.substr(0, key_len);
  if (!FocusTag(c, f[1])) {
    Send(user, kAnsFailed);
    return;
  }
  ORDERSTRU* order = c.area->pTagCurrent;
  const int code = static_cast<int>(Number(f[0]));
  const bool own = !c.lent;
  auto set_side = [&](rdd::ScopeSide side) {
    const char type = order->pIndex ? order->pIndex->cKeyType : 'C';
    Value v = rilo_KeyToItem(key, type);
    if (v.IsNil()) return false;
    rilo_StoreScope(order, side, v);
    if (own) {
      const int oi = side == rdd::ScopeSide::kTop ? rdd::kDboiScopeTop : rdd::kDboiScopeBottom;
      Framed([&] { return rilo_PutOrderInfo(c.wa, oi, *rilo_ScopeOf(order, side)); });
    }
    return true;
  };
  auto clear_side = [&](rdd::ScopeSide side) {
    if (!rilo_ScopeOf(order, side)) return;
    if (own) {
      const int oi =
          side == rdd::ScopeSide::kTop ? rdd::kDboiScopeTopClear : rdd::kDboiScopeBottomClear;
      Framed([&] {
        Value ignored;
        return rilo_OrderInfo(c.wa, 0, oi, nullptr, &ignored);
      });
    }
    rilo_ReleaseScope(order, side);
  };
  switch (code) {
    case rdd::kDboiScopeTop:
    case rdd::kDboiScopeSet:
      if (!set_side(rdd::ScopeSide::kTop)) {
        Send(user, kAnsBadParams);
        return;
      }
      if (code == rdd::kDboiScopeSet) set_side(rdd::ScopeSide::kBottom);
      break;
    case rdd::kDboiScopeBottom:
      if (!set_side(rdd::ScopeSide::kBottom)) {
        Send(user, kAnsBadParams);
        return;
      }
      break;
    case rdd::kDboiScopeTopClear:
    case rdd::kDboiScopeClear:
      clear_side(rdd::ScopeSide::kTop);
      if (code == rdd::kDboiScopeClear) clear_side(rdd::ScopeSide::kBottom);
      break;
    case rdd::kDboiScopeBottomClear:
      clear_side(rdd::ScopeSide::kBottom);
      break;
    default:
      break;
  }
  Send(user, kAnsDone);
}

// ---------------------------------------------------------------- dborderinfo "c"

void rilo_DbOrderInfo(USERSTRU* user, char* text) {
  std::string_view t = rilo_RequestText(user, text);
  std::string_view f[3];
  std::string_view rest;
  const int n = rilo_TableFields(t, f, 3, &rest);
  Call c;
  if (n < 2 || !Begin(user, &c)) {
    Send(user, kAnsBadParams);
    return;
  }
  const int code = static_cast<int>(Number(f[0]));
  if (code == 0 || f[1].empty()) {
    Send(user, kAnsFailed);
    return;
  }
  // Adding or deleting a key writes the index.
  if ((code == rdd::kDboiKeyAdd || code == rdd::kDboiKeyDelete) && !rilo_MayWriteData(user)) {
    Send(user, kAnsAccess);
    return;
  }
  rdd::WorkArea* wa = c.wa;
  const size_t order = wa->FindOrder(f[1]);
  const bool has_value = n > 2 && !f[2].empty();
  Value nv;
  bool ok = true;
  switch (code) {
    case rdd::kDboiKeyAdd:
    case rdd::kDboiKeyDelete: {
      if (n < 3) {
        Send(user, kAnsBadParams);
        return;
      }
      const uint32_t recno = RecordNumber(f[2]);
      const bool moved = Framed([&] { return rilo_GotoRecord(wa, recno); }) && !wa->Eof();
      const size_t key_len = rest.empty() ? 0 : static_cast<uint8_t>(rest[0]);
      if (moved && key_len != 0 && key_len < rest.size()) {
        Value type;
        (void)rilo_OrderInfo(wa, order, rdd::kDboiKeyType, nullptr, &type);
        const char letter = type.IsString() && !type.Str().empty() ? type.Str()[0] : 'C';
        nv = rilo_KeyToItem(rest.substr(1, key_len), letter);
      }
      ok = moved;
      break;
    }
    case rdd::kDboiIsCond:
    case rdd::kDboiIsDesc:
    case rdd::kDboiUnique:
    case rdd::kDboiCustom:
    case rdd::kDboiIsMultiTag:
    case rdd::kDboiMultiKey:
      if (has_value) nv = Value::Logical(f[2][0] == 'T');
      break;
    default:
      if (has_value) nv = Value::String(f[2]);
      break;
  }
  Value result;
  if (ok)
    ok = Framed(
        [&] { return rilo_OrderInfo(wa, order, code, nv.IsNil() ? nullptr : &nv, &result); });
  // The lent area is shared: a scope set through here must not stay on it.
  if (c.lent) rilo_ClearAreaScopes(wa);
  const bool yes = ok && !user->iHbError && result.IsLogical() && result.AsLogical();
  if (!user->bUdfRunning) rilo_SendAnswer(user, yes ? kAnsTrue : kAnsFalse);
}

}  // namespace rilo::server

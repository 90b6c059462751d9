#include "server/tables/eval/expressions.h"

#include <vector>

#include "runtime/base/small_strings.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "server/core/error_handler.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/orders/order_scopes.h"
#include "server/tables/tables_log.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
using runtime::CompileContext;
using runtime::Value;

namespace {

bool IdentChar(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The parked alias that replaces name before "->", or NULL to keep the name.
const char* AliasFor(const USERSTRU* user, std::string_view name) {
  if (name.empty() || name.size() > 63 || !user->AreasList) return nullptr;
  // The finders take the record by pointer only to create a missing list, which exists here.
  auto* conn = const_cast<USERSTRU*>(user);
  AREASTRU* area = base::EqualNoCase(name, "FIELD") ? rilo_FindArea(conn, conn->ulCurAreaID)
                                                    : rilo_FindAliasArea(conn, name);
  if (!area || !area->pTStru || !area->pTStru->szParkAlias[0]) return nullptr;
  return area->pTStru->szParkAlias;
}

// The tag by which a work area knows the connection's order (as the driver reported it).
const char* TagOf(const ORDERSTRU* order) noexcept {
  if (!order) return "";
  if (order->pIndex && order->pIndex->szTagName) return order->pIndex->szTagName;
  return order->szTagName;
}

bool HasChild(std::span<const rdd::RelationInfo> relations, const rdd::WorkArea* wa,
              std::vector<const rdd::WorkArea*>& seen) {
  for (const rdd::RelationInfo& r : relations) {
    if (!r.child) continue;
    if (r.child == wa) return true;
    bool visited = false;
    for (const rdd::WorkArea* s : seen) visited = visited || s == r.child;
    if (visited) continue;
    seen.push_back(r.child);
    if (HasChild(r.child->Relations(), wa, seen)) return true;
  }
  return false;
}

}  // namespace

std::string rilo_ReplaceAliases(const USERSTRU* user, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  size_t copied = 0;
  for (size_t arrow = text.find("->"); arrow != std::string_view::npos;
       arrow = text.find("->", copied)) {
    size_t start = arrow;
    while (start > copied && IdentChar(text[start - 1])) --start;
    out.append(text.substr(copied, start - copied));
    const std::string_view name = text.substr(start, arrow - start);
    const char* alias = AliasFor(user, name);
    if (alias) {
      out.append(alias);
    } else {
      out.append(name);
    }
    out.append("->");
    copied = arrow + 2;
  }
  out.append(text.substr(copied));
  return out;
}

Value rilo_CompileBlock(const USERSTRU* user, std::string_view text, CompileContext context) {
  if (text.empty()) return Value();
  if (text.find("->") == std::string_view::npos) return runtime::CompileBlock(text, context);
  const std::string rewritten = rilo_ReplaceAliases(user, text);
  return runtime::CompileBlock(rewritten, context);
}

Value rilo_TryCompileBlock(USERSTRU* user, std::string_view text, CompileContext context) {
  Value block;
  if (!rilo_ErrorFrame(user, [&] { block = rilo_CompileBlock(user, text, context); }))
    return Value();
  return block;
}

char rilo_ExprType(USERSTRU* user, std::string_view text) {
  // Telling the type may run the expression once: as a read.
  runtime::ReadOnlyEvalScope read;
  std::string rewritten;
  if (text.find("->") != std::string_view::npos) {
    rewritten = rilo_ReplaceAliases(user, text);
    text = rewritten;
  }
  const std::string type = runtime::MacroType(text, CompileContext::kClient);
  if (type != "UI") return type.empty() ? 'U' : type[0];
  // Only running it tells (a call of a function that is not a reserved built-in).
  char letter = 'U';
  const bool ran = rilo_ErrorFrame(user, [&] {
    runtime::ExprPtr expr = runtime::CompileExpr(text, CompileContext::kClient);
    if (!expr) return;
    Value v = runtime::Evaluate(*expr);
    if (!v.IsNil()) letter = v.TypeLetter();
  });
  return ran && user->iHbError == 0 ? letter : 'U';
}

void rilo_KeepFilter(AREASTRU* area, Value block) {
  rilo_ReleaseFilter(area);
  area->itmFltExpr = new Value(std::move(block));
  area->bFilterOpt = 1;
}

void rilo_ReleaseFilter(AREASTRU* area) noexcept {
  if (!area) return;
  delete rilo_KeptFilter(area);
  area->itmFltExpr = nullptr;
  area->bFilterOpt = 0;
}

void rilo_SetFilter(AREASTRU* area, rdd::WorkArea* wa, USERSTRU* user) {
  if (!area || !wa) return;
  const ORDERSTRU* order = area->pTagCurrent;
  (void)rilo_SetOrderFocus(wa, TagOf(order));
  // Both sides are written: a side this connection leaves open must not keep anyone's value.
  // A value the order cannot take (another key type) leaves that side open.
  if (order) (void)rilo_PutScopes(wa, order);
  const Value* block = rilo_KeptFilter(area);
  if (!block) {
    wa->ClearFilter();
    return;
  }
  bool logical = false;
  const bool ran = rilo_ErrorFrame(user, [&] {
    auto focus = rdd::FocusOn(*wa);
    logical = runtime::EvalReadBlock(*block, nullptr, 0).IsLogical();
  });
  if (!ran || user->iHbError || !logical) {
    user->iHbError = 0;
    rilo_ReleaseFilter(area);
    wa->ClearFilter();
    rilo_TablesLog(user->iUserStru, "ERROR rilo_SetFilter! now invalid filter for WA %s removed",
                   area->szAlias);
    return;
  }
  rdd::FilterInfo f;
  f.block = *block;  // a shared reference: the area borrows the connection's block
  wa->SetFilter(std::move(f));
}

void rilo_ClearFilter(rdd::WorkArea* wa, const ORDERSTRU*) noexcept {
  if (!wa) return;
  wa->ClearFilter();
  // Every order, not only the connection's: a handler may have moved the focus meanwhile.
  rilo_ClearAreaScopes(wa);
}

FilterScope::FilterScope(USERSTRU* user, AREASTRU* area, rdd::WorkArea* wa) {
  if (!area || !wa || !rilo_AreaIsLent(area)) return;
  area_ = area;
  wa_ = wa;
  rilo_SetFilter(area, wa, user);
}

FilterScope::~FilterScope() { Clear(); }

void FilterScope::Clear() noexcept {
  // Parked meanwhile (a lease ended inside the scope): parking took the view off, and the
  // work area may belong to another thread now.
  if (wa_ && area_->bAttached) rilo_ClearFilter(wa_, area_->pTagCurrent);
  wa_ = nullptr;
}

int rilo_RelationHasChild(std::span<const rdd::RelationInfo> relations, const rdd::WorkArea* wa) {
  std::vector<const rdd::WorkArea*> seen;
  return HasChild(relations, wa, seen) ? 1 : 0;
}

}  // namespace rilo::server

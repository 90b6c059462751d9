// Order expressions compiled by the expression runtime and evaluated on one work area.
//
// While an order evaluates a key, the area it belongs to is the current area of the thread,
// whatever area the thread had selected; aliases and area numbers other than its own go to the
// thread's own area table.  An error in a key or condition ends the evaluation as a failed
// status (BrokenStatus), never as a BREAK through the driver.

#include <cctype>
#include <string>

#include "runtime/lang/area_hooks.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/expr_node.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/ntx/order_expr.h"
#include "runtime/rdd/work_area.h"

namespace rilo::runtime::ntx {
namespace {

class AreaScope final : public AreaHooks {
 public:
  AreaScope(rdd::WorkArea* area, AreaHooks* outer)
      : area_(area), outer_(outer), mine_{area, area->Serial()} {}

  AreaHandle Current() override {
    if (mine_current_) return mine_;
    return outer_ ? outer_->Current() : AreaHandle{};
  }
  AreaHandle ByAlias(std::string_view alias) override {
    std::string own(area_->Alias());
    for (char& c : own) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (!own.empty() && own == alias) return mine_;
    return outer_ ? outer_->ByAlias(alias) : AreaHandle{};
  }
  AreaHandle ByNumber(int number) override {
    if (number == area_->AreaNumber()) return mine_;
    return outer_ ? outer_->ByNumber(number) : AreaHandle{};
  }
  int Select(AreaHandle area) override {
    int old = area_->AreaNumber();
    if (!mine_current_) {
      old = outer_ ? outer_->Select(area) : 0;
    } else if (!(area == mine_) && outer_) {
      (void)outer_->Select(area);
    }
    mine_current_ = area == mine_;
    return old;
  }
  void SelectNumber(int number) override {
    mine_current_ = number == area_->AreaNumber();
    if (!mine_current_ && outer_) outer_->SelectNumber(number);
  }
  int FieldIndex(AreaHandle area, std::string_view name) override {
    if (area == mine_) return area_->FieldIndex(name) + 1;
    return outer_ ? outer_->FieldIndex(area, name) : 0;
  }
  void GetField(AreaHandle area, int index, Value* out) override {
    if (!(area == mine_)) {
      if (outer_) outer_->GetField(area, index, out);
      return;
    }
    if (!area_->GetValue(uint16_t(index - 1), out).ok()) *out = Value();
  }
  void PutField(AreaHandle area, int index, const Value& value) override {
    if (!(area == mine_)) {
      if (outer_) outer_->PutField(area, index, value);
      return;
    }
    (void)area_->PutValue(uint16_t(index - 1), value);
  }

 private:
  rdd::WorkArea* area_;
  AreaHooks* outer_;
  AreaHandle mine_;
  bool mine_current_ = true;
};

// Puts a scope in the thread's area slot and takes it out again, also when BREAK unwinds.
class ScopeGuard {
 public:
  explicit ScopeGuard(AreaHooks* scope) : saved_(Thread().areas) { Thread().areas = scope; }
  ~ScopeGuard() { Thread().areas = saved_; }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  AreaHooks* saved_;
};

class LangOrderExpr final : public OrderExpr {
 public:
  explicit LangOrderExpr(ExprPtr expr) : expr_(std::move(expr)) {}
  // A BREAK never crosses the index drivers, which hold bag locks and half-made changes
  // while they evaluate: it travels up as a status and resumes at RaiseDbError.
  rdd::DbStatus Eval(rdd::WorkArea& area, Value* out) override {
    AreaScope scope(&area, Thread().areas);
    ScopeGuard guard(&scope);
    // Keys and conditions are reads: a data change inside one is an error.
    ReadOnlyEvalScope read;
    try {
      *out = EvaluateBorrowed(*expr_);
    } catch (const BreakSignal& signal) {
      *out = Value();
      return rdd::BrokenStatus(signal);
    }
    return {};
  }

 private:
  ExprPtr expr_;
};

}  // namespace

std::unique_ptr<OrderExpr> MakeLangOrderExpr(rdd::WorkArea& area, std::string_view text,
                                             rdd::DbStatus* error) {
  ExprPtr expr;
  {
    // Compiling resolves nothing in areas, but keep the area current for symmetry.
    AreaScope scope(&area, Thread().areas);
    ScopeGuard guard(&scope);
    expr = CompileExpr(text, CompileContext::kTrusted);
  }
  if (!expr) {
    *error = rdd::DbStatus::Make(rdd::kEgArg, rdd::kEdbfInvalidKey, "DBFNTX");
    return nullptr;
  }
  return std::make_unique<LangOrderExpr>(std::move(expr));
}

}  // namespace rilo::runtime::ntx

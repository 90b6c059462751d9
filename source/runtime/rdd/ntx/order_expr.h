// Key and FOR expressions of index orders, as the index drivers evaluate them.
// A factory compiles the texts.  The default one (MakeLangOrderExpr, installed by
// RegisterNtxFormat when no other was set) uses the expression runtime and evaluates with the
// order's own area current.  Tests or embedders may install another one at start-up, before
// any thread opens tables; the drivers then only call it.
// Owns: an OrderExpr owns its compiled form.  Threads: one OrderExpr is used by the thread that
// uses its work area; the factory pointer is written once at start-up and read-only afterwards.
// Layer: rdd drivers.
#pragma once

#include <memory>
#include <string_view>

#include "runtime/item/value.h"
#include "runtime/rdd/db_error.h"

namespace rilo::runtime::rdd {
class WorkArea;
}

namespace rilo::runtime::ntx {

class OrderExpr {
 public:
  virtual ~OrderExpr() noexcept = default;
  // Evaluates the expression on the area's current record.  A string result may borrow the
  // record buffer (valid until the area moves).
  virtual rdd::DbStatus Eval(rdd::WorkArea& area, Value* out) = 0;
};

// Compiles text for the area; null with *error set when the text is not a valid expression.
using OrderExprFactory = std::unique_ptr<OrderExpr> (*)(rdd::WorkArea& area, std::string_view text,
                                                        rdd::DbStatus* error);

void SetOrderExprFactory(OrderExprFactory factory);
// The expression runtime's compiler; syntax errors answer an invalid-key error.
std::unique_ptr<OrderExpr> MakeLangOrderExpr(rdd::WorkArea& area, std::string_view text,
                                             rdd::DbStatus* error);
OrderExprFactory GetOrderExprFactory();

}  // namespace rilo::runtime::ntx

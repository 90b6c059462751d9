// Key and FOR expressions of index orders, as the index drivers evaluate them.
// The drivers sit below nothing that compiles expressions for them: the module that wires the
// expression runtime to the work areas installs a factory once at start-up, before any thread
// opens tables; the drivers then only call it.  Without a factory, opening or creating an order
// fails with "unsupported".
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
OrderExprFactory GetOrderExprFactory();

}  // namespace rilo::runtime::ntx

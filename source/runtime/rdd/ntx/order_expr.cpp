// The order expression factory slot.

#include "runtime/rdd/ntx/order_expr.h"

#include <atomic>

namespace rilo::runtime::ntx {
namespace {
// Written once at start-up; relaxed would do, acquire/release documents the hand-over.
std::atomic<OrderExprFactory> g_factory{nullptr};
}  // namespace

void SetOrderExprFactory(OrderExprFactory factory) {
  g_factory.store(factory, std::memory_order_release);
}

OrderExprFactory GetOrderExprFactory() { return g_factory.load(std::memory_order_acquire); }

}  // namespace rilo::runtime::ntx

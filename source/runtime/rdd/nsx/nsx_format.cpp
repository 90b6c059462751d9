/*
 * Connects NSX bags to the work-area layer: an order context becomes bag options, and registration
 * publishes the bag's open and create functions under "nsx".
 */
#include "runtime/rdd/nsx/nsx_format.h"

namespace rilo::runtime::nsx {

NsxOptions NsxFormat::MakeOptions(const rdd::OrderContext& ctx, bool exclusive) {
  NsxOptions o;
  // Exclusive use overrides a shared context.
  o.shared = ctx.shared && !exclusive;
  o.readonly = ctx.read_only;
  o.collation = index::CollationFor(ctx.codepage);
  o.lock = index::LockRangeFor(ctx.lock_scheme, o.lock);
  return o;
}

void RegisterNsxFormat() {
  // A factory set earlier stays in place.
  if (ntx::GetOrderExprFactory() == nullptr) ntx::SetOrderExprFactory(&ntx::MakeLangOrderExpr);
  rdd::IndexFormat f;
  f.name = "nsx";
  f.extension = ".nsx";
  f.multi_tag = true;
  f.structural = true;
  f.open = &NsxOrderBag::Open;
  f.create = &NsxOrderBag::Create;
  rdd::RegisterIndexFormat(f);
}

}  // namespace rilo::runtime::nsx

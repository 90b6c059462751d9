/*
 * Derives a bag's options from a work area's context and registers the cdx format, whose open and
 * create calls go to CdxOrderBag.
 */
#include "runtime/rdd/cdx/cdx_format.h"

namespace rilo::runtime::cdx {

CdxOptions CdxFormat::MakeOptions(const rdd::OrderContext& ctx, bool exclusive) {
  CdxOptions o;
  // An exclusive request wins over a shared table, turning the bag's lock calls into no-ops.
  o.shared = ctx.shared && !exclusive;
  o.readonly = ctx.read_only;
  o.dialect = ctx.driver == "SIXCDX" ? CdxDialect::kSixCdx : CdxDialect::kDbfCdx;
  o.collation = index::CollationFor(ctx.codepage);
  o.lock = index::LockRangeFor(ctx.lock_scheme, o.lock);
  return o;
}

void RegisterCdxFormat() {
  // A factory installed earlier is kept, so calling this again does not replace it.
  if (ntx::GetOrderExprFactory() == nullptr) ntx::SetOrderExprFactory(&ntx::MakeLangOrderExpr);
  rdd::IndexFormat f;
  f.name = "cdx";
  f.extension = ".cdx";
  f.multi_tag = true;
  f.structural = true;
  f.open = &CdxOrderBag::Open;
  f.create = &CdxOrderBag::Create;
  rdd::RegisterIndexFormat(f);
}

}  // namespace rilo::runtime::cdx

#include "runtime/rdd/cdx/cdx_format.h"

namespace rilo::runtime::cdx {

CdxOptions CdxFormat::MakeOptions(const rdd::OrderContext& ctx, bool exclusive) {
  CdxOptions o;
  o.shared = ctx.shared && !exclusive;
  o.readonly = ctx.read_only;
  o.dialect = ctx.driver == "SIXCDX" ? CdxDialect::kSixCdx : CdxDialect::kDbfCdx;
  const cdp::Codepage* cp = ctx.codepage.empty() ? nullptr : cdp::FindCodepage(ctx.codepage);
  if (!cp) cp = &cdp::DefaultCodepage();
  o.collation.weight = cp->weight;
  o.collation.tiebreak = cp->tiebreak;
  return o;
}

void RegisterCdxFormat() {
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

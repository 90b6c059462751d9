#include "runtime/rdd/nsx/nsx_format.h"

namespace rilo::runtime::nsx {

NsxOptions NsxFormat::MakeOptions(const rdd::OrderContext& ctx, bool exclusive) {
  NsxOptions o;
  o.shared = ctx.shared && !exclusive;
  o.readonly = ctx.read_only;
  const cdp::Codepage* cp = ctx.codepage.empty() ? nullptr : cdp::FindCodepage(ctx.codepage);
  if (!cp) cp = &cdp::DefaultCodepage();
  o.collation.weight = cp->weight;
  o.collation.tiebreak = cp->tiebreak;
  return o;
}

void RegisterNsxFormat() {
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

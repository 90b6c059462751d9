// The "cdx" index format (DBFCDX and SIXCDX tables): CDX bags bound to work
// areas as order bags. RegisterCdxFormat() is called once at start-up.
// Layer: rdd drivers.
#pragma once

#include "runtime/rdd/cdx/cdx_bag.h"
#include "runtime/rdd/cdx/tag_order.h"

namespace rilo::runtime::cdx {

struct CdxFormat {
  using Bag = CdxBag;
  using Tag = CdxTag;
  using Cursor = CdxCursor;
  using Spec = CdxTagSpec;
  using Options = CdxOptions;
  static constexpr unsigned kMaxKey = kMaxKeyLen;
  static IxStatus Open(const std::string& path, const Options& o, std::unique_ptr<Bag>* out) {
    return CdxBag::Open(path, o, out);
  }
  static IxStatus Create(const std::string& path, const Options& o, std::unique_ptr<Bag>* out) {
    return CdxBag::Create(path, o, out);
  }
  // The table's codepage orders character keys; SIXCDX packs leaves its own way.
  static Options MakeOptions(const rdd::OrderContext& ctx, bool exclusive);
  static void Ready(Tag* t, KeyType type) { t->SetKeyType(type); }
  static bool IgnoreCase(const Tag* t) { return t->ignore_case(); }
  static bool Flush(Bag&) { return true; }  // pages are written through
  // A skip from a record without an entry goes on from where its key would be.
  static constexpr bool kSkipFromAbsentEnds = false;
};

using CdxOrderBag = index::TagOrderBag<CdxFormat>;

void RegisterCdxFormat();

}  // namespace rilo::runtime::cdx

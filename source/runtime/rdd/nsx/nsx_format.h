// The "nsx" index format (DBFNSX tables): NSX bags bound to work areas as order
// bags. RegisterNsxFormat() is called once at start-up.  Layer: rdd drivers.
#pragma once

#include "runtime/rdd/cdx/tag_order.h"
#include "runtime/rdd/nsx/nsx_bag.h"

namespace rilo::runtime::nsx {

struct NsxFormat {
  using Bag = NsxBag;
  using Tag = NsxTag;
  using Cursor = NsxCursor;
  using Spec = NsxTagSpec;
  using Options = NsxOptions;
  static constexpr unsigned kMaxKey = kMaxKeyLen;
  static IxStatus Open(const std::string& path, const Options& o, std::unique_ptr<Bag>* out) {
    return NsxBag::Open(path, o, out);
  }
  static IxStatus Create(const std::string& path, const Options& o, std::unique_ptr<Bag>* out) {
    return NsxBag::Create(path, o, out);
  }
  static Options MakeOptions(const rdd::OrderContext& ctx, bool exclusive);
  static void Ready(Tag*, KeyType) {}  // the key type is in the tag header
  static bool IgnoreCase(const Tag*) { return false; }
  static bool Flush(Bag& b) { return b.Flush().ok(); }
  // A skip from a record without an entry (its FOR condition leaves it out) ends the walk:
  // forward at end of file, backward at the top.
  static constexpr bool kSkipFromAbsentEnds = true;
};

using NsxOrderBag = index::TagOrderBag<NsxFormat>;

void RegisterNsxFormat();

}  // namespace rilo::runtime::nsx

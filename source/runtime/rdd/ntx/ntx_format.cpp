// NTX header codec and page initialisation.

#include "runtime/rdd/ntx/ntx_format.h"

#include <cstring>

namespace rilo::runtime::ntx {
namespace {

// Stops at the first NUL or after max bytes, so a field filled to its last byte without a
// terminator is still read within its bounds.
std::string CString(const uint8_t* p, size_t max) {
  size_t n = 0;
  while (n < max && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Copies at most max - 1 bytes and writes no terminator itself. The closing NUL comes from the
// page being zeroed beforehand, as both serializers do before they call this. A 300-byte
// expression in a 256-byte field keeps its first 255 bytes.
void PutCString(uint8_t* p, size_t max, std::string_view s) {
  size_t n = s.size() < max - 1 ? s.size() : max - 1;
  std::memcpy(p, s.data(), n);
}

}  // namespace

// Decodes into a local header and moves it to out at the very end, so a rejected page leaves the
// caller's header as it was. The stored item size (offset 12) and half page (offset 20) are not
// read; item_size() derives the former from the key size.
std::string ParseHeader(const uint8_t* page, NtxHeader* out) {
  NtxHeader h;
  h.signature = base::LoadLe16(page);
  // Tested before the mask check because kSigValidMask includes the compound bit and would let it
  // through.
  if (h.signature & kSigCompound) return "a compound header where an order's header belongs";
  // 0x0006 and 0x0007 pass because both default bits are set. 0x0003 has just one of them, so it
  // is accepted by exact value and takes no further flags.
  if ((h.signature & ~kSigValidMask) != 0 ||
      ((h.signature & kSigDefault) != kSigDefault && h.signature != kSigOldDefault)) {
    return "bad signature";
  }
  h.version = base::LoadLe16(page + 2);
  h.root = base::LoadLe32(page + 4);
  h.free_head = base::LoadLe32(page + 8);
  h.key_size = base::LoadLe16(page + 14);
  h.key_dec = base::LoadLe16(page + 16);
  h.max_item = base::LoadLe16(page + 18);
  if (h.key_size == 0 || h.key_size > kMaxKeySize) return "bad key size";
  // Every item must fit in a page beside the offsets array.
  if (h.max_item < 2 ||
      2 + 2 * (size_t(h.max_item) + 1) + (size_t(h.max_item) + 1) * (h.key_size + 8u) > kPageSize) {
    // With 10-byte keys, 50 keys need 2 + 102 + 51 * 18 = 1022 bytes and fit; 51 keys would need
    // 1042. The extra item is the one that carries only the child after the last key.
    return "bad keys per page";
  }
  if (page[kHdrKeyExpr] < 0x20) return "bad key expression";
  h.key_expr = CString(page + kHdrKeyExpr, kMaxExprSize);
  // FOR text without the flag is ignored, and a flag over blank text leaves for_expr empty, which
  // means no condition.
  if ((h.signature & kSigFor) && page[kHdrForExpr] >= 0x20) {
    h.for_expr = CString(page + kHdrForExpr, kMaxExprSize);
  }
  if (page[kHdrTagName] >= 0x20) h.tag_name = CString(page + kHdrTagName, kTagNameMax + 2);
  h.unique = page[kHdrUnique] != 0;
  h.descending = page[kHdrDescend] != 0;
  h.custom = page[kHdrCustom] != 0 || (h.signature & kSigCustom);
  if (h.root == 0) return "no root page";
  *out = std::move(h);
  return {};
}

void SerializeHeader(const NtxHeader& h, uint8_t* page) {
  std::memset(page, 0, kPageSize);
  base::StoreLe16(page, h.signature);
  base::StoreLe16(page + 2, h.version);
  base::StoreLe32(page + 4, h.root);
  base::StoreLe32(page + 8, h.free_head);
  base::StoreLe16(page + 12, h.item_size());
  base::StoreLe16(page + 14, h.key_size);
  base::StoreLe16(page + 16, h.key_dec);
  base::StoreLe16(page + 18, h.max_item);
  base::StoreLe16(page + 20, uint16_t(h.max_item / 2));
  PutCString(page + kHdrKeyExpr, kMaxExprSize, h.key_expr);
  page[kHdrUnique] = h.unique ? 1 : 0;
  page[kHdrDescend] = h.descending ? 1 : 0;
  PutCString(page + kHdrForExpr, kMaxExprSize, h.for_expr);
  PutCString(page + kHdrTagName, kTagNameMax + 1, h.tag_name);
  page[kHdrCustom] = h.custom ? 1 : 0;
}

std::string ParseCompound(const uint8_t* page, NtxCompound* out) {
  NtxCompound c;
  c.type = base::LoadLe16(page);
  // Nothing but the compound and large-file bits may be set, so just 0x8000 and 0x8200 pass.
  if (!(c.type & kSigCompound) || (c.type & ~(kSigCompound | kSigLargeFile)) != 0) return "bad compound type";
  const uint16_t n = base::LoadLe16(page + 2);
  // 16 + 63 * 16 = 1024, so this limit also keeps the directory loop inside the page.
  if (n > kCompoundMaxTags) return "too many tags";
  c.counter = base::LoadLe32(page + 4);
  c.free_head = base::LoadLe32(page + 8);
  c.next_page = base::LoadLe32(page + 12);
  for (uint16_t i = 0; i < n; ++i) {
    const uint8_t* e = page + kCompoundHeadSize + i * kCompoundDirEntry;
    NtxCompound::Tag t;
    t.name = CString(e, kTagNameMax + 2);
    t.header = base::LoadLe32(e + 12);
    if (t.name.empty() || t.header == 0) return "bad tag directory";
    c.tags.push_back(std::move(t));
  }
  *out = std::move(c);
  return {};
}

// With head_only the 16 head bytes are written and the rest of the buffer is neither cleared nor
// touched, so a directory already there survives.
void SerializeCompound(const NtxCompound& c, uint8_t* page, bool head_only) {
  if (!head_only) std::memset(page, 0, kPageSize);
  base::StoreLe16(page, c.type);
  base::StoreLe16(page + 2, uint16_t(c.tags.size()));
  base::StoreLe32(page + 4, c.counter);
  base::StoreLe32(page + 8, c.free_head);
  base::StoreLe32(page + 12, c.next_page);
  if (head_only) return;
  for (size_t i = 0; i < c.tags.size() && i < kCompoundMaxTags; ++i) {
    uint8_t* e = page + kCompoundHeadSize + i * kCompoundDirEntry;
    PutCString(e, kTagNameMax + 1, c.tags[i].name);
    base::StoreLe32(e + 12, c.tags[i].header);
  }
}

void InitPage(uint8_t* p, uint16_t max_item, uint16_t key_size) {
  std::memset(p, 0, kPageSize);
  ResetPageOffsets(p, max_item, key_size);
}

// Lays the items out back to back behind the count and the offsets array. For 50 keys of 10 bytes,
// item 0 starts at 104 and item 50 at 104 + 50 * 18 = 1004, ending at 1022. The loop includes
// max_item because a full page still needs the item for its last child.
void ResetPageOffsets(uint8_t* p, uint16_t max_item, uint16_t key_size) {
  SetPageCount(p, 0);
  const size_t base_off = 2 * (size_t(max_item) + 2);
  for (size_t i = 0; i <= max_item; ++i) {
    SetItemOffset(p, i, uint16_t(base_off + i * (key_size + 8u)));
  }
}

// Checks the offsets of unused items too, since inserts rotate those into use and would then write
// through them.
bool PageValid(const uint8_t* p, uint16_t max_item, uint16_t key_size) {
  if (PageCount(p) > max_item) return false;
  const size_t first = 2 + 2 * (size_t(max_item) + 1);
  for (size_t i = 0; i <= max_item; ++i) {
    size_t off = ItemOffset(p, i);
    if (off < first || off + key_size + 8 > kPageSize) return false;
  }
  return true;
}

}  // namespace rilo::runtime::ntx

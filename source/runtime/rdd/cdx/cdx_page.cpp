/*
 * Converts CDX tree pages between their raw bytes and CdxNode, and works out how many bytes a leaf
 * would need before it is written. Leaf keys are stored as differences from the key before, so
 * encoding, decoding and sizing each walk a leaf from its first key and carry the previous key
 * along. PackKey decides what each key saves and LeafLayoutFor how wide the info entries are; the
 * size calculation and the encoder share both, so their results agree. Nothing is kept between
 * calls.
 */
#include "runtime/rdd/cdx/cdx_page.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/rdd/cdx/index_key.h"

namespace rilo::runtime::cdx {

using index::Be32;
using index::Le16;
using index::Le32;
using index::PutBe32;
using index::PutLe16;
using index::PutLe32;

// Both counts can reach key_len, so b is the smallest width with 2^b above it. For key_len 10, b
// is 4 and 3 bytes leave 16 record bits; a max_rec of 70000 exceeds 65535, so the entry grows to 4
// bytes with 24 record bits.
LeafLayout LeafLayoutFor(unsigned key_len, uint32_t max_rec) {
  unsigned b = 0;
  while ((1u << b) <= key_len) ++b;
  LeafLayout l;
  l.bytes = b <= 8 ? 3 : (b <= 12 ? 4 : 5);
  l.dup_bits = l.trail_bits = uint8_t(b);
  l.rec_bits = uint8_t(8 * l.bytes - 2 * b);
  while (l.rec_bits < 32 && max_rec > l.rec_mask()) {
    l.bytes += 1;
    l.rec_bits += 8;
  }
  return l;
}

// On false, `out` may already be resized and partly filled, so its contents are meaningful only
// after true.
bool DecodePage(const uint8_t* p, size_t page_size, unsigned key_len, uint8_t fill, CdxNode& out) {
  out.attr = Le16(p);
  size_t n = Le16(p + 2);
  out.left = Le32(p + 4);
  out.right = Le32(p + 8);
  out.keys.resize(n * key_len);
  out.recs.resize(n);
  out.childs.clear();
  if (out.attr > 3 || key_len == 0) return false;
  if (!(out.attr & kAttrLeaf)) {
    if (n > InteriorCapacity(page_size, key_len)) return false;
    out.childs.resize(n);
    const uint8_t* e = p + kPageHeader;
    for (size_t i = 0; i < n; ++i, e += key_len + 8) {
      std::memcpy(out.keys.data() + i * key_len, e, key_len);
      out.recs[i] = Be32(e + key_len);
      out.childs[i] = Be32(e + key_len + 4);
    }
    return true;
  }
  unsigned rn = p[20], dc = p[21], tc = p[22], r = p[23];
  // Short keys in a table past 2^26 records widen the record field past 32 bits (the mask
  // stays 32 bits); the two counts must still sit below bit 64.
  if (r < 1 || r > 8 || rn + dc + tc != 8 * r || dc > 16 || tc > 16 || rn + dc >= 64)
    return false;
  // The whole info table must lie inside the page before the loop reads from it.
  if (kLeafHeader + n * r > page_size) return false;
  uint64_t rec_mask = rn >= 32 ? 0xFFFFFFFFull : ((1ull << rn) - 1);
  uint64_t dup_mask = (1ull << dc) - 1, trail_mask = (1ull << tc) - 1;
  size_t data_end = page_size;  // key bytes run backwards from here
  size_t data_floor = kLeafHeader + n * r;
  const uint8_t* info = p + kLeafHeader;
  uint8_t* prev = nullptr;
  for (size_t i = 0; i < n; ++i, info += r) {
    uint64_t v = 0;
    for (unsigned b = 0; b < r; ++b) v |= uint64_t(info[b]) << (8 * b);
    uint32_t rec = uint32_t(v & rec_mask);
    unsigned dup = unsigned((v >> rn) & dup_mask);
    unsigned trail = unsigned((v >> (rn + dc)) & trail_mask);
    // The first key has no predecessor, so a stored count is ignored and the null `prev` is never
    // copied from.
    if (i == 0) dup = 0;
    // Keeps the unsigned subtraction below from wrapping.
    if (dup + trail > key_len) return false;
    size_t stored = key_len - dup - trail;
    // Key bytes may grow down to the end of the info table but not into it.
    if (data_end < data_floor + stored) return false;
    data_end -= stored;
    uint8_t* k = out.keys.data() + i * key_len;
    // `prev` points into out.keys, which stays valid because the vector got its full size before
    // the loop.
    if (dup) std::memcpy(k, prev, dup);
    std::memcpy(k + dup, p + data_end, stored);
    std::memset(k + dup + stored, fill, trail);
    out.recs[i] = rec;
    prev = k;
  }
  return true;
}

// Trailing fill is counted first and caps dup, so no byte is counted twice. With `six`, the
// previous key's trailing fill caps it too: for space fill and length 6, "ab  cd" after "ab" plus
// four spaces shares 4 bytes normally, but only 2 with `six`.
PackedKey PackKey(const uint8_t* key, const uint8_t* prev, unsigned prev_trail, unsigned key_len,
                  uint8_t fill, bool six) {
  PackedKey pk;
  unsigned t = 0;
  while (t < key_len && key[key_len - 1 - t] == fill) ++t;
  pk.trail = t;
  if (prev) {
    unsigned limit = key_len - std::max(t, six ? prev_trail : 0u);
    unsigned d = 0;
    while (d < limit && key[d] == prev[d]) ++d;
    pk.dup = d;
  }
  return pk;
}

namespace {

// Encoded leaf size of the keys [from, to) of `a` followed by all keys of `b` (none when b is
// null), packed as one page. Past `limit` it stops and answers a size above it: the keys not yet
// packed take their info bytes at least, and neither those nor the bytes of the keys packed so
// far get smaller with more keys.
size_t PackedLeafSize(const CdxNode& a, size_t from, size_t to, const CdxNode* b,
                      unsigned key_len, uint8_t fill, bool six, size_t limit) {
  const size_t total = (to - from) + (b ? b->count() : 0);
  size_t data = 0;
  unsigned prev_trail = 0;
  const uint8_t* prev = nullptr;
  // The layout for the greatest record number so far (it only grows).
  LeafLayout layout = LeafLayoutFor(key_len, 0);
  auto add = [&](const CdxNode& n, size_t i) {
    const uint8_t* k = n.key(i, key_len);
    PackedKey pk = PackKey(k, prev, prev_trail, key_len, fill, six);
    data += key_len - pk.dup - pk.trail;
    prev_trail = pk.trail;
    // Carried across from `a` to `b`, so the first key of `b` is packed against the last key of
    // `a`, as on a merged page.
    prev = k;
    // A wider layout applies to the whole page, which is why the info size is recomputed from
    // `total` rather than summed per key.
    if (n.recs[i] > layout.rec_mask()) layout = LeafLayoutFor(key_len, n.recs[i]);
    return kLeafHeader + total * layout.bytes + data <= limit;
  };
  bool within = true;
  for (size_t i = from; i < to && within; ++i) within = add(a, i);
  if (b)
    for (size_t i = 0; i < b->count() && within; ++i) within = add(*b, i);
  return kLeafHeader + total * layout.bytes + data;
}

}  // namespace

// With SIZE_MAX as limit the walk never stops early, so the result is exact; an empty range gives
// just the 24 header bytes.
size_t LeafSize(const CdxNode& node, size_t from, size_t to, unsigned key_len, uint8_t fill,
                bool six) {
  return PackedLeafSize(node, from, to, nullptr, key_len, fill, six, SIZE_MAX);
}

// `page_size` serves only as the limit to compare with: MergeChildren passes three quarters of a
// page to leave room for inserts.
bool JoinedLeafFits(const CdxNode& left, const CdxNode& right, unsigned key_len, uint8_t fill,
                    bool six, size_t page_size) {
  return PackedLeafSize(left, 0, left.count(), &right, key_len, fill, six, page_size) <= page_size;
}

bool EncodePage(const CdxNode& node, uint8_t* p, size_t page_size, unsigned key_len, uint8_t fill,
                bool six) {
  std::memset(p, 0, page_size);
  size_t n = node.count();
  PutLe16(p, node.attr);
  PutLe16(p + 2, uint16_t(n));
  PutLe32(p + 4, node.left);
  PutLe32(p + 8, node.right);
  if (!node.leaf()) {
    uint8_t* e = p + kPageHeader;
    for (size_t i = 0; i < n; ++i, e += key_len + 8) {
      std::memcpy(e, node.key(i, key_len), key_len);
      PutBe32(e + key_len, node.recs[i]);
      PutBe32(e + key_len + 4, node.childs[i]);
    }
    return true;
  }
  uint32_t max_rec = 0;
  for (uint32_t r : node.recs) max_rec = std::max(max_rec, r);
  // One layout serves the whole leaf, so the greatest record number must be known before the first
  // entry is packed.
  LeafLayout l = LeafLayoutFor(key_len, max_rec);
  PutLe32(p + 14, l.rec_mask());
  p[18] = uint8_t((1u << l.dup_bits) - 1);
  p[19] = uint8_t((1u << l.trail_bits) - 1);
  p[20] = l.rec_bits;
  p[21] = l.dup_bits;
  p[22] = l.trail_bits;
  p[23] = l.bytes;
  if (kLeafHeader + n * l.bytes > page_size) return false;
  const size_t info_end = kLeafHeader + n * l.bytes;
  size_t data_end = page_size;
  uint8_t* info = p + kLeafHeader;
  unsigned prev_trail = 0;
  for (size_t i = 0; i < n; ++i, info += l.bytes) {
    const uint8_t* k = node.key(i, key_len);
    PackedKey pk =
        PackKey(k, i ? node.key(i - 1, key_len) : nullptr, prev_trail, key_len, fill, six);
    prev_trail = pk.trail;
    // With 16 record bits and 4 dup bits, record 5, dup 2 and trail 3 give 0x320005, written as
    // bytes 05 00 32.
    uint64_t v = uint64_t(node.recs[i]) | (uint64_t(pk.dup) << l.rec_bits) |
                 (uint64_t(pk.trail) << (l.rec_bits + l.dup_bits));
    for (unsigned b = 0; b < l.bytes; ++b) info[b] = uint8_t(v >> (8 * b));
    size_t stored = key_len - pk.dup - pk.trail;
    if (data_end < info_end + stored) return false;
    data_end -= stored;
    std::memcpy(p + data_end, k + pk.dup, stored);
  }
  // The free bytes are the gap between the info table and the lowest key byte: ten 3-byte entries
  // and 40 key bytes in a 512-byte page leave 472 - 54 = 418.
  PutLe16(p + 12, uint16_t(data_end - info_end));
  return true;
}

}  // namespace rilo::runtime::cdx

// CDX tree pages: decoding and encoding of interior and compact leaf pages.
// Owns: a decoded page (keys, record numbers, children).  Borrows: nothing.
// Threads: plain data.  Layer: rdd drivers.
//
// Common page header (12 bytes, little-endian):
//   OFFSET | SIZE | MEANING
//        0 |    2 | attributes: 1 root, 2 leaf (3 = a root that is a leaf)
//        2 |    2 | number of keys n
//        4 |    4 | left sibling (0xFFFFFFFF = none)
//        8 |    4 | right sibling (0xFFFFFFFF = none)
// Interior page: from 12, n entries of key_len + 8 bytes: the key, its record
//   number (BE32) and the child page (BE32). Entry i holds the greatest key of
//   child i's subtree.
// Leaf page:
//       12 |    2 | free bytes
//       14 |    4 | record-number mask
//       18 |    1 | duplicate-count mask
//       19 |    1 | trailing-count mask
//       20 |    1 | record-number bits RN
//       21 |    1 | duplicate-count bits DC
//       22 |    1 | trailing-count bits TC
//       23 |    1 | bytes per info entry R
//       24 |  n*R | info entries: rec | dup << RN | trail << (RN + DC), little-endian
//      ... |      | key bytes dup..L-trail-1 of each key, packed backwards from the end
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rilo::runtime::cdx {

constexpr uint32_t kNoPage = 0xFFFFFFFFu;
constexpr uint16_t kAttrRoot = 1;
constexpr uint16_t kAttrLeaf = 2;
constexpr size_t kLeafHeader = 24;
constexpr size_t kPageHeader = 12;

// Bit layout of one leaf's info entries.
struct LeafLayout {
  uint8_t bytes = 3;  // R
  uint8_t rec_bits = 16;
  uint8_t dup_bits = 4;
  uint8_t trail_bits = 4;
  uint32_t rec_mask() const { return rec_bits >= 32 ? 0xFFFFFFFFu : (1u << rec_bits) - 1; }
};

// The layout a new leaf gets for key length `key_len` that must hold record
// numbers up to `max_rec`.
LeafLayout LeafLayoutFor(unsigned key_len, uint32_t max_rec);

// A decoded page. Keys are stored back to back, key_len bytes each.
struct CdxNode {
  uint32_t addr = 0;
  uint16_t attr = 0;
  uint32_t left = kNoPage;
  uint32_t right = kNoPage;
  std::vector<uint8_t> keys;
  std::vector<uint32_t> recs;
  std::vector<uint32_t> childs;  // interior pages only
  // Interior pages: the bytes the file holds at stored_at, as last read or written (empty when
  // not known), so that a store that changes nothing is not written again.
  uint32_t stored_at = 0;
  std::vector<uint8_t> stored;

  bool leaf() const { return attr & kAttrLeaf; }
  bool root() const { return attr & kAttrRoot; }
  size_t count() const { return recs.size(); }
  const uint8_t* key(size_t i, unsigned key_len) const { return keys.data() + i * key_len; }
};

// Decodes `page` (page_size bytes). Returns false when the page is malformed
// (counts or sizes out of range); `fill` is the key type's fill byte.
bool DecodePage(const uint8_t* page, size_t page_size, unsigned key_len, uint8_t fill,
                CdxNode& out);

// Bytes the stored part of `key` takes after `prev` (null for a page's first
// key): key_len - dup - trail. `prev_trail` is the previous key's trailing fill
// count (used by the SIXCDX form, which never shares bytes inside it).
struct PackedKey {
  unsigned dup = 0;
  unsigned trail = 0;
};
PackedKey PackKey(const uint8_t* key, const uint8_t* prev, unsigned prev_trail, unsigned key_len,
                  uint8_t fill, bool six);

// Encoded size of keys [from, to) of `node` as one leaf page.
size_t LeafSize(const CdxNode& node, size_t from, size_t to, unsigned key_len, uint8_t fill,
                bool six);

// Whether the keys of `left` followed by those of `right` fit in one leaf page (a merge of the
// two), found without joining them and without packing more keys than it takes to know.
bool JoinedLeafFits(const CdxNode& left, const CdxNode& right, unsigned key_len, uint8_t fill,
                    bool six, size_t page_size);

// Encodes a node into a page of page_size bytes (zeroing unused space). A leaf whose keys do
// not fit (LeafSize > page_size) answers false and leaves the page's bytes unspecified.
// Requires: an interior page holds at most InteriorCapacity entries.
bool EncodePage(const CdxNode& node, uint8_t* page, size_t page_size, unsigned key_len,
                uint8_t fill, bool six);

constexpr size_t InteriorCapacity(size_t page_size, unsigned key_len) {
  return (page_size - kPageHeader) / (key_len + 8);
}

}  // namespace rilo::runtime::cdx

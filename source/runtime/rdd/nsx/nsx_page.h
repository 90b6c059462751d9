// NSX tree pages (1024 bytes): branch pages and compressed leaf pages.
// Owns: a decoded page.  Borrows: nothing.  Threads: plain data.
// Layer: rdd drivers.
//
// Branch page:
//   OFFSET | SIZE | MEANING
//        0 |    1 | kind: 00 branch, 01 branch that is the root
//        1 |    1 | record-number length (4)
//        2 |    2 | number of keys n
//        4 |    4 | lower page: the keys smaller than key 0
//        8 | n*(L+8) | child page (keys greater than this key), record number, key
// Leaf page:
//        0 |    1 | kind: 02 leaf, 03 leaf that is the root
//        1 |    1 | record-number length RL (2, 3 or 4)
//        2 |    2 | number of keys n
//        4 |    2 | used area: offset of the first unused byte
//        6 |  ... | entries: rec (RL bytes), size, dup count, data (raw or RLE)
// A leaf's first entry is packed against the key before the leaf in tree
// order (the nearest branch key to its left), so decoding needs that key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rilo::runtime::nsx {

constexpr size_t kPageSize = 1024;
constexpr uint8_t kKindRoot = 1;
constexpr uint8_t kKindLeaf = 2;

struct NsxNode {
  uint32_t addr = 0;
  uint8_t kind = kKindLeaf;
  uint32_t lower = 0;     // branch pages only
  uint8_t rec_bytes = 2;  // leaves: the least record-number length to write
  std::vector<uint8_t> keys;
  std::vector<uint32_t> recs;
  std::vector<uint32_t> childs;  // branch pages: child of key i

  bool leaf() const { return kind & kKindLeaf; }
  bool root() const { return kind & kKindRoot; }
  size_t count() const { return recs.size(); }
  const uint8_t* key(size_t i, unsigned key_len) const { return keys.data() + i * key_len; }
  // Child slot s: 0 is the lower page, s > 0 the child of key s - 1.
  uint32_t slot(size_t s) const { return s == 0 ? lower : childs[s - 1]; }
};

constexpr size_t BranchCapacity(unsigned key_len) { return (kPageSize - 8) / (key_len + 8); }

// Decodes a page; `prev` is the key before a leaf in tree order (null for the
// leftmost leaf). False when the page is malformed.
bool DecodeNsxPage(const uint8_t* page, unsigned key_len, uint8_t fill, const uint8_t* prev,
                   NsxNode& out);

// Smallest record-number length (2..4) for the largest record number.
unsigned RecordBytes(uint32_t max_rec);

// Appends the encoded entry of `key` after `prev` (null: none) to out and
// returns its size.
size_t EncodeLeafEntry(const uint8_t* key, uint32_t rec, const uint8_t* prev, unsigned key_len,
                       uint8_t fill, unsigned rec_bytes, std::vector<uint8_t>& out);

// Encoded size of the whole leaf (header included) and, when `offsets` is
// given, the page offset of every entry.
size_t NsxLeafSize(const NsxNode& n, unsigned key_len, uint8_t fill, const uint8_t* prev,
                   std::vector<size_t>* offsets = nullptr);

// Encodes a node into a 1024-byte page. Requires: a leaf fits (NsxLeafSize <=
// kPageSize), a branch holds at most BranchCapacity keys.
void EncodeNsxPage(const NsxNode& n, unsigned key_len, uint8_t fill, const uint8_t* prev,
                   uint8_t* page);

}  // namespace rilo::runtime::nsx

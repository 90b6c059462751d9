// Leaf packing answers without writing pages: whether a changed leaf still fits (the encoder
// finds it while it packs) and whether two neighbours fit in one page (the merge test, which
// stops packing as soon as it knows). Both must say exactly what the packed size says, at the
// page's edge, for long and short keys, record numbers that widen the info entries (up to a
// record field wider than 32 bits), and the SIXCDX form.
#include <gtest/gtest.h>

#include <random>

#include "runtime/rdd/cdx/cdx_page.h"

namespace rilo::runtime::cdx {
namespace {

constexpr size_t kPage = 512;

// Sorted keys of `count` entries: a shared prefix of varying length, then random bytes, then
// fill, so that duplicate and trailing counts both vary.
CdxNode RandomLeaf(std::mt19937& rng, unsigned key_len, size_t count, uint32_t max_rec,
                   uint8_t fill) {
  CdxNode n;
  n.attr = kAttrLeaf;
  std::vector<std::vector<uint8_t>> keys(count, std::vector<uint8_t>(key_len, fill));
  for (auto& k : keys) {
    const unsigned used = rng() % (key_len + 1);
    for (unsigned i = 0; i < used; ++i) k[i] = uint8_t('A' + rng() % 4);
  }
  std::sort(keys.begin(), keys.end());
  for (auto& k : keys) {
    n.keys.insert(n.keys.end(), k.begin(), k.end());
    n.recs.push_back(1 + rng() % max_rec);
  }
  return n;
}

CdxNode Joined(const CdxNode& l, const CdxNode& r) {
  CdxNode j = l;
  j.keys.insert(j.keys.end(), r.keys.begin(), r.keys.end());
  j.recs.insert(j.recs.end(), r.recs.begin(), r.recs.end());
  return j;
}

struct SizeCase {
  unsigned key_len;
  uint32_t max_rec;
  bool six;
  uint8_t fill;
};

TEST(CdxLeafSize, EncoderAndMergeTestAgreeWithThePackedSize) {
  const SizeCase cases[] = {
      {8, 60000, false, 0x00},      {10, 200, false, ' '},  {10, 16000000, false, ' '},
      {40, 1000, true, ' '},        {4, 0x3FFFFFF, false, 0x00}, {120, 50000, false, ' '},
      {10, 60000, true, ' '},
      // Keys of 7 bytes or less past 2^26 records: the info entry grows to 5 bytes and the
      // record field to 34 bits, wider than a record number.
      {4, 0xFFFFFFF0u, false, 0x00}, {7, 200000000, true, ' '},
  };
  std::mt19937 rng(20261228);
  for (const SizeCase& c : cases) {
    SCOPED_TRACE("key length " + std::to_string(c.key_len) + (c.six ? " six" : ""));
    int fitted = 0, refused = 0, merged = 0, kept = 0;
    for (int round = 0; round < 400; ++round) {
      // Around the edge of a page: counts from a few keys to well past what fits.
      const size_t cap = std::max<size_t>(2, (kPage - kLeafHeader) / (3 + c.key_len / 3));
      CdxNode l = RandomLeaf(rng, c.key_len, 1 + rng() % (2 * cap), c.max_rec, c.fill);
      const size_t size = LeafSize(l, 0, l.count(), c.key_len, c.fill, c.six);
      std::vector<uint8_t> page(kPage, 0xEE);
      const bool fits = EncodePage(l, page.data(), kPage, c.key_len, c.fill, c.six);
      ASSERT_EQ(fits, size <= kPage) << "size " << size;
      if (fits) {
        ++fitted;
        CdxNode back;
        ASSERT_TRUE(DecodePage(page.data(), kPage, c.key_len, c.fill, back));
        EXPECT_EQ(back.keys, l.keys);
        EXPECT_EQ(back.recs, l.recs);
      } else {
        ++refused;
      }
      // Two neighbours: the right one's keys follow the left one's.
      CdxNode a = RandomLeaf(rng, c.key_len, 1 + rng() % cap, c.max_rec, c.fill);
      CdxNode b = RandomLeaf(rng, c.key_len, 1 + rng() % cap, c.max_rec, c.fill);
      if (std::lexicographical_compare(b.keys.begin(), b.keys.begin() + c.key_len,
                                       a.keys.end() - c.key_len, a.keys.end()))
        std::swap(a, b);
      const CdxNode j = Joined(a, b);
      const bool join_fits = LeafSize(j, 0, j.count(), c.key_len, c.fill, c.six) <= kPage;
      ASSERT_EQ(JoinedLeafFits(a, b, c.key_len, c.fill, c.six, kPage), join_fits);
      ++(join_fits ? merged : kept);
    }
    // Both answers occur, so the edge was met.
    EXPECT_GT(fitted, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(merged, 0);
    EXPECT_GT(kept, 0);
  }
}

}  // namespace
}  // namespace rilo::runtime::cdx

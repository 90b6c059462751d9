/*
 * Translates tree pages between their 1024-byte form and NsxNode. Branch entries have a fixed
 * size; a leaf entry drops the bytes it shares with the key before it and its trailing fill bytes,
 * and the rest is run-length coded where that is shorter. A leaf must be decoded with the same
 * prev it was encoded with, or its keys come out wrong. Sizing and writing a leaf share
 * EncodeLeafEntry, so NsxLeafSize tells beforehand whether the page will fit.
 */
#include "runtime/rdd/nsx/nsx_page.h"

#include <algorithm>
#include <cstring>

#include "runtime/rdd/cdx/index_key.h"

namespace rilo::runtime::nsx {

using index::Le16;
using index::Le32;
using index::PutLe16;
using index::PutLe32;

namespace {

constexpr size_t kLeafHeader = 6;
constexpr size_t kBranchHeader = 8;

// Expands RLE data into out[0..room); false when a run overflows.
bool Unrle(const uint8_t* d, size_t m, uint8_t* out, size_t room, size_t* written) {
  size_t w = 0;
  for (size_t i = 0; i < m;) {
    // FF is the escape: FF 01 yields one literal FF, FF 05 20 yields five bytes of 20. An FF as
    // the very last byte is taken literally below.
    if (d[i] == 0xFF && i + 1 < m) {
      uint8_t n = d[i + 1];
      if (n == 1) {
        if (w >= room) return false;
        out[w++] = 0xFF;
        i += 2;
        continue;
      }
      if (i + 2 >= m || w + n > room) return false;
      std::memset(out + w, d[i + 2], n);
      w += n;
      i += 3;
      continue;
    }
    if (w >= room) return false;
    out[w++] = d[i++];
  }
  *written = w;
  return true;
}

// The result can be longer than the input, since a lone FF takes two bytes; the caller compares
// lengths. Other bytes are coded from runs of four, because a run costs three bytes. The count is
// one byte, hence the limit of 255.
void Rle(const uint8_t* s, size_t n, std::vector<uint8_t>& out) {
  for (size_t i = 0; i < n;) {
    uint8_t c = s[i];
    size_t run = 1;
    while (i + run < n && s[i + run] == c && run < 255) ++run;
    if (c == 0xFF) {
      if (run >= 2) {
        out.insert(out.end(), {0xFF, uint8_t(run), 0xFF});
        i += run;
      } else {
        out.insert(out.end(), {0xFF, 0x01});
        ++i;
      }
    } else if (run >= 4) {
      out.insert(out.end(), {0xFF, uint8_t(run), c});
      i += run;
    } else {
      out.push_back(c);
      ++i;
    }
  }
}

}  // namespace

unsigned RecordBytes(uint32_t max_rec) {
  if (max_rec < 0x10000u) return 2;
  if (max_rec < 0x1000000u) return 3;
  return 4;
}

bool DecodeNsxPage(const uint8_t* p, unsigned key_len, uint8_t fill, const uint8_t* prev,
                   NsxNode& out) {
  out.kind = p[0];
  size_t n = Le16(p + 2);
  out.keys.resize(n * key_len);
  out.recs.resize(n);
  out.childs.clear();
  if (out.kind > 3 || key_len == 0 || key_len > 250) return false;
  if (!out.leaf()) {
    // Keeps the entry loop inside the page: with 10-byte keys at most 1016 / 18 = 56 entries.
    if (n > BranchCapacity(key_len)) return false;
    out.lower = Le32(p + 4);
    out.childs.resize(n);
    const uint8_t* e = p + kBranchHeader;
    for (size_t i = 0; i < n; ++i, e += key_len + 8) {
      out.childs[i] = Le32(e);
      out.recs[i] = Le32(e + 4);
      std::memcpy(out.keys.data() + i * key_len, e + 8, key_len);
    }
    return true;
  }
  out.lower = 0;
  unsigned rl = p[1];
  size_t used = Le16(p + 4);
  out.rec_bytes = uint8_t(rl);
  if (rl < 1 || rl > 4 || used < kLeafHeader || used > kPageSize) return false;
  size_t pos = kLeafHeader;
  for (size_t i = 0; i < n; ++i) {
    if (pos + rl + 1 > used) return false;
    uint32_t rec = 0;
    for (unsigned b = 0; b < rl; ++b) rec |= uint32_t(p[pos + b]) << (8 * b);
    size_t size = p[pos + rl];
    // A size of 256 does not fit the byte and is stored as 0: 4 record bytes, size, dup count and
    // 250 raw key bytes.
    if (size == 0) size = 256;
    if (size < rl + 1 || pos + size > used) return false;
    uint8_t* k = out.keys.data() + i * key_len;
    // No dup count at all means the key equals the one before it.
    if (size == rl + 1) {
      if (prev)
        std::memcpy(k, prev, key_len);
      else
        std::memset(k, fill, key_len);
    } else {
      size_t d = p[pos + rl + 1];
      size_t m = size - rl - 2;
      if (d > key_len || m > 250 || m + d > key_len) return false;
      if (d && !prev) return false;
      if (d) std::memcpy(k, prev, d);
      const uint8_t* data = p + pos + rl + 2;
      // No flag marks raw data; the length decides. With key_len 10 and d 4, six bytes are raw and
      // fewer are RLE, with fill bytes completing the key.
      if (m + d == key_len) {
        std::memcpy(k + d, data, m);
      } else {
        size_t w;
        if (!Unrle(data, m, k + d, key_len - d, &w)) return false;
        std::memset(k + d + w, fill, key_len - d - w);
      }
    }
    out.recs[i] = rec;
    // Stays valid because out.keys got its full size before the loop.
    prev = k;
    pos += size;
  }
  return true;
}

size_t EncodeLeafEntry(const uint8_t* key, uint32_t rec, const uint8_t* prev, unsigned key_len,
                       uint8_t fill, unsigned rec_bytes, std::vector<uint8_t>& out) {
  size_t start = out.size();
  for (unsigned b = 0; b < rec_bytes; ++b) out.push_back(uint8_t(rec >> (8 * b)));
  if (prev && std::memcmp(key, prev, key_len) == 0) {
    out.push_back(uint8_t(rec_bytes + 1));
    return out.size() - start;
  }
  size_t d = 0;
  if (prev)
    while (d < key_len && key[d] == prev[d]) ++d;
  // With blank fill, ABOUT after ABLE gives d 2 and end 5, so only OUT is stored.
  size_t end = key_len;
  while (end > d && key[end - 1] == fill) --end;
  size_t size_at = out.size();
  out.push_back(0);
  out.push_back(uint8_t(d));
  if (end > d) {
    std::vector<uint8_t> enc;
    Rle(key + d, end - d, enc);
    // Compared with the full remainder, not the trimmed one: RLE data of exactly key_len - d bytes
    // would be read back as raw.
    if (enc.size() < key_len - d)
      out.insert(out.end(), enc.begin(), enc.end());
    else
      out.insert(out.end(), key + d, key + key_len);
  }
  size_t size = out.size() - start;
  out[size_at] = uint8_t(size & 0xFF);
  return size;
}

size_t NsxLeafSize(const NsxNode& n, unsigned key_len, uint8_t fill, const uint8_t* prev,
                   std::vector<size_t>* offsets) {
  uint32_t max_rec = 0;
  for (uint32_t r : n.recs) max_rec = std::max(max_rec, r);
  // Must match the width EncodeNsxPage picks, or the computed size is wrong. n.rec_bytes keeps a
  // leaf from going below its earlier width.
  unsigned rl = std::max<unsigned>(RecordBytes(max_rec), n.rec_bytes);
  std::vector<uint8_t> buf;
  size_t total = kLeafHeader;
  if (offsets) offsets->clear();
  for (size_t i = 0; i < n.count(); ++i) {
    if (offsets) offsets->push_back(total);
    buf.clear();
    total += EncodeLeafEntry(n.key(i, key_len), n.recs[i], i ? n.key(i - 1, key_len) : prev,
                             key_len, fill, rl, buf);
  }
  return total;
}

void EncodeNsxPage(const NsxNode& n, unsigned key_len, uint8_t fill, const uint8_t* prev,
                   uint8_t* p) {
  std::memset(p, 0, kPageSize);
  p[0] = n.kind;
  PutLe16(p + 2, uint16_t(n.count()));
  if (!n.leaf()) {
    p[1] = 4;
    PutLe32(p + 4, n.lower);
    uint8_t* e = p + kBranchHeader;
    for (size_t i = 0; i < n.count(); ++i, e += key_len + 8) {
      PutLe32(e, n.childs[i]);
      PutLe32(e + 4, n.recs[i]);
      std::memcpy(e + 8, n.key(i, key_len), key_len);
    }
    return;
  }
  uint32_t max_rec = 0;
  for (uint32_t r : n.recs) max_rec = std::max(max_rec, r);
  unsigned rl = std::max<unsigned>(RecordBytes(max_rec), n.rec_bytes);
  p[1] = uint8_t(rl);
  std::vector<uint8_t> buf;
  buf.reserve(kPageSize);
  for (size_t i = 0; i < n.count(); ++i)
    EncodeLeafEntry(n.key(i, key_len), n.recs[i], i ? n.key(i - 1, key_len) : prev, key_len, fill,
                    rl, buf);
  std::memcpy(p + kLeafHeader, buf.data(), std::min(buf.size(), kPageSize - kLeafHeader));
  PutLe16(p + 4, uint16_t(kLeafHeader + buf.size()));
}

}  // namespace rilo::runtime::nsx

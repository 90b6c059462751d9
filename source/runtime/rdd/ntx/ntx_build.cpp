// NTX bulk building from sorted keys, key counting, positions and the page checker.
//
// Bulk building fills pages left to right: a page takes max_item keys; the key after a full
// page moves up one level with that page as its child.  At the end the open page of each level
// becomes the right child of the level above, and, from the root down, an open page with fewer
// than max_item / 2 keys is balanced with its left sibling through their parent key.  This
// gives the page layout the established runtime writes.
//
// The bytes of unused item slots are the established runtime's too: it fills pages in buffers
// of a pool of kBuildBuffers pages.  The first ones are new (zeros); after that a new page takes
// the buffer of the earliest written page that is not open any more, whose items stay behind
// (only the key count and the offsets array start afresh).  A level's next page takes its
// buffer before the key that closed the full page goes up.

#include <cstring>

#include "runtime/rdd/ntx/ntx_tree.h"

namespace rilo::runtime::ntx {

using base::LoadLe32;
using base::StoreLe32;

namespace {
constexpr size_t kBuildBuffers = 8;
}  // namespace

void NtxTree::BuildTakeBuffer(BuildLevel& lv) {
  if (build_buffers_ < kBuildBuffers || build_spare_.empty()) {
    ++build_buffers_;
    lv.page.fill(0);
  } else {
    lv.page = build_spare_.front();
    build_spare_.pop_front();
  }
  ResetPageOffsets(lv.page.data(), hdr_.max_item, hdr_.key_size);
  lv.count = 0;
}

NtxStatus NtxTree::BeginBuild() {
  cache_.clear();
  subtree_keys_.clear();
  valid_ = false;
  depth_ = 0;
  if (compound_) {
    // The file holds other orders: the old pages go to the shared free list.
    if (hdr_.root != 0) {
      if (NtxStatus s = FreeSubtree(hdr_.root, 0); !s.ok()) return s;
    }
    hdr_.root = 0;
    StartBuildLevels();
    return {};
  }
  hdr_.root = 0;
  hdr_.free_head = 0;
  file_end_ = kPageSize;
  if (NtxStatus s = store_->Truncate(kPageSize); !s.ok()) return s;
  StartBuildLevels();
  return {};
}

void NtxTree::StartBuildLevels() {
  build_.assign(1, BuildLevel{});
  build_spare_.clear();
  build_buffers_ = 0;
  BuildTakeBuffer(build_[0]);
}

NtxStatus NtxTree::BuildWritePage(BuildLevel& lv, uint32_t right, uint32_t* addr) {
  Page* p;
  if (NtxStatus s = NewPage(&p, addr); !s.ok()) return s;
  uint8_t* d = lv.page.data();
  StoreLe32(Item(d, lv.count), right);
  SetPageCount(d, uint16_t(lv.count));
  p->data = lv.page;
  p->dirty = true;
  // The written page's buffer goes back to the pool; the level goes on in another one.
  build_spare_.push_back(lv.page);
  BuildTakeBuffer(lv);
  // Written pages of a build are final until the end; keep the cache small.
  if (cache_.size() > 64) {
    if (NtxStatus s = Flush(false); !s.ok()) return s;
    DropCleanPages();
  }
  return {};
}

NtxStatus NtxTree::BuildPush(size_t level, uint32_t child, uint32_t recno, const uint8_t* key) {
  while (true) {
    if (build_.size() <= level) {
      build_.resize(level + 1);
      BuildTakeBuffer(build_[level]);
    }
    BuildLevel& lv = build_[level];
    if (lv.count < hdr_.max_item) {
      uint8_t* it = Item(lv.page.data(), lv.count);
      StoreLe32(it, child);
      StoreLe32(it + 4, recno);
      std::memcpy(it + 8, key, hdr_.key_size);
      ++lv.count;
      return {};
    }
    // The page is full: close it; the key moves up with the closed page as its child.
    uint32_t addr;
    if (NtxStatus s = BuildWritePage(lv, child, &addr); !s.ok()) return s;
    child = addr;
    ++level;
  }
}

NtxStatus NtxTree::BuildAdd(const uint8_t* key, uint32_t recno) {
  return BuildPush(0, 0, recno, key);
}

NtxStatus NtxTree::EndBuild() {
  const size_t top = build_.size() - 1;
  const size_t isz = hdr_.item_size();
  // Addresses of the open pages, bottom-up; each is the right child of the one above.
  std::vector<uint32_t> addrs(build_.size());
  for (size_t l = 0; l <= top; ++l) {
    Page* p;
    if (NtxStatus s = NewPage(&p, &addrs[l]); !s.ok()) return s;
  }
  // Balance underfull open pages from the root down; the parent has a key by then.
  for (size_t l = top; l-- > 0;) {
    BuildLevel& x = build_[l];
    BuildLevel& parent = build_[l + 1];
    if (x.count >= half_ || parent.count == 0) continue;
    uint8_t* sep = Item(parent.page.data(), parent.count - 1);
    uint32_t yaddr = LoadLe32(sep);
    Page* y;
    if (NtxStatus s = GetPage(yaddr, &y); !s.ok()) return s;
    uint8_t* yd = y->data.data();
    size_t m = 0;
    GatherItems(yd, &m);
    PushItem(ItemChild(yd, PageCount(yd)), LoadLe32(sep + 4), sep + 8, &m);
    for (size_t i = 0; i < x.count; ++i) std::memcpy(ScratchItem(m++), Item(x.page.data(), i), isz);
    size_t left = m / 2;
    // The left page keeps its first `left` items in place (the item after them already holds
    // the right child); the established runtime leaves the moved items' bytes behind.
    SetPageCount(yd, uint16_t(left));
    y->dirty = true;
    std::memcpy(sep + 4, ScratchItem(left) + 4, 4 + hdr_.key_size);
    // The open page keeps its own items and takes the moved ones in front of them.
    size_t k = m - left - 1 - x.count;
    x.prefix.assign(ScratchItem(left + 1), ScratchItem(left + 1) + k * isz);
  }
  for (size_t l = 0; l <= top; ++l) {
    Page* p;
    if (NtxStatus s = GetPage(addrs[l], &p); !s.ok()) return s;
    BuildLevel& lv = build_[l];
    p->data = lv.page;
    uint8_t* d = p->data.data();
    StoreLe32(Item(d, lv.count), l ? addrs[l - 1] : 0);
    // Items moved in front rotate the offsets array the way the established runtime does:
    // from the right-child slot down, offset[i] swaps with offset[i + k].
    size_t k = lv.prefix.size() / isz;
    if (k > 0) {
      for (size_t i = lv.count + 1; i-- > 0;) {
        uint16_t a = ItemOffset(d, i), b = ItemOffset(d, i + k);
        SetItemOffset(d, i, b);
        SetItemOffset(d, i + k, a);
      }
      for (size_t i = 0; i < k; ++i) std::memcpy(Item(d, i), lv.prefix.data() + i * isz, isz);
    }
    SetPageCount(d, uint16_t(lv.count + k));
    p->dirty = true;
  }
  hdr_.root = addrs[top];
  build_.clear();
  build_spare_.clear();
  // The whole header: the definition may be new.  An order of a compound file keeps version
  // and free list 0 in its header page; page 0 follows with the flush.
  uint8_t head[kPageSize];
  if (compound_) {
    hdr_.version = 0;
    hdr_.free_head = 0;
    SerializeHeader(hdr_, head);
    if (NtxStatus s = store_->Write(hdr_off_, head, kPageSize); !s.ok()) return s;
    header_dirty_ = true;
    return Flush(false);
  }
  hdr_.version = uint16_t(hdr_.version + 1);
  SerializeHeader(hdr_, head);
  if (NtxStatus s = store_->Write(0, head, kPageSize); !s.ok()) return s;
  header_dirty_ = false;
  return Flush(false);
}

// ---- Counting

NtxStatus NtxTree::CountSubtree(uint32_t addr, int depth, uint64_t* n) {
  if (depth >= kMaxDepth) return Corrupt(addr, "tree too deep");
  if (auto it = subtree_keys_.find(addr); it != subtree_keys_.end()) {
    *n += it->second;
    return {};
  }
  Page* p;
  if (NtxStatus s = GetPage(addr, &p); !s.ok()) return s;
  // Copy the child list: the recursion below may read other pages.
  uint16_t count = PageCount(p->data.data());
  uint64_t here = count;
  if (ItemChild(p->data.data(), 0) != 0) {
    std::array<uint32_t, kPageSize / 10> kids;
    for (size_t i = 0; i <= count; ++i) kids[i] = ItemChild(p->data.data(), i);
    for (size_t i = 0; i <= count; ++i) {
      if (kids[i] == 0) continue;
      if (NtxStatus s = CountSubtree(kids[i], depth + 1, &here); !s.ok()) return s;
    }
  }
  subtree_keys_[addr] = here;
  *n += here;
  return {};
}

NtxStatus NtxTree::CountKeys(uint64_t* n) {
  *n = 0;
  TrimCache();
  return CountSubtree(hdr_.root, 0, n);
}

NtxStatus NtxTree::Position(uint64_t* pos) {
  // Keys before the current one: at each level, the keys and subtrees left of the path.
  uint64_t before = 0;
  for (int d = 0; d < depth_; ++d) {
    Page* p;
    if (NtxStatus s = GetPage(stack_[d].addr, &p); !s.ok()) return s;
    size_t idx = stack_[d].idx;
    std::array<uint32_t, kPageSize / 10> kids;
    for (size_t i = 0; i <= idx; ++i) kids[i] = ItemChild(p->data.data(), i);
    before += idx;
    // The child at idx itself lies left of the current key only at the bottom level.
    size_t upto = d == depth_ - 1 ? idx + 1 : idx;
    for (size_t i = 0; i < upto; ++i) {
      if (kids[i] == 0) continue;
      if (NtxStatus s = CountSubtree(kids[i], d + 1, &before); !s.ok()) return s;
    }
  }
  *pos = before + 1;
  return {};
}

// ---- Checker

NtxStatus NtxTree::CheckSubtree(uint32_t addr, int depth, int* leaf_depth, uint64_t* keys,
                                std::vector<uint8_t>* prev, bool* have_prev,
                                std::unordered_map<uint32_t, bool>* seen) {
  if (depth >= kMaxDepth) return Corrupt(addr, "tree too deep");
  if (!seen->emplace(addr, true).second) return Corrupt(addr, "page reached twice");
  Page* p;
  if (NtxStatus s = GetPage(addr, &p); !s.ok()) return s;
  // A private copy: the walk below must not depend on this page staying cached.
  std::array<uint8_t, kPageSize> d = p->data;
  uint16_t n = PageCount(d.data());
  bool leaf = ItemChild(d.data(), 0) == 0;
  if (n == 0 && (depth > 0 || !leaf)) return Corrupt(addr, "page without keys");
  for (size_t i = 0; i <= n; ++i) {
    if ((ItemChild(d.data(), i) == 0) != leaf) return Corrupt(addr, "mixed leaf and child items");
  }
  if (leaf) {
    if (*leaf_depth < 0) *leaf_depth = depth;
    if (*leaf_depth != depth) return Corrupt(addr, "leaves at different depths");
  }
  for (size_t i = 0; i <= n; ++i) {
    if (!leaf) {
      NtxStatus s =
          CheckSubtree(ItemChild(d.data(), i), depth + 1, leaf_depth, keys, prev, have_prev, seen);
      if (!s.ok()) return s;
    }
    if (i == n) break;
    const uint8_t* k = ItemKey(d.data(), i);
    if (*have_prev) {
      int c = Compare(prev->data(), hdr_.key_size, k);
      if (c > 0 || (hdr_.unique && c == 0)) return Corrupt(addr, "keys out of order");
    }
    std::memcpy(prev->data(), k, hdr_.key_size);
    *have_prev = true;
    ++*keys;
  }
  return {};
}

NtxStatus NtxTree::Check(uint64_t* keys) {
  *keys = 0;
  DropCleanPages();  // check what the file holds, beside changes not yet written
  std::vector<uint8_t> prev(hdr_.key_size);
  bool have_prev = false;
  int leaf_depth = -1;
  std::unordered_map<uint32_t, bool> seen;
  if (NtxStatus s = CheckSubtree(hdr_.root, 0, &leaf_depth, keys, &prev, &have_prev, &seen);
      !s.ok()) {
    return s;
  }
  size_t free_pages = 0;
  for (uint32_t a = FreeHead(); a != 0;) {
    if (!seen.emplace(a, false).second) return Corrupt(a, "free page also in use");
    Page* p;
    if (NtxStatus s = GetPage(a, &p); !s.ok()) return s;
    a = ItemChild(p->data.data(), 0);
    if (++free_pages > file_end_ / kPageSize) return Corrupt(a, "free list loops");
  }
  DropCleanPages();
  return {};
}

}  // namespace rilo::runtime::ntx

// Tree operations of one CDX tag: navigation, insert with splits, delete with
// merges, bulk build and the page checker.
#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <set>

#include "runtime/rdd/cdx/cdx_bag.h"
#include "runtime/rdd/cdx/moved_page.h"
#include "runtime/rdd/cdx/order_seek.h"

namespace rilo::runtime::cdx {

namespace {
constexpr int kMaxDepth = 48;
}

struct CdxTag::Split {
  bool split = false;
  uint32_t left_rec = 0;
  uint32_t right_rec = 0;
  uint32_t left_addr = kNoPage;   // the new page of the left half (kNoPage: no split)
  uint32_t right_addr = kNoPage;
  std::array<uint8_t, kMaxKeyLen> left_key{};
  std::array<uint8_t, kMaxKeyLen> right_key{};
};

// What an insert's splits leave for after the page that links to the new halves is written:
// the neighbours' links to the split pages, and the split pages themselves, which then go to the
// free list.
struct CdxTag::Relinks {
  struct Link {
    uint32_t page;
    uint32_t to;
  };
  std::vector<Link> rights;  // page->right = to
  std::vector<Link> lefts;   // page->left = to
  std::vector<uint32_t> retired;
  // Pages written over where they lie once the pages above them are written, nearest the
  // leaves first (see InsertAt).
  std::vector<uint32_t> below;
};

// What a delete changes, gathered in memory before anything is written (WriteRemoval): the
// pages whose entries changed, by their addresses now; those of them moved to new pages; the
// pages whose sibling links alone changed; the pages out of the tree.
struct CdxTag::Removed {
  std::set<uint32_t> changed;
  std::set<uint32_t> moved;
  std::set<uint32_t> relinked;
  std::vector<uint32_t> retired;
};

struct CdxTag::CheckState {
  std::vector<LinkFix> fixes;  // stale sibling links of leaves found so far
  IxStatus first_fault;        // what the first of them is reported as
  int leaf_depth = -1;
  uint32_t count = 0;
  uint32_t prev_leaf = kNoPage;
  bool have_last = false;
  uint32_t last_rec = 0;
  std::array<uint8_t, kMaxKeyLen> last_key{};
  // The parent entry of the subtree walked last: every later key lies above it.
  bool have_bound = false;
  uint32_t bound_rec = 0;
  std::array<uint8_t, kMaxKeyLen> bound_key{};
};

int CdxTag::CompareEntry(const uint8_t* key, uint32_t rec, const CdxNode& n, size_t i) const {
  int c = cmp_(key, key_len_, n.key(i, key_len_), key_len_);
  if (c != 0) return c;
  return rec < n.recs[i] ? -1 : (rec > n.recs[i] ? 1 : 0);
}

size_t CdxTag::LowerBound(const uint8_t* key, uint32_t rec, const CdxNode& n) const {
  size_t lo = 0, hi = n.count();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (CompareEntry(key, rec, n, mid) <= 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

bool CdxTag::Fail(IxStatus st) {
  error_ = std::move(st);
  return false;
}

template <class Pred>
bool CdxTag::Descend(Pred ge, uint32_t* leaf, size_t* index) {
  uint32_t addr = root_;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    CdxNode* n;
    IxStatus st = bag_->Load(this, addr, &n);
    if (!st.ok()) return Fail(std::move(st));
    size_t lo = 0, hi = n->count();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (ge(*n, mid))
        hi = mid;
      else
        lo = mid + 1;
    }
    if (n->leaf()) {
      *leaf = addr;
      *index = lo;
      return true;
    }
    if (lo == n->count()) return false;
    addr = n->childs[lo];
  }
  return Fail(bag_->file_.Corrupt(root_, "tree too deep"));
}

bool CdxTag::Land(uint32_t page, uint32_t index, CdxCursor& c) {
  CdxNode* n;
  IxStatus st = bag_->Load(this, page, &n);
  if (!st.ok()) return Fail(std::move(st));
  // Step over the end of a page (or empty pages) to the next page's first key.
  int guard = 0;
  while (index >= n->count()) {
    if (n->right == kNoPage || ++guard > 1 << 20) {
      c.valid = false;
      return false;
    }
    page = n->right;
    index = 0;
    if (!(st = bag_->Load(this, page, &n)).ok()) return Fail(std::move(st));
  }
  c.page = page;
  c.index = index;
  c.rec = n->recs[index];
  std::memcpy(c.key.data(), n->key(index, key_len_), key_len_);
  c.generation = bag_->generation_;
  c.valid = true;
  return true;
}

// Finds the cursor's entry again after pages changed: lands on the first entry
// >= (key, rec); `exact` tells whether it is the entry itself. False when all
// entries are smaller.
bool CdxTag::Revalidate(CdxCursor& c, bool* exact) {
  *exact = true;
  if (c.generation == bag_->generation_) return true;
  uint32_t leaf = kNoPage;
  size_t i = 0;
  uint32_t rec = c.rec;
  std::array<uint8_t, kMaxKeyLen> key = c.key;
  auto ge = [&](const CdxNode& n, size_t j) { return CompareEntry(key.data(), rec, n, j) <= 0; };
  if (!Descend(ge, &leaf, &i) || !Land(leaf, uint32_t(i), c)) {
    c.valid = false;
    return false;
  }
  *exact = c.rec == rec && std::memcmp(c.key.data(), key.data(), key_len_) == 0;
  return true;
}

bool CdxTag::LeftmostLeaf(uint32_t* page) {
  uint32_t addr = root_;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    CdxNode* n;
    IxStatus st = bag_->Load(this, addr, &n);
    if (!st.ok()) return Fail(std::move(st));
    if (n->leaf()) {
      *page = addr;
      return true;
    }
    if (n->count() == 0) return Fail(bag_->file_.Corrupt(addr, "empty interior page"));
    addr = n->childs[0];
  }
  return Fail(bag_->file_.Corrupt(root_, "tree too deep"));
}

// ---- Navigation --------------------------------------------------------------------

bool CdxTag::First(CdxCursor& c) {
  error_ = {};
  bag_->TrimCache();
  uint32_t leaf = kNoPage;
  c.valid = false;
  return LeftmostLeaf(&leaf) && Land(leaf, 0, c);
}

bool CdxTag::Last(CdxCursor& c) {
  error_ = {};
  bag_->TrimCache();
  c.valid = false;
  uint32_t addr = root_;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    CdxNode* n;
    IxStatus st = bag_->Load(this, addr, &n);
    if (!st.ok()) return Fail(std::move(st));
    if (n->count() == 0) return false;
    if (n->leaf()) return Land(addr, uint32_t(n->count() - 1), c);
    addr = n->childs.back();
  }
  return Fail(bag_->file_.Corrupt(root_, "tree too deep"));
}

bool CdxTag::Next(CdxCursor& c) {
  if (!c.valid) return false;
  bool exact;
  if (!Revalidate(c, &exact)) return false;
  if (!exact) return true;  // the old entry is gone; its successor is current
  return Land(c.page, c.index + 1, c);
}

bool CdxTag::Prev(CdxCursor& c) {
  if (!c.valid) return false;
  bool exact;
  if (!Revalidate(c, &exact)) return Last(c);
  if (c.index > 0) return Land(c.page, c.index - 1, c);
  CdxNode* n;
  IxStatus st = bag_->Load(this, c.page, &n);
  if (!st.ok()) return Fail(std::move(st));
  int guard = 0;
  while (n->left != kNoPage && ++guard < (1 << 20)) {
    uint32_t page = n->left;
    if (!(st = bag_->Load(this, page, &n)).ok()) return Fail(std::move(st));
    if (n->count() > 0) return Land(page, uint32_t(n->count() - 1), c);
  }
  c.valid = false;
  return false;
}

bool CdxTag::SeekFirst(const uint8_t* v, size_t lv, CdxCursor& c) {
  error_ = {};
  bag_->TrimCache();
  c.valid = false;
  uint32_t leaf = kNoPage;
  size_t i = 0;
  auto ge = [&](const CdxNode& n, size_t j) {
    return cmp_(v, lv, n.key(j, key_len_), key_len_) <= 0;
  };
  return Descend(ge, &leaf, &i) && Land(leaf, uint32_t(i), c);
}

bool CdxTag::SeekLast(const uint8_t* v, size_t lv, CdxCursor& c) {
  error_ = {};
  bag_->TrimCache();
  c.valid = false;
  uint32_t leaf = kNoPage;
  size_t i = 0;
  auto gt = [&](const CdxNode& n, size_t j) {
    return cmp_(v, lv, n.key(j, key_len_), key_len_) < 0;
  };
  if (!Descend(gt, &leaf, &i)) return error_.ok() && Last(c);
  if (!Land(leaf, uint32_t(i), c)) return error_.ok() && Last(c);
  return Prev(c);
}

bool CdxTag::SeekEntry(const uint8_t* key, uint32_t rec, CdxCursor& c) {
  error_ = {};
  bag_->TrimCache();
  c.valid = false;
  uint32_t leaf = kNoPage;
  size_t i = 0;
  auto ge = [&](const CdxNode& n, size_t j) { return CompareEntry(key, rec, n, j) <= 0; };
  if (!Descend(ge, &leaf, &i) || !Land(leaf, uint32_t(i), c)) return false;
  if (c.rec != rec || std::memcmp(c.key.data(), key, key_len_) != 0) {
    c.valid = false;
    return false;
  }
  return true;
}

bool CdxTag::SeekOrder(const uint8_t* v, size_t lv, bool soft, bool last, CdxCursor& c,
                       bool* found) {
  return index::SeekInOrder(*this, v, lv, soft, last, c, found);
}

// ---- Counting ----------------------------------------------------------------------

uint32_t CdxTag::KeyCount() {
  error_ = {};
  uint32_t page;
  if (!LeftmostLeaf(&page)) return 0;
  uint32_t total = 0;
  for (int guard = 0; page != kNoPage && guard < (1 << 24); ++guard) {
    CdxNode* n;
    IxStatus st = bag_->Load(this, page, &n);
    if (!st.ok()) return Fail(std::move(st)), 0;
    total += uint32_t(n->count());
    page = n->right;
  }
  return total;
}

uint32_t CdxTag::Position(const CdxCursor& cur) {
  CdxCursor c = cur;
  bool exact;
  if (!c.valid || !Revalidate(c, &exact)) return 0;
  uint32_t page;
  if (!LeftmostLeaf(&page)) return 0;
  uint32_t before = 0;
  for (int guard = 0; page != kNoPage && guard < (1 << 24); ++guard) {
    if (page == c.page) return before + c.index + 1;
    CdxNode* n;
    IxStatus st = bag_->Load(this, page, &n);
    if (!st.ok()) return Fail(std::move(st)), 0;
    before += uint32_t(n->count());
    page = n->right;
  }
  return 0;
}

bool CdxTag::GoPosition(uint32_t pos, CdxCursor& c) {
  c.valid = false;
  if (pos == 0) return false;
  uint32_t page;
  if (!LeftmostLeaf(&page)) return false;
  uint32_t before = 0;
  for (int guard = 0; page != kNoPage && guard < (1 << 24); ++guard) {
    CdxNode* n;
    IxStatus st = bag_->Load(this, page, &n);
    if (!st.ok()) return Fail(std::move(st));
    if (pos <= before + n->count()) return Land(page, pos - before - 1, c);
    before += uint32_t(n->count());
    page = n->right;
  }
  return false;
}

// ---- Insert ------------------------------------------------------------------------

IxStatus CdxTag::Insert(const uint8_t* key, uint32_t rec, bool* added) {
  bool dummy;
  if (!added) added = &dummy;
  *added = false;
  if (bag_->readonly()) return IxStatus(IxCode::kInvalid, "bag opened read-only");
  if (IxStatus st = MendLinks(); !st.ok()) return st;
  bag_->TrimCache();
  if (unique()) {
    CdxCursor c;
    if (SeekFirst(key, key_len_, c) && Compare(key, key_len_, c.key.data()) == 0) return {};
    if (!error_.ok()) return error_;
  }
  Split sp;
  Relinks later;
  IxStatus st = InsertAt(root_, key, rec, sp, later, added, false);
  if (!st.ok()) return st;
  if (sp.split) {
    // The root keeps its address: its halves went to two new pages, and the root is written
    // over as their parent.
    if (!later.retired.empty() && later.retired.back() == root_) later.retired.pop_back();
    CdxNode* r;
    if (!(st = bag_->Load(this, root_, &r)).ok()) return st;
    r->attr = kAttrRoot;
    r->left = r->right = kNoPage;
    r->keys.assign(sp.left_key.begin(), sp.left_key.begin() + key_len_);
    r->keys.insert(r->keys.end(), sp.right_key.begin(), sp.right_key.begin() + key_len_);
    r->recs = {sp.left_rec, sp.right_rec};
    r->childs = {sp.left_addr, sp.right_addr};
    if (!(st = bag_->Store(this, r)).ok()) return st;
  }
  // Top down: each page after the page whose entry for it changed.
  for (auto a = later.below.rbegin(); a != later.below.rend(); ++a) {
    CdxNode* n;
    if (!(st = bag_->Load(this, *a, &n)).ok() || !(st = bag_->Store(this, n)).ok()) return st;
  }
  return ApplyRelinks(later);
}

IxStatus CdxTag::ApplyRelinks(const Relinks& later) {
  IxStatus st;
  for (const Relinks::Link& l : later.rights) {
    CdxNode* n;
    if (!(st = bag_->Load(this, l.page, &n)).ok()) return st;
    n->right = l.to;
    if (!(st = bag_->Store(this, n)).ok()) return st;
  }
  for (const Relinks::Link& l : later.lefts) {
    CdxNode* n;
    if (!(st = bag_->Load(this, l.page, &n)).ok()) return st;
    n->left = l.to;
    if (!(st = bag_->Store(this, n)).ok()) return st;
  }
  for (uint32_t a : later.retired) {
    if (!(st = bag_->Free(a)).ok()) return st;
  }
  return {};
}

// `grows`: the key goes past the page's greatest entry, so that the parent's entry for the page
// changes with it. The page is then written after its parent (Relinks::below): a stop between
// the two leaves the parent's entry above the page's last key, which still leads every search
// to the right page (a search past a page's last key goes on to the next page), where the
// other order would leave the new key above the entry that leads to it.
IxStatus CdxTag::InsertAt(uint32_t addr, const uint8_t* key, uint32_t rec, Split& out,
                          Relinks& later, bool* added, bool grows) {
  CdxNode* n;
  IxStatus st = bag_->Load(this, addr, &n);
  if (!st.ok()) return st;
  size_t i = LowerBound(key, rec, *n);
  if (n->leaf()) {
    if (i < n->count() && CompareEntry(key, rec, *n, i) == 0) {
      out.split = false;
      std::memcpy(out.left_key.data(), n->key(n->count() - 1, key_len_), key_len_);
      out.left_rec = n->recs.back();
      return {};
    }
    n->keys.insert(n->keys.begin() + i * key_len_, key, key + key_len_);
    n->recs.insert(n->recs.begin() + i, rec);
    *added = true;
  } else {
    if (n->count() == 0) return bag_->file_.Corrupt(addr, "empty interior page");
    const bool beyond = i == n->count();
    if (beyond) i = n->count() - 1;
    Split sub;
    if (!(st = InsertAt(n->childs[i], key, rec, sub, later, added, beyond)).ok()) return st;
    if (!*added) {
      out.split = false;
      std::memcpy(out.left_key.data(), n->key(n->count() - 1, key_len_), key_len_);
      out.left_rec = n->recs.back();
      return {};
    }
    std::memcpy(n->keys.data() + i * key_len_, sub.left_key.data(), key_len_);
    n->recs[i] = sub.left_rec;
    if (sub.split) {
      n->childs[i] = sub.left_addr;
      n->keys.insert(n->keys.begin() + (i + 1) * key_len_, sub.right_key.begin(),
                     sub.right_key.begin() + key_len_);
      n->recs.insert(n->recs.begin() + i + 1, sub.right_rec);
      n->childs.insert(n->childs.begin() + i + 1, sub.right_addr);
    }
  }
  out.split = false;
  std::memcpy(out.left_key.data(), n->key(n->count() - 1, key_len_), key_len_);
  out.left_rec = n->recs.back();
  if (grows) {
    const size_t ps = bag_->page_size_;
    const bool room = n->leaf() ? LeafSize(*n, 0, n->count(), key_len_, fill(), bag_->six()) <= ps
                                : n->count() <= InteriorCapacity(ps, key_len_);
    if (!room) return SplitNode(n, out, later);
    later.below.push_back(n->addr);
    return {};
  }
  // A leaf is packed once: the store finds whether it still fits and writes it if it does.
  bool fits = n->leaf() || n->count() <= InteriorCapacity(bag_->page_size_, key_len_);
  if (fits && !(st = bag_->Store(this, n, &fits)).ok()) return st;
  return fits ? IxStatus() : SplitNode(n, out, later);
}

// The halves go to two new pages; the page split stays as it is in the file until the page
// that links to the halves is written, so that the file holds the old tree or the new one at
// every step.
IxStatus CdxTag::SplitNode(CdxNode* n, Split& out, Relinks& later) {
  size_t cnt = n->count(), m = cnt / 2;
  size_t ps = bag_->page_size_;
  if (n->leaf()) {
    bool six = bag_->six();
    while (m > 1 && LeafSize(*n, 0, m, key_len_, fill(), six) > ps) --m;
    while (m + 1 < cnt && LeafSize(*n, m, cnt, key_len_, fill(), six) > ps) ++m;
  }
  uint32_t la, ra;
  IxStatus st = bag_->Alloc(&la);
  if (!st.ok() || !(st = bag_->Alloc(&ra)).ok()) return st;
  auto& lslot = bag_->cache_[la];
  lslot = std::make_unique<CdxNode>();
  CdxNode* l = lslot.get();
  auto& rslot = bag_->cache_[ra];
  rslot = std::make_unique<CdxNode>();
  CdxNode* r = rslot.get();
  l->addr = la;
  l->attr = uint16_t(n->attr & ~kAttrRoot);
  l->left = (n->attr & kAttrRoot) ? kNoPage : n->left;
  l->right = ra;
  l->keys.assign(n->keys.begin(), n->keys.begin() + m * key_len_);
  l->recs.assign(n->recs.begin(), n->recs.begin() + m);
  if (!n->leaf()) l->childs.assign(n->childs.begin(), n->childs.begin() + m);
  r->addr = ra;
  r->attr = uint16_t(n->attr & kAttrLeaf);
  r->left = la;
  r->right = (n->attr & kAttrRoot) ? kNoPage : n->right;
  r->keys.assign(n->keys.begin() + m * key_len_, n->keys.end());
  r->recs.assign(n->recs.begin() + m, n->recs.end());
  if (!n->leaf()) r->childs.assign(n->childs.begin() + m, n->childs.end());
  if (l->left != kNoPage) later.rights.push_back({l->left, la});
  if (r->right != kNoPage) later.lefts.push_back({r->right, ra});
  later.retired.push_back(n->addr);
  if (!(st = bag_->Store(this, l)).ok()) return st;
  if (!(st = bag_->Store(this, r)).ok()) return st;
  out.split = true;
  std::memcpy(out.left_key.data(), l->key(m - 1, key_len_), key_len_);
  out.left_rec = l->recs.back();
  std::memcpy(out.right_key.data(), r->key(r->count() - 1, key_len_), key_len_);
  out.right_rec = r->recs.back();
  out.left_addr = la;
  out.right_addr = ra;
  return {};
}

// ---- Delete ------------------------------------------------------------------------

// A delete changes the leaf and on the way up the separators, the pages that merge and the
// parents that lose an entry, all in memory first. Every changed page but the highest then goes
// to a new page; the new pages are written first, then the highest page where it lies (it links
// them), then the neighbours' sibling links, and the pages out of the tree join the free list
// last: the file holds the old tree or the new one at every step (a neighbour may link to a
// replaced page a while, which holds the keys as they were).
IxStatus CdxTag::Delete(const uint8_t* key, uint32_t rec, bool* found) {
  bool dummy;
  if (!found) found = &dummy;
  *found = false;
  if (bag_->readonly()) return IxStatus(IxCode::kInvalid, "bag opened read-only");
  if (IxStatus st = MendLinks(); !st.ok()) return st;
  bag_->TrimCache();
  Removed rm;
  IxStatus st = DeleteAt(root_, key, rec, rm, found);
  if (st.ok() && *found) st = FixRoot(rm);
  if (st.ok() && *found) st = WriteRemoval(rm);
  // The cache may hold changes that never reached the file.
  if (!st.ok()) bag_->DropCache();
  return st;
}

IxStatus CdxTag::DeleteAt(uint32_t addr, const uint8_t* key, uint32_t rec, Removed& rm,
                          bool* found) {
  CdxNode* n;
  IxStatus st = bag_->Load(this, addr, &n);
  if (!st.ok()) return st;
  size_t i = LowerBound(key, rec, *n);
  if (i == n->count()) return {};
  if (n->leaf()) {
    if (CompareEntry(key, rec, *n, i) != 0) return {};
    n->keys.erase(n->keys.begin() + i * key_len_, n->keys.begin() + (i + 1) * key_len_);
    n->recs.erase(n->recs.begin() + i);
    rm.changed.insert(addr);
    *found = true;
    return {};
  }
  if (!(st = DeleteAt(n->childs[i], key, rec, rm, found)).ok() || !*found) return st;
  const uint32_t below = n->childs[i];
  if (rm.changed.count(below) == 0) return {};  // the change below ends under this page
  CdxNode* child;
  if (!(st = bag_->Load(this, below, &child)).ok()) return st;
  if (child->count() == 0) {
    // The emptied child leaves the tree.
    if (!(st = Unlink(child, rm)).ok()) return st;
    Retire(below, rm);
    n->keys.erase(n->keys.begin() + i * key_len_, n->keys.begin() + (i + 1) * key_len_);
    n->recs.erase(n->recs.begin() + i);
    n->childs.erase(n->childs.begin() + i);
    rm.changed.insert(addr);
  } else {
    const uint8_t* last = child->key(child->count() - 1, key_len_);
    if (std::memcmp(n->key(i, key_len_), last, key_len_) != 0 || n->recs[i] != child->recs.back()) {
      std::memcpy(n->keys.data() + i * key_len_, last, key_len_);
      n->recs[i] = child->recs.back();
      rm.changed.insert(addr);
    }
    if (!(st = MergeChildren(n, i, rm)).ok()) return st;
  }
  if (rm.changed.count(addr) == 0) return {};  // the child is the highest change
  for (size_t j = 0; j < n->childs.size(); ++j) {
    if (rm.changed.count(n->childs[j]) && !(st = MoveChild(n, j, rm)).ok()) return st;
  }
  return {};
}

// Merges child i of `parent` with a neighbour under the same parent when their keys fill at
// most three quarters of one page, in memory. Merging whenever they just fit would undo a split
// at the next delete from one of its halves and split again at the next insert (every page of
// both written each time); with the margin a merged page takes a quarter page of inserts before
// it splits, and a split's halves a quarter page of deletes before they merge.
IxStatus CdxTag::MergeChildren(CdxNode* parent, size_t i, Removed& rm) {
  size_t ps = bag_->page_size_;
  const size_t leaf_limit = ps * 3 / 4;
  const size_t interior_limit = InteriorCapacity(ps, key_len_) * 3 / 4;
  for (int side = 0; side < 2; ++side) {
    size_t a = side == 0 ? i - 1 : i;
    if ((side == 0 && i == 0) || a + 1 >= parent->count()) continue;
    CdxNode *l, *r;
    IxStatus st = bag_->Load(this, parent->childs[a], &l);
    if (!st.ok()) return st;
    if (!(st = bag_->Load(this, parent->childs[a + 1], &r)).ok()) return st;
    if (l->leaf() != r->leaf()) return bag_->file_.Corrupt(l->addr, "mixed page levels");
    // Most deletes find no merge: the size is taken without joining the pages.
    bool fits = l->leaf() ? JoinedLeafFits(*l, *r, key_len_, fill(), bag_->six(), leaf_limit)
                          : l->count() + r->count() <= interior_limit;
    if (!fits) continue;
    uint32_t gone = r->addr;
    const uint32_t beyond = r->right;
    if (r->right != kNoPage) {
      CdxNode* rr;
      if (!(st = bag_->Load(this, r->right, &rr)).ok()) return st;
      rr->left = l->addr;
      rm.relinked.insert(rr->addr);
    }
    l->keys.insert(l->keys.end(), r->keys.begin(), r->keys.end());
    l->recs.insert(l->recs.end(), r->recs.begin(), r->recs.end());
    l->childs.insert(l->childs.end(), r->childs.begin(), r->childs.end());
    l->right = beyond;
    rm.changed.insert(l->addr);
    Retire(gone, rm);
    std::memcpy(parent->keys.data() + a * key_len_, parent->key(a + 1, key_len_), key_len_);
    parent->recs[a] = parent->recs[a + 1];
    parent->keys.erase(parent->keys.begin() + (a + 1) * key_len_,
                       parent->keys.begin() + (a + 2) * key_len_);
    parent->recs.erase(parent->recs.begin() + a + 1);
    parent->childs.erase(parent->childs.begin() + a + 1);
    rm.changed.insert(parent->addr);
    return {};
  }
  return {};
}

// The neighbours of a page leaving the tree link to each other, in memory.
IxStatus CdxTag::Unlink(CdxNode* n, Removed& rm) {
  IxStatus st;
  if (n->left != kNoPage) {
    CdxNode* l;
    if (!(st = bag_->Load(this, n->left, &l)).ok()) return st;
    l->right = n->right;
    rm.relinked.insert(l->addr);
  }
  if (n->right != kNoPage) {
    CdxNode* r;
    if (!(st = bag_->Load(this, n->right, &r)).ok()) return st;
    r->left = n->left;
    rm.relinked.insert(r->addr);
  }
  return {};
}

// Child j of `parent` changed under a page that changes too: it moves to a new page, which the
// parent and the neighbours link instead. A page taken in this delete stays where it is.
IxStatus CdxTag::MoveChild(CdxNode* parent, size_t j, Removed& rm) {
  const uint32_t from = parent->childs[j];
  if (rm.moved.count(from)) return {};
  uint32_t to;
  IxStatus st = bag_->Alloc(&to);
  if (!st.ok()) return st;
  CdxNode* n = index::MoveCachedPage(bag_->cache_, from, to);
  if (!n) return bag_->file_.Corrupt(from, "changed page left the cache");
  parent->childs[j] = to;
  rm.changed.erase(from);
  rm.changed.insert(to);
  rm.moved.insert(to);
  rm.retired.push_back(from);
  if (n->left != kNoPage) {
    CdxNode* l;
    if (!(st = bag_->Load(this, n->left, &l)).ok()) return st;
    l->right = to;
    rm.relinked.insert(l->addr);
  }
  if (n->right != kNoPage) {
    CdxNode* r;
    if (!(st = bag_->Load(this, n->right, &r)).ok()) return st;
    r->left = to;
    rm.relinked.insert(r->addr);
  }
  return {};
}

void CdxTag::Retire(uint32_t addr, Removed& rm) {
  rm.changed.erase(addr);
  rm.moved.erase(addr);
  rm.relinked.erase(addr);
  bag_->cache_.erase(addr);  // what it holds in memory is nowhere in the tree now
  rm.retired.push_back(addr);
}

// An interior root with one child absorbs it; an empty interior root becomes an empty leaf.
IxStatus CdxTag::FixRoot(Removed& rm) {
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    CdxNode* r;
    IxStatus st = bag_->Load(this, root_, &r);
    if (!st.ok()) return st;
    if (r->leaf() || r->count() > 1) return {};
    rm.changed.insert(root_);
    if (r->count() == 0) {
      r->attr = kAttrRoot | kAttrLeaf;
      return {};
    }
    CdxNode* c;
    uint32_t child = r->childs[0];
    if (!(st = bag_->Load(this, child, &c)).ok()) return st;
    r->attr = uint16_t(c->attr | kAttrRoot);
    r->keys = c->keys;
    r->recs = c->recs;
    r->childs = c->childs;
    r->left = r->right = kNoPage;
    Retire(child, rm);
  }
  return bag_->file_.Corrupt(root_, "tree too deep");
}

IxStatus CdxTag::WriteRemoval(const Removed& rm) {
  IxStatus st;
  auto store = [&](uint32_t a) -> IxStatus {
    auto it = bag_->cache_.find(a);
    if (it == bag_->cache_.end()) return bag_->file_.Corrupt(a, "changed page left the cache");
    return bag_->Store(this, it->second.get());
  };
  for (uint32_t a : rm.moved) {
    if (!(st = store(a)).ok()) return st;
  }
  for (uint32_t a : rm.changed) {  // the highest change, linking the new pages
    if (!rm.moved.count(a) && !(st = store(a)).ok()) return st;
  }
  for (uint32_t a : rm.relinked) {
    if (!rm.changed.count(a) && !(st = store(a)).ok()) return st;
  }
  std::set<uint32_t> freed;  // a page joins the free list once
  for (uint32_t a : rm.retired) {
    if (rm.moved.count(a) || !freed.insert(a).second) continue;
    if (!(st = bag_->Free(a)).ok()) return st;
  }
  return {};
}

IxStatus CdxTag::FreeSubtree(uint32_t addr) {
  std::vector<std::pair<uint32_t, int>> todo{{addr, 0}};
  std::vector<uint32_t> pages;
  while (!todo.empty()) {
    auto [a, depth] = todo.back();
    todo.pop_back();
    if (depth > kMaxDepth) return bag_->file_.Corrupt(a, "tree too deep");
    CdxNode* n;
    IxStatus st = bag_->Load(this, a, &n);
    if (!st.ok()) return st;
    if (!n->leaf())
      for (uint32_t c : n->childs) todo.push_back({c, depth + 1});
    pages.push_back(a);
  }
  // The root goes last so that it heads the free list and is reused first.
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
    if (*it == addr) continue;
    IxStatus st = bag_->Free(*it);
    if (!st.ok()) return st;
  }
  return bag_->Free(addr);
}

// ---- Bulk build --------------------------------------------------------------------

IxStatus CdxTag::Clear() { return Build({}, {}); }

IxStatus CdxTag::Build(const std::vector<uint8_t>& keys, const std::vector<uint32_t>& recs) {
  if (keys.size() != recs.size() * key_len_)
    return IxStatus(IxCode::kInvalid, "key buffer does not match the record list");
  if (bag_->readonly()) return IxStatus(IxCode::kInvalid, "bag opened read-only");
  const unsigned L = key_len_;
  std::vector<uint32_t> idx(recs.size());
  std::iota(idx.begin(), idx.end(), 0u);
  std::sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
    int c = cmp_(&keys[size_t(a) * L], L, &keys[size_t(b) * L], L);
    return c != 0 ? c < 0 : recs[a] < recs[b];
  });
  link_fixes_.clear();
  bag_->TrimCache();
  IxStatus st = FreeSubtree(root_);
  if (!st.ok()) return st;

  // One open page per level; a full page is written when the next entry
  // arrives, after its right neighbour is allocated, and its last key goes up.
  struct Level {
    CdxNode node;
    size_t data = 0;
    unsigned prev_trail = 0;
    uint32_t max_rec = 0;
  };
  std::vector<Level> levels;
  const size_t ps = bag_->page_size_;
  const bool six = bag_->six();
  const uint8_t fb = fill();
  std::vector<uint8_t> page(ps);

  auto write = [&](CdxNode& n) {
    EncodePage(n, page.data(), ps, L, fb, six);
    bag_->Touch();
    return bag_->file_.WriteAt(n.addr, page.data(), ps);
  };
  std::function<IxStatus(size_t, const uint8_t*, uint32_t, uint32_t)> add;
  add = [&](size_t lvl, const uint8_t* k, uint32_t rec, uint32_t child) -> IxStatus {
    IxStatus s;
    if (lvl == levels.size()) {
      levels.emplace_back();
      Level& nl = levels.back();
      if (!(s = bag_->Alloc(&nl.node.addr)).ok()) return s;
      nl.node.attr = lvl == 0 ? kAttrLeaf : 0;
    }
    Level* lv = &levels[lvl];
    bool full;
    PackedKey pk;
    if (lvl == 0) {
      const uint8_t* prev = lv->node.count() ? lv->node.key(lv->node.count() - 1, L) : nullptr;
      pk = PackKey(k, prev, lv->prev_trail, L, fb, six);
      uint32_t mr = std::max(lv->max_rec, rec);
      size_t need = kLeafHeader + (lv->node.count() + 1) * LeafLayoutFor(L, mr).bytes + lv->data +
                    (L - pk.dup - pk.trail);
      full = need > ps && lv->node.count() > 0;
    } else {
      full = lv->node.count() >= InteriorCapacity(ps, L);
    }
    if (full) {
      uint32_t next;
      if (!(s = bag_->Alloc(&next)).ok()) return s;
      lv->node.right = next;
      if (!(s = write(lv->node)).ok()) return s;
      uint32_t done = lv->node.addr;
      std::array<uint8_t, kMaxKeyLen> last;
      std::memcpy(last.data(), lv->node.key(lv->node.count() - 1, L), L);
      uint32_t last_rec = lv->node.recs.back();
      if (!(s = add(lvl + 1, last.data(), last_rec, done)).ok()) return s;
      lv = &levels[lvl];
      lv->node.keys.clear();
      lv->node.recs.clear();
      lv->node.childs.clear();
      lv->node.addr = next;
      lv->node.left = done;
      lv->node.right = kNoPage;
      lv->data = 0;
      lv->prev_trail = 0;
      lv->max_rec = 0;
      if (lvl == 0) pk = PackKey(k, nullptr, 0, L, fb, six);
    }
    lv->node.keys.insert(lv->node.keys.end(), k, k + L);
    lv->node.recs.push_back(rec);
    if (lvl == 0) {
      lv->data += L - pk.dup - pk.trail;
      lv->prev_trail = pk.trail;
      lv->max_rec = std::max(lv->max_rec, rec);
    } else {
      lv->node.childs.push_back(child);
    }
    return {};
  };

  const uint8_t* last_kept = nullptr;
  for (uint32_t j : idx) {
    const uint8_t* k = &keys[size_t(j) * L];
    if (unique() && last_kept && cmp_(k, L, last_kept, L) == 0) continue;
    last_kept = k;
    if (!(st = add(0, k, recs[j], 0)).ok()) return st;
  }
  if (levels.empty()) {
    levels.emplace_back();
    if (!(st = bag_->Alloc(&levels[0].node.addr)).ok()) return st;
    levels[0].node.attr = kAttrLeaf;
  }
  for (size_t lvl = 0; lvl < levels.size(); ++lvl) {
    CdxNode& n = levels[lvl].node;
    if (lvl + 1 == levels.size()) {
      n.attr |= kAttrRoot;
      if (!(st = write(n)).ok()) return st;
      root_ = n.addr;
      break;
    }
    if (!(st = write(n)).ok()) return st;
    std::array<uint8_t, kMaxKeyLen> last;
    std::memcpy(last.data(), n.key(n.count() - 1, L), L);
    uint32_t last_rec = n.recs.back(), addr = n.addr;
    if (!(st = add(lvl + 1, last.data(), last_rec, addr)).ok()) return st;
  }
  bag_->DropCache();
  return bag_->WriteTagHeader(this);
}

// ---- Checker -----------------------------------------------------------------------

IxStatus CdxTag::Check(uint32_t* key_count) {
  CheckState s;
  link_fixes_.clear();
  IxStatus st = CheckPage(root_, 0, s, nullptr, 0);
  if (!st.ok()) return st;
  CdxNode* last;
  if (s.prev_leaf != kNoPage) {
    if (!(st = bag_->Load(this, s.prev_leaf, &last)).ok()) return st;
    if (last->right != kNoPage) {
      if (s.fixes.empty()) s.first_fault = bag_->file_.Corrupt(s.prev_leaf, "last leaf has a right link");
      s.fixes.push_back({s.prev_leaf, true, last->right, kNoPage});
    }
  }
  if (key_count) *key_count = s.count;
  if (s.fixes.empty()) return {};
  // Every other check passed: the links are mended at the tag's next change, unless the file
  // changes before.
  link_fixes_ = std::move(s.fixes);
  fixes_counter_ = bag_->counter_;
  return s.first_fault;
}

// Sets the leaf links the last check found stale to the leaves that follow each other in the
// tree now, where the file still holds what the check saw (the same change counter, and the
// stale link in the page).
IxStatus CdxTag::MendLinks() {
  std::vector<LinkFix> fixes;
  fixes.swap(link_fixes_);
  if (fixes.empty() || fixes_counter_ != bag_->counter_) return {};
  for (const LinkFix& fix : fixes) {
    CdxNode* n;
    IxStatus st = bag_->Load(this, fix.page, &n);
    if (!st.ok()) return st;
    uint32_t& link = fix.right ? n->right : n->left;
    if (link != fix.stale || !n->leaf()) continue;
    link = fix.to;
    if (!(st = bag_->Store(this, n)).ok()) return st;
  }
  return {};
}

IxStatus CdxTag::CheckPage(uint32_t addr, int depth, CheckState& s, const uint8_t* sep,
                           uint32_t sep_rec) {
  const auto& f = bag_->file_;
  if (depth > kMaxDepth) return f.Corrupt(addr, "tree too deep");
  CdxNode* n;
  IxStatus st = bag_->Load(this, addr, &n);
  if (!st.ok()) return st;
  if (n->root() != (depth == 0)) return f.Corrupt(addr, "root flag on the wrong page");
  size_t cnt = n->count();
  if (depth > 0 && cnt == 0) return f.Corrupt(addr, "empty non-root page");
  for (size_t i = 1; i < cnt; ++i) {
    const uint8_t* prev = n->key(i - 1, key_len_);
    int c = cmp_(prev, key_len_, n->key(i, key_len_), key_len_);
    if (c > 0 || (c == 0 && n->recs[i - 1] >= n->recs[i]))
      return f.Corrupt(addr, "keys out of order at entry " + std::to_string(i));
  }
  // A parent entry is the last key of its page, or above it where a change stopped between the
  // parent's write and the page's (an insert past the page's last key writes the parent first).
  if (sep && cnt > 0 && CompareEntry(sep, sep_rec, *n, cnt - 1) < 0)
    return f.Corrupt(addr, "parent entry below the page's last key");
  if (n->leaf()) {
    if (s.leaf_depth < 0) s.leaf_depth = depth;
    if (s.leaf_depth != depth) return f.Corrupt(addr, "leaves at different depths");
    // A change whose writes stopped before the neighbours' may leave them linking to a page it
    // replaced (which holds the keys as they were): reported, and mended at the next change.
    if (n->left != s.prev_leaf) {
      if (s.fixes.empty()) s.first_fault = f.Corrupt(addr, "left link broken");
      s.fixes.push_back({addr, false, n->left, s.prev_leaf});
    }
    if (s.prev_leaf != kNoPage) {
      CdxNode* p;
      if (!(st = bag_->Load(this, s.prev_leaf, &p)).ok()) return st;
      if (p->right != addr) {
        if (s.fixes.empty()) s.first_fault = f.Corrupt(s.prev_leaf, "right link broken");
        s.fixes.push_back({s.prev_leaf, true, p->right, addr});
      }
    }
    if (cnt > 0 && s.have_last) {
      int c = cmp_(s.last_key.data(), key_len_, n->key(0, key_len_), key_len_);
      if (c > 0 || (c == 0 && s.last_rec >= n->recs[0]))
        return f.Corrupt(addr, "page starts below the previous page's end");
    }
    if (cnt > 0 && s.have_bound && CompareEntry(s.bound_key.data(), s.bound_rec, *n, 0) >= 0)
      return f.Corrupt(addr, "page starts at or below the parent entry before it");
    if (unique()) {
      for (size_t i = 0; i < cnt; ++i) {
        const uint8_t* prev =
            i ? n->key(i - 1, key_len_) : (s.have_last ? s.last_key.data() : nullptr);
        if (prev && cmp_(prev, key_len_, n->key(i, key_len_), key_len_) == 0)
          return f.Corrupt(addr, "duplicate key in a unique tag");
      }
    }
    if (cnt > 0) {
      std::memcpy(s.last_key.data(), n->key(cnt - 1, key_len_), key_len_);
      s.last_rec = n->recs.back();
      s.have_last = true;
    }
    if (LeafSize(*n, 0, cnt, key_len_, fill(), bag_->six()) > bag_->page_size_)
      return f.Corrupt(addr, "leaf overflows");
    s.count += uint32_t(cnt);
    s.prev_leaf = addr;
    return {};
  }
  if (cnt > InteriorCapacity(bag_->page_size_, key_len_)) return f.Corrupt(addr, "page overflows");
  // Copy the entries: loading children may not move this node, but keep the
  // walk independent of the cache anyway.
  std::vector<uint8_t> keys = n->keys;
  std::vector<uint32_t> recs = n->recs, childs = n->childs;
  for (size_t i = 0; i < cnt; ++i) {
    if (!(st = CheckPage(childs[i], depth + 1, s, keys.data() + i * key_len_, recs[i])).ok())
      return st;
    std::memcpy(s.bound_key.data(), keys.data() + i * key_len_, key_len_);
    s.bound_rec = recs[i];
    s.have_bound = true;
  }
  return {};
}

}  // namespace rilo::runtime::cdx

// Tree operations of one NSX tag: navigation over branch and leaf keys,
// insert with splits, delete by successor and by moving separators down, bulk
// build and the page checker.
#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>

#include "runtime/rdd/cdx/moved_page.h"
#include "runtime/rdd/cdx/order_seek.h"
#include "runtime/rdd/nsx/nsx_bag.h"

namespace rilo::runtime::nsx {

namespace {
// A leaf splits at the first entry that starts at or beyond this offset.
constexpr size_t kSplitOffset = 592;
}  // namespace

bool NsxTag::Fail(IxStatus st) {
  error_ = std::move(st);
  return false;
}

int NsxTag::CompareEntry(const uint8_t* key, uint32_t rec, const NsxNode& n, size_t i) const {
  int c = cmp_(key, key_len_, n.key(i, key_len_), key_len_);
  if (c != 0) return c;
  return rec < n.recs[i] ? -1 : (rec > n.recs[i] ? 1 : 0);
}

// The key before the node at path[depth] in tree order: the branch key to the
// left of the nearest ancestor slot that is not a lower page.
const uint8_t* NsxTag::PrevKey(const NsxCursor& c, uint32_t depth) {
  for (uint32_t i = depth; i-- > 0;) {
    if (c.path[i].slot == 0) continue;
    auto it = bag_->cache_.find(c.path[i].page);
    if (it == bag_->cache_.end()) return nullptr;
    return it->second->key(c.path[i].slot - 1, key_len_);
  }
  return nullptr;
}

IxStatus NsxTag::LoadAt(NsxCursor& c, uint32_t depth, uint32_t page, NsxNode** out) {
  if (depth >= kMaxDepth) return bag_->file_.Corrupt(page, "tree too deep");
  return bag_->Load(this, page, PrevKey(c, depth), out);
}

bool NsxTag::Settle(NsxCursor& c) {
  const NsxCursor::Step& s = c.path[c.depth - 1];
  NsxNode* n = bag_->Cached(s.page);
  if (!n || s.slot >= n->count()) {
    c.valid = false;
    return false;
  }
  c.rec = n->recs[s.slot];
  std::memcpy(c.key.data(), n->key(s.slot, key_len_), key_len_);
  c.generation = bag_->generation_;
  c.valid = true;
  return true;
}

bool NsxTag::DownLeft(NsxCursor& c, uint32_t page) {
  while (true) {
    NsxNode* n;
    IxStatus st = LoadAt(c, c.depth, page, &n);
    if (!st.ok()) return Fail(std::move(st));
    c.path[c.depth++] = {page, 0};
    if (n->leaf()) {
      if (n->count() == 0) return c.valid = false;
      return Settle(c);
    }
    page = n->lower;
  }
}

bool NsxTag::DownRight(NsxCursor& c, uint32_t page) {
  while (true) {
    NsxNode* n;
    IxStatus st = LoadAt(c, c.depth, page, &n);
    if (!st.ok()) return Fail(std::move(st));
    if (n->leaf()) {
      if (n->count() == 0) return c.valid = false;
      c.path[c.depth++] = {page, uint32_t(n->count() - 1)};
      return Settle(c);
    }
    c.path[c.depth++] = {page, uint32_t(n->count())};
    page = n->slot(n->count());
  }
}

// Positions at the first entry for which ge() holds; false when none does.
template <class Pred>
bool NsxTag::Bound(Pred ge, NsxCursor& c) {
  bag_->TrimCache();
  c.depth = 0;
  c.valid = false;
  uint32_t page = root_;
  int candidate = -1;  // deepest ancestor whose key at its slot is the answer
  while (true) {
    NsxNode* n;
    IxStatus st = LoadAt(c, c.depth, page, &n);
    if (!st.ok()) return Fail(std::move(st));
    size_t lo = 0, hi = n->count();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (ge(*n, mid))
        hi = mid;
      else
        lo = mid + 1;
    }
    c.path[c.depth++] = {page, uint32_t(lo)};
    if (n->leaf()) {
      if (lo < n->count()) return Settle(c);
      if (candidate < 0) return false;
      c.depth = uint32_t(candidate) + 1;
      return Settle(c);
    }
    if (lo < n->count()) candidate = int(c.depth) - 1;
    page = n->slot(lo);
  }
}

bool NsxTag::Revalidate(NsxCursor& c, bool* exact) {
  *exact = true;
  if (c.generation == bag_->generation_) return true;
  std::array<uint8_t, kMaxKeyLen> key = c.key;
  uint32_t rec = c.rec;
  auto ge = [&](const NsxNode& n, size_t j) { return CompareEntry(key.data(), rec, n, j) <= 0; };
  if (!Bound(ge, c)) return false;
  *exact = c.rec == rec && std::memcmp(c.key.data(), key.data(), key_len_) == 0;
  return true;
}

// ---- Navigation --------------------------------------------------------------------

bool NsxTag::First(NsxCursor& c) {
  error_ = {};
  bag_->TrimCache();
  c.depth = 0;
  c.valid = false;
  return DownLeft(c, root_);
}

bool NsxTag::Last(NsxCursor& c) {
  error_ = {};
  bag_->TrimCache();
  c.depth = 0;
  c.valid = false;
  return DownRight(c, root_);
}

bool NsxTag::Next(NsxCursor& c) {
  if (!c.valid) return false;
  bag_->TrimCache();
  bool exact;
  if (!Revalidate(c, &exact)) return false;
  if (!exact) return true;
  NsxCursor::Step& top = c.path[c.depth - 1];
  NsxNode* n = bag_->Cached(top.page);
  if (!n->leaf()) {
    top.slot += 1;  // into the child of this key
    return DownLeft(c, n->slot(top.slot));
  }
  if (top.slot + 1 < n->count()) {
    ++top.slot;
    return Settle(c);
  }
  while (--c.depth > 0) {
    NsxCursor::Step& up = c.path[c.depth - 1];
    NsxNode* p = bag_->Cached(up.page);
    if (up.slot < p->count()) return Settle(c);  // the key right of the subtree
  }
  c.valid = false;
  return false;
}

bool NsxTag::Prev(NsxCursor& c) {
  if (!c.valid) return false;
  bag_->TrimCache();
  bool exact;
  if (!Revalidate(c, &exact)) return Last(c);
  NsxCursor::Step& top = c.path[c.depth - 1];
  NsxNode* n = bag_->Cached(top.page);
  if (!n->leaf()) return DownRight(c, n->slot(top.slot));  // slot k: left of key k
  if (top.slot > 0) {
    --top.slot;
    return Settle(c);
  }
  while (--c.depth > 0) {
    NsxCursor::Step& up = c.path[c.depth - 1];
    if (up.slot > 0) {
      --up.slot;
      return Settle(c);
    }
  }
  c.valid = false;
  return false;
}

bool NsxTag::SeekFirst(const uint8_t* v, size_t lv, NsxCursor& c) {
  error_ = {};
  auto ge = [&](const NsxNode& n, size_t j) {
    return cmp_(v, lv, n.key(j, key_len_), key_len_) <= 0;
  };
  return Bound(ge, c);
}

bool NsxTag::SeekLast(const uint8_t* v, size_t lv, NsxCursor& c) {
  error_ = {};
  auto gt = [&](const NsxNode& n, size_t j) {
    return cmp_(v, lv, n.key(j, key_len_), key_len_) < 0;
  };
  if (!Bound(gt, c)) return error_.ok() && Last(c);
  return Prev(c);
}

bool NsxTag::SeekEntry(const uint8_t* key, uint32_t rec, NsxCursor& c) {
  error_ = {};
  auto ge = [&](const NsxNode& n, size_t j) { return CompareEntry(key, rec, n, j) <= 0; };
  if (!Bound(ge, c)) return false;
  if (c.rec != rec || std::memcmp(c.key.data(), key, key_len_) != 0) return c.valid = false;
  return true;
}

bool NsxTag::SeekOrder(const uint8_t* v, size_t lv, bool soft, bool last, NsxCursor& c,
                       bool* found) {
  return index::SeekInOrder(*this, v, lv, soft, last, c, found);
}

// ---- Counting ----------------------------------------------------------------------

uint32_t NsxTag::KeyCount() {
  error_ = {};
  uint32_t total = 0;
  NsxCursor c;
  for (bool ok = First(c); ok; ok = Next(c)) ++total;
  return total;
}

uint32_t NsxTag::Position(const NsxCursor& cur) {
  if (!cur.valid) return 0;
  uint32_t pos = 0;
  NsxCursor c;
  for (bool ok = First(c); ok; ok = Next(c)) {
    ++pos;
    if (c.rec == cur.rec && std::memcmp(c.key.data(), cur.key.data(), key_len_) == 0) return pos;
  }
  return 0;
}

// ---- Insert ------------------------------------------------------------------------

IxStatus NsxTag::StoreAt(NsxCursor& path, uint32_t depth, NsxNode* n) {
  return bag_->Store(this, n, n->leaf() ? PrevKey(path, depth) : nullptr);
}

IxStatus NsxTag::Insert(const uint8_t* key, uint32_t rec, bool* added) {
  bool dummy;
  if (!added) added = &dummy;
  *added = false;
  if (bag_->readonly()) return IxStatus(IxCode::kInvalid, "bag opened read-only");
  bag_->TrimCache();
  retired_.clear();  // what a failed change left stays out of the free list
  NsxCursor c;
  if (unique()) {
    if (SeekFirst(key, key_len_, c) && Compare(key, key_len_, c.key.data()) == 0) return {};
    if (!error_.ok()) return error_;
  }
  c.depth = 0;
  uint32_t page = root_;
  NsxNode* n;
  while (true) {
    IxStatus st = LoadAt(c, c.depth, page, &n);
    if (!st.ok()) return st;
    size_t lo = 0, hi = n->count();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (CompareEntry(key, rec, *n, mid) <= 0)
        hi = mid;
      else
        lo = mid + 1;
    }
    if (lo < n->count() && CompareEntry(key, rec, *n, lo) == 0) return {};
    c.path[c.depth++] = {page, uint32_t(lo)};
    if (n->leaf()) break;
    page = n->slot(lo);
  }
  size_t i = c.path[c.depth - 1].slot;
  n->keys.insert(n->keys.begin() + i * key_len_, key, key + key_len_);
  n->recs.insert(n->recs.begin() + i, rec);
  *added = true;
  return FitLeaf(c, c.depth - 1, n);
}

// Writes a changed leaf; when it overflows, the entry at the split offset moves
// up as a separator and the entries after it go to a new leaf.
IxStatus NsxTag::FitLeaf(NsxCursor& path, uint32_t depth, NsxNode* n) {
  const uint8_t* prev = PrevKey(path, depth);
  std::vector<size_t> offsets;
  if (NsxLeafSize(*n, key_len_, fill(), prev, &offsets) <= kPageSize)
    return Put(n, prev);
  size_t cnt = n->count(), m = 1;
  while (m < cnt && offsets[m] < kSplitOffset) ++m;
  m = std::clamp<size_t>(m, 1, cnt - 2);
  // The halves go to two new pages; the leaf split stays as it is in the file until the page
  // that links to the halves is written, so that the file holds the old tree or the new one at
  // every step.
  uint32_t la, ra;
  IxStatus st = Take(&la);
  if (!st.ok() || !(st = Take(&ra)).ok()) return st;
  NsxNode* l = bag_->Fresh(la);
  NsxNode* r = bag_->Fresh(ra);
  l->kind = kKindLeaf;
  l->rec_bytes = n->rec_bytes;
  l->keys.assign(n->keys.begin(), n->keys.begin() + m * key_len_);
  l->recs.assign(n->recs.begin(), n->recs.begin() + m);
  r->kind = kKindLeaf;
  r->rec_bytes = n->rec_bytes;
  r->keys.assign(n->keys.begin() + (m + 1) * key_len_, n->keys.end());
  r->recs.assign(n->recs.begin() + m + 1, n->recs.end());
  std::array<uint8_t, kMaxKeyLen> sep;
  std::memcpy(sep.data(), n->key(m, key_len_), key_len_);
  uint32_t sep_rec = n->recs[m];
  retired_.push_back(n->addr);
  if (!(st = Put(l, prev)).ok()) return st;
  if (!(st = Put(r, sep.data())).ok()) return st;
  return InsertUp(path, depth, sep.data(), sep_rec, la, ra);
}

// Links the two halves of the split child of path[depth]'s parent: the link to the child leads
// to `left`, and separator (key, rec) with right child `right` goes in left of the parent's key
// at the slot taken. The pages the splits replaced go to the free list once linked from nowhere.
IxStatus NsxTag::InsertUp(NsxCursor& path, uint32_t depth, const uint8_t* key, uint32_t rec,
                          uint32_t left, uint32_t right) {
  if (depth == 0) return NewRoot(left, key, rec, right);
  NsxNode* p = bag_->Cached(path.path[depth - 1].page);
  size_t s = path.path[depth - 1].slot;
  if (s == 0) {
    p->lower = left;
  } else {
    p->childs[s - 1] = left;
  }
  p->keys.insert(p->keys.begin() + s * key_len_, key, key + key_len_);
  p->recs.insert(p->recs.begin() + s, rec);
  p->childs.insert(p->childs.begin() + s, right);
  IxStatus st;
  if (p->count() <= BranchCapacity(key_len_)) {
    if (!(st = Put(p, nullptr)).ok()) return st;
    return FreeRetired();
  }
  size_t cnt = p->count(), mid = cnt / 2;
  uint32_t la, ra;
  if (!(st = Take(&la)).ok() || !(st = Take(&ra)).ok()) return st;
  NsxNode* l = bag_->Fresh(la);
  NsxNode* r = bag_->Fresh(ra);
  l->kind = 0;
  l->lower = p->lower;
  l->keys.assign(p->keys.begin(), p->keys.begin() + mid * key_len_);
  l->recs.assign(p->recs.begin(), p->recs.begin() + mid);
  l->childs.assign(p->childs.begin(), p->childs.begin() + mid);
  r->kind = 0;
  r->lower = p->childs[mid];
  r->keys.assign(p->keys.begin() + (mid + 1) * key_len_, p->keys.end());
  r->recs.assign(p->recs.begin() + mid + 1, p->recs.end());
  r->childs.assign(p->childs.begin() + mid + 1, p->childs.end());
  std::array<uint8_t, kMaxKeyLen> up;
  std::memcpy(up.data(), p->key(mid, key_len_), key_len_);
  uint32_t up_rec = p->recs[mid];
  retired_.push_back(p->addr);
  if (!(st = Put(l, nullptr)).ok()) return st;
  if (!(st = Put(r, nullptr)).ok()) return st;
  return InsertUp(path, depth - 1, up.data(), up_rec, la, ra);
}

IxStatus NsxTag::NewRoot(uint32_t lower, const uint8_t* key, uint32_t rec, uint32_t child) {
  uint32_t ra;
  IxStatus st = Take(&ra);
  if (!st.ok()) return st;
  NsxNode* r = bag_->Fresh(ra);
  r->kind = kKindRoot;
  r->lower = lower;
  r->keys.assign(key, key + key_len_);
  r->recs = {rec};
  r->childs = {child};
  if (!(st = Put(r, nullptr)).ok()) return st;
  root_ = ra;
  if (!(st = PutHeader()).ok()) return st;
  return FreeRetired();
}

IxStatus NsxTag::FreeRetired() {
  if (deferring_) return {};  // freed after the delete's last link is written
  std::vector<uint32_t> gone;
  gone.swap(retired_);
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());  // a page is freed once
  for (uint32_t a : gone) {
    if (IxStatus st = bag_->Free(a); !st.ok()) return st;
  }
  return {};
}

// ---- Page writes of the tree changes ----------------------------------------------

IxStatus NsxTag::Put(NsxNode* n, const uint8_t* prev) {
  if (!deferring_) return bag_->Store(this, n, prev);
  Defer(n->addr, prev);
  return {};
}

void NsxTag::Defer(uint32_t addr, const uint8_t* prev) {
  Deferred* d = nullptr;
  for (Deferred& e : deferred_) {
    if (e.addr == addr) d = &e;
  }
  if (!d) d = &deferred_.emplace_back(Deferred{addr, false, {}});
  d->has_prev = prev != nullptr;
  if (prev) {
    d->prev.assign(prev, prev + key_len_);
  } else {
    d->prev.clear();
  }
}

IxStatus NsxTag::PutHeader() {
  if (!deferring_) return bag_->WriteTagHeader(this);
  header_deferred_ = true;
  return {};
}

IxStatus NsxTag::Take(uint32_t* addr) {
  IxStatus st = bag_->Alloc(addr);
  if (st.ok() && deferring_) taken_.insert(*addr);
  return st;
}

IxStatus NsxTag::Drop(uint32_t addr) {
  if (!deferring_) return bag_->Free(addr);
  retired_.push_back(addr);
  return {};
}

// The delete's changes reach the file: every changed page on the path below the highest one
// moves to a new page (and its parent links that page instead), so the new pages are written
// first, then the highest page where it lies (or the tag header with a new root), and the pages
// out of the tree join the free list last. The file holds the old tree or the new one at every
// step: a leaf is packed against the branch key before it, so a branch key and the leaf after it
// must change at once.
IxStatus NsxTag::WriteDeferred(const NsxCursor& path, uint32_t root_before) {
  const std::set<uint32_t> retired(retired_.begin(), retired_.end());
  auto changed = [&](uint32_t a) {
    for (const Deferred& e : deferred_)
      if (e.addr == a) return true;
    return false;
  };
  int top = -1;  // the highest changed page on the path; -1: the header links the change
  if (!header_deferred_ && root_ == root_before) {
    for (uint32_t k = 0; k < path.depth && top < 0; ++k) {
      if (!retired.count(path.path[k].page) && changed(path.path[k].page)) top = int(k);
    }
  }
  IxStatus st;
  // Bottom up, so that a parent that links a moved page moves too when it lies below the top.
  for (int k = int(path.depth) - 1; k > top; --k) {
    const uint32_t p = path.path[k].page;
    if (retired.count(p) || taken_.count(p) || !changed(p)) continue;
    if (!(st = MoveUnder(path, uint32_t(k))).ok()) return st;
  }
  const bool header = header_deferred_ || root_ != root_before;
  auto write = [&](const Deferred& e) -> IxStatus {
    if (retired.count(e.addr)) return {};
    NsxNode* n = bag_->Cached(e.addr);
    if (!n) return bag_->file_.Corrupt(e.addr, "changed page left the cache");
    return bag_->Store(this, n, e.has_prev ? e.prev.data() : nullptr);
  };
  for (const Deferred& e : deferred_) {
    if (taken_.count(e.addr) && !(st = write(e)).ok()) return st;
  }
  for (const Deferred& e : deferred_) {
    if (!taken_.count(e.addr) && !(st = write(e)).ok()) return st;
  }
  if (header && !(st = bag_->WriteTagHeader(this)).ok()) return st;
  return FreeRetired();
}

// Moves the changed page at path[depth] to a new page: its parent (the nearest page above on
// the path still in the tree, or the tag header) links the new page.
IxStatus NsxTag::MoveUnder(const NsxCursor& path, uint32_t depth) {
  const uint32_t from = path.path[depth].page;
  uint32_t to;
  IxStatus st = Take(&to);
  if (!st.ok()) return st;
  if (!index::MoveCachedPage(bag_->cache_, from, to))
    return bag_->file_.Corrupt(from, "changed page left the cache");
  taken_.insert(to);
  bool listed = false;
  for (Deferred& e : deferred_) {
    if (e.addr == from) e.addr = to, listed = true;
  }
  if (!listed) return bag_->file_.Corrupt(from, "moved page without a change");
  retired_.push_back(from);
  const std::set<uint32_t> retired(retired_.begin(), retired_.end());
  for (uint32_t k = depth; k-- > 0;) {
    const uint32_t up = path.path[k].page;
    if (retired.count(up)) continue;
    NsxNode* parent = bag_->Cached(up);
    if (!parent) return bag_->file_.Corrupt(up, "changed page left the cache");
    if (parent->lower == from) {
      parent->lower = to;
    } else {
      auto c = std::find(parent->childs.begin(), parent->childs.end(), from);
      if (c == parent->childs.end()) return bag_->file_.Corrupt(up, "moved page not linked");
      *c = to;
    }
    Defer(up, nullptr);  // branch pages are packed against nothing
    return {};
  }
  if (root_ != from) return bag_->file_.Corrupt(from, "moved page not linked");
  root_ = to;
  return {};
}

// ---- Delete ------------------------------------------------------------------------

IxStatus NsxTag::Delete(const uint8_t* key, uint32_t rec, bool* found) {
  bool dummy;
  if (!found) found = &dummy;
  *found = false;
  if (bag_->readonly()) return IxStatus(IxCode::kInvalid, "bag opened read-only");
  retired_.clear();
  NsxCursor c;
  if (!SeekEntry(key, rec, c)) return error_;
  *found = true;
  const uint32_t root_before = root_;
  deferring_ = true;
  deferred_.clear();
  taken_.clear();
  header_deferred_ = false;
  IxStatus st = RemoveEntry(c);
  deferring_ = false;
  if (st.ok()) st = WriteDeferred(c, root_before);
  deferred_.clear();
  taken_.clear();
  if (!st.ok()) {
    // The cache holds changes that never reached the file.
    root_ = root_before;
    retired_.clear();
    bag_->DropCache();
  }
  return st;
}

IxStatus NsxTag::RemoveEntry(NsxCursor& c) {
  uint32_t d = c.depth - 1;
  NsxNode* n = bag_->Cached(c.path[d].page);
  if (n->leaf()) return RemoveFromLeaf(c, d, c.path[d].slot);
  // A branch key is replaced by its successor, which then leaves its leaf.
  uint32_t k = c.path[d].slot;
  c.path[d].slot = k + 1;
  if (!DownLeft(c, n->slot(k + 1)))
    return error_.ok() ? bag_->file_.Corrupt(n->addr, "empty subtree") : error_;
  NsxNode* leaf = bag_->Cached(c.path[c.depth - 1].page);
  std::memcpy(n->keys.data() + k * key_len_, leaf->key(0, key_len_), key_len_);
  n->recs[k] = leaf->recs[0];
  IxStatus st = Put(n, nullptr);
  if (!st.ok()) return st;
  return RemoveFromLeaf(c, c.depth - 1, 0);
}

IxStatus NsxTag::RemoveFromLeaf(NsxCursor& c, uint32_t d, size_t i) {
  NsxNode* l = bag_->Cached(c.path[d].page);
  l->keys.erase(l->keys.begin() + i * key_len_, l->keys.begin() + (i + 1) * key_len_);
  l->recs.erase(l->recs.begin() + i);
  if (l->count() > 0 || d == 0) return FitLeaf(c, d, l);
  // The empty leaf goes; its separator moves down into the neighbouring leaf.
  NsxNode* p = bag_->Cached(c.path[d - 1].page);
  size_t s = c.path[d - 1].slot;
  IxStatus st = Drop(l->addr);
  if (!st.ok()) return st;
  size_t kidx = s > 0 ? s - 1 : 0;
  std::array<uint8_t, kMaxKeyLen> sep;
  std::memcpy(sep.data(), p->key(kidx, key_len_), key_len_);
  uint32_t sep_rec = p->recs[kidx];
  uint32_t neighbour;
  if (s > 0) {
    neighbour = p->slot(s - 1);
    c.path[d - 1].slot = uint32_t(s - 1);
  } else {
    neighbour = p->childs[0];
    p->lower = neighbour;
  }
  p->keys.erase(p->keys.begin() + kidx * key_len_, p->keys.begin() + (kidx + 1) * key_len_);
  p->recs.erase(p->recs.begin() + kidx);
  p->childs.erase(p->childs.begin() + kidx);
  if (!(st = Put(p, nullptr)).ok()) return st;
  // The neighbour may be a deeper subtree (collapsed branches leave leaves at
  // different depths): the key goes to its leaf next to the removed one.
  c.path[d] = {neighbour, 0};
  uint32_t ld = d;
  NsxNode* nb;
  while (true) {
    if (!(st = LoadAt(c, ld, c.path[ld].page, &nb)).ok()) return st;
    if (nb->leaf()) break;
    if (ld + 2 >= kMaxDepth) return bag_->file_.Corrupt(neighbour, "tree too deep");
    uint32_t slot = s > 0 ? uint32_t(nb->count()) : 0;
    c.path[ld].slot = slot;
    c.path[ld + 1] = {nb->slot(slot), 0};
    ++ld;
  }
  c.depth = ld + 1;
  size_t at = s > 0 ? nb->count() : 0;
  nb->keys.insert(nb->keys.begin() + at * key_len_, sep.begin(), sep.begin() + key_len_);
  nb->recs.insert(nb->recs.begin() + at, sep_rec);
  if (!(st = FitLeaf(c, ld, nb)).ok()) return st;
  // A branch left without keys is replaced by its only child.
  p = bag_->Cached(c.path[d - 1].page);
  if (!p || p->count() > 0) return {};
  uint32_t only = p->lower, gone = p->addr;
  if (d - 1 == 0) {
    NsxNode* child;
    NsxCursor top;
    if (!(st = LoadAt(top, 0, only, &child)).ok()) return st;
    child->kind |= kKindRoot;
    if (!(st = Put(child, nullptr)).ok()) return st;
    root_ = only;
    if (!(st = PutHeader()).ok()) return st;
  } else {
    NsxNode* g = bag_->Cached(c.path[d - 2].page);
    size_t gs = c.path[d - 2].slot;
    if (gs == 0)
      g->lower = only;
    else
      g->childs[gs - 1] = only;
    if (!(st = Put(g, nullptr)).ok()) return st;
  }
  return Drop(gone);
}

IxStatus NsxTag::FreeSubtree(uint32_t page, uint32_t depth) {
  if (depth >= kMaxDepth) return bag_->file_.Corrupt(page, "tree too deep");
  // Only the page kind and the children matter here. A leaf whose first key continues the
  // previous leaf's last key decodes against a stand-in, and Free drops the decoded page.
  const std::vector<uint8_t> stand_in(key_len_, fill());
  NsxNode* n;
  IxStatus st = bag_->Load(this, page, stand_in.data(), &n);
  if (!st.ok()) return st;
  if (!n->leaf()) {
    std::vector<uint32_t> kids{n->lower};
    kids.insert(kids.end(), n->childs.begin(), n->childs.end());
    for (uint32_t k : kids)
      if (!(st = FreeSubtree(k, depth + 1)).ok()) return st;
  }
  return bag_->Free(page);
}

// ---- Bulk build --------------------------------------------------------------------

IxStatus NsxTag::Build(const std::vector<uint8_t>& keys, const std::vector<uint32_t>& recs) {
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
  if (unique()) {
    std::vector<uint32_t> kept;
    for (uint32_t j : idx)
      if (kept.empty() || cmp_(&keys[size_t(j) * L], L, &keys[size_t(kept.back()) * L], L) != 0)
        kept.push_back(j);
    idx.swap(kept);
  }
  IxStatus st = FreeSubtree(root_, 0);
  if (!st.ok()) return st;
  uint32_t max_rec = 0;
  for (uint32_t r : recs) max_rec = std::max(max_rec, r);
  const uint8_t rl = uint8_t(RecordBytes(max_rec));
  const uint8_t fb = fill();

  // Leaves are written as they fill; an entry that does not fit becomes the
  // separator before the next leaf. Branch levels stay in memory until the end.
  struct Branch {
    uint32_t addr = 0;
    uint32_t lower = 0;
    std::vector<uint8_t> keys;
    std::vector<uint32_t> recs, childs;  // children: pages (level 0) or indexes
  };
  std::vector<std::vector<Branch>> levels;  // levels[0] holds the leaves' parents
  std::function<void(size_t, const uint8_t*, uint32_t, uint32_t)> push_sep;
  push_sep = [&](size_t lvl, const uint8_t* k, uint32_t r, uint32_t child) {
    std::vector<Branch>& level = levels[lvl];
    Branch& b = level.back();
    if (b.recs.size() < BranchCapacity(L)) {
      b.keys.insert(b.keys.end(), k, k + L);
      b.recs.push_back(r);
      b.childs.push_back(child);
      return;
    }
    Branch fresh;
    fresh.lower = child;
    level.push_back(fresh);
    uint32_t index = uint32_t(level.size() - 1);
    if (lvl + 1 == levels.size()) {
      levels.emplace_back();
      Branch top;
      top.lower = 0;  // index of the first branch of this level
      levels.back().push_back(top);
    }
    push_sep(lvl + 1, k, r, index);
  };

  NsxNode leaf;
  leaf.kind = kKindLeaf;
  leaf.rec_bytes = rl;
  std::vector<uint8_t> prev_key;  // key before the open leaf
  std::vector<uint8_t> scratch;
  size_t used = 6;
  bool pending = false;
  std::vector<uint8_t> pend_key(L);
  uint32_t pend_rec = 0;
  uint8_t page[kPageSize];
  if (!(st = bag_->Alloc(&leaf.addr)).ok()) return st;

  auto flush_leaf = [&]() {
    EncodeNsxPage(leaf, L, fb, prev_key.empty() ? nullptr : prev_key.data(), page);
    bag_->Touch();
    return bag_->file_.WriteAt(leaf.addr, page, kPageSize);
  };
  for (uint32_t j : idx) {
    const uint8_t* k = &keys[size_t(j) * L];
    if (pending) {
      if (!(st = flush_leaf()).ok()) return st;
      uint32_t done = leaf.addr;
      uint32_t next;
      if (!(st = bag_->Alloc(&next)).ok()) return st;
      if (levels.empty()) {
        levels.emplace_back();
        Branch b;
        b.lower = done;
        levels[0].push_back(b);
      }
      push_sep(0, pend_key.data(), pend_rec, next);
      prev_key = pend_key;
      leaf.keys.clear();
      leaf.recs.clear();
      leaf.addr = next;
      used = 6;
      pending = false;
    }
    scratch.clear();
    const uint8_t* prev = leaf.count() ? leaf.key(leaf.count() - 1, L)
                                       : (prev_key.empty() ? nullptr : prev_key.data());
    size_t size = EncodeLeafEntry(k, recs[j], prev, L, fb, rl, scratch);
    if (used + size > kPageSize && leaf.count() > 0) {
      std::memcpy(pend_key.data(), k, L);
      pend_rec = recs[j];
      pending = true;
      continue;
    }
    leaf.keys.insert(leaf.keys.end(), k, k + L);
    leaf.recs.push_back(recs[j]);
    used += size;
  }
  if (pending) {
    // The last key did not fit: it opens a leaf of its own, and the full
    // leaf's last key becomes the separator.
    std::vector<uint8_t> sep(leaf.keys.end() - L, leaf.keys.end());
    uint32_t sep_rec = leaf.recs.back();
    leaf.keys.resize(leaf.keys.size() - L);
    leaf.recs.pop_back();
    if (!(st = flush_leaf()).ok()) return st;
    uint32_t done = leaf.addr, next;
    if (!(st = bag_->Alloc(&next)).ok()) return st;
    if (levels.empty()) {
      levels.emplace_back();
      Branch b;
      b.lower = done;
      levels[0].push_back(b);
    }
    push_sep(0, sep.data(), sep_rec, next);
    prev_key = sep;
    leaf.keys.assign(pend_key.begin(), pend_key.end());
    leaf.recs = {pend_rec};
    leaf.addr = next;
  }
  if (levels.empty()) leaf.kind |= kKindRoot;
  if (!(st = flush_leaf()).ok()) return st;
  if (levels.empty()) {
    root_ = leaf.addr;
    bag_->DropCache();
    return bag_->WriteTagHeader(this);
  }
  // A last branch without keys borrows its left neighbour's last key through
  // the parent's separator.
  for (size_t lvl = 0; lvl + 1 < levels.size(); ++lvl) {
    std::vector<Branch>& level = levels[lvl];
    if (level.size() < 2 || !level.back().recs.empty()) continue;
    Branch& e = level.back();
    Branch& p = level[level.size() - 2];
    Branch& parent = levels[lvl + 1].back();
    std::vector<uint8_t> s_key(parent.keys.end() - L, parent.keys.end());
    uint32_t s_rec = parent.recs.back();
    std::copy(p.keys.end() - L, p.keys.end(), parent.keys.end() - L);
    parent.recs.back() = p.recs.back();
    e.keys.assign(s_key.begin(), s_key.end());
    e.recs = {s_rec};
    e.childs = {e.lower};
    e.lower = p.childs.back();
    p.keys.resize(p.keys.size() - L);
    p.recs.pop_back();
    p.childs.pop_back();
  }
  for (auto& level : levels)
    for (Branch& b : level)
      if (!(st = bag_->Alloc(&b.addr)).ok()) return st;
  for (size_t lvl = 0; lvl < levels.size(); ++lvl) {
    for (Branch& b : levels[lvl]) {
      NsxNode n;
      n.addr = b.addr;
      n.kind = lvl + 1 == levels.size() ? kKindRoot : 0;
      n.keys = b.keys;
      n.recs = b.recs;
      n.lower = lvl == 0 ? b.lower : levels[lvl - 1][b.lower].addr;
      for (uint32_t ch : b.childs) n.childs.push_back(lvl == 0 ? ch : levels[lvl - 1][ch].addr);
      EncodeNsxPage(n, L, fb, nullptr, page);
      if (!(st = bag_->file_.WriteAt(n.addr, page, kPageSize)).ok()) return st;
    }
  }
  root_ = levels.back().back().addr;
  bag_->DropCache();
  return bag_->WriteTagHeader(this);
}

// ---- Checker -----------------------------------------------------------------------

struct NsxTag::CheckState {
  uint32_t count = 0;
  bool have_last = false;
  uint32_t last_rec = 0;
  std::array<uint8_t, kMaxKeyLen> last_key{};
};

IxStatus NsxTag::Check(uint32_t* key_count) {
  bag_->DropCache();  // decode every page against the keys the walk supplies
  CheckState s;
  IxStatus st = CheckPage(root_, 0, s, nullptr);
  if (st.ok() && key_count) *key_count = s.count;
  return st;
}

IxStatus NsxTag::CheckPage(uint32_t page, uint32_t depth, CheckState& s, const uint8_t* prev) {
  const auto& f = bag_->file_;
  if (depth >= kMaxDepth) return f.Corrupt(page, "tree too deep");
  NsxNode* n;
  IxStatus st = bag_->Load(this, page, prev, &n);
  if (!st.ok()) return st;
  if (n->root() != (depth == 0)) return f.Corrupt(page, "root flag on the wrong page");
  if (!n->leaf() && n->count() == 0) return f.Corrupt(page, "branch without keys");
  if (n->leaf() && NsxLeafSize(*n, key_len_, fill(), prev) > kPageSize)
    return f.Corrupt(page, "leaf overflows");
  NsxNode copy = *n;  // children may be decoded into the cache meanwhile
  auto visit = [&](size_t i) -> IxStatus {
    const uint8_t* k = copy.key(i, key_len_);
    if (s.have_last) {
      int c = cmp_(s.last_key.data(), key_len_, k, key_len_);
      if (c > 0 || (c == 0 && s.last_rec >= copy.recs[i]))
        return f.Corrupt(page, "keys out of order at entry " + std::to_string(i));
      if (unique() && c == 0) return f.Corrupt(page, "duplicate key in a unique tag");
    }
    std::memcpy(s.last_key.data(), k, key_len_);
    s.last_rec = copy.recs[i];
    s.have_last = true;
    ++s.count;
    return {};
  };
  if (copy.leaf()) {
    for (size_t i = 0; i < copy.count(); ++i)
      if (!(st = visit(i)).ok()) return st;
    return {};
  }
  if (!(st = CheckPage(copy.lower, depth + 1, s, prev)).ok()) return st;
  for (size_t i = 0; i < copy.count(); ++i) {
    if (!(st = visit(i)).ok()) return st;
    if (!(st = CheckPage(copy.childs[i], depth + 1, s, copy.key(i, key_len_))).ok()) return st;
  }
  return {};
}

}  // namespace rilo::runtime::nsx

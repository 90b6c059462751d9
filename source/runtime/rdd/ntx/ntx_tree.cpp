// NTX tree: page cache, cursor, seeks, insert with splits, delete with joins, shared use.

#include "runtime/rdd/ntx/ntx_tree.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "runtime/rdd/cdx/index_change_log.h"

namespace rilo::runtime::ntx {

using base::LoadLe32;
using base::StoreLe32;

namespace {

constexpr size_t kCacheCap = 8192;  // pages kept between operations

int RawCompare(const uint8_t* v, size_t lv, const uint8_t* k, size_t lk) {
  size_t n = lv < lk ? lv : lk;
  int r = n ? std::memcmp(v, k, n) : 0;
  if (r != 0) return r < 0 ? -1 : 1;
  return lv > lk ? 1 : 0;
}

}  // namespace

// ---- Open, create, cache

NtxTree::~NtxTree() noexcept {
  if (logged_) index::DetachIndexFile({dev_, ino_, 0});
}

NtxStatus NtxTree::Open(std::shared_ptr<PageStore> store, Collation coll,
                        std::unique_ptr<NtxTree>* out) {
  std::unique_ptr<NtxTree> t(new NtxTree(std::move(store), coll));
  uint8_t page[kPageSize];
  if (t->store_->Size() < 2 * kPageSize) {
    return {NtxCode::kCorrupt, std::string(t->store_->name()) + ": file too short"};
  }
  if (NtxStatus s = t->store_->Read(0, page, kPageSize); !s.ok()) return s;
  if (std::string why = ParseHeader(page, &t->hdr_); !why.empty()) {
    return {NtxCode::kCorrupt, std::string(t->store_->name()) + ": " + why};
  }
  if (NtxStatus s = t->Init(); !s.ok()) return s;
  *out = std::move(t);
  return {};
}

NtxStatus NtxTree::Create(std::shared_ptr<PageStore> store, const NtxHeader& def, Collation coll,
                          std::unique_ptr<NtxTree>* out) {
  if (def.key_size == 0 || def.key_size > kMaxKeySize) {
    return {NtxCode::kInvalid, "key size out of range"};
  }
  std::unique_ptr<NtxTree> t(new NtxTree(std::move(store), coll));
  t->hdr_ = def;
  if (t->hdr_.max_item == 0) t->hdr_.max_item = MaxItemFor(def.key_size);
  t->hdr_.root = 0;
  t->hdr_.free_head = 0;
  if (NtxStatus s = t->store_->Truncate(0); !s.ok()) return s;
  if (NtxStatus s = t->Init(); !s.ok()) return s;
  if (NtxStatus s = t->BeginBuild(); !s.ok()) return s;
  if (NtxStatus s = t->EndBuild(); !s.ok()) return s;
  // The empty tree only holds the place: the build that follows a create writes the header
  // again, and a new file counts that write as its first (version 1), as the established
  // runtime's new files do.
  t->hdr_.version = 0;
  *out = std::move(t);
  return {};
}

NtxStatus NtxTree::OpenTag(std::shared_ptr<PageStore> store, NtxCompound* compound, uint32_t header,
                           Collation coll, std::unique_ptr<NtxTree>* out) {
  std::unique_ptr<NtxTree> t(new NtxTree(std::move(store), coll));
  t->compound_ = compound;
  t->hdr_.signature = compound->type & kSigLargeFile;  // for OffsetOf until the header is read
  t->hdr_off_ = t->OffsetOf(header);
  uint8_t page[kPageSize];
  if (t->hdr_off_ < kPageSize || t->hdr_off_ + kPageSize > t->store_->Size()) {
    return {NtxCode::kCorrupt, std::string(t->store_->name()) + ": bad tag header address"};
  }
  if (NtxStatus s = t->store_->Read(t->hdr_off_, page, kPageSize); !s.ok()) return s;
  if (std::string why = ParseHeader(page, &t->hdr_); !why.empty()) {
    return {NtxCode::kCorrupt, std::string(t->store_->name()) + ": " + why};
  }
  t->seen_counter_ = compound->counter;
  if (NtxStatus s = t->Init(); !s.ok()) return s;
  *out = std::move(t);
  return {};
}

NtxStatus NtxTree::CreateTag(std::shared_ptr<PageStore> store, NtxCompound* compound, const NtxHeader& def,
                             Collation coll, std::unique_ptr<NtxTree>* out) {
  if (def.key_size == 0 || def.key_size > kMaxKeySize) {
    return {NtxCode::kInvalid, "key size out of range"};
  }
  std::unique_ptr<NtxTree> t(new NtxTree(std::move(store), coll));
  t->compound_ = compound;
  t->hdr_ = def;
  if (t->hdr_.max_item == 0) t->hdr_.max_item = MaxItemFor(def.key_size);
  t->hdr_.root = 0;
  t->hdr_.free_head = 0;
  t->hdr_.version = 0;
  t->seen_counter_ = compound->counter;
  if (NtxStatus s = t->Init(); !s.ok()) return s;
  Page* p;
  uint32_t addr;
  if (NtxStatus s = t->NewPage(&p, &addr); !s.ok()) return s;
  t->cache_.erase(addr);  // the header page is not a tree page
  t->hdr_off_ = t->OffsetOf(addr);
  if (NtxStatus s = t->BeginBuild(); !s.ok()) return s;
  if (NtxStatus s = t->EndBuild(); !s.ok()) return s;
  *out = std::move(t);
  return {};
}

void NtxTree::BecomeTag(NtxCompound* compound, uint32_t header) {
  compound_ = compound;
  hdr_off_ = OffsetOf(header);
  hdr_.version = 0;
  hdr_.free_head = 0;
  seen_counter_ = compound->counter;
  file_end_ = std::max(file_end_, OffsetOf(compound->next_page));
}

NtxStatus NtxTree::FreeSubtree(uint32_t addr, int depth) {
  if (addr == 0) return {};
  if (depth >= kMaxDepth) return Corrupt(addr, "tree too deep");
  std::vector<uint32_t> children;
  {
    Page* p;
    if (NtxStatus s = GetPage(addr, &p); !s.ok()) return s;
    const uint16_t n = PageCount(p->data.data());
    for (size_t i = 0; i <= n; ++i) children.push_back(ItemChild(p->data.data(), i));
  }
  for (uint32_t c : children)
    if (NtxStatus s = FreeSubtree(c, depth + 1); !s.ok()) return s;
  return FreePage(addr);
}

NtxStatus NtxTree::FreeAll() {
  if (NtxStatus s = FreeSubtree(hdr_.root, 0); !s.ok()) return s;
  hdr_.root = 0;
  // The header page joins the free list as a page of the file like any other.
  const uint32_t head = AddrOf(hdr_off_);
  auto page = std::make_unique<Page>();
  InitPage(page->data.data(), hdr_.max_item, hdr_.key_size);
  StoreLe32(Item(page->data.data(), 0), FreeHead());
  page->dirty = true;
  FreeHead() = head;
  cache_[head] = std::move(page);
  header_dirty_ = false;
  for (auto& [addr, pg] : cache_) {
    if (!pg->dirty) continue;
    if (NtxStatus s = store_->Write(OffsetOf(addr), pg->data.data(), kPageSize); !s.ok()) return s;
    pg->dirty = false;
  }
  cache_.clear();
  return {};
}

NtxStatus NtxTree::Init() {
  half_ = uint16_t(hdr_.max_item / 2 ? hdr_.max_item / 2 : 1);
  uint64_t size = store_->Size();
  file_end_ = (size + kPageSize - 1) / kPageSize * kPageSize;
  if (file_end_ < kPageSize) file_end_ = kPageSize;
  if (compound_) file_end_ = std::max(file_end_, OffsetOf(compound_->next_page));
  key_.assign(hdr_.key_size, 0);
  scratch_.assign((2 * size_t(hdr_.max_item) + 4) * hdr_.item_size(), 0);
  return {};
}

NtxStatus NtxTree::Corrupt(uint32_t addr, const char* what) const {
  return {NtxCode::kCorrupt, std::string(store_->name()) + ": " + what + " at offset " +
                                 std::to_string(OffsetOf(addr))};
}

NtxStatus NtxTree::GetPage(uint32_t addr, Page** out) {
  auto it = cache_.find(addr);
  if (it != cache_.end()) {
    *out = it->second.get();
    return {};
  }
  uint64_t off = OffsetOf(addr);
  if (off < kPageSize || off % kPageSize != 0 || off + kPageSize > file_end_) {
    return Corrupt(addr, "bad page address");
  }
  auto page = std::make_unique<Page>();
  // A page another area of the process wrote since comes from the change log.
  if (!logged_ || !index::PageImage({dev_, ino_, size_}, Counter(), addr, page->data.data(),
                                    kPageSize)) {
    if (NtxStatus s = store_->Read(off, page->data.data(), kPageSize); !s.ok()) return s;
  }
  if (!PageValid(page->data.data(), hdr_.max_item, hdr_.key_size)) return Corrupt(addr, "bad page");
  *out = page.get();
  cache_.emplace(addr, std::move(page));
  return {};
}

NtxStatus NtxTree::NewPage(Page** out, uint32_t* addr) {
  if (FreeHead() != 0) {
    uint32_t a = FreeHead();
    Page* p;
    if (cache_.count(a) == 0) {
      // A free page may come from another order of the file, laid out for its key size: only
      // the link (item 0's child, found through offset[0]) is read.
      const uint64_t off = OffsetOf(a);
      if (off < kPageSize || off % kPageSize != 0 || off + kPageSize > file_end_) {
        return Corrupt(a, "bad free page address");
      }
      auto page = std::make_unique<Page>();
      if (NtxStatus s = store_->Read(off, page->data.data(), kPageSize); !s.ok()) return s;
      p = page.get();
      cache_.emplace(a, std::move(page));
    } else {
      p = cache_[a].get();
    }
    const uint16_t link = base::LoadLe16(p->data.data() + 2);
    if (link + 4u > kPageSize) return Corrupt(a, "bad free page");
    FreeHead() = LoadLe32(p->data.data() + link);
    InitPage(p->data.data(), hdr_.max_item, hdr_.key_size);
    p->dirty = true;
    p->fresh = true;
    free_list_taken_ = true;
    header_dirty_ = true;
    *out = p;
    *addr = a;
    return {};
  }
  if (compound_) {
    // The file's end as page 0 records it: the orders of the file take pages from one place.
    file_end_ = std::max(file_end_, OffsetOf(compound_->next_page));
    compound_->next_page = AddrOf(file_end_ + kPageSize);
    header_dirty_ = true;
  }
  uint32_t a = AddrOf(file_end_);
  file_end_ += kPageSize;
  auto page = std::make_unique<Page>();
  InitPage(page->data.data(), hdr_.max_item, hdr_.key_size);
  page->dirty = true;
  page->fresh = true;
  *out = page.get();
  *addr = a;
  cache_[a] = std::move(page);
  return {};
}

NtxStatus NtxTree::FreePage(uint32_t addr) {
  // The page is written over whole: what it held is not read (a page taken since the last
  // flush and dropped since was never written at all).
  auto& slot = cache_[addr];
  if (!slot) slot = std::make_unique<Page>();
  Page* p = slot.get();
  InitPage(p->data.data(), hdr_.max_item, hdr_.key_size);
  StoreLe32(Item(p->data.data(), 0), FreeHead());
  p->dirty = true;
  p->fresh = false;  // written with the in-place pages, before the header that lists it
  FreeHead() = addr;
  header_dirty_ = true;
  return {};
}

void NtxTree::MarkDirty(Page* p) {
  if (!p->dirty) p->changed = ++change_seq_;
  p->dirty = true;
}

void NtxTree::MarkRootChanged() {
  header_dirty_ = true;
  if (root_changed_ == 0) root_changed_ = ++change_seq_;
}

NtxStatus NtxTree::MoveToNewPage(uint32_t* addr) {
  Page* p;
  if (NtxStatus s = GetPage(*addr, &p); !s.ok()) return s;
  if (p->fresh) {
    p->dirty = true;
    return {};
  }
  Page* np;
  uint32_t na;
  if (NtxStatus s = NewPage(&np, &na); !s.ok()) return s;
  np->data = p->data;
  Retire(*addr);
  *addr = na;
  return {};
}

void NtxTree::Retire(uint32_t addr) {
  // What the page holds in memory now is in its replacement (or nowhere): it is not written.
  if (auto it = cache_.find(addr); it != cache_.end()) it->second->dirty = false;
  retired_.push_back(addr);
}

void NtxTree::TrimCache() {
  if (cache_.size() > kCacheCap) DropCleanPages();
}

void NtxTree::DropCleanPages() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    it = it->second->dirty ? std::next(it) : cache_.erase(it);
  }
}

NtxStatus NtxTree::WriteDirtyPages(bool fresh) {
  for (auto& [addr, page] : cache_) {
    if (!page->dirty || page->fresh != fresh) continue;
    if (NtxStatus s = store_->Write(OffsetOf(addr), page->data.data(), kPageSize); !s.ok()) {
      return s;
    }
    page->dirty = false;
    page->fresh = false;
  }
  return {};
}

NtxStatus NtxTree::Flush(bool bump_version) {
  // The order that keeps the file a whole tree when the writes stop anywhere: the free list
  // without the pages taken from it; the new pages (linked from nowhere yet); the pages changed
  // in place and the header with a new root, in the order of the changes (each change links its
  // new pages with one of these writes); last the pages the changes replaced, given to the free
  // list.
  NtxStatus s;
  if (free_list_taken_) {
    // The list head alone (the same place in a single order's header and in page 0).
    uint8_t head[4];
    StoreLe32(head, FreeHead());
    s = store_->Write(kFreeHeadOffset, head, sizeof head);
  }
  free_list_taken_ = false;
  if (s.ok()) s = WriteDirtyPages(true);
  if (s.ok()) s = WriteChangesInOrder(bump_version);
  root_changed_ = 0;
  change_seq_ = 0;
  if (s.ok()) {
    std::vector<uint32_t> retired;
    retired.swap(retired_);
    std::sort(retired.begin(), retired.end());
    retired.erase(std::unique(retired.begin(), retired.end()), retired.end());
    for (uint32_t a : retired) {
      if (s.ok()) s = FreePage(a);
    }
    if (s.ok() && !retired.empty()) s = WriteDirtyPages(false);
    if (s.ok() && header_dirty_) s = WriteHeadStart();
    if (s.ok()) header_dirty_ = false;
  }
  // After a failed write the replaced pages stay out of the free list (they may still be
  // linked in the file).
  retired_.clear();
  return s;
}

NtxStatus NtxTree::WriteChangesInOrder(bool bump_version) {
  std::vector<std::pair<uint64_t, uint32_t>> changed;
  for (auto& [addr, page] : cache_) {
    if (page->dirty && !page->fresh) changed.push_back({page->changed, addr});
  }
  std::sort(changed.begin(), changed.end());
  bool head = header_dirty_ || bump_version;
  for (const auto& [when, addr] : changed) {
    if (head && root_changed_ != 0 && root_changed_ < when) {
      if (NtxStatus s = WriteHeadStart(); !s.ok()) return s;
      head = false;
    }
    Page* p = cache_[addr].get();
    if (NtxStatus s = store_->Write(OffsetOf(addr), p->data.data(), kPageSize); !s.ok()) return s;
    p->dirty = false;
  }
  if (head) {
    if (NtxStatus s = WriteHeadStart(); !s.ok()) return s;
  }
  header_dirty_ = false;
  return {};
}

NtxStatus NtxTree::WriteHeadStart() {
  if (compound_) {
    // The order's root in its header page; the shared state in page 0.
    uint8_t root[4];
    StoreLe32(root, hdr_.root);
    if (NtxStatus s = store_->Write(hdr_off_ + 4, root, sizeof root); !s.ok()) return s;
    ++compound_->counter;
    seen_counter_ = compound_->counter;
    uint8_t head[kCompoundHeadSize];
    SerializeCompound(*compound_, head, true);
    return store_->Write(0, head, sizeof head);
  }
  hdr_.version = uint16_t(hdr_.version + 1);
  uint8_t head[kHdrShortWrite];
  base::StoreLe16(head, hdr_.signature);
  base::StoreLe16(head + 2, hdr_.version);
  StoreLe32(head + 4, hdr_.root);
  StoreLe32(head + 8, hdr_.free_head);
  return store_->Write(0, head, sizeof head);
}

// ---- Shared use

void NtxTree::SetShared(bool shared, uint64_t lock_base, uint64_t lock_pool) {
  shared_ = shared;
  lock_base_ = lock_base;
  lock_pool_ = lock_pool;
  if (shared && !logged_ && store_->Identity(&dev_, &ino_)) {
    index::AttachIndexFile({dev_, ino_, 0});
    size_ = store_->Size();
    logged_ = true;
  } else if (!shared && logged_) {
    index::DetachIndexFile({dev_, ino_, 0});
    logged_ = false;
  }
}

void NtxTree::DropChangedPages(uint32_t from, uint32_t to, uint32_t free_head, uint64_t size) {
  size_ = size;
  std::vector<uint32_t> pages;
  if (!logged_ || !index::PagesChangedSince(from, to, free_head, {dev_, ino_, size}, &pages)) {
    cache_.clear();
    return;
  }
  for (uint32_t a : pages) cache_.erase(a);
}

void NtxTree::LogWrites(std::vector<PageStore::Written> written) {
  const uint32_t to = Counter();
  // A single order's version is 16 bits: the steps are counted in its width.
  const uint32_t steps = compound_ ? to - lock_from_ : uint16_t(to - lock_from_);
  if (steps == 0 || steps > index::kKeptChanges) return;  // the next reader reloads all
  size_ = store_->Size();
  index::IndexChange first;
  first.free_head = FreeHead();
  first.stamp = {dev_, ino_, size_};
  // Later writes of a page win; a part of a page written after it leaves no whole image.
  std::unordered_map<uint32_t, std::vector<uint8_t>> images;
  for (PageStore::Written& w : written) {
    for (uint64_t off = w.off / kPageSize * kPageSize; off < w.off + w.len; off += kPageSize) {
      const uint32_t addr = AddrOf(off);
      first.pages.push_back(addr);
      if (w.page.empty())
        images.erase(addr);
      else
        images[addr] = std::move(w.page);
    }
  }
  // A change too big to keep (a build) tells the readers to reload everything.
  first.structure = first.pages.size() > index::kKeptImages;
  if (!first.structure)
    for (auto& [addr, bytes] : images) first.images.emplace_back(addr, std::move(bytes));
  // The counter may have moved more than once under one lock (the orders of a compound file
  // each write page 0): the steps after the first carry nothing of their own.
  for (uint32_t i = 1; i <= steps; ++i) {
    index::IndexChange c;
    if (i == 1) c = std::move(first);
    c.counter = compound_ ? lock_from_ + i : uint16_t(lock_from_ + i);
    c.free_head = FreeHead();
    c.stamp = {dev_, ino_, size_};
    index::RecordIndexChange(std::move(c));
  }
}

NtxStatus NtxTree::LockRead() {
  if (!shared_) return {};
  held_off_ = lock_base_;
  held_len_ = 1;
  bool exclusive = false;
  if (lock_pool_ != 0) {
    if (++read_locks_ % 16 == 0) {
      exclusive = true;
    } else {
      rng_ ^= rng_ << 13;
      rng_ ^= rng_ >> 17;
      rng_ ^= rng_ << 5;
      held_off_ = lock_base_ + 1 + rng_ % lock_pool_;
    }
  }
  if (NtxStatus s = store_->Lock(held_off_, held_len_, exclusive, true); !s.ok()) return s;
  NtxStatus s = Refresh();
  if (!s.ok()) (void)store_->Unlock(held_off_, held_len_);
  return s;
}

NtxStatus NtxTree::UnlockRead() {
  return shared_ ? store_->Unlock(held_off_, held_len_) : NtxStatus{};
}

NtxStatus NtxTree::LockWrite() {
  if (!shared_) return {};
  held_off_ = lock_base_;
  held_len_ = lock_pool_ + 1;
  if (lock_pool_ == 0) {
    if (NtxStatus s = store_->Lock(lock_base_, 1, true, true); !s.ok()) return s;
  } else if (NtxStatus s = store_->Lock(lock_base_, lock_pool_ + 1, true, false); !s.ok()) {
    if (s.code() != NtxCode::kLocked) return s;
    if (NtxStatus t = store_->Lock(lock_base_, 1, true, true); !t.ok()) return t;
    if (NtxStatus t = store_->Lock(lock_base_ + 1, lock_pool_, true, true); !t.ok()) {
      (void)store_->Unlock(lock_base_, 1);
      return t;
    }
  }
  NtxStatus s = Refresh();
  if (!s.ok()) {
    (void)store_->Unlock(held_off_, held_len_);
    return s;
  }
  if (logged_) {
    lock_from_ = Counter();
    store_->StartRecording();
  }
  return s;
}

NtxStatus NtxTree::UnlockWrite() {
  NtxStatus s = Flush(shared_);
  if (!shared_) return s;
  if (logged_) {
    // After a failed write nothing is logged: the file's counter no longer follows the log,
    // and the next reader reloads everything.
    std::vector<PageStore::Written> written = store_->StopRecording();
    if (s.ok()) LogWrites(std::move(written));
  }
  NtxStatus u = store_->Unlock(held_off_, held_len_);
  return s.ok() ? u : s;
}

NtxStatus NtxTree::Refresh() {
  if (compound_) {
    uint8_t head[kCompoundHeadSize];
    if (NtxStatus s = store_->Read(0, head, sizeof head); !s.ok()) return s;
    const uint32_t counter = LoadLe32(head + 4);
    if (counter == seen_counter_ && LoadLe32(head + 8) == compound_->free_head) return {};
    uint8_t root[4];
    if (NtxStatus s = store_->Read(hdr_off_ + 4, root, sizeof root); !s.ok()) return s;
    compound_->counter = counter;
    compound_->free_head = LoadLe32(head + 8);
    compound_->next_page = LoadLe32(head + 12);
    DropChangedPages(seen_counter_, counter, compound_->free_head, store_->Size());
    seen_counter_ = counter;
    hdr_.root = LoadLe32(root);
    file_end_ = std::max<uint64_t>((size_ + kPageSize - 1) / kPageSize * kPageSize, kPageSize);
    file_end_ = std::max(file_end_, OffsetOf(compound_->next_page));
    subtree_keys_.clear();
    valid_ = false;
    depth_ = 0;
    return {};
  }
  uint8_t head[kHdrShortWrite];
  if (NtxStatus s = store_->Read(0, head, sizeof head); !s.ok()) return s;
  uint16_t sig = base::LoadLe16(head);
  uint16_t ver = base::LoadLe16(head + 2);
  uint32_t root = LoadLe32(head + 4), free_head = LoadLe32(head + 8);
  if (sig != hdr_.signature || ver != hdr_.version || root != hdr_.root ||
      free_head != hdr_.free_head) {
    // Every writer bumps the version, so an unchanged header means an unchanged file; after a
    // change the file may also have grown.
    uint64_t size = store_->Size();
    file_end_ = std::max<uint64_t>((size + kPageSize - 1) / kPageSize * kPageSize, kPageSize);
    // Every page was written before the lock was released.
    if (sig == hdr_.signature)
      DropChangedPages(hdr_.version, ver, free_head, size);
    else
      cache_.clear();
    subtree_keys_.clear();
    hdr_.signature = sig;
    hdr_.version = ver;
    hdr_.root = root;
    hdr_.free_head = free_head;
    valid_ = false;
    depth_ = 0;
  }
  return {};
}

// ---- Compare and cursor

int NtxTree::Compare(const uint8_t* v, size_t lv, const uint8_t* key) const {
  int r = (coll_.character && coll_.codepage != nullptr && !coll_.codepage->IsBinary())
              ? coll_.codepage->CompareKey(v, lv, key, hdr_.key_size)
              : RawCompare(v, lv, key, hdr_.key_size);
  return hdr_.descending ? -r : r;
}

void NtxTree::SetCurrent(const uint8_t* page, size_t i) {
  valid_ = true;
  recno_ = ItemRecno(page, i);
  std::memcpy(key_.data(), ItemKey(page, i), hdr_.key_size);
}

NtxStatus NtxTree::LoadCurrent() {
  if (depth_ == 0) {
    valid_ = false;
    return {};
  }
  Page* p;
  if (NtxStatus s = GetPage(stack_[depth_ - 1].addr, &p); !s.ok()) return s;
  SetCurrent(p->data.data(), stack_[depth_ - 1].idx);
  return {};
}

NtxStatus NtxTree::DescendLeftmost(uint32_t addr) {
  while (true) {
    if (depth_ >= kMaxDepth) return Corrupt(addr, "tree too deep");
    Page* p;
    if (NtxStatus s = GetPage(addr, &p); !s.ok()) return s;
    stack_[depth_++] = {addr, 0};
    uint32_t child = ItemChild(p->data.data(), 0);
    if (child == 0) return {};
    addr = child;
  }
}

NtxStatus NtxTree::DescendRightmost(uint32_t addr) {
  while (true) {
    if (depth_ >= kMaxDepth) return Corrupt(addr, "tree too deep");
    Page* p;
    if (NtxStatus s = GetPage(addr, &p); !s.ok()) return s;
    uint16_t n = PageCount(p->data.data());
    uint32_t child = ItemChild(p->data.data(), n);
    if (child == 0) {
      // A leaf: the last key (a leaf with no keys leaves idx at 0 = n, settled by the caller).
      stack_[depth_++] = {addr, uint16_t(n ? n - 1 : 0)};
      return {};
    }
    stack_[depth_++] = {addr, n};
    addr = child;
  }
}

NtxStatus NtxTree::SettleForward() {
  // Pop entries that sit at or past their page's end: the next key is in an ancestor.
  while (depth_ > 0) {
    Page* p;
    if (NtxStatus s = GetPage(stack_[depth_ - 1].addr, &p); !s.ok()) return s;
    if (stack_[depth_ - 1].idx < PageCount(p->data.data())) return LoadCurrent();
    --depth_;
  }
  valid_ = false;
  return {};
}

NtxStatus NtxTree::GoTop() {
  TrimCache();
  depth_ = 0;
  if (NtxStatus s = DescendLeftmost(hdr_.root); !s.ok()) return s;
  return SettleForward();
}

NtxStatus NtxTree::GoBottom() {
  TrimCache();
  depth_ = 0;
  if (NtxStatus s = DescendRightmost(hdr_.root); !s.ok()) return s;
  Page* p;
  if (NtxStatus s = GetPage(stack_[depth_ - 1].addr, &p); !s.ok()) return s;
  if (PageCount(p->data.data()) == 0) {
    // Only an empty root can be an empty leaf.
    depth_ = 0;
    valid_ = false;
    return {};
  }
  return LoadCurrent();
}

NtxTree::Mark NtxTree::Save() const { return Mark{stack_, depth_, valid_, recno_, key_}; }

void NtxTree::Restore(const Mark& m) {
  stack_ = m.stack;
  depth_ = m.depth;
  valid_ = m.valid;
  recno_ = m.recno;
  key_ = m.key;
}

NtxStatus NtxTree::Next() {
  if (!valid_ || depth_ == 0) {
    valid_ = false;
    return {};
  }
  Level& top = stack_[depth_ - 1];
  Page* p;
  if (NtxStatus s = GetPage(top.addr, &p); !s.ok()) return s;
  uint32_t child = ItemChild(p->data.data(), top.idx + 1u);
  ++top.idx;
  if (child != 0) {
    if (NtxStatus s = DescendLeftmost(child); !s.ok()) return s;
  }
  return SettleForward();
}

NtxStatus NtxTree::Prev() {
  if (!valid_ || depth_ == 0) {
    valid_ = false;
    return {};
  }
  Level& top = stack_[depth_ - 1];
  Page* p;
  if (NtxStatus s = GetPage(top.addr, &p); !s.ok()) return s;
  uint32_t child = ItemChild(p->data.data(), top.idx);
  if (child != 0) {
    // The last key of the subtree before the current key; top.idx already names that child.
    if (NtxStatus s = DescendRightmost(child); !s.ok()) return s;
    return LoadCurrent();
  }
  while (depth_ > 0 && stack_[depth_ - 1].idx == 0) --depth_;
  if (depth_ == 0) {
    valid_ = false;
    return {};
  }
  --stack_[depth_ - 1].idx;
  return LoadCurrent();
}

NtxStatus NtxTree::DescendPath(const uint8_t* v, size_t lv, bool upper, uint32_t recno) {
  TrimCache();
  depth_ = 0;
  uint32_t addr = hdr_.root;
  while (true) {
    if (depth_ >= kMaxDepth) return Corrupt(addr, "tree too deep");
    Page* p;
    if (NtxStatus s = GetPage(addr, &p); !s.ok()) return s;
    const uint8_t* d = p->data.data();
    // First key with v < key (upper) or v <= key (lower).
    size_t lo = 0, hi = PageCount(d);
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      int c = Compare(v, lv, ItemKey(d, mid));
      if (c == 0 && recno != 0) c = recno < ItemRecno(d, mid) ? -1 : 1;
      if (upper ? c < 0 : c <= 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    stack_[depth_++] = {addr, uint16_t(lo)};
    uint32_t child = ItemChild(d, lo);
    if (child == 0) return {};
    addr = child;
  }
}

NtxStatus NtxTree::SeekBound(const uint8_t* v, size_t lv, bool upper) {
  if (NtxStatus s = DescendPath(v, lv, upper); !s.ok()) return s;
  return SettleForward();
}

NtxStatus NtxTree::Seek(const uint8_t* v, size_t lv, bool last, bool* found) {
  *found = false;
  if (!last) {
    if (NtxStatus s = SeekBound(v, lv, false); !s.ok()) return s;
    *found = valid_ && Compare(v, lv, key_.data()) == 0;
    return {};
  }
  if (NtxStatus s = SeekBound(v, lv, true); !s.ok()) return s;
  if (!valid_) {
    if (NtxStatus s = GoBottom(); !s.ok()) return s;
  } else {
    if (NtxStatus s = Prev(); !s.ok()) return s;
  }
  if (valid_ && Compare(v, lv, key_.data()) == 0) {
    *found = true;
    return {};
  }
  return SeekBound(v, lv, false);  // no equal key: where the key would be
}

NtxStatus NtxTree::Locate(const uint8_t* key, uint32_t recno, bool* found) {
  *found = false;
  if (NtxStatus s = SeekBound(key, hdr_.key_size, false); !s.ok()) return s;
  while (valid_ && Compare(key, hdr_.key_size, key_.data()) == 0) {
    if (recno_ == recno) {
      *found = true;
      return {};
    }
    if (NtxStatus s = Next(); !s.ok()) return s;
  }
  valid_ = false;
  return {};
}

// ---- Item lists and in-page edits

void NtxTree::PushItem(uint32_t child, uint32_t recno, const uint8_t* key, size_t* count) {
  uint8_t* it = ScratchItem((*count)++);
  StoreLe32(it, child);
  StoreLe32(it + 4, recno);
  if (key != nullptr) {
    std::memcpy(it + 8, key, hdr_.key_size);
  } else {
    std::memset(it + 8, 0, hdr_.key_size);
  }
}

void NtxTree::GatherItems(const uint8_t* page, size_t* count) {
  uint16_t n = PageCount(page);
  for (size_t i = 0; i < n; ++i)
    std::memcpy(ScratchItem((*count)++), Item(page, i), hdr_.item_size());
}

void NtxTree::WriteItems(uint8_t* page, size_t from, size_t to, uint32_t right_child) {
  InitPage(page, hdr_.max_item, hdr_.key_size);
  size_t n = 0;
  for (size_t i = from; i < to; ++i, ++n)
    std::memcpy(Item(page, n), ScratchItem(i), hdr_.item_size());
  StoreLe32(Item(page, n), right_child);
  SetPageCount(page, uint16_t(n));
}

void NtxTree::InsertInPage(uint8_t* page, size_t pos, uint32_t child, uint32_t recno,
                           const uint8_t* key) {
  uint16_t n = PageCount(page);
  uint16_t spare = ItemOffset(page, n + 1u);
  for (size_t k = n + 1u; k > pos; --k) SetItemOffset(page, k, ItemOffset(page, k - 1));
  SetItemOffset(page, pos, spare);
  uint8_t* it = Item(page, pos);
  StoreLe32(it, child);
  StoreLe32(it + 4, recno);
  std::memcpy(it + 8, key, hdr_.key_size);
  SetPageCount(page, uint16_t(n + 1));
}

void NtxTree::RemoveFromPage(uint8_t* page, size_t pos) {
  uint16_t n = PageCount(page);
  uint16_t gone = ItemOffset(page, pos);
  for (size_t k = pos; k < n; ++k) SetItemOffset(page, k, ItemOffset(page, k + 1));
  SetItemOffset(page, n, gone);
  SetPageCount(page, uint16_t(n - 1));
}

// ---- Insert

NtxStatus NtxTree::Insert(const uint8_t* key, uint32_t recno, bool* inserted) {
  if (inserted) *inserted = false;
  subtree_keys_.clear();
  if (hdr_.unique) {
    if (NtxStatus s = SeekBound(key, hdr_.key_size, false); !s.ok()) return s;
    if (valid_ && Compare(key, hdr_.key_size, key_.data()) == 0) {
      valid_ = false;
      return {};
    }
  }
  // The leaf slot after every equal key.
  const uint32_t by_recno = (hdr_.signature & kSigSortRecno) ? recno : 0;
  if (NtxStatus s = DescendPath(key, hdr_.key_size, true, by_recno); !s.ok()) return s;
  valid_ = false;
  // The item travelling up: starts as the new leaf key.
  std::vector<uint8_t> up_key(key, key + hdr_.key_size);
  uint32_t up_child = 0, up_recno = recno;
  // A page that splits is written anew as two new pages and left as it is until the page that
  // links to them is written (Flush), so that the file holds the old tree or the new one at
  // every moment; moved_to is the right half's page that replaces the link to the split page.
  uint32_t moved_to = 0;
  for (int d = depth_ - 1; d >= 0; --d) {
    Page* p;
    if (NtxStatus s = GetPage(stack_[d].addr, &p); !s.ok()) return s;
    uint8_t* pg = p->data.data();
    size_t pos = stack_[d].idx;
    if (PageCount(pg) < hdr_.max_item) {
      if (moved_to != 0) StoreLe32(Item(pg, pos), moved_to);
      InsertInPage(pg, pos, up_child, up_recno, up_key.data());
      MarkDirty(p);
      if (inserted) *inserted = true;
      depth_ = 0;
      return {};
    }
    // Split: m = n + 1 items; the first m/2 go to a new page, the next one moves up, the rest
    // go to a second new page.
    size_t m = 0;
    uint16_t n = PageCount(pg);
    for (size_t i = 0; i < n; ++i) {
      if (i == pos) PushItem(up_child, up_recno, up_key.data(), &m);
      std::memcpy(ScratchItem(m), Item(pg, i), hdr_.item_size());
      if (i == pos && moved_to != 0) StoreLe32(ScratchItem(m), moved_to);
      ++m;
    }
    if (pos == n) PushItem(up_child, up_recno, up_key.data(), &m);
    uint32_t right = (pos == n && moved_to != 0) ? moved_to : ItemChild(pg, n);
    size_t left = m / 2;
    Page* np;
    uint32_t naddr;
    if (NtxStatus s = NewPage(&np, &naddr); !s.ok()) return s;
    Page* rp;
    uint32_t raddr;
    if (NtxStatus s = NewPage(&rp, &raddr); !s.ok()) return s;
    WriteItems(np->data.data(), 0, left, LoadLe32(ScratchItem(left)));
    up_recno = LoadLe32(ScratchItem(left) + 4);
    std::memcpy(up_key.data(), ScratchItem(left) + 8, hdr_.key_size);
    up_child = naddr;
    WriteItems(rp->data.data(), left + 1, m, right);
    // Changes made to the split page before are in its two halves now.
    Retire(stack_[d].addr);
    moved_to = raddr;
  }
  // The root split: a new root with the item moved up and the old root's right half as its
  // right child.
  Page* rp;
  uint32_t raddr;
  if (NtxStatus s = NewPage(&rp, &raddr); !s.ok()) return s;
  InsertInPage(rp->data.data(), 0, up_child, up_recno, up_key.data());
  StoreLe32(Item(rp->data.data(), 1), moved_to);
  hdr_.root = raddr;
  MarkRootChanged();
  if (inserted) *inserted = true;
  depth_ = 0;
  return {};
}

// ---- Delete
//
// A delete changes the leaf, and on the way up the pages that join or balance, their parents
// and (for a key of an interior page) the pages down to the leaf that gives its place. Every
// changed page but the highest goes to a new page; the highest is written where it lies (or the
// header takes a new root), so that the file holds the old tree or the new one at every step.

NtxStatus NtxTree::Delete(const uint8_t* key, uint32_t recno, bool* deleted) {
  if (deleted) *deleted = false;
  subtree_keys_.clear();
  bool found;
  if (NtxStatus s = Locate(key, recno, &found); !s.ok()) return s;
  valid_ = false;
  if (!found) return {};
  Page* p;
  if (NtxStatus s = GetPage(stack_[depth_ - 1].addr, &p); !s.ok()) return s;
  const int top = depth_ - 1;
  size_t idx = stack_[depth_ - 1].idx;
  uint32_t child = ItemChild(p->data.data(), idx);
  if (child != 0) {
    // An interior key: take the in-order predecessor's place and remove that from its leaf.
    Page* interior = p;
    if (NtxStatus s = DescendRightmost(child); !s.ok()) return s;
    Page* leaf;
    if (NtxStatus s = GetPage(stack_[depth_ - 1].addr, &leaf); !s.ok()) return s;
    uint16_t ln = PageCount(leaf->data.data());
    if (ln == 0) return Corrupt(stack_[depth_ - 1].addr, "empty leaf");
    uint8_t* dst = Item(interior->data.data(), idx);
    std::memcpy(dst + 4, Item(leaf->data.data(), ln - 1u) + 4, 4u + hdr_.key_size);
    MarkDirty(interior);
    p = leaf;
    idx = ln - 1u;
  }
  RemoveFromPage(p->data.data(), idx);
  MarkDirty(p);
  if (deleted) *deleted = true;
  NtxStatus s = FixUnderflow(depth_ - 1, top);
  depth_ = 0;
  return s;
}

NtxStatus NtxTree::FixUnderflow(int d, int top) {
  for (; d > 0; --d) {
    Page* p;
    if (NtxStatus s = GetPage(stack_[d].addr, &p); !s.ok()) return s;
    Page* parent;
    if (NtxStatus s = GetPage(stack_[d - 1].addr, &parent); !s.ok()) return s;
    uint8_t* pd = parent->data.data();
    if (PageCount(p->data.data()) >= half_) {
      if (d <= top) return {};  // the highest change: written where it lies
      // Below the highest change: the page moves, and its parent links the new page.
      uint32_t moved = stack_[d].addr;
      if (NtxStatus s = MoveToNewPage(&moved); !s.ok()) return s;
      StoreLe32(Item(pd, stack_[d - 1].idx), moved);
      MarkDirty(parent);
      continue;
    }
    top = std::min(top, d - 1);
    size_t j = stack_[d - 1].idx;
    size_t pn = PageCount(pd);
    if (pn == 0) return Corrupt(stack_[d - 1].addr, "interior page without keys");
    size_t sep = j < pn ? j : j - 1;  // the parent key between the two pages
    uint32_t laddr = ItemChild(pd, sep), raddr = ItemChild(pd, sep + 1);
    Page *lp, *rp;
    if (NtxStatus s = GetPage(laddr, &lp); !s.ok()) return s;
    if (NtxStatus s = GetPage(raddr, &rp); !s.ok()) return s;
    uint8_t *ld = lp->data.data(), *rd = rp->data.data();
    size_t nl = PageCount(ld), nr = PageCount(rd);
    size_t m = 0;
    GatherItems(ld, &m);
    PushItem(ItemChild(ld, nl), ItemRecno(pd, sep), ItemKey(pd, sep), &m);
    GatherItems(rd, &m);
    uint32_t right = ItemChild(rd, nr);
    MarkDirty(parent);
    if (nl + nr < hdr_.max_item) {
      // Join into the left page (moved); the parent loses the separator and links the left page.
      WriteItems(ld, 0, m, right);
      if (NtxStatus s = MoveToNewPage(&laddr); !s.ok()) return s;
      Retire(raddr);
      RemoveFromPage(pd, sep);
      StoreLe32(Item(pd, sep), laddr);
      continue;
    }
    // Balance: spread the keys evenly over the two pages (both moved); the middle one becomes
    // the separator.
    size_t left = m / 2;
    WriteItems(ld, 0, left, LoadLe32(ScratchItem(left)));
    std::memcpy(Item(pd, sep) + 4, ScratchItem(left) + 4, 4u + hdr_.key_size);
    WriteItems(rd, left + 1, m, right);
    if (NtxStatus s = MoveToNewPage(&laddr); !s.ok()) return s;
    if (NtxStatus s = MoveToNewPage(&raddr); !s.ok()) return s;
    StoreLe32(Item(pd, sep), laddr);
    StoreLe32(Item(pd, sep + 1), raddr);
  }
  // The root: an empty root with a child gives way to it.
  Page* root;
  if (NtxStatus s = GetPage(hdr_.root, &root); !s.ok()) return s;
  if (PageCount(root->data.data()) == 0 && ItemChild(root->data.data(), 0) != 0) {
    uint32_t old = hdr_.root;
    hdr_.root = ItemChild(root->data.data(), 0);
    MarkRootChanged();
    Retire(old);
  }
  return {};
}

}  // namespace rilo::runtime::ntx

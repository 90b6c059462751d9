/*
 * Manages a compound index file: its tag headers, the directory that names them, the page cache
 * and the list of free pages. The directory is itself a tag whose keys are tag names and whose
 * record numbers are header offsets. Pages are decoded on Load and encoded on Store. On a shared
 * bag, work belongs between the lock and unlock calls: locking compares a change counter with the
 * file and discards stale pages, and unlocking after a change raises that counter for the other
 * handles.
 */
#include "runtime/rdd/cdx/cdx_bag.h"

#include <algorithm>
#include <cstring>

namespace rilo::runtime::cdx {

using index::Be32;
using index::Le16;
using index::Le32;
using index::PutBe32;
using index::PutLe16;
using index::PutLe32;

namespace {

// A tag header's expression texts live in a pool of 512 bytes that starts at byte 512 of the
// header.
constexpr size_t kPoolOffset = 512;
constexpr size_t kPoolSize = 512;
// With 512-byte pages this is 8 MB of page data, not counting the decoded form.
constexpr size_t kMaxCachedPages = 16384;
constexpr char kExtSignature[4] = {'R', 'C', 'H', 'B'};

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

std::string UpperAscii(std::string_view s) {
  std::string r(s);
  for (char& ch : r)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  return r;
}

// The structural tag's key for a tag name: upper case, space padded to 10.
std::array<uint8_t, 10> DirectoryKey(std::string_view name) {
  // The key is always 10 bytes, as the directory's key length demands: "NAME" gets six trailing
  // blanks, and anything past the tenth byte is cut.
  std::array<uint8_t, 10> k;
  k.fill(' ');
  std::string up = UpperAscii(name);
  std::memcpy(k.data(), up.data(), std::min<size_t>(up.size(), 10));
  return k;
}

}  // namespace

// ---- Tag header -----------------------------------------------------------------

void CdxTag::SetKeyType(KeyType t) {
  if (t != key_type_) bag_->DropCache();  // decoded pages depend on the fill byte
  key_type_ = t;
  cmp_.character = t == KeyType::kCharacter;
  cmp_.coll = bag_->collation();
}

bool CdxTag::custom() const {
  // In the six() variant the two bits form one code, so 0x06 means custom and 0x02 alone means
  // partial; otherwise each bit stands for itself.
  return bag_->six() ? (options_ & 0x06) == 0x06 : (options_ & 0x04) != 0;
}

bool CdxTag::partial() const {
  return bag_->six() ? (options_ & 0x06) == 0x02 : (options_ & 0x02) != 0;
}

// Fills the tag from its header image and answers a corruption error on bad values. Fields already
// assigned stay changed then. The key type is not taken from the header; SetKeyType supplies it.
IxStatus CdxTag::ParseHeader(const uint8_t* h, uint64_t file_size) {
  const auto& f = bag_->file_;
  root_ = Le32(h);
  key_len_ = Le16(h + 12);
  options_ = h[14];
  signature_ = h[15];
  // The root must be a non-zero, page-aligned address inside the file, because Load starts the
  // tree walk from it.
  if (root_ == 0 || root_ % bag_->page_size_ != 0 || root_ >= file_size)
    return f.Corrupt(header_, "bad root page");
  if (key_len_ == 0 || key_len_ > kMaxKeyLen) return f.Corrupt(header_, "bad key length");
  descending_ = Le16(h + 502) != 0;
  ignore_case_ = (signature_ == 0x01 || signature_ == 0x21) && h[499] == 1;
  unsigned for_pos = Le16(h + 504), for_len = Le16(h + 506);
  unsigned key_pos = Le16(h + 508), key_len = Le16(h + 510);
  // Some headers give both lengths but no positions; the FOR text then directly follows the key
  // text.
  if (for_pos == 0 && key_pos == 0 && for_len && key_len) for_pos = key_len;
  if (key_len == 0) key_len = (for_pos > key_pos ? for_pos : kPoolSize) - key_pos;
  if (for_len == 0) for_len = kPoolSize > for_pos ? kPoolSize - for_pos : 0;
  if (key_pos + key_len > kPoolSize || for_pos + for_len > kPoolSize)
    return f.Corrupt(header_, "bad expression pool");
  const uint8_t* pool = h + kPoolOffset;
  // A FOR region that starts with NUL means no condition. WriteHeaderImage produces just that for
  // an empty expression, storing length 1.
  bool has_for = for_len > 0 && for_pos < kPoolSize && pool[for_pos] != 0;
  if (has_for && for_pos < key_pos + key_len && key_pos < for_pos + for_len)
    return f.Corrupt(header_, "overlapping expressions");
  // The text ends at its NUL or at the stated length, whichever comes first, so it need not be
  // terminated.
  auto text = [&](unsigned pos, unsigned len) {
    const char* s = reinterpret_cast<const char*>(pool + pos);
    size_t n = 0;
    while (n < len && s[n]) ++n;
    return Trim(std::string_view(s, n));
  };
  key_expr_ = text(key_pos, key_len);
  for_expr_ = has_for ? text(for_pos, for_len) : std::string();
  return {};
}

void CdxTag::WriteHeaderImage(uint8_t* h) const {
  std::memset(h, 0, kHeaderSize);
  PutLe32(h, root_);
  PutLe16(h + 12, uint16_t(key_len_));
  h[14] = options_;
  h[15] = 0x01;
  PutLe16(h + 16, uint16_t(kHeaderSize));
  PutLe16(h + 18, uint16_t(bag_->page_size_));
  // Only the header at offset 0, the directory's, carries the free list head, the change counter
  // and the signature.
  if (header_ == 0) {
    PutLe32(h + 4, bag_->free_head_);
    PutBe32(h + 8, bag_->counter_);
    std::memcpy(h + 20, kExtSignature, 4);
  }
  h[499] = ignore_case_ ? 1 : 0;
  PutLe16(h + 502, descending_ ? 1 : 0);
  // Lengths include the terminating NUL: key "NAME" has length 5, so the FOR text begins at pool
  // position 5.
  PutLe16(h + 504, uint16_t(key_expr_.size() + 1));
  PutLe16(h + 506, uint16_t(for_expr_.size() + 1));
  PutLe16(h + 508, 0);
  PutLe16(h + 510, uint16_t(key_expr_.size() + 1));
  // The NULs come from the memset above. AddTag limits both texts to 510 bytes together, so with
  // two NULs they just fit the pool.
  std::memcpy(h + kPoolOffset, key_expr_.data(), key_expr_.size());
  std::memcpy(h + kPoolOffset + key_expr_.size() + 1, for_expr_.data(), for_expr_.size());
}

// ---- Opening ----------------------------------------------------------------------

CdxBag::~CdxBag() noexcept { (void)Close(); }

IxStatus CdxBag::Close() {
  // The flag makes a second Close harmless: the destructor calls Close again, and the identity
  // must be detached once only.
  if (attached_) index::DetachIndexFile(identity_);
  attached_ = false;
  file_.Close();
  cache_.clear();
  return {};
}

IxStatus CdxBag::Open(std::string_view path, const CdxOptions& opt, std::unique_ptr<CdxBag>* out) {
  std::unique_ptr<CdxBag> bag(new CdxBag());
  bag->opt_ = opt;
  bag->lock_ = index::IndexLock(opt.lock, opt.readonly);
  IxStatus st = bag->file_.Open(path, opt.readonly);
  if (!st.ok()) return st;
  if (opt.shared) {
    bag->identity_ = bag->file_.Stamped();
    bag->stamp_ = bag->identity_;
    index::AttachIndexFile(bag->identity_);
    bag->attached_ = true;
    // The directory is loaded under the read lock so that no writer changes it halfway. The lock
    // is released even when loading failed, and the load's error takes precedence.
    st = bag->lock_.Read(bag->file_, [&] { return bag->LoadDirectory(); });
    IxStatus un = bag->lock_.EndRead(bag->file_);
    if (st.ok()) st = un;
  } else {
    st = bag->LoadDirectory();
  }
  if (!st.ok()) return st;
  *out = std::move(bag);
  return {};
}

IxStatus CdxBag::Create(std::string_view path, const CdxOptions& opt,
                        std::unique_ptr<CdxBag>* out) {
  std::unique_ptr<CdxBag> bag(new CdxBag());
  bag->opt_ = opt;
  bag->opt_.readonly = false;
  bag->lock_ = index::IndexLock(opt.lock);
  IxStatus st = bag->file_.Create(path);
  if (!st.ok()) return st;
  bag->structural_ = bag->NewTag();
  CdxTag* s = bag->structural_.get();
  s->header_ = 0;
  s->key_len_ = 10;
  s->options_ = 0xE0;
  s->SetKeyType(KeyType::kCharacter);
  // Marks the header's space as used, so that Alloc places the root page behind it.
  bag->file_end_ = kHeaderSize;
  uint32_t root;
  if (!(st = bag->Alloc(&root)).ok()) return st;
  s->root_ = root;
  CdxNode* n = (bag->cache_[root] = std::make_unique<CdxNode>()).get();
  n->addr = root;
  n->attr = kAttrRoot | kAttrLeaf;
  if (!(st = bag->Store(s, n)).ok()) return st;
  // Written last, because the header must contain the root address that Alloc has just assigned.
  if (!(st = bag->WriteTagHeader(s)).ok()) return st;
  *out = std::move(bag);
  return {};
}

IxStatus CdxBag::LoadDirectory() {
  uint8_t h[kHeaderSize];
  IxStatus st = file_.ReadAt(0, h, kHeaderSize);
  if (!st.ok()) return st;
  if (h[15] != 0x01 && h[15] != 0x21) return file_.Corrupt(0, "not a compound index");
  // Only files with this signature are held to the stated sizes; others are read with 512-byte
  // pages without that test.
  if (std::memcmp(h + 20, kExtSignature, 4) == 0 &&
      (Le16(h + 18) != 512 || Le16(h + 16) != kHeaderSize || h[15] != 0x01))
    return IxStatus(IxCode::kInvalid, "unsupported page size in " + file_.path());
  page_size_ = 512;
  file_end_ = file_.Size();
  free_head_ = Le32(h + 4);
  counter_ = Be32(h + 8);
  DropCache();
  // A reload keeps the existing structural object and parses into it, so pointers to it stay
  // valid.
  if (!structural_) {
    structural_ = NewTag();
    structural_->SetKeyType(KeyType::kCharacter);
  }
  structural_->header_ = 0;
  if (!(st = structural_->ParseHeader(h, file_end_)).ok()) return st;
  return ReloadTags();
}

// Walks the directory tree and rebuilds the tag list in order of header offset. order_ is replaced
// only after each header was read and parsed, so a failure leaves the previous list in use.
IxStatus CdxBag::ReloadTags() {
  std::vector<std::pair<uint32_t, std::string>> dir;
  CdxCursor c;
  CdxTag* s = structural_.get();
  for (bool ok = s->First(c); ok; ok = s->Next(c)) {
    dir.emplace_back(c.rec, Trim(std::string_view(reinterpret_cast<char*>(c.key.data()), 10)));
  }
  // The walk ends in the same way at the last key and on a read error; only this test tells them
  // apart.
  if (!s->error().ok()) return s->error();
  std::sort(dir.begin(), dir.end());
  std::vector<CdxTag*> order;
  for (auto& [off, name] : dir) {
    if (off % page_size_ != 0 || off == 0 || off + kHeaderSize > file_end_)
      return file_.Corrupt(off, "bad tag header position");
    uint8_t h[kHeaderSize];
    IxStatus st = file_.ReadAt(off, h, kHeaderSize);
    if (!st.ok()) return st;
    CdxTag* t = nullptr;
    // Reuses the object when offset and name both match, so CdxTag pointers survive a reload.
    // Objects that match nothing stay in tags_ but leave order_.
    for (auto& owned : tags_)
      if (owned->header_ == off && owned->name_ == name) t = owned.get();
    if (!t) {
      tags_.push_back(NewTag());
      t = tags_.back().get();
      t->SetKeyType(KeyType::kCharacter);
    }
    t->header_ = off;
    t->name_ = name;
    if (!(st = t->ParseHeader(h, file_end_)).ok()) return st;
    order.push_back(t);
  }
  order_ = std::move(order);
  return {};
}

CdxTag* CdxBag::FindTag(std::string_view name) const {
  std::string up = UpperAscii(Trim(name));
  for (CdxTag* t : order_)
    if (t->name_ == up) return t;
  return nullptr;
}

// ---- Tag directory --------------------------------------------------------------

IxStatus CdxBag::AddTag(const CdxTagSpec& tag_def, CdxTag** out) {
  std::string name = UpperAscii(Trim(tag_def.name));
  if (name.empty() || name.size() > 10) return IxStatus(IxCode::kInvalid, "bad tag name");
  if (tag_def.key_len == 0 || tag_def.key_len > kMaxKeyLen)
    return IxStatus(IxCode::kInvalid, "key length out of range");
  // Logical keys are 1 byte and the other non-character types 8; only character keys choose their
  // length.
  if (tag_def.key_type != KeyType::kCharacter) {
    unsigned want = tag_def.key_type == KeyType::kLogical ? 1 : 8;
    if (tag_def.key_len != want) return IxStatus(IxCode::kInvalid, "bad key length for its type");
  }
  if (tag_def.key_expr.empty() || tag_def.key_expr.size() + tag_def.for_expr.size() > 510)
    return IxStatus(IxCode::kInvalid, "key and FOR expressions too long");
  if (opt_.readonly) return IxStatus(IxCode::kInvalid, "bag opened read-only");
  IxStatus st;
  // A tag of the same name is replaced: the old one is dropped before the new one is built.
  if (FindTag(name) && !(st = DropTag(name)).ok()) return st;
  // Trimming may empty the whole cache, so it runs before any node pointer is taken.
  TrimCache();
  tags_.push_back(NewTag());
  CdxTag* t = tags_.back().get();
  t->name_ = name;
  t->key_expr_ = Trim(tag_def.key_expr);
  t->for_expr_ = Trim(tag_def.for_expr);
  t->key_len_ = tag_def.key_len;
  t->descending_ = tag_def.descending;
  t->ignore_case_ = tag_def.ignore_case;
  // Starts from 0x60 and adds bits: a unique tag with a FOR condition gets 0x69.
  uint8_t o = 0x60;
  if (tag_def.unique) o |= 0x01;
  if (!t->for_expr_.empty()) o |= 0x08;
  // In this variant the three settings exclude each other and custom wins; otherwise custom and
  // partial combine and change_only has no bit.
  if (six()) {
    if (tag_def.custom)
      o |= 0x06;
    else if (tag_def.change_only)
      o |= 0x04;
    else if (tag_def.partial)
      o |= 0x02;
  } else {
    if (tag_def.custom) o |= 0x04;
    if (tag_def.partial) o |= 0x02;
  }
  t->options_ = o;
  t->SetKeyType(tag_def.key_type);
  // Header and empty root reach the file before the directory entry does, so a failure on the way
  // leaves unused space rather than a name that leads to an unfinished tag.
  if (!(st = AllocHeader(&t->header_)).ok()) return st;
  if (!(st = Alloc(&t->root_)).ok()) return st;
  CdxNode* n = (cache_[t->root_] = std::make_unique<CdxNode>()).get();
  n->addr = t->root_;
  n->attr = kAttrRoot | kAttrLeaf;
  if (!(st = Store(t, n)).ok()) return st;
  if (!(st = WriteTagHeader(t)).ok()) return st;
  auto key = DirectoryKey(name);
  if (!(st = structural_->Insert(key.data(), t->header_)).ok()) return st;
  order_.push_back(t);
  // Restores the offset order that ReloadTags also produces.
  std::sort(order_.begin(), order_.end(),
            [](CdxTag* a, CdxTag* b) { return a->header_ < b->header_; });
  if (out) *out = t;
  return {};
}

IxStatus CdxBag::DropTag(std::string_view name) {
  CdxTag* t = FindTag(name);
  if (!t) return IxStatus(IxCode::kNotFound, "no tag " + std::string(name));
  if (opt_.readonly) return IxStatus(IxCode::kInvalid, "bag opened read-only");
  TrimCache();
  auto key = DirectoryKey(t->name_);
  // The directory entry goes first, so the name no longer leads to pages that are freed below.
  IxStatus st = structural_->Delete(key.data(), t->header_);
  if (!st.ok()) return st;
  // A shared bag does not return the tag's pages to the free list; they stay allocated and unused.
  // Otherwise the tree and both header pages are freed.
  if (!opt_.shared) {
    if (!(st = t->FreeSubtree(t->root_)).ok()) return st;
    if (!(st = Free(t->header_)).ok()) return st;
    if (!(st = Free(t->header_ + uint32_t(page_size_))).ok()) return st;
  }
  order_.erase(std::find(order_.begin(), order_.end(), t));
  // The object stays in tags_, so old pointers to it do not dangle. With no name and offset 0,
  // ReloadTags cannot mistake it for a live tag.
  t->header_ = 0;
  t->name_.clear();
  return {};
}

IxStatus CdxBag::WriteTagHeader(const CdxTag* t) {
  uint8_t h[kHeaderSize];
  t->WriteHeaderImage(h);
  Touch();
  structure_changed_ = true;
  return file_.WriteAt(t->header_, h, kHeaderSize);
}

// ---- Locks and change detection ------------------------------------------------

IxStatus CdxBag::ReadControl(bool* changed) {
  uint8_t b[8];
  IxStatus st = file_.ReadAt(4, b, 8);
  if (!st.ok()) return st;
  uint32_t free_head = Le32(b), counter = Be32(b + 4);
  *changed = free_head != free_head_ || counter != counter_;
  if (*changed) {
    free_head_ = free_head;
    counter_ = counter;
  }
  return {};
}

IxStatus CdxBag::Refresh() {
  // Saved before ReadControl overwrites counter_, since the lookup below needs the span from the
  // old value to the new.
  const uint32_t seen = counter_;
  bool changed;
  IxStatus st = ReadControl(&changed);
  if (!st.ok() || !changed) return st;
  const index::IndexFile::Stamp stamp = file_.Stamped();
  stamp_ = stamp;
  // Changed only by writers of this process, and only in pages: those pages go, the rest of
  // the cache and the tag directory stay.
  std::vector<uint32_t> pages;
  if (index::PagesChangedSince(seen, counter_, free_head_, stamp, &pages)) {
    for (uint32_t addr : pages) cache_.erase(addr);
    ++generation_;
    file_end_ = stamp.size;
    return {};
  }
  DropCache();
  file_end_ = stamp.size;
  return LoadDirectory();
}

IxStatus CdxBag::LockRead() {
  if (!opt_.shared) return {};
  return lock_.Read(file_, [&] { return Refresh(); });
}

IxStatus CdxBag::UnlockRead() { return opt_.shared ? lock_.EndRead(file_) : IxStatus(); }

IxStatus CdxBag::LockWrite() {
  if (!opt_.shared) return {};
  if (opt_.readonly) return IxStatus(IxCode::kInvalid, "bag opened read-only");
  return lock_.Write(file_, [&] {
    // Tracking starts empty for each write lock. Recording begins only after Refresh, so the list
    // holds this handle's own writes.
    changed_ = false;
    writes_.clear();
    written_images_.clear();
    structure_changed_ = false;
    IxStatus st = Refresh();
    if (st.ok()) file_.RecordWrites(&writes_);
    return st;
  });
}

// A write that changed anything bumps the change counter, so that other
// handles drop their cached pages when they next lock.
IxStatus CdxBag::UnlockWrite() {
  if (!opt_.shared) return {};
  return lock_.EndWrite(file_, [&] {
    // Without a change the counter stays as it is, and other handles keep their caches.
    if (!changed_) {
      file_.RecordWrites(nullptr);
      return IxStatus();
    }
    // Raised and written while the lock is still held and writes are still recorded. The change is
    // published to this process only after the file has the new counter.
    ++counter_;
    changed_ = false;
    IxStatus st = WriteControl();
    file_.RecordWrites(nullptr);
    if (!st.ok()) return st;
    // Other handles of this process that read this counter drop just these pages.
    index::IndexChange change;
    change.counter = counter_;
    change.free_head = free_head_;
    // Nobody else writes under this lock: the file ends where this handle's pages end.
    change.stamp = identity_;
    change.stamp.size = file_end_;
    change.structure = structure_changed_;
    change.pages = index::WrittenPages(writes_, page_size_);
    change.images = std::move(written_images_);
    writes_.clear();
    written_images_.clear();
    structure_changed_ = false;
    stamp_ = change.stamp;
    index::RecordIndexChange(std::move(change));
    return IxStatus();
  });
}

IxStatus CdxBag::WriteControl() {
  uint8_t b[8];
  PutLe32(b, free_head_);
  PutBe32(b + 4, counter_);
  // An unshared bag writes only the four bytes of the free list head and leaves the counter in the
  // file alone.
  return file_.WriteAt(4, b, opt_.shared ? 8 : 4);
}

// ---- Page cache and allocation ---------------------------------------------------

void CdxBag::DropCache() {
  // Destroys the cached nodes, so any CdxNode pointer obtained earlier is invalid afterwards.
  cache_.clear();
  ++generation_;
}

void CdxBag::TrimCache() {
  if (cache_.size() > kMaxCachedPages) DropCache();
}

// Answers the cached node or reads and decodes the page. The cache keeps ownership, and a page
// enters it only after decoding succeeded. Decoding uses the tag's key length and fill byte, so an
// address must be loaded through its own tag.
IxStatus CdxBag::Load(CdxTag* t, uint32_t addr, CdxNode** out) {
  auto it = cache_.find(addr);
  if (it != cache_.end()) {
    *out = it->second.get();
    return {};
  }
  if (addr == 0 || addr % page_size_ != 0 || addr + page_size_ > file_end_)
    return file_.Corrupt(addr, "page address out of range");
  scratch_.resize(page_size_);
  // A page another handle of this process wrote comes from its image, unless this handle has
  // changed that page under its current lock (the image would not show its own change).
  if (!(opt_.shared && !WroteUnderLock(addr) &&
        index::PageImage(stamp_, counter_, addr, scratch_.data(), page_size_))) {
    IxStatus st = file_.ReadAt(addr, scratch_.data(), page_size_);
    if (!st.ok()) return st;
  }
  auto node = std::make_unique<CdxNode>();
  node->addr = addr;
  if (!DecodePage(scratch_.data(), page_size_, t->key_len_, t->fill(), *node))
    return file_.Corrupt(addr, "malformed page of tag " + t->name_);
  // Keeps the raw bytes of interior pages so that Store can recognise an unchanged one.
  if (!node->leaf()) {
    node->stored_at = addr;
    node->stored = scratch_;
  }
  *out = node.get();
  cache_[addr] = std::move(node);
  return {};
}

IxStatus CdxBag::Store(CdxTag* t, CdxNode* n, bool* fits) {
  scratch_.resize(page_size_);
  const bool fit = EncodePage(*n, scratch_.data(), page_size_, t->key_len_, t->fill(), six());
  // With fits given, a page that is too full is reported there, with an Ok status and nothing
  // written.
  if (fits) {
    *fits = fit;
    if (!fit) return {};
  }
  // An interior page whose bytes stay as the file holds them (a separator set to the key it
  // had) is not written again.
  if (!n->leaf() && n->stored_at == n->addr && n->addr != 0 && n->stored == scratch_) return {};
  Touch();
  KeepImage(n->addr, scratch_.data());
  if (t == structural_.get()) structure_changed_ = true;  // the tag directory
  IxStatus st = file_.WriteAt(n->addr, scratch_.data(), page_size_);
  // Cleared until the write succeeds: after a failure the comparison above cannot match, and the
  // next Store writes again.
  n->stored.clear();
  if (st.ok() && !n->leaf()) {
    n->stored_at = n->addr;
    n->stored = scratch_;
  }
  return st;
}

IxStatus CdxBag::Alloc(uint32_t* addr) {
  // The list counts as empty for 0 and for 0xFFFFFFFF. Otherwise the first four bytes of the head
  // page hold the address of the next free page.
  if (free_head_ != 0 && free_head_ != 0xFFFFFFFFu) {
    uint32_t a = free_head_;
    if (a % page_size_ != 0 || a + page_size_ > file_end_)
      return file_.Corrupt(4, "free list points outside the file");
    uint8_t b[4];
    IxStatus st = file_.ReadAt(a, b, 4);
    if (!st.ok()) return st;
    free_head_ = Le32(b);
    // A node decoded from the page's former use must not be found under its new one.
    cache_.erase(a);
    *addr = a;
    Touch();
    // The page changes its use: other handles drop it even before it is written.
    if (opt_.shared) writes_.emplace_back(a, page_size_);
    // The list loses the page in the file before the page is used: a stop in between leaves
    // the page unused, never used and listed free at once.
    return WriteControl();
  }
  // Rounds the end up to a page boundary: with 512-byte pages, 1300 becomes 1536. The page only
  // gets its address here; Store writes it later.
  file_end_ = (file_end_ + page_size_ - 1) / page_size_ * page_size_;
  if (file_end_ + page_size_ > 0xFFFFFFFFull) return IxStatus(IxCode::kFull, "index file full");
  *addr = uint32_t(file_end_);
  file_end_ += page_size_;
  Touch();
  return {};
}

// Takes header space at the end of the file, never from the free list, because a header needs
// consecutive pages and the list hands out single ones.
IxStatus CdxBag::AllocHeader(uint32_t* addr) {
  file_end_ = (file_end_ + page_size_ - 1) / page_size_ * page_size_;
  if (file_end_ + kHeaderSize > 0xFFFFFFFFull) return IxStatus(IxCode::kFull, "index file full");
  *addr = uint32_t(file_end_);
  file_end_ += kHeaderSize;
  uint8_t zeros[kHeaderSize] = {};
  Touch();
  structure_changed_ = true;
  return file_.WriteAt(*addr, zeros, kHeaderSize);
}

IxStatus CdxBag::Free(uint32_t addr) {
  scratch_.assign(page_size_, 0);
  // The freed page links to the old head and then becomes the head: with head 2048, freeing 4096
  // stores 2048 in that page and sets the head to 4096.
  PutLe32(scratch_.data(), free_head_);
  cache_.erase(addr);
  KeepImage(addr, scratch_.data());
  IxStatus st = file_.WriteAt(addr, scratch_.data(), page_size_);
  if (!st.ok()) return st;
  free_head_ = addr;
  Touch();
  // A shared bag leaves the new head to UnlockWrite, which writes it together with the counter; an
  // unshared one has no such step and writes it now.
  return opt_.shared ? IxStatus() : WriteControl();
}

}  // namespace rilo::runtime::cdx

/*
 * Manages an index file that holds several tags: its root header and tag directory, the tag
 * headers, the page cache and the free list. Changed pages are written at once, while the root
 * header follows in Flush, or in UnlockWrite, with a new version number. In a shared bag each lock
 * passes LoadRoot as its refresh step, which compares that version with the one in memory and
 * drops stale pages or reloads the directory. Changes therefore belong between LockWrite and
 * UnlockWrite. Nodes are owned by the cache, and tags by a list that outlives their directory
 * entries.
 */
#include "runtime/rdd/nsx/nsx_bag.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "runtime/rdd/cdx/index_change_log.h"

namespace rilo::runtime::nsx {

using index::Le16;
using index::Le32;
using index::PutLe16;
using index::PutLe32;

namespace {

constexpr size_t kDirOffset = 14;
constexpr size_t kDirEntry = 16;
// Covers the fixed fields in front of the directory: 2 bytes of signature and flag, count (2),
// version (2), free head (4) and next page (4).
constexpr size_t kRootPartial = 14;
constexpr size_t kExprSize = 256;
// A second end mark of the free list; Alloc treats it like 0.
constexpr uint32_t kNoFree = 0xFFFFFFFFu;

// Drops blanks and tabs anywhere in the text, not just at the ends, so "my tag" and "MYTAG" name
// the same tag.
std::string UpperAscii(std::string_view s) {
  std::string r;
  for (char ch : s) {
    if (ch == ' ' || ch == '\t') continue;
    r += (ch >= 'a' && ch <= 'z') ? char(ch - 'a' + 'A') : ch;
  }
  return r;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return std::string(s.substr(b, e - b));
}

uint16_t TypeCode(KeyType t) {
  switch (t) {
    case KeyType::kNumeric:
      return 0x0008;
    case KeyType::kDate:
      return 0x0020;
    case KeyType::kTimestamp:
      return 0x0040;
    case KeyType::kLogical:
      return 0x0080;
    default:
      return 0x0400;
  }
}

}  // namespace

// ---- Tag header ----------------------------------------------------------------

IxStatus NsxTag::ParseHeader(const uint8_t* h) {
  const auto& f = bag_->file_;
  if (h[0] != 'i') return f.Corrupt(header_, "bad tag signature");
  flags_ = h[1];
  root_ = Le32(h + 2);
  type_code_ = Le16(h + 6);
  key_len_ = Le16(h + 8);
  uint16_t uniq = Le16(h + 10), desc = Le16(h + 12);
  if (uniq > 1 || desc > 1) return f.Corrupt(header_, "bad tag flags");
  unique_ = uniq;
  descending_ = desc;
  switch (type_code_) {
    // Both codes are read as numeric, but type_code_ keeps the one found, so HeaderImage writes it
    // back unchanged. New tags get 0x0008 from TypeCode.
    case 0x0002:
    case 0x0008:
      key_type_ = KeyType::kNumeric;
      break;
    case 0x0020:
      key_type_ = KeyType::kDate;
      break;
    case 0x0040:
      key_type_ = KeyType::kTimestamp;
      break;
    case 0x0080:
      key_type_ = KeyType::kLogical;
      break;
    case 0x0400:
      key_type_ = KeyType::kCharacter;
      break;
    default:
      return f.Corrupt(header_, "unknown key type");
  }
  if (key_len_ == 0 || key_len_ > kMaxKeyLen) return f.Corrupt(header_, "bad key size");
  // Logical keys take 1 byte, and the other non-character keys 8. AddTag applies the same rule to
  // new tags.
  if (key_type_ != KeyType::kCharacter && key_len_ != (key_type_ == KeyType::kLogical ? 1u : 8u))
    return f.Corrupt(header_, "key size does not fit its type");
  if (root_ == 0 || root_ % kPageSize != 0) return f.Corrupt(header_, "bad root page");
  auto text = [&](size_t off) {
    const char* s = reinterpret_cast<const char*>(h + off);
    // The scan stops at 255 bytes, so a field without a terminating NUL cannot run into the next
    // one: the key expression occupies 14 to 269 and the condition starts at 270.
    return Trim(std::string_view(s, strnlen(s, kExprSize - 1)));
  };
  key_expr_ = text(14);
  for_expr_ = text(270);
  if (key_expr_.empty()) return f.Corrupt(header_, "empty key expression");
  cmp_.character = key_type_ == KeyType::kCharacter;
  cmp_.coll = bag_->collation();
  return {};
}

// The inverse of ParseHeader. The page is zeroed first and at most 255 bytes of each expression
// are copied, so both texts stay NUL-terminated.
void NsxTag::HeaderImage(uint8_t* h) const {
  std::memset(h, 0, kPageSize);
  h[0] = 'i';
  h[1] = flags_;
  PutLe32(h + 2, root_);
  PutLe16(h + 6, type_code_);
  PutLe16(h + 8, uint16_t(key_len_));
  PutLe16(h + 10, unique_ ? 1 : 0);
  PutLe16(h + 12, descending_ ? 1 : 0);
  std::memcpy(h + 14, key_expr_.data(), std::min(key_expr_.size(), kExprSize - 1));
  std::memcpy(h + 270, for_expr_.data(), std::min(for_expr_.size(), kExprSize - 1));
}

// ---- Opening ----------------------------------------------------------------------

NsxBag::~NsxBag() noexcept { (void)Close(); }

// Flushes only an exclusive, writable bag, since a shared one writes its root header in
// UnlockWrite. The file is closed and the cache emptied even when the flush fails, and that error
// is returned. A second call finds nothing left to flush or detach.
IxStatus NsxBag::Close() {
  IxStatus st;
  if (file_.is_open() && !opt_.readonly && !opt_.shared) st = Flush();
  if (attached_) index::DetachIndexFile(identity_);
  attached_ = false;
  file_.Close();
  cache_.clear();
  return st;
}

IxStatus NsxBag::Open(std::string_view path, const NsxOptions& opt, std::unique_ptr<NsxBag>* out) {
  std::unique_ptr<NsxBag> bag(new NsxBag());
  bag->opt_ = opt;
  bag->lock_ = index::IndexLock(opt.lock, opt.readonly);
  IxStatus st = bag->file_.Open(path, opt.readonly);
  if (!st.ok()) return st;
  bool changed;
  bag->version_ = 0xFFFF;  // force a first load
  if (opt.shared) {
    st = bag->lock_.Read(bag->file_, [&] { return bag->LoadRoot(&changed); });
    // The read lock is ended even when loading failed, and the loading error takes precedence over
    // an unlock error.
    IxStatus un = bag->lock_.EndRead(bag->file_);
    if (st.ok()) st = un;
  } else {
    st = bag->LoadRoot(&changed);
  }
  if (!st.ok()) return st;
  if (opt.shared) {
    // Attaching comes after a successful load, so a bag that fails to open has nothing to detach.
    // Only attached bags take part in the change log.
    bag->identity_ = bag->file_.Stamped();
    index::AttachIndexFile(bag->identity_);
    bag->attached_ = true;
  }
  *out = std::move(bag);
  return {};
}

IxStatus NsxBag::Create(std::string_view path, const NsxOptions& opt,
                        std::unique_ptr<NsxBag>* out) {
  std::unique_ptr<NsxBag> bag(new NsxBag());
  bag->opt_ = opt;
  bag->opt_.readonly = false;
  bag->lock_ = index::IndexLock(opt.lock);
  IxStatus st = bag->file_.Create(path);
  if (!st.ok()) return st;
  // The root header takes the first page, so the first page handed out comes right behind it.
  bag->next_page_ = kPageSize;
  uint8_t h[kPageSize] = {};
  h[0] = 'i';
  PutLe32(h + 6, bag->free_head_);
  PutLe32(h + 10, bag->next_page_);
  if (!(st = bag->file_.WriteAt(0, h, kPageSize)).ok()) return st;
  *out = std::move(bag);
  return {};
}

IxStatus NsxBag::LoadRoot(bool* changed) {
  uint8_t h[kPageSize];
  IxStatus st = file_.ReadAt(0, h, kPageSize);
  if (!st.ok()) return st;
  if (h[0] == 'I') return IxStatus(IxCode::kInvalid, "large NSX files are not supported");
  if (h[0] != 'i' || h[1] != 0) return file_.Corrupt(0, "not an NSX index");
  uint16_t version = Le16(h + 4);
  uint32_t free_head = Le32(h + 6), next_page = Le32(h + 10);
  *changed = version != version_ || free_head != free_head_ || next_page != next_page_;
  if (!*changed) return {};
  // Must run before version_ is overwritten, because it asks for the changes made since the old
  // version. On success the directory and tag objects stay as they are.
  if (FollowOwnChanges(version, free_head)) {
    next_page_ = next_page ? next_page : uint32_t(file_.Size());
    return {};
  }
  DropCache();
  version_ = version;
  free_head_ = free_head;
  // A stored 0 means that the end of the file is the next free page.
  next_page_ = next_page ? next_page : uint32_t(file_.Size());
  size_t count = Le16(h + 2);
  if (count > kMaxTags) return file_.Corrupt(0, "too many tags");
  std::vector<NsxTag*> order;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = h + kDirOffset + i * kDirEntry;
    std::string name(reinterpret_cast<const char*>(e),
                     strnlen(reinterpret_cast<const char*>(e), 12));
    uint32_t off = Le32(e + 12);
    if (name.empty() || uint8_t(name[0]) <= 0x20 || off == 0 || off % kPageSize != 0)
      return file_.Corrupt(kDirOffset + i * kDirEntry, "bad tag directory entry");
    uint8_t th[kPageSize];
    if (!(st = file_.ReadAt(off, th, kPageSize)).ok()) return st;
    NsxTag* t = nullptr;
    // A tag with the same name and header address keeps its object, so NsxTag pointers held by
    // callers stay valid across a reload. Objects no longer in the directory remain in tags_ but
    // leave order_.
    for (auto& owned : tags_)
      if (owned->header_ == off && owned->name_ == name) t = owned.get();
    if (!t) {
      tags_.push_back(std::unique_ptr<NsxTag>(new NsxTag(this)));
      t = tags_.back().get();
    }
    t->header_ = off;
    t->name_ = name;
    if (!(st = t->ParseHeader(th)).ok()) return st;
    order.push_back(t);
  }
  // The new order replaces the old one only after every entry has been parsed.
  order_ = std::move(order);
  return {};
}

IxStatus NsxBag::WriteRoot() {
  uint8_t h[kPageSize] = {};
  // Raised on each write, since other handles detect a change by comparing this number.
  ++version_;
  h[0] = 'i';
  PutLe16(h + 2, uint16_t(order_.size()));
  PutLe16(h + 4, version_);
  PutLe32(h + 6, free_head_);
  PutLe32(h + 10, next_page_);
  for (size_t i = 0; i < order_.size(); ++i) {
    uint8_t* e = h + kDirOffset + i * kDirEntry;
    // Copying at most 11 of the 12 name bytes leaves a terminating NUL from the zeroed buffer.
    std::memcpy(e, order_[i]->name_.data(), std::min<size_t>(order_[i]->name_.size(), 11));
    PutLe32(e + 12, order_[i]->header_);
  }
  if (dir_changed_) structure_changed_ = true;
  // Without a directory change only the first 14 bytes are written, and the directory in the file
  // stays untouched.
  IxStatus st = file_.WriteAt(0, h, dir_changed_ ? kPageSize : kRootPartial);
  dir_changed_ = false;
  return st;
}

IxStatus NsxBag::Flush() {
  if (!changed_ || opt_.readonly) return {};
  changed_ = false;
  return WriteRoot();
}

NsxTag* NsxBag::FindTag(std::string_view name) const {
  std::string up = UpperAscii(name);
  for (NsxTag* t : order_)
    if (UpperAscii(t->name_) == up) return t;
  return nullptr;
}

// Validates the definition, then builds an empty tag: a header page, and a root page that is also
// a leaf. An existing tag of that name is dropped first. The tag enters the directory in memory
// only after its pages are written, and reaches the file's directory with the next WriteRoot.
IxStatus NsxBag::AddTag(const NsxTagSpec& tag_def, NsxTag** out) {
  std::string name = UpperAscii(tag_def.name);
  if (name.empty() || name.size() > 11 || uint8_t(name[0]) <= 0x20)
    return IxStatus(IxCode::kInvalid, "bad tag name");
  if (tag_def.key_len == 0 || tag_def.key_len > kMaxKeyLen)
    return IxStatus(IxCode::kInvalid, "key size out of range");
  if (tag_def.key_type != KeyType::kCharacter &&
      tag_def.key_len != (tag_def.key_type == KeyType::kLogical ? 1u : 8u))
    return IxStatus(IxCode::kInvalid, "bad key size for its type");
  if (tag_def.key_expr.empty() || tag_def.key_expr.size() >= kExprSize ||
      tag_def.for_expr.size() >= kExprSize)
    return IxStatus(IxCode::kInvalid, "expression too long");
  if (opt_.readonly) return IxStatus(IxCode::kInvalid, "bag opened read-only");
  IxStatus st;
  // A tag created again under its name keeps its place among the bag's tags.
  size_t place = order_.size();
  // The position is taken before the drop, which shifts later tags down: replacing the second of
  // four tags puts the new one second again.
  if (NsxTag* old = FindTag(name)) {
    place = static_cast<size_t>(std::find(order_.begin(), order_.end(), old) - order_.begin());
    if (!(st = DropTag(name)).ok()) return st;
  }
  if (order_.size() >= kMaxTags) return IxStatus(IxCode::kFull, "bag holds 50 tags");
  tags_.push_back(std::unique_ptr<NsxTag>(new NsxTag(this)));
  NsxTag* t = tags_.back().get();
  t->name_ = name;
  t->key_expr_ = Trim(tag_def.key_expr);
  t->for_expr_ = Trim(tag_def.for_expr);
  t->key_len_ = tag_def.key_len;
  t->key_type_ = tag_def.key_type;
  t->type_code_ = TypeCode(tag_def.key_type);
  t->unique_ = tag_def.unique;
  t->descending_ = tag_def.descending;
  // The options combine as bits: a partial, custom tag gets 0x01 | 0x08 = 0x09.
  t->flags_ = uint8_t((tag_def.partial ? 0x01 : 0) | (tag_def.template_keys ? 0x02 : 0) |
                      (tag_def.custom ? 0x08 : 0) | (tag_def.multi_key ? 0x20 : 0));
  t->cmp_.character = tag_def.key_type == KeyType::kCharacter;
  t->cmp_.coll = opt_.collation;
  if (!(st = Alloc(&t->header_)).ok()) return st;
  if (!(st = Alloc(&t->root_)).ok()) return st;
  NsxNode* root = Fresh(t->root_);
  root->kind = kKindLeaf | kKindRoot;
  if (!(st = Store(t, root, nullptr)).ok()) return st;
  if (!(st = WriteTagHeader(t)).ok()) return st;
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(std::min(place, order_.size())), t);
  dir_changed_ = true;
  if (out) *out = t;
  return {};
}

IxStatus NsxBag::DropTag(std::string_view name) {
  NsxTag* t = FindTag(name);
  if (!t) return IxStatus(IxCode::kNotFound, "no tag " + std::string(name));
  if (opt_.readonly) return IxStatus(IxCode::kInvalid, "bag opened read-only");
  // Only an exclusive bag puts the tag's pages on the free list. In a shared bag they stay
  // allocated and just the directory entry goes.
  if (!opt_.shared) {
    IxStatus st = t->FreeSubtree(t->root_, 0);
    if (!st.ok()) return st;
    if (!(st = Free(t->header_)).ok()) return st;
  }
  order_.erase(std::find(order_.begin(), order_.end(), t));
  // The object stays in tags_, so old pointers do not dangle; clearing address and name keeps
  // LoadRoot from matching it to a later entry.
  t->header_ = 0;
  t->name_.clear();
  dir_changed_ = true;
  Touch();
  return {};
}

IxStatus NsxBag::WriteTagHeader(const NsxTag* t) {
  uint8_t h[kPageSize];
  t->HeaderImage(h);
  Touch();
  // Reported by RecordChange, because a changed tag header cannot be followed by dropping cached
  // pages alone.
  structure_changed_ = true;
  return file_.WriteAt(t->header_, h, kPageSize);
}

// ---- Locks ---------------------------------------------------------------------------

IxStatus NsxBag::LockRead() {
  // An exclusive bag needs no lock or refresh, since its state in memory is the current one.
  if (!opt_.shared) return {};
  return lock_.Read(file_, [&] {
    bool changed;
    return LoadRoot(&changed);
  });
}

IxStatus NsxBag::UnlockRead() { return opt_.shared ? lock_.EndRead(file_) : IxStatus(); }

IxStatus NsxBag::LockWrite() {
  if (!opt_.shared) return {};
  if (opt_.readonly) return IxStatus(IxCode::kInvalid, "bag opened read-only");
  return lock_.Write(file_, [&] {
    bool changed;
    // The change state is reset for each write lock, so that RecordChange describes this lock's
    // writes and not those of an earlier one.
    changed_ = false;
    writes_.clear();
    structure_changed_ = false;
    if (attached_) file_.RecordWrites(&writes_);
    return LoadRoot(&changed);
  });
}

// Changed pages are already written; the root header goes last, with the
// version increased, so that other handles see the change when they lock.
// An exclusive bag writes it too: a page taken from the free list or the end
// of the file must be known to the file before the change is reported done,
// or a restart after a crash would hand it out again.
IxStatus NsxBag::UnlockWrite() {
  if (!opt_.shared) return Flush();
  return lock_.EndWrite(file_, [&] {
    // Saved first because Flush clears changed_. Recording stops after Flush, so the root header
    // write still falls within it.
    const bool wrote = changed_;
    IxStatus st = Flush();
    file_.RecordWrites(nullptr);
    if (st.ok() && wrote && attached_) RecordChange();
    return st;
  });
}

// Tells the other handles of this process which pages this write lock wrote: the version it
// leaves in the file names the change.
void NsxBag::RecordChange() {
  // Runs after Flush, when version_ already holds the number written to the file; other handles
  // look the change up by that number.
  index::IndexChange change;
  change.counter = version_;
  change.free_head = free_head_;
  change.stamp = file_.Stamped();
  change.structure = structure_changed_;
  change.pages = index::WrittenPages(writes_, kPageSize);
  writes_.clear();
  index::RecordIndexChange(std::move(change));
}

// A file that moved on only by page writes of this process's handles: those pages leave the
// cache and the tag directory stays. False when that is not known (another program wrote, a
// change is missing, tag headers or the directory changed): the caller reloads everything.
bool NsxBag::FollowOwnChanges(uint16_t version, uint32_t free_head) {
  if (!attached_) return false;
  std::vector<uint32_t> pages;
  if (!index::PagesChangedSince(version_, version, free_head, file_.Stamped(), &pages))
    return false;
  // If this handle last saw version 7 and another handle of the process left 8, only the pages
  // recorded for 8 are dropped and the rest stay cached.
  for (uint32_t addr : pages) cache_.erase(addr);
  ++generation_;
  version_ = version;
  free_head_ = free_head;
  return true;
}

// ---- Pages ---------------------------------------------------------------------------

void NsxBag::DropCache() {
  // Destroys the nodes, so pointers obtained from Load or Fresh are invalid afterwards.
  cache_.clear();
  ++generation_;
}

// Returns a node owned by the cache; the pointer holds until the page is erased, replaced by Fresh
// or dropped with the cache. prev is used only on a miss, to decode the page. A page that fails to
// decode is not cached.
IxStatus NsxBag::Load(NsxTag* t, uint32_t addr, const uint8_t* prev, NsxNode** out) {
  auto it = cache_.find(addr);
  if (it != cache_.end()) {
    *out = it->second.get();
    return {};
  }
  if (addr == 0 || addr % kPageSize != 0 || addr + kPageSize > file_.Size())
    return file_.Corrupt(addr, "page address out of range");
  uint8_t page[kPageSize];
  IxStatus st = file_.ReadAt(addr, page, kPageSize);
  if (!st.ok()) return st;
  auto node = std::make_unique<NsxNode>();
  node->addr = addr;
  if (!DecodeNsxPage(page, t->key_len_, t->fill(), prev, *node))
    return file_.Corrupt(addr, "malformed page of tag " + t->name_);
  *out = node.get();
  cache_[addr] = std::move(node);
  return {};
}

// Writes the page through at once, so the cache never holds the only copy of a stored node.
IxStatus NsxBag::Store(NsxTag* t, NsxNode* n, const uint8_t* prev) {
  uint8_t page[kPageSize];
  EncodeNsxPage(*n, t->key_len_, t->fill(), prev, page);
  Touch();
  return file_.WriteAt(n->addr, page, kPageSize);
}

NsxNode* NsxBag::Fresh(uint32_t addr) {
  // Replaces a node already cached for this address, which invalidates earlier pointers to it.
  // Nothing reaches the file until Store.
  auto& slot = cache_[addr];
  slot = std::make_unique<NsxNode>();
  slot->addr = addr;
  return slot.get();
}

IxStatus NsxBag::Alloc(uint32_t* addr) {
  // Takes the head of the free list if there is one, and otherwise extends the file. Both 0 and
  // 0xFFFFFFFF end the list.
  if (free_head_ != 0 && free_head_ != kNoFree) {
    uint32_t a = free_head_;
    if (a % kPageSize != 0 || a + kPageSize > file_.Size())
      return file_.Corrupt(6, "free list points outside the file");
    // A free page carries 'f' at 0 and the address of the next free page at 6, so 10 bytes are
    // enough.
    uint8_t p[10];
    IxStatus st = file_.ReadAt(a, p, 10);
    if (!st.ok()) return st;
    if (p[0] != 'f') return file_.Corrupt(a, "free list entry is not a free page");
    free_head_ = Le32(p + 6);
    cache_.erase(a);
    *addr = a;
    Touch();
    // The list loses the page in the file before the page is used: a stop in between leaves
    // the page unused, never used and listed free at once. The head alone is written.
    uint8_t head[4];
    PutLe32(head, free_head_);
    // Offset 6 is the free head field of the root header.
    return file_.WriteAt(6, head, sizeof head);
  }
  if (next_page_ == 0) next_page_ = uint32_t(file_.Size());
  // Rounds up to a page boundary: a file of two pages plus one byte continues at the start of the
  // fourth page.
  next_page_ = (next_page_ + kPageSize - 1) / kPageSize * kPageSize;
  // Computed in 64 bits, because the sum could wrap in 32 bits near the end of the address range.
  if (uint64_t(next_page_) + kPageSize > 0xFFFFFFFFull)
    return IxStatus(IxCode::kFull, "index file full");
  *addr = next_page_;
  next_page_ += kPageSize;
  Touch();
  return {};
}

// Pushes the page on the front of the list, so the page freed last is reused first. The page links
// to the old head, while the new head reaches the root header with the next WriteRoot or
// list-taking Alloc. Node pointers for this address become invalid.
IxStatus NsxBag::Free(uint32_t addr) {
  uint8_t p[kPageSize] = {};
  p[0] = 'f';
  PutLe32(p + 6, free_head_);
  cache_.erase(addr);
  free_head_ = addr;
  Touch();
  return file_.WriteAt(addr, p, kPageSize);
}

}  // namespace rilo::runtime::nsx

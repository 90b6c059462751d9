// NSX index bag: the root header with its tag directory (up to 50 tags), tag
// headers, the page cache, free pages, the version counter and the index
// lock; NsxTag is one tag's B-tree (keys in branch and leaf pages).
// Owns: the file handle, the decoded page cache and its tags.  Borrows: the
// collation tables in the options.  Threads: one thread at a time per bag
// object; bag objects sharing a file in shared mode bracket their work with
// LockRead/UnlockRead or LockWrite/UnlockWrite.  Layer: rdd drivers.
//
// Root header (page 0):
//   OFFSET | SIZE | MEANING
//        0 |    1 | signature 'i'
//        1 |    1 | index flags (0)
//        2 |    2 | number of tags
//        4 |    2 | version, +1 each time the root header is written
//        6 |    4 | head of the free-page list (0 or FFFFFFFF = empty)
//       10 |    4 | where the next new page is appended
//       14 | 50*16 | tags: 12-byte NUL-terminated name, header page address
// Tag header (one page):
//        0 |    1 | signature 'i'
//        1 |    1 | flags: 01 partial, 02 template, 04 change only, 08 custom,
//          |      | 10 shadow, 20 multi-key
//        2 |    4 | root page
//        6 |    2 | key type: 0008 numeric, 0020 date, 0040 timestamp,
//          |      | 0080 logical, 0400 character (0002 old numeric)
//        8 |    2 | key size
//       10 |    2 | unique
//       12 |    2 | descending
//       14 |  256 | key expression
//      270 |  256 | FOR expression
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/rdd/cdx/index_file.h"
#include "runtime/rdd/cdx/index_key.h"
#include "runtime/rdd/cdx/index_lock.h"
#include "runtime/rdd/nsx/nsx_page.h"

namespace rilo::runtime::nsx {

using index::IxCode;
using index::IxStatus;
using index::KeyType;

constexpr size_t kMaxKeyLen = 250;
constexpr size_t kMaxTags = 50;
constexpr size_t kMaxDepth = 24;

struct NsxOptions {
  bool shared = false;
  bool readonly = false;
  index::Collation collation;
  index::LockRange lock{1000000000ull, 0};  // CLIPPER unless the table says otherwise
};

struct NsxTagSpec {
  std::string name;  // up to 11 characters
  std::string key_expr;
  std::string for_expr;
  KeyType key_type = KeyType::kCharacter;
  unsigned key_len = 10;
  bool unique = false;
  bool descending = false;
  bool custom = false;
  bool partial = false;
  bool template_keys = false;
  bool multi_key = false;
};

// A position in a tag: the path from the root, then the entry.
struct NsxCursor {
  struct Step {
    uint32_t page;
    uint32_t slot;  // child slot taken (ancestors) or entry index (last step)
  };
  std::array<Step, kMaxDepth> path{};
  uint32_t depth = 0;  // steps in path; path[depth - 1] holds the entry
  uint64_t generation = 0;
  uint32_t rec = 0;
  bool valid = false;
  std::array<uint8_t, kMaxKeyLen> key{};
};

class NsxBag;

class NsxTag {
 public:
  // ---- Description
  const std::string& name() const { return name_; }
  const std::string& key_expr() const { return key_expr_; }
  const std::string& for_expr() const { return for_expr_; }
  unsigned key_len() const { return key_len_; }
  KeyType key_type() const { return key_type_; }
  bool unique() const { return unique_; }
  bool descending() const { return descending_; }
  bool custom() const { return flags_ & 0x08; }
  bool partial() const { return flags_ & 0x01; }
  uint8_t flags() const { return flags_; }
  uint32_t header_offset() const { return header_; }
  uint8_t fill() const { return index::FillByte(key_type_); }
  int Compare(const uint8_t* v, size_t lv, const uint8_t* k) const {
    return cmp_(v, lv, k, key_len_);
  }

  // ---- Navigation (ascending storage order); false: no key or an error.
  bool First(NsxCursor& c);
  bool Last(NsxCursor& c);
  bool Next(NsxCursor& c);
  bool Prev(NsxCursor& c);
  bool SeekFirst(const uint8_t* v, size_t lv, NsxCursor& c);
  bool SeekLast(const uint8_t* v, size_t lv, NsxCursor& c);
  bool SeekEntry(const uint8_t* key, uint32_t rec, NsxCursor& c);
  const IxStatus& error() const { return error_; }
  // Forgets the failure of a walk whose answer nobody uses (a look ahead).
  void ClearError() { error_ = {}; }

  // ---- In the order's direction
  bool Top(NsxCursor& c) { return descending_ ? Last(c) : First(c); }
  bool Bottom(NsxCursor& c) { return descending_ ? First(c) : Last(c); }
  bool Skip(NsxCursor& c, bool forward) { return forward != descending_ ? Next(c) : Prev(c); }
  bool SeekOrder(const uint8_t* v, size_t lv, bool soft, bool last, NsxCursor& c, bool* found);

  uint32_t KeyCount();
  uint32_t Position(const NsxCursor& c);

  // ---- Updates. Requires: a write lock in shared mode; key is key_len bytes.
  IxStatus Insert(const uint8_t* key, uint32_t rec, bool* added = nullptr);
  IxStatus Delete(const uint8_t* key, uint32_t rec, bool* found = nullptr);
  IxStatus Build(const std::vector<uint8_t>& keys, const std::vector<uint32_t>& recs);

  // Walks every page: order, separators, record numbers, page kinds.
  IxStatus Check(uint32_t* key_count = nullptr);

 private:
  friend class NsxBag;
  struct CheckState;
  explicit NsxTag(NsxBag* bag) : bag_(bag) {}
  IxStatus ParseHeader(const uint8_t* h);
  void HeaderImage(uint8_t* h) const;
  bool Fail(IxStatus st);
  int CompareEntry(const uint8_t* key, uint32_t rec, const NsxNode& n, size_t i) const;
  const uint8_t* PrevKey(const NsxCursor& c, uint32_t depth);
  IxStatus LoadAt(NsxCursor& c, uint32_t depth, uint32_t page, NsxNode** out);
  bool Settle(NsxCursor& c);
  bool DownLeft(NsxCursor& c, uint32_t page);
  bool DownRight(NsxCursor& c, uint32_t page);
  template <class Pred>
  bool Bound(Pred ge, NsxCursor& c);
  bool Revalidate(NsxCursor& c, bool* exact);
  IxStatus StoreAt(NsxCursor& path, uint32_t depth, NsxNode* n);
  IxStatus InsertUp(NsxCursor& path, uint32_t depth, const uint8_t* key, uint32_t rec,
                    uint32_t left, uint32_t right);
  IxStatus FreeRetired();
  // Page writes of the tree changes: a delete gathers them (deferring_) and writes them in
  // the safe order at its end (WriteDeferred); other changes write them at once.
  IxStatus Put(NsxNode* n, const uint8_t* prev);
  void Defer(uint32_t addr, const uint8_t* prev);
  IxStatus PutHeader();
  IxStatus Take(uint32_t* addr);
  IxStatus Drop(uint32_t addr);
  IxStatus WriteDeferred(const NsxCursor& path, uint32_t root_before);
  IxStatus MoveUnder(const NsxCursor& path, uint32_t depth);
  IxStatus FitLeaf(NsxCursor& path, uint32_t depth, NsxNode* n);
  IxStatus RemoveEntry(NsxCursor& c);
  IxStatus RemoveFromLeaf(NsxCursor& path, uint32_t depth, size_t index);
  IxStatus NewRoot(uint32_t lower, const uint8_t* key, uint32_t rec, uint32_t child);
  IxStatus CheckPage(uint32_t page, uint32_t depth, CheckState& s, const uint8_t* prev);
  IxStatus FreeSubtree(uint32_t page, uint32_t depth);

  NsxBag* bag_;
  std::string name_, key_expr_, for_expr_;
  uint32_t header_ = 0;
  std::vector<uint32_t> retired_;  // pages splits replaced, freed once nothing links to them
  struct Deferred {
    uint32_t addr;
    bool has_prev;
    std::vector<uint8_t> prev;  // the key a leaf is packed against
  };
  bool deferring_ = false;
  std::vector<Deferred> deferred_;  // in the order of the changes, one entry a page
  std::set<uint32_t> taken_;        // pages taken during the delete (linked from nowhere yet)
  bool header_deferred_ = false;
  uint32_t root_ = 0;
  unsigned key_len_ = 10;
  uint16_t type_code_ = 0x0400;
  KeyType key_type_ = KeyType::kCharacter;
  uint8_t flags_ = 0;
  bool unique_ = false;
  bool descending_ = false;
  index::KeyCompare cmp_;
  IxStatus error_;
};

class NsxBag {
 public:
  ~NsxBag() noexcept;
  static IxStatus Open(std::string_view path, const NsxOptions& opt, std::unique_ptr<NsxBag>* out);
  static IxStatus Create(std::string_view path, const NsxOptions& opt,
                         std::unique_ptr<NsxBag>* out);
  // Writes the root header if it changed (the version goes up by one).
  IxStatus Flush();
  IxStatus Close();

  size_t tag_count() const { return order_.size(); }
  NsxTag* tag(size_t i) const { return order_[i]; }
  NsxTag* FindTag(std::string_view name) const;
  IxStatus AddTag(const NsxTagSpec& tag_def, NsxTag** out);
  IxStatus DropTag(std::string_view name);

  IxStatus LockRead();
  IxStatus UnlockRead();
  IxStatus LockWrite();
  IxStatus UnlockWrite();

  bool shared() const { return opt_.shared; }
  bool readonly() const { return opt_.readonly; }
  const index::Collation& collation() const { return opt_.collation; }
  uint16_t version() const { return version_; }
  uint64_t generation() const { return generation_; }

 private:
  friend class NsxTag;
  NsxBag() = default;
  IxStatus LoadRoot(bool* changed);
  IxStatus WriteRoot();
  void DropCache();
  void TrimCache() {
    if (cache_.size() > 8192) DropCache();
  }
  NsxNode* Cached(uint32_t addr) const {
    auto it = cache_.find(addr);
    return it == cache_.end() ? nullptr : it->second.get();
  }
  IxStatus Load(NsxTag* t, uint32_t addr, const uint8_t* prev, NsxNode** out);
  IxStatus Store(NsxTag* t, NsxNode* n, const uint8_t* prev);
  NsxNode* Fresh(uint32_t addr);
  IxStatus Alloc(uint32_t* addr);
  IxStatus Free(uint32_t addr);
  IxStatus WriteTagHeader(const NsxTag* t);
  bool FollowOwnChanges(uint16_t version, uint32_t free_head);
  void RecordChange();
  void Touch() {
    ++generation_;
    changed_ = true;
  }

  index::IndexFile file_;
  NsxOptions opt_;
  uint16_t version_ = 0;
  uint32_t free_head_ = 0xFFFFFFFFu;
  uint32_t next_page_ = 0;
  uint64_t generation_ = 1;
  index::IndexLock lock_{index::LockRange{}};
  bool changed_ = false;      // something written since the last root-header write
  bool dir_changed_ = false;  // the tag directory must be rewritten too
  // Shared bags: the file as attached to the process's change log, and what this handle wrote
  // under its current write lock (offset, length), for the other handles of the process.
  index::IndexFile::Stamp identity_;
  bool attached_ = false;
  std::vector<std::pair<uint64_t, size_t>> writes_;
  bool structure_changed_ = false;  // tag headers or the tag directory written
  std::vector<std::unique_ptr<NsxTag>> tags_;
  std::vector<NsxTag*> order_;
  std::unordered_map<uint32_t, std::unique_ptr<NsxNode>> cache_;
};

}  // namespace rilo::runtime::nsx

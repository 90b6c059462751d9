// CDX compound index bag (DBFCDX and SIXCDX): the structural tag that lists the
// tags, the tag headers, the page cache, free pages, the change counter and the
// index lock; CdxTag is one tag's compact B+-tree.
// Owns: the file handle, the decoded page cache and its tags.  Borrows: the
// collation tables given in the options (they must outlive the bag).
// Threads: one thread at a time per bag object. Several bag objects (work areas,
// processes) may share one file in shared mode; each brackets its work with
// LockRead/UnlockRead or LockWrite/UnlockWrite, which re-validate the cache
// against the change counter.  Layer: rdd drivers; never includes server/.
//
// Tag header (1024 bytes; the structural tag's header is at offset 0):
//   OFFSET | SIZE | MEANING
//        0 |    4 | root page
//        4 |    4 | head of the free-page list (structural header only)
//        8 |    4 | change counter, BE (structural header, shared mode)
//       12 |    2 | key length
//       14 |    1 | options: 01 unique, 02 partial, 04 custom, 08 FOR, 20 compact,
//          |      | 40 compound, 80 structural (SIXCDX custom = 06, change-only = 04)
//       15 |    1 | signature 01 (21 for files with large pages)
//       16 |    2 | header length (read with the "RCHB" signature at 20)
//       18 |    2 | page length (same)
//      499 |    1 | ignore-case flag
//      502 |    2 | descending flag
//      504 |    2 | FOR expression position in the pool
//      506 |    2 | FOR expression length including its NUL
//      508 |    2 | key expression position in the pool
//      510 |    2 | key expression length including its NUL
//      512 |  512 | expression pool
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/rdd/cdx/cdx_page.h"
#include "runtime/rdd/cdx/index_change_log.h"
#include "runtime/rdd/cdx/index_file.h"
#include "runtime/rdd/cdx/index_key.h"
#include "runtime/rdd/cdx/index_lock.h"

namespace rilo::runtime::cdx {

using index::IxCode;
using index::IxStatus;
using index::KeyType;

enum class CdxDialect : uint8_t { kDbfCdx, kSixCdx };

constexpr size_t kMaxKeyLen = 240;
constexpr size_t kHeaderSize = 1024;

struct CdxOptions {
  bool shared = false;
  bool readonly = false;
  CdxDialect dialect = CdxDialect::kDbfCdx;
  index::Collation collation;  // binary when no weight table is given
  index::LockRange lock;       // the VFP byte unless the table's lock scheme says otherwise
};

// What a new tag is made of.
struct CdxTagSpec {
  std::string name;  // up to 10 characters, stored upper-case
  std::string key_expr;
  std::string for_expr;
  KeyType key_type = KeyType::kCharacter;
  unsigned key_len = 10;
  bool unique = false;
  bool descending = false;
  bool custom = false;
  bool partial = false;
  bool change_only = false;  // SIXCDX only
  bool ignore_case = false;
};

class CdxBag;

// A position in a tag, in ascending storage order. Holds a copy of its key so it
// can find its place again after the pages changed.
struct CdxCursor {
  uint32_t page = kNoPage;
  uint32_t index = 0;
  uint64_t generation = 0;
  uint32_t rec = 0;
  bool valid = false;
  std::array<uint8_t, kMaxKeyLen> key{};
};

class CdxTag {
 public:
  // ---- Description
  const std::string& name() const { return name_; }
  const std::string& key_expr() const { return key_expr_; }
  const std::string& for_expr() const { return for_expr_; }
  unsigned key_len() const { return key_len_; }
  KeyType key_type() const { return key_type_; }
  // The key type is not stored in the file: the opener learns it from the key
  // expression and sets it before reading keys.
  void SetKeyType(KeyType t);
  bool unique() const { return options_ & 0x01; }
  bool descending() const { return descending_; }
  bool custom() const;
  bool partial() const;
  bool has_for() const { return options_ & 0x08; }
  bool ignore_case() const { return ignore_case_; }
  uint8_t options() const { return options_; }
  uint32_t header_offset() const { return header_; }
  uint32_t root() const { return root_; }
  uint8_t fill() const { return index::FillByte(key_type_); }
  // Compares a value (possibly a partial key) with a stored key of this tag.
  int Compare(const uint8_t* v, size_t lv, const uint8_t* k) const {
    return cmp_(v, lv, k, key_len_);
  }

  // ---- Navigation (ascending storage order). A false return means no such key
  // or an error; error() tells them apart.
  bool First(CdxCursor& c);
  bool Last(CdxCursor& c);
  bool Next(CdxCursor& c);
  bool Prev(CdxCursor& c);
  // First key >= v (v may be shorter than the key: a partial key).
  bool SeekFirst(const uint8_t* v, size_t lv, CdxCursor& c);
  // Last key <= v, counting a key that starts with v as equal.
  bool SeekLast(const uint8_t* v, size_t lv, CdxCursor& c);
  // The entry (key, rec) itself; false when absent.
  bool SeekEntry(const uint8_t* key, uint32_t rec, CdxCursor& c);
  const IxStatus& error() const { return error_; }
  // Forgets the failure of a walk whose answer nobody uses (a look ahead).
  void ClearError() { error_ = {}; }

  // ---- Navigation in the order's direction (descending tags run backwards)
  bool Top(CdxCursor& c) { return descending_ ? Last(c) : First(c); }
  bool Bottom(CdxCursor& c) { return descending_ ? First(c) : Last(c); }
  bool Skip(CdxCursor& c, bool forward) { return forward != descending_ ? Next(c) : Prev(c); }
  // Seek as a work area does: the first key in order that equals v (the last one
  // when `last`); `found` tells whether it equals. Without a match a soft seek
  // stays on the next key in order and a hard seek returns false (end of file).
  bool SeekOrder(const uint8_t* v, size_t lv, bool soft, bool last, CdxCursor& c, bool* found);

  // ---- Counting
  uint32_t KeyCount();
  // 1-based position of the cursor's key (0 when invalid).
  uint32_t Position(const CdxCursor& c);
  bool GoPosition(uint32_t pos, CdxCursor& c);

  // ---- Updates. Requires: a write lock in shared mode; key is key_len bytes.
  // `added` is false when the entry existed or a unique tag holds the value.
  IxStatus Insert(const uint8_t* key, uint32_t rec, bool* added = nullptr);
  IxStatus Delete(const uint8_t* key, uint32_t rec, bool* found = nullptr);
  // Replaces all keys with the given ones (flat key_len-byte keys, any order).
  IxStatus Build(const std::vector<uint8_t>& keys, const std::vector<uint32_t>& recs);
  // Removes every key.
  IxStatus Clear();

  // ---- Checker: walks every page, verifies order, links, separators, depth.
  IxStatus Check(uint32_t* key_count = nullptr);

 private:
  friend class CdxBag;
  struct Split;
  struct Relinks;
  struct Removed;
  CdxTag(CdxBag* bag) : bag_(bag) {}
  IxStatus ParseHeader(const uint8_t* h, uint64_t file_size);
  void WriteHeaderImage(uint8_t* h) const;
  int CompareEntry(const uint8_t* key, uint32_t rec, const CdxNode& n, size_t i) const;
  size_t LowerBound(const uint8_t* key, uint32_t rec, const CdxNode& n) const;
  bool Fail(IxStatus st);
  bool Land(uint32_t page, uint32_t index, CdxCursor& c);
  bool Revalidate(CdxCursor& c, bool* exact);
  bool LeftmostLeaf(uint32_t* page);
  IxStatus InsertAt(uint32_t addr, const uint8_t* key, uint32_t rec, Split& out, Relinks& later,
                    bool* added, bool grows);
  IxStatus SplitNode(CdxNode* n, Split& out, Relinks& later);
  IxStatus ApplyRelinks(const Relinks& later);
  IxStatus DeleteAt(uint32_t addr, const uint8_t* key, uint32_t rec, Removed& rm, bool* found);
  IxStatus MergeChildren(CdxNode* parent, size_t i, Removed& rm);
  IxStatus Unlink(CdxNode* n, Removed& rm);
  IxStatus MoveChild(CdxNode* parent, size_t j, Removed& rm);
  void Retire(uint32_t addr, Removed& rm);
  IxStatus FixRoot(Removed& rm);
  IxStatus WriteRemoval(const Removed& rm);
  // A leaf's sibling link the checker found stale: page's right (or left) link holds `stale`
  // and should hold `to`.
  struct LinkFix {
    uint32_t page;
    bool right;
    uint32_t stale, to;
  };
  IxStatus MendLinks();
  struct CheckState;
  IxStatus CheckPage(uint32_t addr, int depth, CheckState& s, const uint8_t* sep, uint32_t sep_rec);
  template <class Pred>
  bool Descend(Pred ge, uint32_t* leaf, size_t* index);
  IxStatus FreeSubtree(uint32_t addr);

  CdxBag* bag_;
  std::string name_, key_expr_, for_expr_;
  uint32_t header_ = 0;
  uint32_t root_ = 0;
  unsigned key_len_ = 10;
  KeyType key_type_ = KeyType::kCharacter;
  uint8_t options_ = 0x60;
  uint8_t signature_ = 0x01;
  bool descending_ = false;
  bool ignore_case_ = false;
  index::KeyCompare cmp_;
  IxStatus error_;
  // Stale leaf links the last check found, mended at the next change while the file's change
  // counter is still the one of the check.
  std::vector<LinkFix> link_fixes_;
  uint32_t fixes_counter_ = 0;
};

class CdxBag {
 public:
  ~CdxBag() noexcept;

  // ---- Opening
  static IxStatus Open(std::string_view path, const CdxOptions& opt, std::unique_ptr<CdxBag>* out);
  // Creates an empty bag (structural tag only), replacing any file at `path`.
  static IxStatus Create(std::string_view path, const CdxOptions& opt,
                         std::unique_ptr<CdxBag>* out);
  IxStatus Close();

  // ---- Tags, in creation order (header offset)
  size_t tag_count() const { return order_.size(); }
  CdxTag* tag(size_t i) const { return order_[i]; }
  CdxTag* FindTag(std::string_view name) const;
  CdxTag* structural() const { return structural_.get(); }
  // Adds an empty tag; an existing tag of that name is dropped first.
  IxStatus AddTag(const CdxTagSpec& tag_def, CdxTag** out);
  IxStatus DropTag(std::string_view name);
  // Re-reads the tag directory (after another writer added or dropped tags).
  IxStatus ReloadTags();

  // ---- Lock protocol (no-ops when the bag is exclusive)
  IxStatus LockRead();
  IxStatus UnlockRead();
  IxStatus LockWrite();
  IxStatus UnlockWrite();

  bool shared() const { return opt_.shared; }
  bool readonly() const { return opt_.readonly; }
  CdxDialect dialect() const { return opt_.dialect; }
  bool six() const { return opt_.dialect == CdxDialect::kSixCdx; }
  size_t page_size() const { return page_size_; }
  const index::Collation& collation() const { return opt_.collation; }
  const std::string& path() const { return file_.path(); }
  uint32_t change_counter() const { return counter_; }
  // Bumped whenever cached pages change or are dropped; cursors compare it.
  uint64_t generation() const { return generation_; }

 private:
  friend class CdxTag;
  CdxBag() = default;
  IxStatus LoadDirectory();
  IxStatus ReadControl(bool* changed);
  IxStatus Refresh();
  void DropCache();
  void TrimCache();
  IxStatus Load(CdxTag* t, uint32_t addr, CdxNode** out);
  // Writes node n. With `fits`, a leaf whose keys no longer fit in a page is not written and
  // *fits turns false (else true).
  IxStatus Store(CdxTag* t, CdxNode* n, bool* fits = nullptr);
  IxStatus Alloc(uint32_t* addr);
  IxStatus AllocHeader(uint32_t* addr);
  IxStatus Free(uint32_t addr);
  IxStatus WriteTagHeader(const CdxTag* t);
  IxStatus WriteControl();
  void Touch() {
    ++generation_;
    changed_ = true;
  }
  // The new bytes of a page written under the write lock of a shared bag, for the change log
  // (index_change_log.h); which pages the lock wrote the file itself lists (RecordWrites).
  void KeepImage(uint32_t addr, const uint8_t* bytes) {
    if (opt_.shared) written_images_.emplace_back(addr, std::vector<uint8_t>(bytes, bytes + page_size_));
  }
  // Whether this handle changed page addr under its current write lock (past a bounded
  // number of writes it answers yes, which only costs a read of the file).
  bool WroteUnderLock(uint32_t addr) const {
    if (!changed_) return false;
    if (writes_.size() > 64) return true;
    for (const auto& [off, len] : writes_)
      if (off < uint64_t(addr) + page_size_ && addr < off + len) return true;
    return false;
  }
  std::unique_ptr<CdxTag> NewTag() { return std::unique_ptr<CdxTag>(new CdxTag(this)); }

  index::IndexFile file_;
  CdxOptions opt_;
  size_t page_size_ = 512;
  uint32_t free_head_ = 0;
  uint32_t counter_ = 0;
  uint64_t file_end_ = 0;
  uint64_t generation_ = 1;
  index::IndexLock lock_{index::LockRange{}};
  bool changed_ = false;
  // What the current write lock changed: the writes (offset, length) with the pages taken from
  // the free list, the images of the pages written, and whether tag headers or the directory.
  std::vector<std::pair<uint64_t, size_t>> writes_;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> written_images_;
  bool structure_changed_ = false;
  index::IndexFile::Stamp identity_;  // the file, as attached to the change log
  index::IndexFile::Stamp stamp_;     // the file as this handle last saw it (shared bags)
  bool attached_ = false;
  std::unique_ptr<CdxTag> structural_;
  std::vector<std::unique_ptr<CdxTag>> tags_;
  std::vector<CdxTag*> order_;
  std::unordered_map<uint32_t, std::unique_ptr<CdxNode>> cache_;
  std::vector<uint8_t> scratch_;
};

}  // namespace rilo::runtime::cdx

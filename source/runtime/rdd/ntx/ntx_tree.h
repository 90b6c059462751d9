// The B-tree of one NTX file: cursor walks, seeks, key insert and delete with page splits and
// joins, the free-page list, bulk building from sorted keys, change detection for shared use,
// and a page checker.
// Owns: its PageStore and a cache of pages.  Borrows: the code page (a built-in constant).
// Threads: one thread at a time.  In shared use the caller brackets reads with LockRead/
// UnlockRead and changes with LockWrite/UnlockWrite; taking a lock re-reads the header and
// drops the cached pages when another writer changed the file: on an OS file only the pages
// that the process's change log shows written (index_change_log.h), all of them otherwise.
// Layer: rdd drivers; includes base, cdp and the standard library.
//
// Keys are raw bytes of the header's key size, already encoded (ntx_key.h).  Views returned by
// Key() are valid until the next call on the tree.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/cdp/codepage.h"
#include "runtime/rdd/ntx/ntx_file.h"
#include "runtime/rdd/ntx/ntx_format.h"

namespace rilo::runtime::ntx {

class NtxTree {
 public:
  // How keys compare: character keys through the code page's collation (binary when it has
  // none or when codepage is null); other key types as unsigned bytes.
  struct Collation {
    const cdp::Codepage* codepage = nullptr;
    bool character = true;
  };

  ~NtxTree() noexcept;
  NtxTree(const NtxTree&) = delete;
  NtxTree& operator=(const NtxTree&) = delete;

  // --- Open and create
  // Opens the tree in store, reading and validating its header.
  static NtxStatus Open(std::shared_ptr<PageStore> store, Collation coll,
                        std::unique_ptr<NtxTree>* out);
  // Writes a new file: the header of def (max_item computed when 0) and an empty root.
  static NtxStatus Create(std::shared_ptr<PageStore> store, const NtxHeader& def, Collation coll,
                          std::unique_ptr<NtxTree>* out);

  // --- Orders of a compound file (ntx_format.h).  The trees of one file share its store and
  // its page 0 (compound: free list, next page, change counter), which the caller owns and
  // keeps alive.  Opens the order whose header page is at `header`.
  static NtxStatus OpenTag(std::shared_ptr<PageStore> store, NtxCompound* compound, uint32_t header,
                           Collation coll, std::unique_ptr<NtxTree>* out);
  // Adds an order: takes a page for its header, writes def there and an empty root.  The
  // caller lists the header page (header_page()) in the directory.
  static NtxStatus CreateTag(std::shared_ptr<PageStore> store, NtxCompound* compound,
                             const NtxHeader& def, Collation coll, std::unique_ptr<NtxTree>* out);
  // Gives every page of the order (its tree and its header page) to the shared free list.
  NtxStatus FreeAll();
  // Takes over the index lock another tree of the same file holds (before that tree goes).
  void TakeLockFrom(const NtxTree& other) {
    held_off_ = other.held_off_;
    held_len_ = other.held_len_;
    lock_from_ = other.lock_from_;
  }
  uint32_t header_page() const { return AddrOf(hdr_off_); }
  std::shared_ptr<PageStore> shared_store() const { return store_; }
  // The whole tree moved into a compound file with its header page at `header` (the page the
  // single-order header was copied to).
  void BecomeTag(NtxCompound* compound, uint32_t header);

  const NtxHeader& header() const { return hdr_; }
  // Sets how keys compare (once the key type is known).  Drops the cursor.
  void SetCollation(Collation coll) {
    coll_ = coll;
    valid_ = false;
  }
  PageStore& store() { return *store_; }

  // --- Bulk build: replaces every key.  Keys must come in tree order (ascending, or
  // descending for descending orders; equal keys in the order they should keep).
  NtxStatus BeginBuild();
  NtxStatus BuildAdd(const uint8_t* key, uint32_t recno);
  NtxStatus EndBuild();

  // --- Cursor.  After each move Valid() says whether a key is current (false: past either end).
  NtxStatus GoTop();
  NtxStatus GoBottom();
  NtxStatus Next();
  NtxStatus Prev();
  // Positions at the first key >= v (lv bytes; shorter values match as prefixes), or with
  // last at the last key equal to v (else as without last).  *found: the key there equals v.
  NtxStatus Seek(const uint8_t* v, size_t lv, bool last, bool* found);
  // Positions at the entry of exactly this key and record; *found false when absent.
  NtxStatus Locate(const uint8_t* key, uint32_t recno, bool* found);
  bool Valid() const { return valid_; }
  uint32_t Recno() const { return recno_; }
  // Where the cursor stands, to come back to after a look ahead with no change in between.
  struct Mark;
  Mark Save() const;
  void Restore(const Mark& m);
  // The current key (key_size bytes).  Requires: Valid().
  const uint8_t* Key() const { return key_.data(); }
  // Compares v with a stored key in tree order (descending orders reversed).
  int Compare(const uint8_t* v, size_t lv, const uint8_t* key) const;

  // --- Changes.  Each leaves the cursor invalid; Flush (or UnlockWrite) writes the pages.
  // Inserts after the equal keys (among them by record number when the header says so); unique
  // trees skip a key already present (*inserted false).
  NtxStatus Insert(const uint8_t* key, uint32_t recno, bool* inserted = nullptr);
  // Removes the entry of this key and record (*deleted false when absent).
  NtxStatus Delete(const uint8_t* key, uint32_t recno, bool* deleted = nullptr);
  // Writes dirty pages, then the header start (root, free list, version + 1) when it changed
  // or when bump_version is set.
  NtxStatus Flush(bool bump_version = false);

  // --- Counting and checking
  NtxStatus CountKeys(uint64_t* n);
  // 1-based position of the current key in the whole tree.  Requires: Valid().
  NtxStatus Position(uint64_t* pos);
  // Walks every page: offsets, key counts, order, equal leaf depth, no page twice, free list
  // disjoint from the tree.  *keys: the number of keys.  Corruption names the page.
  NtxStatus Check(uint64_t* keys);

  // --- Shared use.  lock_base and lock_pool: the index lock parameters of the table's lock
  // scheme.  Without a pool, read and write locks are one byte at lock_base.  With a pool, a
  // read lock is one shared byte at a random place in [base + 1, base + pool] (every 16th one
  // an exclusive byte at base, which lets a waiting writer in) and a write lock is the whole
  // range [base, base + pool], taken at once or, when busy, as the byte at base and then the
  // rest, waiting.
  void SetShared(bool shared, uint64_t lock_base = kClipperLockOffset, uint64_t lock_pool = 0);
  NtxStatus LockRead();
  NtxStatus UnlockRead();
  NtxStatus LockWrite();
  // Writes the changes with the version increased, then releases the lock.
  NtxStatus UnlockWrite();
  // Re-reads the header start; drops the cache when another writer changed the file.
  NtxStatus Refresh();

 private:
  struct Page {
    std::array<uint8_t, kPageSize> data;
    bool dirty = false;
    bool fresh = false;  // taken by NewPage and not written since
    uint64_t changed = 0;  // when it became dirty (ChangeSeq), for the order of the writes
  };
  struct Level {
    uint32_t addr;
    uint16_t idx;
  };
  static constexpr int kMaxDepth = 48;

 public:
  struct Mark {
    std::array<Level, kMaxDepth> stack;
    int depth;
    bool valid;
    uint32_t recno;
    std::vector<uint8_t> key;
  };

 private:

  NtxTree(std::shared_ptr<PageStore> store, Collation coll)
      : store_(std::move(store)), coll_(coll) {}
  // The free-list head of the file: page 0 of a compound file, else the order's header.
  uint32_t& FreeHead() { return compound_ ? compound_->free_head : hdr_.free_head; }
  // Writes the start of the header page(s) after a change: root, free list, counters.
  NtxStatus WriteHeadStart();
  // Writes the dirty pages that are fresh (taken since the last write), or the others.
  NtxStatus WriteDirtyPages(bool fresh);
  // Writes the pages changed in place, and the header start when it changed, in the order of
  // the changes: the header where the root first moved, else after the pages.
  NtxStatus WriteChangesInOrder(bool bump_version);
  NtxStatus FreeSubtree(uint32_t addr, int depth);
  NtxStatus Init();
  uint64_t OffsetOf(uint32_t addr) const {
    return hdr_.large_file() ? uint64_t(addr) * kPageSize : addr;
  }
  uint32_t AddrOf(uint64_t off) const {
    return hdr_.large_file() ? uint32_t(off / kPageSize) : uint32_t(off);
  }
  NtxStatus GetPage(uint32_t addr, Page** out);
  NtxStatus NewPage(Page** out, uint32_t* addr);
  NtxStatus FreePage(uint32_t addr);
  // Marks a page changed where it lies in the file.
  void MarkDirty(Page* p);
  // The root moved: the header links the tree now.
  void MarkRootChanged();
  // Moves a changed page to a new page, which the caller links in place of *addr; the page
  // left behind keeps its old content in the file until it is freed after the flush. A page
  // taken since the last flush (linked from nowhere in the file) stays where it is.
  NtxStatus MoveToNewPage(uint32_t* addr);
  // A page no longer in the tree: freed once the tree without it is written.
  void Retire(uint32_t addr);
  NtxStatus Corrupt(uint32_t addr, const char* what) const;
  // The file's change counter: the version of a single order, page 0's counter of a compound.
  uint32_t Counter() const { return compound_ ? compound_->counter : hdr_.version; }
  // Adds the writes of the write lock now ending to the process's change log.
  void LogWrites(std::vector<PageStore::Written> written);
  // Another writer changed the file from counter `from`: drops the pages it wrote (all of
  // them when the change log does not know every change in between).
  void DropChangedPages(uint32_t from, uint32_t to, uint32_t free_head, uint64_t size);
  void TrimCache();
  void DropCleanPages();
  void SetCurrent(const uint8_t* page, size_t i);
  NtxStatus DescendLeftmost(uint32_t addr);
  NtxStatus DescendRightmost(uint32_t addr);
  NtxStatus SettleForward();  // the top entry may sit past its page's last key
  // Fills stack_ from the root to the leaf slot of the first key > v (upper) or >= v.  With a
  // record number, equal keys order by record number (the header's SORTRECNO flag).
  NtxStatus DescendPath(const uint8_t* v, size_t lv, bool upper, uint32_t recno = 0);
  NtxStatus SeekBound(const uint8_t* v, size_t lv, bool upper);
  NtxStatus LoadCurrent();
  // Joins or balances pages from depth up; top: the highest page changed so far.
  NtxStatus FixUnderflow(int depth, int top);
  NtxStatus CountSubtree(uint32_t addr, int depth, uint64_t* n);
  NtxStatus CheckSubtree(uint32_t addr, int depth, int* leaf_depth, uint64_t* keys,
                         std::vector<uint8_t>* prev, bool* have_prev,
                         std::unordered_map<uint32_t, bool>* seen);
  // Scratch item list: gathers the items of pages being split, joined or balanced.
  void GatherItems(const uint8_t* page, size_t* count);
  void PushItem(uint32_t child, uint32_t recno, const uint8_t* key, size_t* count);
  uint8_t* ScratchItem(size_t i) { return scratch_.data() + i * hdr_.item_size(); }
  void WriteItems(uint8_t* page, size_t from, size_t to, uint32_t right_child);
  void InsertInPage(uint8_t* page, size_t pos, uint32_t child, uint32_t recno, const uint8_t* key);
  void RemoveFromPage(uint8_t* page, size_t pos);

  std::shared_ptr<PageStore> store_;
  Collation coll_;
  NtxHeader hdr_;
  NtxCompound* compound_ = nullptr;  // page 0 of a compound file, else null
  uint64_t hdr_off_ = 0;             // the order's header page
  uint32_t seen_counter_ = 0;        // compound counter when the cache was last valid
  uint16_t half_ = 1;
  uint64_t file_end_ = 0;
  bool header_dirty_ = false;
  // Since the last Flush NewPage took pages from the free list.
  bool free_list_taken_ = false;
  // Where the free-list head lies in a single order's header and in page 0 of a compound file.
  static constexpr uint64_t kFreeHeadOffset = 8;
  // Pages that splits, joins and moves replaced since the last Flush: freed once the tree
  // without them is written.
  std::vector<uint32_t> retired_;
  // Change order of the pages changed in place and of the root since the last Flush.
  uint64_t change_seq_ = 0;
  uint64_t root_changed_ = 0;  // 0: the root stayed
  bool shared_ = false;
  uint64_t lock_base_ = kClipperLockOffset;
  uint64_t lock_pool_ = 0;
  uint64_t held_off_ = 0, held_len_ = 0;  // the range taken by the last lock
  uint32_t read_locks_ = 0;
  // A shared OS file takes part in the process's change log: its identity, its size as last
  // known, and the counter the write lock held started from.
  bool logged_ = false;
  uint64_t dev_ = 0, ino_ = 0, size_ = 0;
  uint32_t lock_from_ = 0;
  uint32_t rng_ = 2463534242u;
  std::unordered_map<uint32_t, std::unique_ptr<Page>> cache_;
  // Keys in the subtree below each page, learnt by counting; valid until the tree changes.
  std::unordered_map<uint32_t, uint64_t> subtree_keys_;
  std::array<Level, kMaxDepth> stack_{};
  int depth_ = 0;  // entries in stack_
  bool valid_ = false;
  uint32_t recno_ = 0;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> scratch_;
  // Bulk build state: the open page of each level, filled in a page buffer of a small pool as
  // the established runtime's build does (see ntx_build.cpp).
  struct BuildLevel {
    std::array<uint8_t, kPageSize> page{};
    size_t count = 0;
    std::vector<uint8_t> prefix;  // items moved in from the left sibling at the end
  };
  std::vector<BuildLevel> build_;
  std::deque<std::array<uint8_t, kPageSize>> build_spare_;  // buffers of written pages, oldest first
  size_t build_buffers_ = 0;                                 // buffers handed out fresh
  void BuildTakeBuffer(BuildLevel& lv);
  void StartBuildLevels();
  NtxStatus BuildPush(size_t level, uint32_t child, uint32_t recno, const uint8_t* key);
  NtxStatus BuildWritePage(BuildLevel& lv, uint32_t right, uint32_t* addr);
};

}  // namespace rilo::runtime::ntx

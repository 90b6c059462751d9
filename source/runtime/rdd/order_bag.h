// Order bags: the index files of one table, and the orders (tags) inside them.
// NTX holds one order per file, CDX and NSX many.  A DbfArea composes a list of
// OrderBag objects; "no active order" (natural order) is the area's own branch
// and never reaches this interface.
//
// How an area uses an order:
//  - movement: First/Last/Next/Prev/Seek/GoToPosition answer record numbers in
//    key order inside the order's scopes; the area then moves to that record
//    itself (reading the record, applying SET DELETED and filters, fixing BOF
//    and EOF).  0 means "no such record" (end of the order or of the scope).
//    Next/Prev are asked relative to the area's current record: the order finds
//    that record's key by evaluating the key expression on the current record
//    (the area is positioned on recno when they are called).
//  - maintenance: before a record changes (it becomes "hot") the area calls
//    CaptureKey for every order; after the change is written it calls
//    UpdateKey, which removes the captured key and inserts the new one when they
//    differ (and the FOR condition decides membership).  Appends call UpdateKey
//    with appended = true and no earlier capture.  Before it takes the write
//    locks the area calls PrepareKey, which evaluates the new key from the
//    record alone, so that the locks are held only for the change of the keys.
//  - shared use: the area brackets every read of an order with LockRead/
//    UnlockRead and every change with LockWrite/UnlockWrite (the bag decides the
//    byte offsets from the lock scheme; no locks on exclusive opens).  After a
//    read lock the bag re-validates its caches from the file's change counter.
//
// Owns: a bag owns its file and its page cache.  Borrows: its table's WorkArea
// (for key evaluation and record reads) through OrderContext, valid for the
// bag's whole life.  Threads: one work area (so one thread) at a time.
// Layer: rdd (formats under rdd/ntx, rdd/cdx, rdd/nsx implement it and
// register an IndexFormat; rdd core never includes them).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/io/file.h"
#include "runtime/item/value.h"
#include "runtime/rdd/db_error.h"
#include "runtime/rdd/rdd_types.h"

namespace rilo::runtime::rdd {

class WorkArea;

// What the table lends its bags.
struct OrderContext {
  WorkArea* area = nullptr;         // the owning area; evaluate keys against it
  bool shared = false;              // the table is open shared (take index locks)
  bool read_only = false;
  LockScheme lock_scheme = LockScheme::kClipper;
  std::string codepage;             // the table's codepage id ("" = thread default)
  std::string driver;               // driver name for error subsystems ("DBFCDX")
};

// Everything ordCreate() passes.
struct OrderCreateInfo {
  std::string bag_file;             // full file name of the bag (extension added)
  std::string tag;                  // tag name (NTX: ignored, the file is the tag)
  std::string key_expr;
  std::string for_expr;             // empty: none
  bool unique = false;
  bool descending = false;
  bool custom = false;              // keys added by hand only
  bool temporary = false;
  bool exclusive = false;           // the bag is opened exclusively
  bool additive = true;             // keep the other open bags
  // The record scope of the build (see order_build.h for how they combine).
  Value while_block;                // NIL: none; a block evaluated with the area current
  std::string while_expr;           // its text, for information
  uint32_t start_recno = 0;         // 0: none; else the walk starts at this record
  uint32_t record = 0;              // 0: none; else only this record is taken
  int64_t next = 0;                 // 0: no limit; else at most this many records walked
  bool rest = false;                // start at the current record instead of the top
  bool all = false;                 // every record (the default when no scope is given)
  bool use_current = false;         // walk in the area's controlling order
  bool use_filter = false;          // skip records the area's filter and SET DELETED hide
  Value eval_block;                 // NIL: none; called every eval_step records
  uint32_t eval_step = 0;           // 0 counts as 1; a false answer stops the build
};

// Order-level information answered by ordInfo-style queries.
struct OrderDesc {
  std::string tag;
  std::string bag;                  // bag name without path and extension
  std::string key_expr;
  std::string for_expr;
  char key_type = 'C';              // C N D L T
  uint16_t key_size = 0;
  uint16_t key_dec = 0;
  bool unique = false;
  bool descending = false;
  bool custom = false;
};

struct SeekResult {
  uint32_t recno = 0;               // 0: nothing at or after the key (EOF)
  bool found = false;               // the key matched (partially for strings, as SET EXACT off)
};

enum class ScopeSide : uint8_t { kTop = 0, kBottom = 1 };

// The new key of a record that an order evaluated ahead of the record's key update (PrepareKey),
// used up by the next UpdateKey.
struct PreparedKey {
  std::vector<uint8_t> key;
  bool for_ok = false;
  bool valid = false;
  uint32_t recno = 0;

  void Keep(uint32_t r, const std::vector<uint8_t>& k, bool ok) {
    key = k;
    for_ok = ok;
    recno = r;
    valid = true;
  }
  void Drop() { valid = false; }
  // True when it holds recno's key, which goes to *out (and its FOR result to *ok).
  bool Take(uint32_t r, std::vector<uint8_t>* out, bool* ok) {
    const bool hit = valid && recno == r;
    valid = false;
    if (hit) {
      *out = key;
      *ok = for_ok;
    }
    return hit;
  }
};

class Order {
 public:
  Order() = default;
  Order(const Order&) = delete;
  Order& operator=(const Order&) = delete;
  virtual ~Order() noexcept = default;

  virtual const OrderDesc& Desc() const = 0;

  // Movement in key order, within the scopes.  Require: LockRead held when shared.
  virtual Result<uint32_t> First() = 0;
  virtual Result<uint32_t> Last() = 0;
  virtual Result<uint32_t> Next(uint32_t recno) = 0;
  virtual Result<uint32_t> Prev(uint32_t recno) = 0;
  // Up to out.size() record numbers that follow recno in the order (forward) or before it,
  // inside the scopes, as Next or Prev would answer them one by one; the order does not move.
  // Asked right after a move answered recno, so that the area can read those records in one
  // go. The result is how many were listed: 0 when the order cannot tell without the key
  // (it stands elsewhere) or a page cannot be read (the move itself then reports it).
  // Require: LockRead held when shared.
  virtual size_t Upcoming(uint32_t recno, bool forward, std::span<uint32_t> out) {
    (void)recno;
    (void)forward;
    (void)out;
    return 0;
  }
  // Seek a key value (already converted by the caller to the order's key type).
  virtual Result<SeekResult> Seek(const Value& key, bool soft_seek, bool find_last) = 0;

  // Skip unique: from recno's entry to the nearest entry (in order) of the next
  // (dir > 0) or previous (dir < 0) key that differs, inside the scopes; 0 past
  // either end.  Require: the area is positioned on recno, LockRead held when
  // shared.  Formats that cannot answer it report an unsupported operation.
  virtual Result<uint32_t> SkipUnique(uint32_t recno, int dir) { return Unsupported(); }

  // Whether the area's current record's key matches a seek value as Seek compares them
  // (strings as prefixes).  Require: the area is positioned on the record.
  virtual Result<bool> KeyMatches(const Value& key) = 0;

  // Key of the current record as the order stores it, converted back to a value.
  virtual DbStatus CurrentKey(Value* out) = 0;
  // Number of keys inside the scopes; position (1-based) of recno; 0 when absent.
  virtual Result<uint32_t> KeyCount() = 0;
  virtual Result<uint32_t> KeyPosition(uint32_t recno) = 0;
  virtual Result<uint32_t> AtPosition(uint32_t position) = 0;

  // Scopes: nullptr clears the side.  ScopeValue answers the value last set (nullptr: none).
  virtual DbStatus SetScope(ScopeSide side, const Value* value) = 0;
  virtual const Value* ScopeValue(ScopeSide side) const { return nullptr; }

  // The direction at run time: descending reverses the order (ties included) without changing
  // the file; Desc().descending follows.
  virtual DbStatus SetDescending(bool descending) { return Unsupported(); }

  // Key maintenance (see the header comment).  Require: LockWrite held when shared.
  virtual DbStatus CaptureKey(uint32_t recno) = 0;
  // Needs no lock; the next UpdateKey of the same record takes the key it evaluated.
  virtual DbStatus PrepareKey(uint32_t recno) { return DbStatus::Ok(); }
  virtual DbStatus UpdateKey(uint32_t recno, bool appended) = 0;
  // Custom orders: add or remove a key of recno by hand: the given key value (converted to the
  // order's key type), or, without one, the current record's key.
  virtual DbStatus AddKey(uint32_t recno, const Value* key = nullptr) { return Unsupported(); }
  virtual DbStatus DeleteKey(uint32_t recno, const Value* key = nullptr) { return Unsupported(); }

  // Tests: walks every page and answers Corruption on the first inconsistency.
  virtual DbStatus CheckPages() = 0;

 protected:
  static DbStatus Unsupported() { return DbStatus::Make(kEgUnsupported, kEdbfUnsupported, ""); }
};

class OrderBag {
 public:
  OrderBag() = default;
  OrderBag(const OrderBag&) = delete;
  OrderBag& operator=(const OrderBag&) = delete;
  virtual ~OrderBag() noexcept = default;

  virtual std::string_view FileName() const = 0;   // full name as opened
  virtual size_t OrderCount() const = 0;
  virtual Order* OrderAt(size_t i) = 0;           // 0-based, in bag order
  // Tag name compared without regard to case; nullptr when absent.
  virtual Order* FindOrder(std::string_view tag) = 0;

  // Adds a tag (CDX/NSX) or fills the bag (NTX), building keys from every record.
  virtual Result<Order*> CreateOrder(const OrderCreateInfo& info) = 0;
  virtual DbStatus DeleteOrder(std::string_view tag) = 0;

  // Whole-bag locks for shared use (no-ops on exclusive opens).
  virtual DbStatus LockRead() = 0;
  virtual DbStatus UnlockRead() = 0;
  virtual DbStatus LockWrite() = 0;
  virtual DbStatus UnlockWrite() = 0;

  // Writes cached pages; Zap empties every order; Reindex rebuilds them.
  virtual DbStatus Flush() = 0;
  virtual DbStatus Zap() = 0;
  virtual DbStatus Reindex() = 0;
  virtual DbStatus Close() = 0;
};

// An index format, registered once at start-up by its module.
struct IndexFormat {
  std::string_view name;                 // "ntx", "cdx", "nsx"
  std::string_view extension;            // ".ntx" ...
  bool multi_tag = false;                // CDX/NSX: one file holds many tags
  bool structural = false;               // production bag opened with the table
  // Opens an existing bag.
  Result<std::unique_ptr<OrderBag>> (*open)(const OrderContext& ctx, std::string_view file,
                                            bool exclusive) = nullptr;
  // Creates the bag file info.bag_file names (multi-tag formats: opens it when it
  // exists) and opens it; the area then calls CreateOrder(info) on the result.
  // The area calls it only when no bag of that file is open in the area.
  Result<std::unique_ptr<OrderBag>> (*create)(const OrderContext& ctx, const OrderCreateInfo& info) = nullptr;
};

// Registry of index formats by name.  Registration happens at start-up, before
// any thread opens tables; lookups are then read-only and need no lock.
void RegisterIndexFormat(const IndexFormat& format);
const IndexFormat* FindIndexFormat(std::string_view name);

}  // namespace rilo::runtime::rdd

// WorkArea: one open table as one thread sees it, the method table of the
// database drivers.  The DBF core (DbfArea) implements it; DBFNTX, DBFCDX,
// SIXCDX and DBFNSX are registry entries choosing defaults (driver_registry.h).
//
// The base class keeps the state every driver shares (BOF/EOF/FOUND, the filter,
// the relations, alias and area number) and writes the generic algorithms once
// over the driver's primitives: Skip over SkipRaw plus the filter and SET
// DELETED test, relation syncing after every move, dbEval and transfers
// (db_eval.h, transfer.h).
//
// Positioning: RecNo() is the current record; at EOF it is the phantom record
// RecCount()+1, whose fields read as blanks.  BOF is set by a skip back past the
// first record (the area then sits on the first record).
//
// Views: strings read by GetValue may borrow the record buffer; they are valid
// until the next move or write of the area.
//
// Settings (SET DELETED, codepage, NETERR ...) are always read from the calling
// thread, so an area handed from one thread to another works with the settings
// of the thread using it.  Threads: one thread at a time (see area_pool.h).
// Layer: rdd.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/item/value.h"
#include "runtime/rdd/db_error.h"
#include "runtime/rdd/order_bag.h"
#include "runtime/rdd/rdd_types.h"
#include "runtime/rdd/table_trigger.h"

namespace rilo::runtime::rdd {

struct DriverInfo;
struct ScopeInfo;

// A filter: a code block evaluated on each record (and its text for dbFilter()).
struct FilterInfo {
  Value block;
  std::string text;
};

// A relation from this (parent) area to a child: after every move of the parent
// the child is positioned by seeking the key block's value in its current order,
// or, when it has none, by going to the record number the key yields.
struct RelationInfo {
  class WorkArea* child = nullptr;
  Value key_block;
  std::string key_text;
  bool scoped = false;
};

struct OpenInfo {
  std::string file;          // full name (extension added by the caller or the driver)
  std::string alias;
  bool shared = true;
  bool read_only = false;
  std::string codepage;      // "" = the thread's codepage
  LockScheme lock_scheme = LockScheme::kDefault;
  uint32_t memo_block_size = 0;
  // The memo file's extension (".mmo"); empty: SET MFILEEXT for FPT memos, else the driver's
  // RDDI_MEMOEXT of the thread, else the memo type's.  The file does not record it.
  std::string memo_ext;
  bool temporary = false;    // remove the table's files when it is closed
  uint16_t area_no = 0;      // the work-area number the area will take (reported to triggers)
};

struct CreateInfo {
  std::string file;
  std::vector<FieldSpec> fields;
  std::string codepage;
  uint32_t memo_block_size = 0;   // 0: the memo type's default
  std::string memo_ext;           // as OpenInfo::memo_ext
};

// Table facts answered by dbInfo-style queries.
struct TableInfo {
  std::string file;
  std::string memo_file;           // empty: the table has no memo file
  // The memo file's type, block size and extension; for a table without one, the driver's
  // defaults (what a memo file created for it would have).
  MemoType memo_type = MemoType::kNone;
  uint32_t memo_block_size = 0;
  std::string memo_ext;
  uint16_t header_len = 0;
  uint16_t record_len = 0;
  uint8_t version = 0;
  int last_update_y = 0, last_update_m = 0, last_update_d = 0;
  bool shared = false;
  bool read_only = false;
  bool production = false;
  LockScheme lock_scheme = LockScheme::kClipper;
  uint64_t lock_offset = 0;       // the scheme's base (header/append lock byte)
  std::string codepage;
  bool temporary = false;
  bool vfp = false;
};

class WorkArea {
 public:
  WorkArea() = default;
  WorkArea(const WorkArea&) = delete;
  WorkArea& operator=(const WorkArea&) = delete;
  virtual ~WorkArea() noexcept;

  // ---- movement
  virtual DbStatus GoTop() = 0;
  virtual DbStatus GoBottom() = 0;
  virtual DbStatus GoTo(uint32_t recno) = 0;
  // Skips n records over the filter and SET DELETED (n may be negative; 0 re-reads).
  DbStatus Skip(int64_t n);
  // One step in the current order without looking at filters (forward: +1, back: -1).
  virtual DbStatus SkipRaw(int dir) = 0;
  // Seeks in the current order; without an order FOUND is false and nothing moves.
  virtual DbStatus Seek(const Value& key, bool soft_seek, bool find_last) = 0;
  bool Bof() const noexcept { return bof_; }
  bool Eof() const noexcept { return eof_; }
  bool Found() const noexcept { return found_; }
  void SetFound(bool f) noexcept { found_ = f; }
  virtual uint32_t RecNo() const = 0;
  virtual Result<uint32_t> RecCount() = 0;

  // ---- data
  virtual uint16_t FieldCount() const = 0;
  // 0-based.  Requires: i < FieldCount().
  virtual const FieldSpec& Field(uint16_t i) const = 0;
  // 0-based index of a field name (any case, blanks trimmed), or -1.
  int FieldIndex(std::string_view name) const;
  virtual DbStatus GetValue(uint16_t i, Value* out) = 0;
  virtual DbStatus PutValue(uint16_t i, const Value& v) = 0;
  // True when the field's null bit is set.
  virtual Result<bool> IsNull(uint16_t i) = 0;
  virtual DbStatus Append(bool unlock_others) = 0;
  // Append, with fill putting the new record's first values on it (the current, hot and
  // locked record). A driver may run fill before the new record is first written, so that it
  // reaches the file once, with those values; fill reports its own failures to its caller and
  // may throw (the record is written and the locks are released first). Answers the append's
  // status; fill does not run when the append fails. This default appends, then fills.
  virtual DbStatus AppendFilled(bool unlock_others, const std::function<void()>& fill);
  virtual DbStatus Delete() = 0;
  virtual DbStatus Recall() = 0;
  virtual Result<bool> Deleted() = 0;
  // Writes a pending record change (the "go cold" step).
  virtual DbStatus GoCold() = 0;
  // GoCold, the header when due, and the OS buffers.
  virtual DbStatus Flush() = 0;
  // The raw record (delete flag first).  Valid until the next move or write.
  virtual Result<std::span<const uint8_t>> RecordBytes() = 0;
  // Replaces the raw record of the current record (same length).
  virtual DbStatus PutRecordBytes(std::span<const uint8_t> bytes) = 0;

  // ---- area
  virtual DbStatus Close() = 0;
  virtual DbStatus Pack() = 0;
  virtual DbStatus Zap() = 0;
  virtual TableInfo Info() const = 0;
  virtual const DriverInfo& Driver() const = 0;

  // ---- orders (the natural order is order 0)
  virtual size_t OrderCount() const = 0;
  // 1-based; 0 = natural order.
  virtual size_t CurrentOrder() const = 0;
  virtual Order* OrderAt(size_t n) = 0;                 // 1-based; nullptr when absent
  virtual size_t FindOrder(std::string_view tag) const = 0;  // 1-based; 0 when absent
  virtual DbStatus SetOrder(size_t n) = 0;
  virtual DbStatus OrderListAdd(std::string_view bag_file) = 0;
  virtual DbStatus OrderListClear() = 0;
  virtual DbStatus OrderCreate(const OrderCreateInfo& info) = 0;
  virtual DbStatus OrderDestroy(std::string_view tag) = 0;
  virtual DbStatus Reindex() = 0;
  // Runs fn on order n (1-based) inside its bag's read lock (write lock when write) on shared
  // opens, after a pending record change is written. kEgNoOrder when there is no such order.
  virtual DbStatus UseOrder(size_t n, bool write, const std::function<DbStatus(Order&)>& fn) = 0;
  // Closes the open bags whose file name, without directory and extension, equals bag's
  // (any case; bag may carry a directory and an extension or a trailing "."). kEgNoOrder when
  // no open bag matches. The controlling order survives when its bag stays open.
  virtual DbStatus OrderListDelete(std::string_view bag) = 0;

  // ---- filters and relations
  void SetFilter(FilterInfo f) { filter_ = std::move(f); has_filter_ = true; }
  void ClearFilter() noexcept { filter_ = FilterInfo{}; has_filter_ = false; }
  const FilterInfo* Filter() const noexcept { return has_filter_ ? &filter_ : nullptr; }
  void AddRelation(RelationInfo r) { relations_.push_back(std::move(r)); }
  void ClearRelations() noexcept { relations_.clear(); }
  const std::vector<RelationInfo>& Relations() const noexcept { return relations_; }
  // Positions every child after a move of this area.
  DbStatus SyncChildren();
  // True when the current record passes SET DELETED and the filter.
  Result<bool> Visible();

  // ---- locks
  // Locks recno (0: the current record); keep_others = multiple-lock mode.
  virtual Result<bool> LockRecord(uint32_t recno, bool keep_others) = 0;
  virtual DbStatus UnlockRecord(uint32_t recno) = 0;
  virtual Result<bool> LockFile() = 0;
  virtual DbStatus UnlockAll() = 0;
  virtual std::vector<uint32_t> LockList() const = 0;
  virtual bool FileLocked() const = 0;
  virtual bool IsLocked(uint32_t recno) const = 0;

  // ---- identity
  std::string_view Alias() const noexcept { return alias_; }
  void SetAlias(std::string_view a) { alias_ = std::string(a); }
  uint16_t AreaNumber() const noexcept { return area_no_; }
  void SetAreaNumber(uint16_t n) noexcept { area_no_ = n; }
  // Never reused within the process (for caches keyed by area).
  uint64_t Serial() const noexcept { return serial_; }

  // ---- read batches
  // Marks a run of moves and reads that answers one request (the skip read-ahead).  Until the
  // matching EndReadBatch a shared area holds the read lock of its current order's bag (the
  // index is looked at once, not once per move) and reads records in natural order through
  // its block cache, so one batch sees the files as they were at its start.  expected_reads
  // (0: unknown) is about how many records the batch will read: natural order reads that
  // many at a time, and a long batch in index order on a small table reads the table in
  // blocks.  Nests; writes inside a batch are not supported.  The default does nothing.
  virtual DbStatus BeginReadBatch(uint32_t expected_reads = 0) {
    (void)expected_reads;
    return DbStatus::Ok();
  }
  virtual void EndReadBatch() noexcept {}

  // ---- locate (locate.h): the scope of the last locate, which a continue goes on with
  const std::shared_ptr<const ScopeInfo>& LocateScope() const noexcept { return locate_scope_; }
  void SetLocateScope(std::shared_ptr<const ScopeInfo> scope) { locate_scope_ = std::move(scope); }

  // ---- trigger (table_trigger.h): installed at open, changed by DBI_TRIGGER
  TableTrigger& Trigger() noexcept { return trigger_; }
  const TableTrigger& Trigger() const noexcept { return trigger_; }

 protected:
  // Called by drivers after every absolute move.
  void SetPosition(bool bof, bool eof) noexcept { bof_ = bof; eof_ = eof; }
  // Skip forward/back over invisible records after a raw move; fixes BOF/EOF.
  DbStatus SkipFilter(int dir);

  bool bof_ = false;
  bool eof_ = true;
  bool found_ = false;
  TableTrigger trigger_;

 private:
  FilterInfo filter_;
  bool has_filter_ = false;
  bool in_filter_ = false;  // the filter expression is running (Visible)
  std::vector<RelationInfo> relations_;
  std::shared_ptr<const ScopeInfo> locate_scope_;
  std::string alias_;
  uint16_t area_no_ = 0;
  uint64_t serial_ = NextSerial();
  static uint64_t NextSerial() noexcept;
};

}  // namespace rilo::runtime::rdd

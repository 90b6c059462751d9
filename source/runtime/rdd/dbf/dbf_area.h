// DbfArea: the DBF table core behind every driver (DBF, DBFFPT, DBFNTX,
// DBFCDX, SIXCDX, DBFNSX).  It composes a MemoStore for memo fields and a list
// of OrderBags for indexes; natural order is its own branch.
//
// Triggers (table_trigger.h): Open installs the driver's pending or default trigger and raises
// PREUSE/POSTUSE; the record, field and table operations raise their events first and stop
// with a trigger-cancel status when the trigger refuses; the destructor raises none.
//
// Record cycle: GoTo reads the record into the one record buffer; the first
// change makes the record "hot" (orders capture their keys); GoCold writes the
// buffer, fills modification-time and row-version fields and lets the orders
// update their keys.  Appends write the new record at once, under the header
// lock (so the file size always gives the record count), blank or with the
// values an AppendFilled put, and leave it hot and locked; GoCold writes it
// again only when it changed since.
//
// Sharing: each DbfArea has its own file handles, as another process would.
// In shared mode the record count is re-read from the file size whenever a
// record beyond the known count is asked for, on RecCount() and on append, and
// records are re-read from the file on every move; exclusive opens read through
// a block cache.  Locks are OS byte-range locks at the lock scheme's offsets.
//
// Owns: its files, memo store and order bags.  Threads: one at a time.
// Layer: rdd drivers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cdp/codepage.h"
#include "runtime/io/file.h"
#include "runtime/rdd/dbf/dbf_cipher.h"
#include "runtime/rdd/dbf/dbf_format.h"
#include "runtime/rdd/dbf/dbf_locks.h"
#include "runtime/rdd/dbf/record_blocks.h"
#include "runtime/rdd/dbf/records_ahead.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/memo/memo_store.h"
#include "runtime/rdd/work_area.h"

namespace rilo::runtime::rdd::dbf {

class DbfArea final : public WorkArea {
 public:
  static Result<std::unique_ptr<WorkArea>> Open(const DriverInfo& driver, const OpenInfo& info);
  static DbStatus Create(const DriverInfo& driver, const CreateInfo& info);
  ~DbfArea() noexcept override;

  // movement
  DbStatus GoTop() override;
  DbStatus GoBottom() override;
  DbStatus GoTo(uint32_t recno) override;
  DbStatus SkipRaw(int dir) override;
  DbStatus Seek(const Value& key, bool soft_seek, bool find_last) override;
  uint32_t RecNo() const override { return recno_; }
  Result<uint32_t> RecCount() override;

  // data
  uint16_t FieldCount() const override { return static_cast<uint16_t>(specs_.size()); }
  const FieldSpec& Field(uint16_t i) const override { return specs_[i]; }
  DbStatus GetValue(uint16_t i, Value* out) override;
  DbStatus PutValue(uint16_t i, const Value& v) override;
  Result<bool> IsNull(uint16_t i) override;
  DbStatus Append(bool unlock_others) override;
  DbStatus AppendFilled(bool unlock_others, const std::function<void()>& fill) override;
  DbStatus Delete() override;
  DbStatus Recall() override;
  Result<bool> Deleted() override;
  DbStatus GoCold() override;
  DbStatus Flush() override;
  Result<std::span<const uint8_t>> RecordBytes() override;
  DbStatus PutRecordBytes(std::span<const uint8_t> bytes) override;

  // area
  DbStatus Close() override;
  DbStatus Pack() override;
  DbStatus Zap() override;
  TableInfo Info() const override;
  const DriverInfo& Driver() const override { return *driver_; }

  // orders
  size_t OrderCount() const override { return orders_.size(); }
  size_t CurrentOrder() const override { return cur_order_; }
  Order* OrderAt(size_t n) override { return n >= 1 && n <= orders_.size() ? orders_[n - 1] : nullptr; }
  size_t FindOrder(std::string_view tag) const override;
  DbStatus SetOrder(size_t n) override;
  DbStatus OrderListAdd(std::string_view bag_file) override;
  DbStatus OrderListClear() override;
  DbStatus OrderCreate(const OrderCreateInfo& info) override;
  DbStatus OrderDestroy(std::string_view tag) override;
  DbStatus Reindex() override;
  DbStatus UseOrder(size_t n, bool write, const std::function<DbStatus(Order&)>& fn) override;
  DbStatus OrderListDelete(std::string_view bag) override;

  // locks
  Result<bool> LockRecord(uint32_t recno, bool keep_others) override;
  DbStatus UnlockRecord(uint32_t recno) override;
  Result<bool> LockFile() override;
  DbStatus UnlockAll() override;
  std::vector<uint32_t> LockList() const override { return locks_; }
  bool FileLocked() const override { return file_locked_; }
  bool IsLocked(uint32_t recno) const override;

  // read batches
  DbStatus BeginReadBatch(uint32_t expected_reads = 0) override;
  void EndReadBatch() noexcept override;

  // The decoded header (tests and table information).
  const DbfHeader& Header() const noexcept { return hdr_; }

  // ---- table information the drivers answer (dbf_info.cpp)
  // Lock test (DBI_LOCKTEST): whether record recno (0: the file) could be locked now. 0 when
  // it could (and always on an exclusive open); this process's id when this area holds it;
  // -1 when another opener holds it.
  Result<int64_t> LockTest(uint32_t recno);
  // DBI_TRANSREC: while set, appended records take the values put into their counter and
  // modification-time fields instead of new ones (records being copied in). Answers the
  // setting before the call.
  bool SetTransRec(bool on) noexcept {
    const bool before = trans_rec_;
    trans_rec_ = on;
    return before;
  }
  bool TransRec() const noexcept { return trans_rec_; }
  // Counter (DBS_COUNTER) or step (DBS_STEP) of a field (0-based) that has one; with a new
  // value it is stored in the field's descriptor. Answers the value before the call;
  // EDBF_DATATYPE for a field without a counter (or, for the step, a row-version field).
  enum class CounterPart : uint8_t { kCounter, kStep };
  Result<int64_t> FieldCounter(uint16_t i, CounterPart part, std::optional<int64_t> set);

  // ---- table encryption (dbf_crypt.cpp; the cipher is dbf_cipher.h)
  // DBI_PASSWORD: a non-empty password sets the area's key, an empty one removes it; a table
  // with memo fields takes none. Answers the key before the call.
  std::optional<CipherKey> SetPassword(std::string_view password);
  std::optional<CipherKey> Key() const;
  // DBI_ISENCRYPTED: the header is marked, or DBI_ENCRYPT ran in this session.
  bool Encrypted() const noexcept { return hdr_.encrypted || marked_encrypted_; }
  // DBI_ENCRYPT and DBI_DECRYPT with an optional password (empty: none): every record is
  // rewritten under the new key, or plain. Answers whether the table is then marked encrypted
  // (ENCRYPT) or not (DECRYPT); runtime errors for a read-only area and for a shared one
  // without the file lock.
  Result<bool> Encrypt(std::string_view password);
  Result<bool> Decrypt(std::string_view password);
  memo::MemoStore* Memo() noexcept { return memo_.get(); }

 private:
  DbfArea() = default;
  DbStatus OpenFiles(const DriverInfo& driver, const OpenInfo& info);
  DbStatus OpenProductionBag();

  // errors
  DbStatus Err(uint16_t gen, uint16_t sub, int os = 0, uint8_t flags = 0, std::string_view op = {}) const;
  // A write refused because the table is open read-only: about the open mode, so it names no
  // file (<driver>/39/1025 "Write not allowed").
  DbStatus ReadOnlyErr() const;
  // ReadOnlyErr while the thread evaluates a read (ThreadState::read_only_eval), else Ok.
  DbStatus RefuseInRead() const;
  // The lock error when the thread's write rules refuse a change of record recno (0: of every
  // record), else Ok.
  DbStatus AskWriteRules(uint32_t recno);
  // The failure of an operation the table trigger refused.
  DbStatus Cancelled(TriggerEvent event) const;

  // records
  uint64_t RecordOffset(uint32_t recno) const {
    return hdr_.header_len + static_cast<uint64_t>(recno - 1) * hdr_.record_len;
  }
  DbStatus RefreshCount();
  DbStatus ReadRecord(uint32_t recno);
  // Reads recno and the records the current order reaches after it in the walk's direction
  // in one go (a read batch in key order) and takes recno; false when the order cannot tell
  // them or the reads fail.
  bool ReadAhead(uint32_t recno);
  void BlankRecord(uint8_t* rec) const;
  DbStatus WriteRecord();
  // Append with an optional fill (AppendFilled), which runs before the one write of the new
  // record under the header lock.
  DbStatus AppendRecord(bool unlock_others, const std::function<void()>* fill);
  // Writes the header with the record count; count_known: the caller holds the header lock
  // and reccount_ is the file's (else the count is read again first when shared).
  DbStatus WriteHeader(bool eof_mark, bool count_known = false);
  DbStatus MarkHot();
  // PutValue after the trigger: stores v into field i of the record buffer.
  DbStatus StoreValue(uint16_t i, const Value& v);
  DbStatus CanWrite() const;
  // Fills the modification-time fields and, with take_rowver, the row-version fields with the
  // next counter value.
  DbStatus StampAutoFields(bool take_rowver);
  Result<uint64_t> NextCounter(const DbfField& f, bool advance);
  DbStatus WriteDescriptor(const DbfField& f);
  void InvalidateCache() noexcept { cache_count_ = 0; }

  // fields (dbf_fields.cpp)
  DbStatus DecodeField(const DbfField& f, const uint8_t* rec, Value* out);
  DbStatus EncodeField(const DbfField& f, uint8_t* rec, const Value& v);
  DbStatus ReadMemoValue(const DbfField& f, const uint8_t* rec, Value* out);
  DbStatus WriteMemoValue(const DbfField& f, uint8_t* rec, const Value& v);
  DbStatus DecodeVariant(const DbfField& f, const uint8_t* rec, Value* out);
  DbStatus EncodeVariant(const DbfField& f, uint8_t* rec, const Value& v);
  bool NullBit(int bit) const;
  // The thread's codepage when texts must be translated for it, else nullptr.
  const cdp::Codepage* TranslationTarget() const;
  void SetNullBit(uint8_t* rec, int bit, bool on) const;

  // orders
  template <class Fn>
  DbStatus ForEachOrderLocked(bool write, Fn fn);
  // The bag holding order n (1-based), or nullptr (natural order, or no such order).
  OrderBag* BagOfOrder(size_t n) const;
  // Runs fn under the read lock of the current order's bag.
  template <class Fn>
  DbStatus WithCurrentOrderRead(Fn fn);
  // Positions on recno without moving related child areas (the step every move is made of).
  DbStatus GoToRaw(uint32_t recno);
  DbStatus MoveTo(Result<uint32_t> r);
  // Lists the open bags' orders again; focus stays the controlling order when it is listed.
  void RelistOrders(Order* focus);

  // locks
  LockGeometry Geometry() const;
  DbStatus LockHeader();
  void UnlockHeader();
  bool IsMultiLocked(uint32_t recno) const;

  const DriverInfo* driver_ = nullptr;
  std::string file_name_;
  std::unique_ptr<io::File> file_;
  std::unique_ptr<memo::MemoStore> memo_;
  std::vector<std::unique_ptr<OrderBag>> bags_;
  std::vector<Order*> orders_;
  size_t cur_order_ = 0;

  DbfHeader hdr_;
  std::vector<FieldSpec> specs_;
  std::vector<uint8_t> rec_;     // the record buffer (record_len bytes)
  uint32_t reccount_ = 0;
  uint32_t recno_ = 0;
  bool rec_valid_ = false;
  bool hot_ = false;
  bool appended_ = false;
  bool stored_ = false;  // the hot record is what the file holds (an append wrote it)
  bool header_dirty_ = false;
  bool shared_ = false;
  bool read_only_ = false;
  bool closed_ = false;
  bool temporary_ = false;
  bool trans_rec_ = false;
  bool marked_encrypted_ = false;        // DBI_ENCRYPT without any key: marked for the session
  std::optional<RecordCipher> cipher_;   // the area's key, when it has one
  std::vector<uint8_t> sealed_;          // the record as stored, when enciphered
  LockScheme scheme_ = LockScheme::kClipper;
  std::string codepage_;
  const cdp::Codepage* cdp_ = nullptr;  // the table's codepage (never null once open)

  // exclusive-mode read cache: records [cache_first_, cache_first_ + cache_count_)
  std::vector<uint8_t> cache_;
  uint32_t cache_first_ = 0;
  uint32_t cache_count_ = 0;

  // read batch (BeginReadBatch): nesting depth, the bag whose read lock it holds, and whether
  // shared reads go through the block cache meanwhile
  int batch_depth_ = 0;
  OrderBag* batch_bag_ = nullptr;
  bool batch_cached_ = false;
  uint32_t batch_block_ = 0;  // records per block of the natural-order cache in a batch (0: all)
  RecordBlocks blocks_;       // index-order reads of a batch
  RecordsAhead ahead_;        // index-order reads of a batch that gets no blocks
  uint32_t batch_expected_ = 0;  // the reads the batch expects (0: unknown)
  uint32_t walk_reads_ = 0;      // records the batch's steps in key order have read
  int walk_dir_ = 0;             // direction of the step in key order being made (0: none)

  std::vector<uint32_t> locks_;  // sorted record numbers this area holds
  bool file_locked_ = false;
  int header_lock_depth_ = 0;
};

// Registers DBF, DBFFPT, DBFNTX, DBFCDX, SIXCDX and DBFNSX with this table core.
void RegisterDbfDrivers();

}  // namespace rilo::runtime::rdd::dbf

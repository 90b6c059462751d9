// The NTX order bag: one order per file, bound to a work area.  Registers the "ntx" index
// format (RegisterNtxFormat) that the DBFNTX driver names.
// Owns: the bag owns its order; the order owns its tree (file and page cache) and its compiled
// key and FOR expressions.  Borrows: the work area from OrderContext, for the bag's life.
// Threads: one work area, so one thread, at a time.  In shared use the area brackets reads
// with LockRead/UnlockRead and changes with LockWrite/UnlockWrite.
// Layer: rdd drivers: may include base, item, cdp, io, rdd; never server/.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cdp/codepage.h"
#include "runtime/rdd/ntx/ntx_tree.h"
#include "runtime/rdd/ntx/order_expr.h"
#include "runtime/rdd/order_bag.h"

namespace rilo::runtime::ntx {

// The index lock parameters of a lock scheme (base byte and pool size).
struct IndexLockRange {
  uint64_t base;
  uint64_t pool;
};
IndexLockRange IndexLockRangeFor(rdd::LockScheme scheme);

// Key bytes of v for an order of this type, size and decimals.  With partial (seek values and
// scopes) a string keeps its own length so that it matches as a prefix; otherwise it is cut
// or padded with spaces to size.  A value of the wrong type answers a data type error.
rdd::DbStatus KeyFromValue(const Value& v, char type, uint16_t size, uint16_t dec, bool partial,
                           std::vector<uint8_t>* out);
// The value a stored key stands for.
Value ValueFromKey(const uint8_t* key, char type, uint16_t size, uint16_t dec);

class NtxBag;

class NtxOrder final : public rdd::Order {
 public:
  NtxOrder(NtxBag* bag, std::unique_ptr<NtxTree> tree, rdd::OrderDesc desc,
           std::unique_ptr<OrderExpr> key, std::unique_ptr<OrderExpr> cond);

  const rdd::OrderDesc& Desc() const override { return desc_; }
  rdd::Result<uint32_t> First() override;
  rdd::Result<uint32_t> Last() override;
  rdd::Result<uint32_t> Next(uint32_t recno) override;
  rdd::Result<uint32_t> Prev(uint32_t recno) override;
  size_t Upcoming(uint32_t recno, bool forward, std::span<uint32_t> out) override;
  rdd::Result<rdd::SeekResult> Seek(const Value& key, bool soft_seek, bool find_last) override;
  rdd::Result<bool> KeyMatches(const Value& key) override;
  rdd::DbStatus CurrentKey(Value* out) override;
  rdd::Result<uint32_t> KeyCount() override;
  rdd::Result<uint32_t> KeyPosition(uint32_t recno) override;
  rdd::Result<uint32_t> AtPosition(uint32_t position) override;
  rdd::DbStatus SetScope(rdd::ScopeSide side, const Value* value) override;
  const Value* ScopeValue(rdd::ScopeSide side) const override {
    const int i = side == rdd::ScopeSide::kTop ? 0 : 1;
    return has_scope_[i] ? &scope_value_[i] : nullptr;
  }
  rdd::DbStatus CaptureKey(uint32_t recno) override;
  rdd::DbStatus PrepareKey(uint32_t recno) override;
  rdd::DbStatus UpdateKey(uint32_t recno, bool appended) override;
  rdd::DbStatus AddKey(uint32_t recno, const Value* key = nullptr) override;
  rdd::DbStatus DeleteKey(uint32_t recno, const Value* key = nullptr) override;
  rdd::DbStatus CheckPages() override;

  rdd::Result<uint32_t> SkipUnique(uint32_t recno, int dir) override;
  // Reverses the order at run time (ties too); the scopes keep their keys.
  rdd::DbStatus SetDescending(bool descending) override;

  NtxTree& tree() { return *tree_; }
  // Rebuilds every key from the table's records (create and reindex); custom orders stay empty.
  // Fills the tree from the records `recs` names (ascending), or from every
  // record when it is null.  Custom orders start empty.
  rdd::DbStatus Build(const std::vector<uint32_t>* recs = nullptr);

 private:
  friend class NtxBag;
  // Key and FOR result of the area's current record into key_buf_ / *for_ok.
  rdd::DbStatus EvalCurrent(bool* for_ok);
  // The key a hand-kept order adds or removes: the given value, else the record's own key.
  rdd::DbStatus HandKey(const Value* key);
  // Positions the tree at the current record's entry (or where its key would be).
  rdd::DbStatus PositionAt(uint32_t recno, bool* exact);
  // The tree's ends inside the scopes, whatever the run-time direction.
  rdd::Result<uint32_t> TreeFirst();
  rdd::Result<uint32_t> TreeLast();
  // One step of the tree cursor in the order's direction (forward) or against it.
  NtxStatus Step(bool forward);
  // The key comes before the first key of the order's scope (the top scope, or the bottom one
  // while reversed).
  bool BeforeFirst(const uint8_t* key) const;
  bool AboveTop(const uint8_t* key) const;
  bool BelowBottom(const uint8_t* key) const;
  uint32_t InScope() const;  // the tree's current record when inside the scopes, else 0
  rdd::DbStatus Fail(const NtxStatus& s) const;

  NtxBag* bag_;
  std::unique_ptr<NtxTree> tree_;
  rdd::OrderDesc desc_;
  std::unique_ptr<OrderExpr> key_;
  std::unique_ptr<OrderExpr> cond_;
  std::vector<uint8_t> key_buf_;
  std::vector<uint8_t> scope_[2];
  bool has_scope_[2] = {false, false};
  Value scope_value_[2];  // the scopes as they were set
  bool reversed_ = false;  // run-time direction opposite to the tree's
  std::vector<uint8_t> captured_;
  bool captured_for_ = false;
  bool captured_valid_ = false;
  rdd::PreparedKey prepared_;
};

class NtxBag final : public rdd::OrderBag {
 public:
  static rdd::Result<std::unique_ptr<rdd::OrderBag>> Open(const rdd::OrderContext& ctx,
                                                          std::string_view file, bool exclusive);
  static rdd::Result<std::unique_ptr<rdd::OrderBag>> Create(const rdd::OrderContext& ctx,
                                                            const rdd::OrderCreateInfo& info);
  ~NtxBag() noexcept override;

  std::string_view FileName() const override { return file_; }
  size_t OrderCount() const override { return orders_.size(); }
  rdd::Order* OrderAt(size_t i) override { return i < orders_.size() ? orders_[i].get() : nullptr; }
  rdd::Order* FindOrder(std::string_view tag) override;
  rdd::Result<rdd::Order*> CreateOrder(const rdd::OrderCreateInfo& info) override;
  rdd::DbStatus DeleteOrder(std::string_view tag) override;
  rdd::DbStatus LockRead() override;
  rdd::DbStatus UnlockRead() override;
  rdd::DbStatus LockWrite() override;
  rdd::DbStatus UnlockWrite() override;
  rdd::DbStatus Flush() override;
  rdd::DbStatus Zap() override;
  rdd::DbStatus Reindex() override;
  rdd::DbStatus Close() override;

  rdd::WorkArea& area() { return *ctx_.area; }
  const cdp::Codepage* codepage() const { return codepage_; }
  const rdd::OrderContext& context() const { return ctx_; }
  rdd::DbStatus Error(uint16_t gen, uint16_t sub, int os = 0) const;

 private:
  NtxBag(const rdd::OrderContext& ctx, std::string file);
  rdd::DbStatus OpenFile(bool create, bool exclusive, std::unique_ptr<PageStore>* out);
  rdd::Result<std::unique_ptr<NtxOrder>> MakeOrder(std::unique_ptr<NtxTree> tree,
                                                   std::string_view tag_from_info);
  // The header of a new order from its definition (key type, size and decimals known).
  rdd::Result<NtxHeader> HeaderFor(const rdd::OrderCreateInfo& info, uint16_t size, uint16_t dec,
                                   bool name_tag) const;
  // Turns a single-order file into a compound one holding that order: its header moves to a
  // page of its own and page 0 becomes the directory.
  rdd::DbStatus MakeCompound();
  // Writes page 0 of a compound file whole (after a directory change).
  rdd::DbStatus WriteDirectory();
  // The index of the order of that tag, or orders_.size().
  size_t IndexOf(std::string_view tag) const;
  NtxTree& LockTree() { return *orders_.front()->tree_; }

  rdd::OrderContext ctx_;
  std::string file_;
  const cdp::Codepage* codepage_;
  bool exclusive_ = false;
  bool temporary_ = false;
  // The orders in file order; a compound file's trees share its store and page 0.
  std::vector<std::unique_ptr<NtxOrder>> orders_;
  std::unique_ptr<NtxCompound> compound_;
};

// Shared by the orders and their bag.
// Type letter, size and decimals of a key from its value on the ghost record.
rdd::DbStatus KeyShape(const Value& v, char* type, uint16_t* size, uint16_t* dec);
// A file's base name in upper case, cut to a tag name's length.
std::string UpperBaseName(std::string_view file);
// Tag names compared without regard to case.
bool SameTag(std::string_view a, std::string_view b);

// Registers the "ntx" index format.  Call once at start-up.
void RegisterNtxFormat();

}  // namespace rilo::runtime::ntx

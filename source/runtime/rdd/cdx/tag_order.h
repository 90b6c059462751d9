// Orders of the multi-tag bags (CDX and NSX) on a work area: one template over
// the format's bag, tag and cursor types turns a bag into an rdd::OrderBag and
// each of its tags into an rdd::Order (keys from the compiled key expression,
// FOR conditions, scopes, seek, counting and key maintenance).
// Owns: the adapter owns the format's bag and, per tag, the compiled key and
// FOR expressions.  Borrows: the work area of the OrderContext for its life.
// Threads: one work area at a time; in shared use the area brackets reads with
// LockRead/UnlockRead and changes with LockWrite/UnlockWrite.
// Layer: rdd drivers.
//
// Requires of Format (a traits type):
//   Bag, Tag, Cursor, Spec, Options; kMaxKey; kName ("cdx"); kExtension (".cdx")
//   static index::IxStatus Open(path, Options, unique_ptr<Bag>*), Create(...)
//   static Options MakeOptions(const rdd::OrderContext&, bool exclusive)
//   static void Ready(Tag*, index::KeyType)   (after opening: set what the file lacks)
//   static bool IgnoreCase(const Tag*), static bool Flush(Bag&)
//   static constexpr bool kSkipFromAbsentEnds (a skip from a record without an entry ends)
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cdp/codepage.h"
#include "runtime/rdd/cdx/index_key.h"
#include "runtime/rdd/cdx/index_lock.h"
#include "runtime/rdd/cdx/order_seek.h"
#include "runtime/rdd/ntx/order_expr.h"
#include "runtime/rdd/order_bag.h"
#include "runtime/rdd/order_build.h"
#include "runtime/rdd/work_area.h"

namespace rilo::runtime::index {

// The runtime error for an index status of the bag `file` (subsystem = driver).
rdd::DbStatus ToDbStatus(const IxStatus& st, std::string_view driver, std::string_view file);

// Key bytes of a value for a key of this type and length. `partial` keeps a
// string's own length (seek values and scopes match as prefixes); otherwise it
// is cut or padded with spaces. A value of another type is a data type error.
bool KeyFromValue(const Value& v, KeyType type, unsigned len, bool partial,
                  std::vector<uint8_t>* out);
// The value a stored key stands for.
Value ValueFromKey(const uint8_t* key, KeyType type, unsigned len);
// The index lock bytes of a lock scheme; `fallback` for the default scheme.
LockRange LockRangeFor(rdd::LockScheme scheme, LockRange fallback);
// The collation of a table's codepage id ("" or unknown: the default codepage).
Collation CollationFor(std::string_view codepage);
// Type and length of the key a value makes; false for values no key can hold.
bool KeyShapeOf(const Value& v, unsigned max_len, KeyType* type, unsigned* len);

template <class Format>
class TagOrderBag;

template <class Format>
class TagOrder final : public rdd::Order {
  using Tag = typename Format::Tag;
  using Cursor = typename Format::Cursor;

 public:
  TagOrder(TagOrderBag<Format>* bag, Tag* tag, std::unique_ptr<ntx::OrderExpr> key,
           std::unique_ptr<ntx::OrderExpr> cond)
      : bag_(bag), tag_(tag), key_(std::move(key)), cond_(std::move(cond)) {
    desc_.tag = tag->name();
    desc_.bag = bag->BaseName();
    desc_.key_expr = tag->key_expr();
    desc_.for_expr = tag->for_expr();
    desc_.key_type = char(tag->key_type());
    desc_.key_size = uint16_t(tag->key_len());
    desc_.unique = tag->unique();
    desc_.descending = tag->descending();
    desc_.custom = tag->custom();
  }

  const rdd::OrderDesc& Desc() const override { return desc_; }
  Tag* tag() const { return tag_; }

  // The order's ends: the tag's own ends, swapped while the order runs reversed.
  rdd::Result<uint32_t> First() override { return reversed_ ? TagLast() : TagFirst(); }
  rdd::Result<uint32_t> Last() override { return reversed_ ? TagFirst() : TagLast(); }

  // Reverses the order at run time (ties too); the scopes keep their keys.
  rdd::DbStatus SetDescending(bool descending) override {
    reversed_ = descending != tag_->descending();
    desc_.descending = descending;
    return {};
  }

  rdd::Result<uint32_t> Next(uint32_t recno) override { return Step(recno, true); }
  rdd::Result<uint32_t> Prev(uint32_t recno) override { return Step(recno, false); }

  // Walks a copy of the cursor, which must stand on recno's entry (the last move's answer).
  size_t Upcoming(uint32_t recno, bool forward, std::span<uint32_t> out) override {
    if (!cur_.valid || cur_.rec != recno || cur_.generation != bag_->generation()) return 0;
    if (!tag_->error().ok()) return 0;
    Cursor c = cur_;
    size_t n = 0;
    while (n < out.size() && tag_->Skip(c, forward != reversed_) && InScope(c)) out[n++] = c.rec;
    if (!tag_->error().ok()) {
      tag_->ClearError();
      return 0;
    }
    return n;
  }

  rdd::Result<uint32_t> SkipUnique(uint32_t recno, int dir) override {
    bool exact;
    RILO_DB_RETURN_IF_ERROR(PositionAt(recno, &exact));
    const bool forward = (dir > 0) != reversed_;  // in the tag's own direction
    const unsigned len = tag_->key_len();
    std::vector<uint8_t> group(cur_.key.begin(), cur_.key.begin() + len);
    auto same = [&] { return tag_->Compare(group.data(), len, cur_.key.data()) == 0; };
    bool ok = true;
    if (exact || !forward) {
      // Leave the current key's group.
      while (ok && same()) ok = tag_->Skip(cur_, forward);
    } else {
      // recno has no entry: the cursor stands where its key would be.
      ok = tag_->Skip(cur_, true);
    }
    return Answer(ok);
  }

  rdd::Result<rdd::SeekResult> Seek(const Value& key, bool soft_seek, bool find_last) override {
    std::vector<uint8_t> v;
    if (!KeyFromValue(key, tag_->key_type(), tag_->key_len(), SeekMatchesPrefix(), &v))
      return TypeError();
    bag_->Prepare(v, UpperKeys());
    bool found = false;
    // Reversed, the first match is the tag's last one, and a missing key lands on the key the
    // tag has before where it would be.
    bool ok = tag_->SeekOrder(v.data(), v.size(), soft_seek, find_last != reversed_, cur_, &found);
    if (!tag_->error().ok()) return Fail(tag_->error());
    if (reversed_ && !found) ok = ok ? tag_->Skip(cur_, false) : tag_->Bottom(cur_);
    if (!tag_->error().ok()) return Fail(tag_->error());
    rdd::SeekResult r;
    if (ok && BeforeFirst(cur_)) {
      // A value before the top scope lands on the first key in scope, found when that key
      // still matches it.
      auto first = First();
      if (!first.ok()) return first.take_status();
      r.recno = *first;
      r.found = *first != 0 && tag_->Compare(v.data(), v.size(), cur_.key.data()) == 0;
      return r;
    }
    if (ok && InScope(cur_)) {
      r.recno = cur_.rec;
      r.found = found;
    }
    return r;
  }

  rdd::Result<bool> KeyMatches(const Value& key) override {
    std::vector<uint8_t> v;
    if (!KeyFromValue(key, tag_->key_type(), tag_->key_len(), SeekMatchesPrefix(), &v))
      return TypeError();
    bag_->Prepare(v, UpperKeys());
    RILO_DB_RETURN_IF_ERROR(EvalKey());
    return tag_->Compare(v.data(), v.size(), key_buf_.data()) == 0;
  }

  rdd::DbStatus CurrentKey(Value* out) override {
    RILO_DB_RETURN_IF_ERROR(EvalKey());
    *out = ValueFromKey(key_buf_.data(), tag_->key_type(), tag_->key_len());
    return {};
  }

  rdd::Result<uint32_t> KeyCount() override {
    if (!has_scope_[0] && !has_scope_[1]) {
      uint32_t n = tag_->KeyCount();
      if (!tag_->error().ok()) return Fail(tag_->error());
      return n;
    }
    uint32_t n = 0;
    auto r = First();
    if (!r.ok()) return r;
    for (uint32_t rec = *r; rec != 0; rec = NextFromCursor(true)) ++n;
    if (!tag_->error().ok()) return Fail(tag_->error());
    return n;
  }

  rdd::Result<uint32_t> KeyPosition(uint32_t recno) override {
    bool exact = false;
    RILO_DB_RETURN_IF_ERROR(PositionAt(recno, &exact));
    if (!exact || !InScope(cur_)) return uint32_t(0);
    if (!has_scope_[0] && !has_scope_[1]) {
      uint32_t asc = tag_->Position(cur_);
      if (!tag_->error().ok()) return Fail(tag_->error());
      if (desc_.descending == false || asc == 0) return asc;
      uint32_t n = tag_->KeyCount();
      if (!tag_->error().ok()) return Fail(tag_->error());
      return n - asc + 1;
    }
    uint32_t pos = 0;
    auto r = First();
    if (!r.ok()) return r;
    for (uint32_t rec = *r; rec != 0; rec = NextFromCursor(true)) {
      ++pos;
      if (rec == recno) return pos;
    }
    return uint32_t(0);
  }

  rdd::Result<uint32_t> AtPosition(uint32_t position) override {
    if (position == 0) return uint32_t(0);
    auto r = First();
    if (!r.ok()) return r;
    uint32_t rec = *r;
    for (uint32_t i = 1; rec != 0 && i < position; ++i) rec = NextFromCursor(true);
    return rec;
  }

  rdd::DbStatus SetScope(rdd::ScopeSide side, const Value* value) override {
    int s = side == rdd::ScopeSide::kTop ? 0 : 1;
    if (!value || value->IsNil()) {
      has_scope_[s] = false;
      scope_value_[s] = Value();
      return {};
    }
    if (!KeyFromValue(*value, tag_->key_type(), tag_->key_len(), true, &scope_[s]))
      return TypeError();
    bag_->Prepare(scope_[s], UpperKeys());
    has_scope_[s] = true;
    scope_value_[s] = *value;
    scope_value_[s].MakeOwned();
    return {};
  }

  const Value* ScopeValue(rdd::ScopeSide side) const override {
    const int s = side == rdd::ScopeSide::kTop ? 0 : 1;
    return has_scope_[s] ? &scope_value_[s] : nullptr;
  }

  rdd::DbStatus CaptureKey(uint32_t recno) override {
    captured_valid_ = false;
    prepared_.Drop();
    if (tag_->custom()) return {};
    bool for_ok;
    RILO_DB_RETURN_IF_ERROR(EvalCurrent(&for_ok));
    captured_ = key_buf_;
    captured_for_ = for_ok;
    captured_valid_ = true;
    return {};
  }

  // Replaces the captured key by the record's new key when they differ; the
  // FOR condition decides membership. Custom orders are kept by hand only.
  rdd::DbStatus PrepareKey(uint32_t recno) override {
    prepared_.Drop();
    if (tag_->custom()) return {};
    bool for_ok;
    RILO_DB_RETURN_IF_ERROR(EvalCurrent(&for_ok));
    prepared_.Keep(recno, key_buf_, for_ok);
    return {};
  }

  rdd::DbStatus UpdateKey(uint32_t recno, bool appended) override {
    if (tag_->custom()) return {};
    bool for_ok;
    if (!prepared_.Take(recno, &key_buf_, &for_ok)) RILO_DB_RETURN_IF_ERROR(EvalCurrent(&for_ok));
    bool had = !appended && captured_valid_ && captured_for_;
    if (had && for_ok && captured_ == key_buf_) return {};
    if (had) RILO_DB_RETURN_IF_ERROR(Check(tag_->Delete(captured_.data(), recno)));
    if (for_ok) RILO_DB_RETURN_IF_ERROR(Check(tag_->Insert(key_buf_.data(), recno)));
    captured_valid_ = false;
    return {};
  }

  rdd::DbStatus AddKey(uint32_t recno, const Value* key = nullptr) override {
    if (!tag_->custom()) return Unsupported();
    RILO_DB_RETURN_IF_ERROR(HandKey(key));
    return Check(tag_->Insert(key_buf_.data(), recno));
  }

  rdd::DbStatus DeleteKey(uint32_t recno, const Value* key = nullptr) override {
    if (!tag_->custom()) return Unsupported();
    RILO_DB_RETURN_IF_ERROR(HandKey(key));
    return Check(tag_->Delete(key_buf_.data(), recno));
  }

  rdd::DbStatus CheckPages() override { return Check(tag_->Check(nullptr)); }

  // Rebuilds every key from the table's records; the area ends on the phantom
  // record. Custom orders stay empty.
  // Fills the tag from the records `walk` names (ascending), or from every
  // record when it is null.  Custom tags start empty.
  rdd::DbStatus Build(const std::vector<uint32_t>* walk = nullptr) {
    rdd::WorkArea& area = bag_->area();
    auto count = area.RecCount();
    if (!count.ok()) return count.take_status();
    std::vector<uint32_t> all;
    if (walk == nullptr) {
      RILO_DB_RETURN_IF_ERROR(rdd::CollectBuildRecords(area, {}, 0, &all));
      walk = &all;
    }
    std::vector<uint8_t> keys;
    std::vector<uint32_t> recs;
    if (!tag_->custom()) {
      keys.reserve(walk->size() * tag_->key_len());
      for (uint32_t r : *walk) {
        RILO_DB_RETURN_IF_ERROR(area.GoTo(r));
        bool for_ok;
        RILO_DB_RETURN_IF_ERROR(EvalCurrent(&for_ok));
        if (!for_ok) continue;
        keys.insert(keys.end(), key_buf_.begin(), key_buf_.end());
        recs.push_back(r);
      }
    }
    RILO_DB_RETURN_IF_ERROR(Check(tag_->Build(keys, recs)));
    return area.GoTo(*count + 1);
  }

 private:
  rdd::DbStatus Fail(const IxStatus& st) const { return bag_->Error(st); }
  bool UpperKeys() const {
    return tag_->key_type() == KeyType::kCharacter && Format::IgnoreCase(tag_);
  }
  rdd::DbStatus Check(const IxStatus& st) const { return st.ok() ? rdd::DbStatus() : Fail(st); }
  rdd::DbStatus TypeError() const {
    return rdd::DbStatus::Make(rdd::kEgDataType, rdd::kEdbfDataType, bag_->context().driver,
                               bag_->FileName());
  }

  // Key (and FOR result) of the area's current record into key_buf_.
  rdd::DbStatus EvalCurrent(bool* for_ok) {
    *for_ok = true;
    if (cond_) {
      Value c;
      RILO_DB_RETURN_IF_ERROR(cond_->Eval(bag_->area(), &c));
      *for_ok = c.IsLogical() && c.AsLogical();
    }
    return EvalKey();
  }

  // The key a hand-kept order adds or removes: the given value, else the record's own key.
  rdd::DbStatus HandKey(const Value* key) {
    if (!key || key->IsNil()) return EvalKey();
    if (!KeyFromValue(*key, tag_->key_type(), tag_->key_len(), false, &key_buf_)) return TypeError();
    bag_->Prepare(key_buf_, UpperKeys());
    return {};
  }

  rdd::DbStatus EvalKey() {
    Value k;
    RILO_DB_RETURN_IF_ERROR(key_->Eval(bag_->area(), &k));
    if (!KeyFromValue(k, tag_->key_type(), tag_->key_len(), false, &key_buf_)) return TypeError();
    bag_->Prepare(key_buf_, UpperKeys());
    return {};
  }

  rdd::Result<uint32_t> TagFirst() {
    bool ok = has_scope_[0] ? SeekEdge(scope_[0], !tag_->descending()) : tag_->Top(cur_);
    return Answer(ok);
  }

  rdd::Result<uint32_t> TagLast() {
    bool ok = has_scope_[1] ? SeekEdge(scope_[1], tag_->descending()) : tag_->Bottom(cur_);
    return Answer(ok);
  }

  // The cursor's key comes before the first key of the order's scope (the top scope, or the
  // bottom one while reversed).
  bool BeforeFirst(const Cursor& c) const { return reversed_ ? AfterBottom(c) : BeforeTop(c); }

  // The first key in order at or after `v` (toward the order's end when
  // `low_end`, i.e. from the low side of storage).
  bool SeekEdge(const std::vector<uint8_t>& v, bool low_end) {
    return low_end ? tag_->SeekFirst(v.data(), v.size(), cur_)
                   : tag_->SeekLast(v.data(), v.size(), cur_);
  }

  // The cursor's key comes before the top scope, or after the bottom scope, in order.
  bool BeforeTop(const Cursor& c) const {
    if (!c.valid || !has_scope_[0]) return false;
    int r = tag_->Compare(scope_[0].data(), scope_[0].size(), c.key.data());
    return tag_->descending() ? r < 0 : r > 0;
  }
  bool AfterBottom(const Cursor& c) const {
    if (!c.valid || !has_scope_[1]) return false;
    int r = tag_->Compare(scope_[1].data(), scope_[1].size(), c.key.data());
    return tag_->descending() ? r > 0 : r < 0;
  }
  bool InScope(const Cursor& c) const { return c.valid && !BeforeTop(c) && !AfterBottom(c); }

  rdd::Result<uint32_t> Answer(bool ok) {
    if (!tag_->error().ok()) return Fail(tag_->error());
    return ok && InScope(cur_) ? cur_.rec : 0u;
  }

  // One step in the order's direction (forward) or against it.
  uint32_t NextFromCursor(bool forward) {
    if (!tag_->Skip(cur_, forward != reversed_)) return 0;
    return InScope(cur_) ? cur_.rec : 0;
  }

  // Puts the cursor on recno's entry; when the record has no entry (FOR or a
  // changed key) the cursor stands where its key would be.
  rdd::DbStatus PositionAt(uint32_t recno, bool* exact) {
    *exact = false;
    if (cur_.valid && cur_.rec == recno && cur_.generation == bag_->generation()) {
      *exact = true;
      return {};
    }
    RILO_DB_RETURN_IF_ERROR(EvalKey());
    *exact = tag_->SeekEntry(key_buf_.data(), recno, cur_);
    if (!tag_->error().ok()) return Fail(tag_->error());
    if (!*exact) {
      std::memcpy(cur_.key.data(), key_buf_.data(), key_buf_.size());
      cur_.rec = recno;
      cur_.generation = 0;  // re-found (inexactly) by the next step
      cur_.valid = true;
    }
    return {};
  }

  rdd::Result<uint32_t> Step(uint32_t recno, bool forward) {
    bool exact;
    RILO_DB_RETURN_IF_ERROR(PositionAt(recno, &exact));
    if (!exact && Format::kSkipFromAbsentEnds) return uint32_t(0);
    // Forward from a record before the scope enters the scope at its first key.
    if (forward && BeforeFirst(cur_)) return First();
    uint32_t r = NextFromCursor(forward);
    if (!tag_->error().ok()) return Fail(tag_->error());
    return r;
  }

  TagOrderBag<Format>* bag_;
  Tag* tag_;
  rdd::OrderDesc desc_;
  std::unique_ptr<ntx::OrderExpr> key_;
  std::unique_ptr<ntx::OrderExpr> cond_;
  Cursor cur_;
  std::vector<uint8_t> key_buf_;
  std::vector<uint8_t> scope_[2];
  bool has_scope_[2] = {false, false};
  Value scope_value_[2];  // the scopes as they were set
  bool reversed_ = false;  // run-time direction opposite to the tag's
  std::vector<uint8_t> captured_;
  bool captured_for_ = false;
  rdd::PreparedKey prepared_;
  bool captured_valid_ = false;
};

template <class Format>
class TagOrderBag final : public rdd::OrderBag {
  using Bag = typename Format::Bag;
  using Tag = typename Format::Tag;

 public:
  static rdd::Result<std::unique_ptr<rdd::OrderBag>> Open(const rdd::OrderContext& ctx,
                                                          std::string_view file, bool exclusive) {
    std::unique_ptr<TagOrderBag> b(new TagOrderBag(ctx, std::string(file)));
    IxStatus st = Format::Open(b->file_, Format::MakeOptions(ctx, exclusive), &b->bag_);
    if (!st.ok()) return b->OpenError(st, rdd::kEdbfOpenIndex);
    RILO_DB_RETURN_IF_ERROR(b->BindAll());
    return std::unique_ptr<rdd::OrderBag>(std::move(b));
  }

  static rdd::Result<std::unique_ptr<rdd::OrderBag>> Create(const rdd::OrderContext& ctx,
                                                            const rdd::OrderCreateInfo& info) {
    if (std::filesystem::exists(info.bag_file)) return Open(ctx, info.bag_file, info.exclusive);
    std::unique_ptr<TagOrderBag> b(new TagOrderBag(ctx, info.bag_file));
    IxStatus st = Format::Create(b->file_, Format::MakeOptions(ctx, info.exclusive), &b->bag_);
    if (!st.ok()) return b->OpenError(st, rdd::kEdbfCreateIndex);
    b->temporary_ = info.temporary;
    return std::unique_ptr<rdd::OrderBag>(std::move(b));
  }

  ~TagOrderBag() noexcept override { (void)Close(); }

  std::string_view FileName() const override { return file_; }
  size_t OrderCount() const override { return orders_.size(); }
  rdd::Order* OrderAt(size_t i) override { return i < orders_.size() ? orders_[i].get() : nullptr; }
  rdd::Order* FindOrder(std::string_view tag) override {
    Tag* t = bag_ ? bag_->FindTag(tag) : nullptr;
    for (auto& o : orders_)
      if (o->tag() == t) return o.get();
    return nullptr;
  }

  rdd::Result<rdd::Order*> CreateOrder(const rdd::OrderCreateInfo& info) override {
    ntx::OrderExprFactory factory = ntx::GetOrderExprFactory();
    if (!factory) return Error(rdd::kEgUnsupported, rdd::kEdbfUnsupported);
    if (ctx_.read_only) return Error(rdd::kEgReadonly, rdd::kEdbfReadonly);
    rdd::WorkArea& area = *ctx_.area;
    // The records come first: the walk may read other orders (of this bag too),
    // which must not happen under the bag's write lock.
    std::vector<uint32_t> walk;
    RILO_DB_RETURN_IF_ERROR(rdd::CollectBuildRecords(area, info, area.RecNo(), &walk));
    // The key's type and length come from its value on the phantom record.
    auto count = area.RecCount();
    if (!count.ok()) return count.take_status();
    RILO_DB_RETURN_IF_ERROR(area.GoTo(*count + 1));
    rdd::DbStatus err;
    auto key = factory(area, info.key_expr, &err);
    if (!key) return err.ok() ? Error(rdd::kEgArg, rdd::kEdbfInvalidKey) : std::move(err);
    std::unique_ptr<ntx::OrderExpr> cond;
    if (!info.for_expr.empty()) {
      cond = factory(area, info.for_expr, &err);
      if (!cond) return err.ok() ? Error(rdd::kEgArg, rdd::kEdbfInvalidKey) : std::move(err);
    }
    Value v;
    RILO_DB_RETURN_IF_ERROR(key->Eval(area, &v));
    typename Format::Spec tag_def;
    if (!KeyShapeOf(v, Format::kMaxKey, &tag_def.key_type, &tag_def.key_len))
      return Error(rdd::kEgDataWidth, rdd::kEdbfDataWidth);
    tag_def.name = info.tag.empty() ? BaseName() : info.tag;
    tag_def.key_expr = info.key_expr;
    tag_def.for_expr = info.for_expr;
    tag_def.unique = info.unique;
    tag_def.descending = info.descending;
    tag_def.custom = info.custom;
    RILO_DB_RETURN_IF_ERROR(LockWrite());
    Tag* t = nullptr;
    IxStatus st = bag_->AddTag(tag_def, &t);
    rdd::DbStatus result = st.ok() ? rdd::DbStatus() : Error(st);
    TagOrder<Format>* made = nullptr;
    if (result.ok()) {
      DropStale();
      // The order list follows the bag's tags: a re-created tag stands where the bag put it.
      size_t at = 0;
      while (at < bag_->tag_count() && bag_->tag(at) != t) ++at;
      at = std::min(at, orders_.size());
      made = orders_
                 .insert(orders_.begin() + static_cast<std::ptrdiff_t>(at),
                         std::make_unique<TagOrder<Format>>(this, t, std::move(key), std::move(cond)))
                 ->get();
      result = made->Build(&walk);
      if (!result.ok()) {
        // A tag whose build failed (a key or condition raising an error) holds only some
        // keys: it leaves the bag again rather than stand there half made.
        (void)bag_->DropTag(tag_def.name);
        DropStale();
        made = nullptr;
      }
    }
    rdd::DbStatus un = UnlockWrite();
    if (!result.ok()) return result;
    if (!un.ok()) return un;
    return static_cast<rdd::Order*>(made);
  }

  rdd::DbStatus DeleteOrder(std::string_view tag) override {
    if (ctx_.read_only) return Error(rdd::kEgReadonly, rdd::kEdbfReadonly);
    RILO_DB_RETURN_IF_ERROR(LockWrite());
    IxStatus st = bag_->DropTag(tag);
    DropStale();
    rdd::DbStatus un = UnlockWrite();
    if (!st.ok()) return Error(st);
    return un;
  }

  rdd::DbStatus LockRead() override { return Check(bag_->LockRead()); }
  rdd::DbStatus UnlockRead() override { return Check(bag_->UnlockRead()); }
  rdd::DbStatus LockWrite() override { return Check(bag_->LockWrite()); }
  rdd::DbStatus UnlockWrite() override { return Check(bag_->UnlockWrite()); }
  rdd::DbStatus Flush() override {
    return Format::Flush(*bag_) ? rdd::DbStatus() : Error(rdd::kEgWrite, rdd::kEdbfWrite);
  }

  rdd::DbStatus Zap() override {
    RILO_DB_RETURN_IF_ERROR(LockWrite());
    rdd::DbStatus r;
    for (auto& o : orders_) {
      r = Check(o->tag()->Build({}, {}));
      if (!r.ok()) break;
    }
    rdd::DbStatus un = UnlockWrite();
    return r.ok() ? un : r;
  }

  rdd::DbStatus Reindex() override {
    RILO_DB_RETURN_IF_ERROR(LockWrite());
    rdd::DbStatus r;
    for (auto& o : orders_) {
      r = o->Build();
      if (!r.ok()) break;
    }
    rdd::DbStatus un = UnlockWrite();
    return r.ok() ? un : r;
  }

  rdd::DbStatus Close() override {
    orders_.clear();
    if (!bag_) return {};
    IxStatus st = bag_->Close();
    bag_.reset();
    if (temporary_) {
      std::error_code ec;
      std::filesystem::remove(file_, ec);
    }
    return Check(st);
  }

  // ---- For the orders
  rdd::WorkArea& area() { return *ctx_.area; }
  const rdd::OrderContext& context() const { return ctx_; }
  uint64_t generation() const { return bag_->generation(); }
  std::string BaseName() const { return std::filesystem::path(file_).stem().string(); }
  // Ignore-case tags store and seek their keys upper-cased with the table's
  // codepage.
  void Prepare(std::vector<uint8_t>& key, bool ignore_case) const {
    if (ignore_case) codepage_->ToUpper(key.data(), key.data(), key.size());
  }
  rdd::DbStatus Error(const IxStatus& st) const { return ToDbStatus(st, ctx_.driver, file_); }
  rdd::DbStatus Error(uint16_t gen, uint16_t sub) const {
    return rdd::DbStatus::Make(gen, sub, ctx_.driver, file_);
  }

 private:
  TagOrderBag(const rdd::OrderContext& ctx, std::string file) : ctx_(ctx), file_(std::move(file)) {}
  rdd::DbStatus Check(const IxStatus& st) const { return st.ok() ? rdd::DbStatus() : Error(st); }
  rdd::DbStatus OpenError(const IxStatus& st, uint16_t sub) const {
    rdd::DbStatus e = Error(st);
    if (st.code() == IxCode::kIo) e.error().sub_code = sub;
    return e;
  }

  // One order per tag, with its expressions compiled for the area.
  rdd::DbStatus BindAll() {
    ntx::OrderExprFactory factory = ntx::GetOrderExprFactory();
    if (!factory) return Error(rdd::kEgUnsupported, rdd::kEdbfUnsupported);
    for (size_t i = 0; i < bag_->tag_count(); ++i) {
      Tag* t = bag_->tag(i);
      rdd::DbStatus err;
      auto key = factory(*ctx_.area, t->key_expr(), &err);
      if (!key) return err.ok() ? Error(rdd::kEgCorruption, rdd::kEdbfCorrupt) : std::move(err);
      std::unique_ptr<ntx::OrderExpr> cond;
      if (!t->for_expr().empty()) {
        cond = factory(*ctx_.area, t->for_expr(), &err);
        if (!cond) return err.ok() ? Error(rdd::kEgCorruption, rdd::kEdbfCorrupt) : std::move(err);
      }
      Value v;
      RILO_DB_RETURN_IF_ERROR(key->Eval(*ctx_.area, &v));
      KeyType type;
      unsigned len;
      if (!KeyShapeOf(v, Format::kMaxKey, &type, &len))
        return Error(rdd::kEgCorruption, rdd::kEdbfCorrupt);
      Format::Ready(t, type);
      orders_.push_back(
          std::make_unique<TagOrder<Format>>(this, t, std::move(key), std::move(cond)));
    }
    return {};
  }

  // Drops orders whose tags left the bag (dropped or replaced).
  void DropStale() {
    std::vector<std::unique_ptr<TagOrder<Format>>> kept;
    for (auto& o : orders_) {
      bool live = false;
      for (size_t i = 0; i < bag_->tag_count(); ++i) live = live || bag_->tag(i) == o->tag();
      if (live) kept.push_back(std::move(o));
    }
    orders_ = std::move(kept);
  }

  rdd::OrderContext ctx_;
  std::string file_;
  const cdp::Codepage* codepage_;
  std::unique_ptr<Bag> bag_;
  std::vector<std::unique_ptr<TagOrder<Format>>> orders_;
  bool temporary_ = false;
};

}  // namespace rilo::runtime::index

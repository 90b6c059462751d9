// NTX orders on a work area: key evaluation, navigation inside scopes, key maintenance,
// building, and the "ntx" index format entry.

#include "runtime/rdd/ntx/ntx_order.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "runtime/item/date_format.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/cdx/order_seek.h"
#include "runtime/rdd/index_lock_bytes.h"
#include "runtime/rdd/ntx/ntx_key.h"
#include "runtime/rdd/order_build.h"
#include "runtime/rdd/work_area.h"

namespace rilo::runtime::ntx {

using rdd::DbStatus;
using rdd::Result;

IndexLockRange IndexLockRangeFor(rdd::LockScheme scheme) {
  const rdd::IndexLockBytes b = rdd::IndexLockBytesFor(scheme);
  return {b.base, b.pool};
}

// ---- Keys and values

DbStatus KeyFromValue(const Value& v, char type, uint16_t size, uint16_t dec, bool partial,
                      std::vector<uint8_t>* out) {
  auto bad = [] { return DbStatus::Make(rdd::kEgDataType, rdd::kEdbfDataType, "DBFNTX"); };
  switch (type) {
    case 'C': {
      if (!v.IsString()) return bad();
      std::string_view s = v.Str();
      // A partial value keeps its own length without padding, and callers pass that length on to
      // the tree's compare: "SM" for a 10-byte key stays two bytes. Keys meant for storage are
      // padded to the full size instead. The other types ignore partial.
      if (partial) {
        // Seek values and scopes longer than the key compare by the key's length.
        if (s.size() > size) s = s.substr(0, size);
        out->assign(s.begin(), s.end());
      } else {
        out->resize(size);
        EncodeCharKey(s, size, out->data());
      }
      return {};
    }
    case 'N':
      if (!v.IsNumeric()) return bad();
      out->resize(size);
      EncodeNumericKey(v.AsNumber(), size, dec, out->data());
      return {};
    case 'D':
    case 'T': {
      if (!v.IsDateOrTime()) return bad();
      std::string s = item::Dtos(v.Julian());
      // Appends nine digits of time to the eight of the date: 47109250 ms is 13:05:09.250 and
      // gives "130509250".
      if (type == 'T') {
        int32_t ms = v.Millis();
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02d%02d%02d%03d", ms / 3600000, ms / 60000 % 60,
                      ms / 1000 % 60, ms % 1000);
        s += buf;
      }
      s.resize(type == 'T' ? 17 : 8, ' ');
      out->assign(s.begin(), s.end());
      if (out->size() > size) out->resize(size);
      return {};
    }
    case 'L':
      if (!v.IsLogical()) return bad();
      out->assign(1, v.AsLogical() ? 'T' : 'F');
      return {};
    default:
      return bad();
  }
}

Value ValueFromKey(const uint8_t* key, char type, uint16_t size, uint16_t dec) {
  std::string_view s(reinterpret_cast<const char*>(key), size);
  switch (type) {
    case 'N': {
      // Undoes the size computed by KeyShape: 8 bytes with 2 decimals leave 5 integer digits once
      // the point is taken off.
      int width = dec ? size - dec - 1 : size;
      return Value::Double(DecodeNumericKey(key, size), width, dec);
    }
    case 'D':
      return Value::Date(int32_t(item::Stod(s.substr(0, 8))));
    case 'L':
      return Value::Logical(size > 0 && key[0] == 'T');
    default:
      return Value::String(s);
  }
}

// Type letter, size and decimals of a key from its value on the ghost record.
DbStatus KeyShape(const Value& v, char* type, uint16_t* size, uint16_t* dec) {
  *dec = 0;
  if (v.IsString()) {
    *type = 'C';
    // The key size is taken from the value's length, so it must lie within 1 to kMaxKeySize, the
    // same range ParseHeader accepts when the file is opened again.
    if (v.StrLen() == 0 || v.StrLen() > kMaxKeySize) {
      return DbStatus::Make(rdd::kEgLimit, rdd::kEdbfInvalidKey, "DBFNTX");
    }
    *size = uint16_t(v.StrLen());
  } else if (v.IsNumeric()) {
    *type = 'N';
    // The width counts integer digits, so decimals and the point are added to it: width 5 with 2
    // decimals makes an 8-byte key. A value without a width is given 10.
    int width = v.width() > 0 ? v.width() : 10;
    *dec = uint16_t(v.decimals());
    *size = uint16_t(width + (*dec ? *dec + 1 : 0));
  } else if (v.IsDate()) {
    *type = 'D';
    *size = 8;
  } else if (v.IsTimestamp()) {
    *type = 'T';
    *size = 17;
  } else if (v.IsLogical()) {
    *type = 'L';
    *size = 1;
  } else {
    return DbStatus::Make(rdd::kEgDataType, rdd::kEdbfInvalidKey, "DBFNTX");
  }
  return {};
}

// Drops the directory before looking for the dot, so a dot in a directory name does no harm.
// "/data/customers_all.ntx" gives "CUSTOMERS_", cut to the ten characters a tag name may have.
std::string UpperBaseName(std::string_view file) {
  size_t slash = file.find_last_of("/\\:");
  std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  std::string out(base.substr(0, kTagNameMax));
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  return out;
}

// Folds ASCII letters only, independent of the locale; other bytes must match exactly.
bool SameTag(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}

// ---- Order

NtxOrder::NtxOrder(NtxBag* bag, std::unique_ptr<NtxTree> tree, rdd::OrderDesc desc,
                   std::unique_ptr<OrderExpr> key, std::unique_ptr<OrderExpr> cond)
    : bag_(bag),
      tree_(std::move(tree)),
      desc_(std::move(desc)),
      key_(std::move(key)),
      cond_(std::move(cond)) {}

// Only the code decides the error raised; I/O failures and codes without a case of their own are
// reported as write errors.
DbStatus NtxOrder::Fail(const NtxStatus& s) const {
  switch (s.code()) {
    case NtxCode::kCorrupt:
      return bag_->Error(rdd::kEgCorruption, rdd::kEdbfCorrupt);
    case NtxCode::kLocked:
      return bag_->Error(rdd::kEgLock, rdd::kEdbfLock, 33);
    case NtxCode::kInvalid:
      return bag_->Error(rdd::kEgCreate, rdd::kEdbfCreateIndex);
    default:
      return bag_->Error(rdd::kEgWrite, rdd::kEdbfWrite);
  }
}

// Returns from the enclosing function through Fail, so it works only in NtxOrder members whose
// return type accepts a DbStatus. The do/while makes it a single statement, which the unbraced if
// and loop bodies below rely on.
#define NTX_TRY(expr)                                                 \
  do {                                                                \
    if (NtxStatus ntx_s_ = (expr); !ntx_s_.ok()) return Fail(ntx_s_); \
  } while (0)

// Evaluates against the record the work area stands on, so callers must position the area first.
// The key lands in key_buf_, a scratch buffer that the next evaluation overwrites. It is built
// even when the FOR condition fails, and a condition that yields something other than a logical
// counts as false.
DbStatus NtxOrder::EvalCurrent(bool* for_ok) {
  *for_ok = true;
  if (cond_) {
    Value c;
    RILO_DB_RETURN_IF_ERROR(cond_->Eval(bag_->area(), &c));
    *for_ok = c.IsLogical() && c.AsLogical();
  }
  Value k;
  RILO_DB_RETURN_IF_ERROR(key_->Eval(bag_->area(), &k));
  return KeyFromValue(k, desc_.key_type, desc_.key_size, desc_.key_dec, false, &key_buf_);
}

// Scope tests work in the tree's own key order, whatever direction the order is walked in:
// scope_[0] is the low end of the tree and scope_[1] the high end.
bool NtxOrder::AboveTop(const uint8_t* key) const {
  const auto& t = scope_[0];
  return has_scope_[0] && tree_->Compare(t.data(), t.size(), key) > 0;
}

bool NtxOrder::BelowBottom(const uint8_t* key) const {
  const auto& b = scope_[1];
  return has_scope_[1] && tree_->Compare(b.data(), b.size(), key) < 0;
}

// Turns the tree position into the answer of a move: the record number, or 0 when the tree is off
// its ends or outside a scope. Validity is tested first because the key may be read only at an
// entry.
uint32_t NtxOrder::InScope() const {
  if (!tree_->Valid() || AboveTop(tree_->Key()) || BelowBottom(tree_->Key())) return 0;
  return tree_->Recno();
}

Result<uint32_t> NtxOrder::First() { return reversed_ ? TreeLast() : TreeFirst(); }
Result<uint32_t> NtxOrder::Last() { return reversed_ ? TreeFirst() : TreeLast(); }

// reversed_ is relative to how the tree is stored, so a tree built descending and asked for
// descending is walked forwards. The file is not changed.
DbStatus NtxOrder::SetDescending(bool descending) {
  reversed_ = descending != tree_->header().descending;
  desc_.descending = descending;
  return {};
}

// Before the first key in walking direction, which for a reversed order means past the bottom
// scope.
bool NtxOrder::BeforeFirst(const uint8_t* key) const { return reversed_ ? BelowBottom(key) : AboveTop(key); }

// The two flags cancel out: backward on a reversed order is Next in the tree, as is forward on a
// normal one.
NtxStatus NtxOrder::Step(bool forward) { return forward != reversed_ ? tree_->Next() : tree_->Prev(); }

// The seek result is not needed: InScope rejects a landing place that lies past the bottom scope
// or the end of the tree.
Result<uint32_t> NtxOrder::TreeFirst() {
  if (has_scope_[0]) {
    bool found;
    NTX_TRY(tree_->Seek(scope_[0].data(), scope_[0].size(), false, &found));
  } else {
    NTX_TRY(tree_->GoTop());
  }
  return InScope();
}

Result<uint32_t> NtxOrder::TreeLast() {
  if (has_scope_[1]) {
    bool found;
    NTX_TRY(tree_->Seek(scope_[1].data(), scope_[1].size(), true, &found));
    // Without a match the seek stops on the following key, so the last scoped key is one step
    // back. With keys A and C and a bottom scope of B it stops on C, and Prev gives A. If it ran
    // off the end, the tree's last key is the nearest one below.
    if (!found) {
      if (tree_->Valid()) {
        NTX_TRY(tree_->Prev());
      } else {
        NTX_TRY(tree_->GoBottom());
      }
    }
  } else {
    NTX_TRY(tree_->GoBottom());
  }
  return InScope();
}

// Puts the tree on recno's entry. If the tree is already there, no expression is evaluated;
// otherwise the key comes from the area's current record, which must be recno. When there is no
// such entry, exact stays false and the tree is left where the key would be, which SkipUnique
// uses.
DbStatus NtxOrder::PositionAt(uint32_t recno, bool* exact) {
  *exact = false;
  if (tree_->Valid() && tree_->Recno() == recno) {
    *exact = true;
    return {};
  }
  bool for_ok;
  RILO_DB_RETURN_IF_ERROR(EvalCurrent(&for_ok));
  NTX_TRY(tree_->Locate(key_buf_.data(), recno, exact));
  if (!*exact) {
    bool found;
    NTX_TRY(tree_->Seek(key_buf_.data(), key_buf_.size(), false, &found));
  }
  return {};
}

Result<uint32_t> NtxOrder::Next(uint32_t recno) {
  bool exact;
  RILO_DB_RETURN_IF_ERROR(PositionAt(recno, &exact));
  // From a record without an entry (its FOR condition leaves it out) the walk ends.
  if (!exact) return uint32_t{0};
  // Forward from a record before the scope enters the scope at its first key.
  if (tree_->Valid() && BeforeFirst(tree_->Key())) return First();
  NTX_TRY(Step(true));
  return InScope();
}

Result<uint32_t> NtxOrder::Prev(uint32_t recno) {
  bool exact;
  RILO_DB_RETURN_IF_ERROR(PositionAt(recno, &exact));
  if (!exact) return uint32_t{0};
  NTX_TRY(Step(false));
  return InScope();
}

// Steps the tree from recno's entry (where the last move left it) and puts it back.
size_t NtxOrder::Upcoming(uint32_t recno, bool forward, std::span<uint32_t> out) {
  if (!tree_->Valid() || tree_->Recno() != recno) return 0;
  const NtxTree::Mark mark = tree_->Save();
  size_t n = 0;
  bool failed = false;
  while (n < out.size()) {
    if (!Step(forward).ok()) {
      failed = true;
      break;
    }
    // The end of the tree and the edge of a scope both end the run.
    const uint32_t r = tree_->Valid() ? InScope() : 0;
    if (r == 0) break;
    out[n++] = r;
  }
  tree_->Restore(mark);
  // After a failed step the count is 0 even though out may already hold numbers, so callers must
  // go by the count.
  return failed ? 0 : n;
}

// Moves to the nearest entry with a different key. With keys A A B, going forward from the first A
// passes both and lands on B.
Result<uint32_t> NtxOrder::SkipUnique(uint32_t recno, int dir) {
  bool exact;
  RILO_DB_RETURN_IF_ERROR(PositionAt(recno, &exact));
  // Past the end there is nothing ahead, while a backward move starts from the tree's last key.
  if (!tree_->Valid()) {
    if (dir > 0 || exact) return uint32_t{0};
    NTX_TRY(tree_->GoBottom());
  }
  const uint16_t ks = desc_.key_size;
  // A copy is needed because the loop moves the tree while it compares against this key.
  std::vector<uint8_t> group(tree_->Key(), tree_->Key() + ks);
  auto step = [&] { return Step(dir > 0); };
  // Going forward from a record without an entry, the tree already stands on the following key, so
  // stepping would lose it.
  if (exact || dir < 0) {
    // Leave the current key's group.
    while (tree_->Valid() && tree_->Compare(group.data(), ks, tree_->Key()) == 0) NTX_TRY(step());
  }
  return InScope();
}

Result<rdd::SeekResult> NtxOrder::Seek(const Value& key, bool /*soft_seek*/, bool find_last) {
  std::vector<uint8_t> v;
  RILO_DB_RETURN_IF_ERROR(
      KeyFromValue(key, desc_.key_type, desc_.key_size, desc_.key_dec, index::SeekMatchesPrefix(), &v));
  bool found = false;
  // Reversed, the first match is the tree's last one, and a missing key lands on the key the
  // tree has before where it would be.
  NTX_TRY(tree_->Seek(v.data(), v.size(), find_last != reversed_, &found));
  if (reversed_ && !found) NTX_TRY(tree_->Valid() ? tree_->Prev() : tree_->GoBottom());
  // Inside the scopes only: a value before the scope lands on the first scoped key.
  if (tree_->Valid() && BeforeFirst(tree_->Key())) {
    auto first = First();
    if (!first.ok()) return first.take_status();
    // The earlier found belongs to the place the seek landed on, so the match is worked out again
    // for the first scoped key.
    return rdd::SeekResult{*first, *first != 0 && tree_->Compare(v.data(), v.size(), tree_->Key()) == 0};
  }
  uint32_t r = InScope();
  // A match outside the scopes counts as not found. When found is false, the record landed on is
  // still returned.
  return rdd::SeekResult{r, found && r != 0};
}

// Compares with the key of the area's current record without moving the tree; the FOR result is
// ignored.
Result<bool> NtxOrder::KeyMatches(const Value& key) {
  std::vector<uint8_t> v;
  RILO_DB_RETURN_IF_ERROR(
      KeyFromValue(key, desc_.key_type, desc_.key_size, desc_.key_dec, index::SeekMatchesPrefix(), &v));
  bool for_ok;
  RILO_DB_RETURN_IF_ERROR(EvalCurrent(&for_ok));
  return tree_->Compare(v.data(), v.size(), key_buf_.data()) == 0;
}

DbStatus NtxOrder::CurrentKey(Value* out) {
  bool for_ok;
  RILO_DB_RETURN_IF_ERROR(EvalCurrent(&for_ok));
  *out = ValueFromKey(key_buf_.data(), desc_.key_type, desc_.key_size, desc_.key_dec);
  return {};
}

Result<uint32_t> NtxOrder::KeyCount() {
  if (!has_scope_[0] && !has_scope_[1]) {
    uint64_t n = 0;
    NTX_TRY(tree_->CountKeys(&n));
    return uint32_t(n);
  }
  // Inside the scopes: the distance between the first and the last scoped key.
  auto first = TreeFirst();
  if (!first.ok()) return first.take_status();
  if (*first == 0) return uint32_t{0};
  uint64_t p1 = 0, p2 = 0;
  // Uses TreeFirst and TreeLast rather than First and Last, so p1 is the lower position for a
  // reversed order too. Positions 4 and 9 give 9 - 4 + 1 = 6 keys. The tree is left on the last
  // scoped key.
  NTX_TRY(tree_->Position(&p1));
  auto last = TreeLast();
  if (!last.ok()) return last.take_status();
  if (*last == 0) return uint32_t{0};
  NTX_TRY(tree_->Position(&p2));
  return p2 >= p1 ? uint32_t(p2 - p1 + 1) : uint32_t{0};
}

Result<uint32_t> NtxOrder::KeyPosition(uint32_t recno) {
  bool for_ok;
  RILO_DB_RETURN_IF_ERROR(EvalCurrent(&for_ok));
  bool found;
  NTX_TRY(tree_->Locate(key_buf_.data(), recno, &found));
  if (!found || InScope() == 0) return uint32_t{0};
  // Positions count from 1, so without a top scope first_pos = 1 leaves pos unchanged.
  uint64_t pos = 0, first_pos = 1;
  NTX_TRY(tree_->Position(&pos));
  if (has_scope_[0]) {
    // TreeFirst moves the tree, so the key is copied first and then used to return to recno's
    // entry.
    std::vector<uint8_t> here(tree_->Key(), tree_->Key() + desc_.key_size);
    auto first = TreeFirst();
    if (!first.ok()) return first.take_status();
    NTX_TRY(tree_->Position(&first_pos));
    NTX_TRY(tree_->Locate(here.data(), recno, &found));
  }
  const uint32_t in_tree = uint32_t(pos - first_pos + 1);
  if (!reversed_) return in_tree;
  auto count = KeyCount();
  if (!count.ok()) return count.take_status();
  // Counts from the other end for a reversed order: the third of 10 keys in the tree is number 10
  // - 3 + 1 = 8.
  return *count - in_tree + 1;
}

// Walks from the first key one entry at a time, so the cost grows with the position. A position
// past the last scoped key gives 0.
Result<uint32_t> NtxOrder::AtPosition(uint32_t position) {
  if (position == 0) return uint32_t{0};
  auto r = First();
  if (!r.ok()) return r.take_status();
  for (uint32_t i = 1; i < position && InScope() != 0; ++i) NTX_TRY(Step(true));
  return InScope();
}

DbStatus NtxOrder::SetScope(rdd::ScopeSide side, const Value* value) {
  int i = side == rdd::ScopeSide::kTop ? 0 : 1;
  if (value == nullptr || value->IsNil()) {
    has_scope_[i] = false;
    scope_[i].clear();
    scope_value_[i] = Value();
    return {};
  }
  // A value of the wrong type is refused before scope_ is written, so the previous scope stays in
  // force. Scopes are always built as partial keys, whatever the seek setting.
  RILO_DB_RETURN_IF_ERROR(
      KeyFromValue(*value, desc_.key_type, desc_.key_size, desc_.key_dec, true, &scope_[i]));
  has_scope_[i] = true;
  scope_value_[i] = *value;
  scope_value_[i].MakeOwned();
  return {};
}

// Must run while the record still holds its old values, since UpdateKey deletes the entry under
// the key saved here. The record number is not kept, so the following UpdateKey has to be for the
// same record. Clearing captured_valid_ first means a failed evaluation leaves no stale key
// behind.
DbStatus NtxOrder::CaptureKey(uint32_t /*recno*/) {
  prepared_.Drop();
  captured_valid_ = false;
  if (desc_.custom) return {};
  RILO_DB_RETURN_IF_ERROR(EvalCurrent(&captured_for_));
  captured_ = key_buf_;
  captured_valid_ = true;
  return {};
}

// Evaluates the new key ahead of time and files it under recno, so that UpdateKey can take it
// instead of evaluating again. It must therefore follow CaptureKey, which drops a prepared key.
DbStatus NtxOrder::PrepareKey(uint32_t recno) {
  prepared_.Drop();
  if (desc_.custom) return {};
  bool for_ok;
  RILO_DB_RETURN_IF_ERROR(EvalCurrent(&for_ok));
  prepared_.Keep(recno, key_buf_, for_ok);
  return {};
}

DbStatus NtxOrder::UpdateKey(uint32_t recno, bool appended) {
  if (desc_.custom) return {};
  bool for_ok;
  if (!prepared_.Take(recno, &key_buf_, &for_ok)) RILO_DB_RETURN_IF_ERROR(EvalCurrent(&for_ok));
  // An appended record has no earlier entry, so nothing captured may be deleted for it.
  const bool had = !appended && captured_valid_;
  // When neither the key nor the FOR result changed, the tree is left alone.
  if (had && captured_for_ == for_ok && captured_ == key_buf_) {
    captured_valid_ = false;
    return {};
  }
  // The old and new FOR results decide separately: a record leaving the condition is only deleted,
  // one entering it is only inserted, and one that stays in under another key gets both.
  if (had && captured_for_) NTX_TRY(tree_->Delete(captured_.data(), recno));
  if (for_ok) NTX_TRY(tree_->Insert(key_buf_.data(), recno));
  captured_valid_ = false;
  return {};
}

// Without a key value the order's own expression is evaluated on the current record; its FOR
// result is dropped, so it does not stop a key added by hand.
DbStatus NtxOrder::HandKey(const Value* key) {
  if (!key || key->IsNil()) {
    bool for_ok;
    return EvalCurrent(&for_ok);
  }
  return KeyFromValue(*key, desc_.key_type, desc_.key_size, desc_.key_dec, false, &key_buf_);
}

DbStatus NtxOrder::AddKey(uint32_t recno, const Value* key) {
  if (!desc_.custom) return Unsupported();
  RILO_DB_RETURN_IF_ERROR(HandKey(key));
  bool found;
  NTX_TRY(tree_->Locate(key_buf_.data(), recno, &found));
  // Adding the same key and record again leaves the single entry in place.
  if (!found) NTX_TRY(tree_->Insert(key_buf_.data(), recno));
  return {};
}

DbStatus NtxOrder::DeleteKey(uint32_t recno, const Value* key) {
  if (!desc_.custom) return Unsupported();
  RILO_DB_RETURN_IF_ERROR(HandKey(key));
  NTX_TRY(tree_->Delete(key_buf_.data(), recno));
  return {};
}

DbStatus NtxOrder::CheckPages() {
  uint64_t n;
  NTX_TRY(tree_->Check(&n));
  return {};
}

DbStatus NtxOrder::Build(const std::vector<uint32_t>* recs) {
  rdd::WorkArea& area = bag_->area();
  std::vector<uint32_t> all;
  if (recs == nullptr) {
    RILO_DB_RETURN_IF_ERROR(rdd::CollectBuildRecords(area, {}, 0, &all));
    recs = &all;
  }
  const uint16_t ks = desc_.key_size;
  std::vector<uint8_t> keys;
  std::vector<uint32_t> recnos;
  // A custom order collects nothing here and is built empty; AddKey fills it later.
  if (!desc_.custom) {
    keys.reserve(recs->size() * ks);
    for (uint32_t r : *recs) {
      RILO_DB_RETURN_IF_ERROR(area.GoTo(r));
      bool for_ok;
      RILO_DB_RETURN_IF_ERROR(EvalCurrent(&for_ok));
      if (!for_ok) continue;
      // Keys lie back to back, with key i at i * ks, so each one must be exactly key_size bytes
      // long.
      keys.insert(keys.end(), key_buf_.begin(), key_buf_.end());
      recnos.push_back(r);
    }
  }
  // Sorts positions instead of moving key bytes. They are widened to size_t before multiplying
  // because 20 million keys of 256 bytes exceed 32 bits.
  std::vector<uint32_t> idx(recnos.size());
  std::iota(idx.begin(), idx.end(), 0u);
  // Tree order; equal keys keep record order.
  std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
    return tree_->Compare(&keys[size_t(a) * ks], ks, &keys[size_t(b) * ks]) < 0;
  });
  NTX_TRY(tree_->BeginBuild());
  const uint8_t* prev = nullptr;
  for (uint32_t i : idx) {
    const uint8_t* k = &keys[size_t(i) * ks];
    // Keeps the first of equal keys, which after the stable sort is the one earliest in recs: if
    // records 3 and 7 share a key in that order, only 3 is added. prev can point into keys because
    // that vector no longer grows.
    if (desc_.unique && prev != nullptr && tree_->Compare(k, ks, prev) == 0) continue;
    NTX_TRY(tree_->BuildAdd(k, recnos[i]));
    prev = k;
  }
  NTX_TRY(tree_->EndBuild());
  return {};
}

void RegisterNtxFormat() {
  // An expression factory installed before this call is kept; the language one is just the
  // default.
  if (GetOrderExprFactory() == nullptr) SetOrderExprFactory(&MakeLangOrderExpr);
  rdd::IndexFormat f;
  f.name = "ntx";
  f.extension = ".ntx";
  f.multi_tag = true;  // several tags per file: the compound form
  f.structural = false;
  f.open = &NtxBag::Open;
  f.create = &NtxBag::Create;
  rdd::RegisterIndexFormat(f);
}

}  // namespace rilo::runtime::ntx

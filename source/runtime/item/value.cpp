/*
 * Implements the storage side of the tagged item and the insertion-ordered hash built on it. The
 * storage tag, not the type, decides how a payload is copied, read and released: short strings sit
 * inside the item, longer owned ones in a malloc'd block with its own count, and containers behind
 * an intrusive count. Hash pairs live in two parallel vectors, and a map from canonical key bytes
 * to position serves lookups. Adding, removing and changing flags must keep all three in step.
 */
#include "runtime/item/value.h"

#include <cstdlib>
#include <new>
#include <unordered_map>

namespace rilo::runtime {

// A heap string: count, length, then the bytes (NUL-terminated for convenience).
struct StringRep {
  std::atomic<uint32_t> refs;
  size_t size;
  char data[1];

  // Header and bytes share one block. The extra byte is for the NUL, so n = 20 asks for 21 bytes
  // past the header. A null p leaves the bytes unset for the caller to fill.
  static StringRep* Make(const char* p, size_t n) {
    auto* r = static_cast<StringRep*>(std::malloc(offsetof(StringRep, data) + n + 1));
    if (!r) throw std::bad_alloc();
    new (&r->refs) std::atomic<uint32_t>(1);
    r->size = n;
    if (n && p) std::memcpy(r->data, p, n);
    r->data[n] = 0;
    return r;
  }
};

// Overwrites the payload without releasing the old one, so it may run only on an item that holds
// no reference. 16 bytes still fit inline, without a NUL; 17 go to the heap.
void Value::SetStringBytes(const char* p, size_t n, bool memo) {
  type_ = ValueType::kString;
  flags_ = memo ? kMemoFlag : 0;
  if (n <= kInlineCapacity) {
    storage_ = kInlineStorage;
    len_ = static_cast<uint8_t>(n);
    if (n) std::memcpy(u_.inl, p, n);
  } else {
    storage_ = kHeapStrStorage;
    u_.str = StringRep::Make(p, n);
  }
}

Value Value::String(std::string_view s) {
  Value v;
  v.SetStringBytes(s.data(), s.size(), false);
  return v;
}

Value Value::Memo(std::string_view s) {
  Value v;
  v.SetStringBytes(s.data(), s.size(), true);
  return v;
}

Value Value::NewString(size_t n, char** data) {
  Value v;
  v.type_ = ValueType::kString;
  if (n <= kInlineCapacity) {
    v.storage_ = kInlineStorage;
    v.len_ = static_cast<uint8_t>(n);
    *data = v.u_.inl;
  } else {
    v.storage_ = kHeapStrStorage;
    v.u_.str = StringRep::Make(nullptr, n);
    *data = v.u_.str->data;
  }
  return v;
}

std::string_view Value::Str() const noexcept {
  switch (storage_) {
    case kInlineStorage:
      return {u_.inl, len_};
    case kBorrowedStorage:
      return {u_.s.p, u_.s.n};
    case kHeapStrStorage:
      return {u_.str->data, u_.str->size};
    default:
      return {};
  }
}

void Value::MakeOwned() {
  if (type_ == ValueType::kString && storage_ == kBorrowedStorage) {
    // Pointer, length and memo flag are saved first because SetStringBytes overwrites the union
    // and the flags.
    const char* p = u_.s.p;
    size_t n = u_.s.n;
    bool memo = flags_ & kMemoFlag;
    SetStringBytes(p, n, memo);
  }
}

void Value::CopyFrom(const Value& o) noexcept {
  // The raw copy drops whatever this held, so the target must own nothing. Only counted payloads
  // need more work; a copy of a borrowed string still points into the same buffer.
  std::memcpy(static_cast<void*>(this), &o, sizeof(Value));
  if (storage_ == kRefStorage) {
    u_.ref->AddRef();
  } else if (storage_ == kHeapStrStorage) {
    u_.str->refs.fetch_add(1, std::memory_order_relaxed);
  }
}

void Value::ReleaseRef() noexcept {
  if (storage_ == kRefStorage) {
    u_.ref->Release();
  } else if (storage_ == kHeapStrStorage) {
    // Heap strings come from malloc and have no virtual destructor, so the last owner frees them
    // here rather than through Release.
    if (u_.str->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) std::free(u_.str);
  }
}

Value Value::NewArray(size_t count) {
  return FromArray(RefPtr<ArrayRep>::Adopt(new ArrayRep(count)));
}
Value Value::NewHash() { return FromHash(RefPtr<HashRep>::Adopt(new HashRep())); }

Value Value::FromArray(RefPtr<ArrayRep> a) noexcept {
  Value v;
  // Detach hands over the pointer's own reference, so the count stays unchanged. A null pointer
  // gives NIL.
  if (a) v.SetRef(ValueType::kArray, a.Detach());
  return v;
}
Value Value::FromHash(RefPtr<HashRep> h) noexcept {
  Value v;
  if (h) v.SetRef(ValueType::kHash, h.Detach());
  return v;
}
Value Value::FromBlock(RefPtr<BlockRep> b) noexcept {
  Value v;
  if (b) v.SetRef(ValueType::kBlock, b.Detach());
  return v;
}
Value Value::FromObject(RefPtr<ObjectRep> o) noexcept {
  Value v;
  if (o) v.SetRef(ValueType::kObject, o.Detach());
  return v;
}
Value Value::Symbol(std::string_view name) {
  return FromSymbol(RefPtr<SymbolRep>::Adopt(new SymbolRep(name)));
}
Value Value::FromSymbol(RefPtr<SymbolRep> s) noexcept {
  Value v;
  if (s) v.SetRef(ValueType::kSymbol, s.Detach());
  return v;
}

char Value::TypeLetter() const noexcept {
  switch (type_) {
    case ValueType::kNil:
      return 'U';
    case ValueType::kLogical:
      return 'L';
    case ValueType::kInteger:
    case ValueType::kDouble:
      return 'N';
    case ValueType::kString:
      return (flags_ & kMemoFlag) ? 'M' : 'C';
    case ValueType::kDate:
      return 'D';
    case ValueType::kTimestamp:
      return 'T';
    case ValueType::kArray:
      return 'A';
    case ValueType::kHash:
      return 'H';
    case ValueType::kBlock:
      return 'B';
    case ValueType::kSymbol:
      return 'S';
    case ValueType::kPointer:
      return 'P';
    case ValueType::kObject:
      return 'O';
  }
  return 'U';
}

// ---- HashRep -------------------------------------------------------------------------------

bool HashRep::IsValidKey(const Value& key) noexcept {
  switch (key.type()) {
    case ValueType::kString:
    case ValueType::kInteger:
    case ValueType::kDouble:
    case ValueType::kDate:
    case ValueType::kTimestamp:
    case ValueType::kPointer:
      return true;
    default:
      return false;
  }
}

// Canonical bytes of a key: numbers compare by value (1 and 1.0 are one key).
std::string HashRep::KeyOf(const Value& key) const {
  std::string k;
  switch (key.type()) {
    case ValueType::kString: {
      k.reserve(key.StrLen() + 1);
      // The leading letter keeps types apart: the string "1" and the number 1 never share a key.
      k.push_back('C');
      std::string_view s = key.Str();
      if (flags_ & kHashIgnoreCase) {
        // Folds ASCII letters only: "ab" becomes "CAB", while other bytes stay as they are.
        for (char c : s) k.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
      } else {
        k.append(s);
      }
      break;
    }
    case ValueType::kInteger:
    case ValueType::kDouble: {
      double d = key.AsNumber();
      if (d == 0) d = 0;  // one key for -0.0 and 0.0
      k.push_back('N');
      k.append(reinterpret_cast<const char*>(&d), sizeof d);
      break;
    }
    case ValueType::kDate:
    case ValueType::kTimestamp: {
      // Millis() is 0 for a date, so only the letter separates a date from a timestamp at midnight
      // of the same day.
      int32_t parts[2] = {key.Julian(), key.Millis()};
      k.push_back(key.IsDate() ? 'D' : 'T');
      k.append(reinterpret_cast<const char*>(parts), sizeof parts);
      break;
    }
    case ValueType::kPointer: {
      void* p = key.AsPointer();
      k.push_back('P');
      k.append(reinterpret_cast<const char*>(&p), sizeof p);
      break;
    }
    default:
      break;
  }
  return k;
}

void HashRep::Reindex() {
  index_.clear();
  // emplace keeps the first position when two keys become equal: with case ignored, "ab" at 0 and
  // "AB" at 1 both map to 0.
  for (uint32_t i = 0; i < keys_.size(); ++i) index_.emplace(KeyOf(keys_[i]), i);
}

long HashRep::IndexOf(const Value& key) const {
  // Unsupported types have empty canonical bytes and would all look alike, so they are turned away
  // before the lookup.
  if (!IsValidKey(key)) return -1;
  auto it = index_.find(KeyOf(key));
  return it == index_.end() ? -1 : static_cast<long>(it->second);
}

Value* HashRep::Find(const Value& key) {
  long i = IndexOf(key);
  return i < 0 ? nullptr : &values_[static_cast<size_t>(i)];
}

void HashRep::Set(const Value& key, Value value) {
  value.MakeOwned();
  std::string k = KeyOf(key);
  auto it = index_.find(k);
  if (it != index_.end()) {
    // Replacing keeps the pair's position and the key as first spelled.
    values_[it->second] = std::move(value);
    return;
  }
  Value owned_key = key;
  owned_key.MakeOwned();
  // The new position is the size before the push, so the index entry must be made first.
  index_.emplace(std::move(k), static_cast<uint32_t>(keys_.size()));
  keys_.push_back(std::move(owned_key));
  values_.push_back(std::move(value));
}

Value& HashRep::FindOrAdd(const Value& key) {
  long i = IndexOf(key);
  if (i >= 0) return values_[static_cast<size_t>(i)];
  // The key is missing here, so Set appends and back() is its slot. An array or hash default is
  // shared by the slots it fills, not cloned.
  Set(key, has_default_ ? default_ : Value());
  return values_.back();
}

bool HashRep::Remove(const Value& key) {
  long i = IndexOf(key);
  if (i < 0) return false;
  keys_.erase(keys_.begin() + i);
  values_.erase(values_.begin() + i);
  // Erasing shifts later pairs down: removing position 1 of 3 moves position 2 to 1. The stored
  // positions are therefore rebuilt, at a cost that grows with the size of the hash.
  Reindex();
  return true;
}

}  // namespace rilo::runtime

// Value: the tagged item every runtime layer passes around (NIL, logical, integer, double with
// width and decimals, string, date, timestamp, array, hash, code block, symbol, pointer, object).
// Owns: a reference on its array/hash/block/symbol/object/heap string (intrusive, atomic count).
// Borrows: nothing, except a string made by Value::BorrowString, which points into a buffer the
// caller keeps alive (a record buffer until the next move of its area); containers and memory
// variables copy such strings when they store them (MakeOwned).
// Threads: a Value is used by one thread at a time; counts are atomic so that values may move
// between threads. Arrays and hashes have reference semantics like the established runtime's:
// copying a Value shares the container. Recursive containers are not collected (they leak).
// Layer: item (may include base only).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rilo::runtime {

// ---- Types ---------------------------------------------------------------------------------

enum class ValueType : uint8_t {
  kNil = 0,
  kLogical,
  kInteger,    // 64-bit integer item; width is its display width, decimals 0
  kDouble,     // IEEE double; width counts the integer part only, decimals the fraction
  kString,     // binary-safe bytes; the memo flag marks values read from memo fields
  kDate,       // Julian day number, 0 = empty date
  kTimestamp,  // Julian day + milliseconds since midnight
  kArray,
  kHash,
  kBlock,
  kSymbol,
  kPointer,
  kObject,
};

// Base of every shared payload. The count starts at 1 for the creator.
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  virtual ~RefCounted() = default;

  void AddRef() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; deletes the object with the last one.
  void Release() const noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  uint32_t RefCount() const noexcept { return refs_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<uint32_t> refs_{1};
};

// Intrusive owning pointer for RefCounted objects.
template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  // Adopts a reference the caller already owns (a fresh `new T` has count 1).
  static RefPtr Adopt(T* p) noexcept {
    RefPtr r;
    r.p_ = p;
    return r;
  }
  // Takes a new reference on p.
  static RefPtr Share(T* p) noexcept {
    if (p) p->AddRef();
    return Adopt(p);
  }
  RefPtr(const RefPtr& o) noexcept : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  RefPtr(RefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  RefPtr& operator=(RefPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~RefPtr() {
    if (p_) p_->Release();
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T* Detach() noexcept { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

class ArrayRep;
class HashRep;
class BlockRep;
class SymbolRep;
class ObjectRep;
struct StringRep;

// ---- Value ---------------------------------------------------------------------------------

class Value {
 public:
  // Largest string kept inside the Value without a heap block.
  static constexpr size_t kInlineCapacity = 16;

  Value() noexcept { u_.i = 0; }
  Value(const Value& o) noexcept { CopyFrom(o); }
  Value(Value&& o) noexcept {
    std::memcpy(static_cast<void*>(this), &o, sizeof(Value));
    o.type_ = ValueType::kNil;
    o.storage_ = 0;
  }
  Value& operator=(const Value& o) noexcept {
    if (this != &o) {
      Value tmp(o);
      Swap(tmp);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Value tmp(std::move(o));
      Swap(tmp);
    }
    return *this;
  }
  ~Value() { Clear(); }

  // -- Constructors
  static Value Logical(bool b) noexcept;
  // An integer item; width 0 picks the default width of the value (10, or 20 out of range).
  static Value Integer(int64_t v, int width = 0) noexcept;
  // A double item; width 0 picks the default (10, or 20 out of range).
  static Value Double(double v, int width = 0, int decimals = 0) noexcept;
  static Value String(std::string_view s);
  static Value Memo(std::string_view s);
  // An owned string of n bytes whose contents the caller writes through *data before the
  // value is used or copied (saves building a std::string first).
  static Value NewString(size_t n, char** data);
  // A string that points into caller-owned storage (see the header comment).
  static Value BorrowString(std::string_view s) noexcept;
  static Value Date(int32_t julian) noexcept;
  static Value Timestamp(int32_t julian, int32_t millis) noexcept;
  static Value NewArray(size_t count = 0);
  static Value NewHash();
  static Value FromArray(RefPtr<ArrayRep> a) noexcept;
  static Value FromHash(RefPtr<HashRep> h) noexcept;
  static Value FromBlock(RefPtr<BlockRep> b) noexcept;
  static Value FromObject(RefPtr<ObjectRep> o) noexcept;
  static Value Symbol(std::string_view name);
  static Value FromSymbol(RefPtr<SymbolRep> s) noexcept;
  static Value Pointer(void* p) noexcept;

  // Default widths of the established runtime.
  static int DefaultIntWidth(int64_t v) noexcept {
    return (v < -999999999LL || v > 9999999999LL) ? 20 : 10;
  }
  static int DefaultDoubleWidth(double d) noexcept {
    return (d > 9999999999.0 || d < -999999999.0) ? 20 : 10;
  }

  // -- Type tests
  ValueType type() const noexcept { return type_; }
  bool IsNil() const noexcept { return type_ == ValueType::kNil; }
  bool IsLogical() const noexcept { return type_ == ValueType::kLogical; }
  bool IsInteger() const noexcept { return type_ == ValueType::kInteger; }
  bool IsDouble() const noexcept { return type_ == ValueType::kDouble; }
  bool IsNumeric() const noexcept {
    return type_ == ValueType::kInteger || type_ == ValueType::kDouble;
  }
  bool IsString() const noexcept { return type_ == ValueType::kString; }
  bool IsMemo() const noexcept { return type_ == ValueType::kString && (flags_ & kMemoFlag); }
  bool IsDate() const noexcept { return type_ == ValueType::kDate; }
  bool IsTimestamp() const noexcept { return type_ == ValueType::kTimestamp; }
  bool IsDateOrTime() const noexcept { return IsDate() || IsTimestamp(); }
  bool IsArray() const noexcept { return type_ == ValueType::kArray; }
  bool IsHash() const noexcept { return type_ == ValueType::kHash; }
  bool IsBlock() const noexcept { return type_ == ValueType::kBlock; }
  bool IsSymbol() const noexcept { return type_ == ValueType::kSymbol; }
  bool IsPointer() const noexcept { return type_ == ValueType::kPointer; }
  bool IsObject() const noexcept { return type_ == ValueType::kObject; }
  // The VALTYPE letter: U L N C M D T A H B S P O.
  char TypeLetter() const noexcept;

  // -- Accessors. Requires: the matching type (checked only in debug builds).
  bool AsLogical() const noexcept { return u_.b; }
  int64_t AsInteger() const noexcept { return u_.i; }
  double AsDoubleRaw() const noexcept { return u_.d; }
  // Integer or double as a double (0 for other types).
  double AsNumber() const noexcept {
    return type_ == ValueType::kInteger ? static_cast<double>(u_.i)
                                        : (type_ == ValueType::kDouble ? u_.d : 0.0);
  }
  int width() const noexcept { return width_; }
  int decimals() const noexcept { return dec_; }
  void SetWidth(int width, int decimals) noexcept {
    width_ = static_cast<uint16_t>(width);
    dec_ = static_cast<uint16_t>(decimals);
  }
  // The bytes of a string. Valid while this Value lives and is not modified (for a borrowed
  // string: while its buffer lives).
  std::string_view Str() const noexcept;
  size_t StrLen() const noexcept { return Str().size(); }
  int32_t Julian() const noexcept { return u_.t.julian; }
  int32_t Millis() const noexcept { return type_ == ValueType::kTimestamp ? u_.t.millis : 0; }
  ArrayRep& Array() const noexcept { return *reinterpret_cast<ArrayRep*>(u_.ref); }
  HashRep& Hash() const noexcept { return *reinterpret_cast<HashRep*>(u_.ref); }
  BlockRep* Block() const noexcept { return reinterpret_cast<BlockRep*>(u_.ref); }
  SymbolRep& Sym() const noexcept { return *reinterpret_cast<SymbolRep*>(u_.ref); }
  ObjectRep* Object() const noexcept { return reinterpret_cast<ObjectRep*>(u_.ref); }
  void* AsPointer() const noexcept { return u_.ptr; }
  // Identity of a reference value (array, hash, block, object), for == and serialization.
  const void* Identity() const noexcept { return u_.ref; }

  // Marks or unmarks a string as a memo value.
  void SetMemo(bool memo) noexcept {
    if (type_ == ValueType::kString) flags_ = memo ? (flags_ | kMemoFlag) : (flags_ & ~kMemoFlag);
  }
  // Turns a borrowed string into an owned one; no effect on other values.
  void MakeOwned();
  bool IsBorrowed() const noexcept {
    return type_ == ValueType::kString && storage_ == kBorrowedStorage;
  }

  void Clear() noexcept {
    if (storage_ == kRefStorage || storage_ == kHeapStrStorage) ReleaseRef();
    type_ = ValueType::kNil;
    storage_ = 0;
    flags_ = 0;
    u_.i = 0;
  }
  void Swap(Value& o) noexcept {
    alignas(Value) unsigned char tmp[sizeof(Value)];
    std::memcpy(tmp, static_cast<void*>(this), sizeof(Value));
    std::memcpy(static_cast<void*>(this), &o, sizeof(Value));
    std::memcpy(static_cast<void*>(&o), tmp, sizeof(Value));
  }

 private:
  static constexpr uint8_t kMemoFlag = 1;
  // storage_: how the payload is held.
  static constexpr uint8_t kPlainStorage = 0;     // no resource
  static constexpr uint8_t kRefStorage = 1;       // u_.ref holds a reference
  static constexpr uint8_t kInlineStorage = 2;    // string bytes in u_.inl, length in len_
  static constexpr uint8_t kBorrowedStorage = 3;  // u_.s points into caller storage
  static constexpr uint8_t kHeapStrStorage = 4;   // u_.ref is a StringRep (not RefCounted)

  void CopyFrom(const Value& o) noexcept;
  void ReleaseRef() noexcept;
  void SetRef(ValueType t, const RefCounted* r) noexcept {
    type_ = t;
    storage_ = kRefStorage;
    u_.ref = const_cast<RefCounted*>(r);
  }
  void SetStringBytes(const char* p, size_t n, bool memo);

  ValueType type_ = ValueType::kNil;
  uint8_t storage_ = 0;
  uint8_t flags_ = 0;
  uint8_t len_ = 0;  // inline string length
  uint16_t width_ = 0;
  uint16_t dec_ = 0;
  union {
    bool b;
    int64_t i;
    double d;
    struct {
      int32_t julian;
      int32_t millis;
    } t;
    struct {
      const char* p;
      size_t n;
    } s;
    RefCounted* ref;
    StringRep* str;
    void* ptr;
    char inl[kInlineCapacity];
  } u_;
};
static_assert(sizeof(Value) == 24, "Value stays three words");

// ---- Shared payloads -----------------------------------------------------------------------

// An array: reference semantics, elements owned.
class ArrayRep final : public RefCounted {
 public:
  explicit ArrayRep(size_t n = 0) : items_(n) {}
  size_t size() const noexcept { return items_.size(); }
  // 0-based access. Requires: i < size().
  Value& operator[](size_t i) noexcept { return items_[i]; }
  const Value& operator[](size_t i) const noexcept { return items_[i]; }
  // Stores a copy that owns its bytes.
  void Set(size_t i, Value v) {
    v.MakeOwned();
    items_[i] = std::move(v);
  }
  void Append(Value v) {
    v.MakeOwned();
    items_.push_back(std::move(v));
  }
  void Resize(size_t n) { items_.resize(n); }
  void Insert(size_t i, Value v) {
    v.MakeOwned();
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(i), std::move(v));
  }
  void Erase(size_t i) { items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i)); }
  std::vector<Value>& items() noexcept { return items_; }
  const std::vector<Value>& items() const noexcept { return items_; }

 private:
  std::vector<Value> items_;
};

// Hash flags of the established runtime.
enum HashFlags : uint16_t {
  kHashAutoAddAccess = 0x01,
  kHashAutoAddAssign = 0x02,
  kHashResort = 0x08,
  kHashIgnoreCase = 0x10,
  kHashBinary = 0x20,
  kHashKeepOrder = 0x40,
  kHashDefaultFlags = 0x62,
};

// An ordered hash: pairs in insertion order, keys C, N, D, T or P. A default value, when set,
// is what a missing key reads as; with kHashAutoAddAccess it is also added under that key.
class HashRep final : public RefCounted {
 public:
  size_t size() const noexcept { return keys_.size(); }
  uint16_t flags() const noexcept { return flags_; }
  void set_flags(uint16_t f) {
    flags_ = f;
    Reindex();
  }
  const Value& default_value() const noexcept { return default_; }
  bool has_default() const noexcept { return has_default_; }
  void SetDefault(Value v) {
    v.MakeOwned();
    default_ = std::move(v);
    has_default_ = true;
  }
  // True when the key can be used (C, N, D, T, P).
  static bool IsValidKey(const Value& key) noexcept;
  // The value stored under key, or null.
  Value* Find(const Value& key);
  const Value* Find(const Value& key) const { return const_cast<HashRep*>(this)->Find(key); }
  // 0-based position of key, or -1.
  long IndexOf(const Value& key) const;
  // Stores (adds or replaces) key => value. Requires: IsValidKey(key).
  void Set(const Value& key, Value value);
  // The slot for key, added with the default value (or NIL) when missing.
  Value& FindOrAdd(const Value& key);
  bool Remove(const Value& key);
  const Value& KeyAt(size_t i) const noexcept { return keys_[i]; }
  Value& ValueAt(size_t i) noexcept { return values_[i]; }
  const Value& ValueAt(size_t i) const noexcept { return values_[i]; }
  void Clear() {
    keys_.clear();
    values_.clear();
    index_.clear();
  }

 private:
  std::string KeyOf(const Value& key) const;
  void Reindex();

  uint16_t flags_ = kHashDefaultFlags;
  bool has_default_ = false;
  Value default_;
  std::vector<Value> keys_;
  std::vector<Value> values_;
  std::unordered_map<std::string, uint32_t> index_;  // canonical key -> position
};

// A code block. The language layer derives the compiled form; the item layer only holds it.
class BlockRep : public RefCounted {
 public:
  // Runs the block with the given arguments (missing parameters are NIL, extra arguments are
  // ignored). Runtime errors go through the thread's error handler and may throw BREAK.
  virtual Value Invoke(const Value* args, uint32_t argc) const = 0;
  // The source text when known (for display and HB_VALTOEXP); may be empty.
  virtual std::string_view SourceText() const noexcept { return {}; }
};

// A symbol (function reference) such as @UPPER(). `resolved` caches the function-table entry.
class SymbolRep final : public RefCounted {
 public:
  explicit SymbolRep(std::string_view name) : name_(name) {}
  const std::string& name() const noexcept { return name_; }
  mutable std::atomic<const void*> resolved{nullptr};

 private:
  std::string name_;
};

// An object (an array of instance variables with a class). Error objects derive from it.
class ObjectRep : public RefCounted {
 public:
  virtual std::string_view ClassName() const noexcept = 0;
  // Reads or writes a member by its upper-case name; false when there is no such member.
  virtual bool GetMember(std::string_view name, Value* out) const = 0;
  virtual bool SetMember(std::string_view name, const Value& v) = 0;
  // The instance variables in storage order (for serialization).
  virtual std::vector<Value> InstanceValues() const = 0;
};

// ---- Inline parts --------------------------------------------------------------------------

inline Value Value::Logical(bool b) noexcept {
  Value v;
  v.type_ = ValueType::kLogical;
  v.u_.b = b;
  return v;
}
inline Value Value::Integer(int64_t i, int width) noexcept {
  Value v;
  v.type_ = ValueType::kInteger;
  v.u_.i = i;
  v.width_ = static_cast<uint16_t>(width > 0 ? width : DefaultIntWidth(i));
  return v;
}
inline Value Value::Double(double d, int width, int decimals) noexcept {
  Value v;
  v.type_ = ValueType::kDouble;
  v.u_.d = d;
  v.width_ = static_cast<uint16_t>(width > 0 ? width : DefaultDoubleWidth(d));
  v.dec_ = static_cast<uint16_t>(decimals < 0 ? 0 : decimals);
  return v;
}
inline Value Value::Date(int32_t julian) noexcept {
  Value v;
  v.type_ = ValueType::kDate;
  v.u_.t.julian = julian;
  v.u_.t.millis = 0;
  return v;
}
inline Value Value::Timestamp(int32_t julian, int32_t millis) noexcept {
  Value v;
  v.type_ = ValueType::kTimestamp;
  v.u_.t.julian = julian;
  v.u_.t.millis = millis;
  return v;
}
inline Value Value::BorrowString(std::string_view s) noexcept {
  Value v;
  v.type_ = ValueType::kString;
  if (s.size() <= kInlineCapacity) {
    v.storage_ = kInlineStorage;
    v.len_ = static_cast<uint8_t>(s.size());
    if (!s.empty()) std::memcpy(v.u_.inl, s.data(), s.size());
  } else {
    v.storage_ = kBorrowedStorage;
    v.u_.s.p = s.data();
    v.u_.s.n = s.size();
  }
  return v;
}
inline Value Value::Pointer(void* p) noexcept {
  Value v;
  v.type_ = ValueType::kPointer;
  v.u_.ptr = p;
  return v;
}

}  // namespace rilo::runtime

/*
 * Turns a Value into a tagged byte string and back. Serialize counts how often each container is
 * reached, writes the tree in one pass and may wrap the result in a compressed frame; Deserialize
 * walks the bytes with a Reader whose steps return false as soon as the input is short or
 * malformed. Both sides identify a shared container by the offset of its first byte in the
 * uncompressed stream, so the place where the writer notes it and the place where the reader
 * registers it must agree. Compression and the rebuilding of objects go through hooks kept in
 * globals, which the setters at the end fill in.
 */
#include "runtime/item/serialize.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "runtime/base/bytes.h"

namespace rilo::runtime {

namespace {

using base::LoadBe32;
using base::LoadLe16;
using base::LoadLe24;
using base::LoadLe32;
using base::LoadLe64;

// These values are stored in the data, so renumbering them makes existing data unreadable. Order
// inside a family matters too: the reader gets the size class by subtraction (kArray16 - kArray8
// is 1, a two-byte count) and Counted adds 1 or 2 to the 8-bit tag. The letters taken by
// ReadLegacy start at 'A' (0x41), above the last tag here.
enum Tag : uint8_t {
  kNil = 0x00,
  kTrue = 0x01,
  kFalse = 0x02,
  kZero = 0x03,
  kInt8 = 0x04,
  kInt16 = 0x05,
  kInt24 = 0x06,
  kInt32 = 0x07,
  kInt64 = 0x08,
  kDouble = 0x09,
  kDate = 0x0A,
  kString8 = 0x0B,
  kString16 = 0x0C,
  kString32 = 0x0D,
  kArray8 = 0x0E,
  kArray16 = 0x0F,
  kArray32 = 0x10,
  kArrayRef8 = 0x11,
  kArrayRef16 = 0x12,
  kArrayRef32 = 0x13,
  kHash8 = 0x14,
  kHash16 = 0x15,
  kHash32 = 0x16,
  kHashRef8 = 0x17,
  kHashRef16 = 0x18,
  kHashRef32 = 0x19,
  kSymbol = 0x1A,
  kRef = 0x1B,
  kObject = 0x1C,
  kStrNul = 0x1D,
  kStrPad8 = 0x1E,
  kStrPad16 = 0x1F,
  kStrPad32 = 0x20,
  kInt8Num = 0x21,
  kInt16Num = 0x22,
  kInt24Num = 0x23,
  kInt32Num = 0x24,
  kInt64Num = 0x25,
  kDblNum = 0x26,
  kTimestamp = 0x27,
  kHashFlags = 0x28,
  kHashDefVal = 0x29,
  kZCompress = 0x2A,
};

// Containers nested deeper than this are written as kNil. That also ends the recursion when an
// array holds itself and kSerializeIgnoreRef is set, since no kRef is written then.
constexpr int kWriteDepthLimit = 1000;

// Both hooks are optional. Without compress the output stays plain, without inflate a kZCompress
// frame fails to read, and without a factory an object reads as the array of its instance values.
// They are read without a lock, so set them before other threads use this code.
SerializeCompression g_compression;
ObjectFactory g_object_factory = nullptr;

// ---- Writer --------------------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(uint32_t flags) : flags_(flags) {}

  // Must run before Write, which needs to know at a container's first appearance whether it will
  // turn up again. A container met a second time is counted but not entered, so a cycle ends here.
  void CountRefs(const Value& v) {
    if (!v.IsArray() && !v.IsHash()) return;
    if (++counts_[v.Identity()] > 1) return;
    if (v.IsArray()) {
      for (const Value& e : v.Array().items()) CountRefs(e);
    } else {
      const HashRep& h = v.Hash();
      if (h.has_default()) CountRefs(h.default_value());
      for (size_t i = 0; i < h.size(); ++i) CountRefs(h.ValueAt(i));
    }
  }

  void Write(const Value& v, int depth) {
    switch (v.type()) {
      case ValueType::kLogical:
        return Byte(v.AsLogical() ? kTrue : kFalse);
      case ValueType::kInteger:
        return WriteInteger(v);
      case ValueType::kDouble:
        return WriteDouble(v);
      case ValueType::kString:
        return WriteString(v.Str());
      case ValueType::kDate: {
        // Three little-endian bytes hold day numbers up to 16777215; 2460370 (0x258AD2) is stored
        // as D2 8A 25.
        Byte(kDate);
        uint8_t b[3];
        base::StoreLe24(b, static_cast<uint32_t>(v.Julian()) & 0xFFFFFF);
        return Bytes(b, 3);
      }
      case ValueType::kTimestamp: {
        Byte(kTimestamp);
        Le32(static_cast<uint32_t>(v.Julian()));
        return Le32(static_cast<uint32_t>(v.Millis()));
      }
      case ValueType::kSymbol: {
        std::string_view name = v.Sym().name();
        // The length goes into a single byte, so a longer name is cut to its first 255 characters.
        if (name.size() > 255) name = name.substr(0, 255);
        Byte(kSymbol);
        Byte(static_cast<uint8_t>(name.size()));
        return Bytes(reinterpret_cast<const uint8_t*>(name.data()), name.size());
      }
      case ValueType::kArray:
      case ValueType::kHash:
        if (depth > kWriteDepthLimit) return Byte(kNil);
        return WriteContainer(v, depth);
      case ValueType::kObject:
        return WriteObject(v, depth);
      default:
        return Byte(kNil);  // NIL, blocks, pointers
    }
  }

  std::string& out() { return out_; }

 private:
  void Byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void Bytes(const uint8_t* p, size_t n) { out_.append(reinterpret_cast<const char*>(p), n); }
  void Le16(uint16_t v) {
    uint8_t b[2];
    base::StoreLe16(b, v);
    Bytes(b, 2);
  }
  void Le32(uint32_t v) {
    uint8_t b[4];
    base::StoreLe32(b, v);
    Bytes(b, 4);
  }
  void Le64(uint64_t v) {
    uint8_t b[8];
    base::StoreLe64(b, v);
    Bytes(b, 8);
  }
  // Clamps to 0..255. The reader takes a width of 255 as unknown, because it may stand for
  // something larger.
  void WidthByte(int w) { Byte(static_cast<uint8_t>(w > 255 ? 255 : (w < 0 ? 0 : w))); }

  void WriteInteger(const Value& v) {
    int64_t i = v.AsInteger();
    bool num = flags_ & kSerializeNumSize;
    // Zero takes the one-byte form only when widths are not kept; with kSerializeNumSize it goes
    // out as kInt8Num so that its width survives. Other values use the smallest signed size that
    // holds them: 200 does not fit -128..127 and becomes kInt16 with bytes C8 00.
    if (!num && i == 0) return Byte(kZero);
    if (i >= -128 && i <= 127) {
      Byte(num ? kInt8Num : kInt8);
      Byte(static_cast<uint8_t>(i));
    } else if (i >= -32768 && i <= 32767) {
      Byte(num ? kInt16Num : kInt16);
      Le16(static_cast<uint16_t>(i));
    } else if (i >= -8388608 && i <= 8388607) {
      Byte(num ? kInt24Num : kInt24);
      uint8_t b[3];
      base::StoreLe24(b, static_cast<uint32_t>(i) & 0xFFFFFF);
      Bytes(b, 3);
    } else if (i >= INT32_MIN && i <= INT32_MAX) {
      Byte(num ? kInt32Num : kInt32);
      Le32(static_cast<uint32_t>(i));
    } else {
      Byte(num ? kInt64Num : kInt64);
      Le64(static_cast<uint64_t>(i));
    }
    if (num) WidthByte(v.width());
  }

  void WriteDouble(const Value& v) {
    double d = v.AsDoubleRaw();
    bool num = flags_ & kSerializeNumSize;
    // The comparison also holds for negative zero. Either zero becomes kZero here, which reads
    // back as the integer 0 and not as a double.
    if (!num && d == 0.0) return Byte(kZero);
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    Byte(num ? kDblNum : kDouble);
    Le64(bits);
    if (num) {
      WidthByte(v.width());
      WidthByte(v.decimals());
    }
  }

  void WriteString(std::string_view s) {
    size_t n = s.size();
    if (n == 0) return Byte(kStrNul);
    size_t t = 0;
    while (t < n && s[n - 1 - t] == ' ') ++t;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    if (n <= 255) {
      // Trailing spaces are replaced by a count only when that saves bytes. The padded form costs
      // one more count of the same size, hence the limits 1, 2 and 4 for the three classes. For
      // five characters ending in three spaces, the padded form takes 3 + 2 = 5 bytes instead of 2
      // + 5 = 7. The class is chosen by the full length n, so both n - t and t fit in it.
      if (t > 1) {
        Byte(kStrPad8);
        Byte(static_cast<uint8_t>(n - t));
        Byte(static_cast<uint8_t>(t));
        return Bytes(p, n - t);
      }
      Byte(kString8);
      Byte(static_cast<uint8_t>(n));
    } else if (n <= 65535) {
      if (t > 2) {
        Byte(kStrPad16);
        Le16(static_cast<uint16_t>(n - t));
        Le16(static_cast<uint16_t>(t));
        return Bytes(p, n - t);
      }
      Byte(kString16);
      Le16(static_cast<uint16_t>(n));
    } else {
      if (t > 4) {
        Byte(kStrPad32);
        Le32(static_cast<uint32_t>(n - t));
        Le32(static_cast<uint32_t>(t));
        return Bytes(p, n - t);
      }
      Byte(kString32);
      Le32(static_cast<uint32_t>(n));
    }
    Bytes(p, n);
  }

  // Count with the 8/16/32-bit size class of the tag family starting at `tag8`.
  void Counted(uint8_t tag8, size_t n) {
    // An array of 300 elements gives kArray8 + 1, that is kArray16, followed by 2C 01.
    if (n <= 255) {
      Byte(tag8);
      Byte(static_cast<uint8_t>(n));
    } else if (n <= 65535) {
      Byte(static_cast<uint8_t>(tag8 + 1));
      Le16(static_cast<uint16_t>(n));
    } else {
      Byte(static_cast<uint8_t>(tag8 + 2));
      Le32(static_cast<uint32_t>(n));
    }
  }

  void WriteContainer(const Value& v, int depth) {
    bool track = !(flags_ & kSerializeIgnoreRef);
    bool shared = false;
    if (track) {
      // A container already noted is replaced by a reference to its offset, and its contents are
      // not written again.
      auto it = offsets_.find(v.Identity());
      if (it != offsets_.end()) {
        Byte(kRef);
        return Le32(it->second);
      }
      shared = counts_[v.Identity()] > 1;
      // The offset is noted before anything of the container is written, so that a reference from
      // inside its own contents finds it. An array whose only element is itself, written at offset
      // 0, gives kArrayRef8, 01, kRef and four zero bytes.
      if (shared) offsets_.emplace(v.Identity(), static_cast<uint32_t>(out_.size()));
    }
    if (v.IsArray()) {
      const ArrayRep& a = v.Array();
      Counted(shared ? kArrayRef8 : kArray8, a.size());
      for (const Value& e : a.items()) Write(e, depth + 1);
      return;
    }
    const HashRep& h = v.Hash();
    // kHashResort is left out of the data; ReadHash decides for itself whether to set it. The
    // flags are written only when the rest differs from the default, and they come before the
    // default value and the count, the order ReadHash expects.
    uint16_t flags = h.flags() & static_cast<uint16_t>(~kHashResort);
    if (flags != kHashDefaultFlags) {
      Byte(kHashFlags);
      Le16(flags);
    }
    if (h.has_default()) {
      Byte(kHashDefVal);
      Write(h.default_value(), depth + 1);
    }
    Counted(shared ? kHashRef8 : kHash8, h.size());
    for (size_t i = 0; i < h.size(); ++i) {
      Write(h.KeyAt(i), depth + 1);
      Write(h.ValueAt(i), depth + 1);
    }
  }

  // The class name carries no length and is ended by a zero byte. The second, empty string must be
  // written as well, because ReadObject reads two strings before the array of instance values.
  void WriteObject(const Value& v, int depth) {
    const ObjectRep* o = v.Object();
    std::string_view cls = o->ClassName();
    Byte(kObject);
    out_.append(cls);
    Byte(0);
    Byte(0);  // class function name: none
    std::vector<Value> ivars = o->InstanceValues();
    Counted(kArray8, ivars.size());
    for (const Value& e : ivars) Write(e, depth + 1);
  }

  uint32_t flags_;
  std::string out_;
  // How often CountRefs reached each container, keyed by identity. Only a count above 1 makes
  // WriteContainer use a Ref tag and note an offset.
  std::unordered_map<const void*, int> counts_;
  std::unordered_map<const void*, uint32_t> offsets_;
};

// ---- Reader --------------------------------------------------------------------------------

class Reader {
 public:
  Reader(const uint8_t* data, size_t size, const DeserializeOptions& o)
      : begin_(data), p_(data), end_(data + size), o_(o) {}

  // Reads one value at p_ and moves past it. On false, p_ may stand in the middle of a value, so
  // callers give up rather than try again.
  bool Read(Value* out, int depth) {
    if (depth > o_.max_depth) return false;
    size_t start = static_cast<size_t>(p_ - begin_);
    uint8_t tag;
    if (!U8(&tag)) return false;
    switch (tag) {
      case kNil:
        *out = Value();
        return true;
      case kTrue:
        *out = Value::Logical(true);
        return true;
      case kFalse:
        *out = Value::Logical(false);
        return true;
      case kZero:
        *out = Value::Integer(0);
        return true;
      case kInt8:
      case kInt16:
      case kInt24:
      case kInt32:
      case kInt64: {
        int64_t v;
        if (!Int(tag - kInt8, &v)) return false;
        *out = Value::Integer(v);
        return true;
      }
      case kInt8Num:
      case kInt16Num:
      case kInt24Num:
      case kInt32Num:
      case kInt64Num: {
        int64_t v;
        uint8_t w;
        // A stored width of 0 or 255 is passed on as 0, since 255 may be the result of clamping in
        // WidthByte.
        if (!Int(tag - kInt8Num, &v) || !U8(&w)) return false;
        *out = Value::Integer(v, (w == 0 || w == 255) ? 0 : w);
        return true;
      }
      case kDouble: {
        double d;
        // This form stores neither width nor decimals, so the decimals come from the options.
        if (!Dbl(&d)) return false;
        *out = Value::Double(d, 0, o_.double_decimals);
        return true;
      }
      case kDblNum: {
        double d;
        uint8_t w, dec;
        if (!Dbl(&d) || !U8(&w) || !U8(&dec)) return false;
        *out = Value::Double(d, (w == 0 || w == 255) ? 0 : w, dec);
        return true;
      }
      case kDate: {
        if (!Need(3)) return false;
        *out = Value::Date(static_cast<int32_t>(LoadLe24(p_)));
        p_ += 3;
        return true;
      }
      case kTimestamp: {
        if (!Need(8)) return false;
        *out = Value::Timestamp(static_cast<int32_t>(LoadLe32(p_)),
                                static_cast<int32_t>(LoadLe32(p_ + 4)));
        p_ += 8;
        return true;
      }
      case kStrNul:
        *out = Value::String("");
        return true;
      case kString8:
      case kString16:
      case kString32: {
        uint64_t n;
        if (!Size(tag - kString8, &n)) return false;
        return Str(n, 0, out);
      }
      case kStrPad8:
      case kStrPad16:
      case kStrPad32: {
        uint64_t n, pad;
        int cls = tag - kStrPad8;
        if (!Size(cls, &n) || !Size(cls, &pad)) return false;
        return Str(n, pad, out);
      }
      case kSymbol: {
        uint8_t n;
        if (!U8(&n) || !Need(n)) return false;
        *out = Value::Symbol(std::string_view(reinterpret_cast<const char*>(p_), n));
        p_ += n;
        return true;
      }
      case kArray8:
      case kArray16:
      case kArray32:
        return ReadArray(tag - kArray8, start, false, out, depth);
      case kArrayRef8:
      case kArrayRef16:
      case kArrayRef32:
        return ReadArray(tag - kArrayRef8, start, true, out, depth);
      case kHash8:
      case kHash16:
      case kHash32:
      case kHashRef8:
      case kHashRef16:
      case kHashRef32:
      case kHashFlags:
      case kHashDefVal:
        // Steps back onto the tag, because ReadHash reads it again to sort out the optional flags
        // and default value in front of the count.
        --p_;
        return ReadHash(start, out, depth);
      case kRef: {
        if (!Need(4)) return false;
        uint32_t off = LoadLe32(p_);
        p_ += 4;
        auto it = refs_.find(off);
        // Only containers written with a Ref tag are registered, and only once their header has
        // been read. An offset that points forward, into the middle of a value or at a plain
        // container therefore fails.
        if (it == refs_.end()) return false;
        // A container still open is an ancestor of this reference, so accepting it would build a
        // cycle; that needs allow_cycles.
        if (!o_.allow_cycles && open_.count(off)) return false;
        *out = it->second;
        return true;
      }
      case kObject:
        return ReadObject(out, depth);
      case kZCompress:
        return ReadCompressed(out, depth);
      default:
        return ReadLegacy(tag, out, depth);
    }
  }

  size_t consumed() const { return static_cast<size_t>(p_ - begin_); }

 private:
  // Compares with the bytes left instead of adding n to p_, so even a huge 64-bit n cannot
  // overflow the pointer. It relies on p_ staying at or before end_, which is why each read checks
  // before it advances.
  bool Need(uint64_t n) const { return n <= static_cast<uint64_t>(end_ - p_); }
  bool U8(uint8_t* v) {
    if (!Need(1)) return false;
    *v = *p_++;
    return true;
  }
  // Size class 0/1/2: 1, 2 or 4 bytes.
  bool Size(int cls, uint64_t* n) {
    static constexpr int kBytes[] = {1, 2, 4};
    int b = kBytes[cls];
    if (!Need(b)) return false;
    *n = b == 1 ? *p_ : (b == 2 ? LoadLe16(p_) : LoadLe32(p_));
    p_ += b;
    return true;
  }
  // Integer class 0..4: 1, 2, 3, 4 or 8 bytes, signed.
  bool Int(int cls, int64_t* v) {
    static constexpr int kBytes[] = {1, 2, 3, 4, 8};
    int b = kBytes[cls];
    if (!Need(b)) return false;
    switch (b) {
      case 1:
        *v = static_cast<int8_t>(*p_);
        break;
      case 2:
        *v = static_cast<int16_t>(LoadLe16(p_));
        break;
      case 3: {
        // There is no 24-bit type to cast to, so the sign is extended by hand: -40000 is stored as
        // FF63C0 hex, 16737216, and subtracting 16777216 gives it back.
        uint32_t u = LoadLe24(p_);
        *v = (u & 0x800000) ? static_cast<int64_t>(u) - 0x1000000 : u;
        break;
      }
      case 4:
        *v = static_cast<int32_t>(LoadLe32(p_));
        break;
      default:
        *v = static_cast<int64_t>(LoadLe64(p_));
        break;
    }
    p_ += b;
    return true;
  }
  bool Dbl(double* d) {
    if (!Need(8)) return false;
    uint64_t bits = LoadLe64(p_);
    std::memcpy(d, &bits, sizeof bits);
    p_ += 8;
    return true;
  }
  bool Str(uint64_t n, uint64_t pad, Value* out) {
    // Need(n) runs first and keeps n within the input, so the sum cannot wrap. The padding has no
    // bytes behind it in the data; a few bytes can ask for gigabytes of spaces, and only
    // max_string limits that.
    if (!Need(n) || n + pad > o_.max_string) return false;
    std::string s(reinterpret_cast<const char*>(p_), n);
    s.append(pad, ' ');
    p_ += n;
    *out = Value::String(s);
    return true;
  }

  bool ReadArray(int cls, size_t start, bool is_ref, Value* out, int depth) {
    uint64_t n;
    if (!Size(cls, &n) || !Need(n)) return false;  // every element takes at least one byte
    Value arr = Value::NewArray();
    if (is_ref) {
      // Registered before the elements are read so that a reference inside them can resolve. This
      // needs the stored Value to share its contents with arr, which is filled afterwards.
      refs_[start] = arr;
      open_.insert(start);
    }
    if (!ReadElements(n, arr, depth)) return false;
    // From here on a reference to this array is plain sharing and no longer a cycle. For an array
    // without a Ref tag the erase finds nothing.
    open_.erase(start);
    *out = std::move(arr);
    return true;
  }

  // Appends n decoded elements; memory grows with what is decoded, not with the count read.
  bool ReadElements(uint64_t n, const Value& arr, int depth) {
    arr.Array().items().reserve(static_cast<size_t>(n < 4096 ? n : 4096));
    for (uint64_t i = 0; i < n; ++i) {
      Value e;
      if (!Read(&e, depth + 1)) return false;
      arr.Array().Append(std::move(e));
    }
    return true;
  }

  bool ReadHash(size_t start, Value* out, int depth) {
    Value h = Value::NewHash();
    uint8_t tag;
    if (!U8(&tag)) return false;
    if (tag == kHashFlags) {
      if (!Need(2)) return false;
      uint16_t flags = LoadLe16(p_);
      p_ += 2;
      // kHashResort is added to the stored flags unless the hash is binary and does not keep its
      // order. The flags are set before the first pair goes in.
      bool binary_unordered = (flags & kHashBinary) && !(flags & kHashKeepOrder);
      if (!binary_unordered) flags |= kHashResort;
      h.Hash().set_flags(flags);
      if (!U8(&tag)) return false;
    }
    if (tag == kHashDefVal) {
      Value def;
      if (!Read(&def, depth + 1)) return false;
      h.Hash().SetDefault(std::move(def));
      if (!U8(&tag)) return false;
    }
    bool is_ref;
    int cls;
    if (tag >= kHash8 && tag <= kHash32) {
      is_ref = false;
      cls = tag - kHash8;
    } else if (tag >= kHashRef8 && tag <= kHashRef32) {
      is_ref = true;
      cls = tag - kHashRef8;
    } else {
      return false;
    }
    uint64_t n;
    // Each pair takes at least two bytes. The count comes from at most four bytes, so doubling it
    // cannot overflow 64 bits.
    if (!Size(cls, &n) || !Need(2 * n)) return false;
    if (is_ref) {
      // start is the offset of the hash's first tag, which may be kHashFlags or kHashDefVal.
      // WriteContainer notes the same position, before it writes those.
      refs_[start] = h;
      open_.insert(start);
    }
    for (uint64_t i = 0; i < n; ++i) {
      Value k, v;
      if (!Read(&k, depth + 1) || !Read(&v, depth + 1)) return false;
      if (!HashRep::IsValidKey(k)) return false;
      h.Hash().Set(k, std::move(v));
    }
    open_.erase(start);
    *out = std::move(h);
    return true;
  }

  bool CString(std::string* s) {
    // The search stops at the end of the input, so a string without its zero byte is an error.
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(p_, 0, end_ - p_));
    if (!nul) return false;
    s->assign(reinterpret_cast<const char*>(p_), nul - p_);
    p_ = nul + 1;
    return true;
  }

  bool ReadObject(Value* out, int depth) {
    std::string cls, fn;
    if (!CString(&cls) || !CString(&fn)) return false;
    Value ivars;
    if (!Read(&ivars, depth + 1) || !ivars.IsArray()) return false;
    // When no factory is set, or it returns null for this class, the instance values are returned
    // as a plain array and reading still succeeds.
    if (g_object_factory) {
      std::vector<Value> items = ivars.Array().items();
      if (RefPtr<ObjectRep> o = g_object_factory(cls, items)) {
        *out = Value::FromObject(std::move(o));
        return true;
      }
    }
    *out = std::move(ivars);
    return true;
  }

  bool ReadCompressed(Value* out, int depth) {
    if (!Need(8) || !g_compression.inflate) return false;
    // The compressed size comes first, then the plain size. The plain size is held to max_string
    // before inflate runs, and the result must match it exactly.
    uint32_t csize = LoadLe32(p_), size = LoadLe32(p_ + 4);
    p_ += 8;
    if (!Need(csize) || size > o_.max_string) return false;
    std::string plain;
    if (!g_compression.inflate(std::string_view(reinterpret_cast<const char*>(p_), csize), size,
                               &plain) ||
        plain.size() != size) {
      return false;
    }
    p_ += csize;
    // The inner reader starts with its own offsets and empty reference table, matching the writer,
    // which counted offsets in the plain text. Passing depth + 1 makes frames nested in frames
    // count toward max_depth.
    Reader inner(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), o_);
    return inner.Read(out, depth + 1);
  }

  // Legacy tags with big-endian 8-byte sizes.
  bool Be64(uint64_t* v) {
    if (!Need(8)) return false;
    *v = (static_cast<uint64_t>(LoadBe32(p_)) << 32) | LoadBe32(p_ + 4);
    p_ += 8;
    return true;
  }

  // These tags are accepted on reading only; Writer does not produce them. Counts, integers and
  // dates are big-endian here, while doubles go through Dbl and are little-endian as in the newer
  // tags.
  bool ReadLegacy(uint8_t tag, Value* out, int depth) {
    switch (tag) {
      case 'Z':
        *out = Value();
        return true;
      case 'B':
        *out = Value();
        return true;
      case 'L': {
        uint8_t c;
        if (!U8(&c)) return false;
        *out = Value::Logical(c == 'T');
        return true;
      }
      case 'C': {
        uint64_t n;
        if (!Be64(&n)) return false;
        return Str(n, 0, out);
      }
      case 'N': {
        uint8_t kind;
        if (!U8(&kind)) return false;
        if (kind == 'D') {
          double d;
          if (!Dbl(&d)) return false;
          *out = Value::Double(d, 0, o_.double_decimals);
          return true;
        }
        if (kind != 'I' && kind != 'L' && kind != 'X') return false;
        uint64_t v;
        if (!Be64(&v)) return false;
        *out = Value::Integer(static_cast<int64_t>(v));
        return true;
      }
      case 'D': {
        uint64_t v;
        if (!Be64(&v)) return false;
        *out = Value::Date(static_cast<int32_t>(v));
        return true;
      }
      case 'T': {
        double d;
        if (!Dbl(&d)) return false;
        // A day number no timestamp can hold (negative, not finite, past 32 bits) reads as the
        // empty timestamp rather than as an undefined conversion.
        if (!(d >= 0 && d < 2147483648.0)) d = 0;
        double day = static_cast<double>(static_cast<int64_t>(d));
        // The fraction of the day becomes milliseconds, rounded to the nearest: 2460370.5 gives
        // day 2460370 and 43200000 ms.
        int64_t ms = static_cast<int64_t>((d - day) * 86400000.0 + 0.5);
        // Rounding can reach a full day: a fraction of 0.999999999 comes to 86400000. It is held
        // at the last millisecond of the same day instead of moving to the next.
        if (ms >= 86400000) ms = 86399999;
        *out = Value::Timestamp(static_cast<int32_t>(day), static_cast<int32_t>(ms < 0 ? 0 : ms));
        return true;
      }
      case 'A': {
        uint64_t n;
        if (!Be64(&n) || !Need(n)) return false;
        Value arr = Value::NewArray();
        if (!ReadElements(n, arr, depth)) return false;
        *out = std::move(arr);
        return true;
      }
      case 'H': {
        uint64_t n;
        // This count has 64 bits, so the bytes left are halved instead of doubling n, which could
        // wrap. With 11 bytes left, at most 5 pairs are accepted.
        if (!Be64(&n) || n > static_cast<uint64_t>(end_ - p_) / 2) return false;
        Value h = Value::NewHash();
        for (uint64_t i = 0; i < n; ++i) {
          Value k, v;
          if (!Read(&k, depth + 1) || !Read(&v, depth + 1) || !HashRep::IsValidKey(k)) return false;
          h.Hash().Set(k, std::move(v));
        }
        *out = std::move(h);
        return true;
      }
      default:
        return false;
    }
  }

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  const DeserializeOptions& o_;
  // Containers read with a Ref tag, keyed by the offset of their first byte from begin_. Entries
  // stay after a container is complete, so later references can find it.
  std::unordered_map<size_t, Value> refs_;
  std::unordered_set<size_t> open_;  // referable containers still being read
};

}  // namespace

std::string Serialize(const Value& value, uint32_t flags) {
  Writer w(flags);
  if (!(flags & kSerializeIgnoreRef)) w.CountRefs(value);
  w.Write(value, 0);
  std::string& out = w.out();
  if ((flags & kSerializeCompress) && out.size() > 20 && g_compression.compress) {
    std::string z;
    // The frame adds nine bytes, one tag and two four-byte sizes, and is used only when the total
    // still shrinks: 100 plain bytes must compress to 90 or fewer. If the hook fails, the plain
    // form is returned.
    if (g_compression.compress(out, &z) && z.size() + 9 < out.size()) {
      std::string framed;
      framed.reserve(z.size() + 9);
      framed.push_back(static_cast<char>(kZCompress));
      uint8_t b[8];
      base::StoreLe32(b, static_cast<uint32_t>(z.size()));
      base::StoreLe32(b + 4, static_cast<uint32_t>(out.size()));
      framed.append(reinterpret_cast<const char*>(b), 8);
      framed.append(z);
      return framed;
    }
  }
  // out is a reference into the writer, so without the move the string would be copied.
  return std::move(out);
}

// Reads one value from the start of data. Bytes after it are not an error; a caller that minds
// them compares consumed with the input size. On failure out becomes an empty Value and consumed
// 0, so no partly read result gets out.
bool Deserialize(std::span<const uint8_t> data, Value* out, size_t* consumed,
                 const DeserializeOptions& options) {
  Reader r(data.data(), data.size(), options);
  Value v;
  bool ok = r.Read(&v, 0);
  if (consumed) *consumed = ok ? r.consumed() : 0;
  *out = ok ? std::move(v) : Value();
  return ok;
}

void SetSerializeCompression(const SerializeCompression& hooks) { g_compression = hooks; }

void SetSerializeObjectFactory(ObjectFactory factory) { g_object_factory = factory; }

}  // namespace rilo::runtime

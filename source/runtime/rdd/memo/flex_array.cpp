/*
 * Turns an array value into the tagged bytes of a FlexFile memo block and back. Encoding recurses
 * through EncodeElements, which appends a count and then each element under a tag chosen by its
 * type and, for integers, its range. Decoding runs a Reader whose one cursor moves forward over
 * the bytes, with Elements and Element calling each other for nested arrays. The decoder accepts
 * more tags than the encoder writes. Both directions answer false when they give up, and a failed
 * encode leaves its partial bytes in the output string.
 */
#include "runtime/rdd/memo/flex_array.h"

#include <bit>
#include <climits>

#include "runtime/rdd/byte_order.h"
#include "runtime/rdd/memo/item_array.h"

namespace rilo::runtime::rdd::memo {
namespace {

constexpr int kMaxDepth = 64;  // nesting of arrays, both ways

void Put(std::string* out, const uint8_t* b, size_t n) { out->append(reinterpret_cast<const char*>(b), n); }

bool EncodeElements(const Value& a, std::string* out, int depth) {
  const auto& items = a.Array().items();
  // The outermost array has depth 0, so 64 levels pass and a 65th fails. The count field has 16
  // bits, hence the limit of 65535 elements.
  if (depth >= kMaxDepth || items.size() > 0xFFFF) return false;
  uint8_t n[2];
  PutLe16(n, static_cast<uint16_t>(items.size()));
  Put(out, n, 2);
  for (const Value& v : items) {
    uint8_t b[12] = {};
    if (v.IsString()) {
      const std::string_view s = v.Str();
      if (s.empty()) {
        out->push_back(0x18);
        continue;
      }
      if (s.size() > 0xFFFF) return false;
      b[0] = 0x07;
      PutLe16(b + 1, static_cast<uint16_t>(s.size()));
      Put(out, b, 3);
      out->append(s);
    } else if (v.IsArray()) {
      out->push_back(0x0C);
      if (!EncodeElements(v, out, depth + 1)) return false;
    } else if (v.IsLogical()) {
      out->push_back(v.AsLogical() ? 0x19 : 0x1A);
    } else if (v.IsDateOrTime()) {
      // Only the day is kept: the time of a timestamp is dropped, and it reads back as a date.
      b[0] = 0x0E;
      PutLe32(b + 1, static_cast<uint32_t>(v.Julian()));
      Put(out, b, 5);
    } else if (v.IsInteger() && v.AsInteger() >= INT8_MIN && v.AsInteger() <= INT8_MAX) {
      // Integer ranges are tried from the narrowest up, so 5 fits here while 300 falls through to
      // tag 0x13 as bytes 2C 01.
      b[0] = 0x12;
      b[1] = static_cast<uint8_t>(v.AsInteger());
      b[2] = static_cast<uint8_t>(v.width());
      Put(out, b, 3);
    } else if (v.IsInteger() && v.AsInteger() >= INT16_MIN && v.AsInteger() <= INT16_MAX) {
      b[0] = 0x13;
      PutLe16(b + 1, static_cast<uint16_t>(v.AsInteger()));
      b[3] = static_cast<uint8_t>(v.width());
      Put(out, b, 4);
    } else if (v.IsInteger() && v.AsInteger() >= INT32_MIN && v.AsInteger() <= INT32_MAX) {
      b[0] = 0x15;
      PutLe32(b + 1, static_cast<uint32_t>(v.AsInteger()));
      b[5] = static_cast<uint8_t>(v.width());
      Put(out, b, 6);
    } else if (v.IsNumeric()) {
      // Integers beyond int32 land here too and read back as doubles.
      b[0] = 0x0F;
      b[1] = static_cast<uint8_t>(v.width());
      b[2] = static_cast<uint8_t>(v.decimals());
      PutLe64(b + 3, std::bit_cast<uint64_t>(v.AsNumber()));
      Put(out, b, 11);
    } else {
      // A value without a tag still writes one byte, or the elements read back would fall short of
      // the count.
      out->push_back(0x00);
    }
  }
  return true;
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : p_(reinterpret_cast<const uint8_t*>(bytes.data())), n_(bytes.size()) {}

  bool Elements(Value* out, int depth) {
    uint16_t count;
    if (depth >= kMaxDepth || !U16(&count)) return false;
    return ReadItemArray(count, out, [&](Value* e) { return Element(e, depth); });
  }

 private:
  // The only place that moves pos_. It never passes n_, so the subtraction cannot wrap, and a
  // failed take leaves the cursor where it was.
  bool Take(size_t k, const uint8_t** at) {
    if (n_ - pos_ < k) return false;
    *at = p_ + pos_;
    pos_ += k;
    return true;
  }
  bool U16(uint16_t* v) {
    const uint8_t* b;
    if (!Take(2, &b)) return false;
    *v = Le16(b);
    return true;
  }
  // An integer of k bytes, then as many trailing width/decimals bytes as the tag carries.
  bool Int(size_t k, bool is_signed, size_t trailing, Value* out) {
    const uint8_t* b;
    // Width and decimals are taken along with the integer so that the next element starts right;
    // the first trailing byte becomes the width, a second one is skipped.
    if (!Take(k + trailing, &b)) return false;
    int64_t v = 0;
    // The narrow casts extend the sign: byte FF gives -1 when signed and 255 when not.
    switch (k) {
      case 1: v = is_signed ? int64_t(int8_t(b[0])) : int64_t(b[0]); break;
      case 2: v = is_signed ? int64_t(int16_t(Le16(b))) : int64_t(Le16(b)); break;
      default: v = is_signed ? int64_t(int32_t(Le32(b))) : int64_t(Le32(b)); break;
    }
    *out = Value::Integer(v, trailing ? b[k] : 0);
    return true;
  }

  bool Element(Value* out, int depth) {
    const uint8_t* b;
    if (!Take(1, &b)) return false;
    switch (b[0]) {
      case 0x00: *out = Value(); return true;
      case 0x01: return Int(1, false, 0, out);
      case 0x02: return Int(1, true, 0, out);
      case 0x03: return Int(2, true, 0, out);
      case 0x04: return Int(2, false, 0, out);
      case 0x05: return Int(4, true, 0, out);
      case 0x07: {
        uint16_t len;
        const uint8_t* s;
        if (!U16(&len) || !Take(len, &s)) return false;
        *out = Value::String(std::string_view(reinterpret_cast<const char*>(s), len));
        return true;
      }
      case 0x09:
        if (!Take(8, &b)) return false;
        *out = Value::Double(std::bit_cast<double>(Le64(b)));
        return true;
      case 0x0A:
      case 0x0E:
        if (!Take(4, &b)) return false;
        *out = Value::Date(static_cast<int32_t>(Le32(b)));
        return true;
      case 0x0B:
        if (!Take(1, &b)) return false;
        *out = Value::Logical(b[0] != 0);
        return true;
      case 0x0C: return Elements(out, depth + 1);
      case 0x0F:
        if (!Take(10, &b)) return false;
        *out = Value::Double(std::bit_cast<double>(Le64(b + 2)), b[0], b[1]);
        return true;
      case 0x11: return Int(1, false, 1, out);
      case 0x12: return Int(1, true, 1, out);
      case 0x13: return Int(2, true, 1, out);
      case 0x14: return Int(2, false, 1, out);
      case 0x15: return Int(4, true, 1, out);
      case 0x18: *out = Value::String(""); return true;
      case 0x19: *out = Value::Logical(true); return true;
      case 0x1A: *out = Value::Logical(false); return true;
      case 0x1B:
        // The ten bytes are skipped to keep the cursor on the next tag.
        if (!Take(10, &b)) return false;
        *out = Value::Double(0.0);
        return true;
      case 0x1C: return Int(1, false, 2, out);
      case 0x1D: return Int(1, true, 2, out);
      case 0x1E: return Int(2, true, 2, out);
      case 0x1F: return Int(2, false, 2, out);
      case 0x20: return Int(4, true, 2, out);
      case 0x21: return Int(4, false, 2, out);
      // Without knowing the payload length the reader cannot find the next tag, so it stops.
      default: return false;
    }
  }

  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace

bool EncodeFlexArray(const Value& array, std::string* out) { return EncodeElements(array, out, 0); }

// Bytes after the last element are ignored; out is set only when the whole array was read.
bool DecodeFlexArray(std::string_view bytes, Value* out) { return Reader(bytes).Elements(out, 0); }

}  // namespace rilo::runtime::rdd::memo

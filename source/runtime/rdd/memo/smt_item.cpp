/*
 * Packs values into compact items of a type byte followed by a payload whose size depends on the
 * type, and reads them back. Encode appends to the caller's string and recurses into arrays;
 * Decode advances a shared cursor past each item it accepts, which is how array elements are found
 * one after another. There is no padding or total length, so both sides must agree on each item's
 * exact size.
 */
#include "runtime/rdd/memo/smt_item.h"

#include <bit>
#include <climits>

#include "runtime/rdd/byte_order.h"
#include "runtime/rdd/memo/item_array.h"

namespace rilo::runtime::rdd::memo {
namespace {

constexpr int kMaxDepth = 64;  // nesting of arrays, both ways

void Put(std::string* out, const uint8_t* b, size_t n) { out->append(reinterpret_cast<const char*>(b), n); }

bool Encode(const Value& v, std::string* out, int depth) {
  // Sized for the largest fixed part, the double: type, width, decimals and 8 value bytes make 11.
  uint8_t b[11] = {};
  if (v.IsNil()) {
    out->push_back(0);
  } else if (v.IsString()) {
    if (v.Str().size() > 0xFFFF) return false;
    b[0] = 1;
    PutLe16(b + 1, static_cast<uint16_t>(v.Str().size()));
    Put(out, b, 3);
    out->append(v.Str());
  } else if (v.IsLogical()) {
    b[0] = 5;
    b[1] = v.AsLogical() ? 1 : 0;
    Put(out, b, 2);
  } else if (v.IsDateOrTime()) {
    // Only the Julian day is kept, so a value with a time of day reads back as a plain date.
    b[0] = 4;
    PutLe32(b + 1, static_cast<uint32_t>(v.Julian()));
    // Must come before the general numeric branch, which would otherwise store small integers as
    // doubles too.
    Put(out, b, 5);
  } else if (v.IsInteger() && v.AsInteger() >= INT32_MIN && v.AsInteger() <= INT32_MAX) {
    b[0] = 2;
    PutLe32(b + 1, static_cast<uint32_t>(v.AsInteger()));
    Put(out, b, 5);
  } else if (v.IsNumeric()) {
    b[0] = 3;
    // Width 10 with 2 decimals is stored as 10 + 2 + 1 = 13; Decode subtracts the same 3 to get 10
    // back.
    b[1] = static_cast<uint8_t>(v.width() + (v.decimals() ? v.decimals() + 1 : 0));
    b[2] = static_cast<uint8_t>(v.decimals());
    PutLe64(b + 3, std::bit_cast<uint64_t>(v.AsNumber()));
    Put(out, b, 11);
  } else if (v.IsArray()) {
    const auto& items = v.Array().items();
    if (depth >= kMaxDepth || items.size() > 0xFFFF) return false;
    b[0] = 6;
    PutLe16(b + 1, static_cast<uint16_t>(items.size()));
    Put(out, b, 3);
    // On failure the bytes already appended stay in out.
    for (const Value& e : items)
      if (!Encode(e, out, depth + 1)) return false;
  } else {
    return false;
  }
  return true;
}

bool Decode(std::string_view bytes, size_t* pos, Value* out, int depth) {
  if (*pos >= bytes.size() || depth >= kMaxDepth) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data() + *pos);
  const size_t left = bytes.size() - *pos;
  switch (b[0]) {
    case 1: {
      // The length bytes are checked first, so left - 3 cannot wrap.
      if (left < 3 || left - 3 < Le16(b + 1)) return false;
      *out = Value::String(bytes.substr(*pos + 3, Le16(b + 1)));
      *pos += 3 + Le16(b + 1);
      return true;
    }
    case 2:
      if (left < 5) return false;
      *out = Value::Integer(static_cast<int32_t>(Le32(b + 1)));
      *pos += 5;
      return true;
    case 3: {
      if (left < 11) return false;
      const int dec = b[2];
      // A width byte too small for its decimals gives a negative result, which is passed on as 0:
      // byte 2 with 2 decimals gives -1.
      const int width = b[1] - (dec ? dec + 1 : 0);  // the value's width counts the digits before the point
      *out = Value::Double(std::bit_cast<double>(Le64(b + 3)), width > 0 ? width : 0, dec);
      *pos += 11;
      return true;
    }
    case 4:
      if (left < 5) return false;
      *out = Value::Date(static_cast<int32_t>(Le32(b + 1)));
      *pos += 5;
      return true;
    case 5:
      if (left < 2) return false;
      *out = Value::Logical(b[1] != 0);
      *pos += 2;
      return true;
    case 6: {
      if (left < 3) return false;
      const size_t n = Le16(b + 1);
      *pos += 3;
      // The cursor already stands behind the count, at the first element.
      return ReadItemArray(n, out, [&](Value* e) { return Decode(bytes, pos, e, depth + 1); });
    }
    default:
      *out = Value();
      *pos += 1;
      return true;
  }
}

}  // namespace

bool EncodeSmtItem(const Value& v, std::string* out) { return Encode(v, out, 0); }

bool DecodeSmtItem(std::string_view bytes, Value* out) {
  // Bytes after the first complete item are ignored.
  size_t pos = 0;
  return Decode(bytes, &pos, out, 0);
}

}  // namespace rilo::runtime::rdd::memo

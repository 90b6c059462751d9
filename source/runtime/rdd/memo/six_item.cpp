/*
 * Converts values to and from items made of a fixed head plus, for strings and arrays, a payload.
 * Encode appends to the caller's string and calls itself for array elements; Decode walks the same
 * layout with one cursor that all nesting levels share. The two must agree on head offsets and
 * type words, so a change to one needs the matching change in the other.
 */
#include "runtime/rdd/memo/six_item.h"

#include <bit>
#include <climits>

#include "runtime/rdd/byte_order.h"
#include "runtime/rdd/memo/item_array.h"

namespace rilo::runtime::rdd::memo {
namespace {

constexpr size_t kHead = 14;
constexpr int kMaxDepth = 64;  // nesting of arrays, both ways

void PutHead(std::string* out, uint16_t type, const uint8_t (&at2)[4], const uint8_t (&at6)[8]) {
  uint8_t h[kHead] = {};
  PutLe16(h, type);
  for (int i = 0; i < 4; ++i) h[2 + i] = at2[i];
  for (int i = 0; i < 8; ++i) h[6 + i] = at6[i];
  out->append(reinterpret_cast<const char*>(h), kHead);
}

bool Encode(const Value& v, std::string* out, int depth) {
  uint8_t at2[4] = {}, at6[8] = {};
  if (v.IsNil()) {
    PutHead(out, kSixNil, at2, at6);
  } else if (v.IsLogical()) {
    at6[0] = v.AsLogical() ? 1 : 0;
    PutHead(out, kSixLogical, at2, at6);
  } else if (v.IsDateOrTime()) {
    PutLe32(at6, static_cast<uint32_t>(v.Julian()));
    PutHead(out, kSixDate, at2, at6);
  } else if (v.IsNumeric()) {
    PutLe16(at2, static_cast<uint16_t>(v.width()));
    PutLe16(at2 + 2, static_cast<uint16_t>(v.decimals()));
    // Integers that do not fit int32 go out as doubles: 3000000000 takes the double branch and
    // reads back as a double.
    if (v.IsInteger() && v.AsInteger() >= INT32_MIN && v.AsInteger() <= INT32_MAX) {
      PutLe32(at6, static_cast<uint32_t>(v.AsInteger()));
      PutHead(out, kSixInteger, at2, at6);
    } else {
      PutLe64(at6, std::bit_cast<uint64_t>(v.AsNumber()));
      PutHead(out, kSixDouble, at2, at6);
    }
  } else if (v.IsString()) {
    PutLe32(at2, static_cast<uint32_t>(v.Str().size()));
    PutHead(out, kSixString, at2, at6);
    out->append(v.Str());
  } else if (v.IsArray()) {
    if (depth >= kMaxDepth) return false;
    const auto& items = v.Array().items();
    // With 65536 elements the low 16 bits of the count would be 0, and the array would read back
    // as empty.
    if (items.size() > 0xFFFF) return false;  // the count is read as 16 bits
    PutLe32(at2, static_cast<uint32_t>(items.size()));
    PutHead(out, kSixArray, at2, at6);
    // A refused element leaves the head and the earlier elements in out, so the caller must
    // discard out on false.
    for (const Value& e : items)
      if (!Encode(e, out, depth + 1)) return false;
  } else {
    return false;
  }
  return true;
}

bool Decode(std::string_view bytes, size_t* pos, Value* out, int depth) {
  // The cursor moves only after a length check, so it never passes the end and this subtraction
  // cannot wrap.
  if (bytes.size() - *pos < kHead || depth >= kMaxDepth) return false;
  const auto* h = reinterpret_cast<const uint8_t*>(bytes.data() + *pos);
  *pos += kHead;
  switch (Le16(h)) {
    case kSixInteger: *out = Value::Integer(static_cast<int32_t>(Le32(h + 6)), Le16(h + 2)); return true;
    case kSixDouble: *out = Value::Double(std::bit_cast<double>(Le64(h + 6)), Le16(h + 2), Le16(h + 4)); return true;
    case kSixDate: *out = Value::Date(static_cast<int32_t>(Le32(h + 6))); return true;
    case kSixLogical: *out = Value::Logical(h[6] != 0); return true;
    case kSixString: {
      const uint32_t n = Le32(h + 2);
      // Comparing with the bytes left, instead of adding n to the cursor, avoids overflow for a
      // huge stored length.
      if (bytes.size() - *pos < n) return false;
      *out = Value::String(bytes.substr(*pos, n));
      *pos += n;
      return true;
    }
    case kSixArray: {
      // The cursor is passed on by pointer, so each element starts where the previous one ended.
      return ReadItemArray(Le16(h + 2), out, [&](Value* e) { return Decode(bytes, pos, e, depth + 1); });
    }
    // NIL and unknown types both read as NIL and consume only the head.
    default: *out = Value(); return true;
  }
}

}  // namespace

bool IsSixItemType(uint32_t type) noexcept {
  return type == kSixInteger || type == kSixDouble || type == kSixDate || type == kSixLogical ||
         type == kSixString || type == kSixArray;
}

bool EncodeSixItem(const Value& v, std::string* out) { return Encode(v, out, 0); }

bool DecodeSixItem(std::string_view bytes, Value* out) {
  size_t pos = 0;
  return Decode(bytes, &pos, out, 0);
}

}  // namespace rilo::runtime::rdd::memo

// The value serializer of the established runtime, byte for byte: HB_SERIALIZE and
// HB_DESERIALIZE streams (little-endian; read-only support for the legacy big-endian tags).
// Owns: nothing.  Threads: pure functions; the compression and object hooks are set once at
// start-up and read-only afterwards.  Layer: item (base only; zlib and error objects come in
// through hooks).
//
// Type bytes (all sizes little-endian):
//   00 NIL (also blocks, pointers)  01 .T.  02 .F.  03 zero (0 or 0.0 without NUMSIZE)
//   04..08 INT8/16/24/32/64          09 DOUBLE (8 bytes)      0A DATE (3-byte julian)
//   0B/0C/0D STRING8/16/32 (length + bytes)                  1D empty string
//   1E/1F/20 STRPAD8/16/32 (stored length, pad count, bytes): trailing blanks cut off
//   0E/0F/10 ARRAY8/16/32 (count, items)   11/12/13 ARRAYREF (first of a shared array)
//   14/15/16 HASH8/16/32 (count, pairs)    17/18/19 HASHREF
//   1A SYMBOL (1-byte length + name)       1B REF (4-byte offset of the item's first byte)
//   1C OBJECT (class NUL, class function NUL, ARRAY of instance variables)
//   21..25 INTnNUM (value, width byte)     26 DBLNUM (double, width, decimals)
//   27 TIMESTAMP (4-byte julian, 4-byte ms)  28 HASHFLAGS (2 bytes) prefix  29 HASHDEFVAL prefix
//   2A ZCOMPRESS (4-byte compressed size, 4-byte size, zlib data) around a whole stream
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/item/value.h"

namespace rilo::runtime {

enum SerializeFlags : uint32_t {
  kSerializeNumSize = 1,  // keep numeric width and decimals
  kSerializeObjectStruct = 2,
  kSerializeCompress = 4,   // zlib the stream when it is over 20 bytes and saves > 9
  kSerializeIgnoreRef = 8,  // no shared/recursive detection (recursion is cut at depth)
};

// HB_SERIALIZE(value, flags).
std::string Serialize(const Value& value, uint32_t flags = 0);

// Options of HB_DESERIALIZE.
struct DeserializeOptions {
  int double_decimals = 2;                // decimals of DOUBLE items (the current SET DECIMALS)
  size_t max_string = size_t{256} << 20;  // longest string accepted (padding included)
  int max_depth = 1000;                   // deepest nesting of arrays and hashes
  // A reference back to an array or hash that encloses it makes a cycle, which reference
  // counting never frees: refused unless the caller knows to break the cycle itself.
  bool allow_cycles = false;
};

// Decodes the value at the front of `data`. Returns false (and NIL) when the input is
// truncated, malformed, nested too deep or larger than the limits; never reads past the end.
// `consumed` receives the bytes used.
bool Deserialize(std::span<const uint8_t> data, Value* out, size_t* consumed = nullptr,
                 const DeserializeOptions& options = {});
inline bool Deserialize(std::string_view data, Value* out, size_t* consumed = nullptr,
                        const DeserializeOptions& options = {}) {
  return Deserialize(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), out,
      consumed, options);
}

// ---- Hooks ---------------------------------------------------------------------------------

// zlib for kSerializeCompress and tag 2A: compress `in` (false when it cannot), and inflate
// `in` into exactly `size` bytes (false on bad data).
struct SerializeCompression {
  bool (*compress)(std::string_view in, std::string* out) = nullptr;
  bool (*inflate)(std::string_view in, size_t size, std::string* out) = nullptr;
};
void SetSerializeCompression(const SerializeCompression& hooks);

// Rebuilds an object of class `name` from its instance variables; null when the class is
// unknown (the instance variables then come back as an array).
using ObjectFactory = RefPtr<ObjectRep> (*)(std::string_view class_name, std::vector<Value>& ivars);
void SetSerializeObjectFactory(ObjectFactory factory);

}  // namespace rilo::runtime

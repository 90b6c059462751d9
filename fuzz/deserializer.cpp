// Fuzz target: the value deserializer on hostile bytes (a "U" request's parameters). A value
// that decodes is serialized again, in both numeric modes, and decoded once more.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "runtime/item/serialize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rilo::runtime;
  DeserializeOptions o;
  o.max_string = size_t{1} << 20;
  Value v;
  size_t used = 0;
  if (!Deserialize(std::span<const uint8_t>(data, size), &v, &used, o)) return 0;
  if (used > size) __builtin_trap();
  for (uint32_t flags : {0u, static_cast<uint32_t>(kSerializeNumSize)}) {
    std::string again = Serialize(v, flags);
    Value w;
    if (!Deserialize(again, &w, nullptr, o)) __builtin_trap();
  }
  // Break reference cycles a hostile stream may have built, so that the values are freed.
  if (v.IsArray()) v.Array().items().clear();
  return 0;
}

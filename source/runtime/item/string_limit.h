// The longest string the runtime builds for a caller (operators and standard functions):
// longer results raise a string-overflow error instead of exhausting the server's memory.
#ifndef RILO_RUNTIME_ITEM_STRING_LIMIT_H_
#define RILO_RUNTIME_ITEM_STRING_LIMIT_H_

#include <cstddef>

namespace rilo::runtime {

inline constexpr size_t kMaxStringBytes = size_t{256} << 20;

}  // namespace rilo::runtime

#endif  // RILO_RUNTIME_ITEM_STRING_LIMIT_H_

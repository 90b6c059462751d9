/*
 * Writes one value into a growing buffer and reads it back, as plain bytes or as an LZ4 block. Bit
 * 31 of the leading word tells the reader which form follows. PackValue falls back to the plain
 * form when LZ4 fails; UnpackValue checks the lengths against the received bytes before it touches
 * the value.
 */
#include "common/packed_value.h"

#include <lz4.h>

#include <cstring>
#include <new>

#include "common/traffic_codec.h"
#include "runtime/base/bytes.h"

namespace rilo::common {
namespace {

constexpr uint32_t kStep = 65535;

void GrowInSteps(uint8_t** buf, uint32_t* buflen, uint64_t needed) {
  if (*buf != nullptr && *buflen >= needed) return;
  // A need of 65,536 bytes rounds up to 131,070. The sum is 64-bit, so a size too large for the
  // 32-bit length throws instead of wrapping.
  const uint64_t size = (needed + kStep - 1) / kStep * kStep;
  if (size >= 0xFFFFFFFFu) throw std::bad_alloc();
  BufferResize(buf, buflen, uint32_t(size));
}

}  // namespace

uint32_t PackValue(uint8_t** buf, uint32_t* buflen, uint32_t pos, const uint8_t* value, uint32_t n,
                   bool allow_compress) {
  if (!allow_compress || n <= kPackCompressMin) {
    GrowInSteps(buf, buflen, uint64_t{pos} + n + 21);
    base::StoreLe32(*buf + pos, n);
    if (n) std::memcpy(*buf + pos + 4, value, n);
    (*buf)[pos + 4 + n] = 0;
    return n + 4;
  }
  if (n > kLz4MaxInput) {
    GrowInSteps(buf, buflen, uint64_t{pos} + 21);
    base::StoreLe32(*buf + pos, 0);
    (*buf)[pos + 4] = 0;
    return 4;
  }
  const uint32_t bound = Lz4Bound(n);
  GrowInSteps(buf, buflen, uint64_t{pos} + bound + 21);
  const int c = LZ4_compress_default(reinterpret_cast<const char*>(value),
                                     reinterpret_cast<char*>(*buf + pos + 4), int(n), int(bound));
  if (c <= 0) return PackValue(buf, buflen, pos, value, n, false);
  // With pos = 0, n = 1000 and c = 300, c goes to offset 304, n to 308 and the zero byte to 312;
  // the header holds 308 with bit 31 set, and the returned 312 leaves out the zero byte.
  base::StoreLe32(*buf + pos + 4 + c, uint32_t(c));
  base::StoreLe32(*buf + pos + 8 + c, n);
  base::StoreLe32(*buf + pos, (uint32_t(c) + 8) | kCompressedBit);
  (*buf)[pos + 12 + c] = 0;
  return uint32_t(c) + 12;
}

UnpackedValue UnpackValue(uint8_t* v, uint8_t* end, uint8_t** target, uint32_t* target_len,
                          uint32_t max_plain) {
  UnpackedValue out;
  if (end < v || end - v < 4) return out;
  const uint32_t h = base::LoadLe32(v);
  if (!(h & kCompressedBit)) {
    if (uint64_t{h} + 4 > uint64_t(end - v)) return out;
    v[4 + h] = 0;
    out.data = v + 4;
    out.length = h;
    out.consumed = h + 4;
    return out;
  }
  const uint32_t t = h & ~kCompressedBit;
  // The whole form is t + 4 bytes; its last field (n) sits at v + t.
  if (t < 8 || uint64_t{t} + 4 > uint64_t(end - v)) return out;
  // t is at least 8 here, so t - 8 below cannot wrap and both fields lie behind the header.
  const uint32_t c = base::LoadLe32(v + t - 4);
  const uint32_t n = base::LoadLe32(v + t);
  if (c != t - 8 || n > max_plain || n > kLz4MaxInput) return out;
  // The limits come first, so an announced length above max_plain never grows the target.
  GrowInSteps(target, target_len, uint64_t{n} + 1);
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(v + 4),
                                      reinterpret_cast<char*>(*target), int(c), int(n));
  // After a failed decompression consumed is still set, so the caller can step over the value.
  out.length = (got == int(n)) ? n : 0;
  (*target)[out.length] = 0;
  out.data = *target;
  out.consumed = t + 4;
  return out;
}

}  // namespace rilo::common

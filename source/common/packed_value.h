// Packed values: the form in which one value (a memo, a field, a file's bytes) travels inside a
// request or answer, optionally LZ4-compressed.
//   plain:      OFFSET 0 SIZE 4: n (bit 31 clear) | OFFSET 4 SIZE n: the bytes
//   compressed: OFFSET 0 SIZE 4: (c + 8) | bit 31  | OFFSET 4 SIZE c: LZ4 block
//               OFFSET 4 + c SIZE 4: c             | OFFSET 8 + c SIZE 4: n
// Owns: nothing; grows the caller's buffer.  Threads: free functions.  Layer: common.
#pragma once

#include <cstdint>

namespace rilo::common {

// Values above this length are packed compressed when compression is allowed.
inline constexpr uint32_t kPackCompressMin = 512;

// Puts one value at position pos of *buf (recorded size *buflen, grown in steps of 65,535
// bytes) with a zero byte behind, and returns the bytes written. A value that would be
// compressed but is larger than the compressor's input limit is written as an empty value.
uint32_t PackValue(uint8_t** buf, uint32_t* buflen, uint32_t pos, const uint8_t* value, uint32_t n,
                   bool allow_compress);

// A value read from a received text.
struct UnpackedValue {
  const uint8_t* data = nullptr;  // null when the packed form does not fit the received bytes
  uint32_t length = 0;
  uint32_t consumed = 0;  // bytes of the packed form, header included
};

// Reads the packed value at v; end is the end of the received bytes, and the byte at end must
// be writable (the zero byte behind a received request). A plain value is returned in place
// with a zero byte written behind it; a compressed one is decompressed into *target (grown in
// steps of 65,535 bytes). Every length is checked against end, and the uncompressed length
// against max_plain; a value that fails a check has data null. A compressed value that does not
// decompress to its announced length is an empty value.
UnpackedValue UnpackValue(uint8_t* v, uint8_t* end, uint8_t** target, uint32_t* target_len,
                          uint32_t max_plain);

}  // namespace rilo::common

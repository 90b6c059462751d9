// Framing of the main connection and the traffic codec (LZ4 compression and Blowfish-CBC).
// Owns: a codec owns its work buffer, key schedule, LZ4 state and chain value.  Borrows: the
// caller's receive and send buffers, grown in place through (pointer, recorded size) pairs.
// Threads: a codec belongs to one connection and is used by one thread at a time.
// Layer: common; depends on liblz4 (safe decompression only) and nettle.
//
// Frame, both directions:
//   OFFSET | SIZE   | MEANING
//   0      | 4      | body length, unsigned little-endian; bit 31 = compressed body (only on
//          |        | a connection with a codec)
//   4      | length | body
// Body forms (n = plain length, CBC = the codec's cipher with padding):
//   no key, plain        : text                        header n
//   key, plain           : CBC(text)                   header cipher length
//   compressed, no key   : LZ4 block (c), n as LE32     header (c + 4) | bit 31
//   compressed, key      : CBC(LZ4 block, n as LE32)    header cipher length | bit 31
//
// Buffers: a buffer is a malloc'ed block whose recorded size s means s + 1 allocated bytes, so
// that a zero byte always fits behind s bytes of content.
#pragma once

#include <cstdint>
#include <span>

namespace rilo::common {

inline constexpr uint32_t kFrameHeader = 4;
inline constexpr uint32_t kCompressedBit = 0x80000000u;
// Answers up to this length are never compressed.
inline constexpr uint32_t kCompressMin = 384;
// Largest input of the LZ4 compressor.
inline constexpr uint32_t kLz4MaxInput = 0x7E000000u;
// Recorded size of the standard 64 KiB buffers.
inline constexpr uint32_t kStdBufferLen = 65535;

// LZ4's worst-case output for n input bytes; 0 above kLz4MaxInput.
constexpr uint32_t Lz4Bound(uint32_t n) { return n > kLz4MaxInput ? 0 : n + n / 255 + 16; }

// Buffer helpers. Grow reallocates to needed + 1 bytes when the recorded size is smaller and
// records needed; Resize always does; Release frees and records 0. Allocation failure throws
// std::bad_alloc.
void BufferGrow(uint8_t** buf, uint32_t* recorded, uint32_t needed);
void BufferResize(uint8_t** buf, uint32_t* recorded, uint32_t size);
void BufferRelease(uint8_t** buf, uint32_t* recorded) noexcept;

// A buffer that frees itself, for callers outside the shared connection records.
struct OwnedBuffer {
  uint8_t* p = nullptr;
  uint32_t len = 0;
  OwnedBuffer() = default;
  explicit OwnedBuffer(uint32_t size) { BufferResize(&p, &len, size); }
  ~OwnedBuffer() { BufferRelease(&p, &len); }
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
};

class Blowfish;

// A connection's traffic codec.
struct CODECSTRU {
  int32_t iLevel = 0;             // above 0: answers over 384 bytes are compressed (acceleration)
  int32_t iErr = 0;               // result of the last decompression that missed its length
  uint32_t ulWorkLen = 0;         // size of pWork
  uint8_t* pWork = nullptr;       // work buffer for compressed requests
  Blowfish* pCryptKey = nullptr;  // key schedule, or null while no traffic key is set
  void* pLZ4State = nullptr;      // LZ4 compression state while iLevel is above 0
  uint8_t* pChain = nullptr;      // 8-byte CBC chain value once a key is set
};

CODECSTRU* rilo_CodecNew(int32_t level);
// Frees everything (the chain value is wiped first); null does nothing.
void rilo_CodecFree(CODECSTRU* codec) noexcept;
// Sets the traffic key once; does nothing when a key is set or the key is empty.
void rilo_CodecSetKey(CODECSTRU* codec, const uint8_t* key, uint32_t len);
inline bool rilo_CodecHasKey(const CODECSTRU* codec) { return codec && codec->pCryptKey; }

// Writes the whole frame of an n-byte text (header and body) into *buf, growing it, with a zero
// byte behind; returns the bytes to send (0 for an empty text).
uint32_t rilo_CodecEncode(CODECSTRU* codec, uint8_t** buf, uint32_t n, uint32_t* buflen,
                          const uint8_t* text);

// Turns the m-byte body in *buf into the plain request (growing *buf, with a zero byte behind)
// and returns its length, or 0 on failure: bad cipher length or padding, a payload of 4 bytes
// or fewer, an announced plain length of 0 or above max_plain (checked before any
// allocation), or a block that does not decompress to exactly that length.
uint32_t rilo_CodecDecode(CODECSTRU* codec, uint8_t** buf, uint32_t m, uint32_t* buflen,
                          bool compressed, uint32_t max_plain);

// Writes a plain frame (header n, then the text) into *buf, growing it; returns n + 4.
uint32_t FramePlain(uint8_t** buf, uint32_t* buflen, std::span<const uint8_t> text);

// The checked meaning of a received frame header.
enum class FrameVerdict : uint8_t {
  kOk,
  kEmpty,   // length 0
  kTooBig,  // above the limit, or bit 31 without a codec
};
struct FrameHeader {
  uint32_t length = 0;
  bool compressed = false;
};
FrameVerdict ParseFrameHeader(const uint8_t* header, bool has_codec, uint32_t limit,
                              FrameHeader* out);

}  // namespace rilo::common

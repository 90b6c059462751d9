/*
 * Packs texts into length-prefixed frames and turns received bodies back into text, with optional
 * LZ4 compression and Blowfish-CBC. Sending compresses before it enciphers, so receiving deciphers
 * before it decompresses. ParseFrameHeader yields the length and compressed flag that
 * rilo_CodecDecode takes beside the body. Both directions hand the codec's one chain block to the
 * cipher.
 */
#include "common/traffic_codec.h"

#include <lz4.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/blowfish.h"
#include "common/wire_keys.h"
#include "runtime/base/bytes.h"

namespace rilo::common {
namespace {

constexpr uint32_t kWorkMin = 65536;

}  // namespace

void BufferResize(uint8_t** buf, uint32_t* recorded, uint32_t size) {
  // The extra byte is added in size_t, so a size of 0xFFFFFFFF does not wrap to 0. If realloc
  // fails, the old block and its recorded size stay valid.
  void* p = std::realloc(*buf, size_t{size} + 1);
  if (p == nullptr) throw std::bad_alloc();
  *buf = static_cast<uint8_t*>(p);
  *recorded = size;
}

void BufferGrow(uint8_t** buf, uint32_t* recorded, uint32_t needed) {
  // The null test matters when needed is 0: an empty buffer also records 0, yet one byte must
  // exist for the closing zero.
  if (*buf == nullptr || *recorded < needed) BufferResize(buf, recorded, needed);
}

void BufferRelease(uint8_t** buf, uint32_t* recorded) noexcept {
  std::free(*buf);
  *buf = nullptr;
  *recorded = 0;
}

CODECSTRU* rilo_CodecNew(int32_t level) {
  auto* c = new CODECSTRU;
  c->iLevel = level;
  // rilo_CodecEncode hands this state to LZ4 whenever iLevel is above 0, so the level must not be
  // raised later without allocating it.
  if (level > 0) {
    c->pLZ4State = std::malloc(size_t(LZ4_sizeofState()));
    if (c->pLZ4State == nullptr) {
      delete c;
      throw std::bad_alloc();
    }
  }
  return c;
}

void rilo_CodecFree(CODECSTRU* c) noexcept {
  if (c == nullptr) return;
  std::free(c->pWork);
  delete c->pCryptKey;
  std::free(c->pLZ4State);
  if (c->pChain) {
    WipeBytes(c->pChain, kCipherBlock);
    delete[] c->pChain;
  }
  delete c;
}

void rilo_CodecSetKey(CODECSTRU* c, const uint8_t* key, uint32_t len) {
  if (c->pCryptKey != nullptr || len == 0) return;
  std::span<const uint8_t> k(key, len);
  c->pCryptKey = new Blowfish(k);
  c->pChain = new uint8_t[kCipherBlock];
  CbcInitChain(*c->pCryptKey, k, c->pChain);
}

uint32_t FramePlain(uint8_t** buf, uint32_t* buflen, std::span<const uint8_t> text) {
  const uint32_t n = uint32_t(text.size());
  BufferGrow(buf, buflen, n + kFrameHeader);
  base::StoreLe32(*buf, n);
  if (n) std::memcpy(*buf + kFrameHeader, text.data(), n);
  (*buf)[kFrameHeader + n] = 0;
  return n + kFrameHeader;
}

uint32_t rilo_CodecEncode(CODECSTRU* c, uint8_t** buf, uint32_t n, uint32_t* buflen,
                          const uint8_t* text) {
  if (c->iLevel > 0 && n > kCompressMin && n <= kLz4MaxInput) {
    // For n = 1000 the bound is 1000 + 3 + 16 = 1019 and the buffer grows to 1039. The 16 spare
    // bytes take the length trailer and the cipher padding. text must not lie in *buf, since
    // growing may move that block.
    const uint32_t bound = Lz4Bound(n);
    BufferGrow(buf, buflen, bound + 16 + kFrameHeader);
    const int cl = LZ4_compress_fast_extState(c->pLZ4State, reinterpret_cast<const char*>(text),
                                              reinterpret_cast<char*>(*buf + kFrameHeader), int(n),
                                              int(bound), c->iLevel);
    if (cl > 0) {
      uint32_t payload = uint32_t(cl) + 4;
      // The plain length is appended before enciphering so that the cipher covers it too; the
      // header has to wait for the final payload length.
      base::StoreLe32(*buf + kFrameHeader + cl, n);
      if (c->pCryptKey)
        payload = uint32_t(CbcEncrypt(*c->pCryptKey, c->pChain, *buf + kFrameHeader, payload,
                                      *buf + kFrameHeader));
      base::StoreLe32(*buf, payload | kCompressedBit);
      (*buf)[kFrameHeader + payload] = 0;
      return payload + kFrameHeader;
    }
    // A failed compression falls back to the uncompressed forms below.
  }
  if (n == 0) return 0;
  if (c->pCryptKey == nullptr) return FramePlain(buf, buflen, std::span(text, n));
  BufferGrow(buf, buflen, n + kCipherBlock + kFrameHeader);
  const uint32_t m = uint32_t(CbcEncrypt(*c->pCryptKey, c->pChain, text, n, *buf + kFrameHeader));
  base::StoreLe32(*buf, m);
  (*buf)[kFrameHeader + m] = 0;
  return m + kFrameHeader;
}

uint32_t rilo_CodecDecode(CODECSTRU* c, uint8_t** buf, uint32_t m, uint32_t* buflen,
                          bool compressed, uint32_t max_plain) {
  if (!compressed) {
    if (c->pCryptKey == nullptr) return m;
    const uint32_t n = uint32_t(CbcDecrypt(*c->pCryptKey, c->pChain, *buf, m));
    (*buf)[n] = 0;
    return n;
  }
  if (c->pWork == nullptr || c->ulWorkLen < m) {
    const uint32_t want = (c->pWork == nullptr && m < kWorkMin) ? kWorkMin : m;
    void* p = std::realloc(c->pWork, want);
    if (p == nullptr) throw std::bad_alloc();
    c->pWork = static_cast<uint8_t*>(p);
    c->ulWorkLen = want;
  }
  // The compressed body moves to pWork because *buf receives the plain text and may be reallocated
  // on the way.
  std::memcpy(c->pWork, *buf, m);
  uint32_t payload = m;
  if (c->pCryptKey) payload = uint32_t(CbcDecrypt(*c->pCryptKey, c->pChain, c->pWork, m));
  uint32_t result = 0;
  if (payload > 4) {
    const uint32_t n = base::LoadLe32(c->pWork + payload - 4);
    if (n > 0 && n <= max_plain && n <= kLz4MaxInput) {
      BufferGrow(buf, buflen, n);
      const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(c->pWork),
                                          reinterpret_cast<char*>(*buf), int(payload - 4), int(n));
      if (got == int(n)) {
        result = n;
      } else {
        c->iErr = got;
      }
    }
  }
  // A large request, say 200000 bytes, does not keep its memory: the work buffer goes back to
  // 65536. If shrinking fails, the larger block stays valid under its old size.
  if (c->ulWorkLen > kWorkMin) {
    void* p = std::realloc(c->pWork, kWorkMin);
    if (p != nullptr) {
      c->pWork = static_cast<uint8_t*>(p);
      c->ulWorkLen = kWorkMin;
    }
  }
  (*buf)[result] = 0;
  return result;
}

FrameVerdict ParseFrameHeader(const uint8_t* header, bool has_codec, uint32_t limit,
                              FrameHeader* out) {
  uint32_t len = base::LoadLe32(header);
  out->compressed = false;
  // With a codec, 0x80000010 means 16 compressed bytes; without one the bit stays in the length,
  // which then exceeds any limit below 2 GiB.
  if (has_codec && (len & kCompressedBit)) {
    out->compressed = true;
    len &= ~kCompressedBit;
  }
  out->length = len;
  if (len == 0) return FrameVerdict::kEmpty;
  if (len > limit) return FrameVerdict::kTooBig;
  return FrameVerdict::kOk;
}

}  // namespace rilo::common

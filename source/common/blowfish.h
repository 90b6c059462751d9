// Blowfish block cipher with the two block layouts the wire uses, the padding shared by all of
// them, ECB over whole texts and the running CBC chain of the traffic codec.
// Owns: one key schedule (18 + 4 x 256 words, 4168 bytes).  Threads: a schedule is read-only
// after SetKey and may be used by one thread at a time for CBC (the chain is the caller's).
// Layer: common (below client and server); depends on nettle only.
//
// Padding: a text of n bytes becomes m = (n rounded down to a multiple of 8) + 8 bytes; bytes n
// to m - 2 are 0 and byte m - 1 holds the pad count m - n (1 to 8), so a text whose length is a
// multiple of 8 gets a whole block of padding.
//
// Block layouts: ECB reads each block as two big-endian 32-bit words; the CBC of the traffic
// codec reads them as two little-endian words (and chains on those words).
#pragma once

#include <nettle/blowfish.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace rilo::common {

inline constexpr size_t kCipherBlock = 8;
inline constexpr size_t kScheduleBytes = (18 + 4 * 256) * 4;

// Length of the padded form of an n-byte text.
constexpr size_t PaddedLength(size_t n) { return n / kCipherBlock * kCipherBlock + kCipherBlock; }

class Blowfish {
 public:
  Blowfish() noexcept;
  explicit Blowfish(std::span<const uint8_t> key) noexcept { SetKey(key); }
  ~Blowfish() noexcept { Wipe(); }
  Blowfish(const Blowfish&) = delete;
  Blowfish& operator=(const Blowfish&) = delete;

  // Builds the schedule from the key bytes. Requires: 1 to 56 bytes (longer keys use the
  // first 56, as the key schedule cannot mix in more).
  void SetKey(std::span<const uint8_t> key) noexcept;
  // Writes zeros over the schedule.
  void Wipe() noexcept;

  // One block in the big-endian layout, in place.
  void EncryptBe(uint8_t* block) const noexcept;
  void DecryptBe(uint8_t* block) const noexcept;
  // One block as two words (already combined with any chain value).
  void EncryptWords(uint32_t& l, uint32_t& r) const noexcept;
  void DecryptWords(uint32_t& l, uint32_t& r) const noexcept;
  // Whole runs of big-endian blocks (n a multiple of 8); dst may equal src.
  void EncryptRun(uint8_t* dst, const uint8_t* src, size_t n) const noexcept {
    blowfish_encrypt(&ctx_, n, dst, src);
  }
  void DecryptRun(uint8_t* dst, const uint8_t* src, size_t n) const noexcept {
    blowfish_decrypt(&ctx_, n, dst, src);
  }

 private:
  blowfish_ctx ctx_;
};

// ECB with padding. Encrypt writes PaddedLength(n) bytes to out (which may be in.data()) and
// returns that length, or 0 for an empty text. Decrypt returns the plain length, or 0 when the
// input is shorter than 8 bytes, not a multiple of 8, or its pad byte is not 1 to 8; out needs
// in.size() bytes and may be in.data().
size_t EcbEncrypt(const Blowfish& bf, std::span<const uint8_t> in, uint8_t* out) noexcept;
size_t EcbDecrypt(const Blowfish& bf, std::span<const uint8_t> in, uint8_t* out) noexcept;

// CBC of the traffic codec over little-endian words, with the chain value carried across calls
// (8 bytes, two little-endian words). Encrypt pads n bytes from in into out (PaddedLength(n)
// bytes; out may equal in when it has room) and returns the cipher length. Decrypt works in
// place on m bytes and returns the plain length, or 0 on a bad length or pad byte (the chain
// has then still advanced over the blocks).
size_t CbcEncrypt(const Blowfish& bf, uint8_t* chain, const uint8_t* in, size_t n,
                  uint8_t* out) noexcept;
size_t CbcDecrypt(const Blowfish& bf, uint8_t* chain, uint8_t* data, size_t m) noexcept;

// Fills the 8-byte chain from the key bytes repeated from the start, then enciphers it once
// (little-endian words). Requires: a non-empty key.
void CbcInitChain(const Blowfish& bf, std::span<const uint8_t> key, uint8_t* chain) noexcept;

}  // namespace rilo::common

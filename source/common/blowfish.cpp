/*
 * Enciphers and deciphers texts in 8-byte Blowfish blocks through nettle. Both encrypt paths copy
 * the text to the output, pad it there and work in place; both decrypt paths check the length,
 * decipher, then read the pad byte. ECB passes bytes straight on, while CBC works on little-endian
 * words and updates the caller's chain. The key must be set first.
 */
#include "common/blowfish.h"

#include <cstring>

#include "runtime/base/bytes.h"

namespace rilo::common {
namespace {

// Writes the pad bytes of an n-byte text whose first n bytes are already in out.
size_t Pad(uint8_t* out, size_t n) {
  // For n = 13, m is 16: bytes 13 and 14 become 0 and byte 15 holds 3.
  const size_t m = PaddedLength(n);
  std::memset(out + n, 0, m - n - 1);
  out[m - 1] = uint8_t(m - n);
  return m;
}

// The plain length of m deciphered bytes, or 0 when the pad byte is out of range.
size_t Unpad(const uint8_t* plain, size_t m) {
  // One block with count 8 also gives 0, so callers cannot tell an empty text from a bad pad.
  const uint8_t p = plain[m - 1];
  return (p >= 1 && p <= kCipherBlock) ? m - p : 0;
}

bool CipherLengthOk(size_t m) { return m >= kCipherBlock && m % kCipherBlock == 0; }

}  // namespace

Blowfish::Blowfish() noexcept { std::memset(&ctx_, 0, sizeof ctx_); }

void Blowfish::SetKey(std::span<const uint8_t> key) noexcept {
  size_t n = key.size() > BLOWFISH_MAX_KEY_SIZE ? BLOWFISH_MAX_KEY_SIZE : key.size();
  // A weak key is still a valid schedule; the wire cannot choose another one.
  (void)blowfish_set_key(&ctx_, n, key.data());
}

void Blowfish::Wipe() noexcept {
  // Volatile keeps the compiler from dropping these stores as dead when the destructor runs.
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(&ctx_);
  for (size_t i = 0; i < sizeof ctx_; ++i) p[i] = 0;
}

void Blowfish::EncryptBe(uint8_t* block) const noexcept {
  blowfish_encrypt(&ctx_, kCipherBlock, block, block);
}
void Blowfish::DecryptBe(uint8_t* block) const noexcept {
  blowfish_decrypt(&ctx_, kCipherBlock, block, block);
}

void Blowfish::EncryptWords(uint32_t& l, uint32_t& r) const noexcept {
  uint8_t b[8];
  // nettle reads big-endian words, so this hands it exactly l and r on any host.
  base::StoreBe32(b, l);
  base::StoreBe32(b + 4, r);
  EncryptBe(b);
  l = base::LoadBe32(b);
  r = base::LoadBe32(b + 4);
}
void Blowfish::DecryptWords(uint32_t& l, uint32_t& r) const noexcept {
  uint8_t b[8];
  base::StoreBe32(b, l);
  base::StoreBe32(b + 4, r);
  DecryptBe(b);
  l = base::LoadBe32(b);
  r = base::LoadBe32(b + 4);
}

size_t EcbEncrypt(const Blowfish& bf, std::span<const uint8_t> in, uint8_t* out) noexcept {
  const size_t n = in.size();
  if (n == 0) return 0;
  if (out != in.data()) std::memmove(out, in.data(), n);
  const size_t m = Pad(out, n);
  bf.EncryptRun(out, out, m);
  return m;
}

size_t EcbDecrypt(const Blowfish& bf, std::span<const uint8_t> in, uint8_t* out) noexcept {
  const size_t m = in.size();
  if (!CipherLengthOk(m)) return 0;
  bf.DecryptRun(out, in.data(), m);
  return Unpad(out, m);
}

size_t CbcEncrypt(const Blowfish& bf, uint8_t* chain, const uint8_t* in, size_t n,
                  uint8_t* out) noexcept {
  if (out != in) std::memmove(out, in, n);
  const size_t m = Pad(out, n);
  uint32_t cl = base::LoadLe32(chain), cr = base::LoadLe32(chain + 4);
  for (size_t i = 0; i < m; i += kCipherBlock) {
    uint32_t l = base::LoadLe32(out + i) ^ cl, r = base::LoadLe32(out + i + 4) ^ cr;
    bf.EncryptWords(l, r);
    base::StoreLe32(out + i, l);
    base::StoreLe32(out + i + 4, r);
    cl = l;
    cr = r;
  }
  // Keeping the last cipher block lets the next call continue the chain, so texts must be
  // deciphered in the order they were enciphered.
  base::StoreLe32(chain, cl);
  base::StoreLe32(chain + 4, cr);
  return m;
}

size_t CbcDecrypt(const Blowfish& bf, uint8_t* chain, uint8_t* data, size_t m) noexcept {
  // A bad length leaves the chain as it was; a bad pad byte is found only after the chain has
  // moved on.
  if (!CipherLengthOk(m)) return 0;
  uint32_t cl = base::LoadLe32(chain), cr = base::LoadLe32(chain + 4);
  for (size_t i = 0; i < m; i += kCipherBlock) {
    // Saved because the stores below overwrite them, and the next block needs them as its chain.
    const uint32_t el = base::LoadLe32(data + i), er = base::LoadLe32(data + i + 4);
    uint32_t l = el, r = er;
    bf.DecryptWords(l, r);
    base::StoreLe32(data + i, l ^ cl);
    base::StoreLe32(data + i + 4, r ^ cr);
    cl = el;
    cr = er;
  }
  base::StoreLe32(chain, cl);
  base::StoreLe32(chain + 4, cr);
  return Unpad(data, m);
}

void CbcInitChain(const Blowfish& bf, std::span<const uint8_t> key, uint8_t* chain) noexcept {
  // A key of bytes a, b, c fills the chain with a b c a b c a b.
  for (size_t i = 0; i < kCipherBlock; ++i) chain[i] = key[i % key.size()];
  uint32_t l = base::LoadLe32(chain), r = base::LoadLe32(chain + 4);
  bf.EncryptWords(l, r);
  base::StoreLe32(chain, l);
  base::StoreLe32(chain + 4, r);
}

}  // namespace rilo::common

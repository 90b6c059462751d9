/*
 * Keeps two Blowfish schedules per thread and runs padded ECB through them. Encrypt and decrypt
 * both fetch their schedule from the slot, which builds it on first use and then ignores the key
 * passed in. A slot takes a new key only after it is wiped.
 */
#include "common/crypt_slots.h"

#include <cstring>
#include <span>

#include "common/blowfish.h"

namespace rilo::common {
namespace {

struct KeySlots {
  bool set[2] = {false, false};
  Blowfish schedule[2];
};

thread_local KeySlots t_slots;

// The slot's schedule, built from key when the slot is empty; null when there is none.
const Blowfish* Slot(int slot, const char* key) {
  const int i = slot ? 1 : 0;
  if (!t_slots.set[i]) {
    if (key == nullptr || *key == '\0') return nullptr;
    t_slots.schedule[i].SetKey(std::span(reinterpret_cast<const uint8_t*>(key), std::strlen(key)));
    t_slots.set[i] = true;
  }
  return &t_slots.schedule[i];
}

}  // namespace

void rilo_Encrypt(const void* data, uint32_t n, void* out, uint32_t* out_len, const char* key,
                  int slot) {
  *out_len = 0;
  const Blowfish* bf = Slot(slot, key);
  if (bf == nullptr || n == 0) return;
  *out_len = uint32_t(
      EcbEncrypt(*bf, std::span(static_cast<const uint8_t*>(data), n), static_cast<uint8_t*>(out)));
}

void rilo_Decrypt(const void* data, uint32_t n, void* out, uint32_t* out_len, const char* key,
                  int slot) {
  *out_len = 0;
  auto* o = static_cast<uint8_t*>(out);
  const Blowfish* bf = Slot(slot, key);
  size_t plain = 0;
  if (bf != nullptr) plain = EcbDecrypt(*bf, std::span(static_cast<const uint8_t*>(data), n), o);
  if (plain == 0) {
    o[0] = 0;
    return;
  }
  // The pad count is at least 1, so plain is below n and this zero byte stays within the first n
  // bytes.
  o[plain] = 0;
  *out_len = uint32_t(plain);
}

void rilo_CryptWipe(int slot) {
  const int i = slot ? 1 : 0;
  t_slots.schedule[i].Wipe();
  // Without clearing the flag, the next call would use the zeroed schedule instead of building one
  // from its key.
  t_slots.set[i] = false;
}

}  // namespace rilo::common

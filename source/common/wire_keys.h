// Keys shared by server and client programs: the built-in defaults of the internal password and
// of the users-file key, the connection key built from the greeting's salt, and the hex block
// form in which short secrets travel (upper-case hex of ECB blocks with padding).
// Owns: nothing.  Threads: free functions, no state.  Layer: common.
//
// The defaults are only defaults: the server reads both from its settings, and a client takes
// the internal password from its options. Never log either value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/blowfish.h"

namespace rilo::common {

// Built-in internal password (15 characters) that server and client programs share.
inline constexpr std::string_view kDefaultInternalPassword = "q7Rw!mZ2#Lx9vTb";
// Built-in key (16 characters) of the users file; only the server reads and writes that file.
inline constexpr std::string_view kDefaultUsersFileKey = "Hd4$kP8nW2&sYe6u";
static_assert(kDefaultInternalPassword.size() == 15 && kDefaultUsersFileKey.size() == 16);

// Number of random salt bytes in the greeting.
inline constexpr size_t kSaltLength = 7;

// The connection key from a salt: none for an empty salt or one whose first byte is 0; a salt
// of 16 bytes or more is the key itself; a shorter salt of L bytes is copied into the 16 bytes
// "password (15 characters) and a zero" at offset salt[0] mod (16 - L), and the key is that
// block up to its first zero byte (15 bytes for the 7-byte greeting salt).
std::optional<std::string> SessionKey(std::span<const uint8_t> salt,
                                      std::string_view internal_password);

// Upper-case hex of the ECB-enciphered, padded text (2 x PaddedLength(n) digits; empty for an
// empty text).
std::string EncryptToHex(const Blowfish& bf, std::span<const uint8_t> plain);
inline std::string EncryptToHex(const Blowfish& bf, std::string_view plain) {
  return EncryptToHex(bf, std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
}
// The plain text of such hex, or nothing when the hex has an odd length or a non-hex digit, or
// the blocks do not decipher to a valid padding.
std::optional<std::string> DecryptFromHex(const Blowfish& bf, std::string_view hex);

// Hex text helpers of the wire: upper-case digits out; in, anything but "0"-"9" and "A"-"F"
// fails the conversion.
std::string ToHex(std::span<const uint8_t> bytes);
std::optional<std::string> FromHex(std::string_view hex);

// Fills n bytes with random bytes from the system generator, none of them 0.
void rilo_RandomBytes(uint8_t* out, size_t n);

// Writes zeros over a text in a way the compiler keeps.
void WipeBytes(void* p, size_t n) noexcept;

}  // namespace rilo::common

// Code pages: case tables, character flags, collation and translation of single-byte text.
// Owns: nothing; every Codepage is a constant table built into the program (generated from the
// formats dossier into codepage_tables.cpp), valid for the life of the process.  Threads: all
// functions are pure and safe from any thread.  Layer: cdp (depends on nothing above the C++
// library; never on item, lang, rdd or server).
//
// A code page is named by a short id (DE850, PLWIN, UTF8, ...).  It maps each byte to upper and
// lower case, flags letters and digits, gives each byte a Unicode value for translation and, unless
// it collates in plain byte order, a weight per byte.  Index files compare character keys with the
// weights, so a key order built by another program is only reproduced with the same tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rilo::runtime::cdp {

// How letters that the alphabet marks as accented variants compare.
enum class AccentMode : uint8_t {
  kNone,         // every letter has its own weight
  kEqual,        // accented letters weigh as their base letter: such strings compare equal
  kInterleaved,  // as kEqual, but equal-length strings equal by weight are ordered by tie-break
};

// Bits of Codepage::flags.
inline constexpr uint8_t kFlagAlpha = 1;
inline constexpr uint8_t kFlagDigit = 2;
inline constexpr uint8_t kFlagUpper = 4;
inline constexpr uint8_t kFlagLower = 8;

struct Codepage {
  std::string_view id;           // "DE850"
  std::string_view description;  // "German CP-850 (ntxger.obj compatible)"
  const uint8_t* upper;          // 256 entries: UPPER() of each byte
  const uint8_t* lower;          // 256 entries: LOWER() of each byte
  const uint8_t* flags;          // 256 entries: kFlag* bits
  const uint16_t* unicode;  // 256 entries: code point of each byte, 0 = none (never translated)
  const uint8_t* weight;    // 256 entries, or nullptr when the collation is binary
  const uint8_t* tiebreak;  // 256 entries for kInterleaved, else nullptr
  AccentMode accent;
  uint8_t byte_table;  // code pages with equal byte_table share their Unicode table
  bool latin;          // A-Z are U+0041-U+005A: missing accented letters fall back
  bool utf8;           // text is UTF-8; case and collation are ASCII / binary

  // --- Case and flags
  uint8_t Upper(uint8_t c) const { return upper[c]; }
  uint8_t Lower(uint8_t c) const { return lower[c]; }
  bool IsAlpha(uint8_t c) const { return flags[c] & kFlagAlpha; }
  bool IsDigit(uint8_t c) const { return flags[c] & kFlagDigit; }
  bool IsUpper(uint8_t c) const { return flags[c] & kFlagUpper; }
  bool IsLower(uint8_t c) const { return flags[c] & kFlagLower; }
  // Case-converts n bytes from src into dst (which may equal src).  Lengths never change.
  void ToUpper(const uint8_t* src, uint8_t* dst, size_t n) const;
  void ToLower(const uint8_t* src, uint8_t* dst, size_t n) const;

  // --- Collation
  bool IsBinary() const { return weight == nullptr; }
  // Compares a[0..la) with b[0..lb): <0, 0 or >0.  Over the common length the first differing
  // weight decides.  Then: a recorded accent tie decides; a longer b makes a smaller; with exact
  // a longer a makes a greater; otherwise the strings are equal (a prefix match, as for "=").
  // A tie between equal-weight bytes is recorded when exact is set (decided by the bytes, or by
  // the tie-break table) or when the lengths are equal and the code page has a tie-break table.
  int Compare(const uint8_t* a, size_t la, const uint8_t* b, size_t lb, bool exact) const;
  // The index key rule: compares a search or stored value v (length lv) with a stored key k of
  // the key length lk.  Equal over v's length and v shorter: 0 (partial keys match); v longer and
  // equal over lk: v is greater.
  int CompareKey(const uint8_t* v, size_t lv, const uint8_t* k, size_t lk) const {
    return -Compare(k, lk, v, lv, false);
  }
};

inline constexpr size_t kCodepageCount = 28;  // the 27 selectable ones and the default EN

// --- Lookup
// The code page with this id (case-insensitive), or nullptr when unknown.
const Codepage* FindCodepage(std::string_view id);
// "EN": CP437 bytes, binary collation; used when nothing was selected.
const Codepage& DefaultCodepage();
// The built-in UTF-8 code page.
const Codepage& Utf8Codepage();
// Every built-in code page, the default EN last.
std::span<const Codepage> AllCodepages();

// --- Translation
// True when translating from -> to changes no byte (same code page or same byte table).
bool SameBytes(const Codepage& from, const Codepage& to);
// Translates in (text in `from`) into out (text in `to`), writing at most out.size() bytes and
// never a partial UTF-8 sequence.  Returns the number of bytes written.  A byte without a
// Unicode value, or whose character the target lacks, is kept as it is; a Latin target gets the
// base letter of an accented letter it lacks.  From UTF-8, characters the target lacks become
// the byte of the same value below U+0100 and '?' above.  Invalid UTF-8 bytes are taken as the
// code point equal to the byte.
size_t TranslateInto(const Codepage& from, const Codepage& to, std::string_view in,
                     std::span<uint8_t> out);
// Translates the whole text; the result may be longer than in only when `to` is UTF-8.
std::string Translate(const Codepage& from, const Codepage& to, std::string_view in);
// Translates into a fixed-width field of out.size() bytes and pads the rest with spaces.
void TranslateFixed(const Codepage& from, const Codepage& to, std::string_view in,
                    std::span<uint8_t> out);

// The byte of code point cp in this code page (the UTF-8 page answers only ASCII), or -1.
int ByteOf(const Codepage& cp, uint32_t code_point);

namespace detail {
inline constexpr size_t kLatinBaseFirst = 0xC0;
inline constexpr size_t kLatinBaseCount = 0x1EFA - 0xC0;
extern const std::array<uint8_t, kLatinBaseCount> kLatinBase;  // base ASCII letter, 0 = none
extern const std::array<Codepage, kCodepageCount> kCodepages;
}  // namespace detail

}  // namespace rilo::runtime::cdp

// Lookup, case conversion, collation compare and translation over the generated tables.

#include "runtime/cdp/codepage.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace rilo::runtime::cdp {
namespace {

using detail::kCodepages;

// Unicode -> byte of one byte table, sorted by code point for binary search.
struct ReverseTable {
  // Only the first count entries are filled and sorted; searches must stop there, or the zeroed
  // rest would break the order.
  std::array<std::pair<uint16_t, uint8_t>, 256> entries{};
  size_t count = 0;
};

// Built once, on the first call, and indexed by Codepage::byte_table; the static's initialization
// is thread-safe and the tables are constant afterwards.
const std::vector<ReverseTable>& ReverseTables() {
  static const std::vector<ReverseTable> tables = [] {
    size_t n = 0;
    for (const Codepage& cp : kCodepages) n = std::max<size_t>(n, cp.byte_table + 1u);
    std::vector<ReverseTable> t(n);
    for (const Codepage& cp : kCodepages) {
      ReverseTable& r = t[cp.byte_table];
      // Pages with one byte_table share the table, so the first page fills it. Byte 0 always adds
      // an entry, so a filled table never has count 0.
      if (r.count != 0) continue;
      for (int b = 0; b < 256; ++b) {
        // A 0 marks a byte without a character, except at byte 0, where it is U+0000 itself.
        if (cp.unicode[b] != 0 || b == 0) r.entries[r.count++] = {cp.unicode[b], uint8_t(b)};
      }
      // Stable: of several bytes with one code point the lowest comes first and wins.
      std::stable_sort(r.entries.begin(), r.entries.begin() + r.count,
                       [](auto& x, auto& y) { return x.first < y.first; });
    }
    return t;
  }();
  return tables;
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

// Writes 1 to 4 bytes and returns how many; o needs room for them. U+00E4 gives C3 A4.
size_t Utf8Encode(uint32_t cp, uint8_t* o) {
  if (cp < 0x80) {
    o[0] = uint8_t(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = uint8_t(0xC0 | (cp >> 6));
    o[1] = uint8_t(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = uint8_t(0xE0 | (cp >> 12));
    o[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
    o[2] = uint8_t(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = uint8_t(0xF0 | (cp >> 18));
  o[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
  o[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
  o[3] = uint8_t(0x80 | (cp & 0x3F));
  return 4;
}

// Decodes one character at p (p < end).  An invalid or truncated sequence yields its first byte
// as the code point, consuming one byte.
uint32_t Utf8Decode(const uint8_t*& p, const uint8_t* end) {
  uint8_t c = *p;
  int extra = c < 0x80             ? 0
              : (c & 0xE0) == 0xC0 ? 1
              : (c & 0xF0) == 0xE0 ? 2
              : (c & 0xF8) == 0xF0 ? 3
                                   : -1;
  // Covers ASCII (0), a byte that cannot lead a sequence (-1) and a sequence cut off by end, which
  // needs extra + 1 bytes.
  if (extra <= 0 || end - p <= extra) {
    ++p;
    return c;
  }
  // Keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 continuation bytes.
  uint32_t cp = c & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      ++p;
      return c;
    }
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms: C0 80 decodes to 0, below the two-byte minimum 0x80, so C0 alone is
  // consumed and returned.
  if (cp < kMin[extra] || cp > 0x10FFFF) {
    ++p;
    return c;
  }
  p += extra + 1;
  return cp;
}

// The target byte for a single-byte source byte, or the byte itself.
uint8_t MapByte(const Codepage& from, const Codepage& to, uint8_t b) {
  uint16_t u = from.unicode[b];
  if (u == 0) return b;
  int r = ByteOf(to, u);
  if (r >= 0) return uint8_t(r);
  // The range test keeps the index inside kLatinBase, whose first entry stands for U+00C0.
  if (to.latin && u >= detail::kLatinBaseFirst &&
      u < detail::kLatinBaseFirst + detail::kLatinBaseCount) {
    uint8_t base = detail::kLatinBase[u - detail::kLatinBaseFirst];
    if (base != 0) return base;
  }
  return b;
}

}  // namespace

void Codepage::ToUpper(const uint8_t* src, uint8_t* dst, size_t n) const {
  for (size_t i = 0; i < n; ++i) dst[i] = upper[src[i]];
}

void Codepage::ToLower(const uint8_t* src, uint8_t* dst, size_t n) const {
  for (size_t i = 0; i < n; ++i) dst[i] = lower[src[i]];
}

// Without exact the result is not symmetric: "AB" against "A" is 0, but "A" against "AB" is -1.
// Swapping the arguments therefore changes the meaning, not just the sign.
int Codepage::Compare(const uint8_t* a, size_t la, const uint8_t* b, size_t lb, bool exact) const {
  const size_t n = la < lb ? la : lb;
  int tie = 0;
  if (weight == nullptr) {
    if (int r = n ? std::memcmp(a, b, n) : 0; r != 0) return r < 0 ? -1 : 1;
  } else if (accent == AccentMode::kNone) {
    // The weights are a permutation: equal weight means equal byte, so no tie can arise.
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return weight[a[i]] < weight[b[i]] ? -1 : 1;
    }
  } else {
    // Without exact, strings of different length record no tie, so a prefix that differs only in
    // accents still matches.
    const bool record = exact || (la == lb && tiebreak != nullptr);
    for (size_t i = 0; i < n; ++i) {
      if (a[i] == b[i]) continue;
      const uint8_t wa = weight[a[i]], wb = weight[b[i]];
      if (wa != wb) return wa < wb ? -1 : 1;
      // Only the first tie is kept, and the loop goes on because a later weight difference
      // outranks it.
      if (tie == 0 && record) {
        if (tiebreak != nullptr) {
          tie = tiebreak[a[i]] < tiebreak[b[i]] ? -1 : tiebreak[a[i]] > tiebreak[b[i]] ? 1 : 0;
        } else {
          tie = a[i] < b[i] ? -1 : 1;
        }
      }
    }
  }
  // Tested before the lengths, so with exact an accent difference outranks a longer string.
  if (tie != 0) return tie;
  if (lb > la) return -1;
  if (exact && lb < la) return 1;
  return 0;
}

const Codepage* FindCodepage(std::string_view id) {
  for (const Codepage& cp : kCodepages) {
    if (cp.id.size() != id.size()) continue;
    bool eq = true;
    // Only the requested id is upper-cased; the ids in the table must already be upper case to be
    // found.
    for (size_t i = 0; i < id.size() && eq; ++i) eq = AsciiUpper(id[i]) == cp.id[i];
    if (eq) return &cp;
  }
  return nullptr;
}

// This and Utf8Codepage() rely on the table's order: UTF-8 first, the default last.
const Codepage& DefaultCodepage() { return kCodepages[kCodepageCount - 1]; }

const Codepage& Utf8Codepage() { return kCodepages[0]; }

std::span<const Codepage> AllCodepages() { return {kCodepages.data(), kCodepages.size()}; }

bool SameBytes(const Codepage& from, const Codepage& to) {
  return &from == &to || (from.utf8 == to.utf8 && from.byte_table == to.byte_table);
}

int ByteOf(const Codepage& cp, uint32_t code_point) {
  if (cp.utf8) return code_point < 0x80 ? int(code_point) : -1;
  // Must come before the cast to uint16_t below, which would turn 0x10041 into 0x0041 and find the
  // byte of "A".
  if (code_point > 0xFFFF) return -1;
  const ReverseTable& r = ReverseTables()[cp.byte_table];
  auto end = r.entries.begin() + r.count;
  auto it = std::lower_bound(r.entries.begin(), end, uint16_t(code_point),
                             [](const auto& e, uint16_t v) { return e.first < v; });
  // lower_bound stops at the next higher code point when the wanted one is absent, hence the
  // second test.
  if (it == end || it->first != code_point) return -1;
  return it->second;
}

size_t TranslateInto(const Codepage& from, const Codepage& to, std::string_view in,
                     std::span<uint8_t> out) {
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  const uint8_t* end = p + in.size();
  size_t w = 0;
  if (SameBytes(from, to)) {
    size_t n = std::min(in.size(), out.size());
    // p[n] is the first byte left out; while it is a continuation byte the cut lies inside a
    // sequence. For C3 A4 with room for one byte, n drops from 1 to 0.
    if (to.utf8) {  // never cut a sequence
      while (n > 0 && n < in.size() && (p[n] & 0xC0) == 0x80) --n;
    }
    if (n) std::memmove(out.data(), p, n);
    return n;
  }
  if (!from.utf8 && !to.utf8) {
    size_t n = std::min(in.size(), out.size());
    for (size_t i = 0; i < n; ++i) out[i] = MapByte(from, to, p[i]);
    return n;
  }
  if (to.utf8) {
    uint8_t buf[4];
    for (; p < end; ++p) {
      uint32_t u = from.unicode[*p];
      // A byte without a character is encoded as the code point of its own value, so such a byte
      // 0x81 becomes C2 81.
      if (u == 0) u = *p;
      size_t len = Utf8Encode(u, buf);
      // Stops at the first character that does not fit whole, even if a later, shorter one would.
      if (w + len > out.size()) break;
      std::memcpy(out.data() + w, buf, len);
      w += len;
    }
    return w;
  }
  while (p < end && w < out.size()) {
    uint32_t u = Utf8Decode(p, end);
    int r = ByteOf(to, u);
    // The base-letter fallback of MapByte() is not applied here: a missing U+00E4 becomes byte E4,
    // a missing U+20AC becomes "?".
    out[w++] = r >= 0 ? uint8_t(r) : u < 0x100 ? uint8_t(u) : uint8_t('?');
  }
  return w;
}

std::string Translate(const Codepage& from, const Codepage& to, std::string_view in) {
  // Table code points have 16 bits and so take at most 3 bytes in UTF-8; other directions never
  // grow. The surplus is trimmed below.
  std::string s(to.utf8 && !from.utf8 ? in.size() * 3 : in.size(), '\0');
  size_t n = TranslateInto(from, to, in, {reinterpret_cast<uint8_t*>(s.data()), s.size()});
  s.resize(n);
  return s;
}

void TranslateFixed(const Codepage& from, const Codepage& to, std::string_view in,
                    std::span<uint8_t> out) {
  // Text too long for the field is cut without notice; n is then at most out.size(), so the
  // padding length cannot go negative.
  size_t n = TranslateInto(from, to, in, out);
  std::memset(out.data() + n, ' ', out.size() - n);
}

}  // namespace rilo::runtime::cdp

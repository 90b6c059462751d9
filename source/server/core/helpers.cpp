/*
 * Cuts ";"-terminated request text into fields and packs, searches and checks small values. Both
 * in-place splitters run one template over different pointer lists, and the view-based splitter
 * counts by the same rule without writing to the text. BValue and BSearch share the 4-byte
 * little-endian form, so what one packs the other can find.
 */
#include "server/core/helpers.h"

#include <arpa/inet.h>

#include <cstring>

namespace rilo::server {

namespace {

// Shared by both list forms: [it, end) are the field pointers; a nullptr entry also ends them.
template <class It, class End>
int SplitInPlace(char* text, It it, End end) noexcept {
  char* cut = std::strchr(text, ';');
  if (cut == nullptr) return 0;
  *cut = '\0';
  int count = 1;
  for (; it != end && *it != nullptr; ++it) {
    char* start = cut + 1;
    cut = std::strchr(start, ';');
    // Only this pointer is cleared; later ones keep their old values. "a;b" with two pointers
    // returns 1, sets the first to nullptr and leaves the second alone.
    if (cut == nullptr) {
      **it = nullptr;
      return count;
    }
    **it = start;
    *cut = '\0';
    ++count;
  }
  // Reached when the pointers run out: "a;b;c;" with one pointer returns 2 and leaves "c;" uncut.
  return count;
}

// An end marker that lets a nullptr-terminated array run through the same loop as an iterator
// pair.
struct NullEnd {};
struct NullTerminated {
  char** const* p;
  char** operator*() const noexcept { return *p; }
  NullTerminated& operator++() noexcept {
    ++p;
    return *this;
  }
  // A null array counts as an empty list, so only field 1 is cut off.
  bool operator!=(NullEnd) const noexcept { return p != nullptr && *p != nullptr; }
};

}  // namespace

int rilo_SplitRequest(char* text, char** const* fields) noexcept {
  return SplitInPlace(text, NullTerminated{fields}, NullEnd{});
}

int rilo_SplitRequest(char* text, std::initializer_list<char**> fields) noexcept {
  return SplitInPlace(text, fields.begin(), fields.end());
}

int SplitFields(std::string_view text, std::span<std::string_view> out) noexcept {
  size_t cut = text.find(';');
  if (cut == std::string_view::npos) return 0;
  // Field 1 is counted even when out has no room for it.
  if (!out.empty()) out[0] = text.substr(0, cut);
  int count = 1;
  for (size_t i = 1; i < out.size(); ++i) {
    size_t start = cut + 1;
    size_t next = text.find(';', start);
    if (next == std::string_view::npos) {
      out[i] = std::string_view();
      return count;
    }
    out[i] = text.substr(start, next - start);
    cut = next;
    ++count;
  }
  return count;
}

size_t rilo_Sprintf(char* out, size_t cap, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  size_t n = base::SmallFormatV(out, cap, format, args);
  va_end(args);
  return n;
}

void BValue(int32_t v, uint8_t out[4]) noexcept { base::StoreLe32(out, static_cast<uint32_t>(v)); }

bool BSearch(std::span<const uint8_t> data, int32_t v) noexcept {
  // Comparing as unsigned matches the stored bits, so -1 finds FF FF FF FF.
  const uint32_t want = static_cast<uint32_t>(v);
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    if (base::LoadLe32(data.data() + i) == want) return true;
  }
  return false;
}

bool IsValidIp4(std::string_view text, int port) noexcept {
  if (text.empty() || text.size() > 15 || port < 0 || port > 65535) return false;
  char buf[16];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in_addr addr{};
  return inet_pton(AF_INET, buf, &addr) == 1;
}

}  // namespace rilo::server

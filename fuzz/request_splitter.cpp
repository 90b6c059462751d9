// Fuzz target: the in-place request splitter and the view splitter on hostile request texts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "server/core/helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rilo::server;
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  char *f1 = nullptr, *f2 = nullptr, *f3 = nullptr, *f4 = nullptr, *f5 = nullptr, *f6 = nullptr,
       *f7 = nullptr;
  const int count = rilo_SplitRequest(text.data(), {&f1, &f2, &f3, &f4, &f5, &f6, &f7, nullptr});
  // Every field pointer handed out lies inside the text and is zero-terminated there.
  char* fields[] = {f1, f2, f3, f4, f5, f6, f7};
  for (int i = 0; i + 1 < count && i < 7; ++i) {
    if (fields[i] == nullptr) __builtin_trap();
    if (fields[i] < text.data() || fields[i] >= text.data() + text.size()) __builtin_trap();
    (void)std::strlen(fields[i]);
  }
  std::string_view views[8];
  (void)SplitFields(std::string_view(reinterpret_cast<const char*>(data), size), views);
  return 0;
}

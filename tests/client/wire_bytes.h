// Pieces of requests and answers built byte by byte in the client tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace rilo::client::testing {

// n little-endian bytes of v.
inline std::string Le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace rilo::client::testing

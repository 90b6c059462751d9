// Names of variables, fields, aliases and functions: ASCII upper-casing (identifiers are ASCII
// letters, digits and "_"). Owns: nothing.  Threads: pure.  Layer: lang.
#pragma once

#include <string>
#include <string_view>

namespace rilo::runtime {

inline std::string UpperAscii(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return u;
}

}  // namespace rilo::runtime

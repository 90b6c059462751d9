// The request texts the load tool sends itself, in one place: the requests the client
// library's table API does not make as the workloads need them (area prefix, binary field
// values, transaction frames).
#pragma once

#include <cstdint>
#include <string>

#include "workloads.h"

namespace rilo::bench {

inline std::string Byte(int b) { return std::string(1, static_cast<char>(b)); }
inline std::string Le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
inline std::string Counted(const std::string& s) {
  return Byte(static_cast<int>(s.size())) + s;
}

// Login settings: SOFTSEEK, DELETED, AUTOPEN, then AUTORDER 1 (the first tag of a production bag
// becomes current when a table opens).
inline const char* kLoginSettings = "FFT1";

inline std::string Ping() { return "P;"; }

// Read-ahead (records per skip answer) of one area.
inline std::string SetReadAhead(uint32_t area, int records) {
  return "W;2;" + std::to_string(area) + ";" + std::to_string(records) + ";";
}

// The fields of the benchmark tables (big.dbf): 1 ID N(6), 2 NAME C(10), 3 D, 4 AMT N(9,2).
inline std::string AmountText(uint64_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", double(AmountCents(n)) / 100.0);
  return text;
}
inline std::string AmountValue(uint64_t n) { return Byte(4) + Counted(AmountText(n)); }
inline std::string IdValue(uint64_t n) { return Byte(1) + Counted(std::to_string(n % 999999)); }

// The text of an append after its letter and area: record part "1" releases the connection's
// record locks on the area first; ID and AMT are given.
inline std::string AppendBody(uint64_t n) { return "1;2;0;" + IdValue(n) + AmountValue(n); }

inline std::string Append(uint32_t area, uint64_t n) {
  return "a;" + std::to_string(area) + ";" + AppendBody(n);
}

// One transaction of count appends on one area, releasing the record locks at its end.
inline std::string AppendTransaction(uint32_t area, uint64_t n, int count) {
  std::string t = "T;" + Le(uint32_t(count), 4) + Byte(1);
  for (int i = 0; i < count; ++i) {
    const std::string sub = "a;" + std::to_string(area) + ";" + AppendBody(n + i);
    t += Byte(2) + Le(sub.size(), 2) + sub;
  }
  return t;
}

}  // namespace rilo::bench

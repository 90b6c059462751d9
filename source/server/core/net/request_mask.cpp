#include "server/core/net/request_mask.h"

namespace rilo::server {
namespace {

// Whether field k (0 = the request letter) of a request starting with letter is secret.
// A dbinfo request's first value is masked whatever its code: table passwords travel there.
bool Secret(char letter, int k) {
  switch (letter) {
    case 'J':
      return k == 5;
    case 'Z':
      return k == 2;
    case 'X':
      return k >= 1;
    case 'A':
      return k >= 2;
    case 'b':  // dbinfo: the value of a table-password request
      return k == 3;
    default:
      return false;
  }
}

}  // namespace

size_t rilo_MaskRequest(const char* req, size_t n, char* out, size_t cap) {
  if (cap == 0) return 0;
  size_t o = 0;
  const char letter = n > 0 ? req[0] : '\0';
  int field = 0;
  bool masked = false;
  for (size_t i = 0; i < n && o + 1 < cap; ++i) {
    const char c = req[i];
    if (c == ';' || c == '\0') {
      out[o++] = ';';
      ++field;
      masked = false;
      continue;
    }
    if (!Secret(letter, field)) {
      out[o++] = c;
    } else if (!masked) {
      for (int s = 0; s < 3 && o + 1 < cap; ++s) out[o++] = '*';
      masked = true;
    }
  }
  out[o] = 0;
  return o;
}

}  // namespace rilo::server

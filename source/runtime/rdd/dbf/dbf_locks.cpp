/*
 * Turns a lock geometry into byte ranges, touching no file itself. Each scheme yields a base byte
 * and a file-lock length; the header lock takes the base byte and the file lock starts or ends
 * right beside it, so the two can be held independently.
 */
#include "runtime/rdd/dbf/dbf_locks.h"

namespace rilo::runtime::rdd::dbf {
namespace {

struct Params {
  uint64_t base;
  uint64_t file_len;
};

Params ParamsOf(const LockGeometry& g) {
  switch (g.scheme) {
    case LockScheme::kClipper2:
    case LockScheme::kHb32: return {4000000000ULL, 294967295ULL};
    case LockScheme::kHb64: return {0x7F00000000000000ULL, 0xFFFFFFFEULL};
    case LockScheme::kVfp:
      return g.production ? Params{0x7FFFFFFEULL, 0x07FFFFFFULL} : Params{0x40000000ULL, 0x3FFFFFFDULL};
    case LockScheme::kDefault:
    case LockScheme::kClipper:
    case LockScheme::kComix:
    default: return {1000000000ULL, 1000000000ULL};
  }
}

}  // namespace

// Record numbers start at 1. In plain VFP with a header of 296 bytes and records of 50, record 3
// locks the byte at 0x40000000 + 296 + 100.
LockRange RecordLock(const LockGeometry& g, uint32_t recno) noexcept {
  const Params p = ParamsOf(g);
  if (g.scheme == LockScheme::kVfp) {
    if (g.production) return {p.base - recno, 1};
    return {p.base + g.header_len + static_cast<uint64_t>(recno - 1) * g.record_len, 1};
  }
  return {p.base + recno, 1};
}

LockRange FileLock(const LockGeometry& g) noexcept {
  const Params p = ParamsOf(g);
  if (g.scheme == LockScheme::kVfp && g.production) return {p.base - p.file_len, p.file_len};
  return {p.base + 1, p.file_len};
}

LockRange HeaderLock(const LockGeometry& g) noexcept { return {ParamsOf(g).base, 1}; }

}  // namespace rilo::runtime::rdd::dbf

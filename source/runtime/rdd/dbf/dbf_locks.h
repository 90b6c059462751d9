// Byte offsets of the DBF lock schemes.  Every program sharing a table must
// lock the same bytes, so these numbers are part of the file format:
//
//   scheme           base B               record n          file lock            header/append
//   CLIPPER, COMIX   1 000 000 000        B + n             [B+1, B+1e9]         B
//   CLIPPER2, HB32   4 000 000 000        B + n             [B+1, 0xFFFFFFFF]    B
//   HB64             0x7F00000000000000   B + n             [B+1, B+0xFFFFFFFE]  B
//   VFP              0x40000000           B + record offset [0x40000001, 0x7FFFFFFD] B
//   VFP, production  0x7FFFFFFE           B - n             [0x77FFFFFF, 0x7FFFFFFD] B
//
// (VFP "record offset" is the record's own file offset: header + (n-1)*record length.)
// Layer: rdd drivers.
#pragma once

#include <cstdint>

#include "runtime/rdd/rdd_types.h"

namespace rilo::runtime::rdd::dbf {

struct LockRange {
  uint64_t off = 0;
  uint64_t len = 0;
};

struct LockGeometry {
  LockScheme scheme = LockScheme::kClipper;
  uint16_t header_len = 0;
  uint16_t record_len = 0;
  bool production = false;   // VFP: a production index is present
};

LockRange RecordLock(const LockGeometry& g, uint32_t recno) noexcept;
LockRange FileLock(const LockGeometry& g) noexcept;
LockRange HeaderLock(const LockGeometry& g) noexcept;

}  // namespace rilo::runtime::rdd::dbf

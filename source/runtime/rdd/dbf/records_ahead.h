// Records of a shared table read ahead of a walk in key order. A walk reads records all over
// the file, one system call each; the order can tell which records its next steps reach, so
// the area reads them in one call (File::ReadMany) and the steps take them from here. The
// records are as fresh as reads made during the same batch one by one would be: they are read
// under the batch's index lock and dropped when the batch ends.
// Owns: the records read ahead.  Threads: one owner (its area).  Layer: rdd drivers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/io/file.h"

namespace rilo::runtime::rdd::dbf {

class RecordsAhead {
 public:
  // Reads the records recnos (record numbers of the table, record 1 at data_offset) of len
  // bytes each from f in one go; what was read before is dropped. A record the file ends
  // before is left out. False when the reads failed (nothing is kept).
  bool Load(io::File& f, uint64_t data_offset, uint16_t len, std::span<const uint32_t> recnos);
  // Copies record recno into out when it was read ahead (the walk takes them in the order
  // they were read); false when it was not.
  bool Take(uint32_t recno, std::span<uint8_t> out) noexcept;
  // A record the area writes meanwhile: its copy here takes the new bytes.
  void Written(uint32_t recno, std::span<const uint8_t> bytes) noexcept;
  void Drop() noexcept { recnos_.clear(); }

 private:
  size_t Find(uint32_t recno) const noexcept;

  uint16_t len_ = 0;
  size_t next_ = 0;                 // where the walk is expected to take the next record
  std::vector<uint32_t> recnos_;    // record i of the batch at bytes_[i * len_]; 0: not read
  std::vector<uint8_t> bytes_;
  std::vector<io::ReadPiece> pieces_;
};

}  // namespace rilo::runtime::rdd::dbf

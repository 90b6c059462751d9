// Records of a shared table read in blocks for one read batch in index order. A walk in key
// order reads records all over the file, one system call each; when the batch is long and
// the table small, reading each block of records once and taking the records from there is
// cheaper. BlockRecordsFor decides that (and the block size) from the batch's expected
// reads; a batch that gets no plan reads every record from the file.
// Owns: the blocks read in the current batch.  Threads: one owner (its area).
// Layer: rdd drivers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/io/file.h"

namespace rilo::runtime::rdd::dbf {

// The most bytes one area keeps in blocks; a table whose records take more is read record by
// record (its blocks would mostly be read for one record each).
inline constexpr uint64_t kRecordBlocksBudget = 1 << 20;

// Records per block for about `reads` record reads of a table of `records` records of `len`
// bytes, or 0 when reading record by record costs less.
uint32_t BlockRecordsFor(uint32_t records, uint16_t len, uint32_t reads) noexcept;

class RecordBlocks {
 public:
  // Starts a batch over records 1 .. records with blocks of per_block records (0: off).
  void Start(uint32_t records, uint16_t len, uint64_t data_offset, uint32_t per_block);
  void Stop() noexcept { per_block_ = 0; }
  bool on() const noexcept { return per_block_ != 0; }
  // Whether the record can come from the blocks (it lies inside the batch's table).
  bool Covers(uint32_t recno) const noexcept { return on() && recno >= 1 && recno <= records_; }

  // Copies record recno (Covers) into out, reading its block from f first when needed. The
  // result is false with the OS code in *os when the block cannot be read or is short.
  bool Read(io::File& f, uint32_t recno, std::span<uint8_t> out, int* os);
  // A record the area writes meanwhile: a block that holds it takes the new bytes.
  void Written(uint32_t recno, std::span<const uint8_t> bytes) noexcept;

 private:
  uint32_t records_ = 0;
  uint16_t len_ = 0;
  uint64_t data_offset_ = 0;  // file offset of record 1
  uint32_t per_block_ = 0;
  std::vector<uint8_t> bytes_;     // block b at b * per_block_ * len_
  std::vector<uint32_t> loaded_;   // records read into block b; 0: not read in this batch
};

}  // namespace rilo::runtime::rdd::dbf

#include "runtime/rdd/dbf/record_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace rilo::runtime::rdd::dbf {

namespace {

// Block sizes tried, and the cost of one read of n bytes in units of a read of one record: a
// system call costs about as much as copying 20 KB (measured on Linux with the file cached).
constexpr uint32_t kBlockBytes[] = {4096, 16384, 65536};

double ReadCost(uint64_t bytes) { return 1.0 + static_cast<double>(bytes) / 20000.0; }

}  // namespace

uint32_t BlockRecordsFor(uint32_t records, uint16_t len, uint32_t reads) noexcept {
  if (records == 0 || len == 0 || reads < 2) return 0;
  if (static_cast<uint64_t>(records) * len > kRecordBlocksBudget) return 0;
  double best = static_cast<double>(reads);  // record by record
  uint32_t choice = 0;
  for (uint32_t block : kBlockBytes) {
    const uint32_t per = std::max<uint32_t>(1, block / len);
    const double blocks = std::ceil(static_cast<double>(records) / per);
    // Blocks that `reads` reads at random places touch.
    const double touched = blocks * (1.0 - std::exp(-static_cast<double>(reads) / blocks));
    const double cost = touched * ReadCost(static_cast<uint64_t>(per) * len);
    if (cost < best) {
      best = cost;
      choice = per;
    }
  }
  return choice;
}

void RecordBlocks::Start(uint32_t records, uint16_t len, uint64_t data_offset, uint32_t per_block) {
  per_block_ = records && len ? per_block : 0;
  if (!per_block_) return;
  records_ = records;
  len_ = len;
  data_offset_ = data_offset;
  const size_t blocks = (static_cast<size_t>(records) + per_block_ - 1) / per_block_;
  loaded_.assign(blocks, 0);
  bytes_.resize(blocks * per_block_ * len_);
}

bool RecordBlocks::Read(io::File& f, uint32_t recno, std::span<uint8_t> out, int* os) {
  const uint32_t b = (recno - 1) / per_block_;
  const uint32_t first = b * per_block_ + 1;
  const size_t at = static_cast<size_t>(b) * per_block_ * len_;
  if (loaded_[b] == 0) {
    const uint32_t n = std::min(per_block_, records_ - first + 1);
    auto got = f.ReadAt(data_offset_ + static_cast<uint64_t>(first - 1) * len_,
                        std::span<uint8_t>(bytes_.data() + at, static_cast<size_t>(n) * len_));
    if (!got.ok()) {
      *os = got.os_code();
      return false;
    }
    loaded_[b] = static_cast<uint32_t>(*got / len_);
  }
  if (recno - first >= loaded_[b]) {  // the file ends before the record
    *os = io::kOsInvalidData;
    return false;
  }
  std::memcpy(out.data(), bytes_.data() + at + static_cast<size_t>(recno - first) * len_,
              std::min<size_t>(out.size(), len_));
  return true;
}

void RecordBlocks::Written(uint32_t recno, std::span<const uint8_t> bytes) noexcept {
  if (!Covers(recno)) return;
  const uint32_t b = (recno - 1) / per_block_;
  const uint32_t first = b * per_block_ + 1;
  if (recno - first >= loaded_[b]) return;
  std::memcpy(bytes_.data() + static_cast<size_t>(b) * per_block_ * len_ +
                  static_cast<size_t>(recno - first) * len_,
              bytes.data(), std::min<size_t>(bytes.size(), len_));
}

}  // namespace rilo::runtime::rdd::dbf

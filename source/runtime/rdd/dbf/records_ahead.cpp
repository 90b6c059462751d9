/*
 * Loads a batch of records with one multi-piece read and serves them from a single buffer by
 * record number. Load fills the batch, Take copies records out and advances the expected position,
 * and Written keeps the copies current.
 */
#include "runtime/rdd/dbf/records_ahead.h"

#include <algorithm>
#include <cstring>

namespace rilo::runtime::rdd::dbf {

bool RecordsAhead::Load(io::File& f, uint64_t data_offset, uint16_t len,
                        std::span<const uint32_t> recnos) {
  recnos_.assign(recnos.begin(), recnos.end());
  len_ = len;
  next_ = 0;
  // Sized before the spans below are taken, because a later resize could move the buffer under
  // them.
  bytes_.resize(recnos_.size() * len_);
  pieces_.resize(recnos_.size());
  for (size_t i = 0; i < recnos_.size(); ++i) {
    pieces_[i].off = data_offset + static_cast<uint64_t>(recnos_[i] - 1) * len_;
    pieces_[i].buf = std::span<uint8_t>(bytes_.data() + i * len_, len_);
    pieces_[i].got = 0;
  }
  io::IoStatus st = f.ReadMany(pieces_);
  if (!st.ok()) {
    recnos_.clear();
    return false;
  }
  for (size_t i = 0; i < recnos_.size(); ++i)
    if (pieces_[i].got != len_) recnos_[i] = 0;  // beyond the end of the file: read it alone
  return true;
}

size_t RecordsAhead::Find(uint32_t recno) const noexcept {
  // 0 marks a record that Load left out, so it must not match.
  if (recno == 0) return recnos_.size();
  // Taking records in load order hits here at once; any other order falls back to a linear search.
  if (next_ < recnos_.size() && recnos_[next_] == recno) return next_;
  auto it = std::find(recnos_.begin(), recnos_.end(), recno);
  return static_cast<size_t>(it - recnos_.begin());
}

bool RecordsAhead::Take(uint32_t recno, std::span<uint8_t> out) noexcept {
  const size_t i = Find(recno);
  if (i >= recnos_.size()) return false;
  std::memcpy(out.data(), bytes_.data() + i * len_, std::min<size_t>(out.size(), len_));
  next_ = i + 1;
  return true;
}

void RecordsAhead::Written(uint32_t recno, std::span<const uint8_t> bytes) noexcept {
  const size_t i = Find(recno);
  if (i >= recnos_.size()) return;
  std::memcpy(bytes_.data() + i * len_, bytes.data(), std::min<size_t>(bytes.size(), len_));
}

}  // namespace rilo::runtime::rdd::dbf

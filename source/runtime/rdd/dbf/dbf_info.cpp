// Table information the DBF drivers answer beyond the header: the lock test, the copy flag and
// the counters of autoincrement fields.
#include <unistd.h>

#include <algorithm>

#include "runtime/rdd/byte_order.h"
#include "runtime/rdd/dbf/dbf_area.h"

namespace rilo::runtime::rdd::dbf {

Result<int64_t> DbfArea::LockTest(uint32_t recno) {
  if (!file_) return Err(kEgNoTable, kEdbfDataType);
  if (!shared_) return int64_t{0};
  const bool mine = file_locked_ || (recno != 0 && std::binary_search(locks_.begin(), locks_.end(), recno));
  if (mine) return static_cast<int64_t>(::getpid());
  const LockRange lr = recno != 0 ? RecordLock(Geometry(), recno) : FileLock(Geometry());
  // The range is tried without waiting and given back at once.
  if (!file_->Lock(lr.off, lr.len, io::LockKind::kExclusive, false).ok()) return int64_t{-1};
  (void)file_->Unlock(lr.off, lr.len);
  return int64_t{0};
}

Result<int64_t> DbfArea::FieldCounter(uint16_t i, CounterPart part, std::optional<int64_t> set) {
  if (i >= hdr_.fields.size()) return Err(kEgDataType, kEdbfDataType);
  const DbfField& f = hdr_.fields[i];
  const bool step = part == CounterPart::kStep;
  // The row version has a counter but no step.
  if (step ? (!f.autoinc() || f.type == '^') : (!f.autoinc() && f.type != '^'))
    return Err(kEgDataType, kEdbfDataType);
  if (set && read_only_) return Err(kEgReadonly, kEdbfReadonly);
  const bool lock = set && shared_ && !file_locked_;
  if (lock) RILO_DB_RETURN_IF_ERROR(LockHeader());
  Result<int64_t> out = [&]() -> Result<int64_t> {
    uint8_t d[kDescriptorSize];
    const uint64_t off = kHeaderSize + static_cast<uint64_t>(f.descriptor) * kDescriptorSize;
    auto got = file_->ReadAt(off, d);
    if (!got.ok() || *got != kDescriptorSize) return Err(kEgRead, kEdbfRead, got.os_code());
    // Counters: 64 bits at 24 for the long ones, else 32 bits at 19; the step at 23 (0 is 1).
    const bool wide = f.type == '^' || f.long_counter();
    int64_t before;
    if (step) {
      before = d[23] ? d[23] : 1;
      if (set) d[23] = static_cast<uint8_t>(*set);
    } else if (wide) {
      before = static_cast<int64_t>(Le64(d + 24));
      if (set) PutLe64(d + 24, static_cast<uint64_t>(*set));
    } else {
      before = static_cast<int64_t>(Le32(d + 19));
      if (set) PutLe32(d + 19, static_cast<uint32_t>(*set));
    }
    if (set) {
      if (auto s = file_->WriteAt(off, d); !s.ok()) return Err(kEgWrite, kEdbfWrite, s.os_code());
    }
    return before;
  }();
  if (lock) UnlockHeader();
  return out;
}

}  // namespace rilo::runtime::rdd::dbf

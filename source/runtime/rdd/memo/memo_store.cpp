#include "runtime/rdd/memo/memo_store.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/rdd/byte_order.h"

namespace rilo::runtime::rdd::memo {
namespace {

constexpr uint32_t kDbtBlock = 512;
constexpr uint32_t kFptDefaultBlock = 64;
constexpr uint32_t kSmtDefaultBlock = 32;
constexpr size_t kFlexHeader = 1024;
constexpr size_t kPlainHeader = 512;
constexpr uint64_t kMaxMemo = 0x7FFFFFFF;

std::span<uint8_t> Bytes(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
uint32_t BlocksFor(uint64_t bytes, uint32_t bs) { return static_cast<uint32_t>((bytes + bs - 1) / bs); }

// ---------------------------------------------------------------- DBT
class DbtStore final : public MemoStore {
 public:
  DbStatus Read(std::span<const uint8_t> ref, MemoData* out) override {
    uint32_t block;
    if (!DecodeBlockRef(ref, &block)) return Corrupt();
    out->type = kFptText;
    out->bytes.clear();
    if (block == 0) return DbStatus::Ok();
    uint64_t off = static_cast<uint64_t>(block) * kDbtBlock;
    uint8_t chunk[kDbtBlock];
    for (;;) {
      auto got = file_->ReadAt(off, chunk);
      if (!got.ok()) return IoFail(kEgRead, kEdbfRead, got.os_code());
      if (*got == 0) break;
      const void* end = std::memchr(chunk, 0x1A, *got);
      size_t n = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - chunk) : *got;
      out->bytes.append(reinterpret_cast<const char*>(chunk), n);
      if (end || *got < sizeof chunk) break;
      if (out->bytes.size() > kMaxMemo) return Corrupt();
      off += *got;
    }
    return DbStatus::Ok();
  }

  DbStatus Write(std::span<uint8_t> ref, const MemoData& data) override {
    if (data.bytes.empty()) {
      EncodeBlockRef(ref, 0);
      return DbStatus::Ok();
    }
    RILO_DB_RETURN_IF_ERROR(LockForWrite());
    DbStatus st = WriteLocked(ref, data);
    UnlockForWrite();
    return st;
  }

  DbStatus Zap() override {
    uint8_t h[kPlainHeader] = {};
    PutLe32(h, 1);
    PutLe32(h + 4, kDbtBlock);
    std::memcpy(h + 8, "Harbour", 8);
    if (auto s = file_->Truncate(0); !s.ok()) return IoFail(kEgWrite, kEdbfWrite, s.os_code());
    if (auto s = file_->WriteAt(0, h); !s.ok()) return IoFail(kEgWrite, kEdbfWrite, s.os_code());
    return DbStatus::Ok();
  }

 private:
  DbStatus WriteLocked(std::span<uint8_t> ref, const MemoData& data) {
    uint8_t h[4];
    auto got = file_->ReadAt(0, h);
    if (!got.ok() || *got != 4) return Corrupt();
    uint32_t next = Le32(h);
    if (next == 0) next = 1;
    // The text, then two terminators; the blocks reserved are (len + 512) div 512.
    std::string buf = data.bytes;
    buf.push_back(0x1A);
    buf.push_back(0x1A);
    if (auto s = file_->WriteAt(static_cast<uint64_t>(next) * kDbtBlock, Bytes(buf)); !s.ok())
      return IoFail(kEgWrite, kEdbfWrite, s.os_code());
    uint32_t blocks = static_cast<uint32_t>((data.bytes.size() + kDbtBlock) / kDbtBlock);
    PutLe32(h, next + blocks);
    if (auto s = file_->WriteAt(0, h); !s.ok()) return IoFail(kEgWrite, kEdbfWrite, s.os_code());
    EncodeBlockRef(ref, next);
    return DbStatus::Ok();
  }
};

// ---------------------------------------------------------------- FPT
class FptStore final : public MemoStore {
 public:
  bool flex = false;
  bool next_free_big_endian() const override { return true; }
  uint32_t first_block() const override { return BlocksFor(flex ? kFlexHeader : kPlainHeader, block_size_); }

  DbStatus Read(std::span<const uint8_t> ref, MemoData* out) override {
    uint32_t block;
    if (!DecodeBlockRef(ref, &block)) return Corrupt();
    out->type = kFptText;
    out->bytes.clear();
    if (block == 0) return DbStatus::Ok();
    uint8_t h[8];
    const uint64_t off = static_cast<uint64_t>(block) * block_size_;
    auto got = file_->ReadAt(off, h);
    if (!got.ok()) return IoFail(kEgRead, kEdbfRead, got.os_code());
    if (*got != 8) return Corrupt();
    out->type = Be32(h);
    const uint32_t len = Be32(h + 4);
    auto size = file_->Size();
    if (!size.ok()) return IoFail(kEgRead, kEdbfRead, size.os_code());
    if (off + 8 + len > *size || len > kMaxMemo) return Corrupt();
    out->bytes.resize(len);
    got = file_->ReadAt(off + 8, Bytes(out->bytes));
    if (!got.ok() || *got != len) return Corrupt();
    return DbStatus::Ok();
  }

  DbStatus Write(std::span<uint8_t> ref, const MemoData& data) override {
    uint32_t old_block;
    if (!DecodeBlockRef(ref, &old_block)) old_block = 0;
    if (data.bytes.empty() && data.type == kFptText) {
      EncodeBlockRef(ref, 0);
      return DbStatus::Ok();
    }
    RILO_DB_RETURN_IF_ERROR(LockForWrite());
    DbStatus st = WriteLocked(ref, old_block, data);
    UnlockForWrite();
    return st;
  }

  DbStatus Zap() override {
    if (auto s = file_->Truncate(0); !s.ok()) return IoFail(kEgWrite, kEdbfWrite, s.os_code());
    return WriteNewHeader(*file_, block_size_, flex, driver_, name_);
  }

  static DbStatus WriteNewHeader(io::File& f, uint32_t bs, bool flex, std::string_view driver,
                                 std::string_view name) {
    std::vector<uint8_t> h(flex ? kFlexHeader : kPlainHeader, 0);
    PutBe32(h.data(), BlocksFor(h.size(), bs));
    PutBe32(h.data() + 4, bs);
    std::memcpy(h.data() + 8, "Harbour", 8);
    if (flex) std::memcpy(h.data() + 512, "FlexFile3\x03", 10);
    if (auto s = f.WriteAt(0, h); !s.ok())
      return DbStatus::Make(kEgCreate, kEdbfCreateMemo, driver, name, s.os_code());
    return DbStatus::Ok();
  }

 private:
  DbStatus WriteLocked(std::span<uint8_t> ref, uint32_t old_block, const MemoData& data) {
    uint8_t h[8];
    auto got = file_->ReadAt(0, h);
    if (!got.ok() || *got != 8) return Corrupt();
    uint32_t next = Be32(h);
    const size_t header = flex ? kFlexHeader : kPlainHeader;
    if (next < BlocksFor(header, block_size_)) next = BlocksFor(header, block_size_);
    const uint64_t need = data.bytes.size() + 8;
    const uint32_t blocks = BlocksFor(need, block_size_);
    uint32_t at = next;
    if (old_block != 0) {
      uint8_t oh[8];
      got = file_->ReadAt(static_cast<uint64_t>(old_block) * block_size_, oh);
      if (got.ok() && *got == 8) {
        const uint32_t old_blocks = BlocksFor(static_cast<uint64_t>(Be32(oh + 4)) + 8, block_size_);
        if (old_block + old_blocks == next) {
          next = old_block;  // the old area ends at the end of the file: give it back
          at = next;
        } else if (blocks <= old_blocks) {
          at = old_block;
        }
      }
    }
    std::vector<uint8_t> buf(static_cast<size_t>(blocks) * block_size_ > need && flex
                                 ? static_cast<size_t>(blocks) * block_size_
                                 : need,
                             0);
    PutBe32(buf.data(), data.type);
    PutBe32(buf.data() + 4, static_cast<uint32_t>(data.bytes.size()));
    if (!data.bytes.empty()) std::memcpy(buf.data() + 8, data.bytes.data(), data.bytes.size());
    if (flex && buf.size() > need) buf.back() = 0xAF;  // FlexFile filler in the last byte
    if (auto s = file_->WriteAt(static_cast<uint64_t>(at) * block_size_, buf); !s.ok())
      return IoFail(kEgWrite, kEdbfWrite, s.os_code());
    const uint32_t new_next = at == next ? next + blocks : next;
    PutBe32(h, new_next);
    if (auto s = file_->WriteAt(0, std::span<const uint8_t>(h, 4)); !s.ok())
      return IoFail(kEgWrite, kEdbfWrite, s.os_code());
    if (flex) {
      uint8_t c[4];
      got = file_->ReadAt(532, c);
      uint32_t counter = got.ok() && *got == 4 ? Le32(c) : 0;
      PutLe32(c, counter + 1);
      (void)file_->WriteAt(532, c);
    }
    auto size = file_->Size();
    if (size.ok() && *size > static_cast<uint64_t>(new_next) * block_size_)
      (void)file_->Truncate(static_cast<uint64_t>(new_next) * block_size_);
    EncodeBlockRef(ref, at);
    return DbStatus::Ok();
  }
};

// ---------------------------------------------------------------- SIX free list
// The free list of SMT files (SIX variant): up to 82 areas in blocks, in the header after the
// signature (count at 18, then uint16 size and uint32 first block each), kept in ascending size.
constexpr size_t kSixListCount = 18;
constexpr size_t kSixListEntries = 20;
constexpr size_t kSixListMax = 82;

struct FreeArea {
  uint32_t blocks = 0;
  uint32_t first = 0;
};

class BlockFreeList {
 public:
  std::vector<FreeArea> areas;  // ascending size

  void Load(const uint8_t* header) {
    areas.clear();
    const size_t n = std::min<size_t>(Le16(header + kSixListCount), kSixListMax);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* e = header + kSixListEntries + i * 6;
      FreeArea a{Le16(e), Le32(e + 2)};
      if (a.blocks != 0 && a.first != 0) areas.push_back(a);
    }
    Sort();
  }
  void Store(uint8_t* header) const {
    PutLe16(header + kSixListCount, static_cast<uint16_t>(areas.size()));
    std::memset(header + kSixListEntries, 0, kSixListMax * 6);
    for (size_t i = 0; i < areas.size(); ++i) {
      uint8_t* e = header + kSixListEntries + i * 6;
      PutLe16(e, static_cast<uint16_t>(areas[i].blocks));
      PutLe32(e + 2, areas[i].first);
    }
  }

  // Gives an area back: it joins the areas it touches; whatever ends at the next free block
  // goes back to it.
  void Release(FreeArea a, uint32_t* next) {
    if (a.blocks == 0) return;
    for (bool merged = true; merged;) {
      merged = false;
      for (size_t i = 0; i < areas.size(); ++i) {
        const FreeArea& e = areas[i];
        if (e.first + e.blocks == a.first || a.first + a.blocks == e.first) {
          a = {a.blocks + e.blocks, std::min(a.first, e.first)};
          areas.erase(areas.begin() + static_cast<std::ptrdiff_t>(i));
          merged = true;
          break;
        }
      }
    }
    if (a.first + a.blocks == *next) {
      *next = a.first;
      return;
    }
    if (a.blocks > 0xFFFF) return;  // sizes are 16-bit in the list: such an area stays lost
    if (areas.size() >= kSixListMax) {
      // Full: the new area replaces the smallest entry only when it is larger.
      if (a.blocks <= areas.front().blocks) return;
      areas.erase(areas.begin());
    }
    areas.push_back(a);
    Sort();
  }

  // The first area large enough, taken from its start; otherwise the next free block.
  uint32_t Take(uint32_t blocks, uint32_t* next) {
    for (size_t i = 0; i < areas.size(); ++i) {
      if (areas[i].blocks < blocks) continue;
      const uint32_t at = areas[i].first;
      if (areas[i].blocks == blocks) {
        areas.erase(areas.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        areas[i].first += blocks;
        areas[i].blocks -= blocks;
        Sort();
      }
      return at;
    }
    const uint32_t at = *next;
    *next += blocks;
    return at;
  }

 private:
  void Sort() {
    std::stable_sort(areas.begin(), areas.end(),
                     [](const FreeArea& x, const FreeArea& y) { return x.blocks < y.blocks; });
  }
};

// ---------------------------------------------------------------- SMT
class SmtStore final : public MemoStore {
 public:
  DbStatus Read(std::span<const uint8_t> ref, MemoData* out) override {
    out->type = kSmtString;
    out->bytes.clear();
    if (ref.size() != 10 || IsEmptyRef(ref)) return DbStatus::Ok();
    out->type = Le16(ref.data());
    const uint32_t len = Le32(ref.data() + 2);
    const uint32_t block = Le32(ref.data() + 6);
    if (len == 0 || block == 0) return DbStatus::Ok();
    const uint64_t off = static_cast<uint64_t>(block) * block_size_;
    auto size = file_->Size();
    if (!size.ok()) return IoFail(kEgRead, kEdbfRead, size.os_code());
    if (off + len > *size) return Corrupt();
    out->bytes.resize(len);
    auto got = file_->ReadAt(off, Bytes(out->bytes));
    if (!got.ok() || *got != len) return Corrupt();
    return DbStatus::Ok();
  }

  DbStatus Write(std::span<uint8_t> ref, const MemoData& data) override {
    if (ref.size() != 10) return Corrupt();
    uint32_t old_block = 0, old_len = 0;
    if (!IsEmptyRef(ref)) {
      old_len = Le32(ref.data() + 2);
      old_block = Le32(ref.data() + 6);
    }
    if (data.bytes.empty() && (old_block == 0 || old_len == 0)) {
      PutLe16(ref.data(), static_cast<uint16_t>(data.type));
      PutLe32(ref.data() + 2, 0);
      PutLe32(ref.data() + 6, 0);
      return DbStatus::Ok();
    }
    RILO_DB_RETURN_IF_ERROR(LockForWrite());
    DbStatus st = WriteLocked(ref, old_block, old_len, data);
    UnlockForWrite();
    return st;
  }

  DbStatus Zap() override {
    if (auto s = file_->Truncate(0); !s.ok()) return IoFail(kEgWrite, kEdbfWrite, s.os_code());
    return WriteNewHeader(*file_, block_size_, driver_, name_);
  }

  static DbStatus WriteNewHeader(io::File& f, uint32_t bs, std::string_view driver, std::string_view name) {
    uint8_t h[kPlainHeader] = {};
    PutLe32(h, BlocksFor(kPlainHeader, bs));
    PutLe32(h + 4, bs);
    std::memcpy(h + 8, "SIxMemo", 8);
    if (auto s = f.WriteAt(0, h); !s.ok())
      return DbStatus::Make(kEgCreate, kEdbfCreateMemo, driver, name, s.os_code());
    return DbStatus::Ok();
  }

 private:
  DbStatus WriteLocked(std::span<uint8_t> ref, uint32_t old_block, uint32_t old_len, const MemoData& data) {
    uint8_t h[kPlainHeader];
    auto got = file_->ReadAt(0, h);
    if (!got.ok() || *got != kPlainHeader) return Corrupt();
    uint32_t next = Le32(h);
    if (next < BlocksFor(kPlainHeader, block_size_)) next = BlocksFor(kPlainHeader, block_size_);
    // The old area goes back to the free list in the header (or to the end of the file), and
    // the new value takes the first free area large enough.
    BlockFreeList free_list;
    free_list.Load(h);
    if (old_block != 0 && old_len != 0)
      free_list.Release({BlocksFor(old_len, block_size_), old_block}, &next);
    const uint32_t blocks = BlocksFor(data.bytes.size(), block_size_);
    // An empty value takes no block: its reference is empty.
    const uint32_t at = blocks ? free_list.Take(blocks, &next) : 0;
    if (blocks) {
      if (auto s = file_->WriteAt(static_cast<uint64_t>(at) * block_size_, Bytes(data.bytes)); !s.ok())
        return IoFail(kEgWrite, kEdbfWrite, s.os_code());
    }
    const uint32_t new_next = next;
    PutLe32(h, new_next);
    free_list.Store(h);
    if (auto s = file_->WriteAt(0, h); !s.ok()) return IoFail(kEgWrite, kEdbfWrite, s.os_code());
    auto size = file_->Size();
    if (size.ok() && *size > static_cast<uint64_t>(new_next) * block_size_)
      (void)file_->Truncate(static_cast<uint64_t>(new_next) * block_size_);
    PutLe16(ref.data(), static_cast<uint16_t>(data.type));
    PutLe32(ref.data() + 2, static_cast<uint32_t>(data.bytes.size()));
    PutLe32(ref.data() + 6, at);
    return DbStatus::Ok();
  }
};

}  // namespace

Result<uint32_t> MemoStore::AppendRaw(std::string_view data) {
  if (data.empty()) return uint32_t{0};
  RILO_DB_RETURN_IF_ERROR(LockForWrite());
  uint8_t h[4];
  auto got = file_->ReadAt(0, h);
  Result<uint32_t> out = Corrupt();
  if (got.ok() && *got == 4) {
    const bool be = next_free_big_endian();
    uint32_t next = be ? Be32(h) : Le32(h);
    const uint32_t first = first_block();
    if (next < first) next = first;
    auto s = file_->WriteAt(static_cast<uint64_t>(next) * block_size_,
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (s.ok()) {
      const uint32_t nn = next + BlocksFor(data.size(), block_size_);
      if (be) PutBe32(h, nn); else PutLe32(h, nn);
      s = file_->WriteAt(0, h);
    }
    out = s.ok() ? Result<uint32_t>(next) : Result<uint32_t>(IoFail(kEgWrite, kEdbfWrite, s.os_code()));
  }
  UnlockForWrite();
  return out;
}

DbStatus MemoStore::ReadRaw(uint32_t block, size_t len, std::string* out) {
  out->assign(len, '\0');
  if (len == 0) return DbStatus::Ok();
  auto got = file_->ReadAt(static_cast<uint64_t>(block) * block_size_, Bytes(*out));
  if (!got.ok()) return IoFail(kEgRead, kEdbfRead, got.os_code());
  if (*got != len) return Corrupt();
  return DbStatus::Ok();
}

std::string_view MemoExtension(MemoType type) noexcept {
  switch (type) {
    case MemoType::kDbt: return ".dbt";
    case MemoType::kFpt: return ".fpt";
    case MemoType::kSmt: return ".smt";
    default: return "";
  }
}

uint32_t DefaultBlockSize(MemoType type) noexcept {
  switch (type) {
    case MemoType::kDbt: return kDbtBlock;
    case MemoType::kFpt: return kFptDefaultBlock;
    case MemoType::kSmt: return kSmtDefaultBlock;
    default: return 0;
  }
}

DbStatus MemoStore::Corrupt() const {
  return DbStatus::Make(kEgCorruption, kEdbfCorrupt, driver_, name_, 0, kCanRetry | kCanDefault);
}

DbStatus MemoStore::IoFail(uint16_t gen, uint16_t sub, int os) const {
  return DbStatus::Make(gen, sub, driver_, name_, os);
}

DbStatus MemoStore::LockForWrite() {
  if (!shared_) return DbStatus::Ok();
  if (auto s = file_->Lock(0, 1, io::LockKind::kExclusive, true); !s.ok())
    return DbStatus::Make(kEgLock, kEdbfLock, driver_, name_, s.os_code());
  return DbStatus::Ok();
}

void MemoStore::UnlockForWrite() {
  if (shared_) (void)file_->Unlock(0, 1);
}

bool MemoStore::IsEmptyRef(std::span<const uint8_t> ref) const {
  if (type_ == MemoType::kSmt && ref.size() == 10) {
    return Le16(ref.data()) == 0x2020 || Le32(ref.data() + 6) == 0 || Le32(ref.data() + 2) == 0;
  }
  uint32_t b;
  return !DecodeBlockRef(ref, &b) || b == 0;
}

bool MemoStore::DecodeBlockRef(std::span<const uint8_t> ref, uint32_t* block) {
  *block = 0;
  if (ref.size() == 4) {
    *block = Le32(ref.data());
    return true;
  }
  if (ref.empty() || ref[0] == 0) return true;
  uint64_t v = 0;
  bool digits = false;
  for (uint8_t c : ref) {
    if (c == ' ' && !digits) continue;
    if (c < '0' || c > '9') return false;
    digits = true;
    v = v * 10 + (c - '0');
    if (v > 0xFFFFFFFFu) return false;
  }
  *block = static_cast<uint32_t>(v);
  return true;
}

void MemoStore::EncodeBlockRef(std::span<uint8_t> ref, uint32_t block) {
  if (ref.size() == 4) {
    PutLe32(ref.data(), block);
    return;
  }
  std::memset(ref.data(), ' ', ref.size());
  for (size_t i = ref.size(); block != 0 && i > 0; --i) {
    ref[i - 1] = static_cast<uint8_t>('0' + block % 10);
    block /= 10;
  }
}

Result<std::unique_ptr<MemoStore>> MemoStore::Open(const MemoOpen& how) {
  io::OpenOptions o;
  o.access = how.read_only ? io::Access::kRead : io::Access::kReadWrite;
  o.share = how.shared ? io::Share::kShared : io::Share::kExclusive;
  auto f = io::FileSystemFor(how.file).Open(how.file, o);
  if (!f.ok()) {
    return DbStatus::Make(kEgOpen, kEdbfOpenMemo, how.driver, how.file, f.os_code(), kCanRetry | kCanDefault);
  }
  std::unique_ptr<MemoStore> m;
  uint8_t h[kFlexHeader] = {};
  auto got = (*f)->ReadAt(0, h);
  const size_t n = got.ok() ? *got : 0;
  switch (how.type) {
    case MemoType::kDbt:
      m.reset(new DbtStore());
      m->block_size_ = kDbtBlock;
      break;
    case MemoType::kFpt: {
      auto* fpt = new FptStore();
      m.reset(fpt);
      uint32_t bs = Be32(h + 4);
      if (bs > 0x10000 && (bs & 0xFFFF)) bs &= 0xFFFF;
      const bool six = std::memcmp(h + 8, "SIxMemo", 7) == 0;
      fpt->flex = !six && n >= 522 && std::memcmp(h + 512, "FlexFile3\x03", 10) == 0;
      if (bs == 0 && fpt->flex) bs = Le16(h + 540);
      m->block_size_ = bs;
      break;
    }
    case MemoType::kSmt:
      m.reset(new SmtStore());
      m->block_size_ = Le32(h + 4);
      break;
    default:
      return DbStatus::Make(kEgOpen, kEdbfMemoType, how.driver, how.file);
  }
  m->type_ = how.type;
  m->shared_ = how.shared;
  m->name_ = how.file;
  m->driver_ = how.driver;
  m->file_ = std::move(*f);
  if (n < 8 || m->block_size_ == 0) return m->Corrupt();
  return m;
}

Result<std::unique_ptr<MemoStore>> MemoStore::Create(const MemoOpen& how, uint32_t block_size) {
  io::OpenOptions o;
  o.access = io::Access::kReadWrite;
  o.share = io::Share::kExclusive;
  o.create = true;
  o.truncate = true;
  auto f = io::FileSystemFor(how.file).Open(how.file, o);
  if (!f.ok()) {
    return DbStatus::Make(kEgCreate, kEdbfCreateMemo, how.driver, how.file, f.os_code(),
                          kCanRetry | kCanDefault);
  }
  std::unique_ptr<MemoStore> m;
  switch (how.type) {
    case MemoType::kDbt: m.reset(new DbtStore()); block_size = kDbtBlock; break;
    case MemoType::kFpt: {
      auto* fpt = new FptStore();
      fpt->flex = true;
      m.reset(fpt);
      if (block_size == 0 || (block_size > 0x10000 && block_size % 0x10000)) block_size = kFptDefaultBlock;
      break;
    }
    case MemoType::kSmt:
      m.reset(new SmtStore());
      if (block_size == 0 || (block_size > 0x10000 && block_size % 0x10000)) block_size = kSmtDefaultBlock;
      break;
    default: return DbStatus::Make(kEgCreate, kEdbfMemoType, how.driver, how.file);
  }
  m->type_ = how.type;
  m->block_size_ = block_size;
  m->shared_ = false;
  m->name_ = how.file;
  m->driver_ = how.driver;
  m->file_ = std::move(*f);
  RILO_DB_RETURN_IF_ERROR(m->Zap());
  // A freshly created store stays open in the mode the table asked for.
  m->shared_ = how.shared;
  return m;
}

}  // namespace rilo::runtime::rdd::memo

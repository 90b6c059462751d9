/*
 * Stores memo values in DBT, FPT and SMT files and hands back the reference a table record keeps.
 * Open and Create pick the store class for the type and fill in block size, file and names, which
 * the other methods depend on. A Write that touches the file takes the lock, reads the next free
 * block from the header, places the value, saves the header and encodes the new reference last, so
 * a failure leaves the caller's old reference in place. FPT and SMT writes also reuse freed areas
 * through FreeAreaList, while DBT writes and AppendRaw go to the end. Reads take no lock.
 */
#include "runtime/rdd/memo/memo_store.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/rdd/byte_order.h"
#include "runtime/rdd/memo/free_areas.h"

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
// Rounds up, so 108 bytes in blocks of 64 need 2 and 0 bytes need none. bs must not be 0, which
// Open refuses.
uint32_t BlocksFor(uint64_t bytes, uint32_t bs) { return static_cast<uint32_t>((bytes + bs - 1) / bs); }

// ---------------------------------------------------------------- DBT
class DbtStore final : public MemoStore {
 public:
  // A DBT block stores no length: the text is read in 512-byte chunks until a terminator or the
  // end of the file. Block 0 is the header, so a reference to it means an empty memo.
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
    // WriteLocked is a method of its own so that each of its returns comes back here to unlock.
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
    // Room is reserved for the text and one terminator. A text of 511 bytes gets 1 block, whose
    // last byte is the first 0x1A; the second lies in the next block, where a later memo may
    // overwrite it. Reading needs only the first. A text of 512 bytes gets 2 blocks.
    uint32_t blocks = static_cast<uint32_t>((data.bytes.size() + kDbtBlock) / kDbtBlock);
    PutLe32(h, next + blocks);
    // The counter follows the text: when the text cannot be written, the header still names the
    // same block as free.
    if (auto s = file_->WriteAt(0, h); !s.ok()) return IoFail(kEgWrite, kEdbfWrite, s.os_code());
    EncodeBlockRef(ref, next);
    return DbStatus::Ok();
  }
};

// ---------------------------------------------------------------- FPT
// Variants: standard (FoxPro: no signature), SIX ("SIxMemo": free list in the header) and
// FlexFile ("FlexFile3" at 512: 1024-byte header, free list in a page of its own, change
// counter, 0xAF in the last byte of a partly used last block).  New files are FlexFile, but
// those of tables with variant fields, which are SIX.
enum class FptVariant : uint8_t { kStandard, kSix, kFlex };

class FptStore final : public MemoStore {
 public:
  FptVariant variant = FptVariant::kFlex;
  bool flex() const { return variant == FptVariant::kFlex; }
  bool six_items() const noexcept override { return variant == FptVariant::kSix; }
  bool holds_other_values() const noexcept override { return variant != FptVariant::kStandard; }
  bool next_free_big_endian() const override { return true; }
  // The blocks the header covers are not for values: with 64-byte blocks that is 16 for FlexFile
  // and 8 for the other two variants.
  uint32_t first_block() const override { return BlocksFor(header_size(), block_size_); }
  size_t header_size() const { return flex() ? kFlexHeader : kPlainHeader; }

  // A value starts with its type and its length, 4 bytes each in big-endian order, and the data
  // follows at offset 8.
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
    // Checked before the resize, so a damaged length cannot ask for a huge buffer. off has 64
    // bits, which keeps the sum from wrapping.
    if (off + 8 + len > *size || len > kMaxMemo) return Corrupt();
    out->bytes.resize(len);
    got = file_->ReadAt(off + 8, Bytes(out->bytes));
    if (!got.ok() || *got != len) return Corrupt();
    return DbStatus::Ok();
  }

  DbStatus Write(std::span<uint8_t> ref, const MemoData& data) override {
    uint32_t old_block;
    // An unreadable reference counts as none: the value is stored anew and no area is released.
    if (!DecodeBlockRef(ref, &old_block)) old_block = 0;
    // Only empty text with nothing to release skips the file. Empty data of another type still
    // gets a block, because the type lives in the block header.
    if (data.bytes.empty() && data.type == kFptText && old_block == 0) {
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
    return WriteNewHeader(*file_, block_size_, variant, driver_, name_);
  }

  static DbStatus WriteNewHeader(io::File& f, uint32_t bs, FptVariant variant, std::string_view driver,
                                 std::string_view name) {
    const bool flex = variant == FptVariant::kFlex;
    std::vector<uint8_t> h(flex ? kFlexHeader : kPlainHeader, 0);
    PutBe32(h.data(), BlocksFor(h.size(), bs));
    PutBe32(h.data() + 4, bs);
    if (variant == FptVariant::kSix) {
      std::memcpy(h.data() + 8, "SIxMemo", 8);
    } else if (flex) {
      std::memcpy(h.data() + 8, "Harbour", 8);
      std::memcpy(h.data() + 512, "FlexFile3\x03", 10);
    }
    if (auto s = f.WriteAt(0, h); !s.ok())
      return DbStatus::Make(kEgCreate, kEdbfCreateMemo, driver, name, s.os_code());
    return DbStatus::Ok();
  }

 private:
  // One write: the old area goes back to the free space, the value takes the first free area
  // large enough (or the end of the file), and the free list goes back where the variant
  // keeps it.  The standard variant keeps no list: its old area serves only this write.
  DbStatus WriteLocked(std::span<uint8_t> ref, uint32_t old_block, const MemoData& data) {
    // A file may end before the full header length; the missing bytes count as zero and are
    // written out with the header below.
    std::vector<uint8_t> h(header_size(), 0);
    auto got = file_->ReadAt(0, h);
    if (!got.ok() || *got < 8) return Corrupt();
    uint32_t next = std::max(Be32(h.data()), first_block());
    FreeAreaList list(variant == FptVariant::kSix ? kSixListMax : flex() ? kFlexListMax : 0);
    uint32_t main_page = 0, reverse_page = 0;  // FlexFile list pages, in blocks
    if (variant == FptVariant::kSix) list.LoadSix(h.data());
    if (flex()) RILO_DB_RETURN_IF_ERROR(LoadFlexList(h.data(), &list, &main_page, &reverse_page));
    // The old area is released before Take runs, so the new value can land in the same place. Its
    // size comes from its own block header: 100 bytes of data and 8 of header make 2 blocks of 64.
    // If that header cannot be read, the write goes on and the area is not reused.
    if (old_block != 0) {
      uint8_t oh[8];
      got = file_->ReadAt(static_cast<uint64_t>(old_block) * block_size_, oh);
      if (got.ok() && *got == 8)
        list.Release(old_block, BlocksFor(static_cast<uint64_t>(Be32(oh + 4)) + 8, block_size_), &next);
    }
    uint32_t at = 0;
    if (!data.bytes.empty() || data.type != kFptText) {
      const uint64_t need = data.bytes.size() + 8;
      const uint32_t blocks = BlocksFor(need, block_size_);
      at = list.Take(blocks, &next);
      std::vector<uint8_t> buf(need);
      PutBe32(buf.data(), data.type);
      PutBe32(buf.data() + 4, static_cast<uint32_t>(data.bytes.size()));
      if (!data.bytes.empty()) std::memcpy(buf.data() + 8, data.bytes.data(), data.bytes.size());
      const uint64_t off = static_cast<uint64_t>(at) * block_size_;
      if (auto s = file_->WriteAt(off, buf); !s.ok()) return IoFail(kEgWrite, kEdbfWrite, s.os_code());
      // With 64-byte blocks, 100 bytes of data need 108 and the area has 128, so byte 127 becomes
      // 0xAF. An exactly filled area has no spare byte and gets none. The write also extends the
      // file to the end of the area when it lies last.
      if (flex() && static_cast<uint64_t>(blocks) * block_size_ > need) {
        const uint8_t filler = 0xAF;  // the last byte of the last block
        const uint64_t last = off + static_cast<uint64_t>(blocks) * block_size_ - 1;
        if (auto s = file_->WriteAt(last, std::span<const uint8_t>(&filler, 1)); !s.ok())
          return IoFail(kEgWrite, kEdbfWrite, s.os_code());
      }
    }
    if (variant == FptVariant::kSix) list.StoreSix(h.data());
    // This may take blocks for the list pages or give them back, so next goes into the header only
    // afterwards.
    if (flex()) RILO_DB_RETURN_IF_ERROR(StoreFlexList(h.data(), &list, &next, main_page, reverse_page));
    PutBe32(h.data(), next);
    if (flex()) PutLe32(h.data() + 532, Le32(h.data() + 532) + 1);
    if (auto s = file_->WriteAt(0, h); !s.ok()) return IoFail(kEgWrite, kEdbfWrite, s.os_code());
    // A release at the end of the file lowers next, and the bytes past it are cut off. The result
    // is ignored, since the header already counts them as free space.
    auto size = file_->Size();
    if (size.ok() && *size > static_cast<uint64_t>(next) * block_size_)
      (void)file_->Truncate(static_cast<uint64_t>(next) * block_size_);
    EncodeBlockRef(ref, at);
    return DbStatus::Ok();
  }

  // Only the main page is read, as the reverse page holds the same areas with the fields swapped.
  // Pages are tracked in blocks, so a main page address off a block boundary is refused.
  DbStatus LoadFlexList(const uint8_t* h, FreeAreaList* list, uint32_t* main_page, uint32_t* reverse_page) {
    const uint32_t main_at = Le32(h + kFlexMainPageAt);
    if (main_at == 0) return DbStatus::Ok();
    uint8_t page[kFlexPageBytes];
    auto got = file_->ReadAt(main_at, page);
    if (!got.ok() || *got != sizeof page || main_at % block_size_ != 0 || !LoadFlexPage(page, block_size_, list))
      return Corrupt();
    *main_page = main_at / block_size_;
    *reverse_page = Le32(h + kFlexReversePageAt) / block_size_;
    return DbStatus::Ok();
  }

  // The list pages come into being with the first entry to keep (main page first, each placed
  // as a value would be) and leave again when the list is empty and they end the file.
  DbStatus StoreFlexList(uint8_t* h, FreeAreaList* list, uint32_t* next, uint32_t main_page,
                         uint32_t reverse_page) {
    const uint32_t page_blocks = BlocksFor(kFlexPageBytes, block_size_);
    // Taking the pages changes the list, so it happens before any entry is written. With 64-byte
    // blocks each page takes 16 of them.
    if (main_page == 0 && !list->empty()) {
      main_page = list->Take(page_blocks, next);
      reverse_page = list->Take(page_blocks, next);
    } else if (main_page != 0 && list->empty() && reverse_page == main_page + page_blocks &&
               reverse_page + page_blocks == *next) {
      *next = main_page;
      // Page number 0 puts address 0 into the header, which LoadFlexList reads as no list.
      main_page = reverse_page = 0;
    }
    PutLe32(h + kFlexMainPageAt, main_page * block_size_);
    PutLe32(h + kFlexReversePageAt, reverse_page * block_size_);
    uint8_t page[kFlexPageBytes];
    for (const FreeArea& a : list->areas()) {
      // Entries loaded and left alone are skipped, and so are areas too small for the 8-byte
      // header. An area of 3 blocks of 64 bytes gets the length 184.
      if (!a.changed || static_cast<uint64_t>(a.blocks) * block_size_ < 8) continue;
      PutBe32(page, kFlexFreeArea);
      PutBe32(page + 4, a.blocks * block_size_ - 8);
      if (auto s = file_->WriteAt(static_cast<uint64_t>(a.first) * block_size_, std::span<const uint8_t>(page, 8));
          !s.ok())
        return IoFail(kEgWrite, kEdbfWrite, s.os_code());
    }
    if (main_page == 0) return DbStatus::Ok();
    for (bool reverse : {false, true}) {
      StoreFlexPage(*list, block_size_, reverse, page);
      const uint64_t off = static_cast<uint64_t>(reverse ? reverse_page : main_page) * block_size_;
      if (auto s = file_->WriteAt(off, page); !s.ok()) return IoFail(kEgWrite, kEdbfWrite, s.os_code());
    }
    return DbStatus::Ok();
  }
};

// ---------------------------------------------------------------- SMT
class SmtStore final : public MemoStore {
 public:
  // An SMT value has no header in the memo file; the 10-byte reference holds type, length and
  // first block. An empty reference reads as an empty string.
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
    // Empty data with no old area only rewrites the reference, type included. With an old area the
    // locked path runs, so that the area is released.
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
    // The free list sits in the header and goes back as a whole, so a partly read one must not be
    // used.
    if (!got.ok() || *got != kPlainHeader) return Corrupt();
    uint32_t next = Le32(h);
    if (next < BlocksFor(kPlainHeader, block_size_)) next = BlocksFor(kPlainHeader, block_size_);
    // The old area goes back to the free list in the header (or to the end of the file), and
    // the new value takes the first free area large enough.
    FreeAreaList free_list(kSixListMax);
    free_list.LoadSix(h);
    if (old_block != 0 && old_len != 0)
      free_list.Release(old_block, BlocksFor(old_len, block_size_), &next);
    const uint32_t blocks = BlocksFor(data.bytes.size(), block_size_);
    // An empty value takes no block: its reference is empty.
    const uint32_t at = blocks ? free_list.Take(blocks, &next) : 0;
    if (blocks) {
      if (auto s = file_->WriteAt(static_cast<uint64_t>(at) * block_size_, Bytes(data.bytes)); !s.ok())
        return IoFail(kEgWrite, kEdbfWrite, s.os_code());
    }
    const uint32_t new_next = next;
    PutLe32(h, new_next);
    free_list.StoreSix(h);
    if (auto s = file_->WriteAt(0, h); !s.ok()) return IoFail(kEgWrite, kEdbfWrite, s.os_code());
    auto size = file_->Size();
    if (size.ok() && *size > static_cast<uint64_t>(new_next) * block_size_)
      (void)file_->Truncate(static_cast<uint64_t>(new_next) * block_size_);
    // The reference changes only after the value and the header are written; an empty value gets
    // length 0 and block 0.
    PutLe16(ref.data(), static_cast<uint16_t>(data.type));
    PutLe32(ref.data() + 2, static_cast<uint32_t>(data.bytes.size()));
    PutLe32(ref.data() + 6, at);
    return DbStatus::Ok();
  }
};

}  // namespace

// Appends bytes without a block header and answers their first block; the caller has to remember
// the length for ReadRaw. Empty data answers 0. The free list is not consulted, and only the
// 4-byte counter of the header is rewritten.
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

// The length comes from the caller, as raw data has none in the file. After a failure out still
// has len bytes, which must not be used as data.
DbStatus MemoStore::ReadRaw(uint32_t block, size_t len, std::string* out) {
  out->assign(len, '\0');
  if (len == 0) return DbStatus::Ok();
  auto got = file_->ReadAt(static_cast<uint64_t>(block) * block_size_, Bytes(*out));
  if (!got.ok()) return IoFail(kEgRead, kEdbfRead, got.os_code());
  if (*got != len) return Corrupt();
  return DbStatus::Ok();
}

std::string_view MemoExtension(MemoType type) noexcept { return MemoTypeExtension(type); }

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
  // Byte 0 stands for the whole file: it lets one writer at a time read and advance the next free
  // block, so two writers cannot get the same one. A store not opened shared skips the lock.
  if (auto s = file_->Lock(0, 1, io::LockKind::kExclusive, true); !s.ok())
    return DbStatus::Make(kEgLock, kEdbfLock, driver_, name_, s.os_code());
  return DbStatus::Ok();
}

void MemoStore::UnlockForWrite() {
  if (shared_) (void)file_->Unlock(0, 1);
}

bool MemoStore::IsEmptyRef(std::span<const uint8_t> ref) const {
  if (type_ == MemoType::kSmt && ref.size() == 10) {
    // Two spaces in the type field mark a blank reference; a zero length or block is empty as
    // well.
    return Le16(ref.data()) == 0x2020 || Le32(ref.data() + 6) == 0 || Le32(ref.data() + 2) == 0;
  }
  uint32_t b;
  return !DecodeBlockRef(ref, &b) || b == 0;
}

// Reads both forms of a reference: 4 bytes binary little-endian, or decimal digits with blanks in
// front. An all-blank field or one that begins with a zero byte gives block 0.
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
    // Blanks may only lead: "  42" gives 42, while "4 2" fails at the digit test.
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
  // Digits go in from the right: 42 in 10 bytes becomes 8 blanks and 42, and 0 leaves the field
  // blank, which DecodeBlockRef reads as 0 again.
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
  // Zeros stand in for what a short file lacks, so the signature and block size tests below stay
  // defined.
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
      // A size above 0x10000 with a nonzero low half keeps only that half: 0x02000200 becomes 512,
      // while 0x20000 stays.
      if (bs > 0x10000 && (bs & 0xFFFF)) bs &= 0xFFFF;
      const bool six = std::memcmp(h + 8, "SIxMemo", 7) == 0;
      // The signature spans bytes 512 to 521, so at least 522 bytes must have been read. The SIX
      // signature is tested first and wins.
      const bool flex = !six && n >= 522 && std::memcmp(h + 512, "FlexFile3\x03", 10) == 0;
      fpt->variant = six ? FptVariant::kSix : flex ? FptVariant::kFlex : FptVariant::kStandard;
      if (bs == 0 && flex) bs = Le16(h + 540);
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
  // Comes last because Corrupt reports the driver and file name set above. A block size of 0 would
  // divide by zero in BlocksFor.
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
      fpt->variant = how.six_layout ? FptVariant::kSix : FptVariant::kFlex;
      m.reset(fpt);
      // Falls back to 64 for 0 and for sizes above 0x10000 that are not a multiple of it, the ones
      // Open would cut down.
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
  // Zap writes the first header from the block size, variant and names set above, so it has to run
  // after them.
  RILO_DB_RETURN_IF_ERROR(m->Zap());
  // A freshly created store stays open in the mode the table asked for.
  m->shared_ = how.shared;
  return m;
}

}  // namespace rilo::runtime::rdd::memo

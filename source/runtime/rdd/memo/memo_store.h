// Memo files (DBT, FPT, SMT): the values of memo fields, addressed by the
// block reference kept in the record.
//
// References in the record:
//   10 bytes, DBT/FPT: block number as right-aligned ASCII digits, 10 spaces = empty
//   4 bytes (not SMT): block number as uint32, 0 = empty
//   10 bytes, SMT: uint16 item type at 0, uint32 length at 2, uint32 block at 6
// File layouts:
//   DBT: 512-byte blocks, header = next free block (LE); data ends at 0x1A 0x1A;
//        every write appends (no reuse).
//   FPT: header = next free block (BE), block size (BE); variants by signature: standard
//        (none), SIX ("SIxMemo" at 8, free list in the header), FlexFile ("Harbour" at 8,
//        "FlexFile3" 0x03 at 512: 1024-byte header, free-list pages, change counter at 532),
//        which new files take.  A block starts with item type (BE) and length (BE).
//   SMT: header = next free block (LE), block size (LE), "SIxMemo" at 8, free list in the
//        header; data has no block header (type and length live in the reference).
// Free space (free_areas.h): the old area of a value is freed before the new one is placed;
// SMT, SIX and FlexFile files keep freed areas for later writes, standard FPT files only for
// the same write, DBT files not at all.
//
// Owns: its memo file.  Threads: one work area at a time; writes on a shared
// table take the memo lock (1 byte at offset 0, waiting) around the whole
// allocate-and-write step.  Layer: rdd drivers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/io/file.h"
#include "runtime/rdd/db_error.h"
#include "runtime/rdd/rdd_types.h"

namespace rilo::runtime::rdd::memo {

// FPT item types (block header) and SMT item types (reference / first byte).
inline constexpr uint32_t kFptPicture = 0;
inline constexpr uint32_t kFptText = 1;
inline constexpr uint32_t kFptArray = 1002;
inline constexpr uint32_t kFptNil = 1006;
inline constexpr uint32_t kFptTrue = 1007;
inline constexpr uint32_t kFptFalse = 1008;
inline constexpr uint32_t kFptDate = 1009;
inline constexpr uint32_t kFptInt8 = 1010;
inline constexpr uint32_t kFptInt16 = 1012;
inline constexpr uint32_t kFptInt32 = 1014;
inline constexpr uint32_t kFptDouble = 1016;
inline constexpr uint32_t kSmtString = 1;

struct MemoData {
  uint32_t type = kFptText;  // FPT/SMT item type; DBT: always text
  std::string bytes;
};

struct MemoOpen {
  MemoType type = MemoType::kFpt;
  std::string file;          // full name with extension
  bool shared = false;
  bool read_only = false;
  std::string driver;        // error subsystem
  // Create only: an FPT file for a table with variant fields takes the SIX layout (512-byte
  // header with its free list) instead of the FlexFile one.
  bool six_layout = false;
};

class MemoStore {
 public:
  virtual ~MemoStore() noexcept = default;
  MemoStore(const MemoStore&) = delete;
  MemoStore& operator=(const MemoStore&) = delete;

  static Result<std::unique_ptr<MemoStore>> Open(const MemoOpen& how);
  // Creates (truncates) the file.  block_size 0 takes the type's default (DBT: 512 always).
  static Result<std::unique_ptr<MemoStore>> Create(const MemoOpen& how, uint32_t block_size);

  MemoType type() const noexcept { return type_; }
  uint32_t block_size() const noexcept { return block_size_; }
  io::File& file() noexcept { return *file_; }
  std::string_view file_name() const noexcept { return name_; }

  // True when ref holds no memo.
  bool IsEmptyRef(std::span<const uint8_t> ref) const;
  // Reads the value the reference points at.  An empty reference reads as an
  // empty text.
  virtual DbStatus Read(std::span<const uint8_t> ref, MemoData* out) = 0;
  // Stores data (or, when data.bytes is empty and data.type is text, clears the
  // reference without allocating) and rewrites ref in place.
  virtual DbStatus Write(std::span<uint8_t> ref, const MemoData& data) = 0;
  // Empties the file (header only).
  virtual DbStatus Zap() = 0;
  // True when values other than strings are kept as SIX items (six_item.h): FPT files of the
  // SIX layout.
  virtual bool six_items() const noexcept { return false; }
  // False for FPT files of the plain layout (no signature, as FoxPro writes them), which hold
  // strings only: other values are refused there, as by the established drivers.
  virtual bool holds_other_values() const noexcept { return type() != MemoType::kDbt; }

  // Raw blocks without a block header (the variant field's overflow bytes):
  // AppendRaw stores data at the next free block and answers the block number.
  Result<uint32_t> AppendRaw(std::string_view data);
  DbStatus ReadRaw(uint32_t block, size_t len, std::string* out);

 protected:
  MemoStore() = default;
  DbStatus Corrupt() const;
  DbStatus IoFail(uint16_t gen, uint16_t sub, int os) const;
  DbStatus LockForWrite();
  void UnlockForWrite();
  // Block number of a 10-byte ASCII or 4-byte binary reference; false on garbage.
  static bool DecodeBlockRef(std::span<const uint8_t> ref, uint32_t* block);
  static void EncodeBlockRef(std::span<uint8_t> ref, uint32_t block);

  // The header's next-free-block field (DBT and SMT little-endian, FPT big-endian).
  virtual bool next_free_big_endian() const { return false; }
  // The first block after the header.
  virtual uint32_t first_block() const { return (512 + block_size_ - 1) / block_size_; }

  MemoType type_ = MemoType::kNone;
  uint32_t block_size_ = 0;
  bool shared_ = false;
  std::string name_;
  std::string driver_;
  std::unique_ptr<io::File> file_;
};

// The memo file extension of a type (".dbt", ".fpt", ".smt").
std::string_view MemoExtension(MemoType type) noexcept;
// The block size of a new memo file of a type when none is asked for (DBT 512, FPT 64, SMT 32).
uint32_t DefaultBlockSize(MemoType type) noexcept;

}  // namespace rilo::runtime::rdd::memo

// NTX index files: format constants, the header page and the page accessors.
// Owns: nothing (codecs over caller buffers).  Threads: pure functions.
// Layer: rdd drivers; includes base and the standard library only.
//
// An NTX file is a B-tree of 1024-byte pages; every page, leaf or interior, holds whole keys
// with their record numbers.  All integers are little-endian.
//
// Header page (offset 0):
//   OFFSET | SIZE | MEANING
//        0 |    2 | signature / type flags (kSig*)
//        2 |    2 | version: change counter, +1 on every header write (16-bit wrap)
//        4 |    4 | root page address
//        8 |    4 | head of the free-page list (0 = empty)
//       12 |    2 | item size = key size + 8
//       14 |    2 | key size
//       16 |    2 | key decimals
//       18 |    2 | maximum keys per page (max_item); pages of other writers are honoured
//       20 |    2 | half page = max_item / 2
//       22 |  256 | key expression, NUL-terminated
//      278 |    1 | unique flag
//      280 |    1 | descending flag
//      282 |  256 | FOR condition, NUL-terminated (used only with kSigFor)
//      538 |   12 | tag name, NUL-padded (max 10 characters); zeros = the file's base name
//      550 |    1 | custom-order flag
// Only the first 12 bytes are rewritten when the definition did not change.
//
// Other pages:
//   OFFSET        | SIZE               | MEANING
//        0        |    2               | key count n
//        2        | 2 * (max_item + 1) | offset[i] of item i inside the page, i = 0 .. max_item
//   offset[i]     | key size + 8       | uint32 child address (0 = none), uint32 record, key bytes
// Items 0..n-1 are keys; item n carries only the child with the keys after the last key.  The
// child of item i holds the keys before key i.  Items are reached only through offset[], which
// writers rotate on insert and delete.  A free page keeps the next free address in item 0's
// child field.  Addresses are byte offsets, or page numbers with kSigLargeFile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/base/bytes.h"

namespace rilo::runtime::ntx {

inline constexpr size_t kPageSize = 1024;
inline constexpr size_t kMaxKeySize = 256;
inline constexpr size_t kMaxExprSize = 256;
inline constexpr size_t kTagNameMax = 10;
// The index lock byte of the CLIPPER and CLIPPER2 lock schemes.
inline constexpr uint64_t kClipperLockOffset = 1000000000ull;

// Signature bits (header offset 0).
inline constexpr uint16_t kSigFor = 0x0001;
inline constexpr uint16_t kSigDefault = 0x0006;
inline constexpr uint16_t kSigOldDefault = 0x0003;
inline constexpr uint16_t kSigPartial = 0x0008;
inline constexpr uint16_t kSigExtLock = 0x0010;
inline constexpr uint16_t kSigCustom = 0x0020;
inline constexpr uint16_t kSigChangeOnly = 0x0040;
inline constexpr uint16_t kSigTemplate = 0x0080;
inline constexpr uint16_t kSigSortRecno = 0x0100;
inline constexpr uint16_t kSigLargeFile = 0x0200;
inline constexpr uint16_t kSigMultiKey = 0x0400;
inline constexpr uint16_t kSigCompound = 0x8000;
inline constexpr uint16_t kSigValidMask = 0x87FF;

// Header field offsets.
inline constexpr size_t kHdrKeyExpr = 22;
inline constexpr size_t kHdrUnique = 278;
inline constexpr size_t kHdrDescend = 280;
inline constexpr size_t kHdrForExpr = 282;
inline constexpr size_t kHdrTagName = 538;
inline constexpr size_t kHdrCustom = 550;
inline constexpr size_t kHdrShortWrite = 12;  // signature, version, root, free list
static_assert(kHdrForExpr + kMaxExprSize == kHdrTagName);

// ---- Status

enum class NtxCode : uint8_t { kOk, kIo, kCorrupt, kInvalid, kLocked, kNotFound };

// The outcome of an NTX operation; on failure a message naming the file and the offset.
class [[nodiscard]] NtxStatus {
 public:
  NtxStatus() = default;
  NtxStatus(NtxCode code, std::string message) : code_(code), message_(std::move(message)) {}
  bool ok() const { return code_ == NtxCode::kOk; }
  NtxCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  NtxCode code_ = NtxCode::kOk;
  std::string message_;
};

// ---- Header

struct NtxHeader {
  uint16_t signature = kSigDefault;
  uint16_t version = 0;
  uint32_t root = 0;
  uint32_t free_head = 0;
  uint16_t key_size = 0;
  uint16_t key_dec = 0;
  uint16_t max_item = 0;
  std::string key_expr;
  std::string for_expr;  // empty: none
  std::string tag_name;  // empty: none stored
  bool unique = false;
  bool descending = false;
  bool custom = false;

  bool large_file() const { return signature & kSigLargeFile; }
  uint16_t item_size() const { return uint16_t(key_size + 8); }
};

// Keys per page for a new index with this key size.
constexpr uint16_t MaxItemFor(uint16_t key_size) {
  int m = 1022 / (key_size + 10) - 1;
  if (m > 2 && (m & 1)) --m;
  return uint16_t(m);
}
static_assert(MaxItemFor(10) == 50 && MaxItemFor(8) == 54 && MaxItemFor(20) == 32 &&
              MaxItemFor(256) == 2);

// Decodes and validates page 0.  Returns an empty string on success, else what is wrong.
std::string ParseHeader(const uint8_t* page, NtxHeader* out);
// Encodes the whole header page (kPageSize bytes, unused bytes zero).
void SerializeHeader(const NtxHeader& h, uint8_t* page);

// ---- Compound (multi-order) files
//
// Page 0 of a file holding several orders:
//   OFFSET | SIZE    | MEANING
//        0 |       2 | type: kSigCompound (+ kSigLargeFile)
//        2 |       2 | number of tags (max kCompoundMaxTags)
//        4 |       4 | change counter, +1 every time page 0 is written
//        8 |       4 | head of the free-page list the orders share
//       12 |       4 | next page to take at the file's end (an address)
//       16 | 63 x 16 | tag directory: 12 bytes name (NUL-padded, max 10 characters) and the
//          |         | uint32 address of the tag's header page
// Each tag has a header page in the layout above with version 0 and free list 0.  Page 0 is
// written whole when the directory changes, else its first kCompoundHeadSize bytes.
inline constexpr size_t kCompoundMaxTags = 63;
inline constexpr size_t kCompoundHeadSize = 16;
inline constexpr size_t kCompoundDirEntry = 16;

struct NtxCompound {
  struct Tag {
    std::string name;
    uint32_t header = 0;  // address of the tag's header page
  };
  uint16_t type = kSigCompound;
  uint32_t counter = 0;
  uint32_t free_head = 0;
  uint32_t next_page = 0;
  std::vector<Tag> tags;
  bool large_file() const { return type & kSigLargeFile; }
};

// Whether page 0 is a compound header.
inline bool IsCompound(const uint8_t* page) { return base::LoadLe16(page) & kSigCompound; }
// Decodes and validates a compound page 0.  Returns an empty string on success.
std::string ParseCompound(const uint8_t* page, NtxCompound* out);
// Encodes the whole page 0 (kPageSize bytes), or with head_only its first kCompoundHeadSize.
void SerializeCompound(const NtxCompound& c, uint8_t* page, bool head_only = false);

// ---- Page accessors (over a kPageSize buffer; the caller validated the page)

inline uint16_t PageCount(const uint8_t* p) { return base::LoadLe16(p); }
inline void SetPageCount(uint8_t* p, uint16_t n) { base::StoreLe16(p, n); }
inline uint16_t ItemOffset(const uint8_t* p, size_t i) { return base::LoadLe16(p + 2 + 2 * i); }
inline void SetItemOffset(uint8_t* p, size_t i, uint16_t off) {
  base::StoreLe16(p + 2 + 2 * i, off);
}
inline const uint8_t* Item(const uint8_t* p, size_t i) { return p + ItemOffset(p, i); }
inline uint8_t* Item(uint8_t* p, size_t i) { return p + ItemOffset(p, i); }
inline uint32_t ItemChild(const uint8_t* p, size_t i) { return base::LoadLe32(Item(p, i)); }
inline uint32_t ItemRecno(const uint8_t* p, size_t i) { return base::LoadLe32(Item(p, i) + 4); }
inline const uint8_t* ItemKey(const uint8_t* p, size_t i) { return Item(p, i) + 8; }
// Resets a page to 0 keys with the offsets array in its initial layout.
void InitPage(uint8_t* p, uint16_t max_item, uint16_t key_size);
// The same, leaving the bytes of the items as they were.
void ResetPageOffsets(uint8_t* p, uint16_t max_item, uint16_t key_size);
// Checks a page read from a file: key count and every offset inside the page.
bool PageValid(const uint8_t* p, uint16_t max_item, uint16_t key_size);

}  // namespace rilo::runtime::ntx

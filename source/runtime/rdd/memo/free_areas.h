// Free space of FPT and SMT memo files: the list of freed areas one memo write works on, and
// the two places files keep it between writes.
//
// The list holds areas in blocks, sorted by size ascending (equal sizes in the order they
// came).  A freed area joins the areas it touches; whatever ends at the next free block goes
// back to it (the file shrinks).  A new value takes the first area large enough, from its start,
// else it is appended at the next free block.  When the list is full a freed area replaces the
// smallest entry only when it is larger; otherwise it stays lost until the memo file is packed.
//
// SIX form (SMT files, FPT files signed "SIxMemo"), in the 512-byte header:
//   OFFSET | SIZE   | MEANING
//       18 |      2 | number of entries (max 82)
//       20 | 82 x 6 | uint16 size in blocks, uint32 first block
// FlexFile form (FPT files signed "FlexFile3"), two pages of 1018 bytes addressed in bytes by
// the header (main page at 528, reverse page at 524):
//   OFFSET | SIZE    | MEANING
//        0 |       4 | block type 1000 (BE)
//        4 |       4 | data length 1010 (BE)
//        8 |       2 | entries * 4 + 3
//       10 | n x 8   | uint32 byte offset, uint32 byte length (reverse page: length first,
//          |         | the length taken from the block count cut to 16 bits); max 126
//     rest |         | 0xAD
// Every FlexFile area that changed gets a block header of its own: type 1001 (BE) and the
// area's length less 8 (BE).
//
// Owns: nothing.  Threads: one memo write at a time.  Layer: rdd drivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rilo::runtime::rdd::memo {

struct FreeArea {
  uint32_t blocks = 0;
  uint32_t first = 0;
  bool changed = false;  // merged, shrunk or new in this write
};

class FreeAreaList {
 public:
  // max_entries 0: no limit (a list that lives only for one write).
  explicit FreeAreaList(size_t max_entries) : max_(max_entries) {}

  const std::vector<FreeArea>& areas() const noexcept { return areas_; }
  bool empty() const noexcept { return areas_.empty(); }

  void Add(FreeArea a);  // an entry read from a file
  // Gives an area back; *next is the file's next free block.
  void Release(uint32_t first, uint32_t blocks, uint32_t* next);
  // Finds room for a value of `blocks` blocks and answers its first block.
  uint32_t Take(uint32_t blocks, uint32_t* next);

  // The SIX form in a 512-byte header.
  void LoadSix(const uint8_t* header);
  void StoreSix(uint8_t* header) const;

 private:
  void Sort();

  size_t max_;
  std::vector<FreeArea> areas_;
};

inline constexpr size_t kSixListMax = 82;
inline constexpr size_t kFlexListMax = 126;
inline constexpr size_t kFlexPageBytes = 1018;  // block header and 1010 bytes of list
inline constexpr uint32_t kFlexListPage = 1000;
inline constexpr uint32_t kFlexFreeArea = 1001;
// Header offsets of the FlexFile pages (byte addresses, 0 = none).
inline constexpr size_t kFlexReversePageAt = 524;
inline constexpr size_t kFlexMainPageAt = 528;

// Reads the entries of a FlexFile main page (kFlexPageBytes bytes) into list; false when the
// page is not one.
bool LoadFlexPage(const uint8_t* page, uint32_t block_size, FreeAreaList* list);
// Encodes the main (reverse = false) or reverse page of a list.
void StoreFlexPage(const FreeAreaList& list, uint32_t block_size, bool reverse, uint8_t* page);

}  // namespace rilo::runtime::rdd::memo

/*
 * Finds room for memo values among freed blocks, and converts the list of those blocks to and from
 * its two file forms. A write loads the entries through Add, gives the old area back with Release,
 * asks Take for the new one and then stores the list. Release and Take also move the caller's next
 * free block, so the caller has to save that number together with the list.
 */
#include "runtime/rdd/memo/free_areas.h"

#include <algorithm>
#include <cstring>

#include "runtime/rdd/byte_order.h"

namespace rilo::runtime::rdd::memo {
namespace {

constexpr size_t kSixCount = 18;
constexpr size_t kSixEntries = 20;
constexpr size_t kSixEntry = 6;
constexpr size_t kFlexCount = 8;
constexpr size_t kFlexEntries = 10;
constexpr size_t kFlexEntry = 8;
constexpr uint32_t kFlexListLength = 1010;
constexpr uint8_t kFlexPageFill = 0xAD;

}  // namespace

// Block 0 holds the file header, so it marks an unused entry here. Entries are taken as the file
// has them, without merging, and those past the limit are dropped.
void FreeAreaList::Add(FreeArea a) {
  if (a.blocks == 0 || a.first == 0) return;
  if (max_ != 0 && areas_.size() >= max_) return;
  areas_.push_back(a);
  Sort();
}

void FreeAreaList::Release(uint32_t first, uint32_t blocks, uint32_t* next) {
  if (blocks == 0) return;
  FreeArea a{blocks, first, true};
  // Each merge restarts the scan because the grown area may now touch another entry. With 5 blocks
  // at 10 and 2 at 18 in the list, releasing 3 at 15 gives 8 at 10, then 10 at 10.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < areas_.size(); ++i) {
      const FreeArea& e = areas_[i];
      if (e.first + e.blocks == a.first || a.first + a.blocks == e.first) {
        a = {a.blocks + e.blocks, std::min(a.first, e.first), true};
        areas_.erase(areas_.begin() + static_cast<std::ptrdiff_t>(i));
        merged = true;
        break;
      }
    }
  }
  if (a.first + a.blocks == *next) {
    *next = a.first;
    return;
  }
  if (max_ == kSixListMax && a.blocks > 0xFFFF) return;  // sizes are 16-bit there
  if (max_ != 0 && areas_.size() >= max_) {
    if (a.blocks <= areas_.front().blocks) return;
    areas_.erase(areas_.begin());
  }
  areas_.push_back(a);
  Sort();
}

uint32_t FreeAreaList::Take(uint32_t blocks, uint32_t* next) {
  for (size_t i = 0; i < areas_.size(); ++i) {
    FreeArea& e = areas_[i];
    // Ascending order makes the first fit the tightest: of sizes 2, 5 and 9 a request for 4 gets
    // the 5, leaving 1 block.
    if (e.blocks < blocks) continue;
    const uint32_t at = e.first;
    if (e.blocks == blocks) {
      areas_.erase(areas_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      e.first += blocks;
      e.blocks -= blocks;
      e.changed = true;
      // Sorting may move another entry to where e points, so the answer was saved beforehand.
      Sort();
    }
    return at;
  }
  const uint32_t at = *next;
  *next += blocks;
  return at;
}

void FreeAreaList::Sort() {
  std::stable_sort(areas_.begin(), areas_.end(),
                   [](const FreeArea& x, const FreeArea& y) { return x.blocks < y.blocks; });
}

void FreeAreaList::LoadSix(const uint8_t* header) {
  areas_.clear();
  const size_t n = std::min<size_t>(Le16(header + kSixCount), kSixListMax);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* e = header + kSixEntries + i * kSixEntry;
    Add({Le16(e), Le32(e + 2), false});
  }
}

void FreeAreaList::StoreSix(uint8_t* header) const {
  PutLe16(header + kSixCount, static_cast<uint16_t>(areas_.size()));
  std::memset(header + kSixEntries, 0, kSixListMax * kSixEntry);
  for (size_t i = 0; i < areas_.size() && i < kSixListMax; ++i) {
    uint8_t* e = header + kSixEntries + i * kSixEntry;
    PutLe16(e, static_cast<uint16_t>(areas_[i].blocks));
    PutLe32(e + 2, areas_[i].first);
  }
}

bool LoadFlexPage(const uint8_t* page, uint32_t block_size, FreeAreaList* list) {
  if (Be32(page) != kFlexListPage || block_size == 0) return false;
  const uint16_t code = Le16(page + kFlexCount);
  // A code of 11 means (11 - 3) / 4 = 2 entries; codes below 3 count as none.
  const size_t n = std::min<size_t>(code < 3 ? 0 : (code - 3) / 4, kFlexListMax);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* e = page + kFlexEntries + i * kFlexEntry;
    list->Add({Le32(e + 4) / block_size, Le32(e) / block_size, false});
  }
  return true;
}

void StoreFlexPage(const FreeAreaList& list, uint32_t block_size, bool reverse, uint8_t* page) {
  std::memset(page, kFlexPageFill, kFlexPageBytes);
  PutBe32(page, kFlexListPage);
  PutBe32(page + 4, kFlexListLength);
  const size_t n = std::min(list.areas().size(), kFlexListMax);
  PutLe16(page + kFlexCount, static_cast<uint16_t>(n * 4 + 3));
  for (size_t i = 0; i < n; ++i) {
    const FreeArea& a = list.areas()[i];
    uint8_t* e = page + kFlexEntries + i * kFlexEntry;
    if (reverse) {
      // The cut comes before the multiplication: 70000 blocks are written as the byte length of
      // 4464.
      PutLe32(e, (a.blocks & 0xFFFF) * block_size);
      PutLe32(e + 4, a.first * block_size);
    } else {
      PutLe32(e, a.first * block_size);
      PutLe32(e + 4, a.blocks * block_size);
    }
  }
}

}  // namespace rilo::runtime::rdd::memo

// What the index writers of this process changed in each shared index file, change by change:
// a handle whose page cache lags behind the file's change counter drops only the pages those
// changes wrote, instead of its whole cache and tag directory. Changes made by other programs
// are not recorded here; a change that is not known (a gap in the counters, or a file whose
// size or free list differ from what the last recorded change left) means: reload all.
// Owns: a bounded record per open file (the last kKeptChanges changes, the last images). Threads: any (one mutex,
// never held across I/O). Layer: rdd drivers.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/rdd/cdx/index_file.h"

namespace rilo::runtime::index {

inline constexpr size_t kKeptChanges = 256;

struct IndexChange {
  uint32_t counter = 0;          // the change counter this change left in the file
  uint32_t free_head = 0;        // the head of the free-page list after it
  IndexFile::Stamp stamp;        // the file after it
  bool structure = false;        // tag headers or the tag directory changed: reload them
  std::vector<uint32_t> pages;   // pages written, freed or taken from the free list
  // The bytes of the pages written, in the order written (a later image of a page wins).
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> images;
};

// The pages of page_size bytes that writes (offset, length; as IndexFile::RecordWrites lists
// them) touched, in the order written.
std::vector<uint32_t> WrittenPages(const std::vector<std::pair<uint64_t, size_t>>& writes,
                                   size_t page_size);

// A shared handle opens (Attach) or closes (Detach) the file: the record of a file lives while
// some handle of this process has it open.
void AttachIndexFile(const IndexFile::Stamp& stamp);
void DetachIndexFile(const IndexFile::Stamp& stamp);

// Records a change made under the file's write lock (before the lock is released).
void RecordIndexChange(IndexChange change);

// The pages changed since counter `from` up to `to` (the counter now in the file), when every
// change in between was recorded, none changed the structure, and the file stands as the last
// one left it (stamp, free_head). False: the caller reloads everything.
bool PagesChangedSince(uint32_t from, uint32_t to, uint32_t free_head,
                       const IndexFile::Stamp& stamp, std::vector<uint32_t>* pages);

// The bytes of page addr as the file holds them at change counter `counter` (the file standing
// as `stamp`), when a writer of this process wrote them and every change since was recorded:
// a handle that lost the page from its cache takes it from here instead of reading the file.
// Images are kept for at most kKeptImages pages per file.
inline constexpr size_t kKeptImages = 4096;
bool PageImage(const IndexFile::Stamp& stamp, uint32_t counter, uint32_t addr, uint8_t* out,
               size_t len);

}  // namespace rilo::runtime::index

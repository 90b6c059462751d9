#include "runtime/rdd/cdx/index_change_log.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace rilo::runtime::index {
namespace {

struct FileLog {
  int handles = 0;              // shared handles of this process that have the file open
  std::deque<IndexChange> run;  // consecutive counters, the newest last
  // Page bytes as the file holds them at counter images_at (standing as images_stamp).
  std::unordered_map<uint32_t, std::vector<uint8_t>> images;
  uint32_t images_at = 0;
  IndexFile::Stamp images_stamp;
};

struct Log {
  std::mutex mu;
  std::map<std::pair<uint64_t, uint64_t>, FileLog> files;  // by device and inode
};

Log& TheLog() {
  static Log* log = new Log();  // never freed: handles may close while the process ends
  return *log;
}

}  // namespace

std::vector<uint32_t> WrittenPages(const std::vector<std::pair<uint64_t, size_t>>& writes,
                                   size_t page_size) {
  std::vector<uint32_t> pages;
  for (const auto& [off, len] : writes) {
    for (uint64_t p = off / page_size * page_size; p < off + len; p += page_size)
      pages.push_back(uint32_t(p));
  }
  return pages;
}

void AttachIndexFile(const IndexFile::Stamp& stamp) {
  Log& log = TheLog();
  std::lock_guard<std::mutex> g(log.mu);
  ++log.files[{stamp.dev, stamp.ino}].handles;
}

void DetachIndexFile(const IndexFile::Stamp& stamp) {
  Log& log = TheLog();
  std::lock_guard<std::mutex> g(log.mu);
  auto it = log.files.find({stamp.dev, stamp.ino});
  if (it != log.files.end() && --it->second.handles <= 0) log.files.erase(it);
}

void RecordIndexChange(IndexChange change) {
  Log& log = TheLog();
  std::lock_guard<std::mutex> g(log.mu);
  auto it = log.files.find({change.stamp.dev, change.stamp.ino});
  if (it == log.files.end()) return;  // no handle attached it
  FileLog& f = it->second;
  auto& run = f.run;
  // A gap (another program wrote, or the file started again) breaks the run, and the images
  // kept no longer tell what the file holds.
  if (run.empty() || run.back().counter + 1 != change.counter) {
    run.clear();
    f.images.clear();
  }
  // A change of the structure (a tag built or dropped) may write pages by other ways than the
  // recorded ones: no image is kept past it, and readers load everything again anyway.
  if (change.structure || f.images.size() > kKeptImages) f.images.clear();
  if (!change.structure) {
    // A page written without its image (a part of it) no longer has a known image.
    for (uint32_t addr : change.pages) f.images.erase(addr);
    for (auto& [addr, bytes] : change.images) f.images[addr] = std::move(bytes);
  }
  change.images.clear();
  f.images_at = change.counter;
  f.images_stamp = change.stamp;
  run.push_back(std::move(change));
  if (run.size() > kKeptChanges) run.pop_front();
}

bool PagesChangedSince(uint32_t from, uint32_t to, uint32_t free_head,
                       const IndexFile::Stamp& stamp, std::vector<uint32_t>* pages) {
  const uint32_t steps = to - from;
  if (steps == 0 || steps > kKeptChanges) return false;
  Log& log = TheLog();
  std::lock_guard<std::mutex> g(log.mu);
  auto it = log.files.find({stamp.dev, stamp.ino});
  if (it == log.files.end() || it->second.run.empty()) return false;
  const std::deque<IndexChange>& run = it->second.run;
  const IndexChange& last = run.back();
  if (last.counter != to || last.free_head != free_head || last.stamp.size != stamp.size)
    return false;
  if (run.size() < steps) return false;
  for (size_t i = run.size() - steps; i < run.size(); ++i) {
    if (run[i].structure) return false;
    pages->insert(pages->end(), run[i].pages.begin(), run[i].pages.end());
  }
  return true;
}

bool PageImage(const IndexFile::Stamp& stamp, uint32_t counter, uint32_t addr, uint8_t* out,
               size_t len) {
  Log& log = TheLog();
  std::lock_guard<std::mutex> g(log.mu);
  auto it = log.files.find({stamp.dev, stamp.ino});
  if (it == log.files.end()) return false;
  const FileLog& f = it->second;
  if (f.images_at != counter || f.images_stamp.size != stamp.size) return false;
  auto page = f.images.find(addr);
  if (page == f.images.end() || page->second.size() != len) return false;
  std::copy(page->second.begin(), page->second.end(), out);
  return true;
}

}  // namespace rilo::runtime::index

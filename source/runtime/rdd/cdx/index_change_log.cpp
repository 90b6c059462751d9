#include "runtime/rdd/cdx/index_change_log.h"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace rilo::runtime::index {
namespace {

struct FileLog {
  int handles = 0;              // shared handles of this process that have the file open
  std::deque<IndexChange> run;  // consecutive counters, the newest last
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
  auto& run = it->second.run;
  // A gap (another program wrote, or the file started again) breaks the run.
  if (!run.empty() && run.back().counter + 1 != change.counter) run.clear();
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
  if (last.counter != to || last.free_head != free_head || last.stamp.size != stamp.size ||
      last.stamp.mtime_ns != stamp.mtime_ns)
    return false;
  if (run.size() < steps) return false;
  for (size_t i = run.size() - steps; i < run.size(); ++i) {
    if (run[i].structure) return false;
    pages->insert(pages->end(), run[i].pages.begin(), run[i].pages.end());
  }
  return true;
}

}  // namespace rilo::runtime::index

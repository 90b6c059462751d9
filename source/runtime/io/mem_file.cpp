// The process-wide in-memory file system behind "mem:" names.  Every thread of
// the process sees the same files.  A node lives while its name is registered
// or a File still refers to it (a removed file stays readable through opens
// made before the removal, as on POSIX).
//
// Share modes and byte-range locks are emulated per node with the same
// semantics as the OS files: locks belong to the File object that took them,
// overlapping locks of different File objects conflict unless both are shared.
// Lock order: the registry mutex, then a node's mutex; never the other way.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "runtime/io/file.h"

namespace rilo::runtime::io {
namespace {

struct RangeLock {
  uint64_t off;
  uint64_t len;
  uint64_t owner;
  LockKind kind;
};

struct MemNode {
  std::mutex mu;
  std::condition_variable cv;     // signalled whenever a lock is released
  std::vector<uint8_t> data;      // guarded by mu
  int opens = 0;                  // guarded by mu
  bool exclusive_open = false;    // guarded by mu
  std::vector<RangeLock> locks;   // guarded by mu
};

bool Overlaps(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) {
  return a < b + blen && b < a + alen;
}

class MemFile final : public File {
 public:
  MemFile(std::shared_ptr<MemNode> node, std::string name, bool read_only, bool exclusive, uint64_t owner)
      : node_(std::move(node)), owner_(owner) {
    name_ = std::move(name);
    read_only_ = read_only;
    exclusive_ = exclusive;
  }
  ~MemFile() noexcept override {
    std::lock_guard<std::mutex> g(node_->mu);
    auto& v = node_->locks;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const RangeLock& l) { return l.owner == owner_; }), v.end());
    node_->opens--;
    if (exclusive_or_deny_) node_->exclusive_open = false;
    node_->cv.notify_all();
  }

  void set_exclusive_or_deny(bool v) { exclusive_or_deny_ = v; }

  IoResult<size_t> ReadAt(uint64_t off, std::span<uint8_t> buf) override {
    std::lock_guard<std::mutex> g(node_->mu);
    const auto& d = node_->data;
    if (off >= d.size()) return size_t{0};
    size_t n = std::min<uint64_t>(buf.size(), d.size() - off);
    std::memcpy(buf.data(), d.data() + off, n);
    return n;
  }

  IoStatus WriteAt(uint64_t off, std::span<const uint8_t> data) override {
    if (read_only_) return IoStatus::Os(kOsAccessDenied);
    std::lock_guard<std::mutex> g(node_->mu);
    auto& d = node_->data;
    if (off + data.size() > d.size()) d.resize(off + data.size());
    if (!data.empty()) std::memcpy(d.data() + off, data.data(), data.size());
    return IoStatus::Ok();
  }

  IoResult<uint64_t> Size() override {
    std::lock_guard<std::mutex> g(node_->mu);
    return static_cast<uint64_t>(node_->data.size());
  }

  IoStatus Truncate(uint64_t size) override {
    if (read_only_) return IoStatus::Os(kOsAccessDenied);
    std::lock_guard<std::mutex> g(node_->mu);
    node_->data.resize(size);
    return IoStatus::Ok();
  }

  IoStatus Sync() override { return IoStatus::Ok(); }

  IoStatus Lock(uint64_t off, uint64_t len, LockKind kind, bool wait) override {
    if (read_only_) kind = LockKind::kShared;
    std::unique_lock<std::mutex> g(node_->mu);
    for (;;) {
      bool conflict = false;
      for (const auto& l : node_->locks) {
        if (l.owner != owner_ && Overlaps(l.off, l.len, off, len) &&
            (l.kind == LockKind::kExclusive || kind == LockKind::kExclusive)) {
          conflict = true;
          break;
        }
      }
      if (!conflict) break;
      if (!wait) return IoStatus::Os(kOsLockViolation);
      node_->cv.wait(g);
    }
    // Like POSIX locks, a new lock replaces this owner's locks on the same bytes.
    RemoveOwnRange(off, len);
    node_->locks.push_back(RangeLock{off, len, owner_, kind});
    return IoStatus::Ok();
  }

  IoStatus Unlock(uint64_t off, uint64_t len) override {
    std::lock_guard<std::mutex> g(node_->mu);
    RemoveOwnRange(off, len);
    node_->cv.notify_all();
    return IoStatus::Ok();
  }

 private:
  // Removes [off, off+len) from this owner's locks, splitting ranges that overhang.
  void RemoveOwnRange(uint64_t off, uint64_t len) {
    std::vector<RangeLock> keep;
    for (const auto& l : node_->locks) {
      if (l.owner != owner_ || !Overlaps(l.off, l.len, off, len)) {
        keep.push_back(l);
        continue;
      }
      if (l.off < off) keep.push_back(RangeLock{l.off, off - l.off, owner_, l.kind});
      if (l.off + l.len > off + len) keep.push_back(RangeLock{off + len, l.off + l.len - (off + len), owner_, l.kind});
    }
    node_->locks.swap(keep);
  }

  std::shared_ptr<MemNode> node_;
  uint64_t owner_;
  bool exclusive_or_deny_ = false;
};

class MemFileSystem final : public FileSystem {
 public:
  IoResult<std::unique_ptr<File>> Open(std::string_view path, const OpenOptions& o) override {
    std::string key = Key(path);
    std::shared_ptr<MemNode> node;
    uint64_t owner;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = files_.find(key);
      if (it == files_.end()) {
        if (!o.create && !o.must_not_exist) return IoStatus::Os(kOsFileNotFound);
        it = files_.emplace(key, std::make_shared<MemNode>()).first;
      } else if (o.must_not_exist) {
        return IoStatus::Os(kOsSharingViolation);
      }
      node = it->second;
      owner = ++next_owner_;
    }
    const bool deny = o.share != Share::kShared;
    {
      std::lock_guard<std::mutex> g(node->mu);
      if (node->exclusive_open || (deny && node->opens > 0)) {
        return IoStatus::Os(o.create ? kOsAccessDenied : kOsSharingViolation);
      }
      node->opens++;
      if (deny) node->exclusive_open = true;
      if (o.truncate) node->data.clear();
    }
    auto file = std::make_unique<MemFile>(node, std::string(path), o.access == Access::kRead,
                                          o.share == Share::kExclusive, owner);
    file->set_exclusive_or_deny(deny);
    return std::unique_ptr<File>(std::move(file));
  }

  bool Exists(std::string_view path) override {
    std::lock_guard<std::mutex> g(mu_);
    return files_.count(Key(path)) != 0;
  }

  IoStatus Remove(std::string_view path) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = files_.find(Key(path));
    if (it == files_.end()) return IoStatus::Os(kOsFileNotFound);
    {
      std::lock_guard<std::mutex> n(it->second->mu);
      if (it->second->exclusive_open) return IoStatus::Os(kOsAccessDenied);
    }
    files_.erase(it);
    return IoStatus::Ok();
  }

  IoStatus Rename(std::string_view from, std::string_view to) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = files_.find(Key(from));
    if (it == files_.end()) return IoStatus::Os(kOsFileNotFound);
    auto node = it->second;
    files_.erase(it);
    files_[Key(to)] = std::move(node);
    return IoStatus::Ok();
  }

 private:
  // "mem:" names are case-insensitive in their prefix only; the rest is kept as given.
  static std::string Key(std::string_view path) {
    std::string k(path);
    for (size_t i = 0; i < 4 && i < k.size(); ++i) {
      if (k[i] >= 'A' && k[i] <= 'Z') k[i] = static_cast<char>(k[i] + 32);
    }
    return k;
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<MemNode>> files_;  // guarded by mu_
  uint64_t next_owner_ = 0;                                // guarded by mu_
};

}  // namespace

FileSystem& MemFiles() {
  static MemFileSystem fs;
  return fs;
}

}  // namespace rilo::runtime::io

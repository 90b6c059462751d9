/*
 * Hands work areas from one thread to another through a map keyed by upper-cased alias, guarded by
 * one mutex. Parking wakes the waiting threads, and a taker extracts the entry under the lock, so
 * an area has one owner at a time. The slot helpers join this to the calling thread's AreaTable.
 */
#include "runtime/rdd/area_pool.h"

namespace rilo::runtime::rdd {

AreaPool& AreaPool::Global() {
  static AreaPool pool;
  return pool;
}

std::string AreaPool::Key(std::string_view alias) {
  std::string k(alias);
  for (auto& c : k)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return k;
}

std::unique_ptr<WorkArea> AreaPool::Park(std::string_view alias, std::unique_ptr<WorkArea> area) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Reserves the key with a null first, so a refused area has not been moved from and can be
    // returned.
    auto [it, added] = areas_.try_emplace(Key(alias), nullptr);
    if (!added) return area;
    it->second = std::move(area);
  }
  // Waiters may want different aliases, so waking just one could miss the right thread.
  parked_.notify_all();
  return nullptr;
}

std::unique_ptr<WorkArea> AreaPool::Take(std::string_view alias) {
  const std::string k = Key(alias);
  std::unique_lock<std::mutex> g(mu_);
  // The predicate is checked again after each wake-up: of two threads waiting for one alias, the
  // loser waits on.
  parked_.wait(g, [&] { return areas_.count(k) != 0; });
  auto node = areas_.extract(k);
  return std::move(node.mapped());
}

std::unique_ptr<WorkArea> AreaPool::TakeFor(std::string_view alias, std::chrono::milliseconds limit) {
  const std::string k = Key(alias);
  std::unique_lock<std::mutex> g(mu_);
  if (!parked_.wait_for(g, limit, [&] { return areas_.count(k) != 0; })) return nullptr;
  auto node = areas_.extract(k);
  return std::move(node.mapped());
}

std::vector<std::string> AreaPool::Aliases() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> v;
  for (const auto& [k, a] : areas_) v.push_back(k);
  return v;
}

bool AreaPool::ParkSlot(uint16_t n, std::string_view alias) {
  AreaTable& t = AreaTable::ForThread();
  auto a = t.Remove(n);
  if (!a) return false;
  (void)a->GoCold();
  auto refused = Park(alias, std::move(a));
  if (!refused) return true;
  (void)t.Insert(std::move(refused), n);  // the alias is taken: keep the area where it was
  return false;
}

uint16_t AreaPool::Request(std::string_view alias, bool wait) {
  std::unique_ptr<WorkArea> a;
  if (wait) {
    a = Take(alias);
  } else {
    a = TakeFor(alias, std::chrono::milliseconds(0));
  }
  if (!a) return 0;
  AreaTable& t = AreaTable::ForThread();
  // The area's own alias may differ from the one it was parked under. Check before Insert, which
  // closes an area it refuses.
  if (t.FindAlias(a->Alias()) != 0) {
    // the alias is in use in this thread: hand the area back rather than lose it
    std::string alias_copy(alias);
    (void)Park(alias_copy, std::move(a));
    return 0;
  }
  auto slot = t.Insert(std::move(a), 0);
  return slot.ok() ? *slot : 0;
}

}  // namespace rilo::runtime::rdd

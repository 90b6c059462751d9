#include "runtime/rdd/cdx/index_write_gate.h"

#include <map>
#include <utility>

namespace rilo::runtime::index {

std::shared_ptr<std::mutex> IndexWriteGate(uint64_t dev, uint64_t ino) {
  static std::mutex* registry_mu = new std::mutex();  // never freed: gates may outlive exit
  static auto* gates = new std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<std::mutex>>();
  std::lock_guard<std::mutex> g(*registry_mu);
  // Gates no handle holds any more go when the next one is asked for.
  for (auto it = gates->begin(); it != gates->end();) {
    it = it->second.expired() ? gates->erase(it) : std::next(it);
  }
  std::weak_ptr<std::mutex>& slot = (*gates)[{dev, ino}];
  std::shared_ptr<std::mutex> gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<std::mutex>();
    slot = gate;
  }
  return gate;
}

}  // namespace rilo::runtime::index

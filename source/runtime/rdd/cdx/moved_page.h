// A decoded page of a bag's page cache that a tree change moves to another page of the file:
// the cache entry follows it (CDX and NSX bags keep pages by address).
// Threads: the bag's. Layer: rdd drivers; includes only std.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace rilo::runtime::index {

// Re-files the cached page at `from` under `to` (its address set to `to`); null when it is not
// cached.
template <class Node>
Node* MoveCachedPage(std::unordered_map<uint32_t, std::unique_ptr<Node>>& cache, uint32_t from,
                     uint32_t to) {
  auto it = cache.find(from);
  if (it == cache.end()) return nullptr;
  std::unique_ptr<Node> node = std::move(it->second);
  cache.erase(it);
  node->addr = to;
  Node* moved = node.get();
  cache[to] = std::move(node);
  return moved;
}

}  // namespace rilo::runtime::index

// The server's own small lists: item lists of fixed-size records and sorted lists of unsigned
// 32-bit record numbers, both under one header type, plus the spin lock that guards them and
// many other shared words.
// Owns: its nodes (single allocations; clearing frees nodes only, never what an item points to).
// Threads: the plain operations take no lock; the *Locked variants hold the list's spin lock for
// that one operation, and callers bracket longer sequences with rilo_ListLock/rilo_ListUnlock.
// The spin lock is not re-entrant and has no owner: taking it twice in one thread waits forever.
// Layer: server tables; includes only the standard library, so lower server code may embed a
// LISTSTRU by value.
#pragma once

#include <cstddef>
#include <cstdint>

// The list header is a global type, as the connection record declares it.
// A list header. An item list keeps its last node in pLastItem; a sorted number list keeps its
// search cursor there (NULL, or a node that is in the list). A list is one kind for its life.
struct LISTSTRU {
  int32_t iLock;        // spin-lock word: 0 free, 1 taken
  uint32_t uiItemSize;  // item size of an item list; 4 for a number list
  void* pItem;          // first node, NULL when empty
  void* pLastItem;      // item list: last node; number list: search cursor
};

namespace rilo::server {

using ::LISTSTRU;

// ---- spin lock ----
// Takes a spin lock on any 32-bit word: exchanges 1 in, yielding the time slice while it was
// already taken. Release is a store of 0 (rilo_SpinUnlock) by the holder.
void rilo_SpinLock(int32_t* word) noexcept;
void rilo_SpinUnlock(int32_t* word) noexcept;

// Holds a spin lock for a scope.
class SpinLockGuard {
 public:
  explicit SpinLockGuard(int32_t* word) noexcept : word_(word) { rilo_SpinLock(word_); }
  ~SpinLockGuard() { rilo_SpinUnlock(word_); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  int32_t* word_;
};

// ---- both kinds ----
void rilo_ListInit(LISTSTRU* list, uint32_t item_size) noexcept;
void rilo_ListLock(LISTSTRU* list) noexcept;
void rilo_ListUnlock(LISTSTRU* list) noexcept;
// Frees every node; takes no lock.
void rilo_ListClear(LISTSTRU* list) noexcept;
// 1 when the list has no node (read inside the list's lock), else 0.
int rilo_ListIsEmpty(LISTSTRU* list) noexcept;

// ---- item lists ----
// Appends a zero-filled item and returns its address (valid until the item is deleted).
void* rilo_ListAdd(LISTSTRU* list) noexcept;
// The item at a 0-based position, NULL past the end.
void* rilo_ListItem(LISTSTRU* list, uint16_t index) noexcept;
// Unlinks and frees the node at a position; nothing past the end.
void rilo_ListDelete(LISTSTRU* list, uint16_t index) noexcept;
// Unlinks and frees the node holding the item at that address; nothing when none does.
void rilo_ListDeleteItem(LISTSTRU* list, void* item) noexcept;
// Calls fn(item) for every item in list order while fn returns true; returns the item at which
// fn returned false, or NULL. fn must not delete items.
template <class Fn>
void* rilo_ListWalk(LISTSTRU* list, Fn&& fn);

// ---- sorted number lists ----
// 1 when n is in the list, else 0; a hit on any node but the first moves the cursor to it.
int rilo_ListFind(LISTSTRU* list, uint32_t n) noexcept;
int rilo_ListFindLocked(LISTSTRU* list, uint32_t n) noexcept;
// 1 when n was already there; otherwise inserts it in order when add is nonzero, and returns 0.
int rilo_ListInsert(LISTSTRU* list, uint32_t n, int add) noexcept;
int rilo_ListInsertLocked(LISTSTRU* list, uint32_t n, int add) noexcept;
// 1 when n was removed, 0 when it was not there.
int rilo_ListRemove(LISTSTRU* list, uint32_t n) noexcept;
int rilo_ListRemoveLocked(LISTSTRU* list, uint32_t n) noexcept;
// Calls fn(n) for each number in ascending order while fn returns true; takes no lock.
template <class Fn>
void rilo_ListForEachNumber(const LISTSTRU* list, Fn&& fn);

namespace detail {
struct ItemNode {
  ItemNode* next;
  // the item follows, aligned as max_align_t
};
struct NumberNode {
  NumberNode* next;
  uint32_t number;
};
inline void* ItemOf(ItemNode* node) noexcept {
  return reinterpret_cast<unsigned char*>(node) + alignof(std::max_align_t);
}
}  // namespace detail

template <class Fn>
void* rilo_ListWalk(LISTSTRU* list, Fn&& fn) {
  for (auto* node = static_cast<detail::ItemNode*>(list->pItem); node; node = node->next) {
    void* item = detail::ItemOf(node);
    if (!fn(item)) return item;
  }
  return nullptr;
}

template <class Fn>
void rilo_ListForEachNumber(const LISTSTRU* list, Fn&& fn) {
  for (auto* node = static_cast<const detail::NumberNode*>(list->pItem); node; node = node->next) {
    if (!fn(node->number)) return;
  }
}

}  // namespace rilo::server

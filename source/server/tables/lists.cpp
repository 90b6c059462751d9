/*
 * Keeps two kinds of singly linked list under one header: fixed-size items in the order they were
 * appended, and numbers in ascending order without duplicates. In an item list pLastItem makes
 * appending independent of length; in a number list it is a shortcut that lets a search skip the
 * nodes before it, and the search falls back to the first node when the target lies earlier.
 * Removing a node must therefore also correct pLastItem. Even a plain number lookup can write the
 * header, so threads sharing a list need its lock for reading too.
 */
#include "server/tables/lists.h"

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace rilo::server {

namespace {

using detail::ItemNode;
using detail::ItemOf;
using detail::NumberNode;

// Must equal the offset ItemOf adds to a node. With an alignment of 16 and 8-byte pointers, the
// link fills bytes 0 to 7 and the item starts at byte 16.
constexpr size_t kItemHeader = alignof(std::max_align_t);
static_assert(kItemHeader >= sizeof(ItemNode*));

// Allocation failure ends the program, as the runtime's allocator does; callers see no failure.
void* AllocOrDie(size_t size) noexcept {
  // The zero fill is relied on: rilo_ListAdd never sets the new node's next pointer.
  void* p = std::calloc(1, size);
  if (!p) std::abort();
  return p;
}

NumberNode* NewNumber(uint32_t n, NumberNode* next) noexcept {
  auto* node = static_cast<NumberNode*>(AllocOrDie(sizeof(NumberNode)));
  node->number = n;
  node->next = next;
  return node;
}

// Unlinks node (whose predecessor is prev, or none) from an item list and frees it.
void UnlinkItem(LISTSTRU* list, ItemNode* prev, ItemNode* node) noexcept {
  if (prev) {
    prev->next = node->next;
  } else {
    list->pItem = node->next;
  }
  // Removing the only node leaves prev NULL, so both header pointers become NULL and the next
  // append starts afresh.
  if (!node->next) list->pLastItem = prev;
  std::free(node);
}

// The first node whose number is not below n (NULL at the end), starting at the cursor when it
// is below n; *prev gets the node before it (NULL when it is the first node).
NumberNode* FirstNotBelow(LISTSTRU* list, uint32_t n, NumberNode** prev) noexcept {
  auto* cursor = static_cast<NumberNode*>(list->pLastItem);
  NumberNode* node = static_cast<NumberNode*>(list->pItem);
  *prev = nullptr;
  // Strictly below, because a cursor standing on n could not supply the predecessor. With 3, 7, 9
  // and the cursor on 7, looking for 9 starts behind 7, but looking for 7 starts at 3.
  if (cursor && cursor->number < n) {
    *prev = cursor;
    node = cursor->next;
  }
  while (node && node->number < n) {
    *prev = node;
    node = node->next;
  }
  return node;
}

}  // namespace

void rilo_SpinLock(int32_t* word) noexcept {
  std::atomic_ref<int32_t> ref(*word);
  // Acquire: what the previous holder wrote before releasing is visible to us.
  while (ref.exchange(1, std::memory_order_acquire) != 0) sched_yield();
}

void rilo_SpinUnlock(int32_t* word) noexcept {
  std::atomic_ref<int32_t>(*word).store(0, std::memory_order_release);
}

// Overwrites the pointers without freeing nodes and resets the lock word, so the list must be
// empty or new and its lock not held.
void rilo_ListInit(LISTSTRU* list, uint32_t item_size) noexcept {
  list->iLock = 0;
  list->uiItemSize = item_size;
  list->pItem = nullptr;
  list->pLastItem = nullptr;
}

void rilo_ListLock(LISTSTRU* list) noexcept { rilo_SpinLock(&list->iLock); }

void rilo_ListUnlock(LISTSTRU* list) noexcept { rilo_SpinUnlock(&list->iLock); }

void rilo_ListClear(LISTSTRU* list) noexcept {
  // Both node kinds start with the next pointer, so one walk frees either kind.
  auto* node = static_cast<ItemNode*>(list->pItem);
  while (node) {
    ItemNode* next = node->next;
    std::free(node);
    node = next;
  }
  // The lock word and item size stay, so the list can be filled again without another init.
  list->pItem = nullptr;
  list->pLastItem = nullptr;
}

int rilo_ListIsEmpty(LISTSTRU* list) noexcept {
  SpinLockGuard guard(&list->iLock);
  return list->pItem == nullptr ? 1 : 0;
}

void* rilo_ListAdd(LISTSTRU* list) noexcept {
  auto* node = static_cast<ItemNode*>(AllocOrDie(kItemHeader + list->uiItemSize));
  if (auto* last = static_cast<ItemNode*>(list->pLastItem)) {
    last->next = node;
  } else {
    list->pItem = node;
  }
  list->pLastItem = node;
  return ItemOf(node);
}

void* rilo_ListItem(LISTSTRU* list, uint16_t index) noexcept {
  auto* node = static_cast<ItemNode*>(list->pItem);
  for (uint32_t i = 0; node && i < index; ++i) node = node->next;
  return node ? ItemOf(node) : nullptr;
}

void rilo_ListDelete(LISTSTRU* list, uint16_t index) noexcept {
  ItemNode* prev = nullptr;
  auto* node = static_cast<ItemNode*>(list->pItem);
  for (uint32_t i = 0; node && i < index; ++i) {
    prev = node;
    node = node->next;
  }
  if (node) UnlinkItem(list, prev, node);
}

void rilo_ListDeleteItem(LISTSTRU* list, void* item) noexcept {
  ItemNode* prev = nullptr;
  for (auto* node = static_cast<ItemNode*>(list->pItem); node; node = node->next) {
    if (ItemOf(node) == item) {
      UnlinkItem(list, prev, node);
      return;
    }
    prev = node;
  }
}

int rilo_ListFind(LISTSTRU* list, uint32_t n) noexcept {
  auto* first = static_cast<NumberNode*>(list->pItem);
  auto* cursor = static_cast<NumberNode*>(list->pLastItem);
  // Equality is enough here, since no predecessor is needed. With 3, 7, 9 and the cursor on 7, 7
  // is hit at once, while 5 starts at 3 and stops at 7.
  NumberNode* node = (cursor && cursor->number <= n) ? cursor : first;
  for (; node && node->number <= n; node = node->next) {
    if (node->number == n) {
      if (node != first) list->pLastItem = node;
      return 1;
    }
  }
  return 0;
}

int rilo_ListFindLocked(LISTSTRU* list, uint32_t n) noexcept {
  SpinLockGuard guard(&list->iLock);
  return rilo_ListFind(list, n);
}

int rilo_ListInsert(LISTSTRU* list, uint32_t n, int add) noexcept {
  auto* first = static_cast<NumberNode*>(list->pItem);
  if (!first) {
    if (add) list->pItem = NewNumber(n, nullptr);
    return 0;
  }
  NumberNode* prev = nullptr;
  NumberNode* node = FirstNotBelow(list, n, &prev);
  if (node && node->number == n) return 1;
  // A pure membership test ends here and, unlike rilo_ListFind, leaves the cursor alone.
  if (!add) return 0;
  NumberNode* fresh = NewNumber(n, node);
  if (prev) {
    prev->next = fresh;
    // Numbers arriving in ascending order then attach directly behind the cursor instead of
    // walking the whole list.
    list->pLastItem = fresh;
  } else {
    list->pItem = fresh;
  }
  return 0;
}

int rilo_ListInsertLocked(LISTSTRU* list, uint32_t n, int add) noexcept {
  SpinLockGuard guard(&list->iLock);
  return rilo_ListInsert(list, n, add);
}

int rilo_ListRemove(LISTSTRU* list, uint32_t n) noexcept {
  auto* first = static_cast<NumberNode*>(list->pItem);
  if (!first) return 0;
  NumberNode* prev = nullptr;
  NumberNode* node = FirstNotBelow(list, n, &prev);
  if (!node || node->number != n) return 0;
  if (prev) {
    prev->next = node->next;
  } else {
    list->pItem = node->next;
  }
  // Without this the next search would read the freed node; with NULL it starts from the front.
  if (list->pLastItem == node) list->pLastItem = nullptr;
  std::free(node);
  return 1;
}

int rilo_ListRemoveLocked(LISTSTRU* list, uint32_t n) noexcept {
  SpinLockGuard guard(&list->iLock);
  return rilo_ListRemove(list, n);
}

}  // namespace rilo::server

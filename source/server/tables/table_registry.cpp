/*
 * Keeps the process-wide arrays of open tables and physical files, the pool of area ids and the
 * index counters behind them, in one Registry object. An open first asks rilo_FindTable for an
 * entry on the same file and, when there is none, has rilo_InitTable fill the first free slot and
 * tie it to a GLOBESTRU; rilo_FreeTable undoes both. A null szTable is what marks a slot of either
 * array as free. The functions that build or drop the arrays enter the tables section themselves,
 * while the others count on the caller being inside it.
 */
#include "server/tables/table_registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/lang/thread_state.h"
#include "server/tables/orders/order_scopes.h"
#include "server/tables/tables_config.h"
#include "server/tables/tables_log.h"

namespace rilo::server {

namespace {

// A view of an array of entries: the registry's own vector or the core's shared array.
template <class T>
struct Entries {
  T* first = nullptr;
  uint32_t count = 0;
  std::vector<T> own;
  size_t size() const noexcept { return count; }
  bool empty() const noexcept { return count == 0; }
  T* data() const noexcept { return first; }
  T& operator[](size_t i) noexcept { return first[i]; }
  T* begin() noexcept { return first; }
  T* end() noexcept { return first + count; }
  // Assigning the vector can move its storage, so first is taken from it again afterwards;
  // pointers into an earlier array are dead after this call.
  void Own(uint32_t n) {
    own.assign(n, T{});
    first = own.data();
    count = n;
  }
  // Drops any array of its own first. A null pointer forces the count to 0, which is how
  // rilo_TablesRelease leaves an empty view.
  void Borrow(T* p, uint32_t n) noexcept {
    own.clear();
    first = p;
    count = p ? n : 0;
  }
};

// Bookkeeping for the scans: tables_open is the number of entries with a name, so a scan may stop
// once it has seen that many, and tables_top bounds it from above.
struct Registry {
  Entries<TABLESTRU> tables;  // s_Tables
  Entries<GLOBESTRU> globes;  // s_Globes
  uint32_t tables_open = 0;
  uint32_t tables_top = 0;
  // No entry below this index is free. With entries 0 to 4 in use the hint is 5; freeing entry 2
  // lowers it to 2, and the next open takes 2 and sets it to 3.
  uint32_t tables_hint = 0;
  // Counted in own-area mode only; in lending mode each table simply uses the globe of its own
  // index.
  uint32_t globes_used = 0;
  uint32_t next_id = 0;            // s_AvailIDS.ulNextID
  std::vector<uint32_t> returned;  // returned ids, last returned at the back
  uint32_t index_count = 0;        // s_uiIndexCount
  uint32_t index_max = 0;          // s_uiIndexMax
};

Registry& Reg() {
  static Registry reg;
  return reg;
}

// Null stays null. Running out of memory ends the process, so callers never have to undo a
// half-filled entry. The copy comes from malloc and must go back through FreeText.
char* CopyText(const char* text) noexcept {
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  auto* p = static_cast<char*>(std::malloc(n + 1));
  if (!p) std::abort();
  std::memcpy(p, text, n + 1);
  return p;
}

// Takes the pointer by reference and nulls it, so freeing the same field twice does nothing the
// second time.
void FreeText(char*& text) noexcept {
  std::free(text);
  text = nullptr;
}

void FreeIndexTexts(INDEXSTRU* index) noexcept {
  FreeText(index->szTagName);
  FreeText(index->szBagName);
  FreeText(index->szFullPath);
  FreeText(index->szKey);
}

// Same file: by identity when both have one, else by name (hash first).
bool SameFile(const char* name_a, uint32_t hash_a, FileIdentity id_a, const char* name_b,
              uint32_t hash_b, FileIdentity id_b) noexcept {
  // Two valid identities decide alone, even when the names are equal. As soon as one side has
  // none, the names decide, and the hash spares most of the string compares.
  if (id_a.valid() && id_b.valid()) return id_a == id_b;
  return hash_a == hash_b && name_a && name_b && std::strcmp(name_a, name_b) == 0;
}

// Overwrites the text pointers without freeing them, so the entry must be free or have gone
// through EmptyGlobe. It starts with one user and no lock.
void FillGlobe(GLOBESTRU* globe, const char* name, uint32_t hash, const char* cdpage,
               uint8_t memo_type, FileIdentity identity) noexcept {
  globe->uiUsers = 1;
  globe->szTable = CopyText(name);
  globe->ulNameHash = hash;
  globe->iMemoType = memo_type;
  globe->cdpage = CopyText(cdpage);
  globe->iLockFlag = 0;
  globe->bLocked = 0;
  globe->idFile = identity;
}

// Leaves the lock fields and the memo type as they are; FillGlobe sets them again when the entry
// is reused.
void EmptyGlobe(GLOBESTRU* globe) noexcept {
  FreeText(globe->szTable);
  FreeText(globe->cdpage);
  globe->ulNameHash = 0;
  globe->uiUsers = 0;
  globe->idFile = {};
}

// Own-area mode: the GLOBESTRU of this file among those in use, or a new one.
GLOBESTRU* FindOrMakeGlobe(const char* name, uint32_t hash, const char* cdpage, uint8_t memo,
                           FileIdentity identity) noexcept {
  Registry& reg = Reg();
  GLOBESTRU* free_entry = nullptr;
  uint32_t seen = 0;
  size_t i = 0;
  // Ends once every used entry has been seen. With two globes in use at 0 and 1 it stops at i = 2
  // with no gap found, and entry 2 is then known to be free.
  for (; i < reg.globes.size() && seen < reg.globes_used; ++i) {
    GLOBESTRU* g = &reg.globes[i];
    if (!g->szTable) {
      if (!free_entry) free_entry = g;
      continue;
    }
    ++seen;
    if (SameFile(g->szTable, g->ulNameHash, g->idFile, name, hash, identity)) {
      // A named entry without users is refilled in place; globes_used already counts it, so it is
      // not raised here.
      if (g->uiUsers == 0) {
        EmptyGlobe(g);
        FillGlobe(g, name, hash, cdpage, memo, identity);
      } else {
        ++g->uiUsers;
      }
      return g;
    }
  }
  GLOBESTRU* g = free_entry ? free_entry : (i < reg.globes.size() ? &reg.globes[i] : nullptr);
  if (!g) return nullptr;
  ++reg.globes_used;
  FillGlobe(g, name, hash, cdpage, memo, identity);
  return g;
}

}  // namespace

std::recursive_mutex& rilo_TablesLock() noexcept {
  static std::recursive_mutex lock;  // s_TablesLock
  return lock;
}

// Releases the former arrays first, because Own would otherwise overwrite entries whose texts are
// still allocated. The nested lock in rilo_TablesRelease works because the mutex is recursive.
void rilo_TablesCreate(uint32_t max_tables) {
  TablesSection section(rilo_TablesLock());
  rilo_TablesRelease();
  Registry& reg = Reg();
  reg.tables.Own(max_tables);
  reg.globes.Own(max_tables);
}

void rilo_TablesUseShared(TABLESTRU* tables, GLOBESTRU* globes, uint32_t count) noexcept {
  TablesSection section(rilo_TablesLock());
  rilo_TablesRelease();
  Registry& reg = Reg();
  reg.tables.Borrow(tables, count);
  reg.globes.Borrow(globes, count);
}

void rilo_TablesRelease() noexcept {
  TablesSection section(rilo_TablesLock());
  Registry& reg = Reg();
  // Tables go before globes: rilo_FreeTable still reaches its globe through pGlobe. The loop after
  // it empties whatever globes are left.
  for (TABLESTRU& t : reg.tables)
    if (t.szTable) rilo_FreeTable(&t);
  for (GLOBESTRU& g : reg.globes) EmptyGlobe(&g);
  reg.tables.Borrow(nullptr, 0);
  reg.globes.Borrow(nullptr, 0);
  // The counters and the id pool are reset last, since rilo_FreeTable changes them and puts ids
  // back into the pool.
  reg.tables_open = reg.tables_top = reg.tables_hint = reg.globes_used = 0;
  reg.next_id = 0;
  reg.returned.clear();
  reg.index_count = reg.index_max = 0;
}

RegistryCounts rilo_RegistryCounts() noexcept {
  const Registry& reg = Reg();
  return {reg.tables_open, reg.tables_top, reg.tables_hint,
          reg.globes_used, reg.next_id,    static_cast<uint32_t>(reg.returned.size()),
          reg.index_count, reg.index_max};
}

TABLESTRU* rilo_TableAt(uint32_t index) noexcept {
  return index < Reg().tables.size() ? &Reg().tables[index] : nullptr;
}

GLOBESTRU* rilo_GlobeAt(uint32_t index) noexcept {
  return index < Reg().globes.size() ? &Reg().globes[index] : nullptr;
}

int rilo_TableIndex(const TABLESTRU* table) noexcept {
  const auto& tables = Reg().tables;
  // A pointer from outside the current array gives -1 instead of a meaningless difference.
  if (tables.empty() || table < tables.data() || table >= tables.data() + tables.size()) return -1;
  return static_cast<int>(table - tables.data());
}

uint32_t rilo_TakeAreaID(char park_alias[64]) noexcept {
  Registry& reg = Reg();
  uint32_t id;
  if (!reg.returned.empty()) {
    id = reg.returned.back();
    reg.returned.pop_back();
  } else {
    // Counts up before use, so the first id is 1 and 0 stays free to mean an invalid id.
    id = ++reg.next_id;
  }
  // Id 7 becomes "E7"; rilo_DelAreaID skips the first character and reads the 7 back.
  std::snprintf(park_alias, 64, "E%u", id);
  return id;
}

void rilo_DelAreaID(const char* park_alias) noexcept {
  Registry& reg = Reg();
  unsigned long id = 0;
  if (park_alias && park_alias[0]) id = std::strtoul(park_alias + 1, nullptr, 10);
  // With next_id at 5, "E5" is accepted while "E6" was never handed out and is dropped. An empty
  // alias or one without digits parses to 0 and ends here too.
  if (id == 0 || id > reg.next_id) {
    rilo_TablesLog(0, "ERROR rilo_DelAreaID! nAreaID (%lu) invalid, s_AvailIDS.ulNextID == %lu )",
                   id, static_cast<unsigned long>(reg.next_id));
    return;
  }
  // The function is noexcept, so a failed allocation is turned into an abort here. The pool grows
  // by 100 ids at a time.
  try {
    if (reg.returned.size() == reg.returned.capacity())
      reg.returned.reserve(reg.returned.size() + 100);
    reg.returned.push_back(static_cast<uint32_t>(id));
  } catch (...) {
    std::abort();
  }
}

// Does not look for an entry already on this file; the caller does that with rilo_FindTable under
// the same section. The name must not be null, since its hash is taken without a check.
int rilo_InitTable(uint32_t area_id, const char* name, const char* driver, bool shared,
                   const char* park_alias, bool readonly, const char* cdpage,
                   const TableShape& shape, FileIdentity identity) {
  Registry& reg = Reg();
  const uint32_t limit =
      std::min<uint32_t>(rilo_TablesConfig().max_tables, static_cast<uint32_t>(reg.tables.size()));
  uint32_t index = reg.tables_hint;
  while (index < limit && reg.tables[index].szTable) ++index;
  // Leaves before anything has changed, so on -1 the caller still owns the area id and the open
  // work area.
  if (index >= limit) return -1;
  TABLESTRU* t = &reg.tables[index];
  *t = TABLESTRU{};
  t->nAreaID = area_id;
  reg.tables_hint = index + 1;
  std::snprintf(t->szParkAlias, sizeof t->szParkAlias, "%s", park_alias ? park_alias : "");
  t->szTable = CopyText(name);
  t->ulNameHash = rilo_TablesNameHash(name);
  t->szDriver = CopyText(driver ? driver : "");
  t->bMemIO = rilo_IsMemName(name) ? 1 : 0;
  t->bShared = shared ? 1 : 0;
  t->bReadonly = readonly ? 1 : 0;
  rilo_ListInit(&t->LocksList, 4);
  rilo_ListInit(&t->IndexList, sizeof(INDEXSTRU));
  t->uiFields = shape.uiFields;
  t->bAutoFields = shape.bAutoFields ? 1 : 0;
  t->uiAreas = 1;
  if (index + 1 > reg.tables_top) reg.tables_top = index + 1;
  ++reg.tables_open;
  t->uiRecordLen = shape.uiRecordLen;
  // A "mem:" table gets the zero identity, which makes SameFile compare it by name.
  t->idFile = t->bMemIO ? FileIdentity{} : identity;
  // Lending mode has one table entry per file, so table i always uses globe i. In own-area mode
  // several connections have their own table entries on one file, and these must meet in one
  // shared globe.
  if (!rilo_TablesConfig().own_areas) {
    GLOBESTRU* g = &reg.globes[index];
    EmptyGlobe(g);
    FillGlobe(g, name, t->ulNameHash, cdpage, shape.iMemoType, t->idFile);
    t->pGlobe = g;
  } else {
    t->pGlobe = FindOrMakeGlobe(name, t->ulNameHash, cdpage, shape.iMemoType, t->idFile);
  }
  return static_cast<int>(index);
}

void rilo_FreeTable(TABLESTRU* t) noexcept {
  Registry& reg = Reg();
  // An entry that is already free is left alone, so its id cannot go back to the pool twice.
  if (!t->szTable) return;
  // In own-area mode the park alias is the client's alias, not a pool id, except for "mem:"
  // tables, which are lent in both modes.
  if (!rilo_TablesConfig().own_areas || t->bMemIO) rilo_DelAreaID(t->szParkAlias);
  FreeText(t->szTable);
  FreeText(t->szDriver);
  t->szTrigger[0] = '\0';
  t->ulNameHash = 0;
  rilo_ListClear(&t->LocksList);
  // Frees the records whatever their use count, so the ORDERSTRU nodes pointing at them must be
  // gone by now; rilo_CloseArea calls rilo_ReleaseOrders first for that reason.
  for (uint16_t i = 0; i < t->uiIndexes; ++i) {
    auto* index = static_cast<INDEXSTRU*>(rilo_ListItem(&t->IndexList, i));
    if (!index) break;
    if (index->szTagName) {
      FreeIndexTexts(index);
      index->uiAreas = 0;
      if (reg.index_count) --reg.index_count;
    }
  }
  t->uiIndexes = 0;
  rilo_ListClear(&t->IndexList);
  t->uiAreas = 0;
  t->nAreaID = 0;
  t->idFile = {};
  if (GLOBESTRU* g = t->pGlobe) {
    if (rilo_TablesConfig().own_areas) {
      // Other connections' tables on this file share the entry, and one of them may hold the
      // file lock: its flag stays until that holder unlocks or the last user leaves. The
      // leaving area gave back its own file lock when it was closed.
      if (g->uiUsers > 0 && --g->uiUsers == 0) {
        EmptyGlobe(g);
        if (reg.globes_used) --reg.globes_used;
      }
    } else {
      g->bLocked = 0;
      EmptyGlobe(g);
    }
  }
  t->pGlobe = nullptr;
  if (reg.tables_open) --reg.tables_open;
  uint32_t index = static_cast<uint32_t>(t - reg.tables.data());
  if (index < reg.tables_hint) reg.tables_hint = index;
}

TABLESTRU* rilo_FindTable(const char* name, FileIdentity identity) noexcept {
  Registry& reg = Reg();
  const uint32_t hash = rilo_TablesNameHash(name);
  // A "mem:" name drops the passed identity, so that a match can only come from the name.
  if (rilo_IsMemName(name)) identity = {};
  uint32_t seen = 0;
  for (uint32_t i = 0; i < reg.tables_top && seen < reg.tables_open; ++i) {
    TABLESTRU* t = &reg.tables[i];
    if (!t->szTable) continue;
    ++seen;
    if (SameFile(t->szTable, t->ulNameHash, t->idFile, name, hash, identity)) return t;
  }
  return nullptr;
}

bool rilo_FileInUse(const char* name, FileIdentity identity) noexcept {
  return rilo_FindTable(name, identity) != nullptr;
}

bool rilo_BagInUse(FileIdentity identity) noexcept {
  // Without an identity there is nothing to compare; two unset ones could otherwise look like the
  // same file.
  if (!identity.valid()) return false;
  Registry& reg = Reg();
  for (uint32_t i = 0; i < reg.tables_top; ++i) {
    TABLESTRU* t = &reg.tables[i];
    if (!t->szTable) continue;
    // The callback returns false at a match, which ends the walk with that item as its result. The
    // identity of each bag is worked out from its full path at every call, as INDEXSTRU does not
    // store it.
    void* hit = rilo_ListWalk(&t->IndexList, [&](void* item) {
      auto* index = static_cast<INDEXSTRU*>(item);
      return !(index->szFullPath && rilo_FileIdentity(index->szFullPath) == identity);
    });
    if (hit) return true;
  }
  return false;
}

INDEXSTRU* rilo_AddIndex(TABLESTRU* table) noexcept {
  Registry& reg = Reg();
  auto* index = static_cast<INDEXSTRU*>(rilo_ListAdd(&table->IndexList));
  ++table->uiIndexes;
  // index_max only ever rises while the arrays are in use and so holds the peak.
  if (++reg.index_count > reg.index_max) reg.index_max = reg.index_count;
  return index;
}

void rilo_ReleaseOrder(TABLESTRU* table, ORDERSTRU* order) noexcept {
  // With a null table the shared index record is left untouched and only the connection's own node
  // is freed.
  if (INDEXSTRU* index = order->pIndex; index && table) {
    if (index->uiAreas > 0 && --index->uiAreas == 0) {
      FreeIndexTexts(index);
      Registry& reg = Reg();
      if (reg.index_count) --reg.index_count;
      rilo_ListDeleteItem(&table->IndexList, index);
      if (table->uiIndexes) --table->uiIndexes;
    }
  }
  rilo_ReleaseScopes(order);
  std::free(order);
}

void rilo_ReleaseOrders(AREASTRU* area) noexcept {
  ORDERSTRU* order = area->pOrdersList;
  while (order) {
    // The successor is read first, because rilo_ReleaseOrder frees the node.
    ORDERSTRU* next = order->pNext;
    rilo_ReleaseOrder(area->pTStru, order);
    order = next;
  }
  // An emptied list makes a second call harmless; rilo_CloseArea relies on this.
  area->pOrdersList = nullptr;
  area->pTagCurrent = nullptr;
}

uint32_t rilo_TablesNameHash(std::string_view text) noexcept {
  // FNV-1a over the bytes: a fast first test before the exact compare.
  uint32_t h = 2166136261u;
  // The product wraps at 32 bits by design, and bytes count as unsigned, so characters above 127
  // hash alike on every platform. Case matters: aliases are upper-cased before they are hashed.
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  return h;
}

void rilo_CopyAlias(std::string_view alias, char out[64]) noexcept {
  size_t n = alias.size() < 63 ? alias.size() : 63;
  for (size_t i = 0; i < n; ++i) {
    char c = alias[i];
    // Only a to z change; other bytes, including those of national characters, pass through
    // whatever the locale.
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  out[n] = '\0';
}

void rilo_SetDeleted(bool on) {
  runtime::SetTable& sets = runtime::Thread().sets;
  if (sets.deleted() != on) (void)sets.Set(runtime::kSetDeleted, runtime::Value::Logical(on));
}

}  // namespace rilo::server

// The registry of shared tables: TABLESTRU (one open table as the server shares it), GLOBESTRU
// (one physical file, shared by every TABLESTRU open on it), the pool of area ids of the lending
// mode, the per-connection AREASTRU records and the order records INDEXSTRU and ORDERSTRU.
// Identity: a table file is known by its device and inode (after following links), so two
// spellings of one file share one entry; "mem:" tables, which have no file, by their name.
// Owns: the entries and their texts (freed by rilo_FreeTable). Borrows: nothing.
// Threads: every function here, and every read of the arrays, runs inside the tables critical
// section (TablesSection), which is recursive: a step that holds it may call another that takes
// it. AREASTRU records belong to their connection's thread.
// Layer: server tables.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "server/tables/lists.h"
#include "server/tables/paths/server_path.h"

// The shared records are global types, as the core's shared arrays declare them.
struct TABLESTRU;
struct GLOBESTRU;

// One order of an open table (item of TABLESTRU::IndexList).
struct INDEXSTRU {
  char* szTagName;      // tag name as the driver reports it (owned)
  char* szBagName;      // bag name relative to the data directory (owned)
  char* szFullPath;     // full path of the bag file (owned)
  char* szKey;          // key expression (owned)
  uint32_t uiAreas;     // ORDERSTRU records of all connections that use it
  int32_t bCompound;    // the tag lives in a multi-tag bag
  int32_t bReopen;      // the bag must be added again to a lent work area
  int32_t bProduction;  // the bag is the table's production bag
  int32_t bShared;      // the bag file is open shared
  int32_t bNoJournal;   // left out of journal order lists
  char cKeyType;        // key type letter
};

// One order as one connection uses it (node of AREASTRU::pOrdersList).
struct ORDERSTRU {
  INDEXSTRU* pIndex;
  char szTagName[12];  // at most 10 characters, upper case
  void* itmScopeTop;   // the connection's scope values, owned by the order's scope code
  void* itmScopeBottom;
  ORDERSTRU* pNext;
};

// One table as one connection sees it (item of the connection's AreasList).
struct AREASTRU {
  uint32_t nAreaID;       // id the client puts in front of its work-area requests
  uint32_t ulClientArea;  // the client's own work-area number
  TABLESTRU* pTStru;
  int32_t bLocked;                   // this area holds the table's file lock
  rilo::server::LISTSTRU LocksList;  // record numbers this area has locked
  uint16_t uiSkipBuf;                // read-ahead of skip requests
  ORDERSTRU* pOrdersList;
  ORDERSTRU* pTagCurrent;  // NULL: natural order
  void* itmFltExpr;        // the connection's compiled filter, owned by the filter code
  int32_t bFilterOpt;
  char szAlias[64];
  uint32_t ulAliasHash;
  int32_t bAttached;  // this connection's thread holds the runtime work area
  int32_t iUdfOwner;
  int32_t bReadAhead;
};

// One open table.
struct TABLESTRU {
  uint32_t nAreaID;
  char* szDriver;
  int32_t bShared;
  int32_t bReadonly;
  int32_t bMemIO;
  int32_t bTemporary;
  char* szTable;  // name relative to the data directory; NULL: free entry
  char szParkAlias[64];
  uint32_t ulNameHash;
  int32_t uiAreas;
  uint16_t uiRecordLen;
  uint16_t uiFields;
  uint16_t uiIndexes;
  rilo::server::LISTSTRU LocksList;
  rilo::server::LISTSTRU IndexList;
  void* pLockOwner;
  GLOBESTRU* pGlobe;
  int32_t bAutoFields;
  rilo::server::FileIdentity idFile;  // the file (zero for "mem:" tables)
  // The runtime function installed as the trigger of the table's work area when it was opened
  // or created (the TRIGGER setting, kept only when the function exists); empty when none.
  char szTrigger[64];
};

// One physical table file.
struct GLOBESTRU {
  char* cdpage;
  char* szTable;
  uint32_t ulNameHash;
  int32_t iLockFlag;
  int32_t bLocked;
  uint8_t iMemoType;
  uint32_t uiUsers;
  rilo::server::FileIdentity idFile;
};

namespace rilo::server {

using ::AREASTRU;
using ::GLOBESTRU;
using ::INDEXSTRU;
using ::ORDERSTRU;
using ::TABLESTRU;

// What rilo_InitTable learns from the table's freshly opened work area.
struct TableShape {
  uint16_t uiFields = 0;
  uint16_t uiRecordLen = 0;
  uint8_t iMemoType = 0;
  bool bAutoFields = false;  // a modification-time or row-version field
};

// ---- the tables critical section ----
std::recursive_mutex& rilo_TablesLock() noexcept;
using TablesSection = std::lock_guard<std::recursive_mutex>;

// ---- registry life ----
// Allocates the registry's own arrays for max_tables entries (tests and tools without the core's
// shared arrays) and frees them with every text.
void rilo_TablesCreate(uint32_t max_tables);
// Uses the core's shared TABLESTRU and GLOBESTRU arrays (after RILO_CREATEDATA).
void rilo_TablesUseShared(TABLESTRU* tables, GLOBESTRU* globes, uint32_t count) noexcept;
void rilo_TablesRelease() noexcept;

struct RegistryCounts {
  uint32_t uiTablesOpen;  // open TABLESTRU entries
  uint32_t uiTablesTop;   // one more than the highest index ever used
  uint32_t uiTablesHint;  // lowest index at which a free entry may be
  uint32_t uiGlobesUsed;
  uint32_t ulNextID;       // highest area id ever handed out
  uint32_t uiIdsReturned;  // ids waiting in the pool
  uint32_t uiIndexCount;   // INDEXSTRU records in use (s_uiIndexCount)
  uint32_t uiIndexMax;     // s_uiIndexMax
};
RegistryCounts rilo_RegistryCounts() noexcept;

TABLESTRU* rilo_TableAt(uint32_t index) noexcept;
GLOBESTRU* rilo_GlobeAt(uint32_t index) noexcept;
int rilo_TableIndex(const TABLESTRU* table) noexcept;

// ---- area ids of the lending mode ----
// Takes the most recently returned id, else a new one; fills park_alias ("E" and the id).
uint32_t rilo_TakeAreaID(char park_alias[64]) noexcept;
// Returns the id of a parked alias to the pool; an invalid id is logged and dropped.
void rilo_DelAreaID(const char* park_alias) noexcept;

// ---- tables ----
// Registers an open table; returns its index, or -1 when no entry is free. identity is the
// file's identity (zero for "mem:"); cdpage the codepage id it was opened with, or NULL.
int rilo_InitTable(uint32_t area_id, const char* name, const char* driver, bool shared,
                   const char* park_alias, bool readonly, const char* cdpage,
                   const TableShape& shape, FileIdentity identity);
void rilo_FreeTable(TABLESTRU* table) noexcept;
// The open table that is this file (by identity; a "mem:" table, or a file without identity, by
// name hash and name). NULL when none.
TABLESTRU* rilo_FindTable(const char* name, FileIdentity identity) noexcept;
// Whether any open table entry is on this file: by identity, or by name for "mem:" tables.
bool rilo_FileInUse(const char* name, FileIdentity identity) noexcept;
// Whether an open table has this file (full path) as one of its order bags.
bool rilo_BagInUse(FileIdentity identity) noexcept;

// ---- order bookkeeping ----
// Lowers the use count of an INDEXSTRU; at 0 frees its texts and removes it from the table's
// IndexList. Then frees the ORDERSTRU with its scope items.
void rilo_ReleaseOrder(TABLESTRU* table, ORDERSTRU* order) noexcept;
// Appends a zeroed INDEXSTRU to the table's IndexList and counts it.
INDEXSTRU* rilo_AddIndex(TABLESTRU* table) noexcept;
// Releases every order of an area's list and empties it.
void rilo_ReleaseOrders(AREASTRU* area) noexcept;

// ---- thread settings ----
// Sets the calling thread's SET DELETED (nothing happens when it already has that value).
void rilo_SetDeleted(bool on);

// ---- names ----
uint32_t rilo_TablesNameHash(std::string_view text) noexcept;
// Copies at most 63 characters, upper-cased, into out[64].
void rilo_CopyAlias(std::string_view alias, char out[64]) noexcept;

}  // namespace rilo::server

// The connection record USERSTRU, the fixed array of them (s_Users) with its lock, and the
// per-thread current connection.
// Owns: each record owns its texts, buffers, codec and sockets (closed by the connection's own
// thread only, so a descriptor number is never reused under a running thread).  Threads: a
// record is written by its connection thread; other threads reach it under s_UsersLock (scans,
// second-channel attach, shutdown) or inside its critSect (close, zombie ping, notices).
// Lock order: critSect, then s_UsersLock, then the tables section.
// Layer: server/core.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/traffic_codec.h"
#include "runtime/base/spin_lock.h"

struct LISTSTRU;  // work-area list of the table service
struct AREASTRU;  // one work area as a connection sees it (table service)

// One connection (or one task thread, without a socket).
struct USERSTRU {
  int32_t iUserStru = 0;                       // slot number = index + 1; 0 = free slot
  std::recursive_mutex* critSect = nullptr;    // created at first use, kept across slot reuse
  int hSocket = -1;                            // main socket; -1 none
  int hSocketErr = -1;                         // second-channel socket; -1 none
  rilo::common::CODECSTRU* zstream = nullptr;  // traffic codec; null = none
  uint8_t* pBuffer = nullptr;                  // receive buffer
  uint32_t ulBufferLen = 0;                    // its recorded size (allocation + 1)
  uint32_t ulRecvLen = 0;                      // length of the current request after decoding
  uint8_t* pSendBuffer = nullptr;              // send buffer (and scratch of the answer senders)
  uint32_t ulSndBufLen = 0;
  char* szVersion = nullptr;  // client version text (login)
  uint32_t uiVerMajor = 0, uiVerMinor = 0;
  char* szAddr = nullptr;     // client IP address text
  char* szNetname = nullptr;  // client host (login)
  char szExename[24] = {};    // client program name (login), empty before it
  int32_t bLoggedIn = 0;      // a login request succeeded (the program name may be empty)
  char* szUsername = nullptr;
  const void* cdpage = nullptr;  // client codepage (login), runtime object
  int16_t uiDriver = 0;          // 1 = DBFNTX default, 0 = DBFCDX
  char szDriver[34] = {};
  char* szDateFormat = nullptr;
  int32_t iEpoch = 0;
  int32_t bSetDeleted = 0;
  int16_t uiAccess = 0;       // rights: 1 admin, 2 management, 4 data; -1 all
  uint8_t cryptSalt[7] = {};  // greeting salt, never a zero byte
  int32_t bHandlerDone = 0;
  // Tick of the last finished request; written by the connection thread, read by the zombie
  // watch, hence atomic (relaxed order is enough: a late value only delays a ping).
  std::atomic<uint64_t> llLastAct{0};
  uint32_t ulDbEvalTimeout = 0;
  LISTSTRU* AreasList = nullptr;  // the connection's work areas (table service)
  uint16_t uiAreasOpen = 0;
  void* pVarsOwned = nullptr;
  uint16_t uiVarsOwned = 0;
  pthread_t hThread{};
  uint32_t ulThreadID = 0;  // kernel thread id of the connection's thread
  uint32_t ulCurAreaID = 0;
  AREASTRU* pAStru = nullptr;
  uint32_t ulBytesSent = 0;
  char szLastCmd[64] = {};
  int32_t bAnswerSent = 0;
  int32_t iHbError = 0;
  char* szHbError = nullptr;
  uint8_t* pZipBuffer = nullptr;
  int32_t iZipRecord = -1;
  uint32_t ulZipBufLen = 0;
  int32_t bTrafficKey = 0;
  int32_t bDbEvalAllowed = 1;
  int32_t bSendKeyPos = 0;
  int32_t bSendKeyCount = 0;
  int32_t iPort = 0;  // client's own port of the main connection
  int32_t iLockTimeOut = 0;
  int hPipe[2] = {-1, -1};
  std::atomic<int32_t> bCloseConnection{0};
  int32_t bUdfRunning = 0;
  void* pTask = nullptr;
  int32_t bUdfOption = 0;
  uint32_t uiSavedArea = 0;
  uint32_t uiFlags = 0;
  int32_t bKeepCS = 0;
  int32_t bBackupBusy = 0;
  int32_t bBackupReady = 0;
  void* pOpenFiles = nullptr;
  uint32_t uiOpenFiles = 0;

  USERSTRU() = default;
  USERSTRU(const USERSTRU&) = delete;
  USERSTRU& operator=(const USERSTRU&) = delete;
  ~USERSTRU() { delete critSect; }
};

namespace rilo::server {

// ---- the array of records ----

// Makes the array of records for max connections (once; later calls keep it).
void rilo_AllocUsers(int max);
// Record of slot index i (0-based), or null outside the array.
USERSTRU* rilo_UserAt(int i);
int rilo_UsersCapacity();
// Connections in use now and the highest number in use at once.
int rilo_UsersInUse();
int rilo_UsersPeak();
// The lock over the counts, slot taking and freeing, scans and receive-buffer resizing.
base::SpinLock& rilo_UsersLock();

// Takes the lowest free slot for a socket (-1 for a task thread); null when none is free.
USERSTRU* rilo_InitUser(int socket);
// Ends a connection or task and frees its slot.
void rilo_CloseUser(USERSTRU* user);
// The record whose thread has this id; null for 0 or none.
USERSTRU* rilo_FindUserByThread(uint32_t thread_id);

// ---- the current connection of the calling thread ----
USERSTRU* rilo_GetUStru();
void rilo_SetUStru(USERSTRU* user);

// The calling thread's kernel id.
uint32_t rilo_ThreadId();

}  // namespace rilo::server

// The process-wide arrays of connection records (USERSTRU), tables (TABLESTRU) and physical
// tables (GLOBESTRU), allocated once by RILO_CREATEDATA for the configured maxima (one entry more
// than the maximum each, every entry value-initialised) and freed by RILO_RELEASEDATA at exit.
//
// The record types are defined by their owners (connection thread, table registry). Each owner
// registers its type once, before start, with rilo_RegisterRecord<T>(kind): the arrays are then
// allocated with that size and alignment, and every entry constructed and destroyed through the
// registered functions. Owners index the arrays through rilo_Users(), rilo_Tables() and
// rilo_Globes() with their full type. A kind that nobody registered gets no array (null, count 0).
//
// Threads: allocation and release run in the main thread before the listener starts and after it
// stopped; in between the array pointers never change (the entries are guarded by their owners).
#ifndef RILO_SERVER_CORE_SHARED_DATA_H_
#define RILO_SERVER_CORE_SHARED_DATA_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>

#include "server/core/options.h"

struct USERSTRU;
struct AREASTRU;
struct TABLESTRU;
struct GLOBESTRU;
struct INDEXSTRU;

namespace rilo::server {

enum class RecordKind : uint8_t { kUser = 0, kArea, kTable, kGlobe, kIndex, kCount };

struct RecordType {
  size_t size = 0;
  size_t align = alignof(std::max_align_t);
  void (*construct)(void* slot) = nullptr;  // value-initialises one entry
  void (*destroy)(void* slot) = nullptr;
};

void rilo_RegisterRecordType(RecordKind kind, const RecordType& type);
const RecordType& rilo_RecordType(RecordKind kind) noexcept;

template <class T>
void rilo_RegisterRecord(RecordKind kind) {
  rilo_RegisterRecordType(kind, RecordType{sizeof(T), alignof(T), [](void* p) { ::new (p) T(); },
                                           [](void* p) { static_cast<T*>(p)->~T(); }});
}

// The arrays; null before RILO_CREATEDATA, after RILO_RELEASEDATA, or for an unregistered kind.
USERSTRU* rilo_Users() noexcept;
TABLESTRU* rilo_Tables() noexcept;
GLOBESTRU* rilo_Globes() noexcept;
// Number of entries of each array (the maximum + 1, or 0).
uint32_t rilo_UsersCount() noexcept;
uint32_t rilo_TablesCount() noexcept;

// Arguments of RILO_CREATEDATA; absent values take the defaults noted.
struct CreateDataArgs {
  std::string listen_addr;  // empty: every address
  OptionArg port;           // 2812 when not a number
  std::string addr_space;   // allowed client address prefixes
  std::string server_name;  // kept (first 263 characters) when not empty
  bool crypt_required = false;
  std::string backup_notice;  // kept (first 263 characters) when given
};

// Allocates the arrays once (later calls keep them), keeps the listener settings and writes the
// start banner; on every call drops a trigger name that names no runtime function.
void RILO_CREATEDATA(const CreateDataArgs& args);

// Ends every remaining connection, closes the tables left open, writes the accounts back, frees
// the server variables and the arrays. Nothing in a connection thread.
void RILO_RELEASEDATA();

// Writes the in-memory sizes of the five shared records to the main log (option 42).
void rilo_LogRecordSizes();

// Whether the arrays exist.
bool rilo_DataCreated() noexcept;

}  // namespace rilo::server

#endif  // RILO_SERVER_CORE_SHARED_DATA_H_

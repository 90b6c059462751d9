// Errors of the database layer: the error detail the established runtime puts
// into its error object for driver failures (generic code, driver sub-code,
// OS code, retry/substitute/default flags, operation, file name, subsystem),
// and DbStatus, which carries it.  DbStatus is empty (no heap) on success.
// Threads: plain values.  Layer: rdd (above io).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/item/value.h"

namespace rilo::runtime::rdd {

// Generic codes (EG_*) used by the drivers.
enum GenCode : uint16_t {
  kEgArg = 1,
  kEgBound = 2,
  kEgNoAlias = 15,
  kEgNoVar = 14,
  kEgBadAlias = 17,
  kEgDupAlias = 18,
  kEgCreate = 20,
  kEgOpen = 21,
  kEgClose = 22,
  kEgRead = 23,
  kEgWrite = 24,
  kEgUnsupported = 30,
  kEgLimit = 31,
  kEgCorruption = 32,
  kEgDataType = 33,
  kEgDataWidth = 34,
  kEgNoTable = 35,
  kEgNoOrder = 36,
  kEgShared = 37,
  kEgUnlocked = 38,
  kEgReadonly = 39,
  kEgAppendLock = 40,
  kEgLock = 41,
};

// Driver sub-codes (EDBF_*, EDBCMD_*); values are part of compatibility.
enum SubCode : uint16_t {
  kEdbfUnsupported = 1000,
  kEdbfOpenDbf = 1001,
  kEdbfOpenMemo = 1002,
  kEdbfOpenIndex = 1003,
  kEdbfCreateDbf = 1004,
  kEdbfCreateMemo = 1005,
  kEdbfCreateIndex = 1006,
  kEdbfRead = 1010,
  kEdbfWrite = 1011,
  kEdbfCorrupt = 1012,
  kEdbfDataType = 1020,
  kEdbfDataWidth = 1021,
  kEdbfUnlocked = 1022,
  kEdbfShared = 1023,
  kEdbfAppendLock = 1024,
  kEdbfReadonly = 1025,
  kEdbfInvalidKey = 1026,
  kEdbfLimitExceeded = 1027,
  kEdbfLock = 1038,
  kEdbfInvalidOrder = 1050,
  kEdbfMemoType = 1056,
  kEdbfNotIndexed = 1201,
  kEdbcmdNoAlias = 1002,
  kEdbcmdNoVar = 1003,
  kEdbcmdBadAlias = 1010,
  kEdbcmdDupAlias = 1011,
  kEdbcmdBadParameter = 1015,
  kEdbcmdAreaBusy = 1016,  // closing an area whose table trigger is running
  kEdbcmdNoTable = 2001,
};

enum ErrorFlag : uint8_t { kCanRetry = 1, kCanSubstitute = 2, kCanDefault = 4 };

struct DbError {
  uint16_t gen_code = 0;
  uint16_t sub_code = 0;
  int os_code = 0;
  uint8_t flags = 0;          // ErrorFlag bits
  std::string subsystem;      // driver name ("DBFCDX") or "DBCMD"
  std::string operation;      // field name, function name ...
  std::string file_name;
  std::string description;    // empty: the generic code's standard text
  // The table trigger refused the operation (table_trigger.h): the established drivers fail
  // such an operation without raising an error, so the error path stays silent for it.
  bool trigger_cancel = false;
  // An expression the operation evaluated (a key, a condition) ended in a BREAK: its error has
  // gone to the thread's handler already. The driver unwinds by status, and RaiseDbError
  // resumes the BREAK with this value instead of raising the error a second time.
  bool broken = false;
  Value break_value;
};

class [[nodiscard]] DbStatus {
 public:
  DbStatus() noexcept = default;
  explicit DbStatus(DbError e) : err_(std::make_unique<DbError>(std::move(e))) {}
  DbStatus(const DbStatus& o) : err_(o.err_ ? std::make_unique<DbError>(*o.err_) : nullptr) {}
  DbStatus& operator=(const DbStatus& o) {
    err_ = o.err_ ? std::make_unique<DbError>(*o.err_) : nullptr;
    return *this;
  }
  DbStatus(DbStatus&&) noexcept = default;
  DbStatus& operator=(DbStatus&&) noexcept = default;

  static DbStatus Ok() noexcept { return DbStatus(); }
  static DbStatus Make(uint16_t gen, uint16_t sub, std::string_view subsystem, std::string_view file = {},
                       int os = 0, uint8_t flags = 0, std::string_view operation = {}) {
    DbError e;
    e.gen_code = gen;
    e.sub_code = sub;
    e.os_code = os;
    e.flags = flags;
    e.subsystem = std::string(subsystem);
    e.file_name = std::string(file);
    e.operation = std::string(operation);
    return DbStatus(std::move(e));
  }

  bool ok() const noexcept { return !err_; }
  const DbError& error() const noexcept { return *err_; }
  DbError& error() noexcept { return *err_; }
  uint16_t gen_code() const noexcept { return err_ ? err_->gen_code : 0; }
  uint16_t sub_code() const noexcept { return err_ ? err_->sub_code : 0; }
  int os_code() const noexcept { return err_ ? err_->os_code : 0; }

 private:
  std::unique_ptr<DbError> err_;
};

#define RILO_DB_RETURN_IF_ERROR(expr)      \
  do {                                     \
    ::rilo::runtime::rdd::DbStatus s_ = (expr); \
    if (!s_.ok()) return s_;               \
  } while (0)

}  // namespace rilo::runtime::rdd

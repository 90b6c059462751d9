// Database drivers by name.  A driver is a table format (the DBF core) with
// defaults: memo type, lock scheme, index format.  DBFNTX, DBFCDX, SIXCDX and
// DBFNSX differ only in these entries; the table code is the same.
//
//   driver   memo  lock scheme   index
//   DBF      DBT   CLIPPER (1)   -
//   DBFFPT   FPT   CLIPPER (1)   -
//   DBFNTX   DBT   CLIPPER (1)   ntx
//   DBFCDX   FPT   VFP (3)       cdx
//   SIXCDX   FPT   VFP (3)       cdx
//   DBFNSX   SMT   CLIPPER (1)   nsx
//
// Table modules register their open/create functions (rdd core never includes
// them); registration happens at start-up before threads open tables, after
// which lookups need no lock.  Layer: rdd.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/rdd/rdd_types.h"
#include "runtime/rdd/work_area.h"

namespace rilo::runtime::rdd {

struct DriverInfo {
  std::string name;                      // "DBFCDX"
  MemoType memo_type = MemoType::kFpt;
  uint32_t memo_block_size = 0;          // 0: the memo type's default
  LockScheme lock_scheme = LockScheme::kClipper;
  std::string index_format;              // "ntx", "cdx", "nsx" or ""
  std::string table_ext = ".dbf";
  // Filled by the table module.
  Result<std::unique_ptr<WorkArea>> (*open)(const DriverInfo& d, const OpenInfo& info) = nullptr;
  DbStatus (*create)(const DriverInfo& d, const CreateInfo& info) = nullptr;
};

// Adds or replaces a driver entry.
void RegisterDriver(DriverInfo info);
// The driver of that name (any case), or nullptr.
const DriverInfo* FindDriver(std::string_view name);
std::vector<std::string> DriverNames();

// RDDI_STRUCTORD: whether the driver opens a table's production bag with the table. Its index
// format decides until the switch is set; the switch is process-wide and may be read and set
// from any thread. SetStructuralOrders answers the value before the call.
bool StructuralOrders(const DriverInfo& d);
bool SetStructuralOrders(const DriverInfo& d, bool on);

// RDDI_MEMOEXT: the memo extension this thread gives the driver's tables ("" = the memo
// type's own), by driver name.  SetDriverMemoExt answers the value before the call.
std::string DriverMemoExt(const DriverInfo& d);
std::string SetDriverMemoExt(const DriverInfo& d, std::string_view ext);

// Opens a table through the named driver (EDBCMD_BADPARAMETER for an unknown driver).
Result<std::unique_ptr<WorkArea>> OpenTable(std::string_view driver, const OpenInfo& info);
DbStatus CreateTable(std::string_view driver, const CreateInfo& info);

// Creates a temporary table (a unique file in the system's temporary directory,
// or a unique "mem:" name when in_memory) and opens it exclusively; its files
// are removed when it is closed.
Result<std::unique_ptr<WorkArea>> CreateTemporaryTable(std::string_view driver, std::span<const FieldSpec> fields,
                                                       bool in_memory = false);

// The file name with the driver's table extension added when it has none.
std::string WithDefaultExtension(std::string_view file, std::string_view ext);

}  // namespace rilo::runtime::rdd

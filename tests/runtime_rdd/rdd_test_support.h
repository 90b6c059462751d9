// A small table for the work-area tests: NAME C(10), QTY N(5), ten records
// with QTY 1..10 and NAME "n1".."n10"; record 4 is deleted.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "runtime/lang/function_table.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/nsx/nsx_format.h"
#include "runtime/rdd/ntx/ntx_order.h"
#include "support/temp_dir.h"

namespace rilo::runtime::rdd::testing {

// The three index formats, the table drivers and the standard functions (for key and FOR
// expressions), registered once.
inline void RegisterEveryFormat() {
  static bool registered = [] {
    ntx::RegisterNtxFormat();
    cdx::RegisterCdxFormat();
    nsx::RegisterNsxFormat();
    dbf::RegisterDbfDrivers();
    auto& functions = FunctionTable::Global();
    if (!functions.Find("UPPER")) lib::RegisterStandardFunctions(functions);
    return true;
  }();
  (void)registered;
}

class TableDir {
 public:
  TableDir() {
    static bool registered = [] {
      dbf::RegisterDbfDrivers();
      return true;
    }();
    (void)registered;
  }
  std::string File(const std::string& name) const { return dir_.File(name); }

  // Creates the ten-record table and answers its file name.
  std::string MakeTen(const std::string& name = "ten.dbf", const char* driver = "DBFNTX") const {
    CreateInfo ci;
    ci.file = File(name);
    ci.fields = {{"NAME", 'C', 10, 0, 0}, {"QTY", 'N', 5, 0, 0}};
    EXPECT_TRUE(CreateTable(driver, ci).ok());
    OpenInfo oi;
    oi.file = ci.file;
    oi.shared = false;
    auto a = OpenTable(driver, oi);
    EXPECT_TRUE(a.ok());
    for (int i = 1; i <= 10; ++i) {
      EXPECT_TRUE((*a)->Append(true).ok());
      EXPECT_TRUE((*a)->PutValue(0, Value::String("n" + std::to_string(i))).ok());
      EXPECT_TRUE((*a)->PutValue(1, Value::Integer(i)).ok());
      if (i == 4) EXPECT_TRUE((*a)->Delete().ok());
    }
    EXPECT_TRUE((*a)->Close().ok());
    return ci.file;
  }

 private:
  rilo::test::TempDir dir_;
};

inline std::unique_ptr<WorkArea> Open(const std::string& file, bool shared = true, const char* driver = "DBFNTX",
                                      const std::string& alias = "") {
  OpenInfo oi;
  oi.file = file;
  oi.shared = shared;
  oi.alias = alias.empty() ? DefaultAlias(file) : alias;
  auto a = OpenTable(driver, oi);
  EXPECT_TRUE(a.ok());
  return a.ok() ? std::move(*a) : nullptr;
}

inline int64_t Qty(WorkArea& a) {
  Value v;
  EXPECT_TRUE(a.GetValue(1, &v).ok());
  return static_cast<int64_t>(v.AsNumber());
}

}  // namespace rilo::runtime::rdd::testing

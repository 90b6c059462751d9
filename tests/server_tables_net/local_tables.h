// The files the server wrote, read by our runtime in the test process: the drivers and index
// formats as the server installs them, and a shared read-only open.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/work_area.h"
#include "server/tables/tables_plugin.h"

namespace rilo::testing {

// The drivers, index formats and the functions that index keys call, as the server has them.
inline void EnsureLocalDrivers() {
  static std::once_flag once;
  std::call_once(once, [] { server::rilo_InstallTablesPlugins(); });
}

inline std::unique_ptr<runtime::rdd::WorkArea> OpenLocalTable(const std::string& driver,
                                                              const std::filesystem::path& file) {
  EnsureLocalDrivers();
  runtime::rdd::OpenInfo oi;
  oi.file = file.string();
  oi.shared = true;
  oi.read_only = true;
  auto a = runtime::rdd::OpenTable(driver, oi);
  EXPECT_TRUE(a.ok()) << file << ": " << a.status().gen_code() << "/" << a.status().sub_code();
  return a.ok() ? std::move(*a) : nullptr;
}

}  // namespace rilo::testing

// Helpers for the DBF table tests: fixture paths, the temporary directory and
// value texts in the fixtures' JSON notation.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/dbf/dbf_format.h"
#include "runtime/rdd/driver_registry.h"
#include "support/temp_dir.h"

namespace rilo::runtime::rdd::dbf::testing {

// Gives the table tests their common ground: where the fixtures lie, a one-time driver
// registration, an open that reports its own failure, and text forms of dates, timestamps and
// bytes. OpenOrDie registers the drivers itself, but a test that creates a table or calls
// OpenTable first must call EnsureDrivers before that.
inline std::string FixtureDir() { return RILO_FIXTURE_DIR; }
inline bool HaveFixtures() { return std::filesystem::exists(FixtureDir() + "/manifest.tsv"); }

using rilo::test::TempDir;

inline void EnsureDrivers() {
  // The static's initializer runs once per process, so repeated calls from many tests register the
  // drivers once.
  static bool done = [] {
    RegisterDbfDrivers();
    return true;
  }();
  (void)done;
}

inline std::unique_ptr<WorkArea> OpenOrDie(const std::string& driver, const std::string& file, bool shared = true,
                                           bool read_only = false) {
  EnsureDrivers();
  OpenInfo oi;
  oi.file = file;
  oi.shared = shared;
  oi.read_only = read_only;
  auto a = OpenTable(driver, oi);
  EXPECT_TRUE(a.ok()) << file << ": " << a.status().gen_code() << "/" << a.status().sub_code() << " os "
                      << a.status().os_code();
  // Despite the name, a failed open is recorded and null returned, so callers check the pointer
  // before using it.
  return a.ok() ? std::move(*a) : nullptr;
}

inline std::string DateText(int32_t jd) {
  if (jd <= 0) return "        ";
  int y, m, d;
  YmdFromJulian(jd, &y, &m, &d);
  char b[16];
  std::snprintf(b, sizeof b, "%04d%02d%02d", y, m, d);
  return b;
}

inline std::string TimestampText(int32_t jd, int32_t ms) {
  char b[40];
  // Without a day the date part is zeros and the time is still printed: 49530123 ms gives
  // 13:45:30.123.
  if (jd <= 0) {
    std::snprintf(b, sizeof b, "0000-00-00 %02d:%02d:%02d.%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  ms % 1000);
    return b;
  }
  int y, m, d;
  YmdFromJulian(jd, &y, &m, &d);
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, m, d, ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms % 1000);
  return b;
}

inline std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

}  // namespace rilo::runtime::rdd::dbf::testing

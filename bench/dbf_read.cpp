// Reads big.dbf in natural order, every field of every record, and prints the
// rate in records per second (exclusive read through the block cache, and
// shared read with a fresh read per record).  Figures are printed, never checked.
#include <chrono>
#include <cstdio>
#include <string>

#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"

using namespace rilo::runtime;
using namespace rilo::runtime::rdd;

// Times whole passes over one table opened through the DBFCDX driver. main registers the drivers
// first, then calls Run once for each sharing mode; both runs add to one checksum, which is
// printed so that the values read are put to use. A table that cannot be opened gives a rate of 0.
static double Run(const std::string& file, bool shared, uint64_t* checksum) {
  OpenInfo oi;
  oi.file = file;
  oi.shared = shared;
  oi.read_only = true;
  auto opened = OpenTable("DBFCDX", oi);
  if (!opened.ok()) {
    std::printf("cannot open %s (error %d/%d os %d)\n", file.c_str(), opened.status().gen_code(),
                opened.status().sub_code(), opened.status().os_code());
    return 0;
  }
  WorkArea& a = **opened;
  const uint16_t nf = a.FieldCount();
  uint64_t records = 0;
  const auto start = std::chrono::steady_clock::now();
  double secs = 0;
  Value v;
  // The time is looked at only after a complete pass, so there is at least one: passes of 0.4 s
  // run three times, and the rate is taken over 1.2 s.
  do {
    (void)a.GoTop();
    while (!a.Eof()) {
      for (uint16_t i = 0; i < nf; ++i) {
        (void)a.GetValue(i, &v);
        *checksum += v.IsString() ? v.StrLen() : static_cast<uint64_t>(v.AsNumber()) + v.Julian();
      }
      // Counts over all passes, not once per table, to match the total time in secs.
      ++records;
      (void)a.Skip(1);
    }
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (secs < 1.0);
  (void)a.Close();
  return records / secs;
}

int main(int argc, char** argv) {
  const std::string file = argc > 1 ? argv[1] : std::string(RILO_FIXTURE_DIR) + "/big.dbf";
#ifndef NDEBUG
  std::printf("WARNING: assertions are on (not an optimised build); figures are not representative\n");
#endif
  dbf::RegisterDbfDrivers();
  uint64_t checksum = 0;
  const double excl = Run(file, false, &checksum);
  const double shared = Run(file, true, &checksum);
  std::printf("dbf_read %s\n", file.c_str());
  std::printf("natural order, every field, exclusive: %.0f records/s\n", excl);
  std::printf("natural order, every field, shared:    %.0f records/s\n", shared);
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(checksum));
  return 0;
}

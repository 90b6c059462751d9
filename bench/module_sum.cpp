// Module code against C++ over the runtime: the time of a module function that sums AMT over
// the 20000 records of big.dbf, and of the same loop written in C++ on the work area, and their
// ratio. Prints figures only. Usage: bench_module_sum [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/lang/module.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/db_functions.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"

namespace {

using namespace rilo::runtime;
using Clock = std::chrono::steady_clock;

// GO TOP makes every call start at the first record, so rounds do not depend on where the previous
// one left the area. The C++ loop in main follows the same steps.
constexpr const char* kModule = R"(
FUNCTION SumAmt()
   LOCAL nSum := 0
   GO TOP
   DO WHILE !Eof()
      nSum += FIELD->AMT
      SKIP
   ENDDO
   RETURN nSum
)";

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  // Drivers and functions are registered before the module is compiled and the table is opened by
  // driver name.
  rdd::dbf::RegisterDbfDrivers();
  lib::RegisterStandardFunctions(FunctionTable::Global());
  rdd::RegisterDbFunctions(FunctionTable::Global());

  std::vector<ModuleDiagnostic> diags;
  ModulePtr m = CompileModule(kModule, "bench.prg", &diags);
  if (!m) {
    for (const auto& d : diags) std::fprintf(stderr, "%s\n", FormatDiagnostic(d).c_str());
    return 1;
  }
  rdd::UseAreaInfo ui;
  ui.driver = "DBFNTX";
  ui.open.file = std::string(RILO_FIXTURE_DIR) + "/big.dbf";
  ui.open.shared = true;
  ui.open.read_only = true;
  if (!rdd::UseArea(ui).ok()) {
    std::fprintf(stderr, "cannot open %s\n", ui.open.file.c_str());
    return 1;
  }
  // The function gets no arguments and reads FIELD->AMT, so it depends on this area staying
  // current; the C++ loop moves the same area.
  rdd::WorkArea* area = rdd::AreaTable::ForThread().CurrentArea();
  // The field's position is found once, outside the timed part, and the C++ loop then reads by
  // number.
  uint16_t amt = 0;
  for (uint16_t i = 0; i < area->FieldCount(); ++i)
    if (area->Field(i).name == "AMT") amt = i;

  // The best times start far above any real round, so the first one replaces them. Taking the
  // minimum leaves out rounds slowed by other load on the machine.
  double module_best = 1e9, native_best = 1e9, module_sum = 0, native_sum = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    module_sum = CallModuleFunction(*m, "SUMAMT", nullptr, 0).AsNumber();
    module_best = std::min(module_best, Seconds(t0));

    t0 = Clock::now();
    double sum = 0;
    Value v;
    bool ok = area->GoTop().ok();
    // A failed read or skip ends the loop through ok; testing Eof alone could repeat forever on a
    // record that does not advance.
    while (ok && !area->Eof()) {
      ok = area->GetValue(amt, &v).ok();
      sum += v.AsNumber();
      ok = ok && area->Skip(1).ok();
    }
    native_sum = sum;
    native_best = std::min(native_best, Seconds(t0));
  }
  std::printf("sum over big.dbf (20000 records), best of %d rounds\n", rounds);
  std::printf("module function: %8.3f ms  (sum %.2f)\n", module_best * 1e3, module_sum);
  std::printf("C++ loop:        %8.3f ms  (sum %.2f)\n", native_best * 1e3, native_sum);
  std::printf("ratio module/C++: %.2f\n", module_best / native_best);
  // The sums are compared without tolerance, which relies on both loops adding the same amounts in
  // the same record order, since floating-point rounding depends on it. A mismatch exits with 2, a
  // failed compile or open with 1.
  return module_sum == native_sum ? 0 : 2;
}

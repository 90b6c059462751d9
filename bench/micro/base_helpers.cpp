// Micro-benchmarks of the helpers on every request's path: the name hash, hex text, the request
// splitter and a log line. Figures are printed, never asserted.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/base/hex.h"
#include "runtime/base/murmur3.h"
#include "server/core/helpers.h"
#include "server/core/logs.h"
#include "server/core/options.h"

namespace {

// The range argument is the name's length in bytes, and the byte count set at the end turns the
// time into throughput. DoNotOptimize keeps the otherwise unused hash from being dropped.
void BM_NameHash(benchmark::State& state) {
  const std::string name(static_cast<size_t>(state.range(0)), 'C');
  for (auto _ : state) benchmark::DoNotOptimize(rilo::base::NameHash(name));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NameHash)->Arg(8)->Arg(64)->Arg(256);

void BM_HexRoundTrip(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string bytes(n, '\x5A');
  // Two digits per byte: 16 bytes need 32 characters. The buffers are made before the loop, so
  // only the two conversions are timed.
  std::string hex(2 * n, '0');
  std::string back(n, '\0');
  for (auto _ : state) {
    rilo::base::BinToHex(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<long>(n),
                         hex.data());
    benchmark::DoNotOptimize(
        rilo::base::TryHexToBin(hex.data(), hex.size(), reinterpret_cast<uint8_t*>(back.data())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HexRoundTrip)->Arg(16)->Arg(1024);

void BM_SplitRequest(benchmark::State& state) {
  const std::string request = "o;12;customer.dbf;DBFCDX;1;0;0;;";
  std::string text;
  char *p1, *p2, *p3, *p4, *p5, *p6, *p7;
  for (auto _ : state) {
    // The splitter is handed a writable buffer, so each round starts from a fresh copy. The copy
    // is part of the figure, but the string's storage is reused after the first round.
    text = request;
    benchmark::DoNotOptimize(
        rilo::server::rilo_SplitRequest(text.data(), {&p1, &p2, &p3, &p4, &p5, &p6, &p7}));
  }
}
BENCHMARK(BM_SplitRequest);

void BM_MainLogLine(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "rilo_bench_logs";
  std::filesystem::create_directories(dir);
  // The directory is set before the loop so that it is in place for the first line. Creation and
  // removal fall outside the timed loop and repeat each time the library calls this function with
  // another iteration count.
  rilo::server::RILO_SETDIRBASE(dir.string() + "/");
  for (auto _ : state) rilo::server::rilo_WriteLog(-1, "INFO: bench line %d", 42);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MainLogLine);

}  // namespace

BENCHMARK_MAIN();

// NTX figures: seeks/s and index-order skip records/s on the big fixture table's orders, and
// the time to create an order over 1,000,000 generated records.  Prints figures only.
//
// Usage: bench_index_ntx [--records=N] [--seconds=S]

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/lang/function_table.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/ntx/ntx_key.h"
#include "runtime/rdd/ntx/ntx_order.h"
#include "runtime/rdd/ntx/ntx_tree.h"

using namespace rilo::runtime;
using Clock = std::chrono::steady_clock;

namespace {

// Measures NTX at two levels: BenchOrder drives a tree straight over its page store, BenchArea a
// DBFNTX work area with two orders, and BenchCreate times building a new file from generated keys.
// The drivers, the index format and the standard functions are registered before BenchArea, which
// opens its table by driver name. The timed loops look at the clock only between batches or whole
// passes, so they may run somewhat past the given seconds. A benchmark that fails returns early,
// and main goes on to the next.
double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The page store is opened first and its ownership moves into the tree. A failure of either step
// is printed with its message; without a store the result is null.
std::unique_ptr<ntx::NtxTree> OpenFixture(const std::string& name, bool character) {
  ntx::NtxStatus s;
  auto store = ntx::PosixPageStore::Open(std::string(RILO_FIXTURE_DIR) + "/" + name, true, &s);
  if (!store) {
    std::printf("%s: %s\n", name.c_str(), s.message().c_str());
    return nullptr;
  }
  std::unique_ptr<ntx::NtxTree> t;
  s = ntx::NtxTree::Open(std::move(store), {&cdp::DefaultCodepage(), character}, &t);
  if (!s.ok()) std::printf("%s: %s\n", name.c_str(), s.message().c_str());
  return t;
}

void BenchOrder(const std::string& name, bool character, double seconds) {
  auto t = OpenFixture(name, character);
  if (!t) return;
  const uint16_t ks = t->header().key_size;
  std::vector<std::vector<uint8_t>> keys;
  if (!t->GoTop().ok()) return;
  while (t->Valid()) {
    // The bytes are copied, because Next moves the tree on to another key.
    keys.emplace_back(t->Key(), t->Key() + ks);
    if (!t->Next().ok()) return;
  }
  std::mt19937 rng(42);
  // The 65536 picks are drawn before the clock starts, so the generator costs the seeks nothing.
  // The mask in the loop wraps round: seek 65536 uses pick[0] again.
  std::vector<uint32_t> pick(1 << 16);
  for (auto& p : pick) p = uint32_t(rng() % keys.size());
  uint64_t seeks = 0, found = 0;
  auto start = Clock::now(), now = start;
  // now is set inside the condition, so after the loop it holds the reading that ended it, and the
  // elapsed time covers exactly the batches that ran.
  while (Seconds(start, now = Clock::now()) < seconds) {
    for (int i = 0; i < 4096; ++i, ++seeks) {
      const auto& k = keys[pick[seeks & 0xFFFF]];
      bool f = false;
      // Each key sought was read from this very tree, so the found count should equal the seek
      // count.
      if (!t->Seek(k.data(), k.size(), false, &f).ok()) return;
      found += f;
    }
  }
  double el = Seconds(start, now);
  std::printf("%-14s seek        %10.0f seeks/s   %8.3f us/op   (%llu found of %llu)\n",
              name.c_str(), double(seeks) / el, el * 1e6 / double(seeks), (unsigned long long)found,
              (unsigned long long)seeks);
  uint64_t skipped = 0;
  start = Clock::now();
  while (Seconds(start, now = Clock::now()) < seconds) {
    if (!t->GoTop().ok()) return;
    while (t->Valid()) {
      ++skipped;
      if (!t->Next().ok()) return;
    }
  }
  el = Seconds(start, now);
  std::printf("%-14s skip order  %10.0f records/s %8.3f us/op\n", name.c_str(),
              double(skipped) / el, el * 1e6 / double(skipped));
}

// Through a DBFNTX work area on big.dbf: seeks and skips as the table service runs them.
void BenchArea(bool shared, double seconds) {
  std::string dir = (std::filesystem::temp_directory_path() / "rilo_bench_ntx_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so dir holds the real name afterwards.
  if (!mkdtemp(dir.data())) return;
  // The benchmark works on copies, as the table is not opened read-only and the fixtures must stay
  // as they are.
  for (const char* f : {"big.dbf", "big_id.ntx", "big_name.ntx"}) {
    std::filesystem::copy_file(std::string(RILO_FIXTURE_DIR) + "/" + f, dir + "/" + f);
  }
  rdd::OpenInfo oi;
  oi.file = dir + "/big.dbf";
  oi.shared = shared;
  auto a = rdd::OpenTable("DBFNTX", oi);
  // The sequence of these calls fixes the order numbers used below: 1 is ID and 2 is NAME.
  if (!a.ok() || !(*a)->OrderListAdd(dir + "/big_id.ntx").ok() ||
      !(*a)->OrderListAdd(dir + "/big_name.ntx").ok()) {
    std::printf("area: cannot open big.dbf with its orders\n");
    return;
  }
  rdd::WorkArea& area = **a;
  const char* mode = shared ? "shared" : "exclusive";
  std::mt19937 rng(9);
  (void)area.SetOrder(1);
  uint64_t seeks = 0, found = 0;
  auto start = Clock::now(), now = start;
  while (Seconds(start, now = Clock::now()) < seconds) {
    for (int i = 0; i < 1024; ++i, ++seeks) {
      // Seeks numbers from 1 to 20000.
      if (!area.Seek(Value::Integer(int64_t(rng() % 20000) + 1), false, false).ok()) return;
      found += area.Found();
    }
  }
  double el = Seconds(start, now);
  std::printf("area %-9s seek ID     %10.0f seeks/s   %8.3f us/op   (%llu found)\n", mode,
              double(seeks) / el, el * 1e6 / double(seeks), (unsigned long long)found);
  for (size_t order = 1; order <= 2; ++order) {
    (void)area.SetOrder(order);
    uint64_t skipped = 0;
    start = Clock::now();
    while (Seconds(start, now = Clock::now()) < seconds) {
      if (!area.GoTop().ok()) return;
      while (!area.Eof()) {
        ++skipped;
        if (!area.Skip(1).ok()) return;
      }
    }
    el = Seconds(start, now);
    std::printf("area %-9s skip %-6s %10.0f records/s %8.3f us/op\n", mode,
                order == 1 ? "ID" : "NAME", double(skipped) / el, el * 1e6 / double(skipped));
  }
  // Skips that also ask for the key position of every record (as read-ahead answers do).
  (void)area.SetOrder(2);
  uint64_t skipped = 0;
  start = Clock::now();
  while (Seconds(start, now = Clock::now()) < seconds) {
    if (!area.GoTop().ok()) return;
    while (!area.Eof()) {
      ++skipped;
      // The position is asked for while the area still stands on the record, before Skip moves on.
      // Order 2 is also the controlling order here.
      if (!area.OrderAt(2)->KeyPosition(area.RecNo()).ok() || !area.Skip(1).ok()) return;
    }
  }
  el = Seconds(start, now);
  std::printf("area %-9s skip+keypos %10.0f records/s %8.3f us/op\n", mode, double(skipped) / el,
              el * 1e6 / double(skipped));
  (void)area.Close();
  std::filesystem::remove_all(dir);
}

// Sorts the keys in memory, then feeds them to the tree, timing the two steps apart. The tree gets
// its keys from the text array, so no table is needed.
void BenchCreate(uint32_t records) {
  std::string dir = (std::filesystem::temp_directory_path() / "rilo_bench_ntx_XXXXXX").string();
  if (!mkdtemp(dir.data())) return;
  const std::string file = dir + "/create.ntx";
  const uint16_t ks = 10;
  // Generated names: pseudo-random upper-case syllables, many repeated, as in big.dbf.
  std::vector<char> text(size_t(records) * ks);
  std::mt19937 rng(7);
  static const char* syl[] = {"BO", "DU", "FI", "GO", "HU", "JA", "KA", "LO",
                              "MI", "NU", "PE", "RA", "SI", "TO", "VA", "ZE"};
  // Key r starts at r * ks. Four syllables fill 8 of the 10 bytes and the last two stay blank.
  // There are 16^4 = 65536 possible names, so a million records share each about 15 times on
  // average.
  for (uint32_t r = 0; r < records; ++r) {
    char* k = &text[size_t(r) * ks];
    std::memset(k, ' ', ks);
    for (int s = 0; s < 4; ++s) std::memcpy(k + 2 * s, syl[rng() % 16], 2);
  }
  auto t0 = Clock::now();
  // Positions are sorted instead of the keys themselves. The stable sort keeps equal keys in
  // ascending record order: if records 3 and 8 have the same name, 3 goes in first.
  std::vector<uint32_t> order(records);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::memcmp(&text[size_t(a) * ks], &text[size_t(b) * ks], ks) < 0;
  });
  auto t1 = Clock::now();
  ntx::NtxStatus s;
  auto store = ntx::PosixPageStore::Create(file, &s);
  std::unique_ptr<ntx::NtxTree> t;
  ntx::NtxHeader def;
  def.key_size = ks;
  def.key_expr = "UPPER(NAME)";
  // s is assigned inside the condition and the chain stops at the first failure, so the message
  // printed belongs to the step that failed.
  if (!store ||
      !(s = ntx::NtxTree::Create(std::move(store), def, {&cdp::DefaultCodepage(), true}, &t))
           .ok() ||
      !(s = t->BeginBuild()).ok()) {
    std::printf("create: %s\n", s.message().c_str());
    return;
  }
  // Keys must go in sorted, hence the walk over order. Records count from 1, so position 0 becomes
  // record 1. A failed add leaves the loop with s set, and EndBuild is then skipped.
  for (uint32_t r : order) {
    if (!(s = t->BuildAdd(reinterpret_cast<const uint8_t*>(&text[size_t(r) * ks]), r + 1)).ok())
      break;
  }
  if (s.ok()) s = t->EndBuild();
  auto t2 = Clock::now();
  uint64_t keys = 0;
  // Runs after t2 is taken, so the check is not part of the build time.
  if (s.ok()) s = t->Check(&keys);
  std::printf("create order  %u records: sort %.3f s, build %.3f s, total %.3f s (%s, %llu keys)\n",
              records, Seconds(t0, t1), Seconds(t1, t2), Seconds(t0, t2),
              s.ok() ? "checked" : s.message().c_str(), (unsigned long long)keys);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t records = 1000000;
  double seconds = 1.0;
  for (int i = 1; i < argc; ++i) {
    // Both option names are 10 characters long with their '=', so the value starts at argv[i] +
    // 10. Other arguments are ignored.
    if (std::strncmp(argv[i], "--records=", 10) == 0) records = uint32_t(std::atol(argv[i] + 10));
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atof(argv[i] + 10);
  }
#ifdef NDEBUG
  const char* build = "optimised";
#else
  const char* build = "DEBUG BUILD: figures are not representative";
#endif
  std::printf("bench_index_ntx: %u cores, %s\n", std::thread::hardware_concurrency(), build);
  BenchOrder("big_id.ntx", false, seconds);
  BenchOrder("big_name.ntx", true, seconds);
  rdd::dbf::RegisterDbfDrivers();
  ntx::RegisterNtxFormat();
  lib::RegisterStandardFunctions(FunctionTable::Global());
  BenchArea(false, seconds);
  BenchArea(true, seconds);
  BenchCreate(records);
  return 0;
}

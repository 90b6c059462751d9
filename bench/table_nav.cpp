// Navigation over loopback against the real server: natural-order records per second with
// read-ahead, index-order records per second and seeks per second, per connection. Prints
// figures only. Usage: bench_table_nav [seconds-per-figure [natural|index|seek]] (the third word
// measures one figure alone, for profiling the server on it).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server_tables_net/table_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using rilo::testing::RecordsFrom;
using rilo::testing::TableServer;
namespace fs = std::filesystem;

std::string Skip(uint32_t id, uint32_t recno) {
  std::string s = "s;" + std::to_string(id) + ";1;" + std::to_string(recno) + ";";
  s.push_back('\0');
  return s + ";T";
}

std::string Top(uint32_t id) {
  std::string s = "g;" + std::to_string(id) + ";-1;";
  s.push_back('\0');
  return s;
}

// Walks the table from the top with read-ahead until the time is up; records per second.
double Walk(rilo::client::Connection& c, uint32_t id, double seconds) {
  uint64_t records = 0;
  const auto start = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    auto top = c.Request(Top(id));
    if (!top) return 0;
    auto recs = RecordsFrom(*top, 1);
    if (recs.empty() || (recs[0].flags & 0x02)) return 0;
    uint32_t at = recs[0].recno;
    ++records;
    while (true) {
      auto a = c.Request(Skip(id, at));
      if (!a) return 0;
      auto batch = RecordsFrom(*a, 1);
      if (batch.empty()) return 0;
      bool eof = false;
      for (const auto& r : batch) {
        if (r.flags & 0x02) {
          eof = true;
          break;
        }
        at = r.recno;
        ++records;
      }
      if (eof) break;
    }
  }
  return records / std::chrono::duration<double>(Clock::now() - start).count();
}

// Open answer: the order count and controlling order after the field list.
bool HasCurrentOrder(const std::string& open) {
  size_t p = 1;
  auto next = [&] {
    size_t e = open.find(';', p);
    std::string f = e == std::string::npos ? "" : open.substr(p, e - p);
    p = e == std::string::npos ? open.size() : e + 1;
    return f;
  };
  for (int i = 0; i < 9; ++i) next();
  int fields = std::atoi(next().c_str());
  for (int i = 0; i < fields * 4; ++i) next();
  int orders = std::atoi(next().c_str());
  return orders > 0 && std::atoi(next().c_str()) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string only = argc > 2 ? argv[2] : "";
  auto wanted = [&](const char* figure) { return only.empty() || only == figure; };
#ifdef NDEBUG
  const char* build = "optimised";
#else
  const char* build = "debug (assertions on: figures are not representative)";
#endif
  std::printf("table_nav: build %s, %.1f s per figure, loopback\n", build, seconds);
  TableServer server({{"CACHE_RECORDS", "500"}, {"SHARE_TABLES", "1"}}, {"big"});
  if (!server.running()) {
    std::printf("server did not start\n");
    return 1;
  }
  auto c = server.Login("FFT1");  // AUTORDER 1: the first tag of a production bag is current
  if (!c) {
    std::printf("login failed\n");
    return 1;
  }
  // plain.dbf is big.dbf without its production bag: natural order. big.dbf opens with its
  // production bag and the order the driver makes current.
  std::error_code ec;
  fs::copy_file(server.data() / "big.dbf", server.data() / "plain.dbf", ec);
  auto plain = c->Request("O;plain;;TF;;;1;");
  auto indexed = c->Request("O;big;;TF;;;2;");
  if (!plain || plain->empty() || (*plain)[0] != '+' || !indexed || indexed->empty() ||
      (*indexed)[0] != '+') {
    std::printf("open failed: %s / %s\n", plain ? plain->substr(0, 40).c_str() : "(none)",
                indexed ? indexed->substr(0, 40).c_str() : "(none)");
    return 1;
  }
  const uint32_t plain_id = static_cast<uint32_t>(std::atoi(plain->c_str() + 1));
  const uint32_t index_id = static_cast<uint32_t>(std::atoi(indexed->c_str() + 1));
  if (wanted("natural"))
    std::printf("natural order, read-ahead 500: %12.0f records/s (target 300000)\n",
                Walk(*c, plain_id, seconds));
  if (!HasCurrentOrder(*indexed)) {
    std::printf(
        "index order and seeks: not measured (the open answer of big.dbf names no\n"
        "  current order)\n");
    return 0;
  }
  if (wanted("index"))
    std::printf("index order, read-ahead 500:   %12.0f records/s (target 100000)\n",
                Walk(*c, index_id, seconds));
  if (wanted("seek")) {
    uint64_t seeks = 0;
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
      std::string key = std::to_string(1 + (seeks * 7919) % 20000);
      std::string req = "e;" + std::to_string(index_id) + ";";
      req.push_back('\0');
      req.push_back(' ');
      req.push_back(static_cast<char>(key.size()));
      auto a = c->Request(req + key);
      if (!a || a->empty() || (*a)[0] != '+') {
        std::printf("seek failed: %s\n", a ? a->substr(0, 20).c_str() : "(none)");
        break;
      }
      ++seeks;
    }
    std::printf("seeks:                         %12.0f seeks/s (target 25000)\n",
                seeks / std::chrono::duration<double>(Clock::now() - start).count());
  }
  return 0;
}

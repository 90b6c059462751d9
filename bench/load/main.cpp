// bench_load: the load tool. Starts the server (rilodb-console of this build) on a free
// loopback port with a temporary data directory, runs the named workloads over 1, 4, 16 and 64
// connections, runs the same workloads in-process against the runtime (the local limit), and
// prints one line per workload and connection count: operations, operations per second, the
// p50 and p99 latency of one request, the local figure and remote/local. The first line, echo,
// is a bare loopback echo with the framing of a ping: the round trip no request can beat;
// echo_spin is the same with the busy wait of the client library on both sides.
//
// Usage: bench_load [--seconds S] [--conns 1,4,16,64] [--only name,name] [--set KEY=VALUE]...
//                   [--client-spin US] [--slices N] [--no-local] [--local-only] [--list]
// --client-spin sets the client connections' busy wait for an answer in microseconds (and that of
// both sides of echo_spin); 0 turns it off. The server's is --set RECV_SPIN_US=US.
// --local-only runs the in-process lines alone (no server traffic: a profile of this process
// then shows the drivers only). --slices N also prints the ops/s of each of N equal parts of
// every line (remote and local), which shows a rate that changes as the work accumulates.
// Figures are printed only; nothing is checked.
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server_tables_net/table_server.h"
#include "server/tables/tables_plugin.h"
#include "support/temp_dir.h"
#include "echo.h"
#include "workloads.h"

namespace {

using namespace rilo::bench;
namespace fs = std::filesystem;

struct Args {
  double seconds = 1.0;
  std::vector<int> conns = {1, 4, 16, 64};
  std::set<std::string> only;
  std::map<std::string, std::string> ini = {{"SHARE_TABLES", "1"}, {"USERS_MAX", "200"}};
  bool local = true;
  bool remote = true;
  int slices = 0;
  int client_spin_us = -1;  // -1: the client library's default
};

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

bool Parse(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    const bool has_value = i + 1 < argc;
    if (k == "--seconds" && has_value) {
      a->seconds = std::atof(argv[++i]);
    } else if (k == "--conns" && has_value) {
      a->conns.clear();
      for (const auto& c : SplitComma(argv[++i])) a->conns.push_back(std::atoi(c.c_str()));
    } else if (k == "--only" && has_value) {
      for (const auto& n : SplitComma(argv[++i])) a->only.insert(n);
    } else if (k == "--set" && has_value) {
      const std::string kv = argv[++i];
      const size_t eq = kv.find('=');
      if (eq == std::string::npos) return false;
      a->ini[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (k == "--client-spin" && has_value) {
      a->client_spin_us = std::atoi(argv[++i]);
    } else if (k == "--slices" && has_value) {
      a->slices = std::atoi(argv[++i]);
    } else if (k == "--no-local") {
      a->local = false;
    } else if (k == "--local-only") {
      a->remote = false;
    } else if (k == "--list") {
      for (const auto& w : Workloads()) std::printf("%s\n", w.name);
      std::exit(0);
    } else {
      return false;
    }
  }
  return a->seconds > 0 && !a->conns.empty() && (a->local || a->remote) && a->slices >= 0;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void PrintLine(const Workload& w, const RunResult& r, const RunResult* local) {
  std::printf("%-21s %5d %10llu %12.0f %9.1f %9.1f", w.name, r.connections,
              static_cast<unsigned long long>(r.operations), r.ops_per_second, r.p50_us, r.p99_us);
  if (local != nullptr && local->ops_per_second > 0)
    std::printf(" %12.0f %7.2f", local->ops_per_second, r.ops_per_second / local->ops_per_second);
  else
    std::printf(" %12s %7s", "-", "-");
  std::printf("  %s/s\n", w.unit);
  auto slices = [](const char* where, const RunResult& x) {
    if (x.slice_ops_per_second.empty()) return;
    std::printf("    %s by slice:", where);
    for (double v : x.slice_ops_per_second) std::printf(" %.0f", v);
    std::printf("\n");
  };
  slices("remote", r);
  if (local != nullptr) slices("local", *local);
  if (!r.error.empty()) std::printf("    remote: %s\n", r.error.c_str());
  if (local != nullptr && !local->error.empty()) std::printf("    local: %s\n", local->error.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!Parse(argc, argv, &args)) {
    std::fprintf(stderr,
                 "usage: bench_load [--seconds S] [--conns 1,4,16,64] [--only name,...] "
                 "[--set KEY=VALUE]... [--client-spin US] [--slices N] [--no-local] "
                 "[--local-only] [--list]\n");
    return 2;
  }
#ifdef NDEBUG
  const char* build = "optimised";
#else
  const char* build = "NOT optimised (figures are not representative)";
#endif
  std::string settings;
  for (const auto& [k, v] : args.ini) settings += " " + k + "=" + v;
  std::printf("bench_load: build %s, %.2f s per line, %u processors, load average %s\n", build,
              args.seconds, std::thread::hardware_concurrency(), LoadAverage().c_str());
  const uint32_t client_spin_us = args.client_spin_us >= 0 ? uint32_t(args.client_spin_us)
                                                           : rilo::client::Options{}.recv_spin_us;
  std::printf("server settings:%s; client spin %u us\n", settings.c_str(), client_spin_us);

  rilo::testing::TableServer server(args.ini, {});
  if (!server.running()) {
    std::printf("server did not start\n");
    return 1;
  }
  const fs::path fixtures = RILO_FIXTURE_DIR;
  if (!PrepareTables(fixtures, server.data())) {
    std::printf("cannot copy the fixture tables from %s\n", fixtures.c_str());
    return 1;
  }
  rilo::test::TempDir local_dir;
  if (args.local) {
    rilo::server::rilo_InstallTablesPlugins();
    if (!PrepareTables(fixtures, local_dir.path())) {
      std::printf("cannot copy the fixture tables for the local runs\n");
      return 1;
    }
  }
  rilo::client::Options options = server.Options();
  options.recv_spin_us = client_spin_us;
  EchoServer echo;
  EchoServer echo_spin(options.recv_spin_us);

  std::printf("%-21s %5s %10s %12s %9s %9s %12s %7s\n", "workload", "conns", "ops", "ops/s",
              "p50 us", "p99 us", "local ops/s", "rem/loc");
  for (const auto& w : Workloads()) {
    if (!args.only.empty() && args.only.count(w.name) == 0) continue;
    for (int n : args.conns) {
      RunResult remote;
      remote.connections = n;
      if (args.remote)
        remote = RunWorkload(
            [&](int i, int count) {
              if (w.kind == Kind::kEcho) return MakeEchoWorker(echo.port());
              if (w.kind == Kind::kEchoSpin)
                return MakeEchoWorker(echo_spin.port(), options.recv_spin_us);
              return MakeRemoteWorker(options, w, i, count);
            },
            n, args.seconds, args.slices);
      RunResult local;
      const bool with_local = args.local && w.kind != Kind::kPing && w.kind != Kind::kEcho &&
                              w.kind != Kind::kEchoSpin;
      if (with_local) {
        local = RunWorkload(
            [&](int i, int count) { return MakeLocalWorker(local_dir.path(), w, i, count); }, n,
            args.seconds, args.slices);
      }
      PrintLine(w, remote, with_local ? &local : nullptr);
    }
  }
  std::printf("load average after the run: %s\n", LoadAverage().c_str());
  return 0;
}

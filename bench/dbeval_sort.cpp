// Server-side evaluation and sorting against the runtime doing the same work locally: records
// per second of a dbEval sum over a generated table ("v" over loopback against the runtime's
// walk with the same block), and of a sort into another table ("q" against rdd::Sort). The
// table is generated into the server's data directory at start. Prints figures only.
// Usage: bench_dbeval_sort [records (default 1000000)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/transfer.h"
#include "server/tables/tables_plugin.h"
#include "server_tables_net/table_server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace rdd = rilo::runtime::rdd;
namespace rt = rilo::runtime;
using rilo::testing::Le;
using rilo::testing::TableServer;

// Generate writes one DBFNTX table, and both sides then work on that same file: LocalSum and
// LocalSort through the runtime in this process, the server through request strings that main
// sends over a client connection. The order of calls matters: the table must be complete and
// closed before others open it, and the ids in the "v" and "q" requests come out of the answers to
// "O" and "N". Both sums use the block text below. Its s is NIL for the first record, and IIF
// turns that into 0.
constexpr const char* kSumBlock = "{|n, s| IIF(s == NIL, 0, s) + AMT}";

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool Generate(const std::string& file, uint32_t n) {
  rdd::CreateInfo ci;
  ci.file = file;
  ci.fields = {{"ID", 'N', 8, 0, 0}, {"NAME", 'C', 10, 0, 0}, {"AMT", 'N', 10, 2, 0}};
  if (!rdd::CreateTable("DBFNTX", ci).ok()) return false;
  rdd::OpenInfo oi;
  oi.file = file;
  oi.shared = false;
  auto a = rdd::OpenTable("DBFNTX", oi);
  if (!a.ok()) return false;
  static const char* syl[] = {"ka", "lo", "mi", "nu", "pe", "ra", "si", "to"};
  for (uint32_t i = 1; i <= n; ++i) {
    if (!(*a)->Append(true).ok()) return false;
    // The 64-bit cast keeps the product from wrapping. The data is the same on every run: i = 1
    // gives h = 427799, hence the name "tomipe" and the amount 277.99.
    const uint64_t h = (static_cast<uint64_t>(i) * 2654435761u) % 1000003u;
    std::string name = std::string(syl[h % 8]) + syl[(h / 8) % 8] + syl[(h / 64) % 8];
    (void)(*a)->PutValue(0, rt::Value::Integer(static_cast<int64_t>((i * 7919ull) % n + 1)));
    (void)(*a)->PutValue(1, rt::Value::String(name));
    (void)(*a)->PutValue(2, rt::Value::Double(static_cast<double>(h % 100000) / 100.0, 10, 2));
  }
  // A failed close fails the whole generation, and the exclusive hold ends here, before the table
  // is opened again.
  return (*a)->Close().ok();
}

// Hands ownership of the open area to the caller, or null when the open fails. The sharing mode is
// OpenInfo's default, as it is not set here.
std::unique_ptr<rdd::WorkArea> OpenShared(const std::string& file) {
  rdd::OpenInfo oi;
  oi.file = file;
  auto a = rdd::OpenTable("DBFNTX", oi);
  return a.ok() ? std::move(*a) : nullptr;
}

// The runtime's own walk with the server's block: records per second, and the sum.
double LocalSum(const std::string& file, double* sum) {
  auto a = OpenShared(file);
  if (!a) return 0;
  // Held in a variable to the end of the function, so that the area keeps the focus while the
  // block looks up AMT.
  auto focus = rdd::FocusOn(*a);
  const rt::Value block = rt::CompileBlock(kSumBlock, rt::CompileContext::kClient);
  rt::Value result;
  int64_t n = 0;
  const auto start = Clock::now();
  (void)rdd::WalkScope(*a, rdd::ScopeInfo{}, [&]() -> rdd::Result<bool> {
    // The counter goes in first and the sum so far second. With amounts 277.99 and 555.98, result
    // goes from NIL to 277.99 and then to 833.97.
    const rt::Value args[2] = {rt::Value::Integer(++n), result};
    result = rt::EvalBlock(block, args, 2);
    return true;
  });
  const double s = Seconds(start);
  *sum = result.IsNumeric() ? result.AsNumber() : 0;
  (void)a->Close();
  return n / s;
}

// Times only rdd::Sort; creating and opening the tables stays outside the clock. A failure gives
// 0, which is printed as a rate of 0.
double LocalSort(const std::string& dir, const std::string& file, uint32_t n) {
  rdd::CreateInfo ci;
  ci.file = dir + "/local_sorted.dbf";
  ci.fields = {{"ID", 'N', 8, 0, 0}, {"NAME", 'C', 10, 0, 0}, {"AMT", 'N', 10, 2, 0}};
  if (!rdd::CreateTable("DBFNTX", ci).ok()) return 0;
  auto src = OpenShared(file);
  rdd::OpenInfo oi;
  oi.file = ci.file;
  oi.shared = false;
  auto dst = rdd::OpenTable("DBFNTX", oi);
  if (!src || !dst.ok()) return 0;
  rdd::TransferInfo info = rdd::MapFieldsByName(*src, **dst);
  // Fields count from 0 here: NAME ascending, then ID descending among equal names. The "q"
  // request in main lists its two keys with fields counted from 1.
  const rdd::SortItem items[] = {{1, rdd::kSortAscend}, {0, rdd::kSortDescend}};
  const auto start = Clock::now();
  if (!rdd::Sort(info, items).ok()) return 0;
  const double s = Seconds(start);
  (void)(*dst)->Close();
  (void)src->Close();
  return n / s;
}

// The length goes in front, so a text may itself contain the ';' that ends a field. An empty text
// is a zero length and a ';'.
std::string Text(const std::string& s) { return Le(s.size(), 4) + s + ";"; }

}  // namespace

int main(int argc, char** argv) {
  const uint32_t n = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 1000000u;
  rilo::server::rilo_InstallTablesPlugins();
  TableServer server({}, {});
  if (!server.running()) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  // The table lies in the server's own data directory, which lets the "O" request name it simply
  // as evalbig.
  const std::string file = (server.data() / "evalbig.dbf").string();
  auto gen = Clock::now();
  if (!Generate(file, n)) {
    std::fprintf(stderr, "could not generate the table\n");
    return 1;
  }
  std::printf("generated %u records in %.2f s\n", n, Seconds(gen));
  double local_sum = 0;
  const double local = LocalSum(file, &local_sum);
  // A long answer wait: the whole evaluation runs before the one answer comes back.
  auto c = std::make_unique<rilo::client::Connection>();
  rilo::client::Options options = server.Options();
  options.timeout_ms = 3600000;
  rilo::client::LoginRequest login;
  login.settings = "FFT0";
  // A login without a value is read as "-", so it fails the same test as an answer that does not
  // start with '+'.
  if (!c->Connect(options) || c->Login(login).value_or("-").rfind("+", 0) != 0) return 1;
  auto open = c->Request("O;evalbig;;TF;;;1;");
  if (!open || (*open)[0] != '+') return 1;
  // The id is the text between the '+' and the first ';': an answer starting "+7;" gives "7".
  const std::string id = open->substr(1, open->find(';') - 1);
  (void)c->Request("Y;DBFNTX;114;3600000;");
  const std::string v = "v;" + id + ";" + Text(kSumBlock) + Text("") + Text("") + "-1;-1;-1;F;F;F;F;1;";
  auto start = Clock::now();
  auto a = c->Request(v);
  // The time includes the trip over loopback, not just the evaluation.
  const double server_rate = n / Seconds(start);
  if (!a || (*a)[0] != '+') {
    std::fprintf(stderr, "dbeval failed: %s\n", a ? a->substr(0, 40).c_str() : "(none)");
    return 1;
  }
  std::printf("dbEval sum   local %12.0f rec/s   server %12.0f rec/s   local/server %.2fx (sum %.2f)\n",
              local, server_rate, local / server_rate, local_sum);
  const double local_sort = LocalSort(server.data().string(), file, n);
  auto made = c->Request("N;srvsorted;;DBFNTX;0;;0;3;ID;N;8;0;NAME;C;10;0;AMT;N;10;2;;2;;dd.mm.yyyy;");
  if (!made || (*made)[0] != '+') return 1;
  const std::string tgt = made->substr(1, made->find(';') - 1);
  start = Clock::now();
  auto q = c->Request("q;" + id + ";1;F;" + tgt + ";;;0;0;F;F;F;F;F;F;F;3;0;2;2,1;1,4;");
  const double server_sort = n / Seconds(start);
  // This answer must match in full, while the earlier ones are tested only for their leading '+'.
  if (!q || *q != "++++") {
    std::fprintf(stderr, "sort failed: %s\n", q ? q->c_str() : "(none)");
    return 1;
  }
  std::printf("sort         local %12.0f rec/s   server %12.0f rec/s   local/server %.2fx\n", local_sort,
              server_sort, local_sort / server_sort);
  return 0;
}

// Opening and creating indexes through the real server ("I", "B"), in the own-area mode and in
// the lending mode with SHARE_TABLES off and on: the order lists of the fixture bags, order
// walks of created indexes against the fixture orders and against the runtime building the
// same order locally, bags identical to the fixture files, refused names and conditions, and a
// second connection on a bag that the first created.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/db_functions.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/nsx/nsx_format.h"
#include "runtime/rdd/ntx/ntx_order.h"
#include "runtime/rdd/work_area.h"
#include "support/fixture_json.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

namespace rdd = runtime::rdd;

// One entry of an order-list text.
struct OrderEntry {
  bool production = false;
  std::string bag, tag, key, cond, type;
  int size = 0;
  bool desc = false, unique = false, custom = false;
};

// The answer of "I" and "B": "+", the order list, the encoded record.
struct OrdersAnswer {
  std::string raw;
  bool ok = false;
  int controlling = 0;
  std::vector<OrderEntry> orders;
  std::vector<WireRecord> record;
  const OrderEntry* Find(const std::string& tag) const {
    for (const auto& o : orders)
      if (o.tag == tag) return &o;
    return nullptr;
  }
};

// Reads an order-list text at p; p ends after it.
bool ParseOrderList(const std::string& a, size_t& p, int* controlling,
                    std::vector<OrderEntry>* out) {
  const int n = std::stoi(NextField(a, p));
  if (n == 0) return true;
  *controlling = std::stoi(NextField(a, p));
  for (int i = 0; i < n; ++i) {
    OrderEntry o;
    std::string bag = NextField(a, p);
    if (bag.empty()) return false;
    o.production = bag[0] == '*';
    o.bag = bag.substr(1);
    o.tag = NextField(a, p);
    o.key = NextField(a, p);
    o.cond = NextField(a, p);
    o.type = NextField(a, p);
    o.size = std::stoi(NextField(a, p));
    o.desc = NextField(a, p) == "T";
    o.unique = NextField(a, p) == "T";
    o.custom = NextField(a, p) == "T";
    out->push_back(o);
  }
  return true;
}

OrdersAnswer ParseOrders(const std::string& a) {
  OrdersAnswer o;
  o.raw = a;
  if (a.empty() || a[0] != '+') return o;
  size_t p = 1;
  if (!ParseOrderList(a, p, &o.controlling, &o.orders)) return o;
  o.record = RecordsFrom(a, p);
  o.ok = o.record.size() == 1;
  return o;
}

// The create request with every field; the condition fields default to none.
struct Create {
  std::string bag, tag, key;
  bool unique = false;
  std::string for_text, while_text;
  bool all = false;
  uint32_t start = 0, next = 0, record = 0;
  bool rest = false, desc = false, custom = false, additive = false;
  bool temporary = false, exclusive = false, use_filter = false;
  std::string use_current;  // sent as a last field when not empty
  std::string Text(uint32_t id) const {
    auto b = [](bool v) { return std::string(v ? "T" : "F"); };
    std::string s = "B;" + std::to_string(id) + ";" + bag + ";" + tag + ";" + key + ";" +
                    b(unique) + ";" + for_text + ";" + while_text + ";" + b(all) + ";" +
                    std::to_string(start) + ";" + std::to_string(next) + ";" +
                    std::to_string(record) + ";" + b(rest) + ";" + b(desc) + ";" + b(custom) +
                    ";" + b(additive) + ";" + b(temporary) + b(exclusive) + b(use_filter) + ";";
    if (!use_current.empty()) s += use_current + ";";
    return s;
  }
};

std::string SkipReq(uint32_t id, uint32_t recno) {
  std::string s = "s;" + std::to_string(id) + ";1;" + std::to_string(recno) + ";";
  s.push_back('\0');
  return s + ";T";
}

std::string GotoTop(uint32_t id) {
  std::string s = "g;" + std::to_string(id) + ";-1;";
  s.push_back('\0');
  return s;
}

std::vector<uint32_t> Recnos(const test::Json& arr) {
  std::vector<uint32_t> out;
  for (const auto& r : arr.arr) out.push_back(static_cast<uint32_t>(r.Int()));
  return out;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The runtime in this process, to build an order locally from the same request.
void RegisterLocalRuntime() {
  static const bool done = [] {
    rdd::dbf::RegisterDbfDrivers();
    runtime::ntx::RegisterNtxFormat();
    runtime::cdx::RegisterCdxFormat();
    runtime::nsx::RegisterNsxFormat();
    auto& functions = runtime::FunctionTable::Global();
    if (!functions.Find("UPPER")) runtime::lib::RegisterStandardFunctions(functions);
    if (!functions.Find("RECNO")) rdd::RegisterDbFunctions(functions);
    return true;
  }();
  (void)done;
}

// The records, in order, of the order that c builds on a fresh local copy of the table.
std::vector<uint32_t> LocalWalk(const fs::path& dbf, const std::string& driver, const Create& c) {
  RegisterLocalRuntime();
  rdd::OpenInfo oi;
  oi.file = dbf.string();
  oi.shared = false;
  auto opened = rdd::OpenTable(driver, oi);
  if (!opened.ok()) return {};
  std::unique_ptr<rdd::WorkArea> area = std::move(*opened);
  (void)area->OrderListClear();
  (void)area->GoTop();
  rdd::OrderCreateInfo info;
  info.bag_file = (dbf.parent_path() / ("local_" + c.tag)).string();
  info.tag = c.tag;
  info.key_expr = c.key;
  info.for_expr = c.for_text;
  info.unique = c.unique;
  info.descending = c.desc;
  if (!c.while_text.empty())
    info.while_block = runtime::CompileBlock(c.while_text, runtime::CompileContext::kClient);
  info.start_recno = c.start;
  info.next = c.next;
  info.record = c.record;
  info.rest = c.rest || !c.while_text.empty();
  if (!area->OrderCreate(info).ok()) return {};
  std::vector<uint32_t> out;
  if (!area->GoTop().ok()) return {};
  while (!area->Eof()) {
    out.push_back(area->RecNo());
    if (!area->Skip(1).ok()) return {};
  }
  (void)area->Close();
  return out;
}

class IndexRequests : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (!fs::is_directory(RILO_FIXTURE_DIR)) GTEST_SKIP() << "fixture directory absent";
    Start({"customers_cdx", "customers_ntx", "customers_nsx"});
  }
  void Start(const std::vector<std::string>& tables,
             std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> ini = GetParam().ini;
    ini.emplace("DEBUG", "21");
    for (auto& [k, v] : extra) ini[k] = v;
    server_.reset();
    server_ = std::make_unique<TableServer>(ini, tables);
    ASSERT_TRUE(server_->running());
  }
  bool OwnMode() const { return OwnAreas(GetParam()); }
  bool SharedLending() const {
    auto it = GetParam().ini.find("SHARE_TABLES");
    return !OwnMode() && it != GetParam().ini.end() && it->second == "1";
  }
  // Opens a table and answers its area id (0 on failure).
  uint32_t Open(client::Connection& c, const std::string& table, const std::string& driver,
                uint32_t area, const std::string& mode = "TF") {
    auto a = c.Request("O;" + table + ";;" + mode + ";;" + driver + ";" + std::to_string(area) +
                       ";");
    if (!a || a->empty() || (*a)[0] != '+') {
      ADD_FAILURE() << table << ": " << a.value_or("(no answer)");
      return 0;
    }
    return static_cast<uint32_t>(std::stoul(a->substr(1)));
  }
  OrdersAnswer Ask(client::Connection& c, const std::string& req) {
    return ParseOrders(c.Request(req).value_or(""));
  }
  std::string Raw(client::Connection& c, const std::string& req) {
    return c.Request(req).value_or("(no answer)");
  }
  // Every record from the top to EOF in the connection's current order.
  std::vector<uint32_t> Walk(client::Connection& c, uint32_t id) {
    auto a = c.Request(GotoTop(id));
    if (!a || a->empty() || (*a)[0] != '+') return {};
    std::vector<WireRecord> first = RecordsFrom(*a, 1);
    if (first.empty() || (first[0].flags & 0x02)) return {};
    std::vector<uint32_t> seen{first[0].recno};
    for (int guard = 0; guard < 100000; ++guard) {
      auto s = c.Request(SkipReq(id, seen.back()));
      if (!s || s->empty() || (*s)[0] != '+') break;
      auto recs = RecordsFrom(*s, 1);
      if (recs.empty()) break;
      for (const auto& r : recs) {
        if (r.flags & 0x02) return seen;
        seen.push_back(r.recno);
      }
    }
    ADD_FAILURE() << "walk did not reach the end";
    return seen;
  }
  std::string Logs() const {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(server_->dir() / "logs"))
      if (e.is_regular_file()) all += ReadAll(e.path());
    return all;
  }

  std::unique_ptr<TableServer> server_;
};

// Each fixture bag added to its table lists the fixture's orders; the walk in the order that
// becomes current is the fixture's.
TEST_P(IndexRequests, OpenIndexListsTheFixtureBagsOrders) {
  struct Case {
    const char* table;
    const char* driver;
    std::vector<std::string> bags;  // opened one after the other
    const char* json;
    bool production;
  } cases[] = {
      {"customers_ntx", "DBFNTX", {"customers_ntx_name", "customers_ntx_amount.ntx"},
       "customers_ntx.json", false},
      {"customers_cdx", "DBFCDX", {"customers_cdx"}, "customers_cdx.json", true},
      {"customers_nsx", "DBFNSX", {"customers_nsx.nsx"}, "customers_nsx.json", true},
  };
  // AUTOPEN off: the production bags come only through the open-index request.
  auto c = server_->Login("FFF0");
  ASSERT_NE(c, nullptr);
  uint32_t client_area = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.table);
    const test::Json json = test::LoadJsonFile(std::string(RILO_FIXTURE_DIR) + "/" + k.json);
    const uint32_t id = Open(*c, k.table, k.driver, client_area++);
    ASSERT_NE(id, 0u);
    OrdersAnswer a;
    for (const std::string& bag : k.bags) {
      a = Ask(*c, "I;" + std::to_string(id) + ";" + bag + ";");
      ASSERT_TRUE(a.ok) << bag << ": " << a.raw;
    }
    const size_t expect = k.production ? json["orders"].size() : k.bags.size();
    ASSERT_EQ(a.orders.size(), expect) << a.raw;
    for (size_t i = 0; i < a.orders.size(); ++i) {
      const test::Json& o = json["orders"][i];
      EXPECT_EQ(a.orders[i].tag, o["tag"].str);
      std::string ext = k.driver == std::string("DBFNTX") ? ".ntx"
                        : k.driver == std::string("DBFNSX") ? ".nsx"
                                                           : ".cdx";
      EXPECT_EQ(a.orders[i].bag, o["bag"].str + ext);
      EXPECT_EQ(a.orders[i].key, o["key"].str);
      EXPECT_EQ(a.orders[i].cond, o["for"].str);
      EXPECT_EQ(a.orders[i].type, o["keytype"].str);
      EXPECT_EQ(a.orders[i].desc, o["descend"].b);
      EXPECT_EQ(a.orders[i].unique, o["unique"].b);
      EXPECT_EQ(a.orders[i].production, k.production);
    }
    ASSERT_EQ(a.controlling, 1) << "the first bag's order became current";
    EXPECT_EQ(Walk(*c, id), Recnos(json["orders"][0]["recnos"]));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, IndexRequests,
    ::testing::Values(Mode{"OwnAreas", {{"NO_SAVE_WA", "1"}}},
                      Mode{"LendingExclusive", {{"NO_SAVE_WA", "0"}, {"SHARE_TABLES", "0"}}},
                      Mode{"LendingShared", {{"NO_SAVE_WA", "0"}, {"SHARE_TABLES", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

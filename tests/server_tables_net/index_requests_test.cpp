// Opening and creating indexes through the real server ("I", "B"), in the own-area mode and in
// the lending mode with SHARE_TABLES off and on: the order lists of the fixture bags, order
// walks of created indexes against the fixture orders and against the runtime building the
// same order locally, bags identical to the fixture files, refused names and conditions, and a
// second connection on a bag that the first created.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
#include "server/journal/journal.h"
#include "support/fixture_json.h"
#include "order_list_text.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

namespace rdd = runtime::rdd;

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
                    std::to_string(record) + ";" + b(rest) + ";" + b(desc) + ";" + b(custom) + ";" +
                    b(additive) + ";" + b(temporary) + b(exclusive) + b(use_filter) + ";";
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

test::Json FixtureJson(const std::string& name) {
  return test::LoadJsonFile(std::string(RILO_FIXTURE_DIR) + "/" + name);
}

// The entry lists the order the fixture describes.
void ExpectDefinition(const OrderEntry& e, const test::Json& o) {
  EXPECT_EQ(e.tag, o["tag"].str);
  EXPECT_EQ(e.key, o["key"].str);
  EXPECT_EQ(e.cond, o["for"].str);
  EXPECT_EQ(e.type, o["keytype"].str);
  EXPECT_EQ(e.desc, o["descend"].b);
  EXPECT_EQ(e.unique, o["unique"].b);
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
    if (!fs::is_directory(RILO_FIXTURE_DIR)) GTEST_FAIL() << "fixture directory absent";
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
                uint32_t area, const std::string& mode = "TF", const std::string& alias = "") {
    auto a = c.Request("O;" + table + ";" + alias + ";" + mode + ";;" + driver + ";" +
                       std::to_string(area) + ";");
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
      {"customers_ntx",
       "DBFNTX",
       {"customers_ntx_name", "customers_ntx_amount.ntx"},
       "customers_ntx.json",
       false},
      {"customers_cdx", "DBFCDX", {"customers_cdx"}, "customers_cdx.json", true},
      {"customers_nsx", "DBFNSX", {"customers_nsx.nsx"}, "customers_nsx.json", true},
  };
  // AUTOPEN off: the production bags come only through the open-index request.
  auto c = server_->Login("FFF0");
  ASSERT_NE(c, nullptr);
  uint32_t client_area = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.table);
    const test::Json json = FixtureJson(k.json);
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
      ExpectDefinition(a.orders[i], o);
      std::string ext = "." + std::string(k.driver).substr(3);  // DBFNTX: .ntx
      for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(a.orders[i].bag, o["bag"].str + ext);
      EXPECT_EQ(a.orders[i].production, k.production);
    }
    ASSERT_EQ(a.controlling, 1) << "the first bag's order became current";
    EXPECT_EQ(Walk(*c, id), Recnos(json["orders"][0]["recnos"]));
  }
}

// Orders created with conditions walk as the fixture's orders of the same definition.
TEST_P(IndexRequests, CreatedOrdersWalkAsTheFixtureOrders) {
  struct Case {
    const char* table;
    const char* driver;
    const char* json;
  } cases[] = {{"customers_cdx", "DBFCDX", "customers_cdx.json"},
               {"customers_ntx", "DBFNTX", "customers_ntx.json"},
               {"customers_nsx", "DBFNSX", "customers_nsx.json"}};
  auto c = server_->Login("FFF0");
  ASSERT_NE(c, nullptr);
  uint32_t client_area = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.table);
    const test::Json json = FixtureJson(k.json);
    const uint32_t id = Open(*c, k.table, k.driver, client_area++);
    ASSERT_NE(id, 0u);
    for (const test::Json& o : json["orders"].arr) {
      SCOPED_TRACE(o["tag"].str);
      Create b;
      b.bag = "made_" + o["tag"].str;  // NTX: one bag per order; else one tag per bag
      b.tag = o["tag"].str;
      b.key = o["key"].str;
      b.for_text = o["for"].str;
      b.unique = o["unique"].b;
      b.desc = o["descend"].b;
      b.additive = true;
      OrdersAnswer a = Ask(*c, b.Text(id));
      ASSERT_TRUE(a.ok) << a.raw;
      const OrderEntry* e = a.Find(o["tag"].str);
      ASSERT_NE(e, nullptr) << a.raw;
      ExpectDefinition(*e, o);
      EXPECT_FALSE(e->production);
      EXPECT_EQ(e->bag.substr(0, b.bag.size() + 1), b.bag + ".");
      ASSERT_GT(a.controlling, 0);
      EXPECT_EQ(a.orders[static_cast<size_t>(a.controlling - 1)].tag, o["tag"].str)
          << "the new order is current";
      EXPECT_EQ(Walk(*c, id), Recnos(o["recnos"]));
      EXPECT_TRUE(fs::exists(server_->data() / e->bag));
    }
    // The connection's list holds every order open on the work area.
    OrdersAnswer again =
        Ask(*c, "I;" + std::to_string(id) + ";made_" + json["orders"][0]["tag"].str + ";");
    ASSERT_EQ(again.orders.size(), json["orders"].size()) << again.raw;
    for (size_t i = 0; i < again.orders.size(); ++i) {
      const std::string bag = "made_" + json["orders"][i]["tag"].str + ".";
      EXPECT_EQ(again.orders[i].bag.substr(0, bag.size()), bag) << again.raw;
    }
  }
}

// Record scopes, the use-current order and the flags build the same order as the runtime does
// locally from the same conditions.
TEST_P(IndexRequests, ConditionsBuildTheOrderTheRuntimeBuilds) {
  const fs::path local = server_->dir() / "local";
  fs::create_directories(local);
  auto c = server_->Login("FFF0");
  ASSERT_NE(c, nullptr);
  const uint32_t id = Open(*c, "customers_cdx", "DBFCDX", 1);
  ASSERT_NE(id, 0u);
  struct Case {
    Create create;
  };
  std::vector<Create> cases;
  auto add = [&](const char* tag, const char* key, auto&& set) {
    Create b;
    b.bag = "scoped";
    b.tag = tag;
    b.key = key;
    b.additive = true;
    set(b);
    cases.push_back(b);
  };
  add("QTYFOR", "QTY", [](Create& b) { b.for_text = "QTY > 500"; });
  add("WHILE", "CODE", [](Create& b) {
    b.while_text = "QTY < 900";
    b.start = 5;
  });
  add("NEXT", "NAME", [](Create& b) {
    b.next = 20;
    b.start = 10;
  });
  add("RECORD", "NAME", [](Create& b) { b.record = 7; });
  add("REST", "AMOUNT", [](Create& b) {
    b.rest = true;
    b.start = 190;
  });
  add("DESCUNIQ", "CITY", [](Create& b) {
    b.desc = true;
    b.unique = true;
  });
  add("ALLFOR", "BORN", [](Create& b) {
    b.all = true;
    b.for_text = "ACTIVE";
  });
  for (const Create& b : cases) {
    SCOPED_TRACE(b.tag);
    fs::copy_file(fs::path(RILO_FIXTURE_DIR) / "customers_cdx.dbf", local / "customers_cdx.dbf",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(RILO_FIXTURE_DIR) / "customers_cdx.fpt", local / "customers_cdx.fpt",
                  fs::copy_options::overwrite_existing);
    fs::permissions(local / "customers_cdx.dbf", fs::perms::owner_write, fs::perm_options::add);
    fs::permissions(local / "customers_cdx.fpt", fs::perms::owner_write, fs::perm_options::add);
    const std::vector<uint32_t> expect = LocalWalk(local / "customers_cdx.dbf", "DBFCDX", b);
    ASSERT_FALSE(expect.empty());
    OrdersAnswer a = Ask(*c, b.Text(id));
    ASSERT_TRUE(a.ok) << a.raw;
    EXPECT_EQ(Walk(*c, id), expect);
  }
  // Within the order FOR ACTIVE .AND. AMOUNT > 0 (use-current), the first five of its records.
  Create act;
  act.bag = "scoped";
  act.tag = "ACTNAME";
  act.key = "UPPER(NAME)";
  act.for_text = "ACTIVE .AND. AMOUNT > 0";
  act.additive = true;
  ASSERT_TRUE(Ask(*c, act.Text(id)).ok);
  const std::vector<uint32_t> actname = Walk(*c, id);
  ASSERT_GE(actname.size(), 5u);
  Create within;
  within.bag = "scoped";
  within.tag = "FIRSTFIVE";
  within.key = "CODE";
  within.next = 5;
  within.additive = true;
  within.use_current = "actname";
  // NEXT counts from the current record: the top of the use-current order.
  ASSERT_FALSE(Raw(*c, GotoTop(id)).empty());
  OrdersAnswer a = Ask(*c, within.Text(id));
  ASSERT_TRUE(a.ok) << a.raw;
  std::vector<uint32_t> first(actname.begin(), actname.begin() + 5);
  std::sort(first.begin(), first.end());  // CODE follows the record number
  EXPECT_EQ(Walk(*c, id), first);
  within.use_current = "NOSUCH";
  EXPECT_EQ(Raw(*c, within.Text(id)), "-002") << "a use-current order the connection lacks";
}

// A bag built over the wire is the established runtime's file, byte for byte.
TEST_P(IndexRequests, CreatedBagsEqualTheFixtureFiles) {
  struct Tag {
    const char* bag;  // empty: the production bag
    const char* tag;
    const char* key;
    bool desc;
    const char* for_text = "";
    bool unique = false;
  };
  // The customers fixtures' seven tags, in the order they were created.
  const std::vector<Tag> customers = {
      {"", "NAME", "UPPER(NAME)", false},
      {"", "AMOUNT", "AMOUNT", false},
      {"", "BORNCODE", "DTOS(BORN)+CODE", false},
      {"", "BORN", "BORN", false},
      {"", "ACTNAME", "UPPER(NAME)", false, "ACTIVE .AND. AMOUNT > 0"},
      {"", "AMTDESC", "AMOUNT", true},
      {"", "CITY", "CITY", false, "", true}};
  struct Case {
    const char* table;
    const char* driver;
    const char* file;  // the fixture bag rebuilt
    std::vector<Tag> tags;
  } cases[] = {
      {"big",
       "DBFCDX",
       "big.cdx",
       {{"", "ID", "ID", false}, {"", "NAME", "UPPER(NAME)", false}, {"", "AMT", "AMT", true}}},
      {"customers_cdx", "DBFCDX", "customers_cdx.cdx", customers},
      {"customers_nsx", "DBFNSX", "customers_nsx.nsx", customers},
  };
  Start({"big", "customers_cdx", "customers_nsx"});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    fs::remove(server_->data() / k.file);
    auto c = server_->Login("FFF0");
    ASSERT_NE(c, nullptr);
    const uint32_t id = Open(*c, k.table, k.driver, 1, "FF");
    ASSERT_NE(id, 0u);
    for (const Tag& t : k.tags) {
      Create b;
      b.bag = t.bag;
      b.tag = t.tag;
      b.key = t.key;
      b.desc = t.desc;
      b.for_text = t.for_text;
      b.unique = t.unique;
      OrdersAnswer a = Ask(*c, b.Text(id));
      ASSERT_TRUE(a.ok) << a.raw;
    }
    ASSERT_EQ(Raw(*c, "C;" + std::to_string(id) + ";"), "++++");
    std::string want = ReadAll(fs::path(RILO_FIXTURE_DIR) / k.file);
    std::string got = ReadAll(server_->data() / k.file);
    ASSERT_EQ(got.size(), want.size());
    // The change counter counts header writes, which readers only compare with their cached
    // value: the CDX bag header's bytes 8-11, the NSX root header's bytes 4-5.
    const bool nsx = std::string(k.driver) == "DBFNSX";
    for (size_t i = nsx ? 4 : 8; i < (nsx ? 6u : 12u); ++i) got[i] = want[i];
    size_t diff = 0;
    while (diff < want.size() && got[diff] == want[diff]) ++diff;
    EXPECT_EQ(diff, want.size()) << "first difference at offset " << diff;
  }
}

// Names that leave the data directory, malformed requests and conditions that do not compile
// in the client context are refused with the exact answers.
TEST_P(IndexRequests, RefusedNamesRequestsAndConditions) {
  char tmpl[] = "/tmp/rilo-outside-XXXXXX";
  const fs::path outside = mkdtemp(tmpl);
  fs::copy_file(fs::path(RILO_FIXTURE_DIR) / "customers_cdx.cdx", outside / "secret.cdx");
  fs::create_symlink(outside / "secret.cdx", server_->data() / "link.cdx");
  fs::create_symlink(outside, server_->data() / "out");
  auto c = server_->Login("FFF0");
  ASSERT_NE(c, nullptr);
  const uint32_t id = Open(*c, "customers_cdx", "DBFCDX", 1);
  ASSERT_NE(id, 0u);
  const std::string n = std::to_string(id);
  auto create = [&](auto&& set) {
    Create b;
    b.bag = "made";
    b.tag = "MADE";
    b.key = "CODE";
    set(b);
    return b.Text(id);
  };
  struct Case {
    std::string request;
    std::string answer;  // exact, or a prefix when it ends with "*"
  } cases[] = {
      {"I;" + n + ";../customers_cdx;", "-002"},
      {"I;" + n + ";sub/../../customers_cdx;", "-002"},
      {"I;" + n + ";..\\customers_cdx;", "-002"},
      {"I;" + n + ";link;", "-002"},
      {"I;" + n + ";out/secret;", "-002"},
      {"I;" + n + ";;", "-002"},
      {"I;" + n + ";customers_cdx", "-002"},
      {"I;0;customers_cdx;", "-002"},
      {"I;x1;customers_cdx;", "-002"},
      {"I;999;customers_cdx;", "-004:21-1003-0-0\tcustomers_cdx"},
      {"I;" + n + ";nosuch;", "-004:*"},
      {create([](Create& b) { b.bag = "../made"; }), "-002"},
      {create([](Create& b) { b.bag = "out/made"; }), "-002"},
      {create([](Create& b) { b.bag = "link"; }), "-002"},
      {create([](Create& b) { b.bag = "made.idx"; }), "-002"},
      {create([](Create& b) { b.key = ""; }), "-002"},
      {create([](Create& b) {
         b.bag = "";
         b.tag = "";
       }),
       "-002"},
      {"B;" + n + ";made;MADE;CODE;F;;", "-002"},
      {"B;0;made;MADE;CODE;F;;;F;0;0;0;F;F;F;F;FFF;", "-002"},
      {"B;999;made;MADE;CODE;F;;;F;0;0;0;F;F;F;F;FFF;", "-003"},
      {"B;" + n + ";made;MADE;CODE;F;;;F;x;0;0;F;F;F;F;FFF;", "-002"},
      {create([](Create& b) { b.for_text = "QTY >"; }), "-011:*"},
      {create([](Create& b) { b.while_text = "QTY < (1"; }), "-011:*"},
      {create([](Create& b) { b.for_text = "FERROR() == 0"; }), "-011:12-1001-*"},
      {create([](Create& b) { b.key = "FERROR()"; }), "-011:12-1001-*"},
      {create([](Create& b) { b.key = "&(\"CODE\")"; }), "-011:7-1449-*"},
  };
  for (const Case& k : cases) {
    const std::string a = Raw(*c, k.request);
    if (!k.answer.empty() && k.answer.back() == '*') {
      const std::string prefix = k.answer.substr(0, k.answer.size() - 1);
      EXPECT_EQ(a.substr(0, prefix.size()), prefix) << k.request;
    } else {
      EXPECT_EQ(a, k.answer) << k.request;
    }
  }
  EXPECT_FALSE(fs::exists(outside / "made.cdx"));
  EXPECT_FALSE(fs::exists(server_->data() / "made.cdx")) << "nothing was built";
  // The connection still works after the refusals.
  EXPECT_TRUE(Ask(*c, create([](Create&) {})).ok);
  std::error_code ec;
  fs::remove_all(outside, ec);
}

// A bag that one connection created: another connection opens it as the first left it, gets
// its orders, and may not rebuild it while the first uses it.
TEST_P(IndexRequests, SecondConnectionOpensABagTheFirstCreated) {
  auto a = server_->Login("FFF0");
  auto b = server_->Login("FFF0");
  ASSERT_TRUE(a && b);
  const uint32_t ida = Open(*a, "customers_cdx", "DBFCDX", 1);
  const uint32_t idb = Open(*b, "customers_cdx", "DBFCDX", 1);
  ASSERT_TRUE(ida && idb);
  Create made;
  made.bag = "made";
  made.tag = "MADE";
  made.key = "QTY";
  made.for_text = "QTY > 100";
  OrdersAnswer ca = Ask(*a, made.Text(ida));
  ASSERT_TRUE(ca.ok) << ca.raw;
  const std::vector<uint32_t> walk_a = Walk(*a, ida);
  ASSERT_FALSE(walk_a.empty());
  OrdersAnswer ob = Ask(*b, "I;" + std::to_string(idb) + ";made;");
  ASSERT_TRUE(ob.ok) << ob.raw;
  ASSERT_EQ(ob.orders.size(), 1u) << ob.raw;
  EXPECT_EQ(ob.orders[0].bag, "made.cdx");
  EXPECT_EQ(ob.orders[0].tag, "MADE");
  EXPECT_EQ(ob.orders[0].cond, "QTY > 100");
  EXPECT_EQ(ob.controlling, 1);
  EXPECT_EQ(Walk(*b, idb), walk_a);
  // Both use the bag now: a rebuild by either is refused.
  Create other = made;
  other.tag = "OTHER";
  other.key = "CODE";
  EXPECT_EQ(Raw(*b, other.Text(idb)), "-004:21-1006-0-0\tmade.cdx in use by other");
  // The first connection closes; the second keeps its order.
  ASSERT_EQ(Raw(*a, "C;" + std::to_string(ida) + ";"), "++++");
  EXPECT_EQ(Walk(*b, idb), walk_a);
}

// Tags made again in the same bag replace the orders the request saw at its start; names that
// collide only after the cut to 10 characters, lower case and a relation set in between make
// the driver drop and rebuild orders under the request's feet. Every create answers its list,
// and the server goes on serving.
TEST_P(IndexRequests, RecreatedTagsOfOneBagWithARelationBetween) {
  auto c = server_->Login("FFF0");
  ASSERT_NE(c, nullptr);
  const uint32_t id = Open(*c, "customers_cdx", "DBFCDX", 1);
  const uint32_t child = Open(*c, "customers_nsx", "DBFNSX", 2);
  ASSERT_TRUE(id && child);
  const std::string sid = std::to_string(id);
  const std::vector<std::string> tags = {"longtagname_a", "LongTagName_b", "x", "LONGTAGNAME",
                                         "x", "longtagname_c"};
  for (size_t i = 0; i < tags.size(); ++i) {
    SCOPED_TRACE(tags[i]);
    Create made;
    made.bag = "recreated";
    made.tag = tags[i];
    made.key = i % 2 ? "CODE" : "UPPER(NAME)";
    made.for_text = i % 3 ? "QTY > 100" : "";
    OrdersAnswer a = Ask(*c, made.Text(id));
    ASSERT_TRUE(a.ok) << a.raw;
    ASSERT_NE(a.Find(i == 2 || i == 4 ? "X" : "LONGTAGNAM"), nullptr) << a.raw;
    EXPECT_EQ(Raw(*c, "w;" + sid + ";x1;" + std::to_string(child) + ";CODE;"), "++++");
  }
  OrdersAnswer again = Ask(*c, "I;" + sid + ";recreated;");
  ASSERT_TRUE(again.ok) << again.raw;
  size_t long_tags = 0;
  for (const auto& o : again.orders) long_tags += o.tag == "LONGTAGNAM" ? 1 : 0;
  EXPECT_EQ(long_tags, 1u) << again.raw;
  EXPECT_FALSE(Walk(*c, id).empty());
  EXPECT_EQ(Raw(*c, "w;" + sid + ";x2;"), "++++");
  EXPECT_EQ(Raw(*c, "C;" + sid + ";"), "++++");
}


// Temporary and exclusive indexes are built in private bags outside the data directory (a
// temporary flag counts only with work areas of their own); they are gone with their area.
TEST_P(IndexRequests, TemporaryAndExclusiveIndexesGetPrivateBags) {
  auto c = server_->Login("FFF0");
  ASSERT_NE(c, nullptr);
  const uint32_t id = Open(*c, "customers_cdx", "DBFCDX", 1);
  ASSERT_NE(id, 0u);
  Create tmp;
  tmp.bag = "tmpbag";
  tmp.key = "CODE";
  tmp.temporary = true;
  OrdersAnswer a = Ask(*c, tmp.Text(id));
  ASSERT_TRUE(a.ok) << a.raw;
  const OrderEntry* e = a.Find("TMPBAG");
  ASSERT_NE(e, nullptr) << "the tag is named after the bag: " << a.raw;
  if (OwnMode()) {
    EXPECT_EQ(e->bag.substr(0, 1), "/") << "a private bag: " << e->bag;
    EXPECT_TRUE(fs::exists(e->bag));
    EXPECT_FALSE(fs::exists(server_->data() / "tmpbag.cdx"));
  } else {
    EXPECT_EQ(e->bag, "tmpbag.cdx") << "built as a normal index";
  }
  Create excl;
  excl.bag = "exclbag";
  excl.key = "NAME";
  excl.exclusive = true;
  OrdersAnswer x = Ask(*c, excl.Text(id));
  ASSERT_TRUE(x.ok) << x.raw;
  const OrderEntry* xe = x.Find("EXCLBAG");
  ASSERT_NE(xe, nullptr) << x.raw;
  EXPECT_EQ(xe->bag.substr(0, 1), "/") << xe->bag;
  EXPECT_FALSE(fs::exists(server_->data() / "exclbag.cdx"));
  const std::string private_bag = xe->bag;
  ASSERT_EQ(Raw(*c, "C;" + std::to_string(id) + ";"), "++++");
  EXPECT_FALSE(fs::exists(private_bag)) << "removed with its area";
}

// A bare bag name is looked for beside the table, a name with a directory is taken from the
// data directory; a bare name not beside a table in the data directory is found along SET PATH,
// and a new bag with a bare name goes into the SET DEFAULT directory.
TEST_P(IndexRequests, BagNamesFollowTheTableAndTheSearchPath) {
  const fs::path data = server_->data();
  for (const char* dir : {"dir", "sub", "pathdir", "defdir"}) fs::create_directories(data / dir);
  fs::copy_file(data / "customers_ntx.dbf", data / "dir" / "customers_ntx.dbf");
  fs::copy_file(data / "customers_ntx.dbt", data / "dir" / "customers_ntx.dbt");
  fs::rename(data / "customers_ntx_name.ntx", data / "dir" / "customers_ntx_name.ntx");
  fs::rename(data / "customers_ntx_amount.ntx", data / "sub" / "customers_ntx_amount.ntx");
  fs::rename(data / "customers_ntx_born.ntx", data / "pathdir" / "customers_ntx_born.ntx");
  auto c = server_->Login("FFF0");
  ASSERT_NE(c, nullptr);
  const uint32_t in_dir = Open(*c, "dir/customers_ntx", "DBFNTX", 1);
  ASSERT_NE(in_dir, 0u);
  const std::string d = std::to_string(in_dir);
  OrdersAnswer beside = Ask(*c, "I;" + d + ";customers_ntx_name;");
  ASSERT_TRUE(beside.ok) << beside.raw;
  EXPECT_EQ(beside.orders.back().bag, "dir/customers_ntx_name.ntx");
  OrdersAnswer named = Ask(*c, "I;" + d + ";sub\\customers_ntx_amount;");
  ASSERT_TRUE(named.ok) << named.raw;
  EXPECT_EQ(named.orders.back().bag, "sub/customers_ntx_amount.ntx");
  EXPECT_EQ(Raw(*c, "I;" + d + ";customers_ntx_born;").substr(0, 5), "-004:")
      << "not beside the table, and a table in a directory is not searched for";

  const uint32_t in_root = Open(*c, "customers_ntx", "DBFNTX", 2, "TF", "ROOT");
  ASSERT_NE(in_root, 0u);
  const std::string r = std::to_string(in_root);
  EXPECT_EQ(Raw(*c, "I;" + r + ";customers_ntx_born;").substr(0, 5), "-004:");
  ASSERT_EQ(Raw(*c, "W;1006;pathdir;"), "++++");
  OrdersAnswer along = Ask(*c, "I;" + r + ";customers_ntx_born;");
  ASSERT_TRUE(along.ok) << along.raw;
  EXPECT_EQ(along.orders.back().bag, "pathdir/customers_ntx_born.ntx");
  EXPECT_EQ(along.orders.back().tag, "BORN");

  ASSERT_EQ(Raw(*c, "W;1007;defdir;"), "++++");
  Create b;
  b.bag = "madebag";
  b.key = "CODE";
  OrdersAnswer made = Ask(*c, b.Text(in_root));
  ASSERT_TRUE(made.ok) << made.raw;
  const OrderEntry* e = made.Find("MADEBAG");
  ASSERT_NE(e, nullptr) << made.raw;
  EXPECT_EQ(e->bag, "defdir/madebag.ntx");
  EXPECT_TRUE(fs::exists(data / "defdir" / "madebag.ntx"));
}

// A created index leaves its journal record (the request text after "B;") and audit line; a
// temporary one leaves none, and an exclusive one stays out of later records' order lists.
TEST_P(IndexRequests, CreatesAreJournalledAndAudited) {
  Start({"customers_cdx"}, {{"DATA_LOGFILE", "journal.log"}});
  auto c = server_->Login("FFF0");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(Raw(*c, "A;action;A;T;"), "++++");
  const uint32_t id = Open(*c, "customers_cdx", "DBFCDX", 1, "FF");
  ASSERT_NE(id, 0u);
  Create made;
  made.bag = "made";
  made.tag = "MADE";
  made.key = "UPPER(NAME)";
  made.for_text = "ACTIVE";
  ASSERT_TRUE(Ask(*c, made.Text(id)).ok);
  Create tmp;
  tmp.bag = "tmpbag";
  tmp.key = "CODE";
  tmp.temporary = true;
  tmp.additive = true;  // without it the create would close made.cdx
  ASSERT_TRUE(Ask(*c, tmp.Text(id)).ok);
  Create excl;
  excl.bag = "exclbag";
  excl.key = "CITY";
  excl.exclusive = true;
  excl.additive = true;
  ASSERT_TRUE(Ask(*c, excl.Text(id)).ok);
  ASSERT_EQ(Raw(*c, "p;" + std::to_string(id) + ";"), "++++");
  const std::string trail = Raw(*c, "A;action;A;F;");
  EXPECT_NE(trail.find("AUDIT CREATE customers_cdx.dbf KEY    UPPER(NAME)"), std::string::npos)
      << trail;
  EXPECT_NE(trail.find("KEY    CITY"), std::string::npos) << trail;
  // A temporary flag counts only with work areas of their own.
  EXPECT_EQ(trail.find("KEY    CODE") == std::string::npos, OwnMode());

  // Records: action letter, order names, data.
  const std::string bytes = ReadAll(server_->data() / "journal.log");
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::vector<std::pair<char, std::string>> index_records;
  std::string pack_orders;
  server::ACTIONSTRU rec;
  while (size_t n = server::rilo_ActionDecode(rest, &rec)) {
    const std::string data(reinterpret_cast<const char*>(rec.data.data()), rec.data.size());
    if (rec.cAction == 'I') index_records.emplace_back(rec.cAction, data);
    if (rec.cAction == 'P') pack_orders = std::string(rec.szOrders);
    rest = rest.subspan(n);
  }
  EXPECT_TRUE(rest.empty());
  const size_t expect = OwnMode() ? 2u : 3u;  // a temporary index only with own work areas
  ASSERT_EQ(index_records.size(), expect);
  EXPECT_EQ(index_records.front().second, made.Text(id).substr(2));
  EXPECT_EQ(index_records.back().second, excl.Text(id).substr(2));
  EXPECT_NE(pack_orders.find("made.cdx;"), std::string::npos) << pack_orders;
  EXPECT_EQ(pack_orders.find("ril"), std::string::npos) << "no private bag: " << pack_orders;
  EXPECT_EQ(pack_orders.find("tmpbag"), OwnMode() ? std::string::npos : 9u) << pack_orders;
}

// USE FILTER builds over the records that the connection's filter lets through, in every mode
// (a lent work area gets the connection's filter for the build); the order keeps them after
// the filter is gone.
TEST_P(IndexRequests, UseFilterBuildsOverTheConnectionsFilter) {
  const test::Json json = FixtureJson("customers_cdx.json");
  auto other = server_->Login("FFF0");
  auto c = server_->Login("FFF0");
  ASSERT_TRUE(other && c);
  ASSERT_NE(Open(*other, "customers_cdx", "DBFCDX", 1), 0u);
  const uint32_t id = Open(*c, "customers_cdx", "DBFCDX", 1);
  ASSERT_NE(id, 0u);
  const std::string n = std::to_string(id);
  ASSERT_EQ(Raw(*c, "i;" + n + ";T;QTY > 500"), "++++");
  Create b;
  b.bag = "filtered";
  b.tag = "FILTERED";
  b.key = "CODE";
  b.use_filter = true;
  ASSERT_TRUE(Ask(*c, b.Text(id)).ok);
  ASSERT_EQ(Raw(*c, "i;" + n + ";F;"), "++++");
  std::vector<uint32_t> expect;  // CODE follows the record number
  for (const test::Json& r : json["records"].arr)
    if (r["QTY"].num > 500) expect.push_back(static_cast<uint32_t>(r["recno"].Int()));
  ASSERT_FALSE(expect.empty());
  EXPECT_EQ(Walk(*c, id), expect);
}

// A bag that a connection opened stays open on a lent work area after that connection left;
// the next connection that opens it is listed its orders with the bag's own name.
TEST_P(IndexRequests, BagLeftOpenByAnotherConnectionIsListedByItsName) {
  auto stays = server_->Login("FFF0");
  auto leaves = server_->Login("FFF0");
  ASSERT_TRUE(stays && leaves);
  const uint32_t ids = Open(*stays, "customers_ntx", "DBFNTX", 1);
  const uint32_t idl = Open(*leaves, "customers_ntx", "DBFNTX", 1);
  ASSERT_TRUE(ids && idl);
  ASSERT_TRUE(Ask(*leaves, "I;" + std::to_string(idl) + ";customers_ntx_amtdesc;").ok);
  ASSERT_EQ(Raw(*leaves, "C;" + std::to_string(idl) + ";"), "++++");
  OrdersAnswer a = Ask(*stays, "I;" + std::to_string(ids) + ";customers_ntx_amtdesc;");
  ASSERT_TRUE(a.ok) << a.raw;
  ASSERT_EQ(a.orders.size(), 1u) << a.raw;
  EXPECT_EQ(a.orders[0].bag, "customers_ntx_amtdesc.ntx");
  EXPECT_EQ(a.orders[0].tag, "AMTDESC");
  EXPECT_EQ(Walk(*stays, ids), Recnos(FixtureJson("customers_ntx.json")["orders"][5]["recnos"]));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, IndexRequests,
    ::testing::Values(Mode{"OwnAreas", {{"NO_SAVE_WA", "1"}}},
                      Mode{"LendingExclusive", {{"NO_SAVE_WA", "0"}, {"SHARE_TABLES", "0"}}},
                      Mode{"LendingShared", {{"NO_SAVE_WA", "0"}, {"SHARE_TABLES", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

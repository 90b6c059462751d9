// The sum "j" and group "h" requests against the real server, in the own-area mode and in the
// lending mode with SHARE_TABLES off and on: totals and counts equal what the fixture's JSON
// gives, with and without SET DELETED, a filter, the request's scope keys and the connection's
// own scopes; groupings in the order first met; the answers to bad and refused expressions;
// and what the requests leave behind on the connection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fixture_json.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

using Pred = std::function<bool(const test::Json&)>;

// The scope part: byte 0 "A" for SET DELETED on, an unused byte, then the top key length and
// key, the bottom key length and key.
std::string ScopePart(bool deleted, const std::string& top = "", const std::string& bottom = "") {
  std::string s;
  s.push_back(deleted ? 'A' : 'F');
  s.push_back('\0');
  s.push_back(static_cast<char>(top.size()));
  s += top;
  if (!top.empty()) {
    s.push_back(static_cast<char>(bottom.size()));
    s += bottom;
  }
  return s + ";";
}

std::string SumReq(const std::string& id, const std::string& tag, const std::string& cols,
                   const std::string& filter, const std::string& scope) {
  return "j;" + id + ";" + tag + ";" + cols + ";" + filter + ";" + scope;
}

std::string GroupReq(const std::string& id, const std::string& tag, const std::string& group,
                     const std::string& cols, const std::string& filter,
                     const std::string& scope) {
  return "h;" + id + ";" + tag + ";" + group + ";" + cols + ";" + filter + ";" + scope;
}

// Cents of a money value of the fixture.
long long Cents(double v) { return std::llround(v * 100.0); }

std::string Money(long long cents) {
  char buf[40];
  const long long a = cents < 0 ? -cents : cents;
  std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents < 0 ? "-" : "", a / 100, a % 100);
  return buf;
}

std::string Le16(size_t n) {
  std::string s;
  s.push_back(static_cast<char>(n & 0xFF));
  s.push_back(static_cast<char>(n >> 8));
  return s;
}

class SumRequests : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    json_ = test::LoadJsonFile(std::string(RILO_FIXTURE_DIR) + "/customers_cdx.json");
    if (json_.IsNull()) GTEST_FAIL() << "fixture directory absent: " << RILO_FIXTURE_DIR;
    server_ = std::make_unique<TableServer>(GetParam().ini,
                                            std::vector<std::string>{"customers_cdx"});
    ASSERT_TRUE(server_->running());
  }
  bool OwnMode() const { return OwnAreas(GetParam()); }
  std::string Open(client::Connection& c, uint32_t area) {
    auto a = c.Request("O;customers_cdx;;TF;;;" + std::to_string(area) + ";");
    if (!a || a->size() < 2 || (*a)[0] != '+') return "";
    return a->substr(1, a->find(';') - 1);
  }
  std::string Ask(client::Connection& c, const std::string& req) {
    auto a = c.Request(req);
    return a.value_or("(no answer)");
  }
  // The sum answer "#,AMOUNT,QTY" over the fixture records that pred keeps.
  std::string Expected(const Pred& pred) const {
    long long n = 0, cents = 0, qty = 0;
    for (const auto& r : json_["records"].arr) {
      if (!pred(r)) continue;
      ++n;
      cents += Cents(r["AMOUNT"].num);
      qty += r["QTY"].Int();
    }
    return "+" + std::to_string(n) + "," + Money(cents) + "," + std::to_string(qty) + ";";
  }

  test::Json json_;
  std::unique_ptr<TableServer> server_;
};

bool Any(const test::Json&) { return true; }
bool Live(const test::Json& r) { return !r["deleted"].b; }
bool InScope(const test::Json& r) { return r["AMOUNT"].num >= 0 && r["AMOUNT"].num <= 500; }

TEST_P(SumRequests, SumsAndCountsEqualTheFixture) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  const std::string id = Open(*c, 1);
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* what;
    std::string tag, filter, scope;
    Pred pred;
  } cases[] = {
      {"every record", "", "", ScopePart(false), Any},
      {"SET DELETED on", "", "", ScopePart(true), Live},
      {"a filter", "", "ACTIVE .AND. QTY > 10", ScopePart(false),
       [](const test::Json& r) { return r["ACTIVE"].b && r["QTY"].Int() > 10; }},
      {"scope keys", "AMOUNT", "", ScopePart(false, "0", "500"), InScope},
      {"scope keys, filter and SET DELETED", "AMOUNT", "ACTIVE", ScopePart(true, "0", "500"),
       [](const test::Json& r) { return InScope(r) && Live(r) && r["ACTIVE"].b; }},
      {"a top key only", "AMOUNT", "", ScopePart(false, "700"),
       [](const test::Json& r) { return r["AMOUNT"].num >= 700; }},
      // Key bytes may hold ";": the scope part is read by its length bytes.
      {"a bottom key with \";\"", "NAME", "", ScopePart(false, "A", "B;"),
       [](const test::Json& r) {
         const char c0 = r["NAME"].str.empty() ? ' ' : r["NAME"].str[0];
         return c0 == 'A' || c0 == 'a';
       }},
      {"back to natural order", "", "", ScopePart(false), Any},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Ask(*c, SumReq(id, k.tag, "#,AMOUNT,QTY", k.filter, k.scope)), Expected(k.pred))
        << k.what;
  }
  // The request's filter and keys did not stay: the table reads whole again.
  EXPECT_EQ(*c->Request("y;" + id + ";"), "+200;");
}

TEST_P(SumRequests, ColumnShapes) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  const std::string id = Open(*c, 1);
  ASSERT_FALSE(id.empty());
  long long qty = 0;
  for (const auto& r : json_["records"].arr) qty += r["QTY"].Int();
  const std::string q = std::to_string(qty), q3 = std::to_string(qty * 3);
  const std::string q2 = Money(qty * 50);
  struct Case {
    std::string cols, answer;
  } cases[] = {
      // An empty list is one column that yields nothing.
      {"", "+0;"},
      // A character expression and an unknown entry keep their places with 0.
      {"QTY,TRIM(NAME),#", "+" + q + ",0,200;"},
      {"QTY*3,NOSUCHFIELD", "+" + q3 + ",0;"},
      {"qty", "+" + q + ";"},
      // An expression's double total takes the value's decimals.
      {"#,QTY/2,QTY", "+200," + q2 + "," + q + ";"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(Ask(*c, SumReq(id, "", k.cols, "", ScopePart(false))), k.answer) << k.cols;
}

TEST_P(SumRequests, TheConnectionsOwnScopesAndFilterApplyAndStay) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  const std::string id = Open(*c, 1);
  ASSERT_FALSE(id.empty());
  std::string focus = "o;" + id + ";11;AMOUNT;0;";
  focus.push_back('\0');
  auto f = c->Request(focus + ";0;");
  ASSERT_TRUE(f && !f->empty() && (*f)[0] == '+') << f.value_or("");
  auto scope = [&](int code, const std::string& key) {
    std::string s = "d;" + id + ";" + std::to_string(code) + ";AMOUNT;";
    s.push_back(static_cast<char>(key.size()));
    return Ask(*c, s + key);
  };
  ASSERT_EQ(scope(39, "0"), "++++");
  ASSERT_EQ(scope(40, "500"), "++++");
  ASSERT_EQ(Ask(*c, "i;" + id + ";T;QTY > 10"), "++++");
  auto mine = [](const test::Json& r) { return InScope(r) && r["QTY"].Int() > 10; };
  const std::string cols = "#,AMOUNT,QTY";
  EXPECT_EQ(Ask(*c, SumReq(id, "AMOUNT", cols, "", ScopePart(false))), Expected(mine));
  // The request's keys and filter stand in for the connection's for this request only.
  EXPECT_EQ(Ask(*c, SumReq(id, "AMOUNT", cols, "QTY < 5", ScopePart(false, "-100", "100"))),
            Expected([](const test::Json& r) {
              return r["AMOUNT"].num >= -100 && r["AMOUNT"].num <= 100 && r["QTY"].Int() < 5;
            }));
  EXPECT_EQ(Ask(*c, SumReq(id, "AMOUNT", cols, "", ScopePart(false))), Expected(mine));
  // Another connection on the same table sees none of it.
  auto other = server_->Login();
  ASSERT_TRUE(other);
  const std::string oid = Open(*other, 1);
  EXPECT_EQ(Ask(*other, SumReq(oid, "", cols, "", ScopePart(false))), Expected(Any));
  EXPECT_EQ(Ask(*c, SumReq(id, "AMOUNT", cols, "", ScopePart(false))), Expected(mine));
  // A tag the connection has not opened leaves it without a current order: no scope then.
  EXPECT_EQ(Ask(*c, SumReq(id, "NOSUCH", cols, "", ScopePart(false))),
            Expected([](const test::Json& r) { return r["QTY"].Int() > 10; }));
  // Scope keys need a current order.
  EXPECT_EQ(Ask(*c, SumReq(id, "", cols, "", ScopePart(false, "0", "1"))), "-002");
}

TEST_P(SumRequests, Groupings) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  const std::string id = Open(*c, 1);
  ASSERT_FALSE(id.empty());
  // By a character field: values with their 2-byte length in the order first met.
  {
    std::vector<std::string> order;
    std::map<std::string, std::pair<long long, long long>> totals;  // count, cents
    for (const auto& r : json_["records"].arr) {
      if (r["deleted"].b) continue;
      const std::string city = r["CITY"].str;
      if (!totals.count(city)) order.push_back(city);
      totals[city].first += 1;
      totals[city].second += Cents(r["AMOUNT"].num);
    }
    std::string want = "+" + std::to_string(order.size()) + ";2;C;";
    for (const std::string& city : order)
      want += Le16(city.size()) + city + "," + std::to_string(totals[city].first) + "," +
              Money(totals[city].second) + ";";
    want += ";";
    EXPECT_EQ(Ask(*c, GroupReq(id, "", "CITY", "#,AMOUNT", "", ScopePart(true))), want);
    // A character expression column is dropped and the column count says so.
    std::string dropped = "+" + std::to_string(order.size()) + ";1;C;";
    for (const std::string& city : order)
      dropped += Le16(city.size()) + city + "," + std::to_string(totals[city].first) + ";";
    EXPECT_EQ(Ask(*c, GroupReq(id, "", "CITY", "TRIM(NAME),#", "", ScopePart(true))),
              dropped + ";");
  }
  // By a numeric field, within scope keys and a filter: numbers in the field's width.
  {
    std::vector<long long> order;
    std::map<long long, long long> count;
    for (const auto& o : json_["orders"].arr) {
      if (o["tag"].str != "AMOUNT") continue;
      for (const auto& n : o["recnos"].arr) {
        const test::Json& r = json_["records"][static_cast<size_t>(n.Int() - 1)];
        if (!InScope(r) || !r["ACTIVE"].b) continue;
        const long long q = r["QTY"].Int();
        if (!count.count(q)) order.push_back(q);
        ++count[q];
      }
    }
    std::string want = "+" + std::to_string(order.size()) + ";1;N;";
    for (long long q : order) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%5lld", q);
      want += std::string(buf) + "," + std::to_string(count[q]) + ";";
    }
    EXPECT_EQ(Ask(*c, GroupReq(id, "AMOUNT", "QTY", "#", "ACTIVE", ScopePart(false, "0", "500"))),
              want + ";");
  }
  // By an expression: its type letter.
  {
    std::vector<std::string> order;
    std::map<std::string, long long> count;
    for (const auto& r : json_["records"].arr) {
      const std::string k = r["CODE"].str.substr(0, 4);
      if (!count.count(k)) order.push_back(k);
      ++count[k];
    }
    std::string want = "+" + std::to_string(order.size()) + ";1;C;";
    for (const std::string& k : order)
      want += Le16(k.size()) + k + "," + std::to_string(count[k]) + ";";
    EXPECT_EQ(Ask(*c, GroupReq(id, "", "LEFT(CODE, 4)", "#", "", ScopePart(false))), want + ";");
  }
  // A logical group value ends the scan: no groups.
  EXPECT_EQ(Ask(*c, GroupReq(id, "", "ACTIVE", "#", "", ScopePart(false))), "+0;1;L;;");
  // A filter that is not logical: no groups, no error.
  EXPECT_EQ(Ask(*c, GroupReq(id, "", "CITY", "#", "NAME", ScopePart(false))), "+0;1;C;;");
  // No usable column, or no usable group.
  EXPECT_EQ(Ask(*c, GroupReq(id, "", "CITY", "TRIM(NAME)", "", ScopePart(false))), "-002");
  EXPECT_EQ(Ask(*c, GroupReq(id, "", "NAME +", "#", "", ScopePart(false))), "-002");
  EXPECT_EQ(*c->Request("y;" + id + ";"), "+200;");
}

TEST_P(SumRequests, ErrorsAndRefusedFunctions) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  const std::string id = Open(*c, 1);
  ASSERT_FALSE(id.empty());
  const std::string none = ScopePart(false);
  // A sum filter that is not logical.
  EXPECT_EQ(Ask(*c, SumReq(id, "", "#", "NAME", none)), "-004");
  // Malformed requests.
  EXPECT_EQ(Ask(*c, "j;" + id + ";;#;"), "-002");
  EXPECT_EQ(Ask(*c, "h;" + id + ";;CITY;#;;"), "-002");
  std::string long_key = "F";
  long_key.push_back('\0');
  long_key.push_back('\x20');
  EXPECT_EQ(Ask(*c, SumReq(id, "AMOUNT", "#", "", long_key + "12;")), "-002");
  // Runtime errors answer the stored error text.
  struct Case {
    std::string req;
  } errors[] = {
      {SumReq(id, "", "#,ALLTRIM(NAME) + 1", "", none)},
      {SumReq(id, "", "#", "NAME +", none)},
      // Failing on one record of the scan only.
      {SumReq(id, "", "#", "IIF(RECNO() == 30, 'x' + 1, .T.)", none)},
      {GroupReq(id, "", "CITY", "#", "IIF(RECNO() == 30, 'x' + 1, .T.)", none)},
      // Functions refused to clients do not exist for client text.
      {SumReq(id, "", "#", "DBCLOSEALL() == NIL", none)},
      {SumReq(id, "", "#", "FWRITE(1, 'x') > 0", none)},
      {GroupReq(id, "", "CITY", "#", "RILO_SETAPPOPTIONS() == NIL", none)},
  };
  for (const Case& k : errors) {
    const std::string a = Ask(*c, k.req);
    EXPECT_EQ(a.substr(0, 5), "-004:") << k.req << " -> " << a;
  }
  // A refused function as a column is no numeric expression: it adds nothing, and ran nowhere.
  const std::string refused = Ask(*c, SumReq(id, "", "#,DBCLOSEALL()", "", none));
  EXPECT_TRUE(refused == "+200,0;" || refused.substr(0, 5) == "-004:") << refused;
  // The table is still open, whole and unfiltered after every refusal.
  EXPECT_EQ(*c->Request("y;" + id + ";"), "+200;");
  EXPECT_EQ(Ask(*c, SumReq(id, "", "#,AMOUNT,QTY", "", none)), Expected(Any));
}

INSTANTIATE_TEST_SUITE_P(Modes, SumRequests, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

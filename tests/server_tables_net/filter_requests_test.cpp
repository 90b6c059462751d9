// The setfilter "i" and relation "w" requests against the real server, in the own-area mode
// and in the lending mode with SHARE_TABLES off and on: several connections on one table with
// different filters walk it interleaved and each sees its own records, one closing leaves the
// others alone, the answers to texts the server cannot filter, client text that cannot reach
// refused functions, a filter failing on one record, and relation answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture_json.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

std::string SkipReq(const std::string& id, int d, uint32_t recno) {
  std::string s = "s;" + id + ";" + std::to_string(d) + ";" + std::to_string(recno) + ";";
  s.push_back('\0');
  return s + ";T";
}

std::string TopReq(const std::string& id) {
  std::string s = "g;" + id + ";-1;";
  s.push_back('\0');
  return s;
}

class FilterRequests : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    json_ = test::LoadJsonFile(std::string(RILO_FIXTURE_DIR) + "/customers_cdx.json");
    if (json_.IsNull()) GTEST_FAIL() << "fixture directory absent: " << RILO_FIXTURE_DIR;
    std::map<std::string, std::string> ini = GetParam().ini;
    ini.emplace("CACHE_RECORDS", "8");
    server_ = std::make_unique<TableServer>(ini, std::vector<std::string>{"customers_cdx"});
    ASSERT_TRUE(server_->running());
  }
  bool OwnMode() const { return OwnAreas(GetParam()); }
  // Opens the fixture (natural order: the login asks for no automatic order); the area id.
  std::string Open(client::Connection& c, uint32_t area, const std::string& alias = "") {
    auto a = c.Request("O;customers_cdx;" + alias + ";TF;;;" + std::to_string(area) + ";");
    if (!a || a->size() < 2 || (*a)[0] != '+') return "";
    return a->substr(1, a->find(';') - 1);
  }
  std::vector<uint32_t> Where(bool (*pred)(const test::Json&)) const {
    std::vector<uint32_t> out;
    for (const auto& r : json_["records"].arr)
      if (pred(r)) out.push_back(static_cast<uint32_t>(r["recno"].Int()));
    return out;
  }
  // One step of a walk: the top first, then a skip with read-ahead from the last record seen.
  // False once the walk reached the end (or an answer failed).
  static bool Step(client::Connection& c, const std::string& id, std::vector<uint32_t>& seen) {
    auto a = c.Request(seen.empty() ? TopReq(id) : SkipReq(id, 1, seen.back()));
    if (!a || a->empty() || (*a)[0] != '+') {
      ADD_FAILURE() << "answer " << a.value_or("(none)");
      return false;
    }
    for (const WireRecord& r : RecordsFrom(*a, 1)) {
      if (r.flags & 0x02) return false;
      seen.push_back(r.recno);
    }
    return true;
  }
  std::vector<uint32_t> Walk(client::Connection& c, const std::string& id) {
    std::vector<uint32_t> seen;
    for (int guard = 0; guard < 1000 && Step(c, id, seen);) ++guard;
    return seen;
  }

  test::Json json_;
  std::unique_ptr<TableServer> server_;
};

// The scope request "d": code, tag, key length byte and key.
std::string ScopeReq(const std::string& id, int code, const std::string& tag,
                     const std::string& key) {
  std::string s = "d;" + id + ";" + std::to_string(code) + ";" + tag + ";";
  s.push_back(static_cast<char>(key.size()));
  return s + key;
}

TEST_P(FilterRequests, ConnectionsKeepTheirOwnFilterWhileTheyInterleave) {
  auto a = server_->Login(), b = server_->Login(), c = server_->Login(), d = server_->Login();
  ASSERT_TRUE(a && b && c && d);
  const std::string ia = Open(*a, 1), ib = Open(*b, 1), ic = Open(*c, 1), id = Open(*d, 1);
  ASSERT_FALSE(ia.empty() || ib.empty() || ic.empty() || id.empty());
  EXPECT_EQ(*a->Request("i;" + ia + ";F;ACTIVE"), "++++");
  EXPECT_EQ(*b->Request("i;" + ib + ";T;AMOUNT > 0 .AND. QTY < 20"), "++++");
  // d: the AMOUNT order, scoped to 0 .. 500, and a filter of its own.
  std::string focus = "o;" + id + ";11;AMOUNT;0;";
  focus.push_back('\0');
  auto f = d->Request(focus + ";0;");
  ASSERT_TRUE(f && !f->empty() && (*f)[0] == '+') << f.value_or("");
  EXPECT_EQ(*d->Request(ScopeReq(id, 39, "AMOUNT", "0")), "++++");
  EXPECT_EQ(*d->Request(ScopeReq(id, 40, "AMOUNT", "500")), "++++");
  EXPECT_EQ(*d->Request("i;" + id + ";F;QTY > 10"), "++++");
  const std::vector<uint32_t> want_a = Where([](const test::Json& r) { return r["ACTIVE"].b; });
  const std::vector<uint32_t> want_b =
      Where([](const test::Json& r) { return r["AMOUNT"].num > 0 && r["QTY"].Int() < 20; });
  const std::vector<uint32_t> want_c = Where([](const test::Json&) { return true; });
  std::vector<uint32_t> want_d;
  for (const auto& o : json_["orders"].arr) {
    if (o["tag"].str != "AMOUNT") continue;
    for (const auto& n : o["recnos"].arr) {
      const test::Json& r = json_["records"][static_cast<size_t>(n.Int() - 1)];
      if (r["AMOUNT"].num >= 0 && r["AMOUNT"].num <= 500 && r["QTY"].Int() > 10)
        want_d.push_back(static_cast<uint32_t>(n.Int()));
    }
  }
  ASSERT_FALSE(want_a.empty() || want_b.empty() || want_d.empty());

  struct Walker {
    client::Connection* conn;
    std::string id;
    std::vector<uint32_t> seen;
    bool more = true;
  } w[] = {{a.get(), ia, {}}, {b.get(), ib, {}}, {c.get(), ic, {}}, {d.get(), id, {}}};
  for (int guard = 0; guard < 1000; ++guard) {
    bool any = false;
    for (Walker& x : w) {
      if (x.more) x.more = Step(*x.conn, x.id, x.seen);
      any = any || x.more;
    }
    if (!any) break;
  }
  EXPECT_EQ(w[0].seen, want_a);
  EXPECT_EQ(w[1].seen, want_b);
  EXPECT_EQ(w[2].seen, want_c);
  EXPECT_EQ(w[3].seen, want_d);

  // One connection leaves; the others keep their views.
  EXPECT_EQ(*a->Request("C;" + ia + ";"), "++++");
  EXPECT_EQ(Walk(*b, ib), want_b);
  EXPECT_EQ(Walk(*c, ic), want_c);
  EXPECT_EQ(Walk(*d, id), want_d);
  // An empty expression removes the filter (answered on the main channel without a second).
  EXPECT_EQ(*b->Request("i;" + ib + ";F;"), "++++");
  EXPECT_EQ(Walk(*b, ib), want_c);
}

TEST_P(FilterRequests, RemovingAFilterIsSilentWithASecondChannel) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  client::SecondChannel ch;
  ASSERT_TRUE(ch.Attach("127.0.0.1", server_->Options().port + 1, c->local_port(), "127.0.0.1"))
      << ch.error();
  const std::string id = Open(*c, 1);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(*c->Request("i;" + id + ";F;ACTIVE"), "++++") << "a kept filter is answered";
  ASSERT_TRUE(c->Send("i;" + id + ";F;"));
  EXPECT_EQ(*c->Request("P;"), "+@;") << "the removal got no answer of its own";
  EXPECT_EQ(Walk(*c, id).size(), 200u);
}

// "mem:" tables are lent in every mode: their connections' filters go on the one work area for
// each request and come off again.
TEST_P(FilterRequests, MemTableConnectionsKeepTheirOwnFilter) {
  auto a = server_->Login(), b = server_->Login();
  ASSERT_TRUE(a && b);
  auto made = a->Request("N;mem:flt;;DBFCDX;0;;0;1;NAME;C;10;0;;1;;dd.mm.yyyy;");
  ASSERT_TRUE(made && !made->empty() && (*made)[0] == '+') << made.value_or("");
  const std::string creator = made->substr(1, made->find(';') - 1);
  for (int i = 0; i < 12; ++i) {
    auto r = a->Request("a;" + creator + ";1;0;0;");
    ASSERT_TRUE(r && !r->empty() && (*r)[0] == '+') << r.value_or("");
  }
  ASSERT_EQ(*a->Request("C;" + creator + ";"), "++++");
  auto oa = a->Request("O;mem:flt;;TF;;;3;"), ob = b->Request("O;mem:flt;;TF;;;7;");
  ASSERT_TRUE(oa && ob && (*oa)[0] == '+' && (*ob)[0] == '+');
  const std::string ia = oa->substr(1, oa->find(';') - 1);
  const std::string ib = ob->substr(1, ob->find(';') - 1);
  EXPECT_EQ(ia, ib) << "one lent work area for both connections";
  EXPECT_EQ(*a->Request("i;" + ia + ";F;RECNO() > 5"), "++++");
  EXPECT_EQ(*b->Request("i;" + ib + ";T;RECNO() % 3 == 0"), "++++");
  std::vector<uint32_t> seen_a, seen_b;
  bool more_a = true, more_b = true;
  for (int guard = 0; guard < 100 && (more_a || more_b); ++guard) {
    if (more_a) more_a = Step(*a, ia, seen_a);
    if (more_b) more_b = Step(*b, ib, seen_b);
  }
  EXPECT_EQ(seen_a, (std::vector<uint32_t>{6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(seen_b, (std::vector<uint32_t>{3, 6, 9, 12}));
  EXPECT_EQ(*a->Request("C;" + ia + ";"), "++++");
  EXPECT_EQ(Walk(*b, ib), (std::vector<uint32_t>{3, 6, 9, 12}));
  EXPECT_EQ(*b->Request("C;" + ib + ";"), "++++");
}

struct AnswerCase {
  const char* request;  // after "i;<id>;"
  const char* answer;   // exact, or the prefix when it ends with "*"
};

TEST_P(FilterRequests, AnswersToTextsTheServerCannotFilter) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  const std::string id = Open(*c, 1);
  ASSERT_FALSE(id.empty());
  const AnswerCase cases[] = {
      {"F;ACTIVE", "++++"},
      {"F;FIELD->AMOUNT > 0", "++++"},
      {"F;NAME = 'A->B'", "++++"},
      {"F;ORDERS->TOTAL > 0", "+---"},
      {"F;((((( ACTIVE )))))", "+---"},
      {"F;ACTIVE .AND. 1234", "+---"},
      {"F;LEN(NAME)", "+---"},
      {"T;LEN(NAME)", "-004"},
      {"T;NAME +", "-004"},
      // Client text cannot reach functions refused to clients: they do not exist for it.
      {"T;DBCLOSEALL() == NIL", "-004"},
      {"T;RILO_SETAPPOPTIONS() == NIL", "-004"},
      {"T;FWRITE(1, 'x') > 0", "-004"},
      // Nor functions that wait.
      {"T;HB_IDLESLEEP(20) .OR. ACTIVE", "-004"},
      // A runtime error of the type test answers with its stored text.
      {"T;STRTRAN(NAME, 'a') + 1 > 0", "-004:1-*"},
      {"X", "-002"},
  };
  for (const AnswerCase& k : cases) {
    auto a = c->Request("i;" + id + ";" + k.request);
    ASSERT_TRUE(a) << k.request;
    std::string want = k.answer;
    if (!want.empty() && want.back() == '*') {
      want.pop_back();
      EXPECT_EQ(a->substr(0, want.size()), want) << k.request << " -> " << *a;
      EXPECT_NE(a->find('!'), std::string::npos) << *a;
    } else {
      EXPECT_EQ(*a, want) << k.request;
    }
  }
  // The table is still open and unfiltered after every refusal.
  EXPECT_EQ(*c->Request("y;" + id + ";"), "+200;");
  EXPECT_EQ(Walk(*c, id).size(), 200u);
}

TEST_P(FilterRequests, AFilterFailingOnOneRecordFailsThatMoveOnly) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  const std::string id = Open(*c, 1);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(*c->Request("i;" + id + ";F;IIF(RECNO() == 30, 'x' + 1, .T.)"), "++++");
  std::vector<uint32_t> seen;
  bool failed = false;
  for (int guard = 0; guard < 100 && !failed; ++guard) {
    auto a = c->Request(seen.empty() ? TopReq(id) : SkipReq(id, 1, seen.back()));
    ASSERT_TRUE(a) << "the server must answer";
    if (*a == "-101") {
      failed = true;
      break;
    }
    ASSERT_EQ((*a)[0], '+') << *a;
    auto recs = RecordsFrom(*a, 1);
    ASSERT_FALSE(recs.empty());
    if (recs.back().flags & 0x02) break;
    for (const auto& r : recs) seen.push_back(r.recno);
  }
  EXPECT_TRUE(failed) << "the skip over record 30 raises the filter's error";
  EXPECT_EQ(*c->Request("y;" + id + ";"), "+200;");
  EXPECT_EQ(*c->Request("i;" + id + ";F;"), "++++");
  EXPECT_EQ(Walk(*c, id).size(), 200u);
}

// Everything one request evaluates shares the time budget (EVAL_BUDGET): a filter that costs
// more stops the move with an error answer, and the connection goes on. Without the tight
// budget the same walk runs to its end.
TEST_P(FilterRequests, ATimeBudgetStopsALongEvaluation) {
  const std::string costly = "F;LEN(REPLICATE(NAME, 20000)) < 0";
  {
    auto c = server_->Login();
    ASSERT_TRUE(c);
    const std::string id = Open(*c, 1);
    ASSERT_EQ(*c->Request("i;" + id + ";" + costly), "++++");
    EXPECT_EQ(c->Request(TopReq(id)).value_or("").substr(0, 1), "+") << "the default budget";
  }
  std::map<std::string, std::string> ini = GetParam().ini;
  ini["EVAL_BUDGET"] = "1";
  TableServer tight(ini, {"customers_cdx"});
  ASSERT_TRUE(tight.running());
  auto c = tight.Login();
  ASSERT_TRUE(c);
  const std::string id = Open(*c, 1);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(*c->Request("i;" + id + ";" + costly), "++++");
  EXPECT_EQ(c->Request(TopReq(id)).value_or("").substr(0, 1), "-") << "stopped by the budget";
  EXPECT_EQ(*c->Request("i;" + id + ";F;"), "++++");
  EXPECT_EQ(*c->Request("y;" + id + ";"), "+200;");
  EXPECT_EQ(Walk(*c, id).size(), 200u);
}

TEST_P(FilterRequests, RelationAnswers) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  const std::string parent = Open(*c, 1);
  ASSERT_FALSE(parent.empty());
  if (!OwnMode()) {
    // Relations are kept on the server only where every connection has its own areas.
    EXPECT_EQ(*c->Request("w;" + parent + ";x1;2;RECNO();"), "++++");
    EXPECT_EQ(*c->Request("w;" + parent + ";x2;"), "++++");
    return;
  }
  const std::string child = Open(*c, 2, "KID");
  ASSERT_FALSE(child.empty());
  const std::string w = "w;" + parent + ";";
  EXPECT_EQ(*c->Request(w + "x1;" + child + ";RECNO();"), "++++");
  EXPECT_EQ(*c->Request(w + "x1;" + parent + ";RECNO();"), "-004:12-1006-0-0");
  EXPECT_EQ(*c->Request(w + "x1;KID;RECNO();"), "++++");
  EXPECT_EQ(*c->Request("w;" + child + ";x1;" + parent + ";RECNO();"), "-004:12-1006-0-0")
      << "a cycle of relations";
  auto bad = c->Request(w + "x1;KID;NAME +;");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->substr(0, 5), "-004:") << *bad;
  EXPECT_NE(*bad, "-004:12-1006-0-0");
  auto refused = c->Request(w + "x1;KID;DBCLOSEALL();");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->substr(0, 8), "-004:12-") << *refused;
  EXPECT_EQ(*c->Request("y;" + child + ";"), "+200;");
  EXPECT_EQ(*c->Request(w + "x1;9;RECNO();"), "++++");
  EXPECT_EQ(*c->Request(w + "x2;"), "++++");
  EXPECT_EQ(Walk(*c, parent).size(), 200u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FilterRequests,
    ::testing::Values(Mode{"OwnAreas", {{"NO_SAVE_WA", "1"}}},
                      Mode{"LendingExclusive", {{"NO_SAVE_WA", "0"}, {"SHARE_TABLES", "0"}}},
                      Mode{"LendingShared", {{"NO_SAVE_WA", "0"}, {"SHARE_TABLES", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

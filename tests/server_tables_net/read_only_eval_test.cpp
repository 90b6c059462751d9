// Client expressions that are reads cannot change data: a filter, a relation key, an index key
// or FOR condition, a sum or group column or filter, and the FOR and WHILE conditions of a
// server-side evaluation that append, delete, recall, put a field or assign one are answered as
// an expression error, and the table is as it was. A dbEval block changes data only with the
// data-write right when PASS_FOR_DATA is on. A long evaluation that calls no function is
// stopped by the time budget as well.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "table_server.h"

namespace rilo::testing {
namespace {

// A text with its 4-byte length and a separator byte (the parts of a dbEval request).
std::string Text(const std::string& s) { return Le(s.size(), 4) + s + ";"; }

// "v": block, FOR and WHILE; no NEXT, RECORD or REST; results collected; no locks; from 1.
std::string EvalReq(const std::string& id, const std::string& block, const std::string& for_text,
                    const std::string& while_text = "") {
  return "v;" + id + ";" + Text(block) + Text(for_text) + Text(while_text) +
         "-1;-1;-1;T;F;F;F;1;";
}

// "B": a private (temporary) bag, so that a refused build leaves no file behind.
std::string TempIndexReq(const std::string& id, const std::string& key, const std::string& for_text) {
  return "B;" + id + ";tmpbag;TMP;" + key + ";F;" + for_text + ";;F;0;0;0;F;F;F;F;TFF;";
}

std::string SumReq(const std::string& id, const std::string& cols, const std::string& filter) {
  return "j;" + id + ";;" + cols + ";" + filter + ";" + std::string("F\0\0;", 4);
}

std::string GroupReq(const std::string& id, const std::string& group, const std::string& filter) {
  return "h;" + id + ";;" + group + ";#;" + filter + ";" + std::string("F\0\0;", 4);
}

std::string TopReq(const std::string& id) {
  std::string s = "g;" + id + ";-1;";
  s.push_back('\0');
  return s;
}

class ReadOnlyEvaluation : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TableServer>(GetParam().ini, std::vector<std::string>{"customers_cdx"});
    ASSERT_TRUE(server_->running());
    c_ = server_->Login();
    ASSERT_TRUE(c_);
    id_ = Open(1, "");
    ASSERT_FALSE(id_.empty());
    first_ = Record(1);
    ASSERT_FALSE(first_.empty());
  }
  std::string Open(uint32_t area, const std::string& alias) {
    auto a = c_->Request("O;customers_cdx;" + alias + ";TF;;;" + std::to_string(area) + ";");
    if (!a || a->size() < 2 || (*a)[0] != '+') return "";
    return a->substr(1, a->find(';') - 1);
  }
  std::string Ask(const std::string& request) { return c_->Request(request).value_or("(none)"); }
  // Record n as the goto request answers it (flags and data).
  std::string Record(uint32_t n) {
    auto r = RecordsFrom(Ask("g;" + id_ + ";" + std::to_string(n) + ";"), 1);
    return r.size() == 1 ? std::to_string(r[0].flags) + ":" + r[0].data : "";
  }
  // The table still has its 200 records and record 1 is unchanged.
  void ExpectUnchanged(const std::string& what) {
    EXPECT_EQ(Ask("y;" + id_ + ";"), "+200;") << what;
    EXPECT_EQ(Record(1), first_) << what;
  }

  std::unique_ptr<TableServer> server_;
  std::unique_ptr<client::Connection> c_;
  std::string id_;
  std::string first_;
};

// Each read with each kind of change inside it answers its expression error ("-004", a refused
// index "-011", followed by the stored error), and changes nothing; the connection goes on.
TEST_P(ReadOnlyEvaluation, ChangesInsideReadsAreExpressionErrors) {
  const std::vector<std::string> changes = {
      "(DBAPPEND(), .T.)",          "(DBDELETE(), .T.)",     "(DBRECALL(), .T.)",
      "(FIELDPUT(2, 'X'), .T.)",    "(FIELD->NAME := 'X') == 'X'",
      "(NAME := 'X') == 'X'",       "(DBCOMMIT(), .T.)",     "(RILO_VARSET('g', 'v', 1), .T.)",
  };
  struct Read {
    const char* what;
    std::string error;  // the answer's code: "-004", or "-011" for a refused index
    std::function<std::string(const std::string& change)> request;
  };
  const std::vector<Read> reads = {
      {"forced filter", "-004", [&](const std::string& x) { return "i;" + id_ + ";T;" + x; }},
      {"sum filter", "-004", [&](const std::string& x) { return SumReq(id_, "#", x); }},
      {"group filter", "-004", [&](const std::string& x) { return GroupReq(id_, "CITY", x); }},
      {"index key", "-011", [&](const std::string& x) { return TempIndexReq(id_, "IIF(" + x + ", CODE, CODE)", ""); }},
      {"index FOR", "-011", [&](const std::string& x) { return TempIndexReq(id_, "CODE", x); }},
      {"dbEval FOR", "-004", [&](const std::string& x) { return EvalReq(id_, "RECNO()", x); }},
      {"dbEval WHILE", "-004", [&](const std::string& x) { return EvalReq(id_, "RECNO()", "", x); }},
  };
  for (const Read& r : reads) {
    for (const std::string& x : changes) {
      const std::string what = std::string(r.what) + " " + x;
      const std::string a = Ask(r.request(x));
      EXPECT_EQ(a.substr(0, 4), r.error) << what << ": " << a;
      // A call is refused when it runs ("Write not allowed"); an assignment may already be
      // refused as a text the server cannot filter.
      if (x.find(":=") == std::string::npos)
        EXPECT_NE(a.find(":39-1302-"), std::string::npos) << what << ": " << a;
      ExpectUnchanged(what);
    }
  }
  // Sum columns are cut at ",": calls without commas, and an assignment.
  for (const std::string col : {"RECNO() + LEN(DBAPPEND())", "RECNO() + LEN(DBDELETE())",
                                "LEN(FIELD->NAME := 'X')"}) {
    const std::string a = Ask(SumReq(id_, "#," + col, ""));
    EXPECT_TRUE(a.substr(0, 4) == "-004" || a == "+200,0;") << col << ": " << a;
    ExpectUnchanged(col);
  }
  // The same texts without a change run.
  EXPECT_EQ(Ask("i;" + id_ + ";T;RECNO() > 0"), "++++");
  EXPECT_EQ(Ask(SumReq(id_, "#", "RECNO() > 0")), "+200;");
}

// A filter the server leaves to the client (not forced) does not append while being tried.
TEST_P(ReadOnlyEvaluation, AFilterLeftToTheClientChangesNothing) {
  EXPECT_EQ(Ask("i;" + id_ + ";F;(DBAPPEND(), .T.)"), "+---");
  ExpectUnchanged("unforced filter");
  EXPECT_EQ(Ask(TopReq(id_)).substr(0, 1), "+");
}

// A relation key is a read too. Relations are kept where connections have their own areas;
// the lending mode accepts the request without keeping the relation.
TEST_P(ReadOnlyEvaluation, ARelationKeyCannotChangeData) {
  const std::string child = Open(2, "KID");
  ASSERT_FALSE(child.empty());
  for (const std::string key : {"IIF(DBAPPEND(), RECNO(), RECNO())", "IIF(KID->(DBDELETE(), .T.), 1, 1)"}) {
    const std::string a = Ask("w;" + id_ + ";x1;KID;" + key + ";");
    if (OwnAreas(GetParam())) {
      EXPECT_EQ(a.substr(0, 5), "-004:") << key << ": " << a;
    } else {
      EXPECT_EQ(a, "++++") << key;
    }
    ExpectUnchanged(key);
    EXPECT_EQ(Ask(TopReq(id_)).substr(0, 1), "+") << key;
    ExpectUnchanged(key);
  }
  EXPECT_EQ(Ask("y;" + child + ";"), "+200;");
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadOnlyEvaluation, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

// With PASS_FOR_DATA on, a dbEval block of a connection without the data-write right may read
// but not change data; the writer's block changes it.
TEST(ReadOnlyEvaluationRights, ADbEvalBlockChangesDataOnlyWithTheWriteRight) {
  char tmpl[] = "/tmp/rilo-users-XXXXXX";
  const fs::path keep = mkdtemp(tmpl);
  WriteUsersFile(keep / "users", {{"reader", "", "NNNNNNNN"}, {"writer", "", "NNYNNNNN"}});
  {
    TableServer server({{"PASS_FOR_DATA", "1"}, {"PASS_FILE", (keep / "users").string()}},
                       {"customers_cdx"});
    ASSERT_TRUE(server.running());
    for (const char* user : {"reader", "writer"}) {
      SCOPED_TRACE(user);
      const bool writer = std::string(user) == "writer";
      client::Connection c;
      ASSERT_TRUE(c.Connect(server.Options()));
      client::LoginRequest login;
      login.user = user;
      ASSERT_EQ(c.Login(login).value_or("").substr(0, 1), "+");
      // Exclusive: the block's change needs no record lock.
      auto open = c.Request("O;customers_cdx;;FF;;;1;");
      ASSERT_TRUE(open && open->size() > 1 && (*open)[0] == '+') << open.value_or("");
      const std::string id = open->substr(1, open->find(';') - 1);
      EXPECT_EQ(c.Request(EvalReq(id, "RECNO()", "RECNO() < 3")).value_or("").substr(0, 1), "+")
          << "reading is open to both";
      const std::string a = c.Request(EvalReq(id, "DBDELETE()", "RECNO() == 2")).value_or("");
      EXPECT_EQ(a.substr(0, 1), writer ? "+" : "-") << a;
      auto rec = RecordsFrom(c.Request("g;" + id + ";2;").value_or(""), 1);
      ASSERT_EQ(rec.size(), 1u);
      EXPECT_EQ((rec[0].flags & 0x08) != 0, writer) << "record 2 deleted by the writer only";
      EXPECT_EQ(c.Request("C;" + id + ";").value_or(""), "++++");
    }
  }
  fs::remove_all(keep);
}

// The time budget stops a filter walk whose expression calls no function: a wide tree of
// comparisons tested on every record. Setting the filter evaluates it a few times, the walk
// 20,000 times, so a budget between the two stops the walk only. With the default budget the same
// walk ends normally.
TEST(ReadOnlyEvaluationBudget, AWalkWithoutCallsIsStoppedByTheBudget) {
  std::function<std::string(int)> tree = [&](int depth) -> std::string {
    if (depth == 0) return "NAME == 'no such name'";
    return "(" + tree(depth - 1) + " .OR. " + tree(depth - 1) + ")";
  };
  // 256 comparisons per record, five million over the 20,000 records: far beyond a budget of
  // 100 ms on any machine and far within the default one even on a loaded one, while the
  // filter itself stays small enough to be set well within either.
  const std::string filter = "i;1;T;" + tree(8);
  for (const bool tight : {false, true}) {
    SCOPED_TRACE(tight ? "budget 100 ms" : "default budget");
    std::map<std::string, std::string> ini;
    if (tight) ini["EVAL_BUDGET"] = "100";
    TableServer server(ini, {"big"});
    ASSERT_TRUE(server.running());
    auto c = server.Login();
    ASSERT_TRUE(c);
    auto open = c->Request("O;big;;TF;;;1;");
    ASSERT_TRUE(open && open->rfind("+1;", 0) == 0) << open.value_or("");
    ASSERT_EQ(c->Request(filter).value_or(""), "++++");
    const std::string a = c->Request(TopReq("1")).value_or("(none)");
    if (tight) {
      EXPECT_EQ(a.substr(0, 1), "-") << a.substr(0, 40);
    } else {
      auto recs = RecordsFrom(a, 1);
      ASSERT_FALSE(recs.empty()) << a.substr(0, 40);
      EXPECT_TRUE(recs[0].flags & 0x02) << "no record passes: the walk ends at the end";
    }
    EXPECT_EQ(c->Request("y;1;").value_or(""), "+20000;") << "the connection goes on";
  }
}

}  // namespace
}  // namespace rilo::testing

// Every row of the fixtures expressions.tsv and expressions_more.tsv, evaluated by rilodb-eval
// in the environment the fixtures state (customers_cdx opened as CUSTOMERS on record 5), must
// come out identical in all three result columns: value type, printed value or error text, and
// source form. A failure lists every differing row with both results; a function that does not
// exist is a differing row like any other.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
  size_t line = 0;
  std::string expr;
  std::string result;  // valtype, valtostr_or_error and valtoexp, tab-separated
};

std::string FixturePath(const std::string& name) { return std::string(RILO_FIXTURE_DIR) + "/" + name; }
std::string EvalTool() { return std::string(RILO_BINARY_DIR) + "/apps/rilodb-eval"; }

// The rows of a TSV text after its header: the expression and the columns after it.
std::vector<Row> ReadRows(std::istream& in) {
  std::vector<Row> rows;
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (n == 1 || line.empty() || line[0] == '#') continue;
    size_t t1 = line.find('\t');
    size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    rows.push_back({n, line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)});
  }
  return rows;
}

struct ToolRun {
  int status = -1;
  std::string table_line;
  std::vector<Row> rows;
};

ToolRun RunTool(const std::string& tsv) {
  ToolRun run;
  std::string cmd = "'" + EvalTool() + "' --table '" + FixturePath("customers_cdx.dbf") +
                    "' --driver DBFCDX --recno 5 --tsv '" + FixturePath(tsv) + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return run;
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  run.status = pclose(p);
  std::istringstream in(out);
  std::getline(in, run.table_line);
  run.rows = ReadRows(in);
  return run;
}

void ExpectFixtureMatches(const std::string& tsv) {
  std::ifstream file(FixturePath(tsv), std::ios::binary);
  ASSERT_TRUE(file) << "fixture missing: " << FixturePath(tsv);
  const std::vector<Row> want = ReadRows(file);
  ASSERT_FALSE(want.empty()) << "no rows in " << tsv;
  const ToolRun got = RunTool(tsv);
  ASSERT_EQ(got.status, 0) << "rilodb-eval failed: " << EvalTool();
  ASSERT_EQ(got.table_line, "# table: CUSTOMERS") << "the fixture table did not open";
  ASSERT_EQ(got.rows.size(), want.size()) << "rilodb-eval printed a different row count";
  std::string diffs;
  size_t bad = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got.rows[i].expr, want[i].expr) << "line " << want[i].line;
    if (got.rows[i].result == want[i].result) continue;
    ++bad;
    diffs += "  line " + std::to_string(want[i].line) + ": " + want[i].expr + "\n    want " +
             want[i].result + "\n    got  " + got.rows[i].result + "\n";
  }
  EXPECT_EQ(bad, 0u) << bad << " of " << want.size() << " rows of " << tsv << " differ:\n" << diffs;
}

TEST(ExpressionFixture, PlainExpressionsMatchEstablishedRuntime) {
  ExpectFixtureMatches("expressions.tsv");
}

TEST(ExpressionFixture, EdgeCaseExpressionsMatchEstablishedRuntime) {
  ExpectFixtureMatches("expressions_more.tsv");
}

}  // namespace

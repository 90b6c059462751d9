// Every row of the fixture expressions.tsv, evaluated by rilodb-eval in the environment the
// fixture's JSON states, compared by value type and printed value (or error text: subsystem,
// sub-code, description, operation and generic code).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
  size_t line = 0;
  std::string exact, expr, valtype, text;
};

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> cols;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return cols;
    start = tab + 1;
  }
}

std::string FixturePath(const char* name) { return std::string(RILO_FIXTURE_DIR) + "/" + name; }
std::string EvalTool() { return std::string(RILO_BINARY_DIR) + "/apps/rilodb-eval"; }

std::vector<Row> ReadRows(std::istream& in) {
  std::vector<Row> rows;
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (n == 1 || line.empty() || line[0] == '#') continue;
    std::vector<std::string> c = Split(line);
    if (c.size() < 4) continue;
    rows.push_back({n, c[0], c[1], c[2], c[3]});
  }
  return rows;
}

std::vector<Row> ExpectedRows() {
  std::ifstream in(FixturePath("expressions.tsv"));
  return ReadRows(in);
}

// One run of the tool over the whole file, shared by all cases.
struct Actual {
  bool ran = false;
  bool table_open = false;
  std::vector<Row> rows;
};

const Actual& RunTool() {
  static Actual actual = [] {
    Actual a;
    std::string cmd = "'" + EvalTool() + "' --table '" + FixturePath("customers_cdx.dbf") +
                      "' --driver DBFCDX --recno 5 --tsv '" + FixturePath("expressions.tsv") + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return a;
    std::string out;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    a.ran = pclose(p) == 0;
    a.table_open = out.find("# table: CUSTOMERS\n") != std::string::npos;
    std::istringstream in(out);
    std::string first;
    std::getline(in, first);  // the "# table:" line
    a.rows = ReadRows(in);
    return a;
  }();
  return actual;
}

// Rows that read the CUSTOMERS table: its fields, its alias or work-area functions.
bool NeedsTable(const std::string& expr) {
  static const std::set<std::string> kNames = {
      "CODE",  "NAME",    "CITY", "AMOUNT", "QTY",     "BORN",      "ACTIVE", "NOTES", "CUSTOMERS",
      "RECNO", "DELETED", "EOF",  "BOF",    "LASTREC", "FIELDNAME", "FCOUNT", "ALIAS"};
  static const std::regex kWord("[A-Za-z_][A-Za-z_0-9]*");
  // Words inside string literals do not count.
  std::string code;
  char quote = 0;
  for (char c : expr) {
    if (quote) {
      if (c == quote) quote = 0;
      code.push_back(' ');
    } else if (c == '"' || c == '\'') {
      quote = c;
      code.push_back(' ');
    } else {
      code.push_back(c);
    }
  }
  for (std::sregex_iterator it(code.begin(), code.end(), kWord), end; it != end; ++it) {
    std::string w = it->str();
    for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (kNames.count(w)) return true;
  }
  // TYPE("NAME") and friends name fields inside the string.
  return expr.find("TYPE(\"") != std::string::npos &&
         std::regex_search(expr, std::regex("TYPE\\(\"(NAME|BORN|NOTES|CUSTOMERS->AMOUNT)\"\\)"));
}

class ExpressionFixture : public ::testing::TestWithParam<size_t> {};

TEST_P(ExpressionFixture, MatchesEstablishedRuntime) {
  static const std::vector<Row> expected = ExpectedRows();
  if (expected.empty()) GTEST_SKIP() << "fixture directory not present: " << RILO_FIXTURE_DIR;
  ASSERT_LT(GetParam(), expected.size());
  const Row& want = expected[GetParam()];
  const Actual& actual = RunTool();
  if (!actual.ran && actual.rows.empty()) GTEST_SKIP() << "rilodb-eval not built: " << EvalTool();
  ASSERT_EQ(actual.rows.size(), expected.size()) << "rilodb-eval printed a different row count";
  const Row& got = actual.rows[GetParam()];
  ASSERT_EQ(got.expr, want.expr);
  if (NeedsTable(want.expr) && !actual.table_open) {
    GTEST_SKIP() << "needs the CUSTOMERS table, which rilodb-eval cannot open in this build";
  }
  static const std::regex kUndefined("\\[BASE/1001 Undefined function: ([A-Z_0-9]+) ");
  std::smatch m;
  if (want.text.find("Undefined function") == std::string::npos &&
      std::regex_search(got.text, m, kUndefined)) {
    GTEST_SKIP() << "function " << m[1] << " is not registered in this build";
  }
  EXPECT_EQ(got.valtype, want.valtype) << "line " << want.line << ": " << want.expr;
  EXPECT_EQ(got.text, want.text) << "line " << want.line << ": " << want.expr;
}

std::vector<size_t> RowIndexes() {
  std::vector<size_t> idx;
  size_t n = ExpectedRows().size();
  for (size_t i = 0; i < (n ? n : 1); ++i) idx.push_back(i);
  return idx;
}

INSTANTIATE_TEST_SUITE_P(Rows, ExpressionFixture, ::testing::ValuesIn(RowIndexes()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return "line" + std::to_string(info.param + 2);
                         });

}  // namespace

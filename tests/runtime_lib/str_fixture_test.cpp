// STR(x, 45, 18) of every numeric result in the expression fixture, computed by the
// established runtime, against ours: 18 decimals show the 16-significant-digit rule and the
// rounding of every number the functions and operators produce.
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "lib_test_util.h"
#include "runtime/lang/eval.h"

namespace rilo::runtime::lib {
namespace {

using namespace testing;

struct Row {
  std::string expr, str_full;
};

// The value of "key":"..." in one JSON line, unescaped; false when absent.
bool JsonString(const std::string& line, const std::string& key, std::string* out) {
  std::string tag = "\"" + key + "\":\"";
  size_t p = line.find(tag);
  if (p == std::string::npos) return false;
  out->clear();
  for (size_t i = p + tag.size(); i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return true;
    if (c == '\\' && i + 1 < line.size()) {
      char e = line[++i];
      out->push_back(e == 't' ? '\t' : e == 'n' ? '\n' : e);
    } else {
      out->push_back(c);
    }
  }
  return false;
}

std::vector<Row> NumericRows() {
  std::vector<Row> rows;
  std::ifstream in(std::string(RILO_FIXTURE_DIR) + "/expressions.json");
  std::string line;
  while (std::getline(in, line)) {
    Row r;
    if (JsonString(line, "expr", &r.expr) && JsonString(line, "str_full", &r.str_full)) {
      rows.push_back(r);
    }
  }
  return rows;
}

// Rows that read the fixture's table need a work area, which this layer does not have.
bool ReadsTable(const std::string& expr) {
  static const std::set<std::string> kNames = {
      "CODE",  "NAME",    "CITY", "AMOUNT", "QTY",     "BORN",      "ACTIVE", "NOTES", "CUSTOMERS",
      "RECNO", "DELETED", "EOF",  "BOF",    "LASTREC", "FIELDNAME", "FCOUNT", "ALIAS"};
  static const std::regex kWord("[A-Za-z_][A-Za-z_0-9]*");
  for (std::sregex_iterator it(expr.begin(), expr.end(), kWord), end; it != end; ++it) {
    if (kNames.count(it->str())) return true;
  }
  return false;
}

class StrFixture : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    RegisterStandardFunctions(FunctionTable::Global());
    Memvars& m = Thread().memvars;
    m.Assign("M_S", S("Hello World"));
    m.Assign("M_N", Value::Double(123.456, 10, 3));
    m.Assign("M_D", Dt(2024, 2, 29));
    m.Assign("M_L", L(true));
    m.Assign("M_E", S(""));
    Value a = Value::NewArray(0);
    a.Array().Append(I(10));
    a.Array().Append(S("x"));
    a.Array().Append(Dt(2024, 1, 1));
    m.Assign("M_A", a);
  }
  void TearDown() override {
    Thread().memvars.Clear();
    LibTest::TearDown();
  }
};

TEST_F(StrFixture, EighteenDecimalsMatch) {
  std::vector<Row> rows = NumericRows();
  if (rows.empty()) GTEST_FAIL() << "fixture not present: " << RILO_FIXTURE_DIR;
  size_t compared = 0;
  for (const Row& r : rows) {
    if (ReadsTable(r.expr)) continue;
    Value v;
    try {
      v = MacroEval("STR((" + r.expr + "), 45, 18)", CompileContext::kClient);
    } catch (const BreakSignal& b) {
      ADD_FAILURE() << r.expr << ": " << (b.error() ? ErrorSummary(*b.error()) : "break");
      continue;
    }
    ASSERT_TRUE(v.IsString()) << r.expr;
    std::string_view text = v.Str();
    size_t k = text.find_first_not_of(' ');
    EXPECT_EQ(k == std::string_view::npos ? "" : text.substr(k), r.str_full) << r.expr;
    ++compared;
  }
  EXPECT_GT(compared, 50u);
}

}  // namespace
}  // namespace rilo::runtime::lib

// The collation compare: prefix rules, exactness, accent modes, and the fixtures' key orders.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "runtime/cdp/codepage.h"
#include "support/fixture_json.h"

namespace rilo::runtime::cdp {
namespace {

int Cmp(const Codepage& cp, std::string_view a, std::string_view b, bool exact) {
  int r = cp.Compare(reinterpret_cast<const uint8_t*>(a.data()), a.size(),
                     reinterpret_cast<const uint8_t*>(b.data()), b.size(), exact);
  return (r > 0) - (r < 0);
}

int Key(const Codepage& cp, std::string_view v, std::string_view k) {
  int r = cp.CompareKey(reinterpret_cast<const uint8_t*>(v.data()), v.size(),
                        reinterpret_cast<const uint8_t*>(k.data()), k.size());
  return (r > 0) - (r < 0);
}

struct CompareCase {
  const char* cp;
  std::string a, b;
  bool exact;
  int want;
};

TEST(CodepageCompare, Rules) {
  const std::vector<CompareCase> cases = {
      // Prefix rules, the same for binary and weighted code pages.
      {"EN", "ABC", "AB", false, 0},
      {"EN", "ABC", "AB", true, 1},
      {"EN", "AB", "ABC", false, -1},
      {"EN", "", "A", false, -1},
      {"EN", "A", "", false, 0},
      {"EN", "\x80", "\x7F", false, 1},  // unsigned bytes
      {"DE850", "ABC", "AB", false, 0},
      {"DE850", "AB", "ABC", true, -1},
      // DE850: umlauts follow their base letter; upper case before lower case.
      {"DE850", "\x8E", "B", false, -1},  // Ä < B
      {"DE850", "\x8E", "A", false, 1},   // Ä > A
      {"DE850", "Z", "a", false, -1},
      {"DE850", "M\x81ller", "Muller", false, 1},
      {"DE850", "\xE1", "t", false, -1},  // ß sorts before t
      // ELWIN: accented letters equal their base letter; exact compares decide by bytes.
      {"ELWIN", "\xC1", "\xA2", false, 0},  // Α vs Ά
      {"ELWIN", "\xC1", "\xA2", true, 1},   // exact: by bytes
      // SVWIN: equal by weight, equal length: the first accent difference decides.
      {"SVWIN",
       "\xC1"
       "b",
       "Aa", false, 1},  // weights decide first: b > a
      {"SVWIN",
       "\xC1"
       "a",
       "Aa", false, 1},  // Á after A on tie-break
      {"SVWIN",
       "A"
       "\xC1",
       "\xC1"
       "A",
       false, -1},
      {"SVWIN",
       "\xC1"
       "a",
       "A", false, 0},  // unequal lengths: no tie recorded
  };
  for (const CompareCase& c : cases) {
    const Codepage* cp = FindCodepage(c.cp);
    ASSERT_NE(cp, nullptr);
    EXPECT_EQ(Cmp(*cp, c.a, c.b, c.exact), c.want) << c.cp << " '" << c.a << "' vs '" << c.b << "'";
    if (c.a.size() == c.b.size() || c.exact) {
      EXPECT_EQ(Cmp(*cp, c.b, c.a, c.exact), -c.want);
    }
  }
}

TEST(CodepageCompare, KeyRuleMatchesPartialKeys) {
  const Codepage& cp = *FindCodepage("DE850");
  EXPECT_EQ(Key(cp, "M", "Maier               "), 0);
  EXPECT_EQ(Key(cp, "Maier               X", "Maier               "), 1);
  EXPECT_EQ(Key(cp, "Mb", "Maier               "), 1);
  EXPECT_EQ(Key(cp, "", "Maier"), 0);
  const Codepage& en = DefaultCodepage();
  EXPECT_EQ(Key(en, "Ma", "Maier"), 0);
  EXPECT_EQ(Key(en, "Maierx", "Maier"), 1);
  EXPECT_EQ(Key(en, "Mb", "Maier"), 1);
}

// Each fixture order, sorted by our key compare with record number as the tie-break, gives the
// record order the established runtime produced.
TEST(CodepageCompare, FixtureKeyOrders) {
  int checked = 0;
  for (const char* name : {"cp_de850", "cp_ru866", "cp_bin850"}) {
    test::Json j = test::LoadJsonFile(std::string(RILO_FIXTURE_DIR) + "/" + name + ".json");
    if (j.IsNull()) GTEST_FAIL() << "fixtures not found in " << RILO_FIXTURE_DIR;
    const Codepage* cp = FindCodepage(j["table_codepage"].str);
    ASSERT_NE(cp, nullptr) << name;
    const test::Json& recs = j["records"];
    for (const test::Json& order : j["orders"].arr) {
      SCOPED_TRACE(std::string(name) + " " + order["tag"].str);
      bool upper = order["key"].str == "UPPER(NAME)";
      std::vector<std::string> keys(recs.size());
      for (size_t i = 0; i < recs.size(); ++i) {
        std::string k = recs[i]["NAME"].Bytes();
        if (upper) {
          cp->ToUpper(reinterpret_cast<const uint8_t*>(k.data()),
                      reinterpret_cast<uint8_t*>(k.data()), k.size());
        }
        keys[i] = k;
      }
      std::vector<int> idx(recs.size());
      std::iota(idx.begin(), idx.end(), 0);
      std::stable_sort(idx.begin(), idx.end(),
                       [&](int a, int b) { return Key(*cp, keys[a], keys[b]) < 0; });
      const test::Json& want = order["recnos"];
      ASSERT_EQ(want.size(), idx.size());
      for (size_t i = 0; i < idx.size(); ++i) {
        EXPECT_EQ(recs[idx[i]]["recno"].Int(), want[i].Int()) << "position " << i;
        EXPECT_EQ(keys[idx[i]], order["keys"][i].Bytes()) << "position " << i;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 6);
}

}  // namespace
}  // namespace rilo::runtime::cdp

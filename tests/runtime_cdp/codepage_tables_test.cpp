// The generated tables against the measured per-code-page tables of the formats dossier.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/cdp/codepage.h"

namespace rilo::runtime::cdp {
namespace {

struct MeasuredRow {
  int upper, lower, unicode, rank, alpha, digit, isupper, islower;
};

std::string FormatsDir() { return std::string(RILO_FIXTURE_DIR) + "/../codepages"; }

// A file that cannot be opened gives an empty result, which the callers report as a missing
// dossier. The byte column is read but not kept, so the file must list the bytes in order from 0
// for the row index to be the byte value.
std::vector<MeasuredRow> ReadMeasured(const std::string& id) {
  std::string name = id;
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::ifstream f(FormatsDir() + "/" + name + ".tsv");
  std::vector<MeasuredRow> rows;
  std::string line;
  while (std::getline(f, line)) {
    // Skips blank lines, comments and the column heading.
    if (line.empty() || line[0] == '#' || line.rfind("byte", 0) == 0) continue;
    std::istringstream ss(line);
    int b;
    MeasuredRow r;
    std::string uni;
    ss >> b >> r.upper >> r.lower >> uni >> r.rank >> r.alpha >> r.digit >> r.isupper >> r.islower;
    // The code point is hexadecimal, so it is read as text first; reading it straight into an int
    // would take it as decimal.
    r.unicode = std::stoi(uni, nullptr, 16);
    rows.push_back(r);
  }
  return rows;
}

// The UTF-8 code page is not in this list, so the table tests do not run for it and the lookup
// test asks for it separately.
const std::vector<std::string> kIds = {
    "DE850", "DEISO", "DEWIN", "ELWIN", "ESWIN", "HR852", "HU852",  "HUWIN",  "HUISO",
    "IT437", "IT850", "PL852", "PLWIN", "PT850", "PTISO", "RU866",  "RUKOI8", "RU1251",
    "SL852", "SLISO", "SLWIN", "SV850", "SVWIN", "UA866", "UAKOI8", "UA1251", "EN"};

class CodepageTables : public ::testing::TestWithParam<std::string> {};

TEST_P(CodepageTables, CaseFlagsAndUnicodeMatchMeasured) {
  auto rows = ReadMeasured(GetParam());
  if (rows.empty()) GTEST_FAIL() << "formats dossier not found at " << FormatsDir();
  ASSERT_EQ(rows.size(), 256u);
  const Codepage* cp = FindCodepage(GetParam());
  ASSERT_NE(cp, nullptr);
  for (int b = 0; b < 256; ++b) {
    const MeasuredRow& r = rows[b];
    SCOPED_TRACE(b);
    EXPECT_EQ(cp->Upper(uint8_t(b)), r.upper);
    EXPECT_EQ(cp->Lower(uint8_t(b)), r.lower);
    EXPECT_EQ(cp->IsAlpha(uint8_t(b)), r.alpha != 0);
    EXPECT_EQ(cp->IsDigit(uint8_t(b)), r.digit != 0);
    EXPECT_EQ(cp->IsUpper(uint8_t(b)), r.isupper != 0);
    EXPECT_EQ(cp->IsLower(uint8_t(b)), r.islower != 0);
    // The measured column shows control bytes (and unassigned bytes) as their own code point.
    int expect = cp->unicode[b] == 0 ? b : cp->unicode[b];
    EXPECT_EQ(expect, r.unicode);
  }
}

// Single characters order as the measured ranks (equal ranks compare equal).
TEST_P(CodepageTables, SingleCharacterOrderMatchesRanks) {
  auto rows = ReadMeasured(GetParam());
  if (rows.empty()) GTEST_FAIL() << "formats dossier not found";
  const Codepage* cp = FindCodepage(GetParam());
  ASSERT_NE(cp, nullptr);
  int mismatches = 0;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      uint8_t x = uint8_t(a), y = uint8_t(b);
      // Only the sign of the result counts; the size of the number is not compared.
      int got = cp->Compare(&x, 1, &y, 1, false);
      int want = rows[a].rank < rows[b].rank ? -1 : rows[a].rank > rows[b].rank ? 1 : 0;
      // The count rises only on a mismatch, and just the first four are printed, so a wrong table
      // does not flood the log with up to 65536 pairs.
      if ((got > 0) - (got < 0) != want && ++mismatches < 5) {
        ADD_FAILURE() << std::hex << a << " vs " << b << ": got " << got << " want " << want;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The id becomes the test name suffix, so ids must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(All, CodepageTables, ::testing::ValuesIn(kIds),
                         [](const auto& info) { return info.param; });

TEST(CodepageLookup, FindsEveryIdCaseInsensitively) {
  for (const std::string& id : kIds) EXPECT_NE(FindCodepage(id), nullptr) << id;
  ASSERT_NE(FindCodepage("utf8"), nullptr);
  EXPECT_TRUE(FindCodepage("utf8")->utf8);
  // Compares pointers: both spellings must lead to the same object, not to equal copies.
  EXPECT_EQ(FindCodepage("de850"), FindCodepage("DE850"));
  EXPECT_EQ(FindCodepage("XX999"), nullptr);
  EXPECT_EQ(FindCodepage(""), nullptr);
  EXPECT_EQ(DefaultCodepage().id, "EN");
  EXPECT_TRUE(DefaultCodepage().IsBinary());
  EXPECT_EQ(AllCodepages().size(), kCodepageCount);
}

TEST(CodepageCase, Utf8ChangesOnlyAscii) {
  const Codepage& u = Utf8Codepage();
  std::string s = "Grüße aus Köln";
  // The output has the size of the input, as the conversion works byte for byte and never changes
  // the length.
  std::string up(s.size(), '\0');
  u.ToUpper(reinterpret_cast<const uint8_t*>(s.data()), reinterpret_cast<uint8_t*>(up.data()),
            s.size());
  // The umlauts and ß are multi-byte sequences in UTF-8, and their bytes pass through unchanged
  // while the ASCII letters around them are raised.
  EXPECT_EQ(up, "GRüßE AUS KöLN");
}

}  // namespace
}  // namespace rilo::runtime::cdp

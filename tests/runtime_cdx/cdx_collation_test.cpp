// CDX key order under every codepage against its measured ranks: accented letters between the
// plain ones (DE850 and the other weight tables), equal accents (ELWIN), interleaved accents
// decided by the tie-break (SVWIN), plain byte order (EN, RU866). The table holds one record per
// letter and digit of the codepage; the expected order comes from the measured codepage table
// (rank column), not from the runtime's own collation tables. The letters are written under the
// table's codepage: under another one they would be translated before they are stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/cdp/codepage.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime_cdx/cdx_test_support.h"

namespace rilo::runtime {
namespace {

struct Letter {
  uint8_t byte;
  int rank;
};

// The letters and digits of a codepage with their sort ranks, from tests/fixtures/codepages.
std::vector<Letter> MeasuredLetters(const std::string& id) {
  std::string name = id;
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  const std::string path = std::string(RILO_FIXTURE_DIR) + "/../codepages/" + name + ".tsv";
  std::ifstream f(path);
  EXPECT_TRUE(f.good()) << "codepage table missing: " << path;
  std::vector<Letter> out;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("byte", 0) == 0) continue;
    std::istringstream ss(line);
    int b, upper, lower, rank, alpha, digit;
    std::string uni;
    ss >> b >> upper >> lower >> uni >> rank >> alpha >> digit;
    if (b >= 32 && (alpha || digit)) out.push_back({static_cast<uint8_t>(b), rank});
  }
  EXPECT_GE(out.size(), 62u) << path;  // at least A-Z, a-z and 0-9
  return out;
}

struct Case {
  const char* codepage;
  bool build;  // true: index built over the filled table; false: keys inserted by appends
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.codepage << (c.build ? " built" : " inserted");
}

class CdxCollationTest : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { SelectCodepage(cdp::DefaultCodepage()); }
  void SetUp() override {
    rdd::dbf::RegisterDbfDrivers();
    cdx::RegisterCdxFormat();
    lib::RegisterStandardFunctions(FunctionTable::Global());
  }
  rilo::test::TempDir dir_;
};

std::vector<uint32_t> Walk(rdd::WorkArea* a) {
  std::vector<uint32_t> out;
  EXPECT_TRUE(a->GoTop().ok());
  while (!a->Eof()) {
    out.push_back(a->RecNo());
    EXPECT_TRUE(a->Skip(1).ok());
  }
  return out;
}

TEST_P(CdxCollationTest, KeysFollowTheCodepagesOrder) {
  const Case& c = GetParam();
  const std::vector<Letter> letters = MeasuredLetters(c.codepage);
  ASSERT_FALSE(letters.empty());

  rdd::CreateInfo ci;
  ci.file = dir_.File("letters.dbf");
  ci.codepage = c.codepage;
  // The letter alone, and the letter after a fixed "A": the compare goes past an equal first
  // character.
  ci.fields = {{"CH", 'C', 1, 0, 0}, {"PAIR", 'C', 2, 0, 0}};
  ASSERT_TRUE(rdd::CreateTable("DBFCDX", ci).ok());
  rdd::OpenInfo oi;
  oi.file = ci.file;
  oi.shared = false;
  oi.codepage = c.codepage;
  auto opened = rdd::OpenTable("DBFCDX", oi);
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<rdd::WorkArea> a = std::move(*opened);
  ASSERT_EQ(a->Info().codepage, c.codepage);

  auto create_orders = [&] {
    for (const char* key : {"CH", "PAIR"}) {
      rdd::OrderCreateInfo oc;
      oc.bag_file = dir_.File("letters");
      oc.tag = key;
      oc.key_expr = key;
      rdd::DbStatus st = a->OrderCreate(oc);
      ASSERT_TRUE(st.ok()) << key << ": " << st.gen_code() << "/" << st.sub_code();
    }
  };
  if (!c.build) create_orders();
  // The program works in the table's codepage, so the bytes it writes and seeks are stored as
  // they are; under another codepage they would be translated first.
  SelectCodepage(*cdp::FindCodepage(c.codepage));
  for (const Letter& l : letters) {
    ASSERT_TRUE(a->Append(true).ok());
    ASSERT_TRUE(a->PutValue(0, Value::String(std::string(1, char(l.byte)))).ok());
    ASSERT_TRUE(a->PutValue(1, Value::String(std::string("A") + char(l.byte))).ok());
  }
  ASSERT_TRUE(a->GoCold().ok());
  if (c.build) create_orders();

  // Records in rank order; equal ranks keep record order.
  std::vector<uint32_t> want(letters.size());
  for (size_t i = 0; i < want.size(); ++i) want[i] = uint32_t(i + 1);
  std::stable_sort(want.begin(), want.end(),
                   [&](uint32_t x, uint32_t y) { return letters[x - 1].rank < letters[y - 1].rank; });

  auto bytes_of = [&](const std::vector<uint32_t>& recnos) {
    std::string s;
    for (uint32_t r : recnos) s += std::to_string(letters[r - 1].byte) + " ";
    return s;
  };
  for (const char* tag : {"CH", "PAIR"}) {
    SCOPED_TRACE(tag);
    ASSERT_TRUE(a->SetOrder(a->FindOrder(tag)).ok());
    const std::vector<uint32_t> walked = Walk(a.get());
    EXPECT_EQ(bytes_of(walked), bytes_of(want));
    EXPECT_TRUE(a->OrderAt(a->FindOrder(tag))->CheckPages().ok());
  }
  // A seek of each letter lands on a record of the same rank.
  ASSERT_TRUE(a->SetOrder(a->FindOrder("CH")).ok());
  for (const Letter& l : letters) {
    ASSERT_TRUE(a->Seek(Value::String(std::string(1, char(l.byte))), false, false).ok());
    ASSERT_TRUE(a->Found()) << int(l.byte);
    EXPECT_EQ(letters[a->RecNo() - 1].rank, l.rank) << int(l.byte);
  }
  ASSERT_TRUE(a->Close().ok());
}

// Every codepage with a measured table: interleaved (SVWIN) and equal (ELWIN) accents, weight
// tables that are permutations, the binary ones; each with keys built and keys inserted.
std::vector<Case> AllCases() {
  static const char* const kIds[] = {
      "DE850", "DEISO", "DEWIN", "ELWIN", "EN",     "ESWIN", "HR852", "HU852", "HUISO",
      "HUWIN", "IT437", "IT850", "PL852", "PLWIN",  "PT850", "PTISO", "RU1251", "RU866",
      "RUKOI8", "SL852", "SLISO", "SLWIN", "SV850", "SVWIN", "UA1251", "UA866", "UAKOI8"};
  std::vector<Case> out;
  for (const char* id : kIds) {
    out.push_back({id, true});
    out.push_back({id, false});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Codepages, CdxCollationTest,
    ::testing::ValuesIn(AllCases()),
    [](const auto& info) {
      return std::string(info.param.codepage) + (info.param.build ? "Built" : "Inserted");
    });

}  // namespace
}  // namespace rilo::runtime

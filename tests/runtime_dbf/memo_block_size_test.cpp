// The block size of the memo file a table create makes, per driver: the create's own, else
// SET MBLOCKSIZE (64 unless changed, for SMT files too), else the memo type's; DBT files keep
// 512-byte blocks whatever is asked.
#include <gtest/gtest.h>

#include "runtime/lang/thread_state.h"
#include "runtime_dbf/dbf_test_support.h"

namespace rilo::runtime::rdd::dbf {
namespace {

using namespace testing;

struct Case {
  const char* name;
  const char* driver;
  int set_mblocksize;   // -1: leave the setting at its default
  uint32_t asked;       // the create's own block size (0: none)
  uint32_t want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MemoBlockSize : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { Thread().sets.Set(kSetMBlockSize, before_); }
  Value before_ = Thread().sets.Get(kSetMBlockSize);
};

TEST_P(MemoBlockSize, NewMemoFileTakesTheRuleSize) {
  const Case& c = GetParam();
  if (c.set_mblocksize >= 0) Thread().sets.Set(kSetMBlockSize, Value::Integer(c.set_mblocksize));
  TempDir dir;
  EnsureDrivers();
  CreateInfo ci;
  ci.file = dir.File("t.dbf");
  ci.fields = {{"M", 'M', 10, 0, 0}};
  ci.memo_block_size = c.asked;
  ASSERT_TRUE(CreateTable(c.driver, ci).ok());
  auto a = OpenOrDie(c.driver, ci.file, false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Info().memo_block_size, c.want);
  ASSERT_TRUE(a->Close().ok());
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, MemoBlockSize,
    ::testing::Values(Case{"SmtDefault", "DBFNSX", -1, 0, 64}, Case{"SmtSetOff", "DBFNSX", 0, 0, 32},
                      Case{"SmtSet128", "DBFNSX", 128, 0, 128}, Case{"SmtAsked", "DBFNSX", 128, 16, 16},
                      Case{"FptDefault", "DBFCDX", -1, 0, 64}, Case{"FptSet32", "DBFCDX", 32, 0, 32},
                      Case{"DbtSet32", "DBFNTX", 32, 0, 512}, Case{"DbtAsked", "DBFNTX", -1, 64, 512}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::runtime::rdd::dbf

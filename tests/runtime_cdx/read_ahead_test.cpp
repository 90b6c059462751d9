// Read batches of a shared table in key order read the records the next steps reach in one
// go: the walks give the records that steps without a batch give, in both directions and up
// to either end; a record another handle changes between batches is seen by the next one;
// the area's own change inside a batch is seen at once.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/lang/function_table.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime_cdx/cdx_test_support.h"

namespace rilo::runtime::index {
namespace {

constexpr uint16_t kId = 0, kAmt = 3;

class ReadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    RILO_REQUIRE_FIXTURES();
    static bool registered = [] {
      rdd::dbf::RegisterDbfDrivers();
      cdx::RegisterCdxFormat();
      lib::RegisterStandardFunctions(FunctionTable::Global());
      return true;
    }();
    (void)registered;
    for (const char* ext : {".dbf", ".cdx"}) rilo::testing::CopyFixture(dir_, std::string("big") + ext);
    a_ = Open();
    ASSERT_NE(a_, nullptr);
  }

  std::unique_ptr<rdd::WorkArea> Open() {
    rdd::OpenInfo oi;
    oi.file = dir_.File("big.dbf");
    oi.shared = true;
    auto a = rdd::OpenTable("DBFCDX", oi);
    EXPECT_TRUE(a.ok());
    if (!a.ok()) return nullptr;
    const size_t n = (*a)->FindOrder("ID");
    EXPECT_GT(n, 0u);
    EXPECT_TRUE((*a)->SetOrder(n).ok());
    return std::move(*a);
  }

  double Field(uint16_t i) {
    Value v;
    EXPECT_TRUE(a_->GetValue(i, &v).ok());
    return v.AsNumber();
  }

  // Record number, ID and AMT of each record `steps` steps of dir reach from where the area
  // stands (the phantom record at the end as recno 0), in batches of `per_batch` (0: none).
  std::vector<std::array<double, 3>> Walk(int dir, size_t steps, uint32_t per_batch) {
    std::vector<std::array<double, 3>> out;
    while (out.size() < steps) {
      if (per_batch) EXPECT_TRUE(a_->BeginReadBatch(per_batch).ok());
      for (uint32_t i = 0; i < std::max<uint32_t>(per_batch, 1) && out.size() < steps; ++i) {
        EXPECT_TRUE(a_->Skip(dir).ok());
        if (a_->Eof() || a_->Bof()) {
          out.push_back({0, 0, 0});
          break;
        }
        out.push_back({double(a_->RecNo()), Field(kId), Field(kAmt)});
      }
      if (per_batch) a_->EndReadBatch();
      if (!out.empty() && out.back()[0] == 0) break;
    }
    return out;
  }

  void ChangeAmt(rdd::WorkArea& b, uint32_t recno, double amt) {
    std::thread([&] {
      ASSERT_TRUE(*b.LockRecord(recno, false));
      ASSERT_TRUE(b.GoTo(recno).ok());
      ASSERT_TRUE(b.PutValue(kAmt, Value::Double(amt, 9, 2)).ok());
      ASSERT_TRUE(b.UnlockAll().ok());
    }).join();
  }

  rilo::testing::TempDir dir_;
  std::unique_ptr<rdd::WorkArea> a_;
};

TEST_F(ReadAhead, BatchedWalksGiveTheRecordsOfSingleSteps) {
  struct Case {
    const char* what;
    bool from_top;
    int dir;
    uint32_t per_batch;
  } cases[] = {
      {"forward from the top, batches of 10", true, 1, 10},
      {"forward from the top, batches of 3", true, 1, 3},
      {"backward from the bottom, batches of 10", false, -1, 10},
      {"forward into the end, batches of 500", false, 1, 500},
      {"backward into the start, batches of 7", true, -1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Start a little inside the end the walk runs from, so that walks into an end stop there.
    auto place = [&] {
      ASSERT_TRUE((c.from_top ? a_->GoTop() : a_->GoBottom()).ok());
      if (c.dir > 0 && !c.from_top) ASSERT_TRUE(a_->Skip(-25).ok());
      if (c.dir < 0 && c.from_top) ASSERT_TRUE(a_->Skip(25).ok());
    };
    place();
    const auto single = Walk(c.dir, 300, 0);
    place();
    EXPECT_EQ(Walk(c.dir, 300, c.per_batch), single);
  }
}

// Writers of other handles wait for the batch's index lock, so their changes fall between
// batches: the next batch reads them.
TEST_F(ReadAhead, ChangesOfOthersShowInTheNextBatchOwnChangesAtOnce) {
  std::unique_ptr<rdd::WorkArea> b;
  std::thread([&] { b = Open(); }).join();
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(a_->GoTop().ok());
  const auto plain = Walk(1, 6, 0);
  ASSERT_EQ(plain.size(), 6u);
  const uint32_t third = uint32_t(plain[1][0]), fifth = uint32_t(plain[3][0]);  // from the top

  ASSERT_TRUE(a_->GoTop().ok());
  ASSERT_TRUE(a_->BeginReadBatch(10).ok());
  ASSERT_TRUE(a_->Skip(1).ok());
  // The area's own change to a record it read ahead, made away from the walk.
  ASSERT_TRUE(*a_->LockRecord(fifth, true));
  ASSERT_TRUE(a_->GoTo(fifth).ok());
  ASSERT_TRUE(a_->PutValue(kAmt, Value::Double(-2222.22, 9, 2)).ok());
  ASSERT_TRUE(a_->GoCold().ok());
  ASSERT_TRUE(a_->GoTo(third).ok());
  ASSERT_TRUE(a_->Skip(2).ok());
  ASSERT_EQ(a_->RecNo(), fifth);
  EXPECT_DOUBLE_EQ(Field(kAmt), -2222.22) << "the area's own change";
  a_->EndReadBatch();
  ASSERT_TRUE(a_->UnlockAll().ok());

  ChangeAmt(*b, third, -1111.11);
  ASSERT_TRUE(a_->GoTop().ok());
  ASSERT_TRUE(a_->BeginReadBatch(10).ok());
  ASSERT_TRUE(a_->Skip(2).ok());
  ASSERT_EQ(a_->RecNo(), third);
  EXPECT_DOUBLE_EQ(Field(kAmt), -1111.11) << "the next batch reads the file again";
  a_->EndReadBatch();
}

}  // namespace
}  // namespace rilo::runtime::index

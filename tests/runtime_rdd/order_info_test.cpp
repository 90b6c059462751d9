// The order-information codes on a work area, per index driver: the answers of the fixed
// codes, the flags and settings, the moves (find record, skip while a block says no), the
// bag numbers, and new values where they apply (direction, scopes read back).
#include <gtest/gtest.h>

#include <string>

#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/nsx/nsx_format.h"
#include "runtime/rdd/ntx/ntx_order.h"
#include "runtime/rdd/order_info.h"
#include "runtime_rdd/rdd_test_support.h"

namespace rilo::runtime::rdd {
namespace {

using namespace testing;

class OrderInfoCodes : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    static bool registered = [] {
      ntx::RegisterNtxFormat();
      cdx::RegisterCdxFormat();
      nsx::RegisterNsxFormat();
      return true;
    }();
    (void)registered;
    area_ = Open(dir_.MakeTen("ten.dbf", GetParam()), false, GetParam());
    ASSERT_NE(area_, nullptr);
    for (const char* tag : {"BYNAME", "BYQTY"}) {
      OrderCreateInfo ci;
      ci.bag_file = dir_.File("ten_bag");
      ci.tag = tag;
      ci.key_expr = tag[2] == 'N' ? "NAME" : "QTY";
      ASSERT_TRUE(area_->OrderCreate(ci).ok());
    }
    OrderCreateInfo other;
    other.bag_file = dir_.File("other");
    other.tag = "OTHER";
    other.key_expr = "QTY";
    ASSERT_TRUE(area_->OrderCreate(other).ok());
    ASSERT_TRUE(area_->SetOrder(2).ok());
  }

  Value Info(int code, const Value* nv = nullptr, size_t n = 0) {
    Value r;
    EXPECT_TRUE(OrderInfo(*area_, n, code, nv, &r).ok()) << code;
    return r;
  }

  static std::string Text(const Value& v) {
    if (v.IsNil()) return "U";
    if (v.IsLogical()) return v.AsLogical() ? ".T." : ".F.";
    if (v.IsNumeric()) return std::to_string(static_cast<int64_t>(v.AsNumber()));
    if (v.IsString()) return "\"" + std::string(v.Str()) + "\"";
    if (v.IsBlock()) return "block";
    return "?";
  }

  TableDir dir_;
  std::unique_ptr<WorkArea> area_;
};

TEST_P(OrderInfoCodes, AnswersOfTheCodesThatAsk) {
  const bool cdx = std::string(GetParam()) == "DBFCDX";
  struct Case {
    int code;
    std::string want;
  };
  const Case cases[] = {
      {kDboiExpression, "\"QTY\""}, {kDboiName, "\"BYQTY\""},   {kDboiNumber, "2"},
      {kDboiOrderCount, "3"},       {kDboiIsCond, ".F."},        {kDboiIsDesc, ".F."},
      {kDboiUnique, ".F."},         {kDboiKeyType, "\"N\""},     {kDboiKeyCount, "10"},
      {kDboiSetCodeBlock, "block"}, {kDboiHpLocking, ".F."},     {kDboiKeysIncluded, "0"},
      {kDboiKeyCountRaw, "10"},     {kDboiOptLevel, "U"},        {kDboiStrictRead, ".F."},
      {kDboiAutoShare, ".F."},      {kDboiBagCount, "2"},        {kDboiBagNumber, "1"},
      {kDboiBagOrder, "1"},         {kDboiIsMultiTag, ".T."},    {kDboiIsSortRecNo, ".T."},
      {kDboiLargeFile, ".F."},      {kDboiTemplate, ".F."},      {kDboiMultiKey, ".F."},
      {kDboiChgOnly, ".F."},        {kDboiPartial, ".F."},       {kDboiShared, ".F."},
      {kDboiIsReadOnly, ".F."},     {kDboiReadLock, ".F."},      {kDboiWriteLock, ".F."},
      {kDboiEvalStep, "0"},         {kDboiIsReindex, ".F."},     {kDboiIBagName, "\"\""},
      {kDboiITagName, "\"\""},      {kDboiUseCurrent, "U"},      {kDboiResetPos, "U"},
      {kDboiIndexPageSize, cdx ? "512" : "1024"},
      {kDboiScopeTop, "U"},         {kDboiScopeBottom, "U"},
      {kDboiRecNo, "U"},            {kDboiFileHandle, "-1"},     {kDboiScopeEval, "0"},
      {kDboiLockOffset, cdx ? "2147483646" : "1000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(Info(c.code)), c.want) << "code " << c.code;
  // The third order is in the second bag.
  EXPECT_EQ(Text(Info(kDboiBagNumber, nullptr, 3)), "2");
  EXPECT_EQ(Text(Info(kDboiBagOrder, nullptr, 3)), "3");
  // SET values the codes report.
  Thread().sets.Set(kSetOptimize, Value::Logical(true));
  EXPECT_EQ(Text(Info(kDboiOptimize)), ".T.");
  Thread().sets.Set(kSetAutOrder, Value::Integer(2));
  EXPECT_EQ(Text(Info(kDboiAutoOrder)), "2");
  Thread().sets.Set(kSetAutOrder, Value::Integer(0));
  // The key block gives the current record's key.
  ASSERT_TRUE(area_->GoTo(3).ok());
  auto focus = FocusOn(*area_);
  EXPECT_EQ(EvalBlock(Info(kDboiSetCodeBlock), nullptr, 0).AsNumber(), 3);
  // Relative position: key number over key count.
  EXPECT_DOUBLE_EQ(Info(kDboiRelKeyPos).AsNumber(), 0.3);
}

TEST_P(OrderInfoCodes, NewValuesAnswerTheOldOneAndApply) {
  // Direction at run time: the order runs the other way.
  const Value yes = Value::Logical(true), no = Value::Logical(false);
  EXPECT_EQ(Text(Info(kDboiIsDesc, &yes)), ".F.");
  EXPECT_EQ(Text(Info(kDboiIsDesc)), ".T.");
  ASSERT_TRUE(area_->GoTop().ok());
  EXPECT_EQ(area_->RecNo(), 10u);
  EXPECT_EQ(Text(Info(kDboiPosition)), "1");
  EXPECT_EQ(Text(Info(kDboiIsDesc, &no)), ".T.");
  ASSERT_TRUE(area_->GoTop().ok());
  EXPECT_EQ(area_->RecNo(), 1u);
  // Scopes are read back as they were set; setting answers the one before.
  const Value three = Value::Integer(3), seven = Value::Integer(7);
  EXPECT_EQ(Text(Info(kDboiScopeTop, &three)), "U");
  EXPECT_EQ(Text(Info(kDboiScopeBottom, &seven)), "U");
  EXPECT_EQ(Text(Info(kDboiScopeTop)), "3");
  EXPECT_EQ(Text(Info(kDboiScopeBottom)), "7");
  EXPECT_EQ(Text(Info(kDboiKeyCount)), "5");
  EXPECT_EQ(Text(Info(kDboiScopeTopClear)), "3");
  EXPECT_EQ(Text(Info(kDboiScopeTop)), "U");
  Info(kDboiScopeClear);
  EXPECT_EQ(Text(Info(kDboiScopeBottom)), "U");
}

TEST_P(OrderInfoCodes, FindRecordAndSkipWhileTheBlockSaysNo) {
  const Value six = Value::Integer(6);
  EXPECT_EQ(Text(Info(kDboiFindRec, &six)), ".T.");
  EXPECT_EQ(area_->RecNo(), 6u);
  const Value three = Value::Integer(3);
  EXPECT_EQ(Text(Info(kDboiFindRecCont, &three)), ".F.") << "3 comes before 6 in the order";
  EXPECT_TRUE(area_->Eof());
  // The block gets the key and the record number.
  ASSERT_TRUE(area_->GoTop().ok());
  const Value block = CompileBlock("{|k, r| k >= 8 }", CompileContext::kTrusted);
  EXPECT_EQ(Text(Info(kDboiSkipEval, &block)), ".T.");
  EXPECT_EQ(area_->RecNo(), 8u);
  const Value low = CompileBlock("{|k, r| r == 2 }", CompileContext::kTrusted);
  EXPECT_EQ(Text(Info(kDboiSkipEvalBack, &low)), ".T.");
  EXPECT_EQ(area_->RecNo(), 2u);
  const Value never = CompileBlock("{|k, r| .F. }", CompileContext::kTrusted);
  EXPECT_EQ(Text(Info(kDboiSkipEval, &never)), ".F.");
  EXPECT_TRUE(area_->Eof());
}

// NAME runs n1, n10, n2 ... n9 (records 1, 10, 2 ... 9).  A wildcard matches the key from its
// start, a regular expression anywhere in it; without a match the skip ends at end of file going
// forward and on the first record with BOF set going back.  An argument the skip cannot use (a
// pattern on a numeric order, a pattern that does not compile, no block) makes it a plain skip.
TEST_P(OrderInfoCodes, PatternSkipsLandOnTheNextMatchingKey) {
  struct Step {
    size_t order;
    int code;
    Value arg;
    const char* done;
    uint32_t recno;  // 0: end of file
    bool bof;
  };
  const Value none;
  const Step steps[] = {
      {1, kDboiSkipWild, Value::String("n1*"), ".T.", 10, false},
      {1, kDboiSkipWild, Value::String("n5"), ".T.", 5, false},
      {1, kDboiSkipWildBack, Value::String("n1?"), ".T.", 10, false},
      {1, kDboiSkipWildBack, Value::String("n10"), ".F.", 1, true},
      {1, kDboiSkipRegex, Value::String("[7-9]"), ".T.", 7, false},
      {1, kDboiSkipRegexBack, Value::String("^n1 "), ".T.", 1, false},
      {1, kDboiSkipRegex, Value::String("("), ".T.", 10, false},
      {1, kDboiSkipWild, Value::String("x*"), ".F.", 0, false},
      {1, kDboiSkipRegexBack, Value::String("9"), ".T.", 9, false},
      {2, kDboiSkipWild, Value::String("1*"), ".T.", 10, false},
      {2, kDboiSkipWildBack, Value::String("1*"), ".T.", 9, false},
      {2, kDboiSkipEval, none, ".T.", 10, false},
      {2, kDboiSkipEval, none, ".F.", 0, false},
  };
  ASSERT_TRUE(area_->SetOrder(1).ok());
  ASSERT_TRUE(area_->GoTop().ok());
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.code) + " " + (s.arg.IsString() ? std::string(s.arg.Str()) : "NIL"));
    ASSERT_TRUE(area_->SetOrder(s.order).ok());
    EXPECT_EQ(Text(Info(s.code, s.arg.IsNil() ? nullptr : &s.arg)), s.done);
    if (s.recno == 0) {
      EXPECT_TRUE(area_->Eof());
    } else {
      EXPECT_EQ(area_->RecNo(), s.recno);
      EXPECT_EQ(area_->Bof(), s.bof);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, OrderInfoCodes, ::testing::Values("DBFCDX", "DBFNTX", "DBFNSX"));

}  // namespace
}  // namespace rilo::runtime::rdd

// Scope storage of a connection's orders, scopes on a work area, the order services and the
// order information by DBOI_ code, on the customers_cdx fixture open in the test thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "server/tables/requests/order_requests.h"
#include "server/tables/orders/order_scopes.h"
#include "support/fixture_json.h"
#include "support/temp_dir.h"

namespace rilo::server {
namespace {

namespace fs = std::filesystem;
namespace rdd = runtime::rdd;
using runtime::Value;

// Builds a node outside any area. calloc leaves the scope pointers null and puts zeros behind the
// tag, which strncpy alone would not end after 10 characters. The node points at the caller's
// INDEXSTRU without owning it, and the tests hand it to rilo_ReleaseOrder.
ORDERSTRU* NewOrder(INDEXSTRU* index) {
  auto* o = static_cast<ORDERSTRU*>(std::calloc(1, sizeof(ORDERSTRU)));
  o->pIndex = index;
  std::strncpy(o->szTagName, index->szTagName, 10);
  return o;
}

TEST(OrderScopes, StoredValuesAreOwnedCopiesThatReleaseFrees) {
  char tag[] = "NAME";
  INDEXSTRU index{};
  index.szTagName = tag;
  ORDERSTRU* o = NewOrder(&index);
  EXPECT_FALSE(rilo_HasScope(o));
  std::string key = "ALICE";
  // The borrowed value refers to the bytes of key, so the store has to make its own copy. Changing
  // key afterwards is what proves it.
  rilo_StoreScope(o, rdd::ScopeSide::kTop, Value::BorrowString(key));
  const Value* first = rilo_ScopeTop(o);
  ASSERT_NE(first, nullptr);
  key = "XXXXX";  // the request buffer changes: the stored scope must not
  EXPECT_EQ(first->Str(), "ALICE");
  // A pointer taken from rilo_ScopeTop stays valid when the scope is set again; only its content
  // changes.
  rilo_StoreScope(o, rdd::ScopeSide::kTop, Value::String("BOB"));
  EXPECT_EQ(rilo_ScopeTop(o), first) << "the item is overwritten in place";
  EXPECT_EQ(rilo_ScopeTop(o)->Str(), "BOB");
  EXPECT_EQ(rilo_ScopeBottom(o), nullptr);
  rilo_StoreScope(o, rdd::ScopeSide::kBottom, Value::String("CARL"));
  EXPECT_TRUE(rilo_HasScope(o));
  rilo_ReleaseScope(o, rdd::ScopeSide::kTop);
  EXPECT_EQ(o->itmScopeTop, nullptr);
  // One side is enough to count as scoped: the bottom is still set after the top was released.
  EXPECT_TRUE(rilo_HasScope(o));
  rilo_ReleaseScope(o, rdd::ScopeSide::kTop);  // nothing left on that side
  // The node goes with its bottom scope (the leak check of the sanitizer build sees it).
  rilo_ReleaseOrder(nullptr, o);
}

TEST(OrderScopes, SameTagFoldsCaseAndFindCutsAtTenCharacters) {
  EXPECT_TRUE(rilo_SameTag("borncode", "BORNCODE"));
  EXPECT_FALSE(rilo_SameTag("BORN", "BORNCODE"));
  char tag[] = "LONGTAGNAME12";
  INDEXSTRU index{};
  index.szTagName = tag;
  AREASTRU area{};
  // The stored tag is "LONGTAGNAM", the first ten characters. A longer name is cut the same way
  // before comparing, so two different endings both find it, but "LONGTAG" is merely a prefix and
  // does not.
  area.pOrdersList = NewOrder(&index);
  EXPECT_EQ(rilo_FindOrderByTag(&area, "longtagname"), area.pOrdersList);
  EXPECT_EQ(rilo_FindOrderByTag(&area, "LONGTAGNAMEX"), area.pOrdersList);
  EXPECT_EQ(rilo_FindOrderByTag(&area, "LONGTAG"), nullptr);
  rilo_ReleaseOrder(nullptr, area.pOrdersList);
}

// Opens a private copy of the customers_cdx table for each test, so that positions, scopes and
// focus set by one test do not reach the next. The JSON beside the fixture holds the expected keys
// and record numbers.
class OrderServices : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path src = RILO_FIXTURE_DIR;
    json_ = test::LoadJsonFile((src / "customers_cdx.json").string());
    if (json_.IsNull()) GTEST_FAIL() << "fixture directory absent: " << RILO_FIXTURE_DIR;
    for (const char* ext : {".dbf", ".cdx", ".fpt"}) {
      fs::copy_file(src / (std::string("customers_cdx") + ext), dir_.File(std::string("c") + ext));
      // A copied file keeps the permissions of its source, which may be read-only, so write access
      // for the owner is added.
      fs::permissions(dir_.File(std::string("c") + ext), fs::perms::owner_write,
                      fs::perm_options::add);
    }
    rdd::dbf::RegisterDbfDrivers();
    runtime::cdx::RegisterCdxFormat();
    auto& functions = runtime::FunctionTable::Global();
    // Key expressions such as DTOS(BORN)+CODE need these functions. The table is global and shared
    // by the tests, so UPPER serves as a probe that keeps them from being registered again.
    if (!functions.Find("UPPER")) runtime::lib::RegisterStandardFunctions(functions);
    rdd::OpenInfo info;
    info.file = dir_.File("c.dbf");
    info.alias = "C";
    auto r = rdd::OpenTable("DBFCDX", info);
    ASSERT_TRUE(r.ok());
    wa_ = std::move(r).value();
  }
  // Order number 0 means the controlling order, or the table as a whole for some codes. Without nv
  // the code is read; with nv some codes act, for example by moving to a position.
  Value Info(size_t n, int code, const Value* nv = nullptr) {
    Value v;
    EXPECT_TRUE(rilo_OrderInfo(wa_.get(), n, code, nv, &v).ok()) << code;
    return v;
  }
  // Code 26 counts the keys within the current scope, which makes it the probe for whether a scope
  // is in force.
  int64_t Count(size_t n) { return static_cast<int64_t>(Info(n, 26).AsNumber()); }

  // Members are destroyed in reverse order, so wa_ closes the table before dir_ is destroyed.
  rilo::test::TempDir dir_;
  test::Json json_;
  std::unique_ptr<rdd::WorkArea> wa_;
};

TEST_F(OrderServices, FocusAndGotoRecord) {
  EXPECT_EQ(rilo_SetOrderFocus(wa_.get(), "amount"), 2u);
  EXPECT_EQ(wa_->CurrentOrder(), 2u);
  // An unknown tag does not keep the former focus: it answers 0 and falls back to natural order,
  // as the empty name does below.
  EXPECT_EQ(rilo_SetOrderFocus(wa_.get(), "NOSUCH"), 0u);
  EXPECT_EQ(wa_->CurrentOrder(), 0u);
  EXPECT_EQ(rilo_SetOrderFocus(wa_.get(), "CITY"), 7u);
  EXPECT_EQ(rilo_SetOrderFocus(wa_.get(), ""), 0u);
  ASSERT_TRUE(rilo_GotoRecord(wa_.get(), 17).ok());
  EXPECT_EQ(wa_->RecNo(), 17u);
  // Record 0 is accepted and leaves the area at end of file, not on a record.
  ASSERT_TRUE(rilo_GotoRecord(wa_.get(), 0).ok());
  EXPECT_TRUE(wa_->Eof());
}

TEST_F(OrderServices, OrderInformationByCode) {
  // No focus is set in this test, so questions with order 0 are answered for the table or for
  // natural order.
  EXPECT_EQ(Info(0, 9).AsNumber(), 7);
  EXPECT_EQ(Info(0, 111).AsNumber(), 1) << "one bag";
  EXPECT_EQ(Info(0, 8).Str(), ".cdx");
  EXPECT_TRUE(Info(0, 5).IsNil()) << "natural order has no name";
  EXPECT_EQ(Info(0, 6).AsNumber(), 0);
  EXPECT_EQ(Info(3, 5).Str(), "BORNCODE");
  EXPECT_EQ(Info(3, 2).Str(), "DTOS(BORN)+CODE");
  EXPECT_EQ(Info(5, 1).Str(), "ACTIVE .AND. AMOUNT > 0");
  EXPECT_TRUE(Info(5, 11).AsLogical());
  EXPECT_TRUE(Info(6, 12).AsLogical());
  EXPECT_FALSE(Info(1, 12).AsLogical());
  EXPECT_TRUE(Info(7, 13).AsLogical());
  EXPECT_EQ(Info(4, 24).Str(), "D");
  EXPECT_EQ(Info(1, 25).AsNumber(), 30);
  EXPECT_EQ(Info(1, 132).AsNumber(), 3);
  EXPECT_TRUE(Info(1, 114).AsLogical());
  // Copied into a string because the Value returned by Info is gone at the end of the statement.
  // Only the end is compared, since the temporary directory differs between runs.
  const std::string path(Info(1, 20).Str());
  EXPECT_EQ(path.substr(path.size() - 6), "/c.cdx") << path;
  // Orders count from 1 and the JSON array from 0.
  for (size_t n = 1; n <= 7; ++n) EXPECT_EQ(Count(n), json_["orders"][n - 1]["keycount"].Int());
  // An unknown code still succeeds, as Info checks, and yields Nil.
  EXPECT_TRUE(Info(1, 999).IsNil()) << "a code this runtime does not keep";
}

TEST_F(OrderServices, ScopesGoOnTheWorkAreaAndComeOff) {
  char tag[] = "NAME";
  INDEXSTRU index{};
  index.szTagName = tag;
  ORDERSTRU* o = NewOrder(&index);
  const auto& keys = json_["orders"][0]["keys"].arr;
  rilo_StoreScope(o, rdd::ScopeSide::kTop, Value::String(keys[10].str));
  rilo_StoreScope(o, rdd::ScopeSide::kBottom, Value::String(keys[19].str));
  ASSERT_TRUE(rilo_PutScopes(wa_.get(), o).ok());
  const int64_t scoped = Count(1);
  // Both bounds belong to the scope, so keys 10 to 19 make at least ten. Equal keys next to a
  // bound would also fall inside, hence the lower limit instead of an exact number.
  EXPECT_GE(scoped, 10);
  EXPECT_LT(scoped, 200);
  rilo_ClearAreaScopes(wa_.get());
  EXPECT_EQ(Count(1), 200);
  // The controlling order takes a scope through the order information.
  ASSERT_EQ(rilo_SetOrderFocus(wa_.get(), "NAME"), 1u);
  // Code 39 sets the top and 40 the bottom. The same values must give the same count as
  // rilo_PutScopes did, so the two ways agree.
  ASSERT_TRUE(rilo_PutOrderInfo(wa_.get(), 39, *rilo_ScopeTop(o)).ok());
  ASSERT_TRUE(rilo_PutOrderInfo(wa_.get(), 40, *rilo_ScopeBottom(o)).ok());
  EXPECT_EQ(Count(0), scoped);
  Value ignored;
  // Code 110 drops both scopes at once, which brings the count back to 200.
  ASSERT_TRUE(rilo_OrderInfo(wa_.get(), 0, 110, nullptr, &ignored).ok());
  EXPECT_EQ(Count(0), 200);
  // A value of another type is refused by the order.
  EXPECT_FALSE(rilo_PutOrderInfo(wa_.get(), 39, Value::Integer(5)).ok());
  rilo_ReleaseOrder(nullptr, o);
}

TEST_F(OrderServices, PositionsAndSkipUniqueInTheControllingOrder) {
  ASSERT_EQ(rilo_SetOrderFocus(wa_.get(), "CITY"), 7u);
  std::vector<uint32_t> seq;
  for (const auto& r : json_["orders"][6]["recnos"].arr) seq.push_back(uint32_t(r.Int()));
  // Positions count from 1, so 5 is seq[4]. With a value, code 3 moves there; without one it
  // reports the position, and code 51 gives the same number here.
  Value pos = Value::Integer(5);
  EXPECT_TRUE(Info(0, 3, &pos).AsLogical());
  EXPECT_EQ(wa_->RecNo(), seq[4]);
  EXPECT_EQ(Info(0, 3).AsNumber(), 5);
  EXPECT_EQ(Info(0, 51).AsNumber(), 5);
  // The order holds 20 keys, so 21 is one too far: the answer is false and the area goes to end of
  // file.
  Value beyond = Value::Integer(21);
  EXPECT_FALSE(Info(0, 51, &beyond).AsLogical());
  EXPECT_TRUE(wa_->Eof());
  ASSERT_TRUE(wa_->GoTo(seq[0]).ok());
  Value forward = Value::Integer(1);
  // A skip to the next different key. CITY is a unique order, so that is simply the next entry,
  // seq[1].
  EXPECT_TRUE(Info(0, 46, &forward).AsLogical());
  EXPECT_EQ(wa_->RecNo(), seq[1]);
  // SET DELETED on leaves the counts alone: deleted records keep their keys.
  runtime::Thread().sets.Set(runtime::kSetDeleted, Value::Logical(true));
  EXPECT_EQ(Info(0, 26).AsNumber(), 20);
  EXPECT_EQ(Info(0, 52).AsNumber(), 20);
  // The setting belongs to the thread and not to the fixture, so later tests would inherit it. The
  // checks before it are EXPECT and not ASSERT, so this line is reached even when they fail.
  runtime::Thread().sets.Set(runtime::kSetDeleted, Value::Logical(false));
}

}  // namespace
}  // namespace rilo::server

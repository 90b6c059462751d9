// NTX orders on a DBF work area: the fixture indexes opened through the DBFNTX driver walk and
// seek as the established runtime did; orders created by our engine on the fixture tables give
// the same record orders and the same files, byte for byte; key maintenance on writes keeps every order complete and sorted.

#include "runtime/rdd/ntx/ntx_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/cdp/codepage.h"
#include "runtime/item/date_format.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "support/fixture_json.h"
#include "support/order_steps.h"
#include "support/temp_dir.h"

namespace rilo::runtime::ntx {
namespace {

const std::string kDir = RILO_FIXTURE_DIR;

void EnsureRegistered() {
  static bool done = [] {
    rdd::dbf::RegisterDbfDrivers();
    RegisterNtxFormat();
    lib::RegisterStandardFunctions(FunctionTable::Global());
    return true;
  }();
  (void)done;
}

struct Table {
  rilo::test::TempDir dir;
  std::unique_ptr<rdd::WorkArea> area;
};

// Copies the fixture table (and the named files) into a temporary directory and opens it.
std::unique_ptr<Table> OpenCopy(const std::string& dbf, const std::vector<std::string>& files,
                                bool shared) {
  EnsureRegistered();
  for (const std::string& f : files) {
    if (!std::filesystem::exists(kDir + "/" + f)) return nullptr;  // the caller skips
  }
  auto t = std::make_unique<Table>();
  for (const std::string& f : files) {
    std::filesystem::copy_file(kDir + "/" + f, t->dir.File(f));
  }
  rdd::OpenInfo oi;
  oi.file = t->dir.File(dbf);
  oi.shared = shared;
  auto a = rdd::OpenTable("DBFNTX", oi);
  EXPECT_TRUE(a.ok()) << a.status().gen_code() << "/" << a.status().sub_code();
  if (!a.ok()) return nullptr;
  t->area = std::move(*a);
  return t;
}

std::vector<uint32_t> WalkArea(rdd::WorkArea& a) {
  std::vector<uint32_t> out;
  EXPECT_TRUE(a.GoTop().ok());
  while (!a.Eof()) {
    out.push_back(a.RecNo());
    if (!a.Skip(1).ok()) break;
  }
  return out;
}

std::vector<uint32_t> JsonRecnos(const test::Json& order) {
  std::vector<uint32_t> v;
  for (const test::Json& r : order["recnos"].arr) v.push_back(uint32_t(r.Int()));
  return v;
}

TEST(NtxOrder, FixtureIndexesWalkAndSeekThroughTheArea) {
  test::Json j = test::LoadJsonFile(kDir + "/customers_ntx.json");
  if (j.IsNull()) GTEST_FAIL() << "fixtures not found in " << kDir;
  std::vector<std::string> files = {"customers_ntx.dbf", "customers_ntx.dbt"};
  for (const test::Json& o : j["orders"].arr) files.push_back(o["bag"].str + ".ntx");
  auto t = OpenCopy("customers_ntx.dbf", files, true);
  ASSERT_TRUE(t);
  rdd::WorkArea& a = *t->area;
  for (const test::Json& o : j["orders"].arr) {
    ASSERT_TRUE(a.OrderListAdd(t->dir.File(o["bag"].str + ".ntx")).ok()) << o["bag"].str;
  }
  ASSERT_EQ(a.OrderCount(), j["orders"].size());
  for (const test::Json& o : j["orders"].arr) {
    SCOPED_TRACE(o["tag"].str);
    size_t n = a.FindOrder(o["tag"].str);
    ASSERT_NE(n, 0u);
    const rdd::OrderDesc& d = a.OrderAt(n)->Desc();
    EXPECT_EQ(d.key_type, o["keytype"].str[0]);
    EXPECT_EQ(d.key_size, o["keysize"].Int());
    ASSERT_TRUE(a.SetOrder(n).ok());
    EXPECT_EQ(WalkArea(a), JsonRecnos(o));
    auto count = a.OrderAt(n)->KeyCount();
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, uint32_t(o["keycount"].Int()));
  }
  for (const test::Json& sk : j["seeks"].arr) {
    SCOPED_TRACE("seek " + sk["order"].str);
    ASSERT_TRUE(a.SetOrder(a.FindOrder(sk["order"].str)).ok());
    Value v;
    const rdd::OrderDesc& d = a.OrderAt(a.CurrentOrder())->Desc();
    if (sk["value"].kind == test::Json::Kind::kNumber) {
      v = Value::Double(sk["value"].num, 10, 2);
    } else if (d.key_type == 'D') {
      v = Value::Date(int32_t(item::Stod(sk["value"].str)));
    } else {
      v = Value::String(sk["value"].Bytes());
    }
    ASSERT_TRUE(a.Seek(v, sk["softseek"].b, sk["findlast"].b).ok());
    EXPECT_EQ(a.Found(), sk["found"].b);
    EXPECT_EQ(a.Eof(), sk["eof"].b);
    EXPECT_EQ(a.RecNo(), uint32_t(sk["recno"].Int()));
  }
}

// Orders created by our engine on the fixture table give the established runtime's orders,
// including the record order of equal keys in descending orders.
TEST(NtxOrder, CreatedOrdersMatchTheFixtureOrders) {
  test::Json j = test::LoadJsonFile(kDir + "/customers_ntx.json");
  if (j.IsNull()) GTEST_FAIL() << "fixtures not found in " << kDir;
  auto t = OpenCopy("customers_ntx.dbf", {"customers_ntx.dbf", "customers_ntx.dbt"}, false);
  ASSERT_TRUE(t);
  rdd::WorkArea& a = *t->area;
  for (const test::Json& o : j["orders"].arr) {
    SCOPED_TRACE(o["tag"].str);
    rdd::OrderCreateInfo ci;
    ci.bag_file = t->dir.File("new_" + o["tag"].str + ".ntx");
    ci.tag = o["tag"].str;
    ci.key_expr = o["key"].str;
    ci.for_expr = o["for"].str;
    ci.unique = o["unique"].b;
    ci.descending = o["descend"].b;
    rdd::DbStatus s = a.OrderCreate(ci);
    ASSERT_TRUE(s.ok()) << s.gen_code() << "/" << s.sub_code();
    EXPECT_EQ(WalkArea(a), JsonRecnos(o));
    EXPECT_TRUE(a.OrderAt(a.CurrentOrder())->CheckPages().ok());
  }
}

// Indexes created by our DBFNTX driver on the fixture tables are the established runtime's
// files byte for byte: header, key pages, the bytes left in unused item slots, the file size.
struct NtxSet {
  const char* json;
  const char* dbf;
  const char* memo;  // "" when the table has none
};

// Where two files first differ, told as page, offset inside it and the bytes around it.
std::string FirstDifference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  std::ostringstream o;
  o << "sizes " << got.size() << "/" << want.size() << ", differences at";
  int shown = 0;
  for (size_t at = 0; at < got.size() && at < want.size() && shown < 4; ++at) {
    if (got[at] == want[at]) continue;
    o << " " << at << " (page " << at / kPageSize << " +" << at % kPageSize << ": "
      << int(uint8_t(got[at])) << "/" << int(uint8_t(want[at])) << ")";
    ++shown;
    at = (at / kPageSize + 1) * kPageSize - 1;  // one per page
  }
  return o.str();
}

class NtxFixtureBytes : public ::testing::TestWithParam<NtxSet> {};

TEST_P(NtxFixtureBytes, CreatedBagsEqualTheFixtureFiles) {
  const NtxSet& set = GetParam();
  test::Json j = test::LoadJsonFile(kDir + "/" + set.json);
  if (j.IsNull()) GTEST_FAIL() << "fixtures not found in " << kDir;
  EnsureRegistered();
  // Key expressions such as UPPER() work in the program's codepage, as when the fixture was made.
  const cdp::Codepage* vm = cdp::FindCodepage(j["sets"]["VM_CODEPAGE"].str);
  ASSERT_NE(vm, nullptr);
  const cdp::Codepage& before = CurrentCodepage();
  SelectCodepage(*vm);
  for (const test::Json& o : j["orders"].arr) {
    SCOPED_TRACE(o["bag"].str);
    rilo::test::TempDir dir;
    std::filesystem::copy_file(kDir + "/" + set.dbf, dir.File(set.dbf));
    if (*set.memo) std::filesystem::copy_file(kDir + "/" + set.memo, dir.File(set.memo));
    rdd::OpenInfo oi;
    oi.file = dir.File(set.dbf);
    oi.shared = false;
    oi.codepage = j["table_codepage"].str;
    auto a = rdd::OpenTable("DBFNTX", oi);
    ASSERT_TRUE(a.ok());
    rdd::OrderCreateInfo ci;
    ci.bag_file = dir.File(o["bag"].str + ".ntx");
    ci.tag = o["tag"].str;
    ci.key_expr = o["key"].str;
    ci.for_expr = o["for"].str;
    ci.unique = o["unique"].b;
    ci.descending = o["descend"].b;
    ASSERT_TRUE((*a)->OrderCreate(ci).ok());
    ASSERT_TRUE((*a)->Close().ok());
    const std::string got = rilo::test::TempDir::Read(ci.bag_file);
    const std::string want = rilo::test::TempDir::Read(kDir + "/" + o["bag"].str + ".ntx");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(FirstDifference(got, want), "");
  }
  SelectCodepage(before);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NtxFixtureBytes,
                         ::testing::Values(NtxSet{"customers_ntx.json", "customers_ntx.dbf",
                                                  "customers_ntx.dbt"},
                                           NtxSet{"big_ntx.json", "big.dbf", ""},
                                           NtxSet{"cp_de850_ntx.json", "cp_de850.dbf", ""},
                                           NtxSet{"empty_ntx.json", "empty_ntx.dbf",
                                                  "empty_ntx.dbt"}),
                         [](const auto& info) {
                           std::string n = info.param.dbf;
                           return n.substr(0, n.find('.'));
                         });

TEST(NtxOrder, WritesKeepEveryOrderSortedAndComplete) {
  auto t = OpenCopy("customers_ntx.dbf", {"customers_ntx.dbf", "customers_ntx.dbt"}, false);
  if (!t) GTEST_FAIL() << "fixtures not found in " << kDir;
  rdd::WorkArea& a = *t->area;
  const char* keys[][3] = {{"NAME", "UPPER(NAME)", ""},
                           {"AMOUNT", "AMOUNT", ""},
                           {"ACTNAME", "UPPER(NAME)", "ACTIVE .AND. AMOUNT > 0"}};
  for (auto& k : keys) {
    rdd::OrderCreateInfo ci;
    ci.bag_file = t->dir.File(std::string(k[0]) + ".ntx");
    ci.key_expr = k[1];
    ci.for_expr = k[2];
    ASSERT_TRUE(a.OrderCreate(ci).ok());
  }
  const int name = a.FieldIndex("NAME"), amount = a.FieldIndex("AMOUNT");
  ASSERT_GE(name, 0);
  ASSERT_GE(amount, 0);
  for (int i = 0; i < 60; ++i) {
    if (i % 3 == 0) {
      ASSERT_TRUE(a.Append(false).ok());
    } else {
      ASSERT_TRUE(a.GoTo(uint32_t(1 + (i * 37) % 200)).ok());
    }
    ASSERT_TRUE(
        a.PutValue(uint16_t(name), Value::String("ZED " + std::to_string(i * 7 % 13))).ok());
    ASSERT_TRUE(
        a.PutValue(uint16_t(amount), Value::Double(double((i * 53) % 400) - 200.0, 9, 2)).ok());
    ASSERT_TRUE(a.GoCold().ok());
  }
  // Each order equals a fresh build over the changed table.
  for (size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(keys[n - 1][0]);
    ASSERT_TRUE(a.SetOrder(n).ok());
    EXPECT_TRUE(a.OrderAt(n)->CheckPages().ok());
    std::vector<uint32_t> maintained = WalkArea(a);
    rdd::OrderCreateInfo ci;
    ci.bag_file = t->dir.File(std::string("ref_") + keys[n - 1][0] + ".ntx");
    ci.key_expr = keys[n - 1][1];
    ci.for_expr = keys[n - 1][2];
    ASSERT_TRUE(a.OrderCreate(ci).ok());
    std::vector<uint32_t> rebuilt = WalkArea(a);
    ASSERT_EQ(maintained.size(), rebuilt.size());
    // Equal keys may differ in order (insertion order against record order); compare as keys.
    std::vector<uint32_t> m = maintained, r = rebuilt;
    std::sort(m.begin(), m.end());
    std::sort(r.begin(), r.end());
    EXPECT_EQ(m, r);
    rdd::Order* o = a.OrderAt(n);
    for (size_t i = 0; i + 1 < maintained.size(); ++i) {
      Value k1, k2;
      ASSERT_TRUE(a.GoTo(maintained[i]).ok());
      ASSERT_TRUE(o->CurrentKey(&k1).ok());
      ASSERT_TRUE(a.GoTo(maintained[i + 1]).ok());
      ASSERT_TRUE(o->CurrentKey(&k2).ok());
      if (k1.IsString()) {
        EXPECT_LE(k1.Str(), k2.Str()) << i;
      } else {
        EXPECT_LE(k1.AsNumber(), k2.AsNumber()) << i;
      }
    }
  }
}

TEST(NtxOrder, ScopesLimitMovesCountsAndPositions) {
  auto t = OpenCopy("customers_ntx.dbf",
                    {"customers_ntx.dbf", "customers_ntx.dbt", "customers_ntx_name.ntx"}, true);
  if (!t) GTEST_FAIL() << "fixtures not found in " << kDir;
  rdd::WorkArea& a = *t->area;
  ASSERT_TRUE(a.OrderListAdd(t->dir.File("customers_ntx_name.ntx")).ok());
  rdd::Order* o = a.OrderAt(1);
  Value top = Value::String("B"), bottom = Value::String("C");
  ASSERT_TRUE(o->SetScope(rdd::ScopeSide::kTop, &top).ok());
  ASSERT_TRUE(o->SetScope(rdd::ScopeSide::kBottom, &bottom).ok());
  std::vector<uint32_t> scoped = WalkArea(a);
  ASSERT_FALSE(scoped.empty());
  for (uint32_t r : scoped) {
    ASSERT_TRUE(a.GoTo(r).ok());
    Value k;
    ASSERT_TRUE(o->CurrentKey(&k).ok());
    EXPECT_TRUE(k.Str()[0] == 'B' || k.Str()[0] == 'C') << k.Str();
  }
  auto count = o->KeyCount();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, scoped.size());
  ASSERT_TRUE(a.GoTo(scoped[3]).ok());
  auto pos = o->KeyPosition(scoped[3]);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 4u);
  auto at = o->AtPosition(4);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, scoped[3]);
  // Seeks stay inside the scopes: before the top one lands on the first scoped key, past the
  // bottom one at the end.
  struct ScopedSeek {
    const char* value;
    bool found;
    uint32_t recno;  // when not found; 0: EOF
  };
  const ScopedSeek seeks[] = {{"A", false, scoped.front()}, {"BOB", true, 0}, {"D", false, 0}};
  for (const ScopedSeek& sk : seeks) {
    auto r = o->Seek(Value::String(sk.value), true, false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->found, sk.found) << sk.value;
    if (sk.found) {
      EXPECT_NE(r->recno, 0u) << sk.value;
    } else {
      EXPECT_EQ(r->recno, sk.recno) << sk.value;
    }
  }
  ASSERT_TRUE(o->SetScope(rdd::ScopeSide::kTop, nullptr).ok());
  ASSERT_TRUE(o->SetScope(rdd::ScopeSide::kBottom, nullptr).ok());
  EXPECT_EQ(WalkArea(a).size(), 200u);
}

// What the order lists as coming after a record is what its steps then reach (the look ahead
// leaves the tree where it stood), both ways, up to the scope's end, reversed too; from a
// record the tree does not stand on it lists nothing.
TEST(NtxOrder, UpcomingListsWhatTheStepsReach) {
  auto t = OpenCopy("customers_ntx.dbf",
                    {"customers_ntx.dbf", "customers_ntx.dbt", "customers_ntx_name.ntx"}, false);
  if (!t) GTEST_FAIL() << "fixtures not found in " << kDir;
  rdd::WorkArea& a = *t->area;
  ASSERT_TRUE(a.OrderListAdd(t->dir.File("customers_ntx_name.ntx")).ok());
  ASSERT_TRUE(a.SetOrder(1).ok());
  rdd::Order* o = a.OrderAt(1);
  Value top = Value::String("B"), bottom = Value::String("M");
  for (bool scoped : {false, true}) {
    ASSERT_TRUE(o->SetScope(rdd::ScopeSide::kTop, scoped ? &top : nullptr).ok());
    ASSERT_TRUE(o->SetScope(rdd::ScopeSide::kBottom, scoped ? &bottom : nullptr).ok());
    for (bool reversed : {false, true}) {
      ASSERT_TRUE(o->SetDescending(reversed).ok());
      for (int dir : {1, -1}) {
        SCOPED_TRACE(std::to_string(dir) + (reversed ? " reversed" : "") + (scoped ? " scoped" : ""));
        ASSERT_TRUE((dir > 0 ? a.GoTop() : a.GoBottom()).ok());
        ASSERT_TRUE(a.Skip(dir).ok());
        const uint32_t from = a.RecNo();
        const std::vector<uint32_t> stepped = rilo::test::ExpectUpcomingAsSteps(a, *o, dir);
        ASSERT_GT(stepped.size(), 10u);
        uint32_t few[3];
        EXPECT_EQ(o->Upcoming(from, dir > 0, few), 0u) << "the tree stands elsewhere";
        ASSERT_TRUE(a.GoTo(from).ok());
        ASSERT_TRUE(a.Skip(dir).ok());
        EXPECT_EQ(o->Upcoming(a.RecNo(), dir > 0, few), 3u);
        EXPECT_EQ(few[0], stepped[1]);
      }
    }
  }
}

}  // namespace
}  // namespace rilo::runtime::ntx

namespace rilo::runtime::ntx {
namespace {

// Two work areas open the same table and order shared, each with its own file handles and page
// cache; what one writes, the other's order shows on its next move.
TEST(NtxOrder, SharedAreasSeeEachOthersChanges) {
  test::Json j = test::LoadJsonFile(kDir + "/customers_ntx.json");
  if (j.IsNull()) GTEST_FAIL() << "fixtures not found in " << kDir;
  auto t = OpenCopy("customers_ntx.dbf",
                    {"customers_ntx.dbf", "customers_ntx.dbt", "customers_ntx_name.ntx"}, true);
  ASSERT_TRUE(t);
  rdd::OpenInfo oi;
  oi.file = t->dir.File("customers_ntx.dbf");
  oi.shared = true;
  auto second = rdd::OpenTable("DBFNTX", oi);
  ASSERT_TRUE(second.ok());
  rdd::WorkArea* areas[2] = {t->area.get(), second->get()};
  for (rdd::WorkArea* a : areas) {
    ASSERT_TRUE(a->OrderListAdd(t->dir.File("customers_ntx_name.ntx")).ok());
  }
  const int name = areas[0]->FieldIndex("NAME");
  for (int i = 0; i < 24; ++i) {
    rdd::WorkArea& w = *areas[i % 2];
    rdd::WorkArea& r = *areas[1 - i % 2];
    std::string text = (i % 2 ? "AAAA " : "ZZZZ ") + std::to_string(100 + i);
    uint32_t recno;
    if (i % 3 == 0) {
      ASSERT_TRUE(w.Append(false).ok());
      recno = w.RecNo();
    } else {
      recno = uint32_t(1 + i * 17 % 200);
      ASSERT_TRUE(w.GoTo(recno).ok());
      auto locked = w.LockRecord(recno, false);
      ASSERT_TRUE(locked.ok() && *locked);
    }
    ASSERT_TRUE(w.PutValue(uint16_t(name), Value::String(text)).ok());
    ASSERT_TRUE(w.GoCold().ok());
    ASSERT_TRUE(w.UnlockAll().ok());
    // The other area finds the new key where it belongs.
    ASSERT_TRUE(r.Seek(Value::String(text), false, false).ok());
    EXPECT_TRUE(r.Found()) << text;
    EXPECT_EQ(r.RecNo(), recno) << text;
    if (i % 2 == 0) {  // "ZZZZ" keys sort last: the latest one is the bottom
      ASSERT_TRUE(r.GoBottom().ok());
      EXPECT_EQ(r.RecNo(), recno) << text;
    }
  }
  for (rdd::WorkArea* a : areas) {
    EXPECT_TRUE(a->OrderAt(1)->CheckPages().ok());
    auto count = a->OrderAt(1)->KeyCount();
    ASSERT_TRUE(count.ok());
    auto recs = a->RecCount();
    ASSERT_TRUE(recs.ok());
    EXPECT_EQ(*count, *recs);
    EXPECT_EQ(WalkArea(*a).size(), *recs);
  }
  (void)areas[1]->Close();
}

}  // namespace
}  // namespace rilo::runtime::ntx

namespace rilo::runtime::ntx {
namespace {

rdd::OrderCreateInfo Info(const rilo::test::TempDir& dir, const std::string& name,
                          const std::string& key) {
  rdd::OrderCreateInfo ci;
  ci.bag_file = dir.File(name + ".ntx");
  ci.key_expr = key;
  return ci;
}

uint32_t Count(rdd::WorkArea& a) {
  auto n = a.OrderAt(a.CurrentOrder())->KeyCount();
  EXPECT_TRUE(n.ok());
  return n.ok() ? *n : 0;
}

TEST(NtxOrder, VariantsCustomUniqueTemporaryReindexDestroyZap) {
  auto t = OpenCopy("customers_ntx.dbf", {"customers_ntx.dbf", "customers_ntx.dbt"}, false);
  if (!t) GTEST_FAIL() << "fixtures not found in " << kDir;
  rdd::WorkArea& a = *t->area;

  // A custom order starts empty and holds only the keys added by hand; writes leave it alone.
  rdd::OrderCreateInfo custom = Info(t->dir, "custom", "CITY");
  custom.custom = true;
  ASSERT_TRUE(a.OrderCreate(custom).ok());
  rdd::Order* o = a.OrderAt(a.CurrentOrder());
  EXPECT_TRUE(o->Desc().custom);
  EXPECT_EQ(Count(a), 0u);
  for (uint32_t r : {7u, 3u, 11u}) {
    ASSERT_TRUE(a.GoTo(r).ok());
    ASSERT_TRUE(o->AddKey(r).ok());
  }
  EXPECT_EQ(Count(a), 3u);
  ASSERT_TRUE(a.GoTo(3).ok());
  ASSERT_TRUE(o->DeleteKey(3).ok());
  EXPECT_EQ(Count(a), 2u);

  // Unique: one key per distinct value, the first record keeping it.
  rdd::OrderCreateInfo unique = Info(t->dir, "unique", "CITY");
  unique.unique = true;
  ASSERT_TRUE(a.OrderCreate(unique).ok());
  EXPECT_EQ(Count(a), 20u);
  ASSERT_TRUE(a.GoTop().ok());
  EXPECT_LE(a.RecNo(), 20u);

  // Zap empties, reindex rebuilds from the records.
  ASSERT_TRUE(a.OrderCreate(Info(t->dir, "code", "CODE")).ok());
  const size_t code = a.CurrentOrder();
  ASSERT_TRUE(a.Reindex().ok());
  ASSERT_TRUE(a.SetOrder(code).ok());
  EXPECT_EQ(Count(a), 200u);
  EXPECT_TRUE(a.OrderAt(code)->CheckPages().ok());

  // A temporary order's file goes when the order list is cleared.
  rdd::OrderCreateInfo temp = Info(t->dir, "temp", "UPPER(NAME)");
  temp.temporary = true;
  ASSERT_TRUE(a.OrderCreate(temp).ok());
  EXPECT_TRUE(std::filesystem::exists(temp.bag_file));
  // Destroying an order removes its file.
  ASSERT_TRUE(a.OrderDestroy("CODE").ok());
  EXPECT_FALSE(std::filesystem::exists(t->dir.File("code.ntx")));
  ASSERT_TRUE(a.OrderListClear().ok());
  EXPECT_FALSE(std::filesystem::exists(temp.bag_file));
  EXPECT_TRUE(std::filesystem::exists(unique.bag_file));
  // The kept files open again with their definitions.
  ASSERT_TRUE(a.OrderListAdd(unique.bag_file).ok());
  EXPECT_TRUE(a.OrderAt(1)->Desc().unique);
  EXPECT_EQ(a.OrderAt(1)->Desc().tag, "UNIQUE");
  ASSERT_TRUE(a.OrderListAdd(custom.bag_file).ok());
  EXPECT_TRUE(a.OrderAt(2)->Desc().custom);
  // Reindexing rebuilt the custom order too: its keys come only from the program.
  ASSERT_TRUE(a.SetOrder(2).ok());
  EXPECT_EQ(Count(a), 0u);
  // Zapping the table empties every open order.
  ASSERT_TRUE(a.Zap().ok());
  for (size_t n = 1; n <= a.OrderCount(); ++n) {
    ASSERT_TRUE(a.SetOrder(n).ok());
    EXPECT_EQ(Count(a), 0u);
    EXPECT_TRUE(a.OrderAt(n)->CheckPages().ok());
  }
}

// Skipping unique over a plain CITY order visits the first record of each city: the records of
// the fixture's UNIQUE order, forwards and backwards.
TEST(NtxOrder, SkipUniqueVisitsTheFirstRecordOfEachKeyAndBackTheLast) {
  test::Json j = test::LoadJsonFile(kDir + "/customers_ntx.json");
  if (j.IsNull()) GTEST_FAIL() << "fixtures not found in " << kDir;
  std::vector<uint32_t> want;
  for (const test::Json& o : j["orders"].arr) {
    if (o["tag"].str == "CITY") want = JsonRecnos(o);
  }
  ASSERT_EQ(want.size(), 20u);
  auto t = OpenCopy("customers_ntx.dbf", {"customers_ntx.dbf", "customers_ntx.dbt"}, false);
  ASSERT_TRUE(t);
  rdd::WorkArea& a = *t->area;
  ASSERT_TRUE(a.OrderCreate(Info(t->dir, "city", "CITY")).ok());
  auto* o = static_cast<NtxOrder*>(a.OrderAt(a.CurrentOrder()));
  std::vector<uint32_t> forward;
  ASSERT_TRUE(a.GoTop().ok());
  for (uint32_t r = a.RecNo(); r != 0;) {
    forward.push_back(r);
    ASSERT_TRUE(a.GoTo(r).ok());
    auto next = o->SkipUnique(r, 1);
    ASSERT_TRUE(next.ok());
    r = *next;
  }
  EXPECT_EQ(forward, want);
  // Backwards from the last record: the last record of every earlier city, then the end.
  std::vector<uint32_t> all;
  std::vector<std::string> cities;
  for (auto r = o->First(); r.ok() && *r != 0; r = o->Next(all.back())) {
    all.push_back(*r);
    ASSERT_TRUE(a.GoTo(*r).ok());
    Value city;
    ASSERT_TRUE(o->CurrentKey(&city).ok());
    cities.emplace_back(city.Str());
  }
  std::vector<uint32_t> group_lasts;
  for (size_t i = 0; i + 1 < all.size(); ++i)
    if (cities[i] != cities[i + 1]) group_lasts.push_back(all[i]);
  std::vector<uint32_t> backward;
  auto last = o->Last();
  ASSERT_TRUE(last.ok());
  for (uint32_t rec = *last;;) {
    ASSERT_TRUE(a.GoTo(rec).ok());
    auto prev = o->SkipUnique(rec, -1);
    ASSERT_TRUE(prev.ok());
    if (*prev == 0) break;
    backward.push_back(*prev);
    rec = *prev;
  }
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, group_lasts);
}

TEST(NtxOrder, BadExpressionsAndLongKeysAreRefused) {
  auto t = OpenCopy("customers_ntx.dbf", {"customers_ntx.dbf", "customers_ntx.dbt"}, false);
  if (!t) GTEST_FAIL() << "fixtures not found in " << kDir;
  rdd::WorkArea& a = *t->area;
  EXPECT_FALSE(a.OrderCreate(Info(t->dir, "bad", "UPPER(NAME")).ok());
  EXPECT_FALSE(
      a.OrderCreate(Info(t->dir, "long", "NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME")).ok());
  EXPECT_FALSE(a.OrderCreate(Info(t->dir, "nil", "NIL")).ok());
  rdd::OrderCreateInfo bad_for = Info(t->dir, "badfor", "NAME");
  bad_for.for_expr = "ACTIVE .AND.";
  EXPECT_FALSE(a.OrderCreate(bad_for).ok());
}

}  // namespace
}  // namespace rilo::runtime::ntx

namespace rilo::runtime::ntx {
namespace {

// Under the HB64 lock scheme new files address pages by number; they work as the others do.
TEST(NtxOrder, LargeFileAddressingUnderHb64) {
  test::Json j = test::LoadJsonFile(kDir + "/customers_ntx.json");
  if (j.IsNull()) GTEST_FAIL() << "fixtures not found in " << kDir;
  EnsureRegistered();
  rilo::test::TempDir dir;
  for (const char* f : {"customers_ntx.dbf", "customers_ntx.dbt"}) {
    std::filesystem::copy_file(kDir + "/" + f, dir.File(f));
  }
  rdd::OpenInfo oi;
  oi.file = dir.File("customers_ntx.dbf");
  oi.shared = true;
  oi.lock_scheme = rdd::LockScheme::kHb64;
  auto a = rdd::OpenTable("DBFNTX", oi);
  ASSERT_TRUE(a.ok());
  rdd::OrderCreateInfo ci;
  ci.bag_file = dir.File("big64.ntx");
  ci.key_expr = "UPPER(NAME)";
  ASSERT_TRUE((*a)->OrderCreate(ci).ok());
  const test::Json& name = j["orders"][0];
  ASSERT_EQ(name["tag"].str, "NAME");
  EXPECT_EQ(WalkArea(**a), JsonRecnos(name));
  std::ifstream f(ci.bag_file, std::ios::binary);
  std::vector<uint8_t> head(12);
  f.read(reinterpret_cast<char*>(head.data()), 12);
  EXPECT_TRUE(base::LoadLe16(head.data()) & kSigLargeFile);
  EXPECT_LT(base::LoadLe32(head.data() + 4), 64u);  // the root is a page number
  // Appends through the shared area keep the page-number tree whole.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE((*a)->Append(false).ok());
    ASSERT_TRUE(
        (*a)->PutValue(uint16_t((*a)->FieldIndex("NAME")), Value::String("N" + std::to_string(i)))
            .ok());
    ASSERT_TRUE((*a)->GoCold().ok());
  }
  ASSERT_TRUE((*a)->UnlockAll().ok());
  EXPECT_TRUE((*a)->OrderAt(1)->CheckPages().ok());
  EXPECT_EQ(WalkArea(**a).size(), 230u);
}

}  // namespace
}  // namespace rilo::runtime::ntx

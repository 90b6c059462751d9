// Navigation, seeks and order lists through the runtime's DBF engine on copies of the fixture
// tables: what a client receives must match what the established runtime reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/lang/function_table.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/ntx/ntx_order.h"
#include "server/tables/areas/navigation.h"
#include "server/tables/orders/order_list.h"
#include "server/tables/tables_config.h"
#include "server/tables/areas/work_area_view.h"
#include "support/fixture_json.h"
#include "support/temp_dir.h"

namespace rilo::server {
namespace {

namespace fs = std::filesystem;
namespace rdd = runtime::rdd;

// What the walks need from one record of an answer: its number and state bits. The field data is
// skipped.
struct Decoded {
  uint32_t recno;
  uint8_t flags;
};

// Splits an answer into records. After the leading '+', each record has a 3-byte length, a flag
// byte and a 4-byte record number, low byte first. The length does not count its own 3 bytes, so a
// length of 45 puts the next record 48 bytes on. An answer without '+' gives an empty list, which
// the callers treat as a failure.
std::vector<Decoded> Decode(const std::string& answer) {
  std::vector<Decoded> out;
  if (answer.empty() || answer[0] != '+') return out;
  for (size_t p = 1; p + 8 <= answer.size();) {
    size_t len =
        uint8_t(answer[p]) | (uint8_t(answer[p + 1]) << 8) | (uint8_t(answer[p + 2]) << 16);
    // The top byte is widened to unsigned before the shift, because a value of 128 or more shifted
    // by 24 would not fit a signed int.
    uint32_t recno = uint8_t(answer[p + 4]) | (uint8_t(answer[p + 5]) << 8) |
                     (uint8_t(answer[p + 6]) << 16) | (uint32_t(uint8_t(answer[p + 7])) << 24);
    out.push_back({recno, uint8_t(answer[p + 3])});
    p += len + 3;
  }
  return out;
}

// Builds the text of a skip request: distance, starting record, one zero byte and "T". The zero
// byte is added as a counted string, since a literal would end there.
std::string Skip(int d, uint32_t recno) {
  return std::to_string(d) + ";" + std::to_string(recno) + ";" + std::string(1, '\0') + ";T";
}

struct Fixture {
  const char* name;
  const char* driver;
  std::vector<const char*> bags;  // added after the open (NTX)
};

// GoogleTest finds this overload by argument lookup and prints it in failure messages in place of
// the raw bytes of the parameter.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name << " " << f.driver; }

class EngineNavigation : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    src_ = RILO_FIXTURE_DIR;
    json_ = test::LoadJsonFile(src_ + "/" + GetParam().name + ".json");
    // A fatal failure in SetUp skips the test body but still runs TearDown, which therefore checks
    // area_ before closing it.
    if (json_.IsNull()) GTEST_FAIL() << "fixture directory absent: " << src_;
    dir_ = tmp_.path();
    for (const auto& e : fs::directory_iterator(src_)) {
      const std::string f = e.path().filename().string();
      // Copies the table and each companion file that shares its prefix, leaving out the expected
      // results. The tests then open the copies and not the fixtures themselves.
      if (f.rfind(GetParam().name, 0) == 0 && f.find(".json") == std::string::npos)
        fs::copy_file(e.path(), dir_ + "/" + f);
    }
    TablesConfig cfg;
    cfg.data_path = dir_;
    rilo_SetTablesConfig(cfg);
    // Drivers, index formats and functions are registered before the open, since opening a table
    // can already bring in its index and the key expressions.
    rdd::dbf::RegisterDbfDrivers();
    runtime::ntx::RegisterNtxFormat();
    runtime::cdx::RegisterCdxFormat();
    runtime::lib::RegisterStandardFunctions(runtime::FunctionTable::Global());
    rdd::OpenInfo info;
    info.file = dir_ + "/" + GetParam().name + ".dbf";
    info.alias = "T";
    info.shared = true;
    auto r = rdd::OpenTable(GetParam().driver, info);
    ASSERT_TRUE(r.ok()) << r.status().error().description;
    area_ = std::move(r).value();
    for (const char* bag : GetParam().bags) {
      if (!area_->OrderListAdd(dir_ + "/" + bag).ok())
        GTEST_FAIL() << "the driver cannot open the index bag " << bag << " yet";
    }
    rilo_ListInit(&astru_.LocksList, 4);
    // With read-ahead on, one skip may return several records, so the walks take in the whole
    // answer and go on from its last record.
    astru_.uiSkipBuf = 7;
    ctx_.enc.area = &astru_;
  }
  void TearDown() override {
    if (area_) (void)area_->Close();
    area_.reset();
    // The configuration still names this test's temporary directory, so it is put back to the
    // defaults.
    rilo_SetTablesConfig({});
  }
  // Every record from the top to EOF by skip requests with read-ahead.
  std::vector<Decoded> WalkForward(WorkAreaView& view) {
    // A target of -1 goes to the top and -2, used below, to the bottom. The explicit length 4
    // keeps the zero byte in the string. If the first answer already has the EOF bit 0x02, there
    // is nothing to walk.
    std::vector<Decoded> seen = Decode(rilo_NavGoto(ctx_, view, std::string("-1;\0", 4)));
    if (seen.empty() || (seen.back().flags & 0x02)) return {};
    while (true) {
      auto recs = Decode(rilo_NavSkip(ctx_, view, Skip(1, seen.back().recno)));
      EXPECT_FALSE(recs.empty());
      if (recs.empty()) return seen;
      for (const auto& r : recs) {
        if (r.flags & 0x02) return seen;
        seen.push_back(r);
      }
    }
  }
  // True when the driver has opened at least one order or the fixture lists none. It separates a
  // bag that did not open from wrong results in the tests.
  bool OrdersOpen() const { return area_->OrderCount() > 0 || json_["orders"].size() == 0; }
  std::vector<uint32_t> WalkBackward(WorkAreaView& view) {
    std::vector<uint32_t> seen;
    auto bottom = Decode(rilo_NavGoto(ctx_, view, std::string("-2;\0", 4)));
    if (bottom.empty() || (bottom[0].flags & 0x02)) return seen;
    seen.push_back(bottom[0].recno);
    while (true) {
      auto recs = Decode(rilo_NavSkip(ctx_, view, Skip(-1, seen.back())));
      if (recs.empty()) break;
      // A lone record with the BOF bit 0x01 means the skip ran past the first record. It repeats a
      // position already seen, so it is not added.
      if (recs.size() == 1 && (recs[0].flags & 0x01)) break;  // skipped into BOF
      for (const auto& r : recs) seen.push_back(r.recno);
    }
    // The records were gathered from last to first; turning them round lets callers compare with
    // the same list as for the forward walk.
    std::reverse(seen.begin(), seen.end());
    return seen;
  }

  test::TempDir tmp_;
  std::string src_, dir_;
  test::Json json_;
  std::unique_ptr<rdd::WorkArea> area_;
  AREASTRU astru_{};
  ORDERSTRU current_{};
  NavContext ctx_;
};

TEST_P(EngineNavigation, NaturalOrderWalksMatchTheFixtureRecords) {
  WorkAreaView view(area_.get());
  // Order 0 is the natural order, by record number, whatever index is open.
  ASSERT_TRUE(area_->SetOrder(0).ok());
  const test::Json& records = json_["records"];
  auto seen = WalkForward(view);
  ASSERT_EQ(seen.size(), records.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].recno, records[i]["recno"].Int());
    // Bit 0x08 marks a deleted record. Deleted records are part of the walk and must appear in it.
    EXPECT_EQ((seen[i].flags & 0x08) != 0, records[i]["deleted"].b) << seen[i].recno;
  }
  auto back = WalkBackward(view);
  ASSERT_EQ(back.size(), records.size());
  if (!back.empty()) {
    EXPECT_EQ(back.front(), 1u);
  }
  EXPECT_EQ(rilo_NavRecCount(view), "+" + std::to_string(records.size()) + ";");
}

TEST_P(EngineNavigation, IndexOrderWalksMatchTheFixtureOrders) {
  if (!OrdersOpen()) GTEST_FAIL() << "the driver does not open the production bag yet";
  WorkAreaView view(area_.get());
  const test::Json& orders = json_["orders"];
  ASSERT_GT(orders.size(), 0u);
  for (size_t o = 0; o < orders.size(); ++o) {
    const test::Json& order = orders[o];
    // Order numbers start at 1, and 0 means that the tag was not found. Passing 0 on to SetOrder
    // would quietly test the natural order.
    size_t n = area_->FindOrder(order["tag"].str);
    ASSERT_GT(n, 0u) << order["tag"].str;
    ASSERT_TRUE(area_->SetOrder(n).ok());
    std::vector<uint32_t> expect;
    for (const auto& r : order["recnos"].arr) expect.push_back(static_cast<uint32_t>(r.Int()));
    std::vector<uint32_t> got;
    for (const auto& d : WalkForward(view)) got.push_back(d.recno);
    EXPECT_EQ(got, expect) << order["tag"].str;
    EXPECT_EQ(WalkBackward(view), expect) << order["tag"].str;
  }
}

TEST_P(EngineNavigation, SeeksMatchTheFixtureSeeks) {
  if (!OrdersOpen()) GTEST_FAIL() << "the driver does not open the production bag yet";
  WorkAreaView view(area_.get());
  astru_.pTagCurrent = &current_;
  for (const test::Json& s : json_["seeks"].arr) {
    size_t n = area_->FindOrder(s["order"].str);
    ASSERT_GT(n, 0u);
    ASSERT_TRUE(area_->SetOrder(n).ok());
    std::string key;
    const test::Json& v = s["value"];
    if (v.kind == test::Json::Kind::kNumber) {
      char buf[64];
      // Numeric keys travel as decimal text, so 1250.5 is sent as "1250.5"; other keys are sent as
      // their raw bytes.
      std::snprintf(buf, sizeof buf, "%.15g", v.num);
      key = buf;
    } else {
      key = v.Bytes();
    }
    std::string text;
    // The request is an option byte, a space, a length byte and the key. A soft seek for "Smith"
    // gives 0x10, a space, 5 and the five letters. The single length byte limits a key to 255
    // bytes.
    text.push_back(static_cast<char>((s["softseek"].b ? 0x10 : 0) | (s["findlast"].b ? 0x20 : 0)));
    text.push_back(' ');
    text.push_back(static_cast<char>(key.size()));
    text += key;
    auto recs = Decode(rilo_NavSeek(ctx_, view, text));
    ASSERT_EQ(recs.size(), 1u) << key;
    EXPECT_EQ(recs[0].recno, s["recno"].Int()) << s["order"].str << " " << key;
    // In the answer 0x10 means found, unlike the request, where the same bit asks for a soft seek.
    // The record number and the EOF bit are compared for misses too, where the place the seek ends
    // at matters.
    EXPECT_EQ((recs[0].flags & 0x10) != 0, s["found"].b) << key;
    EXPECT_EQ((recs[0].flags & 0x02) != 0, s["eof"].b) << key;
  }
}

TEST_P(EngineNavigation, OrderListOfTheOpenTable) {
  if (!OrdersOpen()) GTEST_FAIL() << "the driver does not open the production bag yet";
  WorkAreaView view(area_.get());
  TABLESTRU table{};
  std::string stem = std::string(GetParam().name) + ".dbf";
  // The table borrows the buffer of stem, so stem must live until the last use of table.
  table.szTable = stem.data();
  rilo_ListInit(&table.IndexList, sizeof(INDEXSTRU));
  astru_.pTStru = &table;
  std::string text = rilo_IndexesInfo(0, &astru_, "*", view);
  const test::Json& orders = json_["orders"];
  std::string prefix = std::to_string(orders.size()) + ";";
  // The list opens with the number of orders, so seven orders give "7;". Tag and key are then
  // searched for as neighbours, which ties each key to its own tag.
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  for (const auto& o : orders.arr)
    EXPECT_NE(text.find(";" + o["tag"].str + ";" + o["key"].str + ";"), std::string::npos) << text;
  // Orders point to items in the table's index list, so they are released before the list is
  // cleared.
  rilo_ReleaseOrders(&astru_);
  rilo_ListClear(&table.IndexList);
}

// The NTX fixture names its bags because each one is added after the open; the CDX fixtures pass
// none and rely on what the open itself brings in. The fixture name becomes the test name suffix,
// so it must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, EngineNavigation,
    ::testing::Values(Fixture{"customers_cdx", "DBFCDX", {}},
                      Fixture{"customers_ntx",
                              "DBFNTX",
                              {"customers_ntx_name.ntx", "customers_ntx_amount.ntx",
                               "customers_ntx_borncode.ntx", "customers_ntx_born.ntx",
                               "customers_ntx_actname.ntx", "customers_ntx_amtdesc.ntx",
                               "customers_ntx_city.ntx"}},
                      Fixture{"empty_cdx", "DBFCDX", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::server

// The client library's table API against the real server, in the three ways of giving
// connections work areas: walking, seeking, orders, scopes, filters, locks, writes and memos,
// with the values checked against the fixture tables and the server's refusals as typed errors.
#include "client/table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/fixture_json.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

using client::ErrorKind;
using client::FilterResult;
using client::ServerCode;
using client::Table;
using client::WriteValue;

std::string TrimRight(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

class ClientTable : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    json_ = test::LoadJsonFile(std::string(RILO_FIXTURE_DIR) + "/customers_cdx.json");
    ASSERT_FALSE(json_.IsNull()) << "fixture missing in " << RILO_FIXTURE_DIR;
    std::map<std::string, std::string> ini = GetParam().ini;
    ini.emplace("CACHE_RECORDS", "8");
    server_ = std::make_unique<TableServer>(
        ini, std::vector<std::string>{"customers_cdx", "ext_types"});
    ASSERT_TRUE(server_->running());
    c_ = server_->Login("FFT0");
    ASSERT_NE(c_, nullptr);
  }
  // The fixture record of a record number.
  const test::Json& Rec(uint32_t recno) const { return json_["records"][recno - 1]; }
  const test::Json& Order(const std::string& tag) const {
    for (const auto& o : json_["orders"].arr)
      if (o["tag"].str == tag) return o;
    static const test::Json kNone;
    return kNone;
  }
  // The record numbers from the current position to the end of file.
  static std::vector<uint32_t> WalkOn(Table& t) {
    std::vector<uint32_t> seen;
    for (int guard = 0; guard < 1000 && !t.eof(); ++guard) {
      seen.push_back(t.recno());
      if (!t.Skip()) {
        ADD_FAILURE() << t.error().message;
        break;
      }
    }
    return seen;
  }

  // A second logged-in connection with the customers table open, beside t on c_.
  void OpenBoth(Table& t) {
    ASSERT_TRUE(t.Open("customers_cdx"));
    other_ = server_->Login("FFT0");
    ASSERT_NE(other_, nullptr);
    o_ = std::make_unique<Table>(*other_);
    ASSERT_TRUE(o_->Open("customers_cdx"));
  }

  test::Json json_;
  std::unique_ptr<TableServer> server_;
  std::unique_ptr<client::Connection> c_;
  std::unique_ptr<client::Connection> other_;
  std::unique_ptr<Table> o_;
};

TEST_P(ClientTable, WalksTheTableWithFieldValuesAsTheFixtureHasThem) {
  Table t(*c_);
  ASSERT_TRUE(t.Open("customers_cdx")) << t.error().message;
  ASSERT_EQ(t.fields().size(), json_["dbstruct"].size());
  EXPECT_EQ(t.orders().size(), json_["orders"].size());
  EXPECT_EQ(t.order(), "") << "AUTORDER 0 keeps natural order";
  for (bool read_ahead : {true, false}) {
    SCOPED_TRACE(read_ahead ? "read-ahead" : "one record a request");
    t.SetReadAhead(read_ahead);
    ASSERT_TRUE(t.GoTop()) << t.error().message;
    uint32_t expect = 1;
    for (; !t.eof() && expect <= 200; ++expect) {
      ASSERT_EQ(t.recno(), expect);
      const test::Json& r = Rec(expect);
      EXPECT_EQ(t.Field("CODE")->Text(), r["CODE"].str);
      EXPECT_EQ(t.Field("name")->Text(), TrimRight(r["NAME"].str));
      EXPECT_NEAR(*t.Field("AMOUNT")->Number(), r["AMOUNT"].num, 1e-9);
      EXPECT_EQ(*t.Field("QTY")->Number(), r["QTY"].num);
      EXPECT_EQ(t.Field("BORN")->Date(), TrimRight(r["BORN"].str));
      EXPECT_EQ(t.Field("ACTIVE")->Logical(), r["ACTIVE"].b);
      EXPECT_EQ(t.Field("NOTES")->HasMemo(), !r["NOTES"].str.empty());
      EXPECT_EQ(t.deleted(), r["deleted"].b);
      EXPECT_EQ(t.reccount(), 200u);
      ASSERT_TRUE(t.Skip()) << t.error().message;
    }
    EXPECT_EQ(expect, 201u);
    EXPECT_TRUE(t.eof());
  }
  // Backwards from the bottom with read-ahead, in a tag's order.
  ASSERT_TRUE(t.SetOrder("AMOUNT")) << t.error().message;
  ASSERT_TRUE(t.GoBottom());
  std::vector<uint32_t> back;
  for (int guard = 0; guard < 300 && !t.bof(); ++guard) {
    back.push_back(t.recno());
    ASSERT_TRUE(t.Skip(-1)) << t.error().message;
  }
  std::vector<uint32_t> expect;
  for (const auto& n : Order("AMOUNT")["recnos"].arr) expect.insert(expect.begin(), uint32_t(n.Int()));
  EXPECT_EQ(back, expect);
  EXPECT_TRUE(t.Close());
  EXPECT_FALSE(t.is_open());
  // Each open takes the lowest free work-area number and its close gives it back, so a program
  // may open and close tables for as long as it runs.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t.Open("customers_cdx")) << t.error().message;
    if (OwnAreas(GetParam())) EXPECT_EQ(t.area_id(), 1u);
    ASSERT_TRUE(t.Close());
  }
}

TEST_P(ClientTable, SeeksAndScopesFollowTheOrder) {
  Table t(*c_);
  ASSERT_TRUE(t.Open("customers_cdx"));
  const test::Json& city = Order("CITY");  // unique: one record a key
  ASSERT_TRUE(t.SetOrder("city"));
  EXPECT_EQ(t.order(), "CITY");
  const std::string key = TrimRight(city["keys"][3].str);
  ASSERT_TRUE(t.Seek(key)) << t.error().message;
  EXPECT_TRUE(t.found());
  EXPECT_EQ(t.recno(), uint32_t(city["recnos"][3].Int()));
  // A key that is not there: at end of file, or on the next key with soft seek.
  ASSERT_TRUE(t.Seek(key + "zzz"));
  EXPECT_FALSE(t.found());
  EXPECT_TRUE(t.eof());
  ASSERT_TRUE(t.Seek(key + "zzz", /*soft=*/true));
  EXPECT_FALSE(t.found());
  EXPECT_EQ(t.recno(), uint32_t(city["recnos"][4].Int()));
  // A scope from the third to the fifth key holds those three records.
  ASSERT_TRUE(t.SetScope(TrimRight(city["keys"][2].str), TrimRight(city["keys"][4].str)))
      << t.error().message;
  ASSERT_TRUE(t.GoTop());
  std::vector<uint32_t> want;
  for (int i = 2; i <= 4; ++i) want.push_back(uint32_t(city["recnos"][size_t(i)].Int()));
  EXPECT_EQ(WalkOn(t), want);
  // An empty bottom key leaves the scope open below.
  ASSERT_TRUE(t.SetScope(TrimRight(city["keys"][size_t(city["recnos"].size() - 2)].str), ""));
  ASSERT_TRUE(t.GoTop());
  EXPECT_EQ(WalkOn(t).size(), 2u);
  ASSERT_TRUE(t.ClearScope());
  ASSERT_TRUE(t.GoTop());
  EXPECT_EQ(WalkOn(t).size(), city["recnos"].size());
  // Natural order: a seek has no order to use.
  ASSERT_TRUE(t.SetOrder(""));
  EXPECT_FALSE(t.Seek(key));
  EXPECT_EQ(t.error().kind, ErrorKind::kServer);
  EXPECT_EQ(t.error().code, ServerCode::kNotNow);
  EXPECT_FALSE(t.SetOrder("NOSUCHTAG"));
  EXPECT_EQ(t.error().kind, ErrorKind::kUsage);
}

TEST_P(ClientTable, AServerFilterHidesTheRecordsItRejects) {
  Table t(*c_);
  ASSERT_TRUE(t.Open("customers_cdx"));
  ASSERT_EQ(t.SetFilter("AMOUNT > 0 .AND. QTY > 10", true), FilterResult::kServer)
      << t.error().message;
  ASSERT_TRUE(t.GoTop());
  std::vector<uint32_t> want;
  for (const auto& r : json_["records"].arr)
    if (r["AMOUNT"].num > 0 && r["QTY"].num > 10) want.push_back(uint32_t(r["recno"].Int()));
  EXPECT_EQ(WalkOn(t), want);
  EXPECT_EQ(t.SetFilter(""), FilterResult::kServer);
  ASSERT_TRUE(t.GoTop());
  EXPECT_EQ(WalkOn(t).size(), 200u);
  // A forced filter that yields no logical value is refused.
  EXPECT_EQ(t.SetFilter("LEN(NAME)", true), FilterResult::kFailed);
  EXPECT_EQ(t.error().code, ServerCode::kNotNow);
}

TEST_P(ClientTable, UpdatesNeedTheRecordLockAndOthersSeeThem) {
  Table t(*c_);
  ASSERT_TRUE(t.Open("customers_cdx"));
  ASSERT_TRUE(t.GoTo(5));
  // Not locked: the server refuses, and says why.
  EXPECT_FALSE(t.Update({{"NAME", WriteValue::Text("Nobody")}}));
  EXPECT_EQ(t.error().kind, ErrorKind::kServer);
  EXPECT_EQ(t.error().code, ServerCode::kNotNow);
  EXPECT_EQ(t.error().generic_code, 38);
  EXPECT_EQ(t.error().sub_code, 1022);
  // Locked: written, and the record is read back.
  ASSERT_TRUE(t.LockRecord()) << t.error().message;
  EXPECT_TRUE(t.locked());
  EXPECT_EQ(t.IsLocked(), true);
  ASSERT_TRUE(t.Update({{"NAME", WriteValue::Text("Ada Lovelace")},
                        {"AMOUNT", WriteValue::Number(1234.5)},
                        {"BORN", WriteValue::Date("18151210")},
                        {"ACTIVE", WriteValue::Logical(false)}}))
      << t.error().message;
  EXPECT_EQ(t.Field("NAME")->Text(), "Ada Lovelace");
  EXPECT_EQ(t.Field("AMOUNT")->Text(), "1234.50");
  // A value the field cannot take is refused before anything is sent.
  EXPECT_FALSE(t.Update({{"QTY", WriteValue::Number(1234567)}}));
  EXPECT_EQ(t.error().kind, ErrorKind::kUsage);
  EXPECT_FALSE(t.Update({{"NOPE", WriteValue::Text("x")}}));
  EXPECT_EQ(t.error().kind, ErrorKind::kUsage);

  // Another connection sees the values and cannot take the lock.
  auto other = server_->Login("FFT0");
  ASSERT_NE(other, nullptr);
  Table o(*other);
  ASSERT_TRUE(o.Open("customers_cdx"));
  ASSERT_TRUE(o.GoTo(5));
  EXPECT_EQ(o.Field("NAME")->Text(), "Ada Lovelace");
  EXPECT_DOUBLE_EQ(*o.Field("AMOUNT")->Number(), 1234.5);
  EXPECT_EQ(o.Field("BORN")->Date(), "18151210");
  EXPECT_FALSE(o.Field("ACTIVE")->Logical());
  EXPECT_FALSE(o.locked());
  EXPECT_FALSE(o.LockRecord(5));
  EXPECT_EQ(o.error().code, ServerCode::kNotNow);

  ASSERT_TRUE(t.Delete());
  EXPECT_TRUE(t.deleted());
  ASSERT_TRUE(t.Recall());
  EXPECT_FALSE(t.deleted());
  ASSERT_TRUE(t.UnlockRecord());
  EXPECT_FALSE(t.locked());
  EXPECT_EQ(t.IsLocked(5), false);
  EXPECT_TRUE(o.LockRecord(5)) << o.error().message;
}

TEST_P(ClientTable, UpdateUnlockWritesReleasesAndStaysInStepWithTheAnswers) {
  Table t(*c_);
  ASSERT_NO_FATAL_FAILURE(OpenBoth(t));
  Table& o = *o_;
  // Not locked: refused, and the unlock's answer that follows is taken too, so the next
  // request reads its own answer.
  ASSERT_TRUE(t.GoTo(7));
  EXPECT_FALSE(t.UpdateUnlock({{"NAME", WriteValue::Text("Nobody")}}));
  EXPECT_EQ(t.error().code, ServerCode::kNotNow);
  EXPECT_EQ(t.error().sub_code, 1022);
  ASSERT_TRUE(t.GoTo(8)) << t.error().message;
  EXPECT_EQ(t.recno(), 8u);
  EXPECT_EQ(TrimRight(t.Field("NAME")->Text()), TrimRight(Rec(8)["NAME"].str));

  // Locked by the lock's answer, written, committed and released in one request.
  ASSERT_TRUE(t.LockRecord(7)) << t.error().message;
  EXPECT_EQ(t.recno(), 7u);
  ASSERT_TRUE(t.UpdateUnlock({{"NAME", WriteValue::Text("Grace Hopper")}}, client::Mark::kDelete))
      << t.error().message;
  EXPECT_FALSE(t.locked());
  EXPECT_EQ(t.IsLocked(7), false);
  // The fields were not read again: they are not offered until the record is.
  EXPECT_FALSE(t.Field("NAME").has_value());
  EXPECT_EQ(t.error().kind, ErrorKind::kUsage);
  ASSERT_TRUE(t.GoTo(7));
  EXPECT_EQ(t.Field("NAME")->Text(), "Grace Hopper");
  EXPECT_TRUE(t.deleted());
  // The other connection sees the change and takes the lock at once.
  ASSERT_TRUE(o.LockRecord(7)) << o.error().message;
  EXPECT_EQ(o.Field("NAME")->Text(), "Grace Hopper");
  EXPECT_TRUE(o.deleted());
  // Held by the other now: refused again, in step.
  EXPECT_FALSE(t.UpdateUnlock({{"NAME", WriteValue::Text("Nobody")}}));
  EXPECT_EQ(t.error().code, ServerCode::kNotNow);
  EXPECT_EQ(t.IsLocked(7), false);
  ASSERT_TRUE(o.UnlockRecord(7));
}

TEST_P(ClientTable, LockOfARecordElsewhereAnswersItAsTheFileHasIt) {
  Table t(*c_);
  ASSERT_NO_FATAL_FAILURE(OpenBoth(t));
  Table& o = *o_;
  // t reads record 9, the other connection changes it, then t locks it from elsewhere and from
  // the record itself: both answers carry the record as written.
  ASSERT_TRUE(t.GoTo(9));
  ASSERT_TRUE(o.LockRecord(9));
  ASSERT_TRUE(o.Update({{"NAME", WriteValue::Text("Changed")}}));
  ASSERT_TRUE(o.UnlockRecord(9));
  ASSERT_TRUE(t.LockRecord(9)) << t.error().message;
  EXPECT_EQ(t.Field("NAME")->Text(), "Changed");
  ASSERT_TRUE(t.UnlockRecord(9));
  ASSERT_TRUE(t.GoTo(1));
  ASSERT_TRUE(o.LockRecord(9));
  ASSERT_TRUE(o.Update({{"NAME", WriteValue::Text("Again")}}));
  ASSERT_TRUE(o.UnlockRecord(9));
  ASSERT_TRUE(t.LockRecord(9)) << t.error().message;
  EXPECT_EQ(t.recno(), 9u);
  EXPECT_EQ(t.Field("NAME")->Text(), "Again");
  // A record beyond the end cannot be reached, and leaves no lock behind.
  EXPECT_FALSE(t.LockRecord(5000));
  EXPECT_EQ(t.error().code, ServerCode::kBadRequest);
  EXPECT_EQ(t.IsLocked(5000), false);
  EXPECT_EQ(t.IsLocked(9), true);
  ASSERT_TRUE(t.UnlockAll());
}

TEST_P(ClientTable, AppendsAndMemosRoundTrip) {
  Table t(*c_);
  ASSERT_TRUE(t.Open("customers_cdx"));
  auto recno = t.Append({{"CODE", WriteValue::Text("N00201")}, {"QTY", WriteValue::Integer(7)}});
  ASSERT_TRUE(recno.has_value()) << t.error().message;
  EXPECT_EQ(*recno, 201u);
  EXPECT_EQ(t.recno(), 201u);
  EXPECT_TRUE(t.locked());
  EXPECT_EQ(t.Field("CODE")->Text(), "N00201");
  EXPECT_EQ(*t.Field("QTY")->Number(), 7);
  EXPECT_EQ(t.RecCount(), 201u);
  // Memos: empty at first, then a short and a long value (the long one travels compressed).
  EXPECT_EQ(t.MemoGet("NOTES"), "");
  ASSERT_TRUE(t.MemoPut("NOTES", "first words")) << t.error().message;
  EXPECT_EQ(t.MemoGet("NOTES"), "first words");
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(t.MemoPut("NOTES", big));
  EXPECT_EQ(t.MemoGet("NOTES"), big);
  ASSERT_TRUE(t.GoTo(201));
  EXPECT_TRUE(t.Field("NOTES")->HasMemo());
  // A fixture memo.
  ASSERT_TRUE(t.GoTo(1));
  EXPECT_EQ(t.MemoGet("NOTES"), Rec(1)["NOTES"].str);
  // Writing a memo of a record that is not locked is refused.
  EXPECT_FALSE(t.MemoPut("NOTES", "x"));
  EXPECT_EQ(t.error().code, ServerCode::kNotNow);
  ASSERT_TRUE(t.UnlockAll());
  ASSERT_TRUE(t.LockFile()) << t.error().message;
  EXPECT_TRUE(t.MemoPut("NOTES", "under the file lock")) << t.error().message;
  EXPECT_EQ(t.MemoGet("NOTES"), "under the file lock");
  ASSERT_TRUE(t.UnlockAll());
}

TEST_P(ClientTable, EveryFieldTypeDecodesAsTheFixtureStoresIt) {
  const test::Json ext = test::LoadJsonFile(std::string(RILO_FIXTURE_DIR) + "/ext_types.json");
  ASSERT_FALSE(ext.IsNull());
  Table t(*c_);
  ASSERT_TRUE(t.Open("ext_types")) << t.error().message;
  const test::Json& r = ext["records"][0];
  ASSERT_EQ(t.recno(), 1u);
  EXPECT_EQ(t.Field("C")->Text(), TrimRight(r["C"].str));
  // Bytes below the blank stay; the trailing blank goes (the field carries no binary flag).
  EXPECT_EQ(t.Field("CBIN")->Text(), TrimRight(r["CBIN"].Bytes()));
  EXPECT_TRUE(t.Field("L")->Logical());
  for (const char* name : {"N", "F", "I", "I2", "IDEC", "S2", "S4", "S8", "B", "Y", "Z", "AI"}) {
    SCOPED_TRACE(name);
    auto v = t.Field(name);
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(v->Number().has_value());
    EXPECT_NEAR(*v->Number(), r[name].num, 1e-6);
  }
  for (const char* name : {"D", "D3", "D4"}) EXPECT_EQ(t.Field(name)->Date(), r[name].str) << name;
  EXPECT_TRUE(t.Field("Q")->bytes.empty());
  EXPECT_TRUE(t.Field("M")->HasMemo());
  EXPECT_EQ(t.MemoGet("M"), r["M"].str);
  EXPECT_EQ(t.MemoGet("MBIN"), r["MBIN"].Bytes());
}

TEST_P(ClientTable, RefusalsAreTypedErrors) {
  Table t(*c_);
  EXPECT_FALSE(t.GoTop());
  EXPECT_EQ(t.error().kind, ErrorKind::kUsage);
  EXPECT_FALSE(t.Open("no_such_table"));
  EXPECT_EQ(t.error().kind, ErrorKind::kServer);
  EXPECT_TRUE(t.error().has_runtime_error) << t.error().answer;
  EXPECT_NE(t.error().file.find("no_such_table"), std::string::npos) << t.error().answer;
  EXPECT_FALSE(t.is_open());
  ASSERT_TRUE(t.Open("customers_cdx"));
  EXPECT_FALSE(t.Field("NOPE").has_value());
  EXPECT_EQ(t.error().kind, ErrorKind::kUsage);
  // Exclusive use of a table another connection has open.
  auto other = server_->Login("FFT0");
  ASSERT_NE(other, nullptr);
  Table o(*other);
  client::OpenOptions exclusive;
  exclusive.shared = false;
  EXPECT_FALSE(o.Open("customers_cdx", exclusive));
  EXPECT_EQ(o.error().kind, ErrorKind::kServer);
  // A closed connection is a transport error.
  c_->Close();
  EXPECT_FALSE(t.GoTop());
  EXPECT_EQ(t.error().kind, ErrorKind::kTransport);
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientTable, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

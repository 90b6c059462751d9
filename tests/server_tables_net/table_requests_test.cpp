// The table requests against the real server, in the own-area mode and in the lending mode
// with SHARE_TABLES off and on: open answers, navigation through whole fixture tables, several
// connections on one table, close, drop and refused names.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fixture_json.h"
#include "table_server.h"
#include "support/temp_dir.h"

namespace rilo::testing {
namespace {

// One parsed open answer. ok stays false when the answer is refused, absent or holds anything but
// one record, and the other members may then be empty, so tests check ok before they index head or
// record.
struct OpenAnswer {
  bool ok = false;
  uint32_t area_id = 0;
  std::vector<std::string> head;  // the fields before the structure
  struct Field {
    std::string name, type;
    int len = 0, dec = 0;
  };
  std::vector<Field> fields;
  // controlling counts from 1 into the orders of the answer; 0 stands for natural order, so
  // order_tags is indexed with controlling - 1.
  int order_count = 0, controlling = 0;
  std::vector<std::string> order_tags;
  std::vector<WireRecord> record;
};

// Reads the next ";"-ended field from p.
std::string Next(const std::string& a, size_t& p) {
  size_t e = a.find(';', p);
  // Without a ";" the cursor jumps to the end and the field is empty. In ParseOpen a number cut
  // off this way makes std::stoi or std::stoul throw, which ends the test as a failure.
  if (e == std::string::npos) {
    p = a.size();
    return "";
  }
  std::string f = a.substr(p, e - p);
  p = e + 1;
  return f;
}

// Reads the answer strictly from left to right with one cursor, p. Each part has to consume
// exactly its own fields, since one field too many or too few shifts everything after it, down to
// the record.
OpenAnswer ParseOpen(const std::string& a) {
  OpenAnswer o;
  if (a.empty() || a[0] != '+') return o;
  size_t p = 1;
  o.area_id = static_cast<uint32_t>(std::stoul(Next(a, p)));
  for (int i = 0; i < 8; ++i) o.head.push_back(Next(a, p));  // driver flag, 6 info, last update
  int n = std::stoi(Next(a, p));
  for (int i = 0; i < n; ++i) {
    OpenAnswer::Field f;
    f.name = Next(a, p);
    f.type = Next(a, p);
    f.len = std::stoi(Next(a, p));
    f.dec = std::stoi(Next(a, p));
    o.fields.push_back(f);
  }
  o.order_count = std::stoi(Next(a, p));
  // The number of the current order is read only when there are orders. Reading it for a table
  // without any would eat into the record that follows.
  if (o.order_count > 0) {
    o.controlling = std::stoi(Next(a, p));
    for (int i = 0; i < o.order_count; ++i) {
      // An order takes nine fields: one before the tag, the tag itself and seven that these tests
      // don't look at but must step over.
      Next(a, p);  // "*" or " " and the bag
      o.order_tags.push_back(Next(a, p));
      for (int k = 0; k < 7; ++k) Next(a, p);
    }
  }
  // The rest is an encoded record that may hold any byte, ";" included, so it goes to the decoder
  // instead of through Next.
  o.record = RecordsFrom(a, p);
  o.ok = o.record.size() == 1;
  return o;
}

// Builds a skip of d records that starts from recno, the record the caller stands on. SkipReq(1,
// 1, 17) gives "s;1;1;17;", a zero byte and ";T".
std::string SkipReq(uint32_t id, int d, uint32_t recno, bool deleted = false) {
  std::string s =
      "s;" + std::to_string(id) + ";" + std::to_string(d) + ";" + std::to_string(recno) + ";";
  // The flag travels as a raw byte. push_back is needed because a zero byte appended as a C string
  // would add nothing.
  s.push_back(deleted ? '\x01' : '\0');
  return s + ";T";
}

// n is a record number or one of two special values: the tests send -1 for the first record and -2
// for the last one in the current order.
std::string GotoReq(uint32_t id, int n) {
  std::string s = "g;" + std::to_string(id) + ";" + std::to_string(n) + ";";
  s.push_back('\0');
  return s;
}

// The order the open answer made current: natural order, or the fixture order it names.
std::vector<uint32_t> ExpectedSequence(const test::Json& json, int controlling) {
  std::vector<uint32_t> seq;
  if (controlling > 0) {
    for (const auto& r : json["orders"][static_cast<size_t>(controlling - 1)]["recnos"].arr)
      seq.push_back(static_cast<uint32_t>(r.Int()));
  } else {
    for (const auto& r : json["records"].arr)
      seq.push_back(static_cast<uint32_t>(r["recno"].Int()));
  }
  return seq;
}

// gtest builds a new object for each test and mode, so each one gets its own server and fresh
// copies of the tables. That is why a test may drop or zap a table without disturbing the next.
class TableRequests : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    json_ = test::LoadJsonFile(std::string(RILO_FIXTURE_DIR) + "/customers_cdx.json");
    if (json_.IsNull()) GTEST_FAIL() << "fixture directory absent: " << RILO_FIXTURE_DIR;
    std::map<std::string, std::string> ini = GetParam().ini;
    // emplace leaves an existing key alone, so a mode that sets its own CACHE_RECORDS would keep
    // it.
    ini.emplace("CACHE_RECORDS", "16");
    server_ = std::make_unique<TableServer>(ini, std::vector<std::string>{"customers_cdx", "big"});
    ASSERT_TRUE(server_->running());
  }
  bool OwnMode() const { return OwnAreas(GetParam()); }
  // Opens the fixture with the login settings and walks it in the order the open made current.
  void WalkOnce(const std::string& settings);
  // Later requests must use the area_id of the result and not the area passed in, because
  // connections on a lent table can share one id. No answer at all is treated like a refusal, and
  // raw receives the full text for failure messages.
  OpenAnswer Open(client::Connection& c, const std::string& name, uint32_t area,
                  const std::string& mode = "TF", std::string* raw = nullptr) {
    auto a = c.Request("O;" + name + ";;" + mode + ";;;" + std::to_string(area) + ";");
    if (raw) *raw = a.value_or("");
    return ParseOpen(a.value_or(""));
  }
  // Returns the records after the leading "+". An empty result covers both a missing answer and a
  // refused request, so tests that care about the error code call Request directly.
  std::vector<WireRecord> Ask(client::Connection& c, const std::string& req) {
    auto a = c.Request(req);
    if (!a || a->empty() || (*a)[0] != '+') return {};
    return RecordsFrom(*a, 1);
  }
  // Every record from the top to EOF through skips with read-ahead.
  std::vector<WireRecord> Walk(client::Connection& c, uint32_t id) {
    std::vector<WireRecord> seen = Ask(c, GotoReq(id, -1));
    // Flag 0x02 marks EOF. If it is already set at the top, the table has no records to walk.
    if (seen.empty() || (seen[0].flags & 0x02)) return {};
    for (int guard = 0; guard < 10000; ++guard) {
      // One answer may bring several records, so the next skip starts from the last one received.
      // Starting from the first would deliver the others again.
      auto recs = Ask(c, SkipReq(id, 1, seen.back().recno));
      if (recs.empty()) break;
      for (const auto& r : recs) {
        // The EOF record is tested before it is added, so the result holds real records only. The
        // guard counts requests, and a server that never reports EOF fails the test instead of
        // hanging it.
        if (r.flags & 0x02) return seen;
        seen.push_back(r);
      }
    }
    ADD_FAILURE() << "walk did not reach the end";
    return seen;
  }

  test::Json json_;
  std::unique_ptr<TableServer> server_;
};

TEST_P(TableRequests, OpenAnswerCarriesStructureOrdersAndFirstRecord) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  std::string raw;
  OpenAnswer o = Open(*c, "customers_cdx", 1, "TF", &raw);
  ASSERT_TRUE(o.ok) << raw;
  EXPECT_EQ(o.area_id, 1u);
  EXPECT_EQ(o.head[0], "0") << "DBFCDX is no NTX driver";
  EXPECT_EQ(o.head[1], ".cdx");
  const test::Json& st = json_["dbstruct"];
  ASSERT_EQ(o.fields.size(), st.size());
  for (size_t i = 0; i < o.fields.size(); ++i) {
    EXPECT_EQ(o.fields[i].name, st[i][0].str);
    EXPECT_EQ(o.fields[i].type, st[i][1].str);
    EXPECT_EQ(o.fields[i].len, st[i][2].Int());
    EXPECT_EQ(o.fields[i].dec, st[i][3].Int());
  }
  if (o.order_count > 0) {
    ASSERT_EQ(static_cast<size_t>(o.order_count), json_["orders"].size());
    for (size_t i = 0; i < o.order_tags.size(); ++i)
      EXPECT_EQ(o.order_tags[i], json_["orders"][i]["tag"].str);
  }
  // The open answer must already stand on the first record of the order it made current, which
  // need not be record 1.
  EXPECT_EQ(o.record[0].recno, ExpectedSequence(json_, o.controlling).front());
  EXPECT_EQ(o.record[0].reccount, json_["records"].size());
}

TEST_P(TableRequests, WalkInTheCurrentOrderMatchesTheFixture) {
  for (const char* settings : {"FFT0", "FFT1", "FFT3"}) {
    SCOPED_TRACE(settings);
    WalkOnce(settings);
  }
}

void TableRequests::WalkOnce(const std::string& settings) {
  auto c = server_->Login(settings);
  ASSERT_NE(c, nullptr);
  OpenAnswer o = Open(*c, "customers_cdx", 1);
  ASSERT_TRUE(o.ok);
  // A first opener with AUTORDER 3 gets the third tag as current order (the connections before
  // it on a lent table have closed by then or keep the order they made current).
  if (OwnMode() && o.order_count > 0) EXPECT_EQ(o.controlling, settings[3] - '0');
  const test::Json& records = json_["records"];
  // The expected order comes from the answer and not from the settings, since a lent table may
  // open with a current order other than the one asked for.
  const std::vector<uint32_t> expect = ExpectedSequence(json_, o.controlling);
  auto seen = Walk(*c, o.area_id);
  ASSERT_EQ(seen.size(), expect.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].recno, expect[i]) << i;
    // Record numbers start at 1 and the fixture lists its records by number, so record 17 is at
    // index 16.
    const test::Json& rec = records[seen[i].recno - 1];
    EXPECT_EQ((seen[i].flags & 0x08) != 0, rec["deleted"].b);
    // The CODE field (C 6) packs as its length and its text.
    const std::string code = rec["CODE"].str;
    EXPECT_EQ(seen[i].data.substr(1, code.size()), code);
  }
  // Backward from the bottom.
  std::vector<uint32_t> back;
  auto bottom = Ask(*c, GotoReq(o.area_id, -2));
  ASSERT_EQ(bottom.size(), 1u);
  back.push_back(bottom[0].recno);
  // Stops on reaching the first expected record, before a skip could run past the top. If that
  // record never comes, the guard ends the loop and the comparison below fails.
  for (int guard = 0; guard < 1000 && back.back() != expect.front(); ++guard) {
    auto recs = Ask(*c, SkipReq(o.area_id, -1, back.back()));
    ASSERT_FALSE(recs.empty());
    for (const auto& r : recs) back.push_back(r.recno);
  }
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, expect);
  EXPECT_EQ(*c->Request("y;" + std::to_string(o.area_id) + ";"),
            "+" + std::to_string(records.size()) + ";");
  // goto a record, goto 0 and a negative number give EOF.
  auto g = Ask(*c, "g;" + std::to_string(o.area_id) + ";17;");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].recno, 17u);
  auto eof = Ask(*c, "g;" + std::to_string(o.area_id) + ";0;");
  ASSERT_EQ(eof.size(), 1u);
  EXPECT_EQ(eof[0].flags & 0x02, 0x02);
}

TEST_P(TableRequests, SeeksInTheCurrentOrderMatchTheFixture) {
  auto c = server_->Login("FFT1");
  ASSERT_NE(c, nullptr);
  OpenAnswer o = Open(*c, "customers_cdx", 1);
  ASSERT_TRUE(o.ok);
  if (o.controlling == 0) GTEST_FAIL() << "the open answer names no current order";
  const std::string tag = o.order_tags[static_cast<size_t>(o.controlling - 1)];
  int checked = 0;
  for (const test::Json& s : json_["seeks"].arr) {
    // Seeks recorded for other orders would give other results here, and only string keys can be
    // sent as plain text below.
    if (s["order"].str != tag || !s["value"].IsString()) continue;
    const std::string key = s["value"].str;
    std::string req = "e;" + std::to_string(o.area_id) + ";";
    // Softseek and findlast share one byte: 0x10 for the first, 0x20 for the second, 0x30 for
    // both.
    req.push_back(static_cast<char>((s["softseek"].b ? 0x10 : 0) | (s["findlast"].b ? 0x20 : 0)));
    req.push_back(' ');
    // The key length is a single byte, so a key can have at most 255 characters.
    req.push_back(static_cast<char>(key.size()));
    auto recs = Ask(*c, req + key);
    // A failed seek also answers with one record; its flags tell the outcome. In the answer 0x10
    // means found, unrelated to the softseek bit of the same value in the request.
    ASSERT_EQ(recs.size(), 1u) << key;
    EXPECT_EQ(recs[0].recno, s["recno"].Int()) << key;
    EXPECT_EQ((recs[0].flags & 0x10) != 0, s["found"].b) << key;
    EXPECT_EQ((recs[0].flags & 0x02) != 0, s["eof"].b) << key;
    ++checked;
  }
  // Without this the test would pass when no fixture seek matches the tag.
  EXPECT_GT(checked, 0);
}

TEST_P(TableRequests, ConnectionsKeepTheirOwnPositionAndOneCloseLeavesTheOther) {
  auto a = server_->Login();
  auto b = server_->Login();
  ASSERT_TRUE(a && b);
  OpenAnswer oa = Open(*a, "customers_cdx", 1);
  OpenAnswer ob = Open(*b, "customers_cdx", 1);
  ASSERT_TRUE(oa.ok && ob.ok);
  if (!OwnMode()) {
    EXPECT_EQ(oa.area_id, ob.area_id) << "one lent table";
  }
  auto ga = Ask(*a, "g;" + std::to_string(oa.area_id) + ";10;");
  auto gb = Ask(*b, "g;" + std::to_string(ob.area_id) + ";50;");
  ASSERT_FALSE(ga.empty() || gb.empty());
  // Each skip goes from the connection's own record to the next one in its order.
  const std::vector<uint32_t> seq = ExpectedSequence(json_, oa.controlling);
  // Gives the record that follows r in the order, or 0 when r is the last one. For natural order
  // after_rec(10) is 11.
  auto after_rec = [&](uint32_t r) {
    auto it = std::find(seq.begin(), seq.end(), r);
    return it + 1 < seq.end() ? *(it + 1) : 0u;
  };
  // Both connections have moved by now, so a position mixed up between them would show as the
  // wrong next record.
  auto sa = Ask(*a, SkipReq(oa.area_id, 1, 10));
  auto sb = Ask(*b, SkipReq(ob.area_id, 1, 50));
  ASSERT_FALSE(sa.empty() || sb.empty());
  EXPECT_EQ(sa[0].recno, after_rec(10));
  EXPECT_EQ(sb[0].recno, after_rec(50));
  EXPECT_EQ(*a->Request("C;" + std::to_string(oa.area_id) + ";"), "++++");
  // After a has closed, b must go on from its own record, and the full walk below shows that the
  // whole table is still readable to it.
  auto after = Ask(*b, SkipReq(ob.area_id, 1, sb[0].recno));
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0].recno, after_rec(sb[0].recno));
  EXPECT_EQ(Walk(*b, ob.area_id).size(), json_["records"].size());
}

TEST_P(TableRequests, DropRefusesATableInUseAndNamesOutsideTheDataDirectory) {
  auto a = server_->Login();
  auto b = server_->Login();
  ASSERT_TRUE(a && b);
  OpenAnswer oa = Open(*a, "big", 1);
  ASSERT_TRUE(oa.ok);
  // The drop answers differ: "+F;1;" for a file in use, "+F;2;" for one that does not exist,
  // "-002" for a name that is not accepted and "+T;0;" for success.
  EXPECT_EQ(*b->Request("D;big;;"), "+F;1;");
  EXPECT_EQ(*b->Request("D;./big.dbf;;"), "+F;1;") << "another spelling of the same file";
  EXPECT_EQ(*b->Request("D;nosuch;;"), "+F;2;");
  EXPECT_EQ(*b->Request("D;../big;;"), "-002");
  EXPECT_EQ(*b->Request("D;;;"), "-002");
  EXPECT_EQ(Open(*b, "../customers_cdx", 1).ok, false);
  // Sent raw because Open only reports ok as false, which would not tell this code from another
  // error.
  EXPECT_EQ(*b->Request("O;../customers_cdx;;TF;;;1;"), "-002");
  // The path starts inside the data directory, but its two ".." steps lead one level above it.
  EXPECT_EQ(*b->Request("O;sub/../../x;;TF;;;1;"), "-002");
  // An index bag that a connection has open is refused too, under any spelling.
  OpenAnswer oc = Open(*a, "customers_cdx", 2);
  ASSERT_TRUE(oc.ok);
  if (oc.order_count > 0) {
    EXPECT_EQ(*b->Request("D;customers_cdx;customers_cdx;"), "+F;1;");
    EXPECT_EQ(*b->Request("D;customers_cdx;./customers_cdx.cdx;"), "+F;1;");
  }
  EXPECT_EQ(*b->Request("D;customers_cdx;../customers_cdx;"), "-002");
  // The same drop was refused while a had the table open. It succeeds only after this close, so
  // the order of these lines matters.
  EXPECT_EQ(*a->Request("C;" + std::to_string(oa.area_id) + ";"), "++++");
  EXPECT_EQ(*b->Request("D;big;;"), "+T;0;");
  EXPECT_FALSE(fs::exists(server_->data() / "big.dbf"));
}

TEST_P(TableRequests, CloseAndMalformedRequests) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  OpenAnswer o = Open(*c, "customers_cdx", 3);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(*c->Request("C;999;"), "++++") << "closing an area never opened changes nothing";
  EXPECT_EQ(*c->Request("C;0;"), "-002");
  const std::string id = std::to_string(o.area_id);
  // The last field lacks its closing ";", here and in the goto below.
  EXPECT_EQ(*c->Request("s;" + id + ";abc"), "-002");
  EXPECT_EQ(*c->Request("g;" + id + ";5"), "-002");
  std::string seek = "e;" + id + ";";
  // The explicit size is needed because the text begins with zero bytes and would otherwise end up
  // empty. The third byte announces a key of 9 bytes, and none follow.
  seek += std::string("\x00\x00\x09", 3);  // a key length beyond the bytes sent
  EXPECT_EQ(*c->Request(seek), "-002");
  if (OwnMode()) {
    EXPECT_EQ(*c->Request("O;big;;TF;;;3;"), "-001") << "area number 3 is in use";
    EXPECT_EQ(*c->Request("O;big;;TF;;;;"), "-001") << "own-area mode needs an area number";
  }
  EXPECT_EQ(*c->Request("L;"), "++++");
  EXPECT_EQ(*c->Request("O;customers_cdx;;T;;;1;"), "-002") << "short mode field";
}

TEST_P(TableRequests, ZapAndPackWork) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  OpenAnswer o = Open(*c, "big", 1, "FF");
  ASSERT_TRUE(o.ok);
  const std::string id = std::to_string(o.area_id);
  // Pack runs first, while the table still has records; after the zap it would have nothing to
  // work on.
  EXPECT_EQ(*c->Request("p;" + id + ";"), "++++");
  EXPECT_EQ(*c->Request("z;" + id + ";"), "++++");
  EXPECT_EQ(*c->Request("y;" + id + ";"), "+0;");
}

// The mode name becomes the end of the test name, as in
// Modes/TableRequests.ZapAndPackWork/OwnAreas. gtest requires these names to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, TableRequests,
                         ::testing::Values(Mode{"OwnAreas", {{"NO_SAVE_WA", "1"}}},
                                           Mode{"LendingExclusive", {{"NO_SAVE_WA", "0"}, {"SHARE_TABLES", "0"}}},
                                           Mode{"LendingShared", {{"NO_SAVE_WA", "0"}, {"SHARE_TABLES", "1"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

namespace rilo::testing {
namespace {

// With PASS_FOR_DATA on, zap and pack need the data-write right and leave the table as it was
// without it.
TEST(TableRights, ZapAndPackNeedTheDataWriteRight) {
  if (!fs::is_directory(RILO_FIXTURE_DIR)) GTEST_FAIL() << "fixture directory absent";
  // Declared outside the server's block, so the directory with the users file is removed only
  // after the server has stopped.
  test::TempDir users_dir;
  const fs::path keep = users_dir.path();
  // The two users differ only in the third letter of their rights, so any difference in the
  // answers comes from that right.
  WriteUsersFile(keep / "users", {{"reader", "", "NNNNNNNN"}, {"writer", "", "NNYNNNNN"}});
  {
    TableServer server({{"PASS_FOR_DATA", "1"}, {"PASS_FILE", (keep / "users").string()}}, {"big"});
    ASSERT_TRUE(server.running());
    // The reader has to come first: its refused requests must leave all 20000 records, while the
    // writer's zap empties the table for whoever follows.
    for (const char* user : {"reader", "writer"}) {
      client::Connection c;
      ASSERT_TRUE(c.Connect(server.Options()));
      client::LoginRequest login;
      login.user = user;
      auto a = c.Login(login);
      ASSERT_TRUE(a && a->rfind("+", 0) == 0) << user << ": " << a.value_or("");
      auto open = c.Request("O;big;;FF;;;1;");
      ASSERT_TRUE(open && (*open)[0] == '+') << open.value_or("");
      // std::stoul stops at the first character that is not a digit, so an answer starting with
      // "+1;" gives 1.
      const std::string id = std::to_string(std::stoul(open->substr(1)));
      const bool writer = std::string(user) == "writer";
      EXPECT_EQ(*c.Request("p;" + id + ";"), writer ? "++++" : "-ACC") << user;
      EXPECT_EQ(*c.Request("z;" + id + ";"), writer ? "++++" : "-ACC") << user;
      EXPECT_EQ(*c.Request("y;" + id + ";"), writer ? "+0;" : "+20000;") << user;
      EXPECT_EQ(*c.Request("C;" + id + ";"), "++++");
    }
  }
}

}  // namespace
}  // namespace rilo::testing

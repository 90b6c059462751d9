// The order "o", scope "d" and dborderinfo "c" requests against the real server, on the
// customers fixtures with CDX, NSX and NTX orders, in the own-area mode and in the lending mode
// with SHARE_TABLES off and on: focus, scopes against the fixture's key order, key counts and
// positions, skip unique, destroy, list and bag clear, and the refused requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "support/fixture_json.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

// One fixture table with its driver. The tests ask the same questions of each format and branch on
// bags_by_index where single-order files behave differently.
struct Format {
  const char* name;     // test name part
  const char* table;    // fixture base name
  const char* driver;   // driver of the open request
  bool bags_by_index;   // the orders come from single-order bags opened with "I"
};

const Format kFormats[] = {
    {"Cdx", "customers_cdx", "DBFCDX", false},
    {"Nsx", "customers_nsx", "DBFNSX", false},
    {"Ntx", "customers_ntx", "DBFNTX", true},
};

// NO_SAVE_WA decides between own areas and lending, and SHARE_TABLES matters in the lending modes,
// so it is left out of the first entry.
const Mode kModes[] = {
    Mode{"OwnAreas", {{"NO_SAVE_WA", "1"}}},
    Mode{"LendingExclusive", {{"NO_SAVE_WA", "0"}, {"SHARE_TABLES", "0"}}},
    Mode{"LendingShared", {{"NO_SAVE_WA", "0"}, {"SHARE_TABLES", "1"}}},
};

// Builds an order request. Ord(3, "05", "", 1) gives "o;3;05;;1;", one flags byte, then ";0;".
std::string Ord(uint32_t id, const std::string& code, const std::string& name = "",
                uint32_t first = 0, uint8_t flags = 0, int64_t second = 0) {
  std::string s = "o;" + std::to_string(id) + ";" + code + ";" + name + ";" +
                  std::to_string(first) + ";";
  // The flags travel as one raw byte, not as digits. It is pushed singly because a zero byte
  // inside a literal would end the text there.
  s.push_back(static_cast<char>(flags));
  return s + ";" + std::to_string(second) + ";";
}

// The key follows its length, sent as one raw byte, and has no closing ';'. "AB" becomes the byte
// 2 and then AB; an empty key leaves just a zero byte, which is what the clearing codes send. A
// key must stay below 256 bytes for the length to fit.
std::string Scope(uint32_t id, int code, const std::string& tag, const std::string& key = "") {
  std::string s = "d;" + std::to_string(id) + ";" + std::to_string(code) + ";" + tag + ";";
  s.push_back(static_cast<char>(key.size()));
  return s + key;
}

// Asks for a move of d entries counted from recno, so the caller names its own position. The zero
// byte means SET DELETED is off, and deleted records are visited too.
std::string SkipReq(uint32_t id, int d, uint32_t recno) {
  std::string s =
      "s;" + std::to_string(id) + ";" + std::to_string(d) + ";" + std::to_string(recno) + ";";
  s.push_back('\0');
  return s + ";T";
}

// Go-to number -1 means the top of the current order. The flags byte ends this request without a
// ';'.
std::string TopReq(uint32_t id) {
  std::string s = "g;" + std::to_string(id) + ";-1;";
  s.push_back('\0');
  return s;
}

// The key text a client sends for a fixture key of this type.
std::string KeyText(const test::Json& key, char type) {
  // Numeric keys are written with two decimals, so 12.5 becomes "12.50". Other key types are
  // already text in the fixture and go out as they stand, trailing blanks included.
  if (type == 'N') {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", key.num);
    return buf;
  }
  return key.str;
}

// GoogleTest finds this overload by argument-dependent lookup and prints the name of the format in
// place of its raw bytes.
inline void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

using Param = std::tuple<Mode, Format>;

// The JSON file beside each table is the reference: it lists the keys and record numbers of every
// order, and the server's answers are compared with it. Each test gets its own server, so
// destroying or clearing orders does not reach the next test.
class OrderRequests : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    const Format& f = std::get<1>(GetParam());
    json_ = test::LoadJsonFile(std::string(RILO_FIXTURE_DIR) + "/" + f.table + ".json");
    if (json_.IsNull()) GTEST_FAIL() << "fixture directory absent: " << RILO_FIXTURE_DIR;
    // The mode is a constant parameter, so its settings are copied before one is added. emplace
    // would keep a value the mode already had.
    std::map<std::string, std::string> ini = std::get<0>(GetParam()).ini;
    ini.emplace("CACHE_RECORDS", "16");
    server_ = std::make_unique<TableServer>(ini, std::vector<std::string>{f.table});
    ASSERT_TRUE(server_->running());
  }
  // Some answers depend on whether connections borrow a shared work area, such as the refusal to
  // destroy a tag.
  bool Lending() const { return !OwnAreas(std::get<0>(GetParam())); }
  const Format& Fmt() const { return std::get<1>(GetParam()); }

  // Logs in, opens the table in area 1 with every fixture order and answers its area id (0 on
  // failure; the test is skipped when the orders cannot be opened).
  uint32_t OpenWithOrders(std::unique_ptr<client::Connection>* conn) {
    *conn = server_->Login("FFT0");
    if (!*conn) return 0;
    auto& c = **conn;
    // For CDX and NSX this request alone brings the orders along, as they lie in the production
    // bag. The NTX orders follow below, one request for each file.
    auto a = c.Request(std::string("O;") + Fmt().table + ";;TF;;" + Fmt().driver + ";1;");
    if (!a || a->empty() || (*a)[0] != '+') {
      ADD_FAILURE() << "open: " << a.value_or("(none)");
      return 0;
    }
    const uint32_t id = static_cast<uint32_t>(std::stoul(a->substr(1)));
    if (Fmt().bags_by_index) {
      for (const auto& o : json_["orders"].arr) {
        auto r = c.Request("I;" + std::to_string(id) + ";" + o["bag"].str + ";");
        if (r && *r == "-001") {
          // A missing request is noted in skip_, apart from other failures. OPEN_OR_FAIL looks at
          // it before the id, because both cases return 0.
          skip_ = "the open-index request is not installed";
          return 0;
        }
        if (!r || r->empty() || (*r)[0] != '+') {
          ADD_FAILURE() << "open index " << o["bag"].str << ": " << r.value_or("(none)");
          return 0;
        }
      }
    }
    return id;
  }

  // Gives no records for a lost or refused answer, so a check for one record also checks that the
  // request was accepted. Answers that are plain text are read with Text instead.
  std::vector<WireRecord> Ask(client::Connection& c, const std::string& req) {
    auto a = c.Request(req);
    if (!a || a->empty() || (*a)[0] != '+') return {};
    return RecordsFrom(*a, 1);
  }
  std::string Text(client::Connection& c, const std::string& req) {
    return c.Request(req).value_or("(no answer)");
  }
  // The record numbers from the top to EOF through skips with read-ahead.
  std::vector<uint32_t> Walk(client::Connection& c, uint32_t id) {
    // Goes to the top, then skips by one until a record with the end-of-file bit 0x02 arrives. The
    // order, scope and filter in force decide what is visited.
    std::vector<uint32_t> seen;
    auto top = Ask(c, TopReq(id));
    if (top.empty() || (top[0].flags & 0x02)) return seen;
    seen.push_back(top[0].recno);
    // The limit keeps a server that never reports end of file from hanging the test.
    for (int guard = 0; guard < 10000; ++guard) {
      // One answer may hold several records, so the next skip starts from the last one received.
      // If 12 is the top and the answer holds 5 and 9, the next request skips from 9.
      auto recs = Ask(c, SkipReq(id, 1, seen.back()));
      if (recs.empty()) break;
      for (const auto& r : recs) {
        // The end-of-file record marks the end and is not part of the sequence, so its number is
        // not stored.
        if (r.flags & 0x02) return seen;
        seen.push_back(r.recno);
      }
    }
    ADD_FAILURE() << "walk did not reach the end";
    return seen;
  }
  const test::Json& OrderJson(const std::string& tag) {
    for (const auto& o : json_["orders"].arr)
      if (o["tag"].str == tag) return o;
    // The function returns a reference, so an unknown tag needs an object that outlives the call.
    // The tag is compared in exact case here, unlike on the server.
    static test::Json none;
    return none;
  }
  std::vector<uint32_t> Recnos(const std::string& tag) {
    std::vector<uint32_t> out;
    for (const auto& r : OrderJson(tag)["recnos"].arr) out.push_back(static_cast<uint32_t>(r.Int()));
    return out;
  }
  // The record numbers in file order, deleted records included. This is what a walk without any
  // order must give.
  std::vector<uint32_t> Natural() {
    std::vector<uint32_t> out;
    for (const auto& r : json_["records"].arr) out.push_back(static_cast<uint32_t>(r["recno"].Int()));
    return out;
  }
  bool Deleted(uint32_t recno) { return json_["records"][recno - 1]["deleted"].b; }
  // The fixture's records between the first entry with key index lo's key and the last entry
  // with key index hi's key.
  std::vector<uint32_t> Between(const std::string& tag, size_t lo, size_t hi) {
    const test::Json& o = OrderJson(tag);
    const auto& keys = o["keys"].arr;
    const char type = o["keytype"].str[0];
    // Keys are compared in the form a request carries them, so two numbers that agree to two
    // decimals count as the same key.
    const std::string top = KeyText(keys[lo], type), bottom = KeyText(keys[hi], type);
    // The value keys.size() means that no first entry is found yet, and in that case the result
    // stays empty.
    size_t first = keys.size(), last = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      // Duplicates widen the range. With the keys A, B, B, C and lo = hi = 2, first becomes 1 and
      // last becomes 2, so both B entries are returned, just as a scope on B covers both.
      if (KeyText(keys[i], type) == top && first == keys.size()) first = i;
      if (KeyText(keys[i], type) == bottom) last = i;
    }
    std::vector<uint32_t> out;
    for (size_t i = first; i <= last && i < keys.size(); ++i)
      out.push_back(static_cast<uint32_t>(o["recnos"][i].Int()));
    return out;
  }

  test::Json json_;
  std::unique_ptr<TableServer> server_;
  std::string skip_;
};

// This is a macro because a fatal assertion leaves only the function it stands in. Inside a helper
// it would return to the test, which would go on with an id of 0. It also declares the connection
// and the id in the test's own scope.
#define OPEN_OR_FAIL(conn, id)                       \
  std::unique_ptr<client::Connection> conn;          \
  const uint32_t id = OpenWithOrders(&conn);         \
  if (!skip_.empty()) GTEST_FAIL() << skip_;         \
  ASSERT_NE(id, 0u)

TEST_P(OrderRequests, FocusByNameWalksTheFixtureOrder) {
  OPEN_OR_FAIL(c, id);
  for (const auto& o : json_["orders"].arr) {
    const std::string tag = o["tag"].str;
    SCOPED_TRACE(tag);
    auto rec = Ask(*c, Ord(id, "11", tag));
    // The text after << is evaluated on failure alone, so the request is not sent twice in a
    // passing run.
    ASSERT_EQ(rec.size(), 1u) << Text(*c, Ord(id, "11", tag));
    EXPECT_EQ(Walk(*c, id), Recnos(tag));
  }
  // Any case names the order; the first number moves to that record first.
  auto rec = Ask(*c, Ord(id, "11", "name", 17));
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].recno, 17u);
  EXPECT_EQ(Walk(*c, id), Recnos("NAME"));
  // An empty name selects natural order; so does an unknown one, which leaves no order.
  ASSERT_EQ(Ask(*c, Ord(id, "11", "")).size(), 1u);
  EXPECT_EQ(Walk(*c, id), Natural());
  EXPECT_EQ(Text(*c, Ord(id, "05", "", 1)), "-004");
  // Key count and position still answer in natural order: the record count and number.
  EXPECT_EQ(Text(*c, Ord(id, "01")), "+" + std::to_string(Natural().size()) + ";");
  // In natural order the position of a record is its own number, here 7.
  EXPECT_EQ(Text(*c, Ord(id, "02", "", 7)), "+7;");
  // CITY is made current first, so that the unknown name has an order to drop. Without this step
  // the "-004" below would merely repeat the earlier state.
  ASSERT_EQ(Ask(*c, Ord(id, "11", "CITY")).size(), 1u);
  ASSERT_EQ(Ask(*c, Ord(id, "11", "NOSUCH")).size(), 1u);
  EXPECT_EQ(Text(*c, Ord(id, "05", "", 1)), "-004");
  EXPECT_EQ(Walk(*c, id), Natural());
}

// Each order is checked both ways: 02 and 08 turn a record into a position, 05 and 09 turn a
// position into a record. With no scope and no filter the raw codes 12, 08 and 09 must agree with
// 01, 02 and 05.
TEST_P(OrderRequests, KeyCountsPositionsAndSkipUnique) {
  OPEN_OR_FAIL(c, id);
  for (const auto& o : json_["orders"].arr) {
    const std::string tag = o["tag"].str;
    SCOPED_TRACE(tag);
    ASSERT_EQ(Ask(*c, Ord(id, "11", tag)).size(), 1u);
    const std::vector<uint32_t> seq = Recnos(tag);
    EXPECT_EQ(Text(*c, Ord(id, "01")), "+" + std::to_string(seq.size()) + ";");
    EXPECT_EQ(Text(*c, Ord(id, "12")), "+" + std::to_string(seq.size()) + ";");
    // SET DELETED on (flags bit 0) leaves the count alone: deleted records keep their keys.
    EXPECT_EQ(Text(*c, Ord(id, "01", "", 0, 1)), "+" + std::to_string(seq.size()) + ";");
    EXPECT_EQ(Text(*c, Ord(id, "12")), "+" + std::to_string(seq.size()) + ";");
    EXPECT_EQ(Text(*c, Ord(id, "01", "", 0, 0)), "+" + std::to_string(seq.size()) + ";");
    // The first, middle and last entries are tried. Positions start at 1, so an order of 200 keys
    // is asked for 1, 101 and 200, and one of 20 keys for 1, 11 and 20.
    for (size_t i : {size_t{0}, seq.size() / 2, seq.size() - 1}) {
      const std::string pos = "+" + std::to_string(i + 1) + ";";
      EXPECT_EQ(Text(*c, Ord(id, "02", "", seq[i])), pos) << i;
      EXPECT_EQ(Text(*c, Ord(id, "08", "", seq[i])), pos) << i;
      auto at = Ask(*c, Ord(id, "05", "", static_cast<uint32_t>(i + 1)));
      ASSERT_EQ(at.size(), 1u) << i;
      EXPECT_EQ(at[0].recno, seq[i]);
      auto raw = Ask(*c, Ord(id, "09", "", static_cast<uint32_t>(i + 1)));
      ASSERT_EQ(raw.size(), 1u) << i;
      EXPECT_EQ(raw[0].recno, seq[i]);
    }
    // One position past the last key is refused with "-101", unlike the "-004" given when no order
    // is current.
    EXPECT_EQ(Text(*c, Ord(id, "05", "", static_cast<uint32_t>(seq.size() + 1))), "-101");
    // A record outside a FOR condition has no position.
    if (seq.size() < 200) {
      // The search starts at record 1 and takes the lowest number that has no key in this order.
      // Such a record answers position 0, not an error.
      uint32_t outside = 1;
      while (std::find(seq.begin(), seq.end(), outside) != seq.end()) ++outside;
      EXPECT_EQ(Text(*c, Ord(id, "02", "", outside)), "+0;");
    }
    // Skip unique from the first entry lands on the first entry of the next key, and back from
    // there on the last entry of the first key.
    const auto& keys = o["keys"].arr;
    const char type = o["keytype"].str[0];
    // Becomes the index of the first entry with a different key. For the keys A, A, B it is 2:
    // forward from entry 0 lands on entry 2, and back from there on entry 1.
    size_t next = 1;
    while (next < keys.size() && KeyText(keys[next], type) == KeyText(keys[0], type)) ++next;
    // Left out when all keys are equal, as there is no next key, and for descending orders.
    if (next < seq.size() && !o["descend"].b) {
      auto su = Ask(*c, Ord(id, "06", "", seq[0], 0, 1));
      ASSERT_EQ(su.size(), 1u);
      EXPECT_EQ(su[0].recno, seq[next]);
      auto back = Ask(*c, Ord(id, "06", "", seq[next], 0, -1));
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(back[0].recno, seq[next - 1]);
    }
  }
}

TEST_P(OrderRequests, ScopesGiveTheFixtureRecordsBetweenTheKeys) {
  OPEN_OR_FAIL(c, id);
  // lo and hi are indexes into the fixture's key list and merely choose the two boundary keys. The
  // scope may hold more than hi - lo + 1 entries when a boundary key occurs more than once.
  struct Case {
    const char* tag;
    size_t lo, hi;
  };
  for (const Case& k : {Case{"NAME", 40, 90}, Case{"AMOUNT", 10, 150}, Case{"BORN", 30, 60},
                        Case{"BORNCODE", 5, 195}}) {
    SCOPED_TRACE(k.tag);
    const test::Json& o = OrderJson(k.tag);
    const char type = o["keytype"].str[0];
    const std::string top = KeyText(o["keys"][k.lo], type);
    const std::string bottom = KeyText(o["keys"][k.hi], type);
    // No focus request is sent first: the scope request itself makes its tag current, and the
    // counts and the walk below depend on that.
    EXPECT_EQ(Text(*c, Scope(id, 39, k.tag, top)), "++++");
    EXPECT_EQ(Text(*c, Scope(id, 40, k.tag, bottom)), "++++");
    // The expected records are worked out from the keys alone, so the server's count, positions
    // and walk are all held against one independent list.
    const std::vector<uint32_t> want = Between(k.tag, k.lo, k.hi);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(Text(*c, Ord(id, "01")), "+" + std::to_string(want.size()) + ";");
    // Positions inside a scope count from its first entry, so the first record answers 1 and the
    // last one the size of the scope.
    EXPECT_EQ(Text(*c, Ord(id, "02", "", want[0])), "+1;");
    EXPECT_EQ(Text(*c, Ord(id, "02", "", want.back())), "+" + std::to_string(want.size()) + ";");
    // Every case has lo above 0, and the order's very first entry lies before the top key. It
    // therefore has no position in the scope.
    const std::vector<uint32_t> all = Recnos(k.tag);
    EXPECT_EQ(Text(*c, Ord(id, "02", "", all.front())), "+0;") << "outside the scope";
    auto first = Ask(*c, Ord(id, "05", "", 1));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].recno, want[0]);
    EXPECT_EQ(Walk(*c, id), want);
    // 109 puts one key on both sides; 110 clears both.
    EXPECT_EQ(Text(*c, Scope(id, 109, k.tag, top)), "++++");
    // With the same key on both sides, every entry with that key remains, not just one.
    const std::vector<uint32_t> same = Between(k.tag, k.lo, k.lo);
    EXPECT_EQ(Text(*c, Ord(id, "01")), "+" + std::to_string(same.size()) + ";");
    EXPECT_EQ(Text(*c, Scope(id, 110, k.tag)), "++++");
    EXPECT_EQ(Text(*c, Ord(id, "01")), "+" + std::to_string(all.size()) + ";");
    EXPECT_EQ(Walk(*c, id), all);
    // One side only, then its own clear.
    EXPECT_EQ(Text(*c, Scope(id, 40, k.tag, bottom)), "++++");
    const std::vector<uint32_t> upto = Between(k.tag, 0, k.hi);
    EXPECT_EQ(Text(*c, Ord(id, "01")), "+" + std::to_string(upto.size()) + ";");
    EXPECT_EQ(Text(*c, Scope(id, 42, k.tag)), "++++");
    EXPECT_EQ(Text(*c, Ord(id, "01")), "+" + std::to_string(all.size()) + ";");
  }
}

// Both connections stand on the same order, but only a sets a filter. Codes 01, 02 and 05 depend
// on the driver under a filter, while 12 and 08 count every key in each format.
TEST_P(OrderRequests, KeyCountsAndPositionsFollowTheConnectionsFilter) {
  OPEN_OR_FAIL(a, ida);
  std::unique_ptr<client::Connection> b;
  const uint32_t idb = OpenWithOrders(&b);
  ASSERT_NE(idb, 0u);
  ASSERT_EQ(Ask(*a, Ord(ida, "11", "NAME")).size(), 1u);
  ASSERT_EQ(Ask(*b, Ord(idb, "11", "NAME")).size(), 1u);
  ASSERT_EQ(Text(*a, "i;" + std::to_string(ida) + ";T;ACTIVE"), "++++");
  // Keeps the key order of NAME, so active[1] is the second record a filtered walk would meet,
  // whatever its record number.
  std::vector<uint32_t> active;
  for (uint32_t r : Recnos("NAME"))
    if (json_["records"][r - 1]["ACTIVE"].b) active.push_back(r);
  ASSERT_GT(active.size(), 2u);
  const std::vector<uint32_t> all = Recnos("NAME");
  // The distance to the match is zero-based, so 1 is added to get a position as the server counts
  // it.
  const size_t raw_third = std::find(all.begin(), all.end(), active[2]) - all.begin() + 1;
  // If no filtered record came earlier, the raw and the filtered position would both be 3 and the
  // test could not tell them apart.
  ASSERT_GT(raw_third, 3u) << "a filtered record comes before the third visible one";
  // DBFCDX counts and places keys among the records the filter lets through; DBFNTX and DBFNSX
  // count every key of the order.
  const bool within_filter = std::string_view(Fmt().driver) == "DBFCDX";
  const size_t raw_second = std::find(all.begin(), all.end(), active[1]) - all.begin() + 1;
  // The second round runs after b has asked on its own behalf, so a filter of a lost or leaked in
  // the change between connections would show.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Text(*a, Ord(ida, "01")), "+" + std::to_string(within_filter ? active.size() : 200) + ";");
    EXPECT_EQ(Text(*a, Ord(ida, "12")), "+200;") << "raw counts ignore the filter";
    EXPECT_EQ(Text(*a, Ord(ida, "02", "", active[1])), "+" + std::to_string(within_filter ? 2 : raw_second) + ";");
    EXPECT_EQ(Text(*a, Ord(ida, "08", "", active[2])), "+" + std::to_string(raw_third) + ";");
    auto second = Ask(*a, Ord(ida, "05", "", 2));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].recno, within_filter ? active[1] : all[1]);
    EXPECT_EQ(Text(*b, Ord(idb, "01")), "+200;") << "the other connection has no filter";
  }
}

// In the lending modes the connections take turns with work areas on the server, so each request
// must run under the scopes of the connection that sent it.
TEST_P(OrderRequests, TwoConnectionsKeepTheirOwnScopes) {
  OPEN_OR_FAIL(a, ida);
  std::unique_ptr<client::Connection> b;
  const uint32_t idb = OpenWithOrders(&b);
  ASSERT_NE(idb, 0u);
  // The two ranges lie apart, indexes 20 to 60 and 100 to 180, so that scopes taken from the wrong
  // connection change the count as well as the records.
  const std::vector<uint32_t> wa = Between("NAME", 20, 60), wb = Between("NAME", 100, 180);
  // NAME keys are text, so they are sent without going through KeyText.
  const auto& keys = OrderJson("NAME")["keys"];
  ASSERT_EQ(Text(*a, Scope(ida, 39, "NAME", keys[20].str)), "++++");
  ASSERT_EQ(Text(*a, Scope(ida, 40, "NAME", keys[60].str)), "++++");
  ASSERT_EQ(Text(*b, Scope(idb, 39, "NAME", keys[100].str)), "++++");
  ASSERT_EQ(Text(*b, Scope(idb, 40, "NAME", keys[180].str)), "++++");
  // The requests alternate between the connections, and the second round checks that the full
  // walks of the first left both scopes in place.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Text(*a, Ord(ida, "01")), "+" + std::to_string(wa.size()) + ";");
    EXPECT_EQ(Text(*b, Ord(idb, "01")), "+" + std::to_string(wb.size()) + ";");
    auto fa = Ask(*a, Ord(ida, "05", "", 1));
    auto fb = Ask(*b, Ord(idb, "05", "", 1));
    ASSERT_TRUE(fa.size() == 1 && fb.size() == 1);
    EXPECT_EQ(fa[0].recno, wa[0]);
    EXPECT_EQ(fb[0].recno, wb[0]);
    EXPECT_EQ(Walk(*a, ida), wa);
    EXPECT_EQ(Walk(*b, idb), wb);
  }
  // A connection without scopes on another order sees the whole order meanwhile.
  ASSERT_EQ(Ask(*b, Ord(idb, "11", "AMOUNT")).size(), 1u);
  EXPECT_EQ(Text(*b, Ord(idb, "01")), "+" + std::to_string(Recnos("AMOUNT").size()) + ";");
  EXPECT_EQ(Text(*a, Ord(ida, "01")), "+" + std::to_string(wa.size()) + ";");
}

TEST_P(OrderRequests, DestroyIsRefusedWhileAnotherConnectionUsesTheTag) {
  OPEN_OR_FAIL(a, ida);
  std::unique_ptr<client::Connection> b;
  const uint32_t idb = OpenWithOrders(&b);
  ASSERT_NE(idb, 0u);
  ASSERT_EQ(Ask(*a, Ord(ida, "11", "CITY")).size(), 1u);
  // With lending, the open table of b is enough for a refusal, even though b has not selected
  // CITY. With own areas the destroy below succeeds while b still has the table open.
  if (Lending()) {
    // The refusal names the bag file: an NTX order has a file of its own, while the other formats
    // use the table's name. The fourth letter of the driver picks the extension, 'C' in DBFCDX for
    // cdx and 'N' in DBFNSX for nsx.
    const std::string bag = Fmt().bags_by_index ? "customers_ntx_city.ntx"
                            : std::string(Fmt().table) + "." + (Fmt().driver[3] == 'C' ? "cdx" : "nsx");
    EXPECT_EQ(Text(*a, Ord(ida, "13", "CITY")), "-101:21-1006-0-1\t" + bag + " used by other");
    EXPECT_EQ(Text(*a, Ord(ida, "01")), "+20;") << "nothing changed";
    // Once b has closed the table nothing else uses the bag, and the same destroy is accepted.
    EXPECT_EQ(Text(*b, "C;" + std::to_string(idb) + ";"), "++++");
  }
  // The lower-case name must find the tag CITY.
  EXPECT_EQ(Text(*a, Ord(ida, "13", "city")), "++++");
  EXPECT_EQ(Text(*a, Ord(ida, "05", "", 1)), "-004") << "the destroyed tag was the current order";
  // Selecting a missing tag still answers a record, so this step proves nothing by itself. The
  // position request after it shows that no order became current.
  ASSERT_EQ(Ask(*a, Ord(ida, "11", "CITY")).size(), 1u);
  EXPECT_EQ(Text(*a, Ord(ida, "05", "", 1)), "-004") << "the tag is gone";
  EXPECT_EQ(Text(*a, "c;" + std::to_string(ida) + ";5;CITY;"), "+F;");
  ASSERT_EQ(Ask(*a, Ord(ida, "11", "NAME")).size(), 1u);
  EXPECT_EQ(Walk(*a, ida), Recnos("NAME")) << "the other tags still work";
  EXPECT_EQ(Text(*a, Ord(ida, "13", "NOSUCH")), "++++") << "an unknown tag changes nothing";
  if (Fmt().bags_by_index)
    EXPECT_FALSE(fs::exists(server_->data() / "customers_ntx_city.ntx")) << "its file goes";
}

// Clearing takes orders off the connection's list. Code 10 names one bag and 14 clears the list,
// and what remains is tested by focusing a tag and walking.
TEST_P(OrderRequests, ListClearAndBagClear) {
  OPEN_OR_FAIL(c, id);
  ASSERT_EQ(Ask(*c, Ord(id, "11", "NAME")).size(), 1u);
  // A bag that is not on the list is refused, unlike an unknown tag in a destroy request, which is
  // accepted without effect.
  EXPECT_EQ(Text(*c, Ord(id, "10", "nosuchbag")), "-004");
  if (Fmt().bags_by_index) {
    // One bag of single-order files: only its order goes.
    EXPECT_EQ(Text(*c, Ord(id, "10", "customers_ntx_city")), "++++");
    ASSERT_EQ(Ask(*c, Ord(id, "11", "CITY")).size(), 1u);
    EXPECT_EQ(Text(*c, Ord(id, "05", "", 1)), "-004");
    ASSERT_EQ(Ask(*c, Ord(id, "11", "NAME")).size(), 1u);
    EXPECT_EQ(Walk(*c, id), Recnos("NAME"));
    // An empty name clears the bag of the current order.
    EXPECT_EQ(Text(*c, Ord(id, "10", "")), "++++");
    // NAME was current, so clearing its bag also leaves the connection without a current order.
    EXPECT_EQ(Text(*c, Ord(id, "05", "", 1)), "-004");
    ASSERT_EQ(Ask(*c, Ord(id, "11", "AMOUNT")).size(), 1u);
    EXPECT_EQ(Walk(*c, id), Recnos("AMOUNT"));
    EXPECT_EQ(Text(*c, Ord(id, "14")), "++++");
    ASSERT_EQ(Ask(*c, Ord(id, "11", "AMOUNT")).size(), 1u);
    EXPECT_EQ(Text(*c, Ord(id, "05", "", 1)), "-004") << "every order was cleared";
    EXPECT_EQ(Walk(*c, id), Natural());
  } else {
    // The production bag stays while SET AUTOPEN is on.
    EXPECT_EQ(Text(*c, Ord(id, "14")), "++++");
    ASSERT_EQ(Ask(*c, Ord(id, "11", "AMOUNT")).size(), 1u);
    EXPECT_EQ(Walk(*c, id), Recnos("AMOUNT"));
    // Naming the production bag is accepted as well, yet AMOUNT stays current with all its 200
    // keys.
    EXPECT_EQ(Text(*c, Ord(id, "10", Fmt().table)), "++++");
    EXPECT_EQ(Text(*c, Ord(id, "01")), "+200;");
  }
  EXPECT_EQ(Text(*c, Ord(id, "x3")), "++++") << "rebuild";
  ASSERT_EQ(Ask(*c, Ord(id, "11", "AMOUNT")).size(), 1u);
  // For NTX the list is empty by now, so selecting AMOUNT finds nothing and the walk follows the
  // file. The other formats still have the rebuilt order.
  EXPECT_EQ(Walk(*c, id), Fmt().bags_by_index ? Natural() : Recnos("AMOUNT"));
}

// Bags are counted per connection here: a gives up its orders while b goes on using the same
// files.
TEST_P(OrderRequests, ClearsLeaveTheBagsAnotherConnectionUses) {
  if (!Fmt().bags_by_index) GTEST_SKIP() << "the production bag stays open";
  OPEN_OR_FAIL(a, ida);
  std::unique_ptr<client::Connection> b;
  const uint32_t idb = OpenWithOrders(&b);
  ASSERT_NE(idb, 0u);
  // The bag is named with its extension, where ListClearAndBagClear leaves it off. Both forms are
  // accepted.
  EXPECT_EQ(Text(*a, Ord(ida, "10", "customers_ntx_city.ntx")), "++++");
  ASSERT_EQ(Ask(*a, Ord(ida, "11", "CITY")).size(), 1u);
  EXPECT_EQ(Text(*a, Ord(ida, "05", "", 1)), "-004") << "the connection's order is gone";
  ASSERT_EQ(Ask(*b, Ord(idb, "11", "CITY")).size(), 1u);
  EXPECT_EQ(Text(*b, Ord(idb, "01")), "+20;") << "the other connection keeps it";
  EXPECT_EQ(Walk(*b, idb), Recnos("CITY"));
  EXPECT_EQ(Text(*a, Ord(ida, "14")), "++++");
  ASSERT_EQ(Ask(*a, Ord(ida, "11", "NAME")).size(), 1u);
  EXPECT_EQ(Text(*a, Ord(ida, "05", "", 1)), "-004");
  ASSERT_EQ(Ask(*b, Ord(idb, "11", "NAME")).size(), 1u);
  EXPECT_EQ(Walk(*b, idb), Recnos("NAME"));
  // The bag is still open for b, but the list of a decides the answer.
  EXPECT_EQ(Text(*a, Ord(ida, "10", "customers_ntx_name")), "-004") << "a bag no longer used";
  EXPECT_EQ(Text(*b, Ord(idb, "14")), "++++");
  EXPECT_EQ(Text(*b, Ord(idb, "05", "", 1)), "-004");
  EXPECT_EQ(Walk(*b, idb), Natural());
  // Each walk starts at the top, so both connections must now give the plain file order, with no
  // order left over from the other one.
  EXPECT_EQ(Walk(*a, ida), Natural());
}

// Refusals come in kinds: "-002" for a request that is cut short or malformed, "-003" for a
// complete one with a value that cannot be used, and "-004" where an order is needed and none is
// current.
TEST_P(OrderRequests, DbOrderInfoAndRefusedRequests) {
  OPEN_OR_FAIL(c, id);
  const std::string p = "c;" + std::to_string(id) + ";";
  EXPECT_EQ(Text(*c, p + "12;AMTDESC;"), "+T;");
  EXPECT_EQ(Text(*c, p + "12;NAME;"), "+F;");
  EXPECT_EQ(Text(*c, p + "13;CITY;"), "+T;");
  EXPECT_EQ(Text(*c, p + "11;ACTNAME;"), "+T;");
  EXPECT_EQ(Text(*c, p + "11;NAME;"), "+F;");
  EXPECT_EQ(Text(*c, p + "12;AMTDESC;T;"), "+T;");
  EXPECT_EQ(Text(*c, p + "45;NAME;"), "+F;");
  EXPECT_EQ(Text(*c, p + "26;NAME;"), "+F;") << "a count is not a logical";
  // An order that does not exist answers false, not an error.
  EXPECT_EQ(Text(*c, p + "12;NOSUCH;"), "+F;");
  EXPECT_EQ(Text(*c, p + "0;NAME;"), "-003");
  EXPECT_EQ(Text(*c, p + "12;;"), "-003");
  EXPECT_EQ(Text(*c, p + "12;"), "-002");
  EXPECT_EQ(Text(*c, p + "36;NAME;"), "-002") << "key add needs its record number";
  // The request ends with a zero byte, which is pushed singly because appending a literal would
  // drop it.
  std::string add = p + "36;NAME;5;";
  add.push_back('\0');
  EXPECT_EQ(Text(*c, add), "+F;") << "a key added to an order that is not custom fails";
  EXPECT_EQ(Text(*c, p + "13;CITY;"), "+T;") << "and the connection goes on";

  const std::string o = "o;" + std::to_string(id) + ";";
  EXPECT_EQ(Text(*c, o), "-002");
  EXPECT_EQ(Text(*c, o + "99;;0;"), "-002");
  EXPECT_EQ(Text(*c, o + "01"), "-002");
  EXPECT_EQ(Text(*c, o + "01;"), "-002") << "a 0 code needs more than its field";
  // Natural order is chosen on purpose, so that the well-formed request below fails for want of an
  // order and nothing else.
  ASSERT_EQ(Ask(*c, Ord(id, "11", "")).size(), 1u);
  EXPECT_EQ(Text(*c, Ord(id, "05", "", 1)), "-004") << "no current order";
  // An order is current again, so the "-002" that follows can come only from the missing number.
  ASSERT_EQ(Ask(*c, Ord(id, "11", "NAME")).size(), 1u);
  EXPECT_EQ(Text(*c, o + "02;;"), "-002") << "no record number";

  const std::string d = "d;" + std::to_string(id) + ";";
  EXPECT_EQ(Text(*c, d + "39;"), "-002");
  EXPECT_EQ(Text(*c, Scope(id, 39, "")), "-002");
  // The length byte says 5 but two bytes follow. The literal is split because A and B are
  // hexadecimal digits and would otherwise be read as part of the \x escape.
  EXPECT_EQ(Text(*c, d + "39;NAME;\x05" "AB"), "-002") << "key shorter than its length";
  EXPECT_EQ(Text(*c, Scope(id, 39, "NOSUCH", "A")), "-003");
  EXPECT_EQ(Text(*c, Ord(id, "05", "", 1)), "-004") << "the scope request left no current order";
  EXPECT_EQ(Text(*c, Scope(id, 77, "NAME", "A")), "++++") << "other codes change nothing";
  EXPECT_EQ(Text(*c, Ord(id, "01")), "+200;") << "and make the tag current";
}

// The pattern skips set through "o" 07 (the answer shows where they land) and asked through
// "c": a wildcard from the key's start, a regular expression anywhere in it, forward and back,
// ending at end of file or before the first key without a match; the codes that answer a
// number are "+F;" through "c".
TEST_P(OrderRequests, PatternSkipsAndNumericCodesOfTheOrderInformation) {
  OPEN_OR_FAIL(c, id);
  const std::vector<uint32_t> recs = Recnos("NAME");
  const auto& keys = OrderJson("NAME")["keys"].arr;
  ASSERT_GT(recs.size(), 10u);
  // A key from the middle leaves entries on both sides. Its trailing blanks are removed so that
  // the pattern is the bare text, and more than one key may then begin with it.
  std::string prefix = keys[keys.size() / 2].str;
  while (!prefix.empty() && prefix.back() == ' ') prefix.pop_back();
  auto starts = [&](size_t i) { return keys[i].str.compare(0, prefix.size(), prefix) == 0; };
  // A skip never tests the entry it starts from, so the forward search begins at index 1 and the
  // backward one at the last index but one. Both end at the latest at the middle key, which
  // matches by construction.
  size_t fwd = 1, back = keys.size() - 2;
  while (!starts(fwd)) ++fwd;
  while (!starts(back)) --back;
  // The second number of the order request carries the skip code, and the pattern follows as a
  // decimal length, ';' and the text: code 104 with "ABC" ends in "104;3;ABC". The first number
  // moves to the starting record beforehand.
  auto set = [&](uint32_t from, int code, const std::string& value) {
    std::string req = Ord(id, "07", "", from, 0, code) + std::to_string(value.size()) + ";" + value;
    auto r = Ask(*c, req);
    return r.empty() ? std::string("(none)") : (r[0].flags & 0x02) ? std::string("eof") : std::to_string(r[0].recno);
  };
  ASSERT_EQ(Ask(*c, Ord(id, "11", "NAME")).size(), 1u);
  struct Case {
    uint32_t from;
    int code;
    std::string value;
    std::string lands;
  };
  // Codes 104 and 102 search forward, 105 and 103 backward. The first two rows show that a
  // wildcard matches a key's beginning with or without the final '*'. No key matches the byte 1,
  // so that search runs to end of file. A lone "(" is no valid regular expression, and the move
  // ends on the very next entry.
  const Case cases[] = {
      {recs.front(), 104, prefix, std::to_string(recs[fwd])},
      {recs.back(), 105, prefix + "*", std::to_string(recs[back])},
      {recs.front(), 102, "^" + prefix, std::to_string(recs[fwd])},
      {recs.back(), 103, "^" + prefix, std::to_string(recs[back])},
      {recs.front(), 104, std::string("\x01"), "eof"},
      {recs.front(), 102, "(", std::to_string(recs[1])},
  };
  for (const Case& k : cases) EXPECT_EQ(set(k.from, k.code, k.value), k.lands) << k.code << " " << k.value;

  const std::string p = "c;" + std::to_string(id) + ";";
  // Focusing with a record number also places the connection there. "*" matches any key, so the
  // answer depends only on whether an entry follows.
  ASSERT_EQ(Ask(*c, Ord(id, "11", "NAME", recs.back())).size(), 1u);
  EXPECT_EQ(Text(*c, p + "104;NAME;*;"), "+F;") << "nothing after the last key";
  ASSERT_EQ(Ask(*c, Ord(id, "11", "NAME", recs.front())).size(), 1u);
  EXPECT_EQ(Text(*c, p + "104;NAME;*;"), "+T;");
  for (const char* code : {"4", "10", "35", "106"}) EXPECT_EQ(Text(*c, p + code + ";NAME;"), "+F;") << code;
  EXPECT_EQ(Text(*c, p + "13;CITY;"), "+T;");
}

// A driver error during an order sub-function is answered "-002" with the stored text: a
// rebuild on a table opened read-only, in the own-area mode (a lent table has one work area,
// opened for writing).
TEST(OrderErrors, RuntimeErrorIsAnsweredWithTheStoredText) {
  if (!fs::is_directory(RILO_FIXTURE_DIR)) GTEST_FAIL() << "fixture directory absent";
  // The NTX format is left out, because its orders need separate open requests, while these two
  // bring theirs with the table.
  for (const Format& f : {kFormats[0], kFormats[1]}) {
    SCOPED_TRACE(f.name);
    TableServer server({{"NO_SAVE_WA", "1"}}, {f.table});
    ASSERT_TRUE(server.running());
    auto c = server.Login("FFT0");
    ASSERT_NE(c, nullptr);
    // "TT" opens the table read-only, where the other tests send "TF", so the rebuild below meets
    // a driver error.
    auto a = c->Request(std::string("O;") + f.table + ";;TT;;" + f.driver + ";1;");
    ASSERT_TRUE(a && !a->empty() && (*a)[0] == '+') << a.value_or("");
    const uint32_t id = static_cast<uint32_t>(std::stoul(a->substr(1)));
    const std::string answer = c->Request(Ord(id, "x3")).value_or("");
    // Only the start is fixed, since the driver's text follows the colon. The next check wants the
    // name of the table's file in it.
    EXPECT_EQ(answer.rfind("-002:", 0), 0u) << answer;
    EXPECT_NE(answer.find(std::string(f.table) + "."), std::string::npos) << answer;
    EXPECT_EQ(c->Request(Ord(id, "12")).value_or(""), "+0;")
        << "no order is current, and the connection goes on";
  }
}

// A destroyed tag leaves a journal record with the request text and an audit line; a refused
// one leaves neither.
TEST(OrderJournal, DestroyIsJournalledAndAudited) {
  if (!fs::is_directory(RILO_FIXTURE_DIR)) GTEST_FAIL() << "fixture directory absent";
  // Lending is needed here, as it makes the server refuse a destroy while a second connection has
  // the table open.
  TableServer server({{"DATA_LOGFILE", "journal.log"}, {"NO_SAVE_WA", "0"}},
                     {"customers_cdx"});
  ASSERT_TRUE(server.running());
  auto a = server.Login();
  auto b = server.Login();
  ASSERT_TRUE(a && b);
  // Auditing is switched on before the requests it should record. The same request with F later
  // returns what was collected.
  EXPECT_EQ(*a->Request("A;action;A;T;"), "++++");
  const std::string open = a->Request("O;customers_cdx;;TF;;;1;").value_or("");
  ASSERT_EQ(open.rfind("+", 0), 0u) << open;
  const std::string id = std::to_string(std::stoul(open.substr(1)));
  ASSERT_EQ(b->Request("O;customers_cdx;;TF;;;1;").value_or("").rfind("+", 0), 0u);
  // The refused and the accepted destroy name different tags, so each can be looked for separately
  // in the trail and in the journal.
  EXPECT_EQ(a->Request("o;" + id + ";13;AMTDESC;0;;0;").value_or(""),
            "-101:21-1006-0-1\tcustomers_cdx.cdx used by other");
  // After this request b no longer counts as a user of the table, and the destroy of CITY goes
  // through.
  EXPECT_EQ(*b->Request("L;"), "++++");
  EXPECT_EQ(a->Request("o;" + id + ";13;CITY;0;;0;").value_or(""), "++++");
  const std::string trail = a->Request("A;action;A;F;").value_or("");
  EXPECT_NE(trail.find("AUDIT DROP   CITY"), std::string::npos) << trail;
  EXPECT_EQ(trail.find("AMTDESC"), std::string::npos) << trail;
  // Binary mode keeps the bytes as written, since request texts may hold raw flag bytes.
  std::ifstream in(server.data() / "journal.log", std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  const std::string journal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(journal.find("13;CITY;0;;0;"), std::string::npos);
  // The tag is searched together with its following field, which is the form the refused request
  // would have in the journal.
  EXPECT_EQ(journal.find("AMTDESC;0"), std::string::npos);
}

// Three modes and three formats give nine runs of each test.
INSTANTIATE_TEST_SUITE_P(
    ModesAndFormats, OrderRequests,
    ::testing::Combine(::testing::ValuesIn(kModes), ::testing::ValuesIn(kFormats)),
    [](const auto& info) {
      // GoogleTest needs unique names without punctuation, so the two names are simply joined, as
      // in "OwnAreasCdx".
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace rilo::testing

// Transactions "T" against the real server in the three area modes: appends, updates and memo
// writes over two tables applied whole, refusals in the parse that leave both tables as they
// were, the record-lock rule for updates, and two connections sending transactions on the same
// two tables in opposite order.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/rdd/driver_registry.h"
#include "server/journal/journal.h"
#include "server/tables/tables_plugin.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

namespace rdd = runtime::rdd;

// Sub-requests as a client writes them: letter ";" area id ";" text after the area prefix.
std::string Write(char letter, uint32_t id, const std::string& recno, int count,
                  const std::string& values = "", char code = '0') {
  return std::string(1, letter) + ";" + std::to_string(id) + ";" + recno + ";" +
         std::to_string(count) + ";" + code + ";" + values;
}
std::string Memo(uint32_t id, char action, uint32_t recno, int field, std::string_view value) {
  return "m;" + std::to_string(id) + ";" + action + ";" + std::to_string(recno) + ";" +
         std::to_string(field) + ";" + Byte(4) + Le(value.size(), 4) + std::string(value);
}

// "T;" n flags, then each sub-request with a 4-byte length; count overrides n.
std::string Transaction(const std::vector<std::string>& subs, bool unlock = false,
                        int64_t count = -1) {
  std::string t = "T;" + Le(count < 0 ? subs.size() : static_cast<uint64_t>(count), 4) +
                  Byte(unlock ? 1 : 0);
  for (const std::string& s : subs) t += Byte(4) + Le(s.size(), 4) + s;
  return t;
}

// Field numbers of the customers tables (1-based): CODE C(6), CITY C, NOTES memo.
constexpr int kCode = 1;
constexpr int kCity = 3;
constexpr int kNotes = 8;

// The trimmed text of field (1-based) of record recno, read from the file by our runtime.
std::string Stored(const std::string& driver, const fs::path& file, uint32_t recno, int field) {
  EnsureDrivers();
  rdd::OpenInfo oi;
  oi.file = file.string();
  oi.shared = true;
  oi.read_only = true;
  auto a = rdd::OpenTable(driver, oi);
  if (!a.ok() || !(*a)->GoTo(recno).ok()) return "<no record>";
  runtime::Value v;
  if (!(*a)->GetValue(static_cast<uint16_t>(field - 1), &v).ok() || !v.IsString())
    return "<not a string>";
  std::string s(v.Str());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The action letters and data of the journal's records.
std::vector<std::pair<char, std::string>> JournalRecords(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::vector<std::pair<char, std::string>> out;
  server::ACTIONSTRU r;
  while (size_t n = server::rilo_ActionDecode(rest, &r)) {
    out.emplace_back(r.cAction,
                     std::string(reinterpret_cast<const char*>(r.data.data()), r.data.size()));
    rest = rest.subspan(n);
  }
  return out;
}

class Transactions : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (!fs::is_directory(RILO_FIXTURE_DIR)) GTEST_FAIL() << "fixture directory absent";
    std::map<std::string, std::string> ini = GetParam().ini;
    ini.emplace("DATA_LOGFILE", "journal.log");
    server_ = std::make_unique<TableServer>(ini, std::vector<std::string>{"customers_"});
    ASSERT_TRUE(server_->running());
  }
  // Opens a table shared; its area id (0 on failure).
  uint32_t Open(client::Connection& c, const std::string& name, uint32_t area) {
    auto a = c.Request("O;" + name + ";;TF;;;" + std::to_string(area) + ";");
    EXPECT_TRUE(a && !a->empty() && (*a)[0] == '+') << name << ": " << a.value_or("(none)");
    if (!a || a->empty() || (*a)[0] != '+') return 0;
    return static_cast<uint32_t>(std::stoul(a->substr(1)));
  }
  std::string Ask(client::Connection& c, const std::string& req) {
    return c.Request(req).value_or("(no answer)");
  }
  std::string Count(client::Connection& c, uint32_t id) {
    return Ask(c, "y;" + std::to_string(id) + ";");
  }
  // Closes every table of the connection, so that the files can be read afterwards.
  void CloseAll(client::Connection& c) { EXPECT_EQ(Ask(c, "L;"), "++++"); }
  // Two connections, c_ and other_.
  void LoginTwo() {
    c_ = server_->Login();
    other_ = server_->Login();
    ASSERT_NE(c_, nullptr);
    ASSERT_NE(other_, nullptr);
  }
  fs::path Cdx() const { return server_->data() / "customers_cdx.dbf"; }
  fs::path Ntx() const { return server_->data() / "customers_ntx.dbf"; }

  std::unique_ptr<TableServer> server_;
  std::unique_ptr<client::Connection> c_, other_;
};

TEST_P(Transactions, AppendsUpdatesAndMemosOverTwoTablesAreAppliedWhole) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  const uint32_t a = Open(*c, "customers_cdx", 1);
  const uint32_t b = Open(*c, "customers_ntx", 2);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_EQ(Ask(*c, "l;" + std::to_string(a) + ";r;5;")[0], '+');
  const std::string t = Transaction({
      Write('a', a, "1", 1, Byte(kCode) + Counted("TA0001")),
      Memo(a, 'p', 0, kNotes, "memo of the appended record"),
      Write('u', a, "5", 1, Byte(kCity) + Counted("Lockedville")),
      Write('a', b, "1", 1, Byte(kCode) + Counted("TB0001")),
      Write('u', b, "0", 1, Byte(kCity) + Counted("Appendtown")),
      Memo(b, 'a', 0, kNotes, "a memo add appends"),
  });
  // Area a's one append; area b's last append is the memo add.
  EXPECT_EQ(Ask(*c, t), "++++;2;" + std::to_string(a) + ",201;" + std::to_string(b) + ",202;");
  EXPECT_EQ(Count(*c, a), "+201;");
  EXPECT_EQ(Count(*c, b), "+202;");
  // Without the unlock flag the appended records stay locked by the connection.
  EXPECT_EQ(Ask(*c, "r;" + std::to_string(a) + ";201;"), "+T;");
  EXPECT_EQ(Ask(*c, "r;" + std::to_string(b) + ";202;"), "+T;");
  // With it, no record lock is left on the areas used.
  EXPECT_EQ(Ask(*c, Transaction({Write('u', a, "201", 1, Byte(kCity) + Counted("Second"))}, true)),
            "++++");
  EXPECT_EQ(Ask(*c, "r;" + std::to_string(a) + ";201;"), "+F;");
  EXPECT_EQ(Ask(*c, "r;" + std::to_string(a) + ";5;"), "+F;");
  EXPECT_EQ(Ask(*c, "r;" + std::to_string(b) + ";202;"), "+T;") << "area b was not used";
  EXPECT_EQ(Ask(*c, "C;" + std::to_string(a) + ";"), "++++");
  EXPECT_EQ(Ask(*c, "C;" + std::to_string(b) + ";"), "++++");
  c.reset();

  EXPECT_EQ(Stored("DBFCDX", Cdx(), 201, kCode), "TA0001");
  EXPECT_EQ(Stored("DBFCDX", Cdx(), 201, kCity), "Second");
  EXPECT_EQ(Stored("DBFCDX", Cdx(), 201, kNotes), "memo of the appended record");
  EXPECT_EQ(Stored("DBFCDX", Cdx(), 5, kCity), "Lockedville");
  EXPECT_EQ(Stored("DBFNTX", Ntx(), 201, kCode), "TB0001");
  EXPECT_EQ(Stored("DBFNTX", Ntx(), 201, kCity), "Appendtown");
  EXPECT_EQ(Stored("DBFNTX", Ntx(), 202, kNotes), "a memo add appends");
  EXPECT_EQ(Stored("DBFNTX", Ntx(), 202, kCode), "");
}

TEST_P(Transactions, EmptyTransactionsAnswerDone) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Ask(*c, Transaction({})), "++++");
  EXPECT_EQ(Ask(*c, Transaction({}, false, 0x80000000LL)), "++++") << "never parsed";
}

TEST_P(Transactions, ARefusalInTheParseAppliesNothing) {
  ASSERT_NO_FATAL_FAILURE(LoginTwo());
  auto& c = c_;
  auto& other = other_;
  const uint32_t a = Open(*c, "customers_cdx", 1);
  const uint32_t b = Open(*c, "customers_ntx", 2);
  const uint32_t ob = Open(*other, "customers_ntx", 1);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_NE(ob, 0u);
  ASSERT_EQ(Ask(*c, "l;" + std::to_string(a) + ";r;7;")[0], '+');
  // Two good sub-requests in front of each bad one.
  const std::vector<std::string> good = {
      Write('a', a, "1", 1, Byte(kCode) + Counted("NEVER")),
      Write('u', a, "7", 1, Byte(kCity) + Counted("Never")),
  };
  auto with = [&](const std::string& bad) {
    std::vector<std::string> subs = good;
    subs.push_back(bad);
    return Transaction(subs);
  };
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"field 9 of 8", with(Write('u', a, "7", 1, Byte(9) + Counted("X"))), "-003"},
      {"value longer than the field", with(Write('u', a, "7", 1, Byte(kCode) + Counted("1234567"))),
       "-003"},
      {"unknown letter", with(Write('x', a, "7", 0)), "-002"},
      {"area id 0", with("u;0;7;0;0;"), "-002"},
      {"area id the connection does not have", with(Write('u', 99, "7", 0)), "-002"},
      {"no separator after the record number", with("u;" + std::to_string(a) + ";7"), "-002"},
      {"memo get", with(Memo(a, 'g', 7, kNotes, "")), "-002"},
      {"memo value cut off", with(Memo(a, 'p', 7, kNotes, "abc").substr(0, 17)), "-002"},
      {"memo field 0", with(Memo(a, 'p', 7, 0, "abc")), "-003"},
      {"two sub-requests announced, one sent", Transaction({good[0]}, false, 2), "-002"},
      {"2^31 - 1 sub-requests announced", Transaction({good[0]}, false, 0x7FFFFFFFLL), "-002"},
      {"an empty sub-request", Transaction({good[0], ""}), "-002"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Ask(*c, k.request), k.answer) << k.what;
    EXPECT_EQ(Count(*c, a), "+200;") << k.what;
  }
  // An append while another connection holds the file lock: the append refusal, nothing else.
  ASSERT_EQ(Ask(*other, "l;" + std::to_string(ob) + ";f;"), "++++");
  EXPECT_EQ(Ask(*c, with(Write('a', b, "1", 0))), "-0201;");
  EXPECT_EQ(Ask(*other, "k;" + std::to_string(ob) + ";f"), "++++");
  EXPECT_EQ(Count(*c, a), "+200;");
  EXPECT_EQ(Count(*c, b), "+200;");
  // The connection goes on: the same good part now applies.
  EXPECT_EQ(Ask(*c, Transaction(good)), "++++;1;" + std::to_string(a) + ",201;");
  CloseAll(*c);
  CloseAll(*other);
  EXPECT_EQ(Stored("DBFCDX", Cdx(), 7, kCity), "Never");
}

TEST_P(Transactions, AnUpdateOfARecordNotLockedIsRefused) {
  ASSERT_NO_FATAL_FAILURE(LoginTwo());
  auto& c = c_;
  auto& other = other_;
  const uint32_t a = Open(*c, "customers_cdx", 1);
  const uint32_t oa = Open(*other, "customers_cdx", 1);
  ASSERT_NE(a, 0u);
  ASSERT_NE(oa, 0u);
  ASSERT_EQ(Ask(*other, "l;" + std::to_string(oa) + ";r;9;")[0], '+');
  const std::string before =
      Stored("DBFCDX", fs::path(RILO_FIXTURE_DIR) / "customers_cdx.dbf", 9, kCity);
  // Neither a record nobody holds nor one that another connection holds.
  for (const char* recno : {"8", "9"}) {
    EXPECT_EQ(Ask(*c, Transaction({Write('u', a, recno, 1, Byte(kCity) + Counted("Stolen"))})),
              "-004")
        << recno;
    EXPECT_EQ(Ask(*c, Transaction({Memo(a, 'p', static_cast<uint32_t>(std::stoul(recno)), kNotes,
                                        "stolen")})),
              "-004")
        << recno;
  }
  ASSERT_EQ(Ask(*c, "l;" + std::to_string(a) + ";r;8;")[0], '+');
  EXPECT_EQ(Ask(*c, Transaction({Write('u', a, "8", 1, Byte(kCity) + Counted("Mine"))}, true)),
            "++++");
  CloseAll(*c);
  CloseAll(*other);
  EXPECT_EQ(Stored("DBFCDX", Cdx(), 8, kCity), "Mine");
  EXPECT_EQ(Stored("DBFCDX", Cdx(), 9, kCity), before);
}

TEST_P(Transactions, OppositeOrdersOnTheSameTablesDoNotDeadlock) {
  constexpr int kRounds = 25;
  struct Side {
    std::unique_ptr<client::Connection> c;
    uint32_t first = 0, second = 0;
    int done = 0;
    std::string failure;
  };
  Side sides[2];
  for (int s = 0; s < 2; ++s) {
    sides[s].c = server_->Login();
    ASSERT_NE(sides[s].c, nullptr);
    const uint32_t cdx = Open(*sides[s].c, "customers_cdx", 1);
    const uint32_t ntx = Open(*sides[s].c, "customers_ntx", 2);
    ASSERT_NE(cdx, 0u);
    ASSERT_NE(ntx, 0u);
    // One side names the cdx table first, the other the ntx table.
    sides[s].first = s == 0 ? cdx : ntx;
    sides[s].second = s == 0 ? ntx : cdx;
  }
  auto run = [&](Side& side) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string t = Transaction(
          {Write('a', side.first, "1", 1, Byte(kCode) + Counted("DL")),
           Write('a', side.second, "1", 1, Byte(kCode) + Counted("DL"))},
          true);
      // The client's bounded wait (10 s) ends a hung request with no answer.
      const std::string a = side.c->Request(t).value_or("(no answer)");
      if (a.rfind("++++;2;", 0) != 0) {
        side.failure = a;
        return;
      }
      ++side.done;
    }
  };
  std::thread one(run, std::ref(sides[0]));
  std::thread two(run, std::ref(sides[1]));
  one.join();
  two.join();
  for (const Side& side : sides) {
    EXPECT_EQ(side.done, kRounds) << side.failure;
  }
  EXPECT_EQ(Count(*sides[0].c, sides[0].first), "+" + std::to_string(200 + 2 * kRounds) + ";");
  EXPECT_EQ(Count(*sides[0].c, sides[0].second), "+" + std::to_string(200 + 2 * kRounds) + ";");
}

TEST_P(Transactions, OnlyAppliedTransactionsReachTheJournal) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  const uint32_t a = Open(*c, "customers_cdx", 1);
  ASSERT_NE(a, 0u);
  const std::string append = "1;1;0;" + Byte(kCode) + Counted("J1");
  const std::string memo = "a;0;8;" + Byte(4) + Le(2, 4) + "mm";
  const std::string update = "0;1;1;" + Byte(kCity) + Counted("Jville");
  const std::string sa = "a;" + std::to_string(a) + ";" + append;
  const std::string sm = "m;" + std::to_string(a) + ";" + memo;
  const std::string su = "u;" + std::to_string(a) + ";" + update;
  EXPECT_EQ(Ask(*c, Transaction({sa, sm, Write('u', a, "0", 1, Byte(9) + Counted("X"))})), "-003");
  EXPECT_TRUE(JournalRecords(server_->data() / "journal.log").empty())
      << "a refused transaction leaves no records";
  EXPECT_EQ(Ask(*c, Transaction({sa, sm, su}, true)),
            "++++;1;" + std::to_string(a) + ",202;");
  // Each record names the record it wrote: the appended ones, and the one an update of record 0
  // went to.
  const auto records = JournalRecords(server_->data() / "journal.log");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], std::make_pair('A', "201" + append.substr(1)));
  EXPECT_EQ(records[1], std::make_pair('M', "a;202" + memo.substr(3)));
  EXPECT_EQ(records[2], std::make_pair('R', "202" + update.substr(1)));
}

INSTANTIATE_TEST_SUITE_P(Modes, Transactions, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

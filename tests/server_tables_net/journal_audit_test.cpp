// The data-change journal and the audit lines against the real server: a zap and a drop sent
// over the wire leave their journal records and their audit lines; the audit switch and the
// rollover through the administration request.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "server/journal/journal.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

// Each test starts its own server with a journal configured, sends raw requests over a logged-in
// connection and compares the answers with what reached the disk. ReadJournal turns the journal
// file into Decoded copies in file order, so a record's index matches the order of the requests
// that changed data. The records are read while the server is still running.
struct Decoded {
  std::string table, driver, cdpage, orders, data;
  char action = 0;
  uint16_t area = 0, slot = 0;
  uint64_t time = 0;
};

// Decodes from the front, dropping the n bytes each record took, until the decoder returns 0. That
// happens at the end of the data and also at bytes it can't decode, so the leftover check after
// the loop tells the two apart.
std::vector<Decoded> ReadJournal(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::vector<Decoded> out;
  server::ACTIONSTRU r;
  while (size_t n = server::rilo_ActionDecode(rest, &r)) {
    Decoded d;
    d.table = r.szTable;
    d.driver = r.szDriver;
    d.cdpage = r.szCdpage;
    d.orders = r.szOrders;
    // Copied by length, so zero bytes in the data don't cut it short.
    d.data.assign(reinterpret_cast<const char*>(r.data.data()), r.data.size());
    d.action = r.cAction;
    d.area = r.uiAreaID;
    d.slot = r.uiUserStru;
    d.time = r.ullTime;
    out.push_back(d);
    rest = rest.subspan(n);
  }
  EXPECT_TRUE(rest.empty()) << "the journal holds whole records only";
  return out;
}

// Takes the area number from an open answer: "+12;..." gives 12, because stoul stops at the
// semicolon. An answer such as "-004" gives 0, which the caller treats as a failed open.
uint32_t AreaOf(const std::string& open_answer) {
  if (open_answer.size() < 2 || open_answer[0] != '+') return 0;
  return static_cast<uint32_t>(std::stoul(open_answer.substr(1)));
}

class JournalOverTheWire : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (!fs::is_directory(RILO_FIXTURE_DIR))
      GTEST_FAIL() << "fixture directory absent: " << RILO_FIXTURE_DIR;
    std::map<std::string, std::string> ini = GetParam().ini;
    // emplace doesn't replace a DATA_LOGFILE the mode already sets, while JournalFile() always
    // expects journal.log.
    ini.emplace("DATA_LOGFILE", "journal.log");
    server_ = std::make_unique<TableServer>(ini, std::vector<std::string>{"customers_cdx", "big"});
    ASSERT_TRUE(server_->running());
  }
  fs::path JournalFile() const { return server_->data() / "journal.log"; }
  std::unique_ptr<TableServer> server_;
};

TEST_P(JournalOverTheWire, ZapAndDropLeaveTheirRecordsAndAuditLines) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->Request("A;action;A;T;"), "++++");
  EXPECT_EQ(*c->Request("A;action;A;T;"), "-004") << "audit already on";
  const std::string open = c->Request("O;customers_cdx;;FF;;;1;").value_or("");
  const uint32_t id = AreaOf(open);
  ASSERT_NE(id, 0u) << open;
  EXPECT_EQ(*c->Request("z;" + std::to_string(id) + ";"), "++++");
  EXPECT_EQ(*c->Request("p;" + std::to_string(id) + ";"), "++++");
  EXPECT_EQ(*c->Request("D;big;;"), "+T;0;");
  EXPECT_EQ(*c->Request("D;nosuch;;"), "+F;2;") << "a refused drop writes nothing";
  // Switching the audit off returns the collected trail as the answer, so it must be kept here;
  // the repeated request only gets an error.
  const std::string trail = c->Request("A;action;A;F;").value_or("");
  EXPECT_EQ(*c->Request("A;action;A;F;"), "-004") << "audit already off";

  // The trail is the caller's own log, from START to END.
  const std::regex start(R"(AUDIT START  127\.0\.0\.1:\d+ \S+ CP: \S+  DF: \S+  conn-ID \d+\r\n)");
  EXPECT_TRUE(std::regex_search(trail, start)) << trail;
  EXPECT_NE(trail.find("AUDIT ZAP    customers_cdx"), std::string::npos) << trail;
  EXPECT_NE(trail.find("AUDIT PACK   customers_cdx"), std::string::npos) << trail;
  EXPECT_NE(trail.find("AUDIT DROP   big.dbf\r\n"), std::string::npos) << trail;
  EXPECT_EQ(trail.find("nosuch"), std::string::npos) << trail;
  EXPECT_NE(trail.find("AUDIT END    127.0.0.1:"), std::string::npos) << trail;
  EXPECT_LT(trail.find("AUDIT START"), trail.find("AUDIT END"));

  const std::vector<Decoded> records = ReadJournal(JournalFile());
  // Zap, pack and the successful drop make three; the open and the refused drop add none. The
  // indexes below depend on this count.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].action, 'Z');
  EXPECT_NE(records[0].table.find("customers_cdx"), std::string::npos) << records[0].table;
  EXPECT_EQ(records[0].driver, "DBFCDX");
  EXPECT_EQ(records[0].area, id);
  // The caller's connection slot; the server's readiness probe may still hold the first one.
  EXPECT_GE(records[0].slot, 1);
  // The production bag, once for each of its orders.
  ASSERT_FALSE(records[0].orders.empty());
  // The step is 18 characters, the length of one entry: two orders give 36, checked at 0 and 18. A
  // cut last entry fails the comparison.
  for (size_t p = 0; p < records[0].orders.size(); p += std::strlen("customers_cdx.cdx;"))
    EXPECT_EQ(records[0].orders.substr(p, 18), "customers_cdx.cdx;") << records[0].orders;
  EXPECT_EQ(records[0].data, "");
  EXPECT_EQ(records[1].action, 'P');
  EXPECT_EQ(records[2].action, 'D');
  // A drop works without an open area, so table, code page and area stay empty and the name is
  // found only in the data.
  EXPECT_EQ(records[2].table, "");
  EXPECT_EQ(records[2].cdpage, "");
  EXPECT_EQ(records[2].area, 0);
  EXPECT_EQ(records[2].data, "big;;") << "the request text after \"D;\"";
  // Equal stamps are allowed, as both requests can fall within one clock tick.
  EXPECT_LE(records[0].time, records[2].time);
  const uint64_t now = server::rilo_ActionTime();
  EXPECT_LE(records[2].time, now);
  EXPECT_GT(records[2].time, now - 60000);
}

TEST_P(JournalOverTheWire, RolloverRenamesTheJournalAndTheNextChangeStartsAFreshOne) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->Request("A;action;X;"), "-004") << "no journal file yet";
  EXPECT_EQ(*c->Request("D;big;;"), "+T;0;");
  ASSERT_TRUE(fs::exists(JournalFile()));
  EXPECT_EQ(*c->Request("A;action;X;"), "++++");
  EXPECT_FALSE(fs::exists(JournalFile()));
  std::vector<fs::path> rolled;
  // The test knows only the prefix of the new name, so it searches the directory for it.
  for (const auto& e : fs::directory_iterator(server_->data())) {
    if (e.path().filename().string().rfind("rilodbx_", 0) == 0) rolled.push_back(e.path());
  }
  ASSERT_EQ(rolled.size(), 1u);
  const auto old_records = ReadJournal(rolled[0]);
  ASSERT_EQ(old_records.size(), 1u);
  EXPECT_EQ(old_records[0].data, "big;;");
  // This must be a drop that succeeds, since a refused one would leave no journal to read.
  EXPECT_EQ(*c->Request("D;big.cdx;;"), "+T;0;");
  const auto fresh = ReadJournal(JournalFile());
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].data, "big.cdx;;");
  // An unknown request word answers -003, an unknown letter after "action" -004.
  EXPECT_EQ(*c->Request("A;nosuch;"), "-003");
  EXPECT_EQ(*c->Request("A;action;Q;"), "-004");
}

// Runs both tests once per mode, with the mode's name as the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Modes, JournalOverTheWire,
                         ::testing::Values(Mode{"OwnAreas", {}},
                                           Mode{"Lending", {{"NO_SAVE_WA", "0"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

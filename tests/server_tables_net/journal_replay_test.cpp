// The journal replay against the real server: a mixed load on copies of the CDX, NTX and NSX
// fixture tables leaves its journal; the starting copy is put back and "A;replay" brings it to
// the live state again (tables and memo files byte for byte, every order key by key). Time
// bounds, skip letters, the excluded connection, a second replay onto the replayed copy, a cut
// journal and the refused names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/rdd/order_bag.h"
#include "server/journal/journal.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

namespace rdd = runtime::rdd;

// Field numbers of the customers tables (1-based).
constexpr int kCode = 1;
constexpr int kName = 2;
constexpr int kCity = 3;
constexpr int kNotes = 8;

using Files = std::map<std::string, std::string>;  // file name -> bytes

std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool IsJournal(const fs::path& p) { return p.extension() == ".log"; }

// Every table, memo and index file of the data directory.
Files Snapshot(const fs::path& dir) {
  Files out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file() || IsJournal(e.path())) continue;
    out[e.path().filename().string()] = ReadBytes(e.path());
  }
  return out;
}

// Puts the data directory back to files: other table files go, these are written again.
void Restore(const fs::path& dir, const Files& files) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && !IsJournal(e.path()) && !files.count(e.path().filename().string()))
      fs::remove(e.path());
  }
  for (const auto& [name, bytes] : files) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
}

// Every order of the table with its bags, key by key: tag, then recno and key per key.
std::vector<std::string> OrderKeys(const std::string& driver, const fs::path& dbf,
                                   const std::vector<fs::path>& bags) {
  std::vector<std::string> out;
  auto wa = OpenLocal(driver, dbf);
  if (!wa) return {"<no table>"};
  for (const fs::path& bag : bags) {
    if (!wa->OrderListAdd(bag.string()).ok()) out.push_back("<bag not opened> " + bag.string());
  }
  for (size_t n = 1; n <= wa->OrderCount(); ++n) {
    rdd::Order* o = wa->OrderAt(n);
    out.push_back("TAG " + o->Desc().tag);
    if (!wa->SetOrder(n).ok() || !wa->GoTop().ok()) {
      out.push_back("<no walk>");
      continue;
    }
    for (int guard = 0; !wa->Eof() && guard < 100000; ++guard) {
      runtime::Value key;
      std::string text = std::to_string(wa->RecNo()) + ":";
      if (o->CurrentKey(&key).ok()) {
        if (key.IsString()) text += std::string(key.Str());
        else if (key.IsNumeric()) text += std::to_string(key.AsNumber());
        else if (key.IsLogical()) text += key.AsLogical() ? "T" : "F";
        else text += "?";
      }
      out.push_back(text);
      if (!wa->SkipRaw(1).ok()) break;
    }
  }
  return out;
}

// Every record of the table by value: delete flag, then each field's value (memo values
// included), so that tables whose memo blocks lie elsewhere compare equal.
std::vector<std::string> TableValues(const std::string& driver, const fs::path& dbf) {
  std::vector<std::string> out;
  auto wa = OpenLocal(driver, dbf);
  if (!wa) return {"<no table>"};
  auto count = wa->RecCount();
  for (uint32_t r = 1; count.ok() && r <= *count; ++r) {
    if (!wa->GoTo(r).ok()) return {"<no record>"};
    auto deleted = wa->Deleted();
    std::string text = deleted.ok() && *deleted ? "*" : " ";
    for (uint16_t f = 0; f < wa->FieldCount(); ++f) {
      runtime::Value v;
      if (!wa->GetValue(f, &v).ok()) text += "|<?>";
      else if (v.IsString()) text += "|" + std::string(v.Str());
      else if (v.IsNumeric()) text += "|" + std::to_string(v.AsNumber());
      else if (v.IsLogical()) text += v.AsLogical() ? "|T" : "|F";
      else text += "|.";
    }
    out.push_back(text);
  }
  return out;
}

// The journal's records: action letter, connection slot and time stamp.
struct Rec {
  char action;
  uint16_t slot;
  uint64_t time;
};
std::vector<Rec> JournalRecords(const fs::path& file) {
  const std::string bytes = ReadBytes(file);
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::vector<Rec> out;
  server::ACTIONSTRU r;
  while (size_t n = server::rilo_ActionDecode(rest, &r)) {
    out.push_back({r.cAction, r.uiUserStru, r.ullTime});
    rest = rest.subspan(n);
  }
  return out;
}

std::string Counted4(std::string_view s) { return Byte(4) + Le(s.size(), 4) + std::string(s); }

std::string Transaction(const std::vector<std::string>& subs) {
  std::string t = "T;" + Le(subs.size(), 4) + Byte(0);
  for (const std::string& s : subs) t += Byte(4) + Le(s.size(), 4) + s;
  return t;
}

// One fixture table under load.
struct Table {
  std::string name, driver;
  std::vector<std::string> bags;  // index bags the load opens ("" for the production bag)
  uint32_t id = 0;
};

class JournalReplay : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_directory(RILO_FIXTURE_DIR)) << "fixtures missing: " << RILO_FIXTURE_DIR;
    std::map<std::string, std::string> ini = GetParam().ini;
    ini.emplace("DATA_LOGFILE", "journal.log");
    server_ = std::make_unique<TableServer>(
        ini, std::vector<std::string>{"customers_cdx", "customers_ntx", "customers_nsx"});
    ASSERT_TRUE(server_->running());
    start_ = Snapshot(server_->data());
    c_ = server_->Login();
    ASSERT_NE(c_, nullptr);
    tables_ = {{"customers_cdx", "DBFCDX", {}},
               {"customers_ntx", "DBFNTX", {"customers_ntx_name.ntx", "customers_ntx_amount.ntx"}},
               {"customers_nsx", "DBFNSX", {}}};
  }

  std::string Ask(const std::string& req) { return c_->Request(req).value_or("(no answer)"); }

  void OpenAll() {
    uint32_t client_area = 1;
    for (Table& t : tables_) {
      const std::string a = Ask("O;" + t.name + ";;FF;;" + t.driver + ";" +
                                std::to_string(client_area++) + ";");
      ASSERT_EQ(a.rfind("+", 0), 0u) << t.name << ": " << a;
      t.id = static_cast<uint32_t>(std::stoul(a.substr(1)));
      for (const std::string& bag : t.bags) {
        const std::string b = Ask("I;" + std::to_string(t.id) + ";" + bag + ";");
        ASSERT_EQ(b.rfind("+", 0), 0u) << bag << ": " << b;
      }
    }
  }
  void CloseAll() { ASSERT_EQ(Ask("L;"), "++++"); }

  // Appends, updates (values, delete, recall), memo writes and a transaction on every table.
  void RecordLoad(int round) {
    for (const Table& t : tables_) {
      const std::string id = std::to_string(t.id);
      const std::string tag = t.name.substr(10) + std::to_string(round);
      uint32_t appended = 0;
      for (int i = 0; i < 3; ++i) {
        const std::string a = Ask(WriteReq('a', t.id, "1", 2,
                                           Byte(kCode) + Counted("R" + tag + std::to_string(i)) +
                                               Byte(kName) + Counted("Appended " + tag)));
        ASSERT_EQ(a.rfind("+", 0), 0u) << t.name << ": " << a;
        appended = static_cast<uint32_t>(std::stoul(a.substr(1)));
      }
      ASSERT_EQ(Ask(WriteReq('u', t.id, "5", 1, Byte(kCity) + Counted("Replaytown " + tag))),
                "++++");
      ASSERT_EQ(Ask(WriteReq('u', t.id, "7", 0, "", '1')), "++++") << "delete";
      ASSERT_EQ(Ask(WriteReq('u', t.id, "17", 0, "", '2')), "++++") << "recall";
      ASSERT_EQ(Ask(MemoPut(t.id, 3, kNotes, "memo of round " + tag)), "++++");
      ASSERT_EQ(Ask(MemoPut(t.id, appended, kNotes, std::string(700, 'm') + tag)), "++++");
      const std::string tx = Ask(Transaction(
          {"a;" + id + ";0;1;0;" + Byte(kCode) + Counted("T" + tag),
           "m;" + id + ";p;0;" + std::to_string(kNotes) + ";" + Counted4("transaction memo"),
           "u;" + id + ";0;1;0;" + Byte(kCity) + Counted("Txcity " + tag),
           "u;" + id + ";9;1;1;" + Byte(kName) + Counted("Deleted in tx")}));
      ASSERT_EQ(tx.rfind("++++;1;", 0), 0u) << t.name << ": " << tx;
    }
  }

  // An index creation on every table, a zap of a copy, a pack, a created table filled by a
  // copy and a sort.
  void TableLoad() {
    for (const Table& t : tables_) {
      const std::string id = std::to_string(t.id);
      const std::string bag = t.driver == "DBFNTX" ? "customers_ntx_rcity.ntx" : "";
      const std::string b = Ask("B;" + id + ";" + bag + ";RCITY;UPPER(CITY);F;;;F;0;0;0;F;F;F;T;FFF;");
      ASSERT_EQ(b.rfind("+", 0), 0u) << t.name << ": " << b;
      ASSERT_EQ(Ask("p;" + id + ";"), "++++") << t.name;
    }
    // A table made here (in a work-area number the replay's own tables take), filled by a copy,
    // then emptied again and filled by a sort.
    const std::string made = Ask("N;made.dbf;;DBFCDX;0;;0;3;CODE;C;6;0;NAME;C;30;0;QTY;N;5;0;;4;;dd.mm.yyyy;");
    ASSERT_EQ(made.rfind("+", 0), 0u) << made;
    const std::string made_id = std::to_string(std::stoul(made.substr(1)));
    const std::string src = std::to_string(tables_[0].id);
    const std::string part = ";;0;0;F;F;F;F;F;F;F;0;3;1,1;2,2;5,3;";
    const std::string copied = Ask("{;" + src + ";1;F;" + made_id + ";" + part);
    ASSERT_EQ(copied.rfind("++++;", 0), 0u) << copied;
    ASSERT_EQ(Ask("z;" + made_id + ";"), "++++");
    ASSERT_EQ(Ask("q;" + src + ";1;F;" + made_id + ";" + part + "1;2,0;"), "++++");
    // A copy with a FOR condition leaves the target's whole image.
    const std::string copied_for = Ask("{;" + src + ";1;F;" + made_id + ";QTY>500" + part);
    ASSERT_EQ(copied_for.rfind("++++;", 0), 0u) << copied_for;
    // The same into a table with a memo file: the image carries the memo file too.
    const std::string notes =
        Ask("N;notes.dbf;;DBFCDX;0;;0;2;CODE;C;6;0;NOTES;M;10;0;;5;;dd.mm.yyyy;");
    ASSERT_EQ(notes.rfind("+", 0), 0u) << notes;
    const std::string notes_id = std::to_string(std::stoul(notes.substr(1)));
    const std::string with_memo =
        Ask("{;" + src + ";1;F;" + notes_id + ";AMOUNT>100;;0;0;F;F;F;F;F;F;F;0;2;1,1;8,2;");
    ASSERT_EQ(with_memo.rfind("++++;", 0), 0u) << with_memo;
    // An order destroyed, and a table made and dropped again.
    ASSERT_EQ(Ask("o;" + src + ";13;RCITY;0;;0;"), "++++");
    const std::string gone = Ask("N;gone.dbf;;DBFCDX;0;;0;1;CODE;C;6;0;;6;;dd.mm.yyyy;");
    ASSERT_EQ(gone.rfind("+", 0), 0u) << gone;
    ASSERT_EQ(Ask("C;" + std::to_string(std::stoul(gone.substr(1))) + ";"), "++++");
    ASSERT_EQ(Ask("D;gone.dbf;;"), "+T;0;");
  }

  // Copies the journal for the replay, puts the starting files back and replays.
  std::string Replay(const std::string& options = ";0;0;", bool restore = true) {
    fs::copy_file(server_->data() / "journal.log", server_->data() / "replay.log",
                  fs::copy_options::overwrite_existing);
    if (restore) Restore(server_->data(), start_);
    return Ask("A;replay;replay.log;" + options);
  }

  // Tables and memo files byte for byte (by value only with by_value), orders key by key,
  // against files.
  void ExpectSame(const Files& live, bool by_value = false) {
    const Files now = Snapshot(server_->data());
    std::set<std::string> names;
    for (const auto& [name, bytes] : live) names.insert(name);
    for (const auto& [name, bytes] : now) names.insert(name);
    for (const std::string& name : names) {
      const fs::path p(name);
      const std::string ext = p.extension().string();
      ASSERT_TRUE(live.count(name) && now.count(name)) << name << " exists on one side only";
      if (!by_value && (ext == ".dbf" || ext == ".fpt" || ext == ".dbt" || ext == ".smt"))
        EXPECT_TRUE(live.at(name) == now.at(name)) << name << " differs";
    }
    fs::path live_dir = server_->dir() / "live";
    fs::create_directories(live_dir);
    Restore(live_dir, live);
    for (const Table& t : tables_) {
      std::vector<fs::path> bags_now, bags_live;
      for (const auto& [name, bytes] : now) {
        const fs::path p(name);
        if (name.rfind(t.name, 0) == 0 && (p.extension() == ".ntx" || p.extension() == ".cdx" ||
                                           p.extension() == ".nsx")) {
          bags_now.push_back(server_->data() / name);
          bags_live.push_back(live_dir / name);
        }
      }
      const fs::path dbf(t.name + ".dbf");
      EXPECT_EQ(TableValues(t.driver, server_->data() / dbf), TableValues(t.driver, live_dir / dbf))
          << t.name;
      EXPECT_EQ(OrderKeys(t.driver, server_->data() / dbf, bags_now),
                OrderKeys(t.driver, live_dir / dbf, bags_live))
          << t.name;
    }
  }

  std::unique_ptr<TableServer> server_;
  std::unique_ptr<client::Connection> c_;
  Files start_;
  std::vector<Table> tables_;
};

TEST_P(JournalReplay, AMixedLoadReplaysOntoTheStartingCopy) {
  OpenAll();
  RecordLoad(1);
  TableLoad();
  RecordLoad(2);
  CloseAll();
  const Files live = Snapshot(server_->data());
  const auto records = JournalRecords(server_->data() / "journal.log");
  std::set<char> letters;
  for (const Rec& r : records) letters.insert(r.action);
  EXPECT_EQ(letters,
            (std::set<char>{'A', 'C', 'D', 'I', 'M', 'O', 'P', 'R', 'S', 'T', 'U', 'Z'}));
  EXPECT_EQ(Replay(), "+0." + std::to_string(records.size()));
  ExpectSame(live);
}

TEST_P(JournalReplay, ASecondReplayOntoTheReplayedCopyChangesNothing) {
  OpenAll();
  RecordLoad(1);
  CloseAll();
  const Files live = Snapshot(server_->data());
  const auto records = JournalRecords(server_->data() / "journal.log");
  const std::string all = "+0." + std::to_string(records.size());
  EXPECT_EQ(Replay(), all);
  // A memo written again takes a new block: the second replay's files equal by value.
  EXPECT_EQ(Replay(";0;0;", false), all) << "appends found their records, nothing appended";
  ExpectSame(live, true);
  size_t appends = 0;
  for (const Rec& r : records) appends += r.action == 'A' ? 1 : 0;
  EXPECT_EQ(Replay("A;0;0;", false), "+0." + std::to_string(records.size() - appends));
  ExpectSame(live, true);
}

// "+": the tables opened shared, every record written under its record lock, while another
// connection keeps one of them open.
TEST_P(JournalReplay, WithRecordLocksOnSharedTables) {
  OpenAll();
  RecordLoad(1);
  CloseAll();
  const Files live = Snapshot(server_->data());
  const auto records = JournalRecords(server_->data() / "journal.log");
  auto other = server_->Login();
  ASSERT_NE(other, nullptr);
  fs::copy_file(server_->data() / "journal.log", server_->data() / "replay.log");
  Restore(server_->data(), start_);
  const std::string a = other->Request("O;customers_nsx;;TF;;DBFNSX;1;").value_or("");
  ASSERT_EQ(a.rfind("+", 0), 0u) << a;
  EXPECT_EQ(Ask("A;replay;replay.log;+;0;0;"), "+0." + std::to_string(records.size()));
  ASSERT_EQ(*other->Request("L;"), "++++");
  ExpectSame(live);
  // Without "+" a table another connection has open is refused, never written behind its back.
  Restore(server_->data(), start_);
  ASSERT_EQ(other->Request("O;customers_nsx;;TF;;DBFNSX;1;").value_or("").rfind("+", 0), 0u);
  const std::string refused = Ask("A;replay;replay.log;;0;0;");
  ASSERT_EQ(refused.rfind("+", 0), 0u) << refused;
  EXPECT_NE(refused, "+0." + std::to_string(records.size())) << "the open table's records failed";
  ASSERT_EQ(*other->Request("L;"), "++++");
  EXPECT_EQ(ReadBytes(server_->data() / "customers_nsx.dbf"), start_.at("customers_nsx.dbf"));
}

// "+" with packs and a zap: those records take their table exclusively (a driver packs and
// zaps only then), the records after them share it again.
TEST_P(JournalReplay, WithRecordLocksPacksAndZapsReplayExclusively) {
  OpenAll();
  RecordLoad(1);
  for (const Table& t : tables_) ASSERT_EQ(Ask("p;" + std::to_string(t.id) + ";"), "++++") << t.name;
  RecordLoad(2);
  ASSERT_EQ(Ask("z;" + std::to_string(tables_[2].id) + ";"), "++++");
  CloseAll();
  const Files live = Snapshot(server_->data());
  const auto records = JournalRecords(server_->data() / "journal.log");
  std::set<char> letters;
  for (const Rec& r : records) letters.insert(r.action);
  ASSERT_TRUE(letters.count('P') && letters.count('Z'));
  EXPECT_EQ(Replay("+;0;0;"), "+0." + std::to_string(records.size()));
  ExpectSame(live);
}

// A second replay of a journal that packs a table, onto the copy the first replay brought past
// that pack, would write the records before the pack onto renumbered ones (and delete others):
// the copy's tables keep their state, each of their records counts as failed and the log says
// why. With the appends left out the same. (The pack leaves fewer records than the journal's
// first append had: a copy is told by a count other than the one the journal starts from.)
TEST_P(JournalReplay, ASecondReplayPastAPackLeavesTheCopyAsItIs) {
  OpenAll();
  RecordLoad(1);
  for (const Table& t : tables_) ASSERT_EQ(Ask("p;" + std::to_string(t.id) + ";"), "++++") << t.name;
  RecordLoad(2);
  CloseAll();
  const Files live = Snapshot(server_->data());
  const auto records = JournalRecords(server_->data() / "journal.log");
  const std::string n = std::to_string(records.size());
  ASSERT_EQ(Replay(), "+0." + n) << "onto the starting copy the pack is replayed";
  ExpectSame(live);
  EXPECT_EQ(Replay(";0;0;", false), "+" + n + "." + n);
  ExpectSame(live);
  size_t appends = 0;
  for (const Rec& r : records) appends += r.action == 'A' ? 1 : 0;
  const std::string without = std::to_string(records.size() - appends);
  EXPECT_EQ(Replay("A;0;0;", false), "+" + without + "." + without);
  ExpectSame(live);
  std::string logs;
  for (const auto& e : fs::directory_iterator(server_->dir() / "logs")) logs += ReadBytes(e.path());
  for (const Table& t : tables_) {
    const size_t at = logs.find("ActionReplay: table " + t.name);
    ASSERT_NE(at, std::string::npos) << t.name << ":\n" << logs;
    const std::string line = logs.substr(at, logs.find('\n', at) - at);
    EXPECT_NE(line.find(" records, the journal appends record 201 before it packs the table"),
              std::string::npos)
        << line;
  }
}

TEST_P(JournalReplay, TimeBoundsAndSkipLettersChooseTheRecords) {
  OpenAll();
  RecordLoad(1);
  CloseAll();
  const Files first_round = Snapshot(server_->data());
  const uint64_t split = server::rilo_ActionTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  OpenAll();
  RecordLoad(2);
  CloseAll();
  const Files live = Snapshot(server_->data());
  const auto records = JournalRecords(server_->data() / "journal.log");
  size_t before = 0;
  for (const Rec& r : records) before += r.time <= split ? 1 : 0;
  ASSERT_GT(before, 0u);
  ASSERT_LT(before, records.size());
  EXPECT_EQ(Replay(";0;" + std::to_string(split) + ";"), "+0." + std::to_string(before));
  ExpectSame(first_round);
  // The rest onto the first round's state gives the live one.
  EXPECT_EQ(Replay(";" + std::to_string(split + 1) + ";0;", false),
            "+0." + std::to_string(records.size() - before));
  ExpectSame(live);
  // Memo writes left out: the records are there, the memo values are the starting ones.
  size_t memos = 0;
  for (const Rec& r : records) memos += r.action == 'M' ? 1 : 0;
  EXPECT_EQ(Replay("M*;0;0;"), "+0." + std::to_string(records.size() - memos));
  auto wa = OpenLocal("DBFCDX", server_->data() / "customers_cdx.dbf");
  ASSERT_NE(wa, nullptr);
  ASSERT_TRUE(wa->GoTo(3).ok());
  runtime::Value v;
  ASSERT_TRUE(wa->GetValue(kNotes - 1, &v).ok());
  EXPECT_EQ(std::string(v.Str()), "Note 3");
  auto count = wa->RecCount();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 200u + 2 * 4u);
  bool traced = false;
  for (const auto& e : fs::directory_iterator(server_->dir() / "logs"))
    traced = traced || ReadBytes(e.path()).find(" ACT: R ") != std::string::npos;
  EXPECT_TRUE(traced) << "\"*\" writes a line per record";
}

TEST_P(JournalReplay, AnExcludedConnectionsRecordsAreSkipped) {
  OpenAll();
  RecordLoad(1);
  CloseAll();
  auto other = server_->Login();
  ASSERT_NE(other, nullptr);
  const std::string a = other->Request("O;customers_cdx;;FF;;DBFCDX;1;").value_or("");
  ASSERT_EQ(a.rfind("+", 0), 0u) << a;
  const uint32_t id = static_cast<uint32_t>(std::stoul(a.substr(1)));
  ASSERT_EQ(other->Request(WriteReq('u', id, "2", 1, Byte(kCity) + Counted("Other"))), "++++");
  ASSERT_EQ(*other->Request("L;"), "++++");
  const auto records = JournalRecords(server_->data() / "journal.log");
  const uint16_t slot = records.back().slot;
  ASSERT_NE(slot, records.front().slot);
  EXPECT_EQ(Replay(";0;0;" + std::to_string(slot) + ";"),
            "+0." + std::to_string(records.size() - 1));
  auto wa = OpenLocal("DBFCDX", server_->data() / "customers_cdx.dbf");
  ASSERT_NE(wa, nullptr);
  ASSERT_TRUE(wa->GoTo(2).ok());
  runtime::Value v;
  ASSERT_TRUE(wa->GetValue(kCity - 1, &v).ok());
  EXPECT_EQ(std::string(v.Str()).find("Other"), std::string::npos);
}

TEST_P(JournalReplay, ACutJournalReplaysUpToTheDamageAndReportsIt) {
  OpenAll();
  RecordLoad(1);
  CloseAll();
  const auto records = JournalRecords(server_->data() / "journal.log");
  fs::copy_file(server_->data() / "journal.log", server_->data() / "replay.log",
                fs::copy_options::overwrite_existing);
  const uintmax_t size = fs::file_size(server_->data() / "replay.log");
  fs::resize_file(server_->data() / "replay.log", size - 3);
  Restore(server_->data(), start_);
  EXPECT_EQ(Ask("A;replay;replay.log;;0;0;"), "+1." + std::to_string(records.size() - 1));
  bool reported = false;
  for (const auto& e : fs::directory_iterator(server_->dir() / "logs")) {
    const std::string text = ReadBytes(e.path());
    reported = reported || text.find("ActionReplay: log-file " +
                                     (server_->data() / "replay.log").string() +
                                     " dammaged, stopped at") != std::string::npos;
  }
  EXPECT_TRUE(reported);
  auto wa = OpenLocal("DBFNSX", server_->data() / "customers_nsx.dbf");
  ASSERT_NE(wa, nullptr);
  auto count = wa->RecCount();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 204u) << "the whole records before the damage are applied";
}

TEST_P(JournalReplay, NamesOutsideTheDataDirectoryAreRefused) {
  fs::create_directories(server_->dir() / "outside");
  fs::copy_file(server_->data() / "customers_cdx.dbf", server_->dir() / "outside" / "j.log");
  fs::create_symlink(server_->dir() / "outside", server_->data() / "link");
  for (const std::string& name : std::vector<std::string>{
           "../outside/j.log", "link/j.log", (server_->dir() / "outside" / "j.log").string(),
        "\\outside\\j.log", "C:j.log", "mem:j.log", "nosuch.log"}) {
    EXPECT_EQ(Ask("A;replay;" + name + ";;0;0;"), "-1") << name;
  }
  EXPECT_EQ(Ask("A;replay;;;0;0;"), "-1") << "the configured journal is made by its first record";
}

INSTANTIATE_TEST_SUITE_P(Modes, JournalReplay, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

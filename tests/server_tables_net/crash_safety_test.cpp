// What other programs and a restart after a crash see in the files: a change is in the table,
// its indexes and its memo file when its answer arrives; an index that disagrees with its table
// is said in the log when the server opens the table and by the order check (dbinfo 1005); and
// a server killed (SIGKILL) during a mixed write load on CDX, NTX and NSX tables comes back with
// every acknowledged write in place and every index in key order holding every record, but for
// the writes that had no answer yet (a record and each of its keys are separate writes); an
// index a kill damaged inside a multi-page change is named by the restarted server's check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/rdd/cdx/cdx_bag.h"
#include "runtime/rdd/order_check.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

namespace rdd = runtime::rdd;

// Fields of the customers tables (1-based): CODE C(6), NAME C(30), AMOUNT N(12,2), NOTES memo.
constexpr int kName = 2;
constexpr int kAmount = 4;
constexpr int kNotes = 8;

// One table of the load: the fixture, its driver and the index files to open besides the
// production bag (NTX has none).
struct LoadTable {
  const char* name;
  const char* driver;
  std::vector<std::string> bags;
};

const std::vector<LoadTable>& LoadTables() {
  static const std::vector<LoadTable> k = {
      {"customers_cdx", "DBFCDX", {}},
      {"customers_ntx", "DBFNTX", {"customers_ntx_name", "customers_ntx_amount"}},
      {"customers_nsx", "DBFNSX", {}},
  };
  return k;
}

// Opens the table shared, or exclusive (and its extra bags); the area id, 0 on failure.
uint32_t OpenShared(client::Connection& c, const LoadTable& t, uint32_t area, bool shared = true) {
  auto a = c.Request(std::string("O;") + t.name + ";;" + (shared ? "TF" : "FF") + ";;" + t.driver +
                     ";" + std::to_string(area) + ";");
  if (!a || a->empty() || (*a)[0] != '+') return 0;
  const uint32_t id = static_cast<uint32_t>(std::stoul(a->substr(1)));
  for (const std::string& bag : t.bags) {
    auto b = c.Request("I;" + std::to_string(id) + ";" + bag + ";");
    if (!b || b->empty() || (*b)[0] != '+') return 0;
  }
  return id;
}

std::string OrderCheck(client::Connection& c, uint32_t id) {
  return c.Request("b;" + std::to_string(id) + ";1005;").value_or("(no answer)");
}

std::string NameValue(const std::string& name) { return Byte(kName) + Counted(name); }

// ---- a change is in the files when its answer arrives ----

class WriteThrough : public ::testing::TestWithParam<Mode> {};

TEST_P(WriteThrough, AnotherConnectionSeesRecordKeysAndMemoOnceAnswered) {
  TableServer server(GetParam().ini, {"customers_"});
  ASSERT_TRUE(server.running());
  for (const LoadTable& t : LoadTables()) {
    SCOPED_TRACE(t.name);
    auto writer = server.Login();
    auto reader = server.Login();
    ASSERT_TRUE(writer && reader);
    const uint32_t w = OpenShared(*writer, t, 1);
    const uint32_t r = OpenShared(*reader, t, 2);
    ASSERT_NE(w, 0u);
    ASSERT_NE(r, 0u);
    auto appended = writer->Request(WriteReq('a', w, "1", 1, NameValue("ZZ APPENDED")));
    ASSERT_EQ(appended.value_or(""), "+201;");
    EXPECT_EQ(OrderCheck(*reader, r), "+0;") << "the appended record has its keys";
    auto rec = RecordsFrom(reader->Request("g;" + std::to_string(r) + ";201;").value_or(""), 1);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_NE(rec[0].data.find("ZZ APPENDED"), std::string::npos);

    ASSERT_EQ(writer->Request("l;" + std::to_string(w) + ";r;5;").value_or("").substr(0, 1), "+");
    EXPECT_EQ(writer->Request(WriteReq('u', w, "5", 1, NameValue("AA UPDATED"))).value_or(""),
              "++++");
    EXPECT_EQ(writer->Request(MemoPut(w, 5, kNotes, "memo written through")).value_or(""),
              "++++");
    EXPECT_EQ(OrderCheck(*reader, r), "+0;");
    rec = RecordsFrom(reader->Request("g;" + std::to_string(r) + ";5;").value_or(""), 1);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_NE(rec[0].data.find("AA UPDATED"), std::string::npos);
    EXPECT_EQ(Unpacked(reader->Request(MemoGet(r, 5, kNotes)).value_or("")).value_or("(none)"),
              "memo written through");
  }
}

// A reader already standing on the record reads another connection's change: a goto to the
// record it is on, a skip 0 on it and a skip onto it from its neighbour all read the record
// again, and so does a memo get.
TEST_P(WriteThrough, AReaderOnTheRecordReadsTheChangeAgain) {
  TableServer server(GetParam().ini, {"customers_"});
  ASSERT_TRUE(server.running());
  const LoadTable& t = LoadTables().front();
  auto writer = server.Login();
  auto reader = server.Login();
  ASSERT_TRUE(writer && reader);
  const std::string w = std::to_string(OpenShared(*writer, t, 1));
  const std::string r = std::to_string(OpenShared(*reader, t, 2));
  ASSERT_NE(w, "0");
  ASSERT_NE(r, "0");
  struct Read {
    const char* how;
    std::string before;  // puts the reader on its place
    std::string read;
  };
  const std::vector<Read> reads = {
      {"goto the same record", "g;" + r + ";5;", "g;" + r + ";5;"},
      {"skip 0", "g;" + r + ";5;", "s;" + r + ";0;5;;" + Byte(0) + ";F"},
      {"skip 1 from record 4", "g;" + r + ";4;", "s;" + r + ";1;4;;" + Byte(0) + ";F"},
      {"skip -1 from record 6", "g;" + r + ";6;", "s;" + r + ";-1;6;;" + Byte(0) + ";T"},
  };
  ASSERT_EQ(writer->Request("l;" + w + ";r;5;").value_or("").substr(0, 1), "+");
  int round = 0;
  for (const Read& step : reads) {
    SCOPED_TRACE(step.how);
    const std::string name = "CHANGED " + std::to_string(++round);
    ASSERT_EQ(reader->Request(step.before).value_or("").substr(0, 1), "+");
    ASSERT_EQ(writer->Request(WriteReq('u', std::stoul(w), "5", 1, NameValue(name))).value_or(""),
              "++++");
    const auto rec = RecordsFrom(reader->Request(step.read).value_or(""), 1);
    ASSERT_FALSE(rec.empty());
    EXPECT_NE(rec[0].data.find(name), std::string::npos) << "a stale record was read";
  }
  ASSERT_EQ(reader->Request("g;" + r + ";5;").value_or("").substr(0, 1), "+");
  ASSERT_EQ(writer->Request(MemoPut(std::stoul(w), 5, kNotes, "memo changed")).value_or(""), "++++");
  EXPECT_EQ(Unpacked(reader->Request(MemoGet(std::stoul(r), 5, kNotes)).value_or("")).value_or(""),
            "memo changed");
  EXPECT_EQ(writer->Request("k;" + w + ";r;5;").value_or(""), "++++");
}

INSTANTIATE_TEST_SUITE_P(Modes, WriteThrough, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- an index behind its table ----

// Adds a record to the table file behind the server's back, as a program that writes the
// table without its indexes would: the indexes then hold one key less than the table records.
void AppendRecordOutsideIndexes(const fs::path& dbf) {
  std::fstream f(dbf, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t head[12];
  f.read(reinterpret_cast<char*>(head), sizeof head);
  const uint16_t record_len = static_cast<uint16_t>(head[10] | (head[11] << 8));
  f.seekp(0, std::ios::end);
  const std::string record(record_len, ' ');
  f.write(record.data(), static_cast<std::streamsize>(record.size()));
}

TEST(OrderCheck, AnIndexBehindItsTableIsLoggedAtOpenAndAnsweredByTheCheck) {
  TableServer server({}, {"customers_"});
  ASSERT_TRUE(server.running());
  AppendRecordOutsideIndexes(server.data() / "customers_cdx.dbf");
  AppendRecordOutsideIndexes(server.data() / "customers_nsx.dbf");
  auto c = server.Login("FFT0");
  ASSERT_NE(c, nullptr);
  uint32_t area = 0;
  for (const LoadTable& t : LoadTables()) {
    SCOPED_TRACE(t.name);
    const uint32_t id = OpenShared(*c, t, ++area);
    ASSERT_NE(id, 0u);
    const std::string check = OrderCheck(*c, id);
    if (std::string(t.name) == "customers_ntx") {
      EXPECT_EQ(check, "+0;") << "the table and its indexes agree";
      continue;
    }
    // NAME, AMOUNT, BORNCODE, BORN and AMTDESC hold a key per record; ACTNAME has a FOR
    // condition and CITY is unique, so their counts say nothing.
    EXPECT_EQ(check.substr(0, 3), "+5;") << check;
    EXPECT_NE(check.find(";NAME;200;201;T;"), std::string::npos) << check;
    EXPECT_EQ(check.find(";CITY;"), std::string::npos) << check;
  }
  const std::string log = server.MainLog();
  EXPECT_NE(log.find("tag NAME of table customers_cdx.dbf holds 200 keys for 201 records"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("tag NAME of table customers_nsx.dbf holds 200 keys for 201 records"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("customers_ntx"), std::string::npos) << log;
}

// Leaves tag NAME of a CDX file as a change whose writes stopped before the neighbours' links
// leaves it: the first leaf links, as its right neighbour, a page that the change replaced and
// that still holds the neighbour's keys (a copy of the neighbour at the end of the file).
void LeaveStaleSiblingLink(const fs::path& cdx) {
  std::unique_ptr<runtime::cdx::CdxBag> bag;
  ASSERT_TRUE(runtime::cdx::CdxBag::Open(cdx.string(), {}, &bag).ok());
  runtime::cdx::CdxTag* tag = bag->FindTag("NAME");
  ASSERT_NE(tag, nullptr);
  runtime::cdx::CdxCursor c;
  ASSERT_TRUE(tag->First(c));
  const uint32_t first = c.page;
  const size_t page = bag->page_size();
  bag.reset();
  std::fstream f(cdx, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<char> leaf(page), neighbour(page);
  f.seekg(first);
  f.read(leaf.data(), std::streamsize(page));
  const uint32_t right = uint8_t(leaf[8]) | uint8_t(leaf[9]) << 8 | uint8_t(leaf[10]) << 16 |
                         uint32_t(uint8_t(leaf[11])) << 24;
  ASSERT_NE(right, 0xFFFFFFFFu) << "the first leaf has a neighbour";
  f.seekg(right);
  f.read(neighbour.data(), std::streamsize(page));
  f.seekp(0, std::ios::end);
  const uint32_t copy = uint32_t(f.tellp());
  ASSERT_EQ(copy % page, 0u);
  f.write(neighbour.data(), std::streamsize(page));
  for (int i = 0; i < 4; ++i) leaf[8 + i] = char(copy >> (8 * i));
  f.seekp(first);
  f.write(leaf.data(), std::streamsize(page));
  ASSERT_TRUE(f.good());
}

TEST(OrderCheck, AStaleSiblingLinkIsReportedAndMendedByTheNextChange) {
  TableServer server({}, {"customers_"});
  ASSERT_TRUE(server.running());
  LeaveStaleSiblingLink(server.data() / "customers_cdx.cdx");
  auto c = server.Login("FFT0");
  ASSERT_NE(c, nullptr);
  const uint32_t id = OpenShared(*c, LoadTables()[0], 1);
  ASSERT_NE(id, 0u);
  const std::string check = OrderCheck(*c, id);
  EXPECT_EQ(check.substr(0, 3), "+1;") << check;
  EXPECT_NE(check.find(";NAME;200;200;F;"), std::string::npos) << check;
  const std::string log = server.MainLog();
  EXPECT_NE(log.find("tag NAME of table customers_cdx.dbf fails the page check"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("right link broken"), std::string::npos) << log;
  // A change of the tag sets the link to the leaf that follows.
  ASSERT_EQ(c->Request("l;" + std::to_string(id) + ";r;5;").value_or("").substr(0, 1), "+");
  ASSERT_EQ(c->Request(WriteReq('u', id, "5", 1, NameValue("AA MENDED"))).value_or(""), "++++");
  EXPECT_EQ(OrderCheck(*c, id), "+0;");
}

// ---- kill -9 during a write load ----

// The writes of one client to its own records: what was acknowledged, and the one write that
// was sent and not yet answered when the server died (it may or may not have reached the file).
struct Written {
  std::map<uint32_t, std::string> names;  // record -> acknowledged NAME
  std::map<uint32_t, std::string> memos;  // record -> acknowledged NOTES
  uint32_t pending_recno = 0;
  int pending_field = 0;
  std::string pending_value;
};

// Appends, updates, memo writes, key moves and key removals until the server goes away.
void WriteLoad(const TableServer* server, const LoadTable* t, int writer, bool shared, Written* out,
               std::atomic<int>* rounds) {
  auto c = server->Login();
  if (!c) return;
  const uint32_t id = OpenShared(*c, *t, 1, shared);
  if (id == 0) return;
  std::vector<uint32_t> mine;
  auto pend = [&](uint32_t recno, int field, std::string value) {
    out->pending_recno = recno;
    out->pending_field = field;
    out->pending_value = std::move(value);
  };
  for (int i = 0;; ++i) {
    const std::string name = "W" + std::to_string(writer) + " " + std::to_string(i);
    // Append with a value: the new record is locked for this connection (older ones released).
    pend(0, kName, name);
    auto a = c->Request(WriteReq('a', id, "1", 2,
                                 NameValue(name) + Byte(kAmount) + Counted(std::to_string(i))));
    if (!a || a->size() < 2 || (*a)[0] != '+') return;
    const uint32_t recno = static_cast<uint32_t>(std::stoul(a->substr(1)));
    out->names[recno] = name;
    mine.push_back(recno);
    // The new record's key moves: its NAME changes again, and it gets a memo.
    const std::string renamed = "R" + std::to_string(writer) + " " + std::to_string(i);
    pend(recno, kName, renamed);
    if (c->Request(WriteReq('u', id, std::to_string(recno), 1, NameValue(renamed))) != "++++")
      return;
    out->names[recno] = renamed;
    const std::string memo = std::string(40 + (i % 7) * 90, static_cast<char>('a' + i % 26));
    pend(recno, kNotes, memo);
    if (c->Request(MemoPut(id, recno, kNotes, memo)) != "++++") return;
    out->memos[recno] = memo;
    // Now and then an older record of this writer changes too, under its own lock.
    if (i % 3 == 2) {
      const uint32_t old = mine[static_cast<size_t>(i) % mine.size()];
      const auto locked = c->Request("l;" + std::to_string(id) + ";r;" + std::to_string(old) + ";");
      if (!locked || locked->empty() || (*locked)[0] != '+') return;
      const std::string again = "U" + std::to_string(writer) + " " + std::to_string(i);
      pend(old, kName, again);
      if (c->Request(WriteReq('u', id, std::to_string(old), 1, NameValue(again))) != "++++")
        return;
      out->names[old] = again;
    }
    // A fixture record of this writer (records of one parity per writer) leaves ACTNAME and
    // moves in AMOUNT and AMTDESC: key removals, so that pages empty and join.
    for (int k = 0; k < 2; ++k) {
      const uint32_t fixture = 1 + uint32_t(writer + 2 * (2 * i + k)) % 200;
      const auto locked =
          c->Request("l;" + std::to_string(id) + ";r;" + std::to_string(fixture) + ";");
      if (!locked || locked->empty() || (*locked)[0] != '+') return;
      const std::string amount = "-" + std::to_string(1 + (i * 2 + k) % 900);
      pend(fixture, kAmount, amount);
      if (c->Request(WriteReq('u', id, std::to_string(fixture), 1,
                              Byte(kAmount) + Counted(amount))) != "++++")
        return;
    }
    pend(0, 0, "");
    rounds->fetch_add(1);
  }
}

std::string TrimmedText(rdd::WorkArea& a, int field) {
  runtime::Value v;
  if (!a.GetValue(static_cast<uint16_t>(field - 1), &v).ok() || !v.IsString()) return "<none>";
  std::string s(v.Str());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string UpperName(rdd::WorkArea& a) {
  std::string s;
  runtime::Value v;
  if (a.GetValue(kName - 1, &v).ok() && v.IsString()) s = std::string(v.Str());
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  return s;
}

// What a kill may leave unfinished: the one request of each writer that had no answer yet. Its
// record may already be in the table while some of its keys are not (a table record, then each
// tag's key, is a write of its own), so an order may miss that record; nothing else.
struct InFlight {
  std::set<uint32_t> records;  // known records whose write was in flight (updates, memos)
  int unknown_appends = 0;     // appends in flight: their records are not known
};

InFlight InFlightOf(const std::vector<Written>& writes) {
  InFlight f;
  for (const Written& w : writes) {
    if (w.pending_field == 0) continue;
    if (w.pending_recno != 0) {
      f.records.insert(w.pending_recno);
    } else {
      ++f.unknown_appends;
    }
  }
  return f;
}

// The damage of one order beyond the unfinished writes, as text (empty: none): keys missing
// for acknowledged or fixture records, a record twice, NAME keys out of order, pages out of key
// order. A page split is several page writes, so a kill inside one can lose the keys of the new
// page; such damage must then be what the server's check reports.
std::string OrderDamage(rdd::WorkArea& a, size_t n, uint32_t count, const std::set<uint32_t>& must,
                        const InFlight& in_flight, bool pages_bad) {
  const rdd::OrderDesc& d = a.OrderAt(n)->Desc();
  std::string damage = pages_bad ? "pages out of key order; " : "";
  if (!a.SetOrder(n).ok() || !a.GoTop().ok()) return damage + "cannot walk; ";
  std::set<uint32_t> seen;
  std::string previous;
  while (!a.Eof()) {
    if (!seen.insert(a.RecNo()).second) damage += "record " + std::to_string(a.RecNo()) + " twice; ";
    // A record whose write was unfinished may hold its new value under its old key.
    if (d.key_expr == "UPPER(NAME)" && !in_flight.records.count(a.RecNo())) {
      // Plain ASCII keys sort by their bytes in every collation of the table's codepage; the
      // page check covers the others.
      const std::string key = UpperName(a);
      if (std::all_of(key.begin(), key.end(), [](char ch) { return uint8_t(ch) < 0x80; })) {
        if (key < previous) damage += "record " + std::to_string(a.RecNo()) + " out of order; ";
        previous = key;
      }
    }
    if (!a.Skip(1).ok()) return damage + "skip failed; ";
  }
  size_t lost = 0;
  for (uint32_t r : must) lost += !seen.count(r) && !in_flight.records.count(r);
  if (lost) damage += std::to_string(lost) + " acknowledged records without a key; ";
  const size_t may_miss = in_flight.records.size() + size_t(in_flight.unknown_appends);
  if (count - seen.size() > may_miss) damage += "more keys missing than writes unfinished; ";
  return damage;
}

// Every order that holds a key per record holds every record once, in key order, but for the
// records whose write was unfinished, or its damage is in the server's check answer (reported);
// every acknowledged write is in the records.
void VerifyTable(const fs::path& data, const LoadTable& t, const std::vector<Written>& writes,
                 const std::string& reported) {
  SCOPED_TRACE(t.name);
  auto a = OpenLocal(t.driver, data / (std::string(t.name) + ".dbf"));
  ASSERT_NE(a, nullptr);
  for (const std::string& bag : t.bags)
    ASSERT_TRUE(a->OrderListAdd((data / (bag + ".ntx")).string()).ok()) << bag;
  auto count = a->RecCount();
  ASSERT_TRUE(count.ok());
  const InFlight in_flight = InFlightOf(writes);
  auto faults = rdd::CheckOrders(*a, true);
  ASSERT_TRUE(faults.ok());
  // The records that must be in every order: the fixture's and every acknowledged one.
  std::set<uint32_t> must;
  for (uint32_t r = 1; r <= 200; ++r) must.insert(r);
  for (const Written& w : writes)
    for (const auto& entry : w.names) must.insert(entry.first);
  for (size_t n = 1; n <= a->OrderCount(); ++n) {
    const rdd::OrderDesc& d = a->OrderAt(n)->Desc();
    bool pages_bad = false;
    for (const rdd::OrderFault& f : *faults) pages_bad = pages_bad || (f.tag == d.tag && f.pages_bad);
    // Orders whose key count says nothing still keep their pages in key order, or the server's
    // check reports them.
    if (pages_bad)
      EXPECT_NE(reported.find(";" + d.tag + ";"), std::string::npos)
          << d.tag << ": pages out of key order, not in the check answer " << reported;
    if (!d.for_expr.empty() || d.unique || d.custom) continue;
    const std::string damage = OrderDamage(*a, n, *count, must, in_flight, pages_bad);
    if (damage.empty()) continue;
    std::fprintf(stderr, "%s %s after the kill: %s\n", t.name, d.tag.c_str(), damage.c_str());
    EXPECT_NE(reported.find(";" + d.tag + ";"), std::string::npos)
        << d.tag << ": " << damage << "not in the check answer " << reported;
  }
  ASSERT_TRUE(a->SetOrder(0).ok());
  for (const Written& w : writes) {
    for (const auto& [recno, name] : w.names) {
      ASSERT_LE(recno, *count) << "acknowledged append " << recno << " is missing";
      ASSERT_TRUE(a->GoTo(recno).ok());
      const std::string stored = TrimmedText(*a, kName);
      const bool unfinished =
          w.pending_field == kName && w.pending_recno == recno && stored == w.pending_value;
      EXPECT_TRUE(stored == name || unfinished) << "record " << recno << ": " << stored;
    }
    for (const auto& [recno, memo] : w.memos) {
      ASSERT_TRUE(a->GoTo(recno).ok());
      const std::string stored = TrimmedText(*a, kNotes);
      const bool unfinished =
          w.pending_field == kNotes && w.pending_recno == recno && stored == w.pending_value;
      EXPECT_TRUE(stored == memo || unfinished) << "memo of record " << recno;
    }
  }
}

// Runs writers_per_table writers on every load table (shared opens, or one exclusive writer),
// kills the server in the middle of their writes, restarts it and checks every table.
void CrashAndVerify(const Mode& mode, int writers_per_table, bool shared) {
  TableServer server(mode.ini, {"customers_"});
  ASSERT_TRUE(server.running());
  const std::vector<LoadTable>& tables = LoadTables();
  std::vector<std::vector<Written>> writes(tables.size(),
                                           std::vector<Written>(size_t(writers_per_table)));
  std::atomic<int> rounds{0};
  std::vector<std::thread> load;
  for (size_t t = 0; t < tables.size(); ++t)
    for (int w = 0; w < writers_per_table; ++w)
      load.emplace_back(WriteLoad, &server, &tables[t], w, shared, &writes[t][size_t(w)], &rounds);
  // Kill while the load runs: after a number of rounds, so that a slow machine still crashes
  // the server in the middle of its writes rather than before them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rounds.load() < 60 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(server.CrashAndRestart());
  for (std::thread& th : load) th.join();
  EXPECT_GE(rounds.load(), 60) << "the load did not get going";

  // The restarted server opens every table; its check finds the indexes in key order, and
  // keys missing at most for the writes that were unfinished.
  auto c = server.Login();
  ASSERT_NE(c, nullptr);
  uint32_t area = 0;
  std::vector<std::string> checks;
  for (size_t t = 0; t < tables.size(); ++t) {
    SCOPED_TRACE(tables[t].name);
    const uint32_t id = OpenShared(*c, tables[t], ++area);
    ASSERT_NE(id, 0u);
    checks.push_back(OrderCheck(*c, id));
    EXPECT_EQ(checks.back().substr(0, 1), "+") << checks.back();
    EXPECT_EQ(c->Request("C;" + std::to_string(id) + ";").value_or(""), "++++");
  }
  for (size_t t = 0; t < tables.size(); ++t)
    VerifyTable(server.data(), tables[t], writes[t], checks[t]);
}

class CrashDuringWrites : public ::testing::TestWithParam<Mode> {};

TEST_P(CrashDuringWrites, IndexesAgreeAndAcknowledgedWritesSurvive) {
  CrashAndVerify(GetParam(), 2, true);
}

// An exclusive writer's appends are counted in the table's header before they are answered,
// not only when the table closes: after the kill every acknowledged record is still there.
TEST_P(CrashDuringWrites, ExclusiveOpensCountEveryAcknowledgedAppend) {
  CrashAndVerify(GetParam(), 1, false);
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashDuringWrites, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

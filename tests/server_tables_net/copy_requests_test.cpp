// The transition "{" and sort "q" requests against the real server, in the own-area mode and in
// the lending mode with SHARE_TABLES off and on: the copied and sorted tables read back record by
// record equal to what the runtime writes locally from another copy of the same fixture with the
// same transfer; a sort of big.dbf by two keys follows the fixture's own index order; the
// refusals; and the journal records and audit lines a copy leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/transfer.h"
#include "server/journal/journal.h"
#include "server/tables/tables_plugin.h"
#include "support/temp_dir.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

namespace rdd = runtime::rdd;

// The records of a DBF file as raw bytes (delete flag first), read straight from the file.
std::vector<std::string> FileRecords(const fs::path& file) {
  // Binary mode keeps the bytes as stored, since the offsets below count raw bytes and text mode
  // may translate line ends on some platforms.
  std::ifstream in(file, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  // A DBF header is at least 32 bytes, so a shorter or missing file gives no records instead of
  // reads past the end.
  if (b.size() < 32) return out;
  // The header holds the record count at offset 4, the header length at 8 and the record length at
  // 10, low byte first: bytes 0x32 0x00 at offset 10 make 50.
  const uint32_t n = Le32(b, 4);
  const size_t header = uint8_t(b[8]) | (uint8_t(b[9]) << 8);
  const size_t len = uint8_t(b[10]) | (uint8_t(b[11]) << 8);
  // A record is taken only if it lies wholly within the file. A header that promises more than was
  // written therefore yields fewer records, and the callers' size checks show it.
  for (uint32_t i = 0; i < n && header + (i + 1) * len <= b.size(); ++i)
    out.push_back(b.substr(header + i * len, len));
  return out;
}

// The target's structure, for the create request and the local run alike.
struct Field {
  const char* name;
  char type;
  int len, dec;
};
// One record takes 1 + 6 + 30 + 5 + 8 = 50 bytes, the delete flag included. The journal test
// spells this sum out, and the pairs in Part::Text and Local refer to this field order, so a
// change here must be carried to those places.
const std::vector<Field> kTarget = {{"CODE", 'C', 6, 0}, {"NAME", 'C', 30, 0}, {"QTY", 'N', 5, 0},
                                    {"BORN", 'D', 8, 0}};

// For "t1" and area 11 this gives "N;t1;;DBFCDX;0;;0;4;CODE;C;6;0;", the other three fields in the
// same form, then ";11;;dd.mm.yyyy;". The field count comes from kTarget, so the list and its
// count can't drift apart.
std::string CreateRequest(const std::string& file, int client_area) {
  std::string r = "N;" + file + ";;DBFCDX;0;;0;" + std::to_string(kTarget.size()) + ";";
  for (const Field& f : kTarget)
    r += std::string(f.name) + ";" + f.type + ";" + std::to_string(f.len) + ";" +
         std::to_string(f.dec) + ";";
  return r + ";" + std::to_string(client_area) + ";;dd.mm.yyyy;";
}

// The transfer part: FOR, WHILE, NEXT, RECORD, REST, the six switches (in their order), flags,
// the pairs CODE->CODE, NAME->NAME, QTY->QTY, BORN->BORN.
struct Part {
  // An empty text means no condition: it travels as an empty field, and Local then compiles no
  // block.
  std::string for_text, while_text;
  int next = 0, record = 0;
  // "T" or "F" as sent on the wire. Local turns them into bools by comparing with "T".
  std::string rest = "F", ignore_filter = "F", include_deleted = "F", last = "F", dups = "F",
              backward = "F", optimized = "F";
  int flags = 0;
  // A default Part gives ";;0;0;F;F;F;F;F;F;F;0;4;1,1;2,2;5,3;6,4;". The 4 is the number of pairs,
  // and each pair is source field, target field, counted from 1. Local has the same pairs counted
  // from 0, so the two lists must change together.
  std::string Text() const {
    return for_text + ";" + while_text + ";" + std::to_string(next) + ";" + std::to_string(record) +
           ";" + rest + ";" + ignore_filter + ";" + include_deleted + ";" + last + ";" + dups + ";" +
           backward + ";" + optimized + ";" + std::to_string(flags) + ";4;1,1;2,2;5,3;6,4;";
  }
};

// Each test starts its own server on copies of the fixtures. The server's result is read from its
// data directory and compared with the one Local makes in this process, so the expected records
// need no stored copy.
class CopyRequests : public ::testing::TestWithParam<Mode> {
 protected:
  static void SetUpTestSuite() { server::rilo_InstallTablesPlugins(); }
  void SetUp() override {
    ASSERT_TRUE(fs::is_directory(RILO_FIXTURE_DIR)) << "fixtures missing: " << RILO_FIXTURE_DIR;
    // A copy, because the additions below must not change the shared parameter. emplace leaves a
    // value the mode has already set.
    std::map<std::string, std::string> ini = GetParam().ini;
    ini.emplace("DATA_LOGFILE", "journal.log");
    ini.emplace("BACKUP_INFO", "0");  // a backup lock that waits only for the tables' locks
    server_ = std::make_unique<TableServer>(ini, std::vector<std::string>{"customers_cdx", "big"});
    ASSERT_TRUE(server_->running());
  }
  // Takes the area id out of an open or create answer: "+12;..." gives "12". A missing,
  // one-character or refusing answer gives "", which callers assert against before they build
  // requests with it.
  std::string Id(const std::optional<std::string>& answer) {
    if (!answer || answer->size() < 2 || (*answer)[0] != '+') return "";
    // The length is one less than the position of ';' because the leading '+' is dropped: in
    // "+12;" the ';' is at 3, so two characters are taken.
    return answer->substr(1, answer->find(';') - 1);
  }
  // The runtime's own copy of a fresh fixture copy with the same scope, start record and SET
  // DELETED: the records it writes.
  std::vector<std::string> Local(const Part& p, uint32_t start, bool deleted, const char* filter,
                                 const std::vector<rdd::SortItem>* items) {
    // The directory must outlive the return statement, which still reads dst.dbf from it. A fresh
    // copy for each call also keeps one case from changing the source of the next.
    test::TempDir dir;
    fs::copy_file(fs::path(RILO_FIXTURE_DIR) / "customers_cdx.dbf", dir.File("src.dbf"));
    fs::copy_file(fs::path(RILO_FIXTURE_DIR) / "customers_cdx.cdx", dir.File("src.cdx"));
    fs::copy_file(fs::path(RILO_FIXTURE_DIR) / "customers_cdx.fpt", dir.File("src.fpt"));
    rdd::CreateInfo ci;
    ci.file = dir.File("dst.dbf");
    for (const Field& f : kTarget)
      ci.fields.push_back({f.name, f.type, uint16_t(f.len), uint16_t(f.dec), 0});
    EXPECT_TRUE(rdd::CreateTable("DBFCDX", ci).ok());
    rdd::OpenInfo oi;
    oi.file = dir.File("src.dbf");
    auto src = rdd::OpenTable("DBFCDX", oi);
    oi.file = ci.file;
    auto dst = rdd::OpenTable("DBFCDX", oi);
    EXPECT_TRUE(src.ok() && dst.ok());
    // EXPECT does not stop the function, so this return keeps a failed open from being
    // dereferenced below.
    if (!src.ok() || !dst.ok()) return {};
    // No controlling order, so the source is walked by record number.
    EXPECT_TRUE((*src)->SetOrder(0).ok());
    if (filter) EXPECT_TRUE(rdd::SetFilterText(**src, filter, true).ok());
    // The setting belongs to the thread, not to the table. It has to be in place before the
    // transfer runs and is put back afterwards, or it would carry over into later cases.
    runtime::Thread().sets.Set(runtime::kSetDeleted, runtime::Value::Logical(deleted));
    rdd::TransferInfo info;
    info.source = src->get();
    info.dest = dst->get();
    // The pairs of Part::Text counted from 0: source field 5 to target field 3 on the wire is {4,
    // 2} here.
    info.items = {{0, 0}, {1, 1}, {4, 2}, {5, 3}};
    info.flags = static_cast<uint16_t>(p.flags);
    rdd::ScopeInfo& s = info.scope;
    auto focus = rdd::FocusOn(**src);
    if (!p.for_text.empty()) s.for_block = runtime::CompileBlock(p.for_text, runtime::CompileContext::kClient);
    if (!p.while_text.empty()) s.while_block = runtime::CompileBlock(p.while_text, runtime::CompileContext::kClient);
    s.next = p.next;
    s.record = static_cast<uint32_t>(p.record);
    s.rest = p.rest == "T";
    s.ignore_filter = p.ignore_filter == "T";
    s.include_deleted = p.include_deleted == "T";
    s.last = p.last == "T";
    s.ignore_duplicates = p.dups == "T";
    s.backward = p.backward == "T";
    s.optimized = p.optimized == "T";
    // Stands for the start record of the request. It comes after the filter and settings and right
    // before the run, since WHILE, NEXT and REST depend on the current record.
    EXPECT_TRUE((*src)->GoTo(start).ok());
    // A null pointer selects the plain copy. An empty list still goes through Sort, which is what
    // the "no items" case needs.
    EXPECT_TRUE((items ? rdd::Sort(info, *items) : rdd::Transfer(info)).ok());
    runtime::Thread().sets.Set(runtime::kSetDeleted, runtime::Value::Logical(false));
    // Both tables are closed before the file is read, so that FileRecords sees the finished file
    // and not one with writes outstanding.
    EXPECT_TRUE((*src)->Close().ok());
    EXPECT_TRUE((*dst)->Close().ok());
    return FileRecords(ci.file);
  }
  std::unique_ptr<TableServer> server_;
};

// One scope to be run twice, by the server and by Local. Start record, SET DELETED and filter
// stand outside Part because they are not in the text it produces.
struct CopyCase {
  const char* what;
  Part part;
  uint32_t start = 1;
  bool deleted = false;
  const char* filter = nullptr;  // the connection's filter on the source
};

std::vector<CopyCase> CopyCases() {
  std::vector<CopyCase> k;
  // The callback changes only the switches a case is about; the other members keep the defaults of
  // Part.
  auto add = [&](const char* what, auto set, uint32_t start = 1, bool deleted = false,
                 const char* filter = nullptr) {
    CopyCase c{what, {}, start, deleted, filter};
    set(c.part);
    k.push_back(c);
  };
  add("every record", [](Part&) {});
  add("FOR", [](Part& p) { p.for_text = "QTY > 50 .AND. ACTIVE"; });
  add("WHILE from the start record", [](Part& p) { p.while_text = "QTY < 90"; }, 20);
  // From record 30, seven records in natural order are 30 to 36.
  add("NEXT", [](Part& p) { p.next = 7; }, 30);
  add("RECORD", [](Part& p) { p.record = 42; });
  // Starting at 190 of 200 records leaves the last eleven, so a copy that ignored the start record
  // would show in the count.
  add("REST", [](Part& p) { p.rest = "T"; }, 190);
  // This case and the next differ only in INCLUDEDELETED, and so do the two filter cases after
  // them in IGNOREFILTER: each switch is tried against the setting it overrides.
  add("SET DELETED on", [](Part&) {}, 1, true);
  add("INCLUDEDELETED under SET DELETED", [](Part& p) { p.include_deleted = "T"; }, 1, true);
  add("the connection's filter", [](Part&) {}, 1, false, "QTY % 3 == 0");
  add("IGNOREFILTER", [](Part& p) { p.ignore_filter = "T"; }, 1, false, "QTY % 3 == 0");
  add("BACKWARD", [](Part& p) { p.backward = "T"; });
  add("LAST", [](Part& p) { p.last = "T"; });
  add("IGNOREDUPLICATES", [](Part& p) { p.dups = "T"; });
  add("OPTIMIZED", [](Part& p) { p.optimized = "T"; }, 1, true);
  add("RECALL", [](Part& p) { p.flags = rdd::kTransRecall; });
  return k;
}

// The source stays open through all cases, while every case gets a new target. The target is
// closed before its file is compared with the records from Local.
TEST_P(CopyRequests, TransitionWritesWhatTheRuntimeWritesLocally) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  const std::string src = Id(c->Request("O;customers_cdx;;TF;;;1;"));
  ASSERT_FALSE(src.empty());
  int n = 0;
  for (const CopyCase& k : CopyCases()) {
    SCOPED_TRACE(k.what);
    // File name and client area advance together: the first case makes "t1" in area 11, the second
    // "t2" in area 12.
    const std::string file = "t" + std::to_string(++n);
    const std::string tgt = Id(c->Request(CreateRequest(file, 10 + n)));
    ASSERT_FALSE(tgt.empty());
    if (k.filter) {
      ASSERT_EQ(*c->Request("i;" + src + ";F;" + k.filter), "++++");
    }
    // Start record and SET DELETED go ahead of the target id and the transfer part. A lost answer
    // becomes "(none)", so the next check fails with a readable text instead of dereferencing an
    // empty optional.
    const std::string answer = c->Request("{;" + src + ";" + std::to_string(k.start) + ";" +
                                          (k.deleted ? "T" : "F") + ";" + tgt + ";" + k.part.Text())
                                   .value_or("(none)");
    ASSERT_EQ(answer.rfind("++++;", 0), 0u) << answer;
    // The filter belongs to the shared source area. Left in place, it would also narrow the cases
    // that follow.
    if (k.filter) ASSERT_EQ(*c->Request("i;" + src + ";F;"), "++++");
    ASSERT_EQ(*c->Request("C;" + tgt + ";"), "++++");
    const auto want = Local(k.part, k.start, k.deleted, k.filter, nullptr);
    const auto got = FileRecords(server_->data() / (file + ".dbf"));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    // The answer carries the target's current record: the last one copied.
    if (!want.empty()) {
      const auto recs = RecordsFrom(answer, 5);
      ASSERT_EQ(recs.size(), 1u);
      // The target was empty, so the number of its last record equals the number of records
      // copied.
      EXPECT_EQ(recs[0].recno, want.size());
    }
  }
}

// Runs like the copy test, but with the sort items sent after the transfer part and handed to
// Local in their own form.
TEST_P(CopyRequests, SortWritesWhatTheRuntimeSortsLocally) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  const std::string src = Id(c->Request("O;customers_cdx;;TF;;;1;"));
  ASSERT_FALSE(src.empty());
  // The wire text starts with the number of items, then field and flags for each, with fields
  // counted from 1. The local list has the same flags with fields counted from 0: "1;2,3;" matches
  // {{1, 3}}.
  struct SortCase {
    const char* what;
    std::string items;
    std::vector<rdd::SortItem> local;
    Part part;
  } cases[] = {
      {"by NAME without case", "1;2,3;", {{1, 3}}, {}},
      {"by BORN descending, then CODE", "2;6,4;1,1;", {{5, 4}, {0, 1}}, {}},
      {"by QTY, numbers, with FOR", "1;5,33;", {{4, 33}}, {}},
      {"no items", "", {}, {}},
  };
  // Set before the loop, so that the request and the local run both take the condition from the
  // same Part.
  cases[2].part.for_text = "ACTIVE";
  int n = 0;
  for (const SortCase& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string file = "s" + std::to_string(++n);
    const std::string tgt = Id(c->Request(CreateRequest(file, 10 + n)));
    ASSERT_FALSE(tgt.empty());
    // The whole answer is compared, since a sort returns a bare "++++" where the transition
    // appends a record.
    EXPECT_EQ(*c->Request("q;" + src + ";1;F;" + tgt + ";" + k.part.Text() + k.items), "++++");
    ASSERT_EQ(*c->Request("C;" + tgt + ";"), "++++");
    const auto want = Local(k.part, 1, false, nullptr, &k.local);
    const auto got = FileRecords(server_->data() / (file + ".dbf"));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

// Expects an order worked out from the fixture's index tags and not from the runtime's own sort,
// so a mistake shared by the server and the local sort would still show.
TEST_P(CopyRequests, SortOfBigByTwoKeysFollowsTheFixtureIndexes) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  const std::string src = Id(c->Request("O;big;;TF;;;1;"));
  ASSERT_FALSE(src.empty());
  // Both targets have the four fields ID, NAME, D and AMT, because whole raw records are put into
  // them without a field mapping.
  const std::string tgt =
      Id(c->Request("N;sorted;;DBFCDX;0;;0;4;ID;N;6;0;NAME;C;10;0;D;D;8;0;AMT;N;9;2;;2;;dd.mm.yyyy;"));
  ASSERT_FALSE(tgt.empty());
  const std::string tgt1 =
      Id(c->Request("N;byname;;DBFCDX;0;;0;4;ID;N;6;0;NAME;C;10;0;D;D;8;0;AMT;N;9;2;;3;;dd.mm.yyyy;"));
  ASSERT_FALSE(tgt1.empty());
  // Raw records (MATCH|PUTREC), no pairs. NAME without case (the NAME tag's UPPER(NAME)) alone,
  // and then AMT descending (the AMT tag) as the second key.
  const std::string raw = ";;0;0;F;F;F;F;F;F;F;3;0;";
  // The one-key sort is checked by itself first: it shows whether equal names keep their source
  // order, which a second key would hide.
  EXPECT_EQ(*c->Request("q;" + src + ";1;F;" + tgt1 + ";" + raw + "1;2,3;"), "++++");
  EXPECT_EQ(*c->Request("q;" + src + ";1;F;" + tgt + ";" + raw + "2;2,3;4,4;"), "++++");
  ASSERT_EQ(*c->Request("C;" + tgt + ";"), "++++");
  ASSERT_EQ(*c->Request("C;" + tgt1 + ";"), "++++");
  const auto sorted = FileRecords(server_->data() / "sorted.dbf");
  const auto by_name = FileRecords(server_->data() / "byname.dbf");
  ASSERT_EQ(sorted.size(), 20000u);
  ASSERT_EQ(by_name.size(), 20000u);
  // The expected order from the fixture's own tags: walk NAME; within each run of equal names
  // the records in the AMT tag's order (descending amounts, ties by record number).
  rdd::OpenInfo oi;
  // This opens the fixture itself and not a copy, hence read-only.
  oi.file = (fs::path(RILO_FIXTURE_DIR) / "big.dbf").string();
  oi.read_only = true;
  auto big = rdd::OpenTable("DBFCDX", oi);
  ASSERT_TRUE(big.ok());
  rdd::WorkArea& a = **big;
  // Indexed by record number, which starts at 1, so 20000 records need 20001 places and place 0
  // stays unused.
  std::vector<uint32_t> amt_rank(20001);
  ASSERT_TRUE(a.SetOrder(a.FindOrder("AMT")).ok());
  ASSERT_TRUE(a.GoTop().ok());
  for (uint32_t i = 0; !a.Eof(); ++i) {
    // The rank is the position in the AMT walk. Ranks are distinct, so comparing them settles ties
    // between equal amounts as well.
    amt_rank[a.RecNo()] = i;
    ASSERT_TRUE(a.Skip(1).ok());
  }
  ASSERT_TRUE(a.SetOrder(a.FindOrder("NAME")).ok());
  ASSERT_TRUE(a.GoTop().ok());
  std::vector<std::pair<std::string, uint32_t>> walk;
  runtime::Value v;
  while (!a.Eof()) {
    // Field 1 counted from 0 is NAME.
    ASSERT_TRUE(a.GetValue(1, &v).ok());
    std::string up(v.Str());
    // Names that differ only in case must fall into the same run, as they do under the sort
    // without case. The cast to unsigned char is required because toupper is undefined for
    // negative values other than EOF.
    for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    walk.push_back({up, a.RecNo()});
    ASSERT_TRUE(a.Skip(1).ok());
  }
  ASSERT_EQ(walk.size(), 20000u);
  // The raw record of record number r stands at index r - 1, which is why the comparisons below
  // subtract one.
  const auto source = FileRecords(oi.file);
  // One key: equal names keep the NAME tag's order (by record number), as a stable sort does.
  size_t name_mismatches = 0;
  // Mismatches are counted, so a wrong order gives one failure with a number instead of thousands.
  // The size checks above keep the indexes within range.
  for (size_t i = 0; i < walk.size(); ++i)
    if (by_name[i] != source[walk[i].second - 1]) ++name_mismatches;
  EXPECT_EQ(name_mismatches, 0u);
  // Each round handles one run of equal names, [i, j). If the first three names are equal, j stops
  // at 3, those three are reordered and the next run starts there.
  for (size_t i = 0; i < walk.size();) {
    size_t j = i;
    while (j < walk.size() && walk[j].first == walk[i].first) ++j;
    // Within a run the lower AMT rank goes first: records 4 and 9 with ranks 120 and 35 end up as
    // 9, 4. Runs are never mixed, so NAME stays the first key.
    std::stable_sort(walk.begin() + i, walk.begin() + j,
                     [&](const auto& x, const auto& y) { return amt_rank[x.second] < amt_rank[y.second]; });
    i = j;
  }
  size_t mismatches = 0;
  for (size_t i = 0; i < walk.size(); ++i)
    if (sorted[i] != source[walk[i].second - 1]) ++mismatches;
  EXPECT_EQ(mismatches, 0u);
  EXPECT_TRUE(a.Close().ok());
}

// The refused requests use one connection and one target, so the count at the end covers them all,
// and the final copy shows that the connection still answers in step.
TEST_P(CopyRequests, Refusals) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  const std::string src = Id(c->Request("O;customers_cdx;;TF;;;1;"));
  // A second alias on the same file. This open may be refused, so the check that uses it runs only
  // if an id came back.
  const std::string again = Id(c->Request("O;customers_cdx;SECOND;TF;;;2;"));
  const std::string tgt = Id(c->Request(CreateRequest("r1", 3)));
  ASSERT_FALSE(src.empty());
  ASSERT_FALSE(tgt.empty());
  const std::string part = Part{}.Text();
  EXPECT_EQ(*c->Request("{;" + src + ";1;F;"), "-002") << "no target field";
  EXPECT_EQ(*c->Request("{;" + src + ";1;F;9999;" + part), "-002") << "no such area";
  EXPECT_EQ(*c->Request("{;" + src + ";1;F;" + src + ";" + part), "-004") << "into itself";
  if (!again.empty()) {
    EXPECT_EQ(*c->Request("{;" + src + ";1;F;" + again + ";" + part), "-004")
        << "into the same file through another alias";
  }
  // The pair names target field 9, but the target has four fields.
  EXPECT_EQ(*c->Request("{;" + src + ";1;F;" + tgt + ";;;0;0;F;F;F;F;F;F;F;0;1;1,9;"), "-002")
      << "a pair outside the target";
  EXPECT_EQ(*c->Request("q;" + src + ";1;F;" + tgt + ";" + part + "1;99,1;"), "-002")
      << "a sort item outside the source";
  // The default part begins with the ';' that ends its empty FOR text. The condition here brings
  // its own ';', so that first one is cut off; otherwise every later field would move by one
  // place.
  const std::string bad = *c->Request("{;" + src + ";1;F;" + tgt + ";NOSUCHFIELD > 1;" + part.substr(1));
  EXPECT_EQ(bad.rfind("-004", 0), 0u) << bad;
  // The target's record count is still zero, so no refusal came after a partial copy.
  EXPECT_EQ(*c->Request("y;" + tgt + ";"), "+0;") << "nothing was copied by the refusals";
  // The connection goes on.
  EXPECT_EQ(c->Request("{;" + src + ";1;F;" + tgt + ";" + part).value_or("").rfind("++++;", 0), 0u);
}

// Every record of the journal file.
struct Record {
  // Owns its strings, so it stays valid after the decode buffer it was filled from is gone.
  char action = 0;
  std::string table, second_table, data;
};
// Reads the file as it stands at the time of the call, so a test can compare the journal before
// and after its requests.
std::vector<Record> Journal(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A view into bytes, which therefore has to stay alive and unchanged until the loop ends.
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::vector<Record> out;
  server::ACTIONSTRU r;
  // The decoder returns how many bytes the record took, and the view moves on by that much. Zero
  // ends the loop.
  while (size_t n = server::rilo_ActionDecode(rest, &r)) {
    out.push_back({r.cAction, std::string(r.szTable), std::string(r.szSecondTable),
                   std::string(reinterpret_cast<const char*>(r.data.data()), r.data.size())});
    rest = rest.subspan(n);
  }
  return out;
}

std::string Logs(const fs::path& dir) {
  std::string all;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    all += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return all;
}

TEST_P(CopyRequests, JournalRecordsAndAuditLines) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  // Switches the audit trail on before the tables are opened. The matching request with F further
  // down returns the lines gathered.
  ASSERT_EQ(*c->Request("A;action;A;T;"), "++++");
  const std::string src = Id(c->Request("O;customers_cdx;;TF;;;1;"));
  const std::string tgt = Id(c->Request(CreateRequest("j1", 2)));
  const std::string mem = Id(c->Request(
      "N;mem:jm;;DBFCDX;0;;0;4;CODE;C;6;0;NAME;C;30;0;QTY;N;5;0;BORN;D;8;0;;3;;dd.mm.yyyy;"));
  ASSERT_FALSE(src.empty());
  ASSERT_FALSE(tgt.empty());
  ASSERT_FALSE(mem.empty());
  // Opening and creating may have written records already, so the checks below count from here.
  const size_t before = Journal(server_->data() / "journal.log").size();
  Part plain;
  plain.next = 5;
  // Kept apart from the command and source id because the journal is expected to store exactly
  // this part of the request.
  const std::string text = "7;F;" + tgt + ";" + plain.Text();
  ASSERT_EQ(c->Request("{;" + src + ";" + text).value_or("").rfind("++++;", 0), 0u);
  Part with_for;
  with_for.for_text = "QTY > 90";
  ASSERT_EQ(*c->Request("q;" + src + ";1;F;" + tgt + ";" + with_for.Text() + "1;5,1;"), "++++");
  ASSERT_EQ(c->Request("{;" + src + ";1;F;" + mem + ";" + plain.Text()).value_or("").rfind("++++;", 0), 0u);
  const auto records = Journal(server_->data() / "journal.log");
  ASSERT_EQ(records.size(), before + 2) << "the copy into \"mem:\" writes nothing";
  const Record& t = records[before];
  EXPECT_EQ(t.action, 'T');
  EXPECT_EQ(t.table, "customers_cdx.dbf");
  EXPECT_EQ(t.second_table, "j1.dbf");
  std::string nul_text = text;
  // Replaces the first three ';' with NUL: "7;F;12;;;5;" becomes 7, F and 12, each followed by
  // NUL, and then ";;5;". Each search can start at the previous position because the ';' there has
  // already been overwritten.
  for (int i = 0, pos = 0; i < 3; ++i) nul_text[pos = static_cast<int>(nul_text.find(';', pos))] = '\0';
  EXPECT_EQ(t.data, nul_text) << "the request from the start record, first separators NUL";
  const Record& u = records[before + 1];
  EXPECT_EQ(u.action, 'U') << "a FOR condition needs the target's image";
  EXPECT_EQ(u.table, "j1.dbf");
  // The data is the record count in digits, a ';' and then the raw records.
  const size_t semi = u.data.find(';');
  ASSERT_NE(semi, std::string::npos);
  const uint32_t count = static_cast<uint32_t>(std::stoul(u.data.substr(0, semi)));
  // The first copy already put five records into the target, so its image after the sort has to
  // hold more.
  EXPECT_GT(count, 5u);
  // Each record is 50 bytes with its delete flag: a count of 12 would give 3 bytes for "12;" and
  // 600 for the records, 603 in all.
  EXPECT_EQ(u.data.size(), semi + 1 + count * (1 + 6 + 30 + 5 + 8)) << "count, raw records, no memo";
  const std::string trail = c->Request("A;action;A;F;").value_or("");
  EXPECT_NE(trail.find("AUDIT TRANS  customers_cdx.dbf INTO   j1.dbf"), std::string::npos) << trail;
  size_t lines = 0;
  // Each search resumes one character past the last hit, so no line is counted twice.
  for (size_t p = trail.find("AUDIT TRANS"); p != std::string::npos; p = trail.find("AUDIT TRANS", p + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << "one line per copy into a table on disk";
}

TEST_P(CopyRequests, AnotherConnectionsBackupLockRefusesTheCopy) {
  auto owner = server_->Login();
  auto c = server_->Login();
  ASSERT_TRUE(owner && c);
  // The target is made and closed first: the backup lock waits for the tables to be free of
  // locks, and a freshly created table is still held by its creator.
  const std::string made = Id(owner->Request(CreateRequest("b1", 2)));
  ASSERT_FALSE(made.empty());
  ASSERT_EQ(*owner->Request("C;" + made + ";"), "++++");
  const std::string src = Id(c->Request("O;customers_cdx;;TF;;;1;"));
  // Opened before the lock is taken, so the refusal below comes from the copy itself and not from
  // an open.
  const std::string tgt = Id(c->Request("O;b1;;TF;;;2;"));
  ASSERT_FALSE(src.empty());
  ASSERT_FALSE(tgt.empty());
  ASSERT_EQ(owner->Request("A;lockl;T;1;").value_or(""), "++++");
  // The source and target ids belong to c while the lock belongs to owner, so it is the other
  // connection's lock that is tested.
  EXPECT_EQ(*c->Request("{;" + src + ";1;F;" + tgt + ";" + Part{}.Text()), "-004:40-1024-0-4");
  ASSERT_EQ(owner->Request("A;lockl;F;1;").value_or(""), "++++");
  // The count is asked after the lock is released, and shows that the refused copy left the target
  // empty.
  EXPECT_EQ(*c->Request("y;" + tgt + ";"), "+0;");
}

// Runs every test once per mode. The mode's name becomes part of the test name, so it must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Modes, CopyRequests, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

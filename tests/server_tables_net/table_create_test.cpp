// The create request against the real server, in the own-area mode and in the lending mode with
// SHARE_TABLES off and on: tables of every field type in each driver, read back by the runtime
// and by an independent reader (python3-dbfread); memo settings; temporary tables; "mem:"
// tables shared by two connections; refusals.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/nsx/nsx_format.h"
#include "runtime/rdd/ntx/ntx_order.h"
#include "server/journal/journal.h"
#include "support/fixture_json.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

namespace rdd = runtime::rdd;

// One field as the request asks for it and as the table must hold it.
struct FieldCase {
  const char* name;
  char type;
  int len, dec;
  // These differ from the requested values for two types in the list below: "Y" is stored as "I"
  // and "T" as "@". Cases meant to be refused put zeros here, since no table is read back for
  // them.
  char stored_type;
  int stored_len, stored_dec;
};

// Every field type the create request takes, with what the DBF header stores for it.
const std::vector<FieldCase>& AllTypes() {
  // The order counts: the read-back test compares field i of the opened table with entry i of this
  // list. Being static, the list outlives the call, so the returned reference stays valid.
  static const std::vector<FieldCase> k = {
      {"NAME", 'C', 12, 0, 'C', 12, 0},    {"LONGTEXT", 'C', 300, 0, 'C', 300, 0},
      {"AMOUNT", 'N', 10, 2, 'N', 10, 2},  {"RATE", 'F', 8, 3, 'F', 8, 3},
      {"BORN", 'D', 8, 0, 'D', 8, 0},      {"OK", 'L', 1, 0, 'L', 1, 0},
      {"NOTES", 'M', 10, 0, 'M', 10, 0},   {"CNT", 'I', 4, 0, 'I', 4, 0},
      {"SMALL", 'I', 2, 0, 'I', 2, 0},     {"DBL", 'B', 8, 0, 'B', 8, 0},
      {"PRICE", 'Y', 8, 4, 'I', 8, 4},     {"STAMP", '@', 8, 0, '@', 8, 0},
      {"WHEN", 'T', 8, 0, '@', 8, 0},      {"SEQ", '+', 4, 0, '+', 4, 0},
      {"MODIFIED", '=', 8, 0, '=', 8, 0},  {"ROWVER", '^', 8, 0, '^', 8, 0},
      {"VARTEXT", 'Q', 20, 0, 'Q', 20, 0}, {"PICTURE", 'P', 10, 0, 'P', 10, 0},
  };
  return k;
}

// The count comes first, then four items per field, each closed by ";". One field NAME, C, 10, 0
// gives "1;NAME;C;10;0;".
std::string FieldList(const std::vector<FieldCase>& fields) {
  std::string s = std::to_string(fields.size()) + ";";
  for (const auto& f : fields)
    s += std::string(f.name) + ";" + f.type + ";" + std::to_string(f.len) + ";" +
         std::to_string(f.dec) + ";";
  return s;
}

// "N;" name;alias;driver;memo type;memo ext;block size;fields ";" area;codepage;date format;
struct CreateArgs {
  // The defaults make a valid one-field request once a name is set, so a test states just what it
  // varies. With the name "x" the request is "N;x;;DBFCDX;0;;0;1;NAME;C;10;0;;1;;dd.mm.yyyy;".
  std::string name, alias, driver = "DBFCDX";
  int memo_type = 0;
  std::string memo_ext;
  int block = 0;
  std::vector<FieldCase> fields = {{"NAME", 'C', 10, 0, 'C', 10, 0}};
  // The area number is the client's choice. A test that keeps several tables open on one
  // connection gives each its own number.
  uint32_t area = 1;
  std::string codepage, date_format = "dd.mm.yyyy";
  bool temporary = false;
};

// The field list already ends in ";", so the ";" added after it leaves one empty item between the
// last field and the area number.
std::string CreateRequest(const CreateArgs& a) {
  std::string s = "N;" + a.name + ";" + a.alias + ";" + a.driver + ";" +
                  std::to_string(a.memo_type) + ";" + a.memo_ext + ";" + std::to_string(a.block) +
                  ";" + FieldList(a.fields) + ";" + std::to_string(a.area) + ";" + a.codepage +
                  ";" + a.date_format + ";";
  // The flag is an optional last item: a request for a lasting table simply ends after the date
  // format.
  if (a.temporary) s += "T;";
  return s;
}

// The create answer: area id, the driver flag, six table-information fields and the last
// update, then one encoded record.
struct CreateAnswer {
  // True when the answer began with "+" and exactly one record could be decoded after the head.
  // Tests check it before they use the other members.
  bool ok = false;
  uint32_t area_id = 0;
  // Eight items in wire order: [0] is the driver flag, [1] to [6] the table information, [7] the
  // last update. The tests read [0], and [2] for the memo extension.
  std::vector<std::string> head;
  std::vector<WireRecord> record;
};

// Reads the text fields from left to right with one moving position, then hands the rest to the
// record decoder, because record bytes may themselves hold ";".
CreateAnswer ParseCreate(const std::string& a) {
  CreateAnswer o;
  // A refusal returns with ok false and everything else at its default. The caller keeps the raw
  // answer if it wants to show the reason.
  if (a.empty() || a[0] != '+') return o;
  size_t p = 1;
  // Returns the text up to the next ";" and moves p past it. In "+12;0;" the first call gives "12"
  // and leaves p at the "0". Without a further ";" it takes the whole rest.
  auto next = [&] {
    size_t e = a.find(';', p);
    if (e == std::string::npos) e = a.size();
    std::string f = a.substr(p, e - p);
    p = e + 1;
    return f;
  };
  o.area_id = static_cast<uint32_t>(std::stoul(next()));
  for (int i = 0; i < 8; ++i) o.head.push_back(next());
  // After the area id and eight head items p stands just behind the ninth ";", where the encoded
  // record begins.
  o.record = RecordsFrom(a, p);
  o.ok = o.record.size() == 1;
  return o;
}

// The tests that open tables directly through rdd::OpenTable call this first. The static flag
// keeps the registration to one run per process, although each test body runs once for every mode.
void RegisterDrivers() {
  static bool done = false;
  if (done) return;
  done = true;
  rdd::dbf::RegisterDbfDrivers();
  runtime::ntx::RegisterNtxFormat();
  runtime::cdx::RegisterCdxFormat();
  runtime::nsx::RegisterNsxFormat();
}

// The structure python3-dbfread reads from a table: name, type, length, decimals per field.
std::vector<std::vector<std::string>> ReadWithDbfread(const std::string& file,
                                                      const std::string& scratch) {
  // The script goes into the caller's scratch directory and prints one line per field. Each value,
  // the last one too, is closed by ";", which is what the splitting loop below relies on.
  const std::string script = scratch + "/fields.py";
  FILE* f = std::fopen(script.c_str(), "w");
  if (!f) return {};
  std::fputs(
      "import sys\nfrom dbfread import DBF\n"
      "t = DBF(sys.argv[1], load=False, ignore_missing_memofile=True)\n"
      "for f in t.fields:\n    print('%s;%s;%d;%d;' % (f.name, f.type, f.length, "
      "f.decimal_count))\n",
      f);
  std::fclose(f);
  // Error output is merged into the normal output, so a Python failure shows up as rows that do
  // not fit and makes the caller's size checks fail instead of passing unnoticed.
  const std::string cmd = "/usr/bin/python3 " + script + " '" + file + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::vector<std::vector<std::string>> rows;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::vector<std::string> row;
    std::string s(line);
    size_t start = 0, end;
    // "NAME;C;12;0;" splits into four values, and the line break after the last ";" is dropped. A
    // line without any ";" yields an empty row.
    while ((end = s.find(';', start)) != std::string::npos) {
      row.push_back(s.substr(start, end - start));
      start = end + 1;
    }
    rows.push_back(row);
  }
  pclose(p);
  return rows;
}

// The path check comes first, so the shell is started only when the interpreter exists. The import
// then has to succeed for an exit status of 0.
bool HaveDbfread() {
  return std::filesystem::exists("/usr/bin/python3") &&
         std::system("/usr/bin/python3 -c 'import dbfread' 2>/dev/null") == 0;
}

class TableCreate : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override { Start({}); }
  // Tests that need other settings or fixture tables call this again, which replaces the server
  // that SetUp started. Connections must be made after that call.
  void Start(std::map<std::string, std::string> extra,
             const std::vector<std::string>& tables = {}) {
    // The old server is destroyed before the new one is built. Assigning the new pointer alone
    // would construct the second server while the first still runs.
    server_.reset();
    std::map<std::string, std::string> ini = GetParam().ini;
    // An extra setting replaces one of the same name from the mode's own settings; the others
    // stay, so the test still runs in its mode.
    for (auto& [k, v] : extra) ini[k] = v;
    server_ = std::make_unique<TableServer>(ini, tables);
    ASSERT_TRUE(server_->running());
  }
  bool OwnMode() const { return OwnAreas(GetParam()); }
  std::string Ask(client::Connection& c, const std::string& req) {
    // The substitute text starts with neither "+" nor "-", so a lost answer fails comparisons for
    // success as well as those for a refusal.
    return c.Request(req).value_or("<no answer>");
  }
  // The raw answer is handed out so that a failed assertion can print what the server said, which
  // the parsed form no longer holds.
  CreateAnswer Create(client::Connection& c, const CreateArgs& a, std::string* raw = nullptr) {
    std::string answer = Ask(c, CreateRequest(a));
    if (raw) *raw = answer;
    return ParseCreate(answer);
  }
  std::string Close(client::Connection& c, uint32_t id) {
    return Ask(c, "C;" + std::to_string(id) + ";");
  }
  std::unique_ptr<TableServer> server_;
};

TEST_P(TableCreate, EveryFieldTypeInEveryDriverReadsBackLocallyAndWithDbfread) {
  RegisterDrivers();
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  const bool dbfread = HaveDbfread();
  // Counts on across the drivers. A full round takes three numbers: for the create, for the reopen
  // and for the reduced table that dbfread reads.
  uint32_t area = 1;
  for (const char* driver : {"DBFNTX", "DBFCDX", "SIXCDX", "DBFNSX"}) {
    SCOPED_TRACE(driver);
    CreateArgs a;
    a.name = std::string("all_") + driver;
    a.driver = driver;
    a.fields = AllTypes();
    a.area = area++;
    std::string raw;
    CreateAnswer o = Create(*c, a, &raw);
    ASSERT_TRUE(o.ok) << raw;
    // Of the four drivers, DBFNTX alone answers "1" as its driver flag.
    EXPECT_EQ(o.head[0], std::string(driver) == "DBFNTX" ? "1" : "0");
    EXPECT_EQ(o.record[0].reccount, 0u);
    EXPECT_NE(o.record[0].flags & 0x02, 0) << "an empty table answers its phantom record at EOF";
    // The create made it the current area: navigation works on it.
    EXPECT_EQ(Ask(*c, "y;" + std::to_string(o.area_id) + ";").substr(0, 1), "+");
    // The table has to be closed before the local open below, because a table opened by its create
    // is not shared with others.
    ASSERT_EQ(Close(*c, o.area_id), "++++");

    const std::string file = (server_->data() / (a.name + ".dbf")).string();
    ASSERT_TRUE(std::filesystem::exists(file));
    const std::string memo_ext = std::string(driver) == "DBFNTX"   ? ".dbt"
                                 : std::string(driver) == "DBFNSX" ? ".smt"
                                                                   : ".fpt";
    EXPECT_TRUE(std::filesystem::exists(server_->data() / (a.name + memo_ext)));

    rdd::OpenInfo oi;
    oi.file = file;
    // Shared and read-only, so this open neither claims the table from the server nor changes it
    // before the server opens it again.
    oi.shared = true;
    oi.read_only = true;
    auto local = rdd::OpenTable(driver, oi);
    ASSERT_TRUE(local.ok());
    ASSERT_EQ((*local)->FieldCount(), AllTypes().size());
    // Compared by position, which checks the order of the fields as well as their stored form.
    for (uint16_t i = 0; i < (*local)->FieldCount(); ++i) {
      const FieldCase& want = AllTypes()[i];
      const rdd::FieldSpec& got = (*local)->Field(i);
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.type, want.stored_type) << want.name;
      EXPECT_EQ(got.len, want.stored_len) << want.name;
      EXPECT_EQ(got.dec, want.stored_dec) << want.name;
    }
    ASSERT_TRUE((*local)->Close().ok());

    // The open answer of the same table lists the same structure.
    auto open = Ask(*c, "O;" + a.name + ";;TF;;" + driver + ";" + std::to_string(area++) + ";");
    ASSERT_EQ(open.substr(0, 1), "+") << open;
    for (const auto& f : AllTypes()) {
      const std::string entry = std::string(f.name) + ";" + f.stored_type + ";" +
                                std::to_string(f.stored_len) + ";" + std::to_string(f.stored_dec) +
                                ";";
      // This looks for the entry anywhere in the answer, so it proves presence and not order; the
      // loop over the local table has covered the order.
      EXPECT_NE(open.find(entry), std::string::npos) << entry;
    }
    ASSERT_EQ(Ask(*c, "L;"), "++++");

    if (!dbfread) continue;
    // dbfread knows fewer types ("=", "^" and "Q" not) and integer fields of 4 bytes only: its
    // table leaves the others out.
    CreateArgs r = a;
    r.name = std::string("rd_") + driver;
    // The copy keeps driver and settings and gets a shorter list. The filter works on the stored
    // type: PRICE, asked for as "Y", is stored as an "I" of 8 bytes and drops out together with
    // SMALL, MODIFIED, ROWVER and VARTEXT. 13 of the 18 fields remain.
    r.fields.clear();
    for (const auto& f : AllTypes())
      if (std::string_view("CDFILMNTYBP@+").find(f.stored_type) != std::string_view::npos &&
          (f.stored_type != 'I' || f.stored_len == 4))
        r.fields.push_back(f);
    r.area = area++;
    o = Create(*c, r, &raw);
    ASSERT_TRUE(o.ok) << raw;
    ASSERT_EQ(Close(*c, o.area_id), "++++");
    auto rows =
        ReadWithDbfread((server_->data() / (r.name + ".dbf")).string(), server_->dir().string());
    ASSERT_EQ(rows.size(), r.fields.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const FieldCase& want = r.fields[i];
      // Checked before the values are indexed: a line of error text would not split into four.
      ASSERT_EQ(rows[i].size(), 4u);
      EXPECT_EQ(rows[i][0], want.name);
      EXPECT_EQ(rows[i][1], std::string(1, want.stored_type));
      // A character field longer than 255 keeps the high byte of its length in the decimals
      // byte, which dbfread reports as decimals.
      if (want.stored_type == 'C' && want.stored_len > 255) {
        // For LONGTEXT the two bytes are 44 and 1: 44 + 256 * 1 = 300.
        EXPECT_EQ(std::stoi(rows[i][2]) + 256 * std::stoi(rows[i][3]), want.stored_len);
      } else {
        EXPECT_EQ(std::stoi(rows[i][2]), want.stored_len) << want.name;
        EXPECT_EQ(std::stoi(rows[i][3]), want.stored_dec) << want.name;
      }
    }
  }
  // Placed after the loop, so the checks without dbfread have run for every driver first. A
  // machine without the reader gets a failure, not a silent pass.
  if (!dbfread) GTEST_FAIL() << "python3-dbfread is not installed: only the runtime read back";
}

TEST_P(TableCreate, MemoTypeAndBlockSizeOfTheRequestReplaceTheDriverDefaults) {
  RegisterDrivers();
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  struct Row {
    const char* driver;
    int memo_type;
    int block;
    const char* ext;
  };
  uint32_t area = 1;
  // Memo type 1 gives DBFCDX a ".dbt" file and type 2 gives DBFNTX an ".fpt" file, each the
  // other's usual form. Type 0 leaves the driver's choice, here with its own block size of 256.
  for (const Row& row : {Row{"DBFCDX", 1, 0, ".dbt"}, Row{"DBFNTX", 2, 128, ".fpt"},
                         Row{"DBFCDX", 0, 256, ".fpt"}}) {
    SCOPED_TRACE(std::string(row.driver) + row.ext);
    CreateArgs a;
    a.name = "memo" + std::to_string(area);
    a.driver = row.driver;
    a.memo_type = row.memo_type;
    a.block = row.block;
    a.fields = {{"NOTES", 'M', 10, 0, 'M', 10, 0}};
    a.area = area++;
    std::string raw;
    CreateAnswer o = Create(*c, a, &raw);
    ASSERT_TRUE(o.ok) << raw;
    EXPECT_EQ(o.head[2], row.ext) << "the table information names the memo file's extension";
    ASSERT_EQ(Close(*c, o.area_id), "++++");
    ASSERT_TRUE(std::filesystem::exists(server_->data() / (a.name + row.ext)));
    // The memo extension is not passed to this open, so the driver has to find the right memo file
    // from the table itself.
    rdd::OpenInfo oi;
    oi.file = (server_->data() / (a.name + ".dbf")).string();
    auto local = rdd::OpenTable(row.driver, oi);
    ASSERT_TRUE(local.ok());
    // A block size of 0 in the request leaves the choice to the driver, so there is no fixed value
    // to compare with.
    if (row.block) EXPECT_EQ((*local)->Info().memo_block_size, static_cast<uint32_t>(row.block));
    ASSERT_TRUE((*local)->Close().ok());
  }
  // Another memo extension names the memo file of this create (and of the open in it); the
  // table does not record it, so a later open finds the memo only when it asks for it through
  // RDDI_MEMOEXT, as with the established drivers.
  CreateArgs a;
  a.name = "memoext";
  a.memo_ext = ".xyz";
  a.fields = {{"NOTES", 'M', 10, 0, 'M', 10, 0}};
  a.area = area++;
  CreateAnswer made = Create(*c, a);
  ASSERT_TRUE(made.ok);
  EXPECT_EQ(made.head[2], ".xyz");
  ASSERT_EQ(Close(*c, made.area_id), "++++");
  EXPECT_TRUE(std::filesystem::exists(server_->data() / "memoext.xyz"));
  EXPECT_FALSE(std::filesystem::exists(server_->data() / "memoext.fpt"));
  const std::string reopen = "O;memoext;;TF;;DBFCDX;" + std::to_string(area++) + ";";
  EXPECT_EQ(Ask(*c, reopen).substr(0, 1), "-") << "the memo file of the default extension is missing";
  // The request sets the new extension and answers the one in force before, hence "+.fpt". The
  // same open that was just refused then succeeds.
  EXPECT_EQ(Ask(*c, "Y;DBFCDX;6;.xyz;"), "+.fpt");
  const std::string opened = Ask(*c, "O;memoext;;TF;;DBFCDX;" + std::to_string(area++) + ";");
  ASSERT_EQ(opened.substr(0, 1), "+") << opened;
  ASSERT_EQ(Ask(*c, "L;"), "++++");
  // Puts the default back for the rest of the connection; the answer ".xyz" confirms that the
  // earlier setting was in force until now.
  EXPECT_EQ(Ask(*c, "Y;DBFCDX;6;.fpt;"), "+.xyz");
  // Our own runtime names it in the open.
  rdd::OpenInfo oi;
  oi.file = (server_->data() / "memoext.dbf").string();
  oi.memo_ext = ".xyz";
  auto local = rdd::OpenTable("DBFCDX", oi);
  ASSERT_TRUE(local.ok());
  EXPECT_EQ((*local)->Info().memo_ext, ".xyz");
  ASSERT_TRUE((*local)->Close().ok());
  // An extension that would lead the memo file into another directory is refused.
  a.name = "memoext2";
  a.memo_ext = "./../memo";
  // Appended to the table name, this extension would form a path with a ".." step. The refusal
  // comes before the table file is written, as the next check shows.
  EXPECT_EQ(Ask(*c, CreateRequest(a)), "-002");
  EXPECT_FALSE(std::filesystem::exists(server_->data() / "memoext2.dbf"));
  // An ordinary extension in upper case is accepted, so the refusal above was about the path and
  // not about naming an extension. The area number is free again since "memoext" was closed.
  a.memo_ext = ".FPT";
  EXPECT_TRUE(Create(*c, a).ok);
}

TEST_P(TableCreate, TemporaryTablesVanishWhenClosed) {
  // The server's temporary directory: a directory of this test, handed down through TMPDIR.
  char tmpl[] = "/tmp/rilo-create-tmp-XXXXXX";
  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array and is copied to a string afterwards.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the text that getenv returned. Later the pointer is
  // just tested for null, to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  // The server from SetUp was started with the old environment, so a new one is needed to pick up
  // the directory. Once it runs, the test's own environment is put back.
  Start({});
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  // Removes the directory on every way out, including the early return and failed assertions. The
  // error_code form reports a failure without throwing, which matters inside a destructor.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{tmp};
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  CreateArgs a;
  a.name = "scratch";
  a.temporary = true;
  a.fields = {{"NAME", 'C', 10, 0, 'C', 10, 0}, {"NOTES", 'M', 10, 0, 'M', 10, 0}};
  std::string raw;
  CreateAnswer o = Create(*c, a, &raw);
  ASSERT_TRUE(o.ok) << raw;
  EXPECT_TRUE(std::filesystem::exists(server_->data() / "scratch.dbf"));
  EXPECT_EQ(Close(*c, o.area_id), "++++");
  EXPECT_FALSE(std::filesystem::exists(server_->data() / "scratch.dbf"));
  EXPECT_FALSE(std::filesystem::exists(server_->data() / "scratch.fpt"));

  // An empty name is the temporary file table of the own-area mode; the lending mode refuses it.
  a.name = "";
  a.temporary = false;
  a.area = 2;
  if (!OwnMode()) {
    EXPECT_EQ(Ask(*c, CreateRequest(a)), "-002");
    return;
  }
  // Lists the directory afresh at each call, so the same lambda can count the files while the
  // table is open and after it is closed.
  const auto temp_files = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp))
      if (e.path().filename().string().rfind("rilo-temp-", 0) == 0) out.push_back(e.path());
    return out;
  };
  o = Create(*c, a, &raw);
  ASSERT_TRUE(o.ok) << raw;
  // Two files because the field list still holds the memo field NOTES from the named temporary
  // table.
  ASSERT_EQ(temp_files().size(), 2u) << "table and memo file in the server's temporary directory";
  EXPECT_EQ(Close(*c, o.area_id), "++++");
  EXPECT_TRUE(temp_files().empty());
}

TEST_P(TableCreate, MemTablesAreSharedNavigatedClosedAndDropped) {
  auto a = server_->Login();
  auto b = server_->Login();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  CreateArgs args;
  args.name = "mem:shared";
  args.fields = {{"NAME", 'C', 10, 0, 'C', 10, 0}, {"NOTES", 'M', 10, 0, 'M', 10, 0}};
  args.area = 3;
  std::string raw;
  CreateAnswer made = Create(*a, args, &raw);
  ASSERT_TRUE(made.ok) << raw;
  EXPECT_FALSE(std::filesystem::exists(server_->data() / "mem:shared.dbf"));
  // The table a create opens is not shared until its creator closes it.
  EXPECT_EQ(Ask(*b, "O;mem:shared;;TF;;;5;").substr(0, 17), "-004:21-1023-0-0\t");
  // Nor may it be created again while it is open.
  EXPECT_EQ(Ask(*b, CreateRequest(args)), "-004:21-1023-0-0\tmem:shared.dbf");
  ASSERT_EQ(Close(*a, made.area_id), "++++");

  const std::string oa = Ask(*a, "O;mem:shared;;TF;;;3;");
  // A leading backslash before "mem:" names the same table: this connection sees the records that
  // the other one appends.
  const std::string ob = Ask(*b, "O;\\mem:shared;;TF;;;7;");
  ASSERT_EQ(oa.substr(0, 1), "+") << oa;
  ASSERT_EQ(ob.substr(0, 1), "+") << ob;
  // Takes the text between "+" and the first ";": in "+12;..." the ";" is at 3, so two characters
  // are taken from position 1.
  const std::string id_a = oa.substr(1, oa.find(';') - 1);
  const std::string id_b = ob.substr(1, ob.find(';') - 1);
  if (!OwnMode()) EXPECT_EQ(id_a, id_b) << "one lent work area for both connections";
  // Records appended by one connection are the other's: one table in the process's memory.
  const std::vector<std::string> names = {"one", "two", "three"};
  for (const auto& n : names) {
    const std::string req = "a;" + id_a + ";1;1;0;" + std::string(1, '\x01') +
                            std::string(1, static_cast<char>(n.size())) + n;
    EXPECT_EQ(Ask(*a, req).substr(0, 1), "+") << n;
  }
  const std::string memo = "kept in memory";
  // The value is a type byte 4, then a 4-byte length with the low byte first, then the text. The
  // 14 characters give the bytes 14, 0, 0, 0; this short form holds for texts under 256 bytes.
  const std::string put = "m;" + id_a + ";p;2;2;" + std::string(1, '\x04') +
                          std::string(1, static_cast<char>(memo.size())) + std::string(3, '\0') +
                          memo;
  // Record 2 is locked before its memo is written, and the locks are released before either
  // connection reads.
  ASSERT_EQ(Ask(*a, "l;" + id_a + ";r;2;").substr(0, 1), "+");
  EXPECT_EQ(Ask(*a, put), "++++") << "memo written";
  ASSERT_EQ(Ask(*a, "f;" + id_a + ";"), "++++");
  ASSERT_EQ(Ask(*a, "k;" + id_a + ";f"), "++++");
  for (auto* conn : {b.get(), a.get()}) {
    const std::string& id = conn == a.get() ? id_a : id_b;
    SCOPED_TRACE(conn == a.get() ? "writer" : "reader");
    auto top = RecordsFrom(Ask(*conn, "g;" + id + ";-1;" + std::string(1, '\0')), 1);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].reccount, 3u);
    // The first data byte is the length of NAME and the text follows it, so "one" arrives as a 3
    // and three letters.
    std::vector<std::string> seen = {top[0].data.substr(1, top[0].data[0])};
    uint32_t recno = top[0].recno;
    // Steps forward from the record number last seen until the end-of-file flag or an empty
    // answer. Three records need three steps; the limit of ten keeps a wrong answer from looping
    // forever.
    for (int guard = 0; guard < 10; ++guard) {
      auto next = RecordsFrom(
          Ask(*conn, "s;" + id + ";1;" + std::to_string(recno) + ";" + std::string(1, '\0') + ";F"),
          1);
      if (next.empty() || (next[0].flags & 0x02)) break;
      seen.push_back(next[0].data.substr(1, next[0].data[0]));
      recno = next[0].recno;
    }
    EXPECT_EQ(seen, names);
    EXPECT_EQ(Ask(*conn, "y;" + id + ";"), "+3;");
    const std::string got = Ask(*conn, "m;" + id + ";g;2;2;");
    EXPECT_NE(got.find(memo), std::string::npos) << got;
  }
  // The answers to a drop differ by state: "+F;1;" while anyone has the table open, the caller
  // included, "+T;0;" when it is dropped, and "+F;2;" when there is no such table.
  EXPECT_EQ(Ask(*a, "D;mem:shared;;"), "+F;1;") << "in use by the other connection";
  EXPECT_EQ(Close(*a, std::stoul(id_a)), "++++");
  EXPECT_EQ(Ask(*a, "D;mem:shared;;"), "+F;1;");
  EXPECT_EQ(Close(*b, std::stoul(id_b)), "++++");
  // Closed by everyone, the table stays in memory until it is dropped.
  const std::string again = Ask(*a, "O;mem:shared;;TF;;;3;");
  ASSERT_EQ(again.substr(0, 1), "+") << again;
  const std::string id_again = again.substr(1, again.find(';') - 1);
  EXPECT_EQ(Ask(*a, "y;" + id_again + ";"), "+3;");
  EXPECT_EQ(Close(*a, std::stoul(id_again)), "++++");
  EXPECT_EQ(Ask(*a, "D;mem:shared;;"), "+T;0;");
  EXPECT_EQ(Ask(*a, "D;mem:shared;;"), "+F;2;");
  EXPECT_EQ(Ask(*a, "O;mem:shared;;TF;;;3;").substr(0, 1), "-");
}

TEST_P(TableCreate, RefusedRequestsLeaveNoTableBehind) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  // Takes a copy of the arguments, which the test goes on changing one at a time, so each request
  // differs from a valid one in the point under test.
  const auto refused = [&](CreateArgs a, const std::string& answer) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(Ask(*c, CreateRequest(a)), answer);
  };
  CreateArgs a;
  a.name = "../outside";
  refused(a, "-002");
  // The ".." steps here lead to the same place as "../outside", one level above the data
  // directory, so one file check at the end covers both.
  a.name = "sub/../../outside";
  refused(a, "-002");
  a.name = "short";
  a.driver = "X";
  refused(a, "-002");
  a.driver = "DBFCDX";
  a.fields.clear();
  refused(a, "-002");
  // A single length of 70000 is refused as a malformed request with "-002". Two lengths that are
  // accepted singly and add up to 70000 get a different answer, as the oversized test shows.
  a.fields = {{"BIG", 'C', 70000, 0, 'C', 0, 0}};
  refused(a, "-002");
  a.fields = {{"N", 'N', 10, 300, 'N', 0, 0}};
  refused(a, "-002");
  a.name = "notes.txt";
  a.fields = {{"NAME", 'C', 10, 0, 'C', 10, 0}};
  refused(a, "-002");
  // Area number 0 is tried in the own-area mode alone, and the number is set back for the requests
  // that follow.
  if (OwnMode()) {
    a.name = "noarea";
    a.area = 0;
    refused(a, "-002");
    a.area = 1;
  }
  // A field count above the fields sent.
  EXPECT_EQ(Ask(*c, "N;few;;DBFCDX;0;;0;3;NAME;C;10;0;;1;;;"), "-002");
  a.name = "nodriver.dbf";
  a.driver = "NOSUCH";
  a.fields = {{"NAME", 'C', 10, 0, 'C', 10, 0}};
  // The request is well formed, so it passes the checks that answer "-002" and fails later, at the
  // unknown driver, with "-004".
  EXPECT_EQ(Ask(*c, CreateRequest(a)).substr(0, 4), "-004");
  for (const char* f :
       {"outside.dbf", "short.dbf", "notes.txt", "noarea.dbf", "few.dbf", "nodriver.dbf"})
    EXPECT_FALSE(std::filesystem::exists(server_->data() / f)) << f;
  EXPECT_FALSE(std::filesystem::exists(server_->dir() / "outside.dbf"));
  // The connection still works.
  a.name = "fine.DBF";
  a.driver = "DBFCDX";
  EXPECT_TRUE(Create(*c, a).ok);
}

TEST_P(TableCreate, SettingsLimitTablesAndExtensions) {
  Start({{"TABLES_MAX", "101"}, {"ENABLEANYEXT", "1"}});  // the smallest maximum taken
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  CreateArgs a;
  // Area numbers 1 to 101 fill the limit exactly, and all tables stay open. The next create is the
  // 102nd and must fail without leaving a file.
  for (int i = 0; i < 101; ++i) {
    a.name = "t" + std::to_string(i);
    a.area = static_cast<uint32_t>(i + 1);
    ASSERT_TRUE(Create(*c, a).ok) << i;
  }
  a.name = "t101";
  a.area = 102;
  EXPECT_EQ(Ask(*c, CreateRequest(a)), "-004:21-1004-0-0\tt101.dbf");
  EXPECT_FALSE(std::filesystem::exists(server_->data() / "t101.dbf"));
  // Closing one table makes room again. The create that follows reuses area number 102, which the
  // refused one did not take.
  ASSERT_EQ(Close(*c, 1), "++++");
  a.name = "notes.txt";
  EXPECT_TRUE(Create(*c, a).ok) << "ENABLEANYEXT takes any extension";
  EXPECT_TRUE(std::filesystem::exists(server_->data() / "notes.txt"));
}

TEST_P(TableCreate, BareNamesGoIntoTheSessionsDefaultDirectory) {
  std::filesystem::create_directories(server_->data() / "sub");
  // The connection is built by hand because the default directory "sub" is part of the login text.
  // The directory is created beforehand.
  auto c = std::make_unique<client::Connection>();
  ASSERT_TRUE(c->Connect(server_->Options()));
  client::LoginRequest login;
  login.tail = "dd.mm.yyyy;1950;sub;;";
  ASSERT_EQ(c->Login(login).value_or("").substr(0, 1), "+");
  CreateArgs a;
  a.name = "inside";
  std::string raw;
  ASSERT_TRUE(Create(*c, a, &raw).ok) << raw;
  EXPECT_TRUE(std::filesystem::exists(server_->data() / "sub" / "inside.dbf"));
  EXPECT_FALSE(std::filesystem::exists(server_->data() / "inside.dbf"));
  // A name with a directory part stays where it names.
  a.name = "sub2/direct";
  a.area = 2;
  std::filesystem::create_directories(server_->data() / "sub2");
  ASSERT_TRUE(Create(*c, a, &raw).ok) << raw;
  EXPECT_TRUE(std::filesystem::exists(server_->data() / "sub2" / "direct.dbf"));
}

TEST_P(TableCreate, OversizedFieldListIsLoggedAndTried) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  CreateArgs a;
  a.name = "wide";
  // Each length fits in 16 bits, but the sum, 40000 + 30000 = 70000, does not. The log line quotes
  // this sum.
  a.fields = {{"A", 'C', 40000, 0, 'C', 0, 0}, {"B", 'C', 30000, 0, 'C', 0, 0}};
  EXPECT_EQ(Ask(*c, CreateRequest(a)).substr(0, 5), "-004:");
  std::string logs;
  // Every file in the log directory is read, so the test does not depend on the name of the log.
  for (const auto& e : std::filesystem::directory_iterator(server_->dir() / "logs")) {
    std::ifstream in(e.path());
    logs.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(logs.find("ERROR rilo_CreateTable DBF wide.dbf oversized: record size 70000, fields 2"),
            std::string::npos)
      << logs;
}

TEST_P(TableCreate, CreatesAreJournalledAndAuditedButTemporaryAndMemTablesAreNot) {
  Start({{"DATA_LOGFILE", "journal.log"}});
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  // Sent before the creates, so that they fall into the audit trail which the same request with
  // "F" at the end returns later.
  ASSERT_EQ(Ask(*c, "A;action;A;T;"), "++++");
  CreateArgs a;
  a.name = "logged";
  // Kept as sent, because the journal entry is compared with it byte for byte at the end.
  const std::string request = CreateRequest(a);
  ASSERT_TRUE(ParseCreate(Ask(*c, request)).ok);
  a.name = "mem:unlogged";
  a.area = 2;
  ASSERT_TRUE(Create(*c, a).ok);
  a.name = "scratch";
  a.area = 3;
  a.temporary = true;
  ASSERT_TRUE(Create(*c, a).ok);
  const std::string trail = Ask(*c, "A;action;A;F;");
  EXPECT_NE(trail.find("AUDIT CREATE logged.dbf STRUCT "), std::string::npos) << trail;
  EXPECT_EQ(trail.find("unlogged"), std::string::npos) << trail;
  EXPECT_EQ(trail.find("scratch"), std::string::npos) << trail;

  std::ifstream in(server_->data() / "journal.log", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A view into bytes, not a copy, so bytes has to stay alive and unchanged while the entries are
  // decoded.
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  server::ACTIONSTRU r;
  std::vector<std::string> tables, data;
  std::string actions;
  // Each call decodes one entry and returns its size, by which the view moves on; 0 ends the loop.
  // The values are copied out every round because r is used again for the next entry.
  while (size_t n = server::rilo_ActionDecode(rest, &r)) {
    actions.push_back(r.cAction);
    tables.emplace_back(r.szTable);
    data.emplace_back(reinterpret_cast<const char*>(r.data.data()), r.data.size());
    rest = rest.subspan(n);
  }
  // One "C" in all shows that the memory and temporary tables left no entry. It has to hold before
  // element 0 of the two lists is read.
  ASSERT_EQ(actions, "C");
  EXPECT_EQ(tables[0], "logged.dbf");
  EXPECT_EQ(data[0], request.substr(2)) << "the whole request after \"N;\"";
}

TEST_P(TableCreate, TableOpenElsewhereIsNotOverwritten) {
  auto a = server_->Login();
  auto b = server_->Login();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  CreateArgs args;
  args.name = "kept";
  ASSERT_TRUE(Create(*a, args).ok);
  // The table is closed and opened again so that the test meets an ordinary open, not the unshared
  // one that a create leaves behind.
  ASSERT_EQ(Ask(*a, "L;"), "++++");
  ASSERT_EQ(Ask(*a, "O;kept;;TF;;;1;").substr(0, 1), "+");
  const auto size = std::filesystem::file_size(server_->data() / "kept.dbf");
  // A different structure, so that an overwrite would show in the file size as well as in the
  // answer.
  args.fields = {{"OTHER", 'N', 5, 0, 'N', 5, 0}, {"MORE", 'C', 40, 0, 'C', 40, 0}};
  EXPECT_EQ(Ask(*b, CreateRequest(args)), "-004:21-1023-0-0\tkept.dbf");
  EXPECT_EQ(std::filesystem::file_size(server_->data() / "kept.dbf"), size);
}

TEST_P(TableCreate, StaleProductionBagIsDropped) {
  Start({}, {"customers_cdx"});
  if (!std::filesystem::exists(server_->data() / "customers_cdx.cdx"))
    GTEST_FAIL() << "fixture directory absent: " << RILO_FIXTURE_DIR;
  // Gives the index file the base name of the table about to be created, as if it were left over
  // from an earlier table. The check before it matters, since rename throws when the source is
  // absent.
  std::filesystem::rename(server_->data() / "customers_cdx.cdx", server_->data() / "stale.cdx");
  auto c = server_->Login("FFT1");
  ASSERT_NE(c, nullptr);
  CreateArgs args;
  args.name = "stale";
  std::string raw;
  ASSERT_TRUE(Create(*c, args, &raw).ok) << raw;
  EXPECT_FALSE(std::filesystem::exists(server_->data() / "stale.cdx"));
  ASSERT_EQ(Ask(*c, "L;"), "++++");
  // The new table must also open normally, with no index file in place that belongs to other data.
  const std::string open = Ask(*c, "O;stale;;TF;;;1;");
  ASSERT_EQ(open.substr(0, 1), "+");
}

// Runs each test once per area mode and appends the mode's name to the test name. GoogleTest needs
// these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, TableCreate, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

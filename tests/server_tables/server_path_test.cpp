/*
 * Checks how client file names turn into server paths, together with the helpers for dot-dot
 * detection, prefix stripping, driver extensions, directory creation and file identity. Before
 * each test the fixture creates a real data directory under a temporary one and installs it with
 * rilo_SetTablesConfig, so symbolic links are resolved on disk. A test that needs another setting
 * installs a whole new configuration over that one.
 */
#include "server/tables/paths/server_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/rdd/dbf/dbf_area.h"
#include "server/tables/tables_config.h"
#include "support/temp_dir.h"

namespace rilo::server {
namespace {

namespace fs = std::filesystem;

class ServerPath : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = tmp_.path();
    // The data directory lies one level below top_, which leaves room for a sibling directory that
    // is reachable on disk but outside the data path.
    data_ = top_ + "/data";
    fs::create_directories(data_);
    Configure(false);
  }
  void Configure(bool lower) {
    TablesConfig cfg;
    cfg.data_path = data_;
    cfg.lower_path = lower;
    rilo_SetTablesConfig(cfg);
  }
  // Folds a negative result into "<refused>" so that a case needs just one expected string. An
  // empty name gives length 0 and "", which is not a refusal.
  std::string Map(std::string_view name) {
    char out[kPathBuf];
    int n = rilo_MakeServerPath(name, out);
    if (n < 0) return "<refused>";
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(out));
    return out;
  }
  test::TempDir tmp_;
  std::string top_, data_;
};

// Drive letters go, backslashes become slashes and doubled separators collapse: C:\\a\B.DBF ends
// as /a/B.DBF below data_, its case kept. Names with the mem: prefix get no data path, but still
// lose a leading backslash.
TEST_F(ServerPath, MapsClientNamesUnderTheDataDirectory) {
  struct Case {
    const char* name;
    std::string expect;
  } cases[] = {
      {"/sub/x.dbf", data_ + "/sub/x.dbf"},
      {"\\sub\\x.dbf", data_ + "/sub/x.dbf"},
      {"D:x.dbf", data_ + "/x.dbf"},
      {"C:\\\\a\\B.DBF", data_ + "/a/B.DBF"},
      {"customer.dbf", data_ + "/customer.dbf"},
      {"mem:work", "mem:work"},
      {"\\MEM:Work", "MEM:Work"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Map(c.name), c.expect) << c.name;
}

TEST_F(ServerPath, LowerPathLowersOnlyTheClientPart) {
  Configure(true);
  EXPECT_EQ(Map("Sub\\X.DBF"), data_ + "/sub/x.dbf");
}

// Any ".." component is refused, even in a/b/../c.dbf, which would stay inside. Links are judged
// by their target: link leads out and is refused, goodlink stays inside and keeps its own name in
// the result.
TEST_F(ServerPath, RefusesDotDotAndEscapes) {
  fs::create_directories(top_ + "/outside");
  fs::create_symlink(top_ + "/outside", data_ + "/link");
  fs::create_directories(data_ + "/inner");
  fs::create_symlink(data_ + "/inner", data_ + "/goodlink");
  const char* refused[] = {"../x.dbf",      "a/../../x.dbf", "..\\x.dbf", "a\\..",
                           "link/x.dbf",    "link",          "/",         "mem:../x",
                           "C:..\\etc.dbf", "a/b/../c.dbf"};
  for (const char* name : refused) EXPECT_EQ(Map(name), "<refused>") << name;
  EXPECT_EQ(Map("goodlink/x.dbf"), data_ + "/goodlink/x.dbf");
  EXPECT_EQ(Map("a..b/x..dbf"), data_ + "/a..b/x..dbf");
  EXPECT_EQ(Map(std::string(300, 'a')), "<refused>");
}

TEST_F(ServerPath, DotDotDetection) {
  EXPECT_TRUE(rilo_HasDotDot(".."));
  EXPECT_TRUE(rilo_HasDotDot("a/.."));
  EXPECT_TRUE(rilo_HasDotDot("..\\a"));
  EXPECT_FALSE(rilo_HasDotDot("..a/b.."));
  EXPECT_FALSE(rilo_HasDotDot("a/./b"));
}

TEST_F(ServerPath, StripDataPathLeavesTheRelativeName) {
  // The name is cut in place through data(), so p keeps its old size; only the C string view of it
  // shows the shortened text.
  std::string p = data_ + "/sub/x.dbf";
  rilo_StripDataPath(p.data());
  EXPECT_STREQ(p.c_str(), "sub/x.dbf");
  TablesConfig cfg;
  cfg.data_path = "C:\\data";
  rilo_SetTablesConfig(cfg);
  char win[] = "c:\\DATA\\x.dbf";
  rilo_StripDataPath(win);
  EXPECT_STREQ(win, "x.dbf");
  char other[] = "E:zz\\x.dbf";  // nothing agrees: only the drive goes
  rilo_StripDataPath(other);
  EXPECT_STREQ(other, "zz\\x.dbf");
}

TEST_F(ServerPath, DriverExtNamesEachDriversTableAndBagExtensions) {
  runtime::rdd::dbf::RegisterDbfDrivers();
  struct Case {
    const char* driver;
    const char* table;
    const char* bag;  // "<kept>": the driver has no bag and the output stays as it was
  };
  const Case cases[] = {
      {"DBFCDX", ".dbf", ".cdx"}, {"dbfntx", ".dbf", ".ntx"}, {"DBFNSX", ".dbf", ".nsx"},
      {"DBFFPT", ".dbf", "<kept>"}, {"NOSUCH", "<kept>", "<kept>"},
  };
  for (const Case& c : cases) {
    // Both strings start with a marker, which tells an output left untouched from one that was set
    // to empty.
    std::string table = "<kept>", bag = "<kept>";
    rilo_DriverExt(c.driver, DriverExtKind::kTable, &table);
    rilo_DriverExt(c.driver, DriverExtKind::kBag, &bag);
    EXPECT_EQ(table, c.table) << c.driver;
    EXPECT_EQ(bag, c.bag) << c.driver;
  }
}

TEST_F(ServerPath, MakeDirsCreatesMissingDirectories) {
  std::string file = data_ + "/a/b/c.dbf";
  // With true the last component counts as a file name and is not created; with false the whole
  // path becomes directories. A result of 0 means there was no directory to make.
  EXPECT_EQ(rilo_MakeDirs(file.c_str(), true), 1);
  EXPECT_TRUE(fs::is_directory(data_ + "/a/b"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(rilo_MakeDirs((data_ + "/d\\e").c_str(), false), 1);
  EXPECT_TRUE(fs::is_directory(data_ + "/d/e"));
  EXPECT_EQ(rilo_MakeDirs("mem:x", false), 0);
  EXPECT_EQ(rilo_MakeDirs("nodir.dbf", true), 0);
}

TEST_F(ServerPath, IdentitySeesTwoSpellingsOfOneFile) {
  std::ofstream(data_ + "/t.dbf") << "x";
  // The sub directory must exist, or the system could not resolve sub/../t.dbf.
  fs::create_directories(data_ + "/sub");
  fs::create_symlink(data_ + "/t.dbf", data_ + "/sub/alias.dbf");
  FileIdentity a = rilo_FileIdentity((data_ + "/t.dbf").c_str());
  FileIdentity b = rilo_FileIdentity((data_ + "/sub/../t.dbf").c_str());
  FileIdentity c = rilo_FileIdentity((data_ + "/sub/alias.dbf").c_str());
  EXPECT_TRUE(a.valid());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_FALSE(rilo_FileIdentity((data_ + "/none.dbf").c_str()).valid());
}

}  // namespace
}  // namespace rilo::server

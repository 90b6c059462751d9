// The external open-files test: the texts looked for, the output counting, and running fake
// status programs directly (one argument, no shell).
#include "server/tables/paths/open_files_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/tables/tables_config.h"
#include "support/temp_dir.h"

namespace rilo::server {
namespace {

namespace fs = std::filesystem;

// The search text uses backslashes and drops what leads up to the name: "./", "../", a drive such
// as "C:\" and leading slashes. Directories below that stay, so "sub/big.dbf" becomes
// "sub\big.dbf".
TEST(OpenFilesCheck, SearchTextOfTheStatusProgram) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"big.dbf", "big.dbf"},
      {"sub/big.dbf", "sub\\big.dbf"},
      {"./sub/big.dbf", "sub\\big.dbf"},
      {"../sub/big.dbf", "sub\\big.dbf"},
      {"C:\\data\\big.dbf", "data\\big.dbf"},
      {"//big.dbf", "big.dbf"},
  };
  for (const Case& k : cases) EXPECT_EQ(rilo_SmbSearchText(k.name), k.text) << k.name;
  // An overlong name is cut and not refused: 300 characters come back as 263.
  EXPECT_EQ(rilo_SmbSearchText(std::string(300, 'a')).size(), 263u);
}

// The setting reads "replacement:prefix". The prefix is taken off the server path and the
// replacement put before the rest, so "/srv/data/big.dbf" with "/mnt/share:/srv" gives
// "/mnt/share/data/big.dbf". An empty prefix keeps the whole path. ".." is resolved only as a
// complete component, which is why "..x" survives.
TEST(OpenFilesCheck, PathOfTheOpenFilesLister) {
  struct Case {
    const char* server_path;
    const char* smb_path;
    const char* path;
  } cases[] = {
      {"/srv/data/big.dbf", "/mnt/share:/srv", "/mnt/share/data/big.dbf"},
      {"/srv/data/big.dbf", "/mnt/share:", "/mnt/share/srv/data/big.dbf"},
      {"/srv/data/sub/../big.dbf", "/x:/srv", "/x/data/big.dbf"},
      {"/srv/data/..x/big.dbf", "/x:/srv", "/x/data/..x/big.dbf"},
  };
  for (const Case& k : cases) {
    auto p = rilo_ElsofPath(k.server_path, k.smb_path);
    ASSERT_TRUE(p.has_value()) << k.server_path;
    EXPECT_EQ(*p, k.path) << k.server_path;
  }
  EXPECT_FALSE(rilo_ElsofPath("/" + std::string(270, 'a'), "/p:").has_value())
      << "a path too long to test counts as held";
}

TEST(OpenFilesCheck, OutputMustNameTheFileTwice) {
  // Case is folded and the two hits may be on different lines.
  EXPECT_TRUE(rilo_OutputNamesTwice("x SUB\\BIG.DBF y\nz sub\\big.dbf\n", "sub\\big.dbf"));
  EXPECT_FALSE(rilo_OutputNamesTwice("x sub\\big.dbf y\n", "sub\\big.dbf"));
  EXPECT_FALSE(rilo_OutputNamesTwice("aaa", "aa")) << "occurrences do not overlap";
  // An empty search text would match everywhere, so it has to count as not found.
  EXPECT_FALSE(rilo_OutputNamesTwice("anything", ""));
}

// Writes small shell scripts into a temporary directory and points the configuration at them. The
// configuration is shared by the process, so SetUp keeps a copy that TearDown puts back.
class FakePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    saved_ = rilo_TablesConfig();
  }
  void TearDown() override {
    rilo_SetTablesConfig(saved_);
  }
  std::string Script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    // The stream is a temporary and closes at the end of this statement. That matters: on Linux a
    // script still open for writing cannot be executed. A second call with the same name
    // overwrites the first script.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0700);
    return p.string();
  }
  test::TempDir tmp_;
  fs::path dir_;
  TablesConfig saved_;
};

// One mention of the file means not held. Two mentions mean held, even on a single line and with
// an exit status of 1.
TEST_F(FakePrograms, StatusProgramDecidesByItsOutputAndItsStatus) {
  struct Case {
    const char* body;
    bool held;
  } cases[] = {
      // printf: the shell's echo would take "\b" for an escape.
      {"[ \"$1\" = -L ] || exit 3\nprintf '%s\\n' 'locked sub\\big.dbf' 'LOCKED SUB\\BIG.DBF'", true},
      {"printf '%s\\n' 'locked sub\\big.dbf'", false},
      {"printf '%s\\n' 'sub\\big.dbf sub\\big.dbf'; exit 1", true},
  };
  for (const Case& k : cases) {
    TablesConfig cfg = saved_;
    // With smb_path empty the status program is the one asked; the lister test below sets smb_path
    // instead.
    cfg.smb_path.clear();
    cfg.smb_program = Script("smbstatus", k.body);
    rilo_SetTablesConfig(cfg);
    EXPECT_EQ(rilo_FileHeldElsewhere("sub/big.dbf", "/srv/data/sub/big.dbf"), k.held) << k.body;
  }
  TablesConfig cfg = saved_;
  cfg.smb_path.clear();
  cfg.smb_program = (dir_ / "missing").string();
  rilo_SetTablesConfig(cfg);
  EXPECT_TRUE(rilo_FileHeldElsewhere("big.dbf", "/srv/data/big.dbf"))
      << "a status program that cannot run counts as held";
}

TEST_F(FakePrograms, ListerGetsThePathAsOneArgumentNeverThroughAShell) {
  // The fake prints its argument twice only when it got exactly one.
  const std::string lister = Script("elsof", "[ $# -eq 1 ] || exit 2\necho \"$1\"\necho \"$1\"");
  TablesConfig cfg = saved_;
  cfg.smb_path = "/mnt:/srv";
  cfg.elsof_program = lister;
  rilo_SetTablesConfig(cfg);
  const fs::path marker = dir_ / "ran";
  // The name holds a blank, a semicolon and a command substitution. Passed to a shell, the part
  // after the semicolon would create the marker file; as a single argument it is just an odd name
  // that the lister prints back twice.
  const std::string tricky = "/srv/a b;touch " + marker.string() + ";$(id).dbf";
  EXPECT_TRUE(rilo_FileHeldElsewhere("x", tricky));
  EXPECT_FALSE(fs::exists(marker)) << "the path was never a command text";
  // Calls the runner directly: had "one two" been split at the blank, the script would have seen
  // two arguments and left with status 2 before printing.
  auto out = rilo_RunCapture(lister.c_str(), "one two");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "one two\none two\n");
  // Replaces the script at the path already configured. Its output does not name the file, so the
  // answer turns to not held.
  cfg.elsof_program = Script("elsof", "echo nothing");
  rilo_SetTablesConfig(cfg);
  EXPECT_FALSE(rilo_FileHeldElsewhere("x", "/srv/data/big.dbf"));
}

}  // namespace
}  // namespace rilo::server

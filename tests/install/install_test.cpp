// The client library as another project sees it: installed with "cmake --install" into a
// temporary prefix, found with pkg-config, linked into a small program that uses it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace rilo::test {
namespace {

using Outcome = ProgramOutcome;

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Uses a little of everything the headers offer: no server is needed.
constexpr const char* kProgram = R"(#include <client/connection.h>
#include <client/table.h>
#include <cstdio>

int main() {
  rilo::client::Connection c;
  rilo::client::Options o;
  o.port = 1;  // nothing listens there
  o.timeout_ms = 200;
  const bool connected = c.Connect(o);
  rilo::client::Table t(c);
  const bool opened = t.Open("x");
  const auto e = rilo::client::ParseErrorAnswer("-004:38-1022-0-5");
  std::printf("%d %d %d %d\n", connected, opened, int(t.error().kind), e.sub_code);
  return 0;
}
)";

TEST(Install, AnotherProjectBuildsAgainstTheInstalledClientLibrary) {
  TempDir dir;
  const std::string prefix = dir.File("prefix");
  Outcome r = RunProgram(dir, {RILO_CMAKE_COMMAND, "--install", RILO_BINARY_DIR, "--prefix", prefix,
                           "--component", "client"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* f : {"include/rilodbx/client/table.h", "include/rilodbx/client/connection.h",
                        "include/rilodbx/common/traffic_codec.h"})
    EXPECT_TRUE(std::filesystem::exists(prefix + "/" + f)) << f;

  // The .pc file lies in <libdir>/pkgconfig, wherever the libdir is.
  std::string pc_dir;
  for (const auto& e : std::filesystem::recursive_directory_iterator(prefix))
    if (e.path().filename() == "rilodbx-client.pc") pc_dir = e.path().parent_path().string();
  ASSERT_FALSE(pc_dir.empty()) << "no rilodbx-client.pc under " << prefix;
  r = RunProgram(dir, {RILO_PKG_CONFIG, "--cflags", "--libs", "rilodbx-client"},
                 {"PKG_CONFIG_PATH=" + pc_dir});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> flags = Words(r.out);
  EXPECT_NE(r.out.find("-lrilo_client"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(prefix), std::string::npos) << "paths follow the installed tree: " << r.out;

  dir.Write("use_client.cpp", kProgram);
  std::vector<std::string> cc = {RILO_CXX_COMPILER};
  for (const auto& w : Words(RILO_CXX_FLAGS)) cc.push_back(w);
  cc.push_back(dir.File("use_client.cpp"));
  cc.push_back("-o");
  cc.push_back(dir.File("use_client"));
  for (const auto& w : flags) cc.push_back(w);
  r = RunProgram(dir, cc);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  r = RunProgram(dir, {dir.File("use_client")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Not connected, so the table cannot open: a transport error (kind 1); the answer's sub-code.
  EXPECT_EQ(r.out, "0 0 1 1022\n");
}

}  // namespace
}  // namespace rilo::test

// The file requests over the wire: "F" with every code, its refusals and the switch, "E" and "R".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/packed_value.h"
#include "runtime/item/serialize.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char((v >> (8 * i)) & 0xFF);
  return s;
}

// A plain packed value.
std::string Packed(const std::string& bytes) { return Le32(uint32_t(bytes.size())) + bytes; }

// The value packed behind "+T;" of an answer; empty optional when it is no such answer.
std::optional<std::string> Unpacked(const std::optional<std::string>& answer) {
  if (!answer || answer->rfind("+T;", 0) != 0) return std::nullopt;
  std::string body = answer->substr(3);
  body.push_back('\0');
  uint8_t* v = reinterpret_cast<uint8_t*>(body.data());
  uint8_t* target = nullptr;
  uint32_t target_len = 0;
  const common::UnpackedValue u = common::UnpackValue(v, v + body.size() - 1, &target, &target_len, 1u << 28);
  std::optional<std::string> out;
  if (u.data) out = std::string(reinterpret_cast<const char*>(u.data), u.length);
  std::free(target);
  return out;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FileRequests : public ::testing::Test {
 protected:
  void Start(std::map<std::string, std::string> ini) {
    server_ = std::make_unique<TableServer>(std::move(ini), std::vector<std::string>{"customers_cdx"});
    ASSERT_TRUE(server_->running());
    c_ = server_->Login();
    ASSERT_NE(c_, nullptr);
  }
  std::string Ask(const std::string& req) { return c_->Request(req).value_or("(none)"); }
  fs::path Data(const std::string& name) const { return server_->data() / name; }

  std::unique_ptr<TableServer> server_;
  std::unique_ptr<client::Connection> c_;
};

TEST_F(FileRequests, WholeFilesRoundTripWithoutTheirCtrlZ) {
  Start({{"ENABLEFILEFUNC", "1"}});
  static const char kBytes[] = "line one\r\n;binary\0bytes;";
  const std::string content(kBytes, sizeof kBytes - 1);
  EXPECT_EQ(Ask("F;13;notes.txt;;" + std::to_string(content.size()) + ";" + Packed(content)),
            "+T;0;");
  EXPECT_EQ(Read(Data("notes.txt")), content + "\x1A") << "a whole-file write ends with Ctrl-Z";
  EXPECT_EQ(Unpacked(c_->Request("F;04;notes.txt;")), content);
  EXPECT_EQ(Ask("F;11;notes.txt;"), "+T;" + std::to_string(content.size() + 1) + ";");
  // A range, and to the end with length 0.
  EXPECT_EQ(Unpacked(c_->Request("F;10;notes.txt;5;3;")), "one");
  EXPECT_EQ(Unpacked(c_->Request("F;10;notes.txt;20;0;")), content.substr(20) + "\x1A");
  EXPECT_EQ(Ask("F;10;missing.txt;0;0;"), "+F;6;");
  // A write at an offset changes those bytes only.
  EXPECT_EQ(Ask("F;14;notes.txt;5;3;" + Packed("ONE")), "+T;0;");
  EXPECT_EQ(Unpacked(c_->Request("F;04;notes.txt;")), "line ONE" + content.substr(8));
  // An empty whole-file write creates nothing.
  EXPECT_EQ(Ask("F;13;empty.txt;;0;" + Packed("")).rfind("+F;", 0), 0u);
  EXPECT_FALSE(fs::exists(Data("empty.txt")));
}

TEST_F(FileRequests, DigestsListingsAndFileOperations) {
  Start({{"ENABLEFILEFUNC", "1"}});
  std::ofstream(Data("abc.txt"), std::ios::binary) << "abc";
  const std::string hex = Ask("F;08;abc.txt;");
  EXPECT_EQ(hex, "+T;900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex.size(), 35u);
  EXPECT_EQ(Ask("F;08;abc.txt;T;").size(), 19u);

  EXPECT_EQ(Ask("F;01;abc.txt;"), "+T;0;");
  EXPECT_EQ(Ask("F;01;nothere.txt;"), "+F;2;");
  EXPECT_EQ(Ask("F;01;abc.txt;x;"), "+T;abc.txt");
  EXPECT_EQ(Ask("F;17;abc.txt;copy.txt;"), "+T;0;");
  EXPECT_EQ(Read(Data("copy.txt")), "abc");
  EXPECT_EQ(Ask("F;03;copy.txt;moved.txt;"), "+T;0;");
  EXPECT_TRUE(fs::exists(Data("moved.txt")));
  EXPECT_EQ(Ask("F;03;moved.txt;"), "+F;1;") << "a rename needs the new name";
  EXPECT_EQ(Ask("F;02;moved.txt;"), "+T;0;");
  EXPECT_EQ(Ask("F;02;moved.txt;"), "+F;2;");

  EXPECT_EQ(Ask("F;05;sub/deeper;"), "+T;0;");
  EXPECT_EQ(Ask("F;06;sub/deeper;"), "+T;");
  EXPECT_EQ(Ask("F;07;sub/deeper;"), "+T;0;");
  EXPECT_EQ(Ask("F;06;sub/deeper;"), "+F;");

  auto listing = Unpacked(c_->Request("F;12;*.txt;;"));
  ASSERT_TRUE(listing);
  runtime::Value v;
  ASSERT_TRUE(runtime::Deserialize(*listing, &v));
  ASSERT_TRUE(v.IsArray());
  ASSERT_EQ(v.Array().size(), 1u);
  EXPECT_EQ(v.Array()[0].Array()[0].Str(), "abc.txt");
  EXPECT_EQ(v.Array()[0].Array()[1].AsNumber(), 3);

  // File times: read, then set the date and keep the time of day.
  const std::string t = Ask("F;18;abc.txt;0;0;");
  ASSERT_EQ(t.rfind("+T;", 0), 0u) << t;
  const std::string time_of_day = t.substr(t.find(';', 3) + 1);
  EXPECT_EQ(Ask("F;18;abc.txt;2460370;0;"), "+T;2460370;" + time_of_day);
  EXPECT_EQ(Ask("F;18;abc.txt;0;0;"), "+T;2460370;" + time_of_day);
  EXPECT_EQ(Ask("F;99;abc.txt;"), "+F;1;");
}

TEST_F(FileRequests, NamesStayInsideTheDataDirectory) {
  Start({{"ENABLEFILEFUNC", "1"}});
  const fs::path outside = server_->dir() / "outside.txt";
  std::ofstream(outside) << "secret";
  fs::create_symlink(outside, Data("link.txt"));
  for (const char* req : {"F;001;a.txt;", "F;04;;", "F;04;c:abc.txt;", "F;04;../outside.txt;",
                          "F;04;sub/../../outside.txt;", "F;04;link.txt;", "F;04;mem:x;",
                          "F;17;customers_cdx.dbf;../stolen.dbf;"})
    EXPECT_EQ(Ask(req), "+F;1;") << req;
  EXPECT_FALSE(fs::exists(server_->dir() / "stolen.dbf"));
  // An absolute name is a name inside the data directory.
  EXPECT_EQ(Ask("F;04;" + outside.string() + ";"), "+F;2;");
}

// A search ("F" 01 with a third field, "E") looks in the data directory, then along the
// connection's SET DEFAULT and SET PATH, and finds files only; a name with a directory part is
// looked up only where it is named.
TEST_F(FileRequests, SearchWalksTheDefaultDirectoryAndThePath) {
  Start({{"ENABLEFILEFUNC", "1"}});
  for (const char* dir : {"home", "sub", "sub/folder.txt", "other"}) fs::create_directories(Data(dir));
  std::ofstream(Data("home/mine.txt")) << "1";
  std::ofstream(Data("sub/shared.txt")) << "2";
  std::ofstream(Data("home/both.txt")) << "3";
  std::ofstream(Data("sub/both.txt")) << "4";
  std::ofstream(Data("other/hidden.txt")) << "5";
  std::ofstream(Data("top.txt")) << "6";
  fs::rename(Data("customers_cdx.dbf"), Data("sub/customers_cdx.dbf"));
  // Login settings: date format; epoch; SET DEFAULT; SET PATH.
  auto c = std::make_unique<client::Connection>();
  ASSERT_TRUE(c->Connect(server_->Options()));
  client::LoginRequest login;
  login.tail = "dd.mm.yyyy;1950;home;sub";
  ASSERT_EQ(c->Login(login).value_or("-").substr(0, 1), "+");
  auto ask = [&](const std::string& req) { return c->Request(req).value_or("(none)"); };
  const struct {
    const char* request;
    const char* answer;
  } kCases[] = {
      {"F;01;top.txt;x;", "+T;top.txt"},                 // the data directory first
      {"F;01;mine.txt;x;", "+T;home/mine.txt"},          // SET DEFAULT
      {"F;01;shared.txt;x;", "+T;sub/shared.txt"},       // SET PATH
      {"F;01;both.txt;x;", "+T;home/both.txt"},          // the default directory before the path
      {"F;01;hidden.txt;x;", "+F;2;"},                   // not along the path
      {"F;01;folder.txt;x;", "+F;2;"},                   // a directory is no file
      {"F;01;other/hidden.txt;x;", "+T;other/hidden.txt"},
      {"F;01;home/shared.txt;x;", "+F;2;"},              // a directory part: only where named
      {"F;01;shared.txt;", "+F;2;"},                     // without a search: as mapped only
      {"E;customers_cdx;;", "+T;0;"},                    // a table along the path
      {"E;customers_cdx;customers_cdx;", "+T;0;"},       // its bag is still in the data directory
      {"E;nothere;;", "+F;0;"},
  };
  for (const auto& k : kCases) EXPECT_EQ(ask(k.request), k.answer) << k.request;
  // The first connection kept the data directory as its default: no path to walk.
  EXPECT_EQ(Ask("F;01;mine.txt;x;"), "+F;2;");
  EXPECT_EQ(Ask("E;customers_cdx;;"), "+F;0;");
}

TEST_F(FileRequests, SwitchedOffRefusesEveryCode) {
  Start({});
  EXPECT_EQ(Ask("F;01;customers_cdx.dbf;"), "+F;100;");
  EXPECT_EQ(Ask("F;13;x.txt;;1;" + Packed("x")), "+F;100;");
  EXPECT_FALSE(fs::exists(Data("x.txt")));
}

TEST_F(FileRequests, ExistsAndRenameGoThroughTheDefaultDriver) {
  Start({});
  EXPECT_EQ(Ask("E;customers_cdx;;"), "+T;0;");
  EXPECT_EQ(Ask("E;customers_cdx;customers_cdx;"), "+T;0;") << "the bag beside it";
  EXPECT_EQ(Ask("E;nothere;;"), "+F;0;");
  EXPECT_EQ(Ask("E;customers_cdx;"), "-002");
  EXPECT_EQ(Ask("E;../customers_cdx;;"), "-002");
  EXPECT_EQ(Ask("R;customers_cdx;customers_cdx;renamed;"), "+T;0;");
  EXPECT_TRUE(fs::exists(Data("renamed.cdx")));
  EXPECT_EQ(Ask("R;customers_cdx;;../out;"), "-002");
  EXPECT_EQ(Ask("R;customers_cdx;;"), "-002");
}

}  // namespace
}  // namespace rilo::testing

// The file functions of server-side code, called from a user function over the wire: the
// connection's handle list, names kept inside the data directory, and commands run without a
// shell for module code only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "server/core/startup.h"
#include "server/server_parts.h"
#include "table_server.h"
#include "udf_support.h"

namespace rilo::testing {
namespace {

using runtime::Value;

// Evaluates its text argument as trusted code, as a module function would run it.
Value RunTrusted(runtime::CallArgs args) {
  // The text becomes the body of a block without parameters, so RILO_FERASE('c.txt') compiles as
  // {||RILO_FERASE('c.txt')}. The trusted context matters: RILO_PROCESSRUN does not resolve in the
  // client context.
  const Value block = runtime::CompileBlock("{||" + std::string(args[0].Str()) + "}",
                                            runtime::CompileContext::kTrusted);
  return runtime::EvalBlock(block, nullptr, 0);
}

// Start function handed to TableServer. FT_TRUSTED has to be registered before rilo_Run, whose
// result is returned only when the server ends.
int ServerWithTrustedCode(const std::string& ini) {
  runtime::FunctionTable::Global().Register("FT_TRUSTED", &RunTrusted);
  server::rilo_InstallServerParts();
  // argv needs writable char pointers, so the three words live in local strings that outlast the
  // run; the count of 3 leaves out the closing null.
  std::string program = "rilodb-console", word = "config", path = ini;
  char* argv[] = {program.data(), word.data(), path.data(), nullptr};
  return server::rilo_Run(3, argv, server::Build::kConsole);
}

class FileFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TableServer>(
        std::map<std::string, std::string>{{"ENABLEFILEFUNC", "1"}, {"ALLOW_UDF", "1"}},
        std::vector<std::string>{"customers_cdx"}, &ServerWithTrustedCode);
    ASSERT_TRUE(server_->running());
    c_ = server_->Login();
    ASSERT_NE(c_, nullptr);
  }
  // Sends the code as the single string parameter of FT_TRUSTED on the fixture's own connection,
  // so handles opened by one call are there for the next.
  std::optional<Value> Eval(const std::string& code) {
    return UdfResult(c_->Request(UdfRequest('1', "FT_TRUSTED", ParamBlock({Value::String(code)}))));
  }
  // -999 marks a missing or non-numeric answer, which keeps a broken request apart from the -1
  // that the tests expect of a refused file call.
  int64_t Number(const std::string& code) {
    auto v = Eval(code);
    return v && v->IsNumeric() ? int64_t(v->AsNumber()) : -999;
  }
  bool Logical(const std::string& code) {
    auto v = Eval(code);
    return v && v->IsLogical() && v->AsLogical();
  }

  std::unique_ptr<TableServer> server_;
  std::unique_ptr<client::Connection> c_;
};

TEST_F(FileFunctions, HandlesBelongToTheConnectionThatOpenedThem) {
  const int64_t a = Number("RILO_FCREATE('a.txt')");
  const int64_t b = Number("RILO_FCREATE('b.txt')");
  const int64_t c = Number("RILO_FOPEN('customers_cdx.dbf')");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  EXPECT_TRUE(std::filesystem::exists(server_->data() / "a.txt"));
  EXPECT_TRUE(Logical("RILO_FCLOSE(" + std::to_string(b) + ")"));
  EXPECT_FALSE(Logical("RILO_FCLOSE(" + std::to_string(b) + ")")) << "closed already";
  // The parenthesized list runs both calls in one request and yields the last, so FERROR reports
  // on this very close.
  EXPECT_EQ(Number("(RILO_FCLOSE(" + std::to_string(b) + "), FERROR())"), 2);
  // Another connection cannot close them.
  auto other = server_->Login();
  ASSERT_NE(other, nullptr);
  auto v = UdfResult(other->Request(
      UdfRequest('1', "FT_TRUSTED", ParamBlock({Value::String("RILO_FCLOSE(" + std::to_string(a) + ")")}))));
  // Spelled out instead of using Logical, which also gives false when no logical value came back;
  // here a real .F. is required.
  EXPECT_TRUE(v && v->IsLogical() && !v->AsLogical());
  // The owner's close still succeeds, so the other connection's attempt left the handle open.
  EXPECT_TRUE(Logical("RILO_FCLOSE(" + std::to_string(a) + ")"));
  EXPECT_TRUE(Logical("RILO_FCLOSE(" + std::to_string(c) + ")"));

  EXPECT_EQ(Number("RILO_FRENAME('a.txt', 'c.txt')"), 0);
  EXPECT_TRUE(std::filesystem::exists(server_->data() / "c.txt"));
  EXPECT_EQ(Number("RILO_FERASE('c.txt')"), 0);
  EXPECT_EQ(Number("RILO_FERASE('c.txt')"), -1);
}

TEST_F(FileFunctions, NamesStayInsideTheDataDirectory) {
  for (const char* code : {"RILO_FOPEN('../outside.txt')", "RILO_FCREATE('sub/../../x.txt')",
                           "RILO_FERASE('../test.ini')", "RILO_FRENAME('b.txt', '../b.txt')"})
    EXPECT_EQ(Number(code), -1) << code;
  // The return codes alone would not show a side effect, so the disk is checked too:
  // 'sub/../../x.txt' climbs one level above the data directory, where x.txt would appear.
  EXPECT_TRUE(std::filesystem::exists(server_->dir() / "test.ini"));
  EXPECT_FALSE(std::filesystem::exists(server_->dir() / "x.txt"));
}

TEST_F(FileFunctions, ProcessRunCapturesOutputWithoutAShell) {
  auto r = Eval("RILO_PROCESSRUN('printf abc')");
  ASSERT_TRUE(r && r->IsString());
  const std::string s(r->Str());
  ASSERT_EQ(s.size(), 15u);
  // The explicit length 12 keeps the zero bytes; without it the string would end at the first one.
  // With the three bytes of abc that makes 15.
  EXPECT_EQ(s.substr(0, 12), std::string("\0\0\0\0\3\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(s.substr(12), "abc");
  // Nothing is expanded or chained: the words reach the program as they are.
  r = Eval("RILO_PROCESSRUN('printf %s \"$HOME;id\"')");
  ASSERT_TRUE(r && r->IsString());
  // The double quotes only group the word and are dropped, so printf receives $HOME;id as one
  // argument.
  EXPECT_EQ(std::string(r->Str()).substr(12), "$HOME;id");
  // It runs in the data directory.
  r = Eval("RILO_PROCESSRUN('ls customers_cdx.dbf')");
  ASSERT_TRUE(r && r->IsString());
  EXPECT_EQ(std::string(r->Str()).substr(12), "customers_cdx.dbf\n");
  // The fallback of 1 is not nil, so a missing answer fails the check.
  EXPECT_TRUE(Eval("RILO_PROCESSRUN('')").value_or(Value::Integer(1)).IsNil());
  // Client text cannot reach it.
  EXPECT_EQ(runtime::FunctionTable::Global().Resolve("RILO_PROCESSRUN", runtime::CompileContext::kClient),
            nullptr);
}

}  // namespace
}  // namespace rilo::testing

// The user-function requests "U" and "n" over loopback, against functions the server process
// registers before it starts: what a name reaches, the parameter block, runtime errors, tasks,
// the ALLOW_UDF switch, and "n" leaving the client's area as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/lang/error.h"
#include "runtime/lang/function_table.h"
#include "runtime/rdd/area_table.h"
#include "server/core/startup.h"
#include "server/server_parts.h"
#include "table_server.h"
#include "udf_support.h"

namespace rilo::testing {
namespace {

using runtime::Value;

std::string g_dir;  // the test's directory, in the server process

Value PCount(runtime::CallArgs args) { return Value::Integer(args.size()); }

Value Sum(runtime::CallArgs args) {
  double s = 0;
  for (uint32_t i = 0; i < args.size(); ++i) s += args[i].AsNumber();
  return Value::Integer(static_cast<int64_t>(s));
}

Value Fail(runtime::CallArgs) {
  runtime::RaiseError(runtime::MakeError(runtime::kEgArg, 3099, "TEST", "TEST_FAIL", 0));
  return Value();
}

// Writes its first argument into the file "touched" of the test directory.
Value Touch(runtime::CallArgs args) {
  std::ofstream(g_dir + "/touched") << (args[0].IsString() ? args[0].Str() : "none");
  return Value::Logical(true);
}

// {record number, order number} of the current work area; then moves it to record 1 in
// natural order.
Value AreaState(runtime::CallArgs) {
  runtime::rdd::WorkArea* wa = runtime::rdd::AreaTable::ForThread().CurrentArea();
  Value a = Value::NewArray(0);
  a.Array().Append(Value::Integer(wa ? wa->RecNo() : -1));
  a.Array().Append(Value::Integer(wa ? static_cast<int64_t>(wa->CurrentOrder()) : -1));
  if (wa) {
    (void)wa->SetOrder(0);
    (void)wa->GoTo(1);
  }
  return a;
}

int ServerWithFunctions(const std::string& ini) {
  g_dir = std::filesystem::path(ini).parent_path().string();
  auto& t = runtime::FunctionTable::Global();
  t.Register("TEST_PCOUNT", &PCount);
  t.Register("TEST_SUM", &Sum);
  t.Register("TEST_FAIL", &Fail);
  t.Register("TEST_TOUCH", &Touch);
  t.Register("TEST_AREASTATE", &AreaState);
  server::rilo_InstallServerParts();
  std::string program = "rilodb-console", word = "config", path = ini;
  char* argv[] = {program.data(), word.data(), path.data(), nullptr};
  return server::rilo_Run(3, argv, server::Build::kConsole);
}

int64_t Number(const std::optional<Value>& v) {
  return v && v->IsNumeric() ? static_cast<int64_t>(v->AsNumber()) : -999;
}

class UdfRequests : public ::testing::TestWithParam<Mode> {
 protected:
  std::map<std::string, std::string> Ini(bool allow = true) const {
    auto ini = GetParam().ini;
    ini["ALLOW_UDF"] = allow ? "1" : "0";
    return ini;
  }
};

TEST_P(UdfRequests, NamesReachFunctionsOrCompileAsClientExpressions) {
  TableServer server(Ini(), {}, &ServerWithFunctions);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->Request("U;3;TEST_SUM;"), "+T;");
  EXPECT_EQ(*c->Request("U;3;test_sum;"), "+T;") << "names are found in any case";
  EXPECT_EQ(*c->Request("U;3;NO_SUCH_FUNCTION;"), "+F;");
  // A function refused to client text does not exist for a client's call.
  EXPECT_EQ(*c->Request("U;3;FERASE;"), "+F;");
  EXPECT_EQ(*c->Request("U;3;RILO_DBUSEAREA;"), "+F;");
  EXPECT_EQ(Number(UdfResult(c->Request(UdfRequest('1', "1+2")))), 3);
  EXPECT_EQ(*c->Request(UdfRequest('1', "1+")), "-002") << "neither a function nor an expression";
  const std::filesystem::path victim = server.data() / "victim.txt";
  std::ofstream(victim) << "x";
  const auto erase = c->Request(UdfRequest('1', "FERASE('victim.txt')"));
  ASSERT_TRUE(erase);
  EXPECT_EQ(erase->substr(0, 1), "-") << *erase;
  EXPECT_TRUE(std::filesystem::exists(victim)) << "client text cannot reach file functions";
}

TEST_P(UdfRequests, ParameterBlockBecomesTheArguments) {
  TableServer server(Ini(), {}, &ServerWithFunctions);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  const std::string three = ParamBlock({Value::Integer(1), Value::Integer(20), Value::Integer(300)});
  EXPECT_EQ(Number(UdfResult(c->Request(UdfRequest('1', "TEST_PCOUNT", three)))), 3);
  EXPECT_EQ(Number(UdfResult(c->Request(UdfRequest('1', "TEST_SUM", three)))), 321);
  // A block that is no array calls the function without arguments.
  EXPECT_EQ(Number(UdfResult(c->Request(
                UdfRequest('1', "TEST_PCOUNT", runtime::Serialize(Value::Integer(5)))))),
            0);
  EXPECT_EQ(Number(UdfResult(c->Request(UdfRequest('1', "TEST_PCOUNT")))), 0);
  // Lengths and blocks that do not match the bytes received are refused.
  EXPECT_EQ(*c->Request("U;1;TEST_PCOUNT;F;99;" + three), "-002");
  EXPECT_EQ(*c->Request("U;1;TEST_PCOUNT;F;x;"), "-002");
  EXPECT_EQ(*c->Request("U;1;TEST_PCOUNT;F;3;abc"), "-002");
  EXPECT_EQ(*c->Request("U;1;;F;0;"), "-002");
  EXPECT_EQ(*c->Request("U;0;TEST_PCOUNT;F;0;"), "-001");
  EXPECT_EQ(*c->Request("U;1"), "-001");
}

TEST_P(UdfRequests, RuntimeErrorAnswersItsTextAndTheConnectionGoesOn) {
  TableServer server(Ini(), {}, &ServerWithFunctions);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  const auto a = c->Request(UdfRequest('1', "TEST_FAIL"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rfind("-004:1-3099-0-0!", 0), 0u) << *a;
  EXPECT_EQ(Number(UdfResult(c->Request(UdfRequest('1', "2*21")))), 42);
  // An expression that fails at run time answers the same way.
  const auto b = c->Request(UdfRequest('1', "1/'x'"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->rfind("-004:", 0), 0u) << *b;
}

TEST_P(UdfRequests, TaskAnswersAtOnceAndRunsOn) {
  TableServer server(Ini(), {}, &ServerWithFunctions);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->Request(UdfRequest('9', "NO_SUCH_FUNCTION")), "-002");
  EXPECT_EQ(*c->Request(UdfRequest('9', "1+2")), "-002") << "a task runs a function only";
  EXPECT_EQ(*c->Request(UdfRequest('9', "TEST_TOUCH", ParamBlock({Value::String("ran")}))),
            "+321");
  const std::filesystem::path touched = server.dir() / "touched";
  for (int i = 0; i < 500 && !std::filesystem::exists(touched); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string got;
  std::ifstream(touched) >> got;
  EXPECT_EQ(got, "ran");
  std::filesystem::remove(touched);
  EXPECT_EQ(*c->Request(UdfRequest('9', "TEST_TOUCH")), "+321") << "a task without parameters";
  for (int i = 0; i < 500 && !std::filesystem::exists(touched); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream(touched) >> got;
  EXPECT_EQ(got, "none");
  EXPECT_EQ(*c->Request("P;"), "+@;") << "the requester goes on";
}

TEST_P(UdfRequests, SwitchedOffEveryCallAnswersFailed) {
  TableServer server(Ini(false), {}, &ServerWithFunctions);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->Request("U;3;TEST_SUM;"), "-003");
  EXPECT_EQ(*c->Request(UdfRequest('1', "1+2")), "-003");
  EXPECT_EQ(*c->Request(UdfRequest('9', "TEST_TOUCH")), "-003");
}

TEST_P(UdfRequests, AreaCallStandsOnTheSentRecordAndRestoresTheOrder) {
  TableServer server(Ini(), {"customers_cdx"}, &ServerWithFunctions);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  auto open = c->Request("O;customers_cdx;;FF;;DBFCDX;1;");
  ASSERT_TRUE(open && open->rfind("+", 0) == 0) << open.value_or("");
  const std::string id = std::to_string(std::stoul(open->substr(1)));
  std::string focus = "o;" + id + ";11;AMOUNT;0;";
  focus.push_back('\0');
  const auto focused = c->Request(focus + ";0;");
  ASSERT_TRUE(focused && focused->rfind("+", 0) == 0) << "order 2 becomes current";
  const auto state = UdfResult(c->Request(UdfAreaRequest(id, '1', 7, "TEST_AREASTATE")));
  ASSERT_TRUE(state && state->IsArray());
  EXPECT_EQ(state->Array()[0].AsNumber(), 7) << "the function stands on the record sent";
  EXPECT_EQ(state->Array()[1].AsNumber(), 2) << "and sees the client's order";
  const auto again = UdfResult(c->Request(UdfAreaRequest(id, '1', 3, "TEST_AREASTATE")));
  ASSERT_TRUE(again && again->IsArray());
  EXPECT_EQ(again->Array()[0].AsNumber(), 3);
  EXPECT_EQ(again->Array()[1].AsNumber(), 2) << "the order the function changed was put back";
}

INSTANTIATE_TEST_SUITE_P(Modes, UdfRequests, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

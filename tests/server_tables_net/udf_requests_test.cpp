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
#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/interrupt.h"
#include "runtime/rdd/area_table.h"
#include "server/core/startup.h"
#include "server/server_parts.h"
#include "table_server.h"
#include "udf_support.h"

namespace rilo::testing {
namespace {

using runtime::Value;

// Set by ServerWithFunctions before the server runs and read by Touch. The test process does not
// set its own copy and uses server.dir() instead.
std::string g_dir;  // the test's directory, in the server process

// Shows how many arguments arrived, which tells a call without arguments from one with wrong
// values.
Value PCount(runtime::CallArgs args) { return Value::Integer(args.size()); }

// Adds up in floating point and answers a whole number, so a fraction in the total is cut off.
// Without arguments the loop does not run and the answer is 0.
Value Sum(runtime::CallArgs args) {
  double s = 0;
  for (uint32_t i = 0; i < args.size(); ++i) s += args[i].AsNumber();
  return Value::Integer(static_cast<int64_t>(s));
}

// Raises an error with a number of its own, 3099, which the test then finds again in the answer.
// That shows the text comes from this error and not from another failure.
Value Fail(runtime::CallArgs) {
  runtime::RaiseError(runtime::MakeError(runtime::kEgArg, 3099, "TEST", "TEST_FAIL", 0));
  return Value();
}

// Writes its first argument into the file "touched" of the test directory; the file appears
// under that name only once its text is complete, so that a reader never sees it half written.
Value Touch(runtime::CallArgs args) {
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the rename. A call without parameters has no string to write and leaves "none".
  std::ofstream(g_dir + "/touched.part") << (args[0].IsString() ? args[0].Str() : "none");
  // Both names are in the same directory, so the rename changes only the name and the waiting test
  // finds either no file or the finished one.
  std::filesystem::rename(g_dir + "/touched.part", g_dir + "/touched");
  return Value::Logical(true);
}

// {record number, order number} of the current work area; then moves it to record 1 in
// natural order.
Value AreaState(runtime::CallArgs) {
  // The area is null when the call was made without one. Both numbers are then -1, and nothing is
  // moved.
  runtime::rdd::WorkArea* wa = runtime::rdd::AreaTable::ForThread().CurrentArea();
  // The state is recorded before the area is moved. The move is deliberate damage: a second call
  // can show the client's order again only if the server restored it after the first.
  Value a = Value::NewArray(0);
  a.Array().Append(Value::Integer(wa ? wa->RecNo() : -1));
  a.Array().Append(Value::Integer(wa ? static_cast<int64_t>(wa->CurrentOrder()) : -1));
  if (wa) {
    (void)wa->SetOrder(0);
    (void)wa->GoTo(1);
  }
  return a;
}

// Evaluates its text argument as trusted code (as module code runs), for the functions that
// client text cannot reach.
Value Trusted(runtime::CallArgs args) {
  // The text becomes the body of a code block, so "LASTREC()" is compiled as "{||LASTREC()}". A
  // list of steps has to be written as one expression, which is why the tests pass array literals.
  const Value block = runtime::CompileBlock("{||" + std::string(args[0].Str()) + "}",
                                            runtime::CompileContext::kTrusted);
  // The block declares no parameters, so it is evaluated with none, and its value becomes the
  // function's own.
  return runtime::EvalBlock(block, nullptr, 0);
}

// Runs until the runtime interrupts it, testing for it as module statements do.
Value Spin(runtime::CallArgs) {
  // The loop has no exit of its own: it ends only when CheckInterrupt does not return. Without
  // that call neither a waiting connection nor a stopping server could get the thread back.
  for (;;) runtime::CheckInterrupt();
}

// Runs in the server process in place of the default start. The directory and the functions are
// set up before rilo_Run, since that call serves requests and returns only when the server is
// done.
int ServerWithFunctions(const std::string& ini) {
  g_dir = std::filesystem::path(ini).parent_path().string();
  auto& t = runtime::FunctionTable::Global();
  t.Register("TEST_PCOUNT", &PCount);
  t.Register("TEST_SUM", &Sum);
  t.Register("TEST_FAIL", &Fail);
  t.Register("TEST_TOUCH", &Touch);
  t.Register("TEST_AREASTATE", &AreaState);
  t.Register("TEST_TRUSTED", &Trusted);
  t.Register("TEST_SPIN", &Spin);
  server::rilo_InstallServerParts();
  // The argument array needs writable characters, so the words are kept in local strings that live
  // until rilo_Run has returned. The closing null pointer is not counted in the 3.
  std::string program = "rilodb-console", word = "config", path = ini;
  char* argv[] = {program.data(), word.data(), path.data(), nullptr};
  return server::rilo_Run(3, argv, server::Build::kConsole);
}

// A missing or non-numeric result becomes -999, so a failed request shows up as a wrong number
// instead of a crash in the test.
int64_t Number(const std::optional<Value>& v) {
  return v && v->IsNumeric() ? static_cast<int64_t>(v->AsNumber()) : -999;
}

// Each test builds its own server from the settings of the mode, so what one test leaves behind
// cannot reach another.
class UdfRequests : public ::testing::TestWithParam<Mode> {
 protected:
  // Works on a copy of the mode's settings and writes the switch in both cases, so the result does
  // not depend on what the mode or the server has as its default.
  std::map<std::string, std::string> Ini(bool allow = true) const {
    auto ini = GetParam().ini;
    ini["ALLOW_UDF"] = allow ? "1" : "0";
    return ini;
  }
};

// Follows a name through its possible meanings: a registered function, a function hidden from
// clients, an expression to compile, or nothing usable.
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
  // The function exists in the server, as the trusted calls further down show, yet the question is
  // answered as if it did not.
  EXPECT_EQ(*c->Request("U;3;RILO_DBUSEAREA;"), "+F;");
  EXPECT_EQ(Number(UdfResult(c->Request(UdfRequest('1', "1+2")))), 3);
  EXPECT_EQ(*c->Request(UdfRequest('1', "1+")), "-002") << "neither a function nor an expression";
  // The file is really there, so the check after the call can tell a refusal from an erase that
  // merely found nothing.
  const std::filesystem::path victim = server.data() / "victim.txt";
  std::ofstream(victim) << "x";
  const auto erase = c->Request(UdfRequest('1', "FERASE('victim.txt')"));
  ASSERT_TRUE(erase);
  EXPECT_EQ(erase->substr(0, 1), "-") << *erase;
  EXPECT_TRUE(std::filesystem::exists(victim)) << "client text cannot reach file functions";
}

// Client text cannot make the server build a string past the string bound: a memo line padded
// to a huge width and a "+", "-" or STUFF of two long strings are string overflows, answered
// as errors, and the connection goes on.
TEST(UdfStringBound, StringsPastTheBoundAreRefused) {
  // Uses neither the test functions nor a mode, because the limit concerns plain expressions that
  // any client may send.
  TableServer server({{"ALLOW_UDF", "1"}}, {});
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  // One such string has 134,300,000 characters and is below the bound of 268,435,456, but two have
  // 268,600,000 and are above it. The overflow thus comes from joining them, not from SPACE
  // itself.
  const std::string big = "SPACE(134300000)";  // two of them pass the 256 MiB bound
  for (const std::string text :
       {std::string("LEN(MEMOLINE('a', 100000000000, 1))"),
        std::string("LEN(MEMOLINE(CHR(9) + 'a', 10000000000, 1, 9000000000))"),
        "LEN(" + big + " + " + big + ")", "LEN(" + big + " - " + big + ")",
        "LEN(STUFF(" + big + ", 1, 0, " + big + "))"}) {
    const auto a = c->Request(UdfRequest('1', text));
    // No answer means the connection or the server is gone. Stopping here keeps the next line from
    // reading an empty optional.
    ASSERT_TRUE(a) << text << ": the server is gone";
    EXPECT_NE(a->find("String overflow"), std::string::npos) << text << " -> " << *a;
  }
  EXPECT_EQ(Number(UdfResult(c->Request(UdfRequest('1', "LEN(MEMOLINE('a', 1000, 1))")))), 1000);
  // Small strings go through the same operators and still work: three texts of two characters give
  // 6. This rules out that the operators are refused as such.
  EXPECT_EQ(Number(UdfResult(c->Request(UdfRequest('1', "LEN('ab' + 'cd' - 'ef')")))), 6);
}

// Past the memory ceiling (MEMORY_LIMIT, megabytes) big strings and arrays are refused with
// "Memory low", so that a connection piling them up in its variables cannot take the memory
// of the others; small ones are built as before. Below the default ceiling they are built.
TEST(UdfStringBound, BigStringsAndArraysNeedMemoryTheProcessCanSpare) {
  // Each expression answers the length of what it built, from 80,000 for the two joined strings of
  // 40,000 up to 3,000,000 for the last one. That one keeps its string in a variable, so the
  // memory would stay in use after the call.
  const std::string big[] = {"LEN(SPACE(2000000))", "LEN(SPACE(100000))",
                             "LEN(REPLICATE('ab', 1000000))", "LEN(SPACE(40000) + SPACE(40000))",
                             "LEN(ARRAY(200000))", "LEN(ASIZE({}, 200000))",
                             "LEN(SPACE(600000) + SPACE(600000))", "LEN(HB_STRTOHEX(SPACE(600000)))",
                             "(M->keep := {}, AADD(M->keep, SPACE(3000000)), LEN(M->keep[1]))"};
  // The same expressions run against both servers, so a refusal under the low ceiling is shown to
  // come from the ceiling and not from the expression.
  for (const bool limited : {true, false}) {
    SCOPED_TRACE(limited ? "MEMORY_LIMIT = 1" : "default ceiling");
    std::map<std::string, std::string> ini{{"ALLOW_UDF", "1"}};
    // The setting is left out in the other round, so that the built-in default applies there.
    if (limited) ini["MEMORY_LIMIT"] = "1";
    TableServer server(ini, {});
    ASSERT_TRUE(server.running());
    auto c = server.Login();
    ASSERT_TRUE(c);
    for (const std::string& text : big) {
      const auto a = c->Request(UdfRequest('1', text));
      ASSERT_TRUE(a) << text << ": the server is gone";
      if (limited) {
        EXPECT_NE(a->find("Memory low"), std::string::npos) << text << " -> " << *a;
      } else {
        // 80,000 is the smallest length among the expressions. An error answer gives -999 and
        // fails here as well.
        EXPECT_GE(Number(UdfResult(a)), 80000) << text << " -> " << *a;
      }
    }
    // These run under both ceilings, because the low one must leave small values alone: 1000 and
    // 24 characters make 1024.
    EXPECT_EQ(Number(UdfResult(c->Request(UdfRequest('1', "LEN(SPACE(1000) + SPACE(24))")))), 1024);
    EXPECT_EQ(Number(UdfResult(c->Request(UdfRequest('1', "LEN(ARRAY(1000))")))), 1000);
  }
}

TEST_P(UdfRequests, ParameterBlockBecomesTheArguments) {
  TableServer server(Ini(), {}, &ServerWithFunctions);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  // The three values have different numbers of digits, so the sum tells which one got lost: 320
  // without the first, 301 without the second and 21 without the third.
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
  // The length field is no number, so nothing can be said about how many bytes should follow.
  EXPECT_EQ(*c->Request("U;1;TEST_PCOUNT;F;x;"), "-002");
  // Here the length is right, three bytes for "abc", but the bytes are no serialized value. The
  // check of the length alone would let this through.
  EXPECT_EQ(*c->Request("U;1;TEST_PCOUNT;F;3;abc"), "-002");
  // An empty name is refused with the same code as a bad block, while the next two requests, with
  // an unknown option and with missing fields, get "-001".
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
  // The comparison stops at the "!" because the message text follows it. The 3099 is the number
  // that Fail raised.
  EXPECT_EQ(a->rfind("-004:1-3099-0-0!", 0), 0u) << *a;
  EXPECT_EQ(Number(UdfResult(c->Request(UdfRequest('1', "2*21")))), 42);
  // Client text may write into its own connection's log, not into the main log.
  EXPECT_TRUE(UdfResult(c->Request(UdfRequest('1', "RILO_WUSLOG('note from the client')"))));
  // The refusal is a runtime error of the expression, so it is answered with "-004:" like the
  // others. The log is still searched below, since an answer alone would not prove that nothing
  // was written.
  const auto main_log = c->Request(UdfRequest('1', "RILO_WRLOG('note for the main log')"));
  ASSERT_TRUE(main_log);
  EXPECT_EQ(main_log->rfind("-004:", 0), 0u) << *main_log;
  // Sorts the log files by name: the main log goes into one text and what the connections wrote
  // into the other, so a note in the wrong place is noticed.
  std::string main_text, connection_text;
  for (const auto& e : std::filesystem::directory_iterator(server.dir() / "logs")) {
    std::ifstream in(e.path(), std::ios::binary);
    (e.path().filename() == "rilodbx.log" ? main_text : connection_text)
        .append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(connection_text.find("note from the client"), std::string::npos);
  EXPECT_EQ(main_text.find("note for the main log"), std::string::npos);
  // An expression that fails at run time answers the same way.
  const auto b = c->Request(UdfRequest('1', "1/'x'"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->rfind("-004:", 0), 0u) << *b;
}

// A task is checked by its trace in the file system, since its answer is sent at the start and
// says nothing about how it ended.
TEST_P(UdfRequests, TaskAnswersAtOnceAndRunsOn) {
  TableServer server(Ini(), {}, &ServerWithFunctions);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  // The name is checked before the task is started, so the client still learns of a mistake
  // although it gets no result later.
  EXPECT_EQ(*c->Request(UdfRequest('9', "NO_SUCH_FUNCTION")), "-002");
  EXPECT_EQ(*c->Request(UdfRequest('9', "1+2")), "-002") << "a task runs a function only";
  EXPECT_EQ(*c->Request(UdfRequest('9', "TEST_TOUCH", ParamBlock({Value::String("ran")}))),
            "+321");
  const std::filesystem::path touched = server.dir() / "touched";
  // Waits up to about five seconds for the file. If it never appears, the read below leaves the
  // text empty and the comparison fails.
  for (int i = 0; i < 500 && !std::filesystem::exists(touched); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string got;
  std::ifstream(touched) >> got;
  EXPECT_EQ(got, "ran");
  // Without this the second wait would end at once on the file of the first task.
  std::filesystem::remove(touched);
  EXPECT_EQ(*c->Request(UdfRequest('9', "TEST_TOUCH")), "+321") << "a task without parameters";
  for (int i = 0; i < 500 && !std::filesystem::exists(touched); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The string still holds "ran" from the first task. It is replaced only if the file can be read,
  // so a second task that never ran fails the check below.
  std::ifstream(touched) >> got;
  EXPECT_EQ(got, "none");
  EXPECT_EQ(*c->Request("P;"), "+@;") << "the requester goes on";
}

// TEST_SUM is registered here too, so "-003" comes from the switch and not from an unknown name.
// The question, the call and the task are each tried.
TEST_P(UdfRequests, SwitchedOffEveryCallAnswersFailed) {
  TableServer server(Ini(false), {}, &ServerWithFunctions);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  // With the switch on this question is answered "+T;" or "+F;". With it off the client gets an
  // error and so does not learn whether the name exists.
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
  // The zero byte has to be added on its own, because a string literal appended with one inside
  // would be cut off at that byte. The rest of the request follows it in the next statement.
  std::string focus = "o;" + id + ";11;AMOUNT;0;";
  focus.push_back('\0');
  const auto focused = c->Request(focus + ";0;");
  ASSERT_TRUE(focused && focused->rfind("+", 0) == 0) << "order 2 becomes current";
  // AreaState reports record 7 and order 2 first and then moves to record 1 in natural order, so
  // the server gets the area back in a different state.
  const auto state = UdfResult(c->Request(UdfAreaRequest(id, '1', 7, "TEST_AREASTATE")));
  ASSERT_TRUE(state && state->IsArray());
  EXPECT_EQ(state->Array()[0].AsNumber(), 7) << "the function stands on the record sent";
  EXPECT_EQ(state->Array()[1].AsNumber(), 2) << "and sees the client's order";
  // If the order had not been put back, this call would report 0. Another record number is sent so
  // that the 3 cannot be left over from the call before.
  const auto again = UdfResult(c->Request(UdfAreaRequest(id, '1', 3, "TEST_AREASTATE")));
  ASSERT_TRUE(again && again->IsArray());
  EXPECT_EQ(again->Array()[0].AsNumber(), 3);
  EXPECT_EQ(again->Array()[1].AsNumber(), 2) << "the order the function changed was put back";
}

TEST_P(UdfRequests, EndlessCallsAndTasksBlockNoOneAndEndWhenTheServerStops) {
  // Held by pointer like the connections below, and stopped by hand in the middle of the test so
  // that the log can be read after the server has ended.
  auto server = std::make_unique<TableServer>(Ini(), std::vector<std::string>{"customers_cdx"},
                                              &ServerWithFunctions);
  ASSERT_TRUE(server->running());
  auto looping = server->Login(), task_owner = server->Login(), other = server->Login();
  ASSERT_TRUE(looping && task_owner && other);
  // Answered at once, although the task itself spins until it is interrupted.
  EXPECT_EQ(*task_owner->Request(UdfRequest('9', "TEST_SPIN")), "+321");
  // Sent without waiting, since the call ends only with the server. This connection gets no
  // further request.
  ASSERT_TRUE(looping->Send(UdfRequest('1', "TEST_SPIN")));
  // Opening a table is tried as well as simple requests, because it needs more of the server than
  // an answer to "P".
  auto open = other->Request("O;customers_cdx;;TF;;DBFCDX;1;");
  ASSERT_TRUE(open && open->rfind("+", 0) == 0) << open.value_or("");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(*other->Request("P;"), "+@;");
    EXPECT_EQ(Number(UdfResult(other->Request(UdfRequest('1', "1+1")))), 2);
  }
  EXPECT_EQ(*task_owner->Request("P;"), "+@;") << "the task's requester goes on";
  const std::filesystem::path log = server->dir() / "logs" / "rilodbx.log";
  EXPECT_TRUE(server->Stop(20000)) << "the server ended although a call and a task never return";
  std::ifstream in(log, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The server could also have ended by giving up on the two loops. The absence of this line shows
  // that they were interrupted and ended in time.
  EXPECT_EQ(text.find("did not end in time"), std::string::npos) << text;
  EXPECT_NE(text.find("have shutdown."), std::string::npos) << text;
}

// Opens customers_cdx shared under the client work-area number; the area id.
std::string OpenShared(client::Connection& c, int client_area, const std::string& alias = "") {
  // An empty alias leaves its field empty, as in "O;customers_cdx;;TF;;DBFCDX;1;". The client's
  // area number is sent along, and it is not the id that the server answers.
  auto open = c.Request("O;customers_cdx;" + alias + ";TF;;DBFCDX;" + std::to_string(client_area) +
                        ";");
  // A lost answer and a refusal both give an empty string, so callers must check for it before
  // they build requests with the id.
  if (!open || open->rfind("+", 0) != 0) return "";
  return std::to_string(std::stoul(open->substr(1)));
}

// The client's side of the server function of the same name: it runs in the test process and sends
// the code as a string argument. Client text is thereby run with the reach of module code, which
// the tests use for functions that are otherwise refused.
std::optional<Value> Trusted(client::Connection& c, const std::string& code) {
  return UdfResult(c.Request(UdfRequest('1', "TEST_TRUSTED", ParamBlock({Value::String(code)}))));
}

// The locks taken by functions and those taken by requests must be one set. The test takes a lock
// in a call and then looks at it through requests from two connections.
TEST_P(UdfRequests, LockFunctionsShareTheConnectionsLocks) {
  TableServer server(Ini(), {"customers_cdx"}, &ServerWithFunctions);
  ASSERT_TRUE(server.running());
  auto c = server.Login(), other = server.Login();
  ASSERT_TRUE(c && other);
  // Both connections use client number 1, which does not clash, since each request names the area
  // by the id its own connection was given.
  const std::string id = OpenShared(*c, 1), other_id = OpenShared(*other, 1);
  ASSERT_FALSE(id.empty() || other_id.empty());
  // The elements are evaluated from left to right, so the array is a record of the steps. The call
  // stands on record 5, but the last step locks record 9 and leaves it locked for the checks that
  // follow.
  const auto steps = UdfResult(c->Request(UdfAreaRequest(
      id, '1', 5,
      "{RILO_RECLOCK(), RILO_RECUNLOCK(), RILO_RECUNLOCK(), RILO_TABLELOCK(), "
      "RILO_TABLEUNLOCK(), RILO_TABLEUNLOCK(), RILO_RECLOCK(9)}")));
  ASSERT_TRUE(steps && steps->IsArray() && steps->Array().size() == 7);
  // The third and sixth steps release what the step before already released, and so answer false.
  const bool expected[] = {true, true, false, true, true, false, true};
  for (size_t i = 0; i < 7; ++i)
    EXPECT_EQ(steps->Array()[i].AsLogical(), expected[i]) << "step " << i + 1;
  // The lock of record 9 is the connection's own: the client sees it, another connection is
  // refused it, and a table lock waits for it to go.
  EXPECT_EQ(*c->Request("r;" + id + ";9;"), "+T;");
  // The other connection has the same table open under its own id, so this refusal shows that the
  // lock holds in the table and not just in the first connection's list.
  EXPECT_EQ(*other->Request("l;" + other_id + ";r;9;"), "-004");
  const auto table_lock = UdfResult(c->Request(UdfAreaRequest(id, '1', 5, "RILO_TABLELOCK()")));
  ASSERT_TRUE(table_lock && table_lock->IsLogical());
  EXPECT_FALSE(table_lock->AsLogical()) << "record locks are held";
  // Outside a connection's area the functions answer false.
  const auto none = UdfResult(c->Request(UdfRequest('1', "{RILO_RECLOCK(), RILO_TABLELOCK()}")));
  // A call without an area still runs normally and answers its array. The two functions report
  // false instead of raising an error.
  ASSERT_TRUE(none && none->IsArray());
  EXPECT_FALSE(none->Array()[0].AsLogical());
  EXPECT_FALSE(none->Array()[1].AsLogical());
}

// Changes the environment twice and restores it once, which tells a saved first state from one
// overwritten by the second change.
TEST_P(UdfRequests, EnvironmentIsSavedOnceAndRestoredWhole) {
  TableServer server(Ini(), {"customers_cdx"}, &ServerWithFunctions);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  const std::string id = OpenShared(*c, 1);
  ASSERT_FALSE(id.empty());
  // The steps run from left to right, and the index in the answer is the position in this list.
  // Elements 1, 3 and 4 show the changes, and 7, 8 and 9 show what the restore brought back.
  const auto env = UdfResult(c->Request(UdfAreaRequest(
      id, '1', 7,
      "{RILO_SETENV(NIL, NIL, NIL, 'AMOUNT > 0'), DBFILTER(), RILO_SETENV(NIL, NIL, 'NAME', "
      "'QTY > 1', .T.), DBFILTER(), SET(11), DBGOTO(3), RILO_CLEARENV(), DBFILTER(), SET(11), "
      "RECNO()}")));
  ASSERT_TRUE(env && env->IsArray() && env->Array().size() == 10);
  const auto& a = env->Array();
  EXPECT_EQ(a[1].Str(), "AMOUNT > 0");
  EXPECT_EQ(a[3].Str(), "QTY > 1");
  EXPECT_TRUE(a[4].AsLogical());
  // Had the second change saved the state again, the filter "AMOUNT > 0" would come back here.
  EXPECT_EQ(a[7].Str(), "") << "the filter from before the first change came back";
  EXPECT_FALSE(a[8].AsLogical()) << "and SET DELETED";
  // The call began on record 7 and DBGOTO(3) moved away, so 7 can only come from the restore.
  EXPECT_EQ(a[9].AsNumber(), 7) << "and the record";
  // A saved alias whose area went meanwhile is dropped without an error.
  const auto gone = UdfResult(c->Request(UdfRequest('1', "{RILO_CLEARENV(), 1}")));
  ASSERT_TRUE(gone && gone->IsArray());
}

// Client text, trusted code and the client's own area are tried in turn, and what trusted code may
// open depends on the mode.
TEST_P(UdfRequests, TableFunctionsOpenUnderTheDataDirectoryAndCloseAfterTheCall) {
  TableServer server(Ini(), {"customers_cdx"}, &ServerWithFunctions);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  const auto refused = c->Request(UdfRequest('1', "RILO_DBUSEAREA(NIL, 'customers_cdx')"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->substr(0, 1), "-") << "client text cannot open tables";
  // The open and the count form one array, so LASTREC runs after the table was opened and counts
  // in the area just selected. When the open is refused the first element is 0.
  const std::string use = "{RILO_DBUSEAREA(NIL, 'customers_cdx', 'CNT', .T., .F.), LASTREC()}";
  const auto first = Trusted(*c, use);
  ASSERT_TRUE(first && first->IsArray());
  if (OwnAreas(GetParam())) {
    EXPECT_EQ(first->Array()[0].AsNumber(), 32768);
    EXPECT_EQ(first->Array()[1].AsNumber(), 200);
    const auto second = Trusted(*c, use);
    ASSERT_TRUE(second && second->IsArray());
    // The same number is given out again. An area left open by the first call would still occupy
    // it.
    EXPECT_EQ(second->Array()[0].AsNumber(), 32768) << "the first call's area was closed";
    const auto made = Trusted(
        *c, "RILO_DBCREATE('made', {{'NAME', 'C', 10, 2}, {'QTY', 'N', 5, 0}})");
    ASSERT_TRUE(made && made->IsLogical());
    EXPECT_TRUE(made->AsLogical());
    std::ifstream dbf(server.data() / "made.dbf", std::ios::binary);
    // 96 bytes are the 32 bytes of the file header and two field descriptions of 32 bytes each.
    // The first field therefore starts at offset 32.
    std::string header(96, '\0');
    dbf.read(header.data(), 96);
    EXPECT_EQ(uint8_t(header[32 + 16]) | (uint8_t(header[32 + 17]) << 8), 520)
        << "a C field of 10 with 2 decimals holds 520 characters";
    EXPECT_EQ(*c->Request("D;made;;"), "+T;0;") << "closed again: nobody has it open";
    // All steps are in one call because the area is closed when the call ends. A later request
    // would have no table on which to build the orders.
    const auto ordered = Trusted(
        *c,
        "{RILO_DBUSEAREA(NIL, 'customers_cdx', 'IDX', .T., .F.), RILO_ORDCREATE(NIL, 'tmpbag', "
        "'CODE', 'TCODE'), RILO_ORDCREATE(NIL, 'tmpbag', '', 'NOKEY'), RILO_ORDLISTADD('tmpbag', "
        "'IDX'), RILO_ORDLISTADD('')}");
    ASSERT_TRUE(ordered && ordered->IsArray() && ordered->Array().size() == 5);
    EXPECT_EQ(ordered->Array()[0].AsNumber(), 32768);
    EXPECT_TRUE(ordered->Array()[1].AsLogical()) << "an order on the call's own area";
    // An empty key expression and, in the last step, an empty bag name are answered with false,
    // and the steps after them still run.
    EXPECT_FALSE(ordered->Array()[2].AsLogical()) << "no key, no order";
    EXPECT_TRUE(ordered->Array()[3].AsLogical()) << "a bag added to the call's own area";
    EXPECT_FALSE(ordered->Array()[4].AsLogical());
    // The bag was named without a directory or an extension, and it appears in the data directory
    // with ".cdx" added.
    EXPECT_TRUE(std::filesystem::exists(server.data() / "tmpbag.cdx"));
  } else {
    EXPECT_EQ(first->Array()[0].AsNumber(), 0) << "lending mode: tables only in a task";
    // The index [1] picks the area number out of the array, and LASTREC is evaluated after it,
    // when the table is open. The task has no result to send, so both numbers go to the main log.
    EXPECT_EQ(*c->Request(UdfRequest(
                  '9', "TEST_TRUSTED",
                  ParamBlock({Value::String("RILO_WRLOG('COUNT ' + HB_NTOS(" + use + "[1]) + ' ' "
                                            "+ HB_NTOS(LASTREC()))")}))),
              "+321");
    std::string log;
    // Reads the whole log again on each round, up to 500 times with 10 milliseconds between them,
    // and leaves as soon as the line is there.
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(server.dir() / "logs" / "rilodbx.log", std::ios::binary);
      log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (log.find("COUNT ") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(log.find("COUNT 1 200"), std::string::npos) << log;
  }
  // The path leaves the data directory and comes back to it. It is refused for its form, and the
  // function answers 0 instead of raising an error.
  const auto outside = Trusted(*c, "RILO_DBUSEAREA(NIL, '../data/customers_cdx')");
  ASSERT_TRUE(outside && outside->IsNumeric());
  EXPECT_EQ(outside->AsNumber(), 0) << "a name outside the data directory opens nothing";
  // The client's own areas are never closed, nor given new orders, by server-side code.
  const std::string id = OpenShared(*c, 1);
  ASSERT_FALSE(id.empty());
  // The call is made on the client's own area, so both functions act on an area that the code did
  // not open itself.
  const auto client_area =
      UdfResult(c->Request(UdfAreaRequest(id, '1', 1, "TEST_TRUSTED",
                                          ParamBlock({Value::String(
                                              "{RILO_DBCLOSEAREA(), RILO_ORDLISTADD('x')}")}))));
  ASSERT_TRUE(client_area && client_area->IsArray());
  if (OwnAreas(GetParam())) {
    EXPECT_FALSE(client_area->Array()[0].AsLogical());
  } else {
    EXPECT_TRUE(client_area->Array()[0].IsNil()) << "lending mode outside a task: no value";
  }
  EXPECT_FALSE(client_area->Array()[1].AsLogical());
  // The count can be answered only if the area still exists, which the results above alone would
  // not show.
  EXPECT_EQ(*c->Request("y;" + id + ";"), "+200;") << "the client's area is still open";
}

TEST_P(UdfRequests, SelectFunctionsFindTheConnectionsAreas) {
  TableServer server(Ini(), {"customers_cdx"}, &ServerWithFunctions);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  // The client numbers 1 and 4 and the aliases differ, so a function that mixed up number, alias
  // and server id would answer the wrong area.
  const std::string first = OpenShared(*c, 1, "ONE"), fourth = OpenShared(*c, 4, "FOUR");
  ASSERT_FALSE(first.empty() || fourth.empty());
  // The call starts in the first area. RILO_SELECT(4) moves to the fourth, which is why
  // RILO_AREAID() without an argument answers that one, and the last step returns to the first.
  // The aliases are passed in lower case to show that case does not matter.
  const auto found = UdfResult(c->Request(UdfAreaRequest(
      first, '1', 1,
      "{RILO_SELECT(4), RILO_AREAID(), RILO_AREAID('one'), RILO_ALIAS('four'), RILO_SELECT(9), "
      "RILO_SELECTAREA(" + first + ")}")));
  ASSERT_TRUE(found && found->IsArray() && found->Array().size() == 6);
  const auto& a = found->Array();
  // The ids were kept as text from the open requests, so the numbers are turned into text for the
  // comparison.
  EXPECT_EQ(std::to_string(static_cast<int64_t>(a[0].AsNumber())), fourth);
  EXPECT_EQ(std::to_string(static_cast<int64_t>(a[1].AsNumber())), fourth);
  EXPECT_EQ(std::to_string(static_cast<int64_t>(a[2].AsNumber())), first);
  // With areas of its own the connection keeps the alias that the client chose. In lending mode
  // the name is the letter E with the area id, such as "E12" for area 12.
  EXPECT_EQ(a[3].Str(), OwnAreas(GetParam()) ? "FOUR" : "E" + fourth);
  EXPECT_EQ(a[4].AsNumber(), 0) << "no area with client number 9";
  EXPECT_TRUE(a[5].AsLogical());
  EXPECT_EQ(*c->Request("y;" + fourth + ";"), "+200;") << "areas the call selected were parked";
}

// The diagnostic option 42 pushes "3210" on the caller's second channel; the call itself is
// answered on the main socket as usual, and without a second channel only the answer comes.
TEST_P(UdfRequests, DiagnosticOptionPushesOnTheSecondChannelOnly) {
  TableServer server(Ini(), {}, &ServerWithFunctions);
  ASSERT_TRUE(server.running());
  auto plain = server.Login();
  ASSERT_TRUE(plain);
  // This connection has no second channel, so the push has nowhere to go and the call must still
  // be answered normally.
  const auto alone = UdfResult(plain->Request(UdfRequest('1', "RILO_GETAPPOPTIONS(42)")));
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->IsNil());
  // Anything pushed on the main socket by mistake would be read here in place of the answer to
  // "P".
  EXPECT_EQ(*plain->Request("P;"), "+@;") << "no second answer on the main socket";

  auto c = server.Login();
  ASSERT_TRUE(c);
  client::SecondChannel ch;
  // The second channel has its own port, one above the main one. The local port of the first
  // connection is passed along so that the server can tell which client the channel belongs to.
  ASSERT_TRUE(ch.Attach("127.0.0.1", server.Options().port + 1, c->local_port(), "127.0.0.1"))
      << ch.error();
  // The answer on the main socket is taken first and the pushed record afterwards. They travel on
  // separate sockets, so neither can be read as the other.
  const auto answered = UdfResult(c->Request(UdfRequest('1', "RILO_GETAPPOPTIONS(42)")));
  ASSERT_TRUE(answered) << "the request keeps its own answer";
  EXPECT_TRUE(answered->IsNil());
  const auto record = ch.Receive(5000);
  ASSERT_TRUE(record);
  // The record is parsed before its parts are compared, and a record that cannot be parsed is
  // printed as it came.
  const auto r = client::ParseChannelRecord(*record);
  ASSERT_TRUE(r) << *record;
  EXPECT_EQ(r->code, 7);
  EXPECT_EQ(r->value, 3210);
  EXPECT_EQ(r->name, "udf_function");
  EXPECT_EQ(*c->Request("P;"), "+@;");
  EXPECT_NE(server.MainLog().find("INFO: USERSTRU "), std::string::npos);
}

// Runs each UdfRequests test once for every mode. The two UdfStringBound tests are outside this
// and run once, with settings of their own.
INSTANTIATE_TEST_SUITE_P(Modes, UdfRequests, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

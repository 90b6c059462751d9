// The user-function module over loopback: loaded at start with its "UDF_Init", reloaded by
// "K", its functions called by "U" and "n" and started as tasks, and what a function that never
// returns may not do: block other connections, or keep a stopping server from ending.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "udf_module_server.h"
#include "udf_support.h"

namespace rilo::testing {
namespace {

using runtime::Value;
using Clock = std::chrono::steady_clock;

const char* const kModule = R"(
// The module of the wire tests.
STATIC s_nInit := 0

FUNCTION UDF_Init()
   s_nInit := 42
   RETURN NIL

FUNCTION InitValue()
   RETURN s_nInit

FUNCTION ModVersion()
   RETURN 1

FUNCTION Hello( cName )
   RETURN "Hello " + cName

FUNCTION Forever()
   DO WHILE .T.
   ENDDO
   RETURN NIL

FUNCTION Slow()
   LOCAL nEnd := Seconds() + 1
   DO WHILE Seconds() < nEnd
   ENDDO
   RETURN "slow done"

FUNCTION Broken()
   RETURN 1 + "x"

FUNCTION CountOf( cTable )
   LOCAL nArea := RILO_DBUSEAREA( NIL, cTable, "CNT", .T., .F. )
   LOCAL nCount
   IF nArea == 0
      RETURN { 0, -1 }
   ENDIF
   nCount := LastRec()
   RETURN { nArea, nCount }

FUNCTION CountTask( cTable )
   LOCAL a := CountOf( cTable )
   RILO_WRLOG( "COUNT " + HB_NTOS( a[ 1 ] ) + " " + HB_NTOS( a[ 2 ] ) )
   RETURN NIL

FUNCTION MakeTable()
   RETURN RILO_DBCREATE( "made.dbf", { { "NAME", "C", 10, 2 }, { "QTY", "N", 5, 0 } } )

FUNCTION Locks()
   RETURN { RILO_RECLOCK(), RILO_RECUNLOCK(), RILO_RECUNLOCK(), ;
            RILO_TABLELOCK(), RILO_TABLEUNLOCK(), RILO_TABLEUNLOCK() }

FUNCTION Env()
   LOCAL a := {}
   RILO_SETENV()
   RILO_SETENV( NIL, NIL, NIL, "AMOUNT > 0" )
   AAdd( a, DbFilter() )
   DbGoto( 3 )
   RILO_CLEARENV()
   AAdd( a, DbFilter() )
   AAdd( a, RecNo() )
   RETURN a

FUNCTION NoAppend( nEvent )
   RETURN nEvent != 4

FUNCTION Twice( n )
   n := n * 2
   RETURN NIL

FUNCTION ByRef( nStart )
   LOCAL n := nStart
   Twice( @n )
   Twice( n )
   RETURN n

FUNCTION ReadHead( cFile )
   LOCAL h := RILO_FOPEN( cFile ), cBuf := Space( 6 ), n
   n := FRead( h, @cBuf, 4 )
   RILO_FCLOSE( h )
   RETURN HB_NTOS( n ) + "[" + cBuf + "]"

FUNCTION Inner( x )
   RETURN x + 1

FUNCTION Outer()
   LOCAL a := "t"
   RETURN Inner( a )

FUNCTION OpenMissing()
   RETURN DbUseArea( .T., NIL, "missing_table" )
)";

// The line of kModule holding `text`.
int LineOf(const std::string& text) {
  // The line number is 1 plus the newlines before the match: a text after the first newline gives
  // 2. Expected numbers therefore follow when kModule is edited. A text that is not found records
  // a failure and gives 1.
  const std::string source = kModule;
  const size_t at = source.find(text);
  EXPECT_NE(at, std::string::npos) << text;
  int line = 1;
  // Without the second condition a failed search would let i run up to npos, far past the end of
  // the source.
  for (size_t i = 0; i < at && at != std::string::npos; ++i) line += source[i] == '\n';
  return line;
}

// A lost answer or a value of another type becomes a marker text, so the comparison fails with a
// readable message instead of dereferencing an empty optional.
std::string Text(const std::optional<Value>& v) {
  return v && v->IsString() ? std::string(v->Str()) : std::string("<no text>");
}
// The cast drops a fraction, so 2.9 would compare as 2. The value -999 stands for a missing or
// non-numeric result, so no test here should expect it from a function.
int64_t Number(const std::optional<Value>& v) {
  return v && v->IsNumeric() ? static_cast<int64_t>(v->AsNumber()) : -999;
}

// The parameter supplies the settings of the server, and OwnAreas tells from it which results to
// expect where the modes differ.
class UdfModule : public ::testing::TestWithParam<Mode> {};

// Covers the plain life of a module: its names are known, its start function has run, a call takes
// arguments, and an error in one call leaves the connection able to make the next.
TEST_P(UdfModule, LoadedAtStartWithItsInitAndCalledByName) {
  ModuleServer server(GetParam().ini, {}, kModule);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->Request("U;3;HELLO;"), "+T;");
  EXPECT_EQ(*c->Request("U;3;UDF_INIT;"), "+T;");
  // s_nInit is 0 in the source and only UDF_Init assigns 42, so 42 shows both that the start
  // function ran and that its static survives until a later call.
  EXPECT_EQ(Number(UdfResult(c->Request(UdfRequest('1', "InitValue")))), 42)
      << "UDF_Init ran once, after the load";
  EXPECT_EQ(Text(UdfResult(c->Request(UdfRequest('1', "Hello", ParamBlock({Value::String("you")}))))),
            "Hello you");
  // Broken adds a string to a number, which compiles but fails when it runs, so the error belongs
  // to this call and not to the load.
  const auto broken = c->Request(UdfRequest('1', "Broken"));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->rfind("-004:", 0), 0u) << *broken;
  EXPECT_EQ(Number(UdfResult(c->Request(UdfRequest('1', "ModVersion")))), 1)
      << "the connection is usable after the error";
  EXPECT_NE(MainLog(server).find(" have been loaded."), std::string::npos);
}

// Checks that changes made through "@" arrive in the caller's variable, both between module
// functions and in a built-in file function.
TEST_P(UdfModule, ArgumentsByReferenceReachModuleFunctionsAndFread) {
  auto ini = GetParam().ini;
  // The settings are completed before the server is built, because it starts with the ini it is
  // given in its constructor.
  ini["ENABLEFILEFUNC"] = "1";
  ModuleServer server(ini, {}, kModule);
  ASSERT_TRUE(server.running());
  // The temporary stream is closed at the end of the statement, so all eight bytes are in the file
  // before ReadHead opens it.
  std::ofstream(server.data() / "head.txt", std::ios::binary) << "abcdefgh";
  auto c = server.Login();
  ASSERT_TRUE(c);
  // ByRef starts with 3. Twice( @n ) makes it 6, and Twice( n ) doubles only its own copy. If both
  // calls changed the caller's variable the answer would be 12.
  EXPECT_EQ(Number(UdfResult(c->Request(UdfRequest('1', "ByRef", ParamBlock({Value::Integer(3)}))))), 6)
      << "doubled once by reference, once by value";
  // The buffer starts as six spaces and FRead replaces the first four with "abcd". The two spaces
  // left before the bracket show that the buffer keeps its length, and the leading 4 is the number
  // of bytes read.
  EXPECT_EQ(Text(UdfResult(c->Request(UdfRequest('1', "ReadHead", ParamBlock({Value::String("head.txt")}))))),
            "4[abcd  ]");
}

// A runtime error of module code answers "-004" with its text followed by the module functions
// it was raised in, innermost first, each with its line; an error naming a file keeps only the
// file after its tab (clients read the name from there), and the connection's log has the lines.
TEST_P(UdfModule, RuntimeErrorsNameTheModuleFunctionAndLine) {
  ModuleServer server(GetParam().ini, {}, kModule);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  // The names are expected in upper case although the source writes them in mixed case, and the
  // line is that of the failing or calling statement, not of the function's head.
  const std::string inner = "Called from INNER(" + std::to_string(LineOf("RETURN x + 1")) + ") in riloudf.hrb";
  const std::string outer = "Called from OUTER(" + std::to_string(LineOf("RETURN Inner( a )")) + ") in riloudf.hrb";
  const std::string broken = "Called from BROKEN(" + std::to_string(LineOf("RETURN 1 + \"x\"")) + ") in riloudf.hrb";
  // Only the end of each answer is compared, since what stands between "-004:" and the message
  // text is not the subject here. Outer fails inside Inner, so its tail has two lines with Inner
  // first.
  const struct {
    std::string request;
    std::string tail;  // what the answer ends with
  } kCases[] = {
      {UdfRequest('1', "Outer"), "!Argument error +\n" + inner + "\n" + outer},
      {UdfRequest('1', "Broken"), "!Argument error +\n" + broken},
      {UdfRequest('1', "Inner('t')"), "!Argument error +\n" + inner},  // client text calling it
  };
  for (const auto& k : kCases) {
    const auto a = c->Request(k.request);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->rfind("-004:", 0), 0u) << *a;
    // Must come before the substr below: the sizes are unsigned, so an answer shorter than the
    // tail would wrap to a huge start position and make substr throw.
    ASSERT_GE(a->size(), k.tail.size()) << *a;
    EXPECT_EQ(a->substr(a->size() - k.tail.size()), k.tail) << *a;
  }
  // Client text alone names no module function.
  const auto plain = c->Request(UdfRequest('1', "1 + 'x'"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("Called from"), std::string::npos) << *plain;
  // The failed open carries a file name, so the call lines must be absent from the answer. The
  // same lines are looked for in the connection's log further down.
  const auto missing = c->Request(UdfRequest('1', "OpenMissing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->rfind("-004:", 0), 0u) << *missing;
  EXPECT_EQ(missing->find("Called from"), std::string::npos) << *missing;
  EXPECT_NE(missing->find("\tmissing_table"), std::string::npos) << *missing;
  // The files other than the main log are joined into one text, so the test does not depend on how
  // a connection's log file is named.
  std::string connection_log;
  for (const auto& e : std::filesystem::directory_iterator(server.dir() / "logs")) {
    if (e.path().filename() == "rilodbx.log") continue;
    std::ifstream in(e.path(), std::ios::binary);
    connection_log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The expected text is cut before " in ", which leaves "Called from INNER(" with its line number
  // and bracket, so the log is checked without the module's file name.
  EXPECT_NE(connection_log.find(inner.substr(0, inner.find(" in "))), std::string::npos) << connection_log;
  EXPECT_NE(connection_log.find("Called from OPENMISSING("), std::string::npos) << connection_log;
}

// Replaces the module file under a running server and follows one connection through a good
// reload, a refused name and a second good reload.
TEST_P(UdfModule, ReloadTakesTheNewModuleFile) {
  ModuleServer server(GetParam().ini, {}, kModule);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  ASSERT_EQ(Number(UdfResult(c->Request(UdfRequest('1', "ModVersion")))), 1);
  // Truncating matters because the new source is shorter than the old one. The temporary stream
  // closes with the statement, so the file is complete before "K" is sent.
  std::ofstream(ModulePath(server), std::ios::binary | std::ios::trunc)
      << "FUNCTION ModVersion()\n   RETURN 2\n";
  // Send is used because Request would wait for an answer that does not come. The next request
  // goes over the same connection, after the "K", and so sees its effect.
  ASSERT_TRUE(c->Send("K;;")) << "K sends no answer";
  EXPECT_EQ(Number(UdfResult(c->Request(UdfRequest('1', "ModVersion")))), 2);
  EXPECT_EQ(*c->Request("U;3;HELLO;"), "+F;") << "the old module's names went with it";
  EXPECT_NE(MainLog(server).find("UDF file have been unloaded."), std::string::npos);
  // A name that leaves the program directory loads nothing: the module is unloaded.
  ASSERT_TRUE(c->Send("K;../" + ModulePath(server).filename().string() + ";"));
  // ModVersion was callable just before, so "+F;" shows that the refused name also took the loaded
  // module away. The "K;;" that follows brings it back from the unchanged file.
  EXPECT_EQ(*c->Request("U;3;MODVERSION;"), "+F;");
  ASSERT_TRUE(c->Send("K;;"));
  EXPECT_EQ(*c->Request("U;3;MODVERSION;"), "+T;");
}

TEST_P(UdfModule, ModuleWithErrorsIsLoggedWithItsPlaceAndNotLoaded) {
  // The parameter list is never closed, so the module does not compile. The server must come up
  // all the same, which the next line checks.
  ModuleServer server(GetParam().ini, {}, "FUNCTION Bad(\n   RETURN\n");
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->Request("U;3;BAD;"), "+F;");
  const std::string log = MainLog(server);
  EXPECT_NE(log.find(" contains error, not loaded."), std::string::npos) << log;
  EXPECT_NE(log.find("UDF Error: "), std::string::npos) << log;
  EXPECT_NE(log.find("riloudf.hrb("), std::string::npos) << "file, line and column named: " << log;
}

TEST_P(UdfModule, ForeignBinaryModuleIsNotLoaded) {
  // The length is given because the text contains zero bytes: built from the bare literal, the
  // string would end at the first of them and hold five bytes instead of eight.
  ModuleServer server(GetParam().ini, {}, std::string("\xC0HRB\x02\x00\x00\x00", 8));
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  EXPECT_NE(MainLog(server).find(" contains error, not loaded."), std::string::npos);
  EXPECT_EQ(*c->Request("P;"), "+@;");
}

// One connection waits in a call that never returns, one has started a task that never returns,
// and a third does ordinary work meanwhile. The server is held by pointer and stopped by hand so
// that the stop itself can be timed.
TEST_P(UdfModule, LoopingCallsAndTasksBlockNoOneAndEndWithTheServer) {
  auto server = std::make_unique<ModuleServer>(GetParam().ini, std::vector<std::string>{}, kModule);
  ASSERT_TRUE(server->running());
  auto looping = server->Login(), task_owner = server->Login(), other = server->Login();
  ASSERT_TRUE(looping && task_owner && other);
  // A '9' request is answered as soon as the task is started, so this line does not wait for
  // Forever.
  EXPECT_EQ(*task_owner->Request(UdfRequest('9', "Forever")), "+321");
  // No answer to this call is awaited, as Forever has none to give, and the connection is not used
  // again.
  ASSERT_TRUE(looping->Send(UdfRequest('1', "Forever")));
  // Several rounds make it less likely that a single answer slipped through before the looping
  // call had begun.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(*other->Request("P;"), "+@;");
    EXPECT_EQ(Number(UdfResult(other->Request(UdfRequest('1', "ModVersion")))), 1);
  }
  EXPECT_EQ(*task_owner->Request("P;"), "+@;") << "the task's requester goes on";
  // The steady clock is not moved by changes of the system time, so the limit below measures the
  // stop alone.
  const auto start = Clock::now();
  EXPECT_TRUE(server->Stop(20000)) << "the server ended although a call and a task never return";
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST_P(UdfModule, ReloadWhileACallRunsKeepsTheRunningCode) {
  ModuleServer server(GetParam().ini, {}, kModule);
  ASSERT_TRUE(server.running());
  auto a = server.Login(), b = server.Login();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Send(UdfRequest('1', "Slow")));
  // Slow runs for about one second, so after 200 milliseconds the reload falls into the middle of
  // it. A pause longer than the call would let the test pass without testing anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::ofstream(ModulePath(server), std::ios::binary | std::ios::trunc)
      << "FUNCTION ModVersion()\n   RETURN 3\n";
  ASSERT_TRUE(b->Send("K;;"));
  // The second connection already gets the new module while the first is still inside the old one.
  EXPECT_EQ(Number(UdfResult(b->Request(UdfRequest('1', "ModVersion")))), 3);
  // The new file has no Slow, so this text can come only from the code that was running before. It
  // has to be received before the next request on this connection, or that request would read the
  // wrong answer.
  EXPECT_EQ(Text(UdfResult(a->Receive(10000))), "slow done");
  EXPECT_EQ(Number(UdfResult(a->Request(UdfRequest('1', "ModVersion")))), 3);
}

TEST_P(UdfModule, TableFunctionsOpenCountAndCloseUnderTheDataDirectory) {
  ModuleServer server(GetParam().ini, {"customers_cdx"}, kModule);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  // CountOf answers an array of the area number and the record count, or { 0, -1 } when the table
  // could not be opened. The second element is therefore enough to tell success from failure.
  const auto counted =
      UdfResult(c->Request(UdfRequest('1', "CountOf", ParamBlock({Value::String("customers_cdx")}))));
  ASSERT_TRUE(counted && counted->IsArray()) << "a call answers its array";
  if (OwnAreas(GetParam())) {
    EXPECT_EQ(counted->Array()[0].AsNumber(), 32768) << "the first server-side area number";
    EXPECT_EQ(counted->Array()[1].AsNumber(), 200);
    const auto made = UdfResult(c->Request(UdfRequest('1', "MakeTable")));
    EXPECT_TRUE(made && made->IsLogical() && made->AsLogical());
    EXPECT_TRUE(std::filesystem::exists(server.data() / "made.dbf"));
  } else {
    EXPECT_EQ(counted->Array()[1].AsNumber(), -1) << "lending mode: tables only in a task";
    // The task has no way to answer its result to the client, so CountTask writes it into the main
    // log, where the test looks for it.
    EXPECT_EQ(*c->Request(UdfRequest('9', "CountTask", ParamBlock({Value::String("customers_cdx")}))),
              "+321");
    std::string log;
    // Waits at most 500 times 10 milliseconds, about five seconds, and goes on as soon as the line
    // appears. After a timeout the check below fails and prints the log.
    for (int i = 0; i < 500 && (log = MainLog(server)).find("COUNT ") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(log.find("COUNT 1 200"), std::string::npos) << log;
  }
  // A name outside the data directory opens nothing, whatever the mode.
  const auto outside = UdfResult(
      c->Request(UdfRequest('1', "CountOf", ParamBlock({Value::String("../data/customers_cdx")}))));
  ASSERT_TRUE(outside && outside->IsArray());
  EXPECT_EQ(outside->Array()[1].AsNumber(), -1);
  // The areas a call opened are closed when it returns: the table is free to drop.
  EXPECT_EQ(*c->Request("D;made.dbf;;"), OwnAreas(GetParam()) ? "+T;0;" : "+F;2;");
}

TEST_P(UdfModule, AreaCallsLockAndRestoreTheEnvironment) {
  ModuleServer server(GetParam().ini, {"customers_cdx"}, kModule);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  auto open = c->Request("O;customers_cdx;;TF;;DBFCDX;1;");
  ASSERT_TRUE(open && open->rfind("+", 0) == 0) << open.value_or("");
  // stoul stops at the first character that is no digit, so "+12;..." gives 12. The number names
  // the area in the requests that follow.
  const std::string id = std::to_string(std::stoul(open->substr(1)));
  const auto locks = UdfResult(c->Request(UdfAreaRequest(id, '1', 5, "Locks")));
  ASSERT_TRUE(locks && locks->IsArray() && locks->Array().size() == 6);
  // Each pair of a lock and its release succeeds, and a second release finds nothing held and
  // answers false. The same three steps run for the record and then for the table.
  const bool expected[] = {true, true, false, true, true, false};
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(locks->Array()[i].AsLogical(), expected[i]) << "lock step " << i + 1;
  // The call is sent for record 7. Env sets a filter, goes to record 3 and then restores, so a
  // position that was not put back would show up as 3.
  const auto env = UdfResult(c->Request(UdfAreaRequest(id, '1', 7, "Env")));
  ASSERT_TRUE(env && env->IsArray() && env->Array().size() == 3);
  EXPECT_EQ(env->Array()[0].Str(), "AMOUNT > 0");
  EXPECT_EQ(env->Array()[1].Str(), "") << "the filter from before came back";
  EXPECT_EQ(env->Array()[2].AsNumber(), 7) << "and the record";
}

TEST_P(UdfModule, TriggerFromTheModuleRefusesAnAppend) {
  auto ini = GetParam().ini;
  // The server takes the trigger by name from its settings, and the name is that of a module
  // function. NoAppend answers false for event 4 alone, so other events pass.
  ini["TRIGGER"] = "NoAppend";
  ModuleServer server(ini, {"customers_cdx"}, kModule);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  auto open = c->Request("O;customers_cdx;;TF;;DBFCDX;1;");
  ASSERT_TRUE(open && open->rfind("+", 0) == 0) << open.value_or("");
  const std::string id = std::to_string(std::stoul(open->substr(1)));
  const auto appended = c->Request("a;" + id + ";1;0;0;");
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->substr(0, 1), "-") << *appended;
  // The count is asked separately, because a refusal alone would not show that the table stayed at
  // its 200 records.
  EXPECT_EQ(*c->Request("y;" + id + ";"), "+200;") << "no record was added";
}

// "K" from a client that is not local reloads only with the administration right.
TEST(UdfModuleReload, ClientsThatAreNotLocalNeedTheAdministrationRight) {
  // mkdtemp writes the name it chose into its argument, so this has to be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/rilo-users-XXXXXX";
  const std::filesystem::path keep = mkdtemp(tmpl);
  // The two users differ only in the first of their flags, so whatever separates their results
  // below comes from that flag. The file must exist before the server starts with its path.
  WriteUsersFile(keep / "users", {{"plain", "", "NNNNNNNN"}, {"admin", "", "YNNNNNNN"}});
  {
    ModuleServer server({{"PASS_FOR_MANAGE", "1"}, {"PASS_FILE", (keep / "users").string()}}, {},
                        kModule);
    ASSERT_TRUE(server.running());
    // Connects and logs in from a second loopback address, so that the server does not take the
    // client for a local one. A refused connection or login gives a null pointer, which the
    // callers check.
    auto from_other_address = [&](const char* user) {
      auto c = std::make_unique<client::Connection>();
      client::Options o = server.Options();
      o.local_address = "127.0.0.2";
      if (!c->Connect(o)) return std::unique_ptr<client::Connection>();
      client::LoginRequest login;
      login.user = user;
      auto a = c->Login(login);
      if (!a || a->rfind("+", 0) != 0) return std::unique_ptr<client::Connection>();
      return c;
    };
    // The file is changed before either user sends "K", so version 1 means the reload was refused
    // and version 2 means it was carried out.
    std::ofstream(ModulePath(server), std::ios::binary | std::ios::trunc)
        << "FUNCTION ModVersion()\n   RETURN 2\n";
    auto plain = from_other_address("plain");
    ASSERT_TRUE(plain);
    ASSERT_TRUE(plain->Send("K;;"));
    EXPECT_EQ(Number(UdfResult(plain->Request(UdfRequest('1', "ModVersion")))), 1)
        << "refused: the loaded module stays";
    EXPECT_NE(MainLog(server).find("ERROR rilo_ReloadUdf() refused for 127.0.0.2"),
              std::string::npos);
    auto admin = from_other_address("admin");
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->Send("K;;"));
    EXPECT_EQ(Number(UdfResult(admin->Request(UdfRequest('1', "ModVersion")))), 2);
  }
  std::filesystem::remove_all(keep);
}

// Runs each UdfModule test once per mode, with the mode's name at the end of the test name. The
// names must therefore be unique and made of characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(Modes, UdfModule, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

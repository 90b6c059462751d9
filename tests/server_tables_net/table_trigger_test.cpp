// The TRIGGER setting over loopback: the server installs the named function on the table a
// client opens; the function sees that table's events under its work-area number; its .F. for
// PACK, and an error it raises for ZAP, reach the client as refused requests that changed
// nothing, and the server goes on serving.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/lang/error.h"
#include "runtime/lang/function_table.h"
#include "server/core/startup.h"
#include "server/server_parts.h"
#include "support/temp_dir.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

constexpr int kPack = 7, kZap = 8, kPreClose = 11, kPostClose = 12;

// Where the trigger in the server process writes one "event area field" line per call.
std::string g_events_file;

runtime::Value WireTrigger(runtime::CallArgs args) {
  const int event = static_cast<int>(args[0].AsNumber());
  if (FILE* f = std::fopen(g_events_file.c_str(), "a")) {
    std::fprintf(f, "%d %d %d\n", event, static_cast<int>(args[1].AsNumber()),
                 static_cast<int>(args[2].AsNumber()));
    std::fclose(f);
  }
  // A failing trigger: the server's error handler turns the error into a BREAK.
  if (event == kZap) runtime::RaiseError(runtime::MakeError(runtime::kEgArg, 3012, "BASE", "TRIGGER", 0));
  return runtime::Value::Logical(event != kPack);
}

// The server process: a trigger function first, then the server as the program runs it.
int ServerRegistering(const std::string& ini, const char* name, runtime::NativeFunction fn) {
  g_events_file = (std::filesystem::path(ini).parent_path() / "events.txt").string();
  runtime::FunctionTable::Global().Register(name, fn);
  server::rilo_InstallServerParts();
  std::string program = "rilodb-console", word = "config", path = ini;
  char* argv[] = {program.data(), word.data(), path.data(), nullptr};
  return server::rilo_Run(3, argv, server::Build::kConsole);
}

int ServerWithTrigger(const std::string& ini) {
  return ServerRegistering(ini, "TEST_WIRE_TRIGGER", &WireTrigger);
}

struct Event {
  int event = 0, area = 0, field = 0;
};

std::vector<Event> ReadEvents(const fs::path& file) {
  std::vector<Event> out;
  std::istringstream in(test::TempDir::Read(file.string()));
  Event e;
  while (in >> e.event >> e.area >> e.field) out.push_back(e);
  return out;
}

// Opens the big table; its area id, or "" (with a failure) when the open is refused.
std::string OpenBig(client::Connection& c) {
  auto open = c.Request("O;big;;FF;;;1;");
  if (!open || open->rfind("+", 0) != 0) {
    ADD_FAILURE() << open.value_or("(no answer)");
    return "";
  }
  return std::to_string(std::stoul(open->substr(1)));
}

class TableTrigger : public ::testing::TestWithParam<Mode> {};

TEST_P(TableTrigger, InstalledFunctionSeesTheOpenedTableAndVetoesPackAndZap) {
  if (!fs::is_directory(RILO_FIXTURE_DIR)) GTEST_FAIL() << "fixture directory absent";
  std::map<std::string, std::string> ini = GetParam().ini;
  ini["TRIGGER"] = "TEST_WIRE_TRIGGER";
  TableServer server(ini, {"big"}, &ServerWithTrigger);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  const std::string id = OpenBig(*c);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(*c->Request("p;" + id + ";"), "-101");
  EXPECT_EQ(*c->Request("z;" + id + ";"), "-101");
  EXPECT_EQ(*c->Request("y;" + id + ";"), "+20000;") << "the failed zap left every record";
  const fs::path events = server.dir() / "events.txt";
  std::vector<Event> seen = ReadEvents(events);
  ASSERT_EQ(seen.size(), 2u) << "the trigger is installed after the open: no open events";
  EXPECT_EQ(seen[0].event, kPack);
  EXPECT_EQ(seen[1].event, kZap);
  EXPECT_GT(seen[0].area, 0);
  EXPECT_EQ(seen[1].area, seen[0].area);
  EXPECT_EQ(*c->Request("C;" + id + ";"), "++++");
  if (OwnAreas(GetParam())) {
    // The connection's own work area closes with the request.
    seen = ReadEvents(events);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].event, kPreClose);
    EXPECT_EQ(seen[3].event, kPostClose);
    EXPECT_EQ(seen[3].area, seen[0].area);
  }
}

// A trusted trigger (the TRIGGER setting's) that tries to close the area it runs on: the area
// stays open while its event is reported, the close fails, and the pack it ran for with it.
runtime::Value ClosingTrigger(runtime::CallArgs args) {
  const int event = static_cast<int>(args[0].AsNumber());
  if (event == kPack || event == kZap) {
    if (FILE* f = std::fopen(g_events_file.c_str(), "a")) {
      std::fprintf(f, "%d %d %d\n", event, static_cast<int>(args[1].AsNumber()), 0);
      std::fclose(f);
    }
    const char* closer = event == kPack ? "DBCLOSEAREA" : "DBCLOSEALL";
    (void)runtime::CallFunction(runtime::FunctionTable::Global().Find(closer), nullptr, 0);
  }
  return runtime::Value::Logical(true);
}

int ServerWithClosingTrigger(const std::string& ini) {
  return ServerRegistering(ini, "TEST_CLOSING_TRIGGER", &ClosingTrigger);
}

TEST_P(TableTrigger, TriggerCannotCloseTheAreaItRunsOn) {
  std::map<std::string, std::string> ini = GetParam().ini;
  ini["TRIGGER"] = "TEST_CLOSING_TRIGGER";
  TableServer server(ini, {"big"}, &ServerWithClosingTrigger);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  const std::string id = OpenBig(*c);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(*c->Request("p;" + id + ";"), "-101") << "the failed close ends the pack";
  EXPECT_EQ(*c->Request("z;" + id + ";"), "-101");
  EXPECT_EQ(ReadEvents(server.dir() / "events.txt").size(), 2u);
  EXPECT_EQ(*c->Request("y;" + id + ";"), "+20000;") << "the area is still open and whole";
  EXPECT_EQ(c->Request("g;" + id + ";1;").value_or("").substr(0, 1), "+");
  EXPECT_EQ(*c->Request("C;" + id + ";"), "++++");
  EXPECT_EQ(*c->Request("P;"), "+@;");
}

// A trigger a client names resolves as client text does: functions refused to clients (files,
// closing areas, process state, standard output) are never installed, and the table goes on
// without a trigger.
TEST_P(TableTrigger, ClientTriggerResolvesInTheClientContext) {
  TableServer server(GetParam().ini, {"big"});
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  const std::string id = OpenBig(*c);
  ASSERT_FALSE(id.empty());
  for (const char* refused : {"FCLOSE", "FWRITE", "DBCLOSEAREA", "DBCLOSEALL", "DBUSEAREA",
                              "OUTSTD", "RILO_RELEASEDATA", "RILO_SETAPPOPTIONS", "fclose"}) {
    EXPECT_EQ(*c->Request("b;" + id + ";138;" + refused + ";"), "-004") << refused;
    EXPECT_EQ(*c->Request("b;" + id + ";138;.T;"), "++++");
    EXPECT_EQ(c->Request("g;" + id + ";1;").value_or("").substr(0, 1), "+") << refused;
  }
  EXPECT_EQ(*c->Request("b;" + id + ";138;UPPER;"), "++++") << "a client function is allowed";
  EXPECT_EQ(*c->Request("y;" + id + ";"), "+20000;");
  EXPECT_EQ(*c->Request("C;" + id + ";"), "++++");
  // Another connection and the server's own table handling are untouched.
  auto d = server.Login();
  ASSERT_TRUE(d);
  auto again = d->Request("O;big;;FF;;;1;");
  EXPECT_TRUE(again && again->rfind("+", 0) == 0) << again.value_or("");
}

INSTANTIATE_TEST_SUITE_P(Modes, TableTrigger, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

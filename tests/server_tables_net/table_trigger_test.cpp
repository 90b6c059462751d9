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

// The server process: the trigger function first, then the server as the program runs it.
int ServerWithTrigger(const std::string& ini) {
  g_events_file = (std::filesystem::path(ini).parent_path() / "events.txt").string();
  runtime::FunctionTable::Global().Register("TEST_WIRE_TRIGGER", &WireTrigger);
  server::rilo_InstallServerParts();
  std::string program = "rilodb-console", word = "config", path = ini;
  char* argv[] = {program.data(), word.data(), path.data(), nullptr};
  return server::rilo_Run(3, argv, server::Build::kConsole);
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

class TableTrigger : public ::testing::TestWithParam<Mode> {};

TEST_P(TableTrigger, InstalledFunctionSeesTheOpenedTableAndVetoesPackAndZap) {
  if (!fs::is_directory(RILO_FIXTURE_DIR)) GTEST_FAIL() << "fixture directory absent";
  std::map<std::string, std::string> ini = GetParam().ini;
  ini["TRIGGER"] = "TEST_WIRE_TRIGGER";
  TableServer server(ini, {"big"}, &ServerWithTrigger);
  ASSERT_TRUE(server.running());
  auto c = server.Login();
  ASSERT_TRUE(c);
  auto open = c->Request("O;big;;FF;;;1;");
  ASSERT_TRUE(open && open->rfind("+", 0) == 0) << open.value_or("");
  const std::string id = std::to_string(std::stoul(open->substr(1)));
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

INSTANTIATE_TEST_SUITE_P(Modes, TableTrigger, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

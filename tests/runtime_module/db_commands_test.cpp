// The database commands of module code on copies of a small table.
#include <gtest/gtest.h>

#include <thread>

#include "runtime_module/module_test_support.h"
#include "runtime_rdd/rdd_test_support.h"

namespace rilo::runtime::testing {
namespace {

TEST(ModuleDbCommands, CommandsActOnTheWorkAreas) {
  ModulePtr m = LoadTestModule("dbcommands.prg");
  ASSERT_TRUE(m);
  rdd::testing::TableDir dir;
  struct DbCase {
    const char* function;
    const char* expected;
  };
  const DbCase cases[] = {
      {"SUMQTY", "55"},
      {"NAVIGATE", "{3, 5, 10, .T., \"T2\", .F.}"},
      {"WRITES", "{11, \"new/42\", .T., .F.}"},
      {"SCOPEDCOMMANDS", "3010"},
      {"FILTERED", "501"},
  };
  // A thread of its own, so its work areas start empty and end with it.
  std::thread t([&] {
    for (const DbCase& c : cases) {
      Value file = Value::String(dir.MakeTen(std::string(c.function) + ".dbf"));
      Value r = CallModuleFunction(*m, c.function, &file, 1);
      EXPECT_EQ(AsExp(r), c.expected) << c.function;
    }
  });
  t.join();
}

}  // namespace
}  // namespace rilo::runtime::testing

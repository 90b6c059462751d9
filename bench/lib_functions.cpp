// Standard-function call cost: nanoseconds per call of the functions filters and index keys use
// most (STR, TRANSFORM, UPPER, SUBSTR, DTOS, VAL, HB_REGEXLIKE), called through the function
// table as compiled expressions call them.  Prints figures only.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/item/date_format.h"
#include "runtime/lang/function_table.h"
#include "runtime/lib/standard_functions.h"

namespace rt = rilo::runtime;

namespace {

// Times a plain loop over one resolved entry and returns the mean. The copy of the arguments in
// each round is inside the timed span, so the figure includes it; rounds must not be 0.
double NsPerCall(const rt::FunctionEntry* e, std::vector<rt::Value> args, int rounds) {
  auto t0 = std::chrono::steady_clock::now();
  size_t sink = 0;
  for (int i = 0; i < rounds; ++i) {
    // CallFunction gets a mutable pointer, so each round starts from a fresh copy and no call can
    // see arguments changed by the one before.
    std::vector<rt::Value> a = args;
    rt::Value r = rt::CallFunction(e, a.data(), static_cast<uint32_t>(a.size()));
    sink += static_cast<size_t>(r.type());
  }
  auto t1 = std::chrono::steady_clock::now();
  // Reading sink keeps the results in use, so the optimiser cannot drop them as dead. With one
  // result type throughout, 200000 rounds sum to 0 or at least 200000, so nothing is printed.
  if (sink == 1) std::puts("");
  // For example, 50 ms over 200000 rounds gives 250 ns.
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds;
}

}  // namespace

int main() {
  rt::FunctionTable table;
  // Must come before the lookups below, which search this table.
  rilo::runtime::lib::RegisterStandardFunctions(table);
  const int rounds = 200000;
  struct Case {
    const char* label;
    const char* name;
    std::vector<rt::Value> args;
  } cases[] = {
      {"STR(12.5 field, 12, 2)",
       "STR",
       {rt::Value::Double(12.5, 7, 2), rt::Value::Integer(12), rt::Value::Integer(2)}},
      {"STR(123456)", "STR", {rt::Value::Integer(123456)}},
      {"TRANSFORM(n, \"9,999,999.99\")",
       "TRANSFORM",
       {rt::Value::Double(1234.5, 0, 1), rt::Value::String("9,999,999.99")}},
      {"TRANSFORM(c, \"@!\")",
       "TRANSFORM",
       {rt::Value::String("Frank Miller"), rt::Value::String("@!")}},
      {"UPPER(30-byte name)", "UPPER", {rt::Value::String("Frank Miller                  ")}},
      {"SUBSTR(c, 3, 5)",
       "SUBSTR",
       {rt::Value::String("Frank Miller"), rt::Value::Integer(3), rt::Value::Integer(5)}},
      {"DTOS(d)", "DTOS", {rt::Value::Date(2460370)}},
      {"VAL(\"  -7.50\")", "VAL", {rt::Value::String("  -7.50")}},
      {"HB_REGEXLIKE(\"[A-Z][a-z]+ .*\", c)",
       "HB_REGEXLIKE",
       {rt::Value::String("[A-Z][a-z]+ .*"), rt::Value::String("Frank Miller")}},
  };
  std::printf("%-40s %12s\n", "call", "ns/call");
  for (const auto& c : cases) {
    // Looked up once, outside the timed loop, so the name search is not in the figure.
    const rt::FunctionEntry* e = table.Find(c.name);
    // A name the table lacks loses its row; the other cases still run.
    if (!e) continue;
    std::printf("%-40s %12.1f\n", c.label, NsPerCall(e, c.args, rounds));
  }
  return 0;
}

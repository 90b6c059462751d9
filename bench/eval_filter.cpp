// Evaluates a compiled filter over field values and prints the time per evaluation:
//   UPPER(NAME) = "SMITH" .AND. AMOUNT > 100
// The fields come from an in-memory area that hands out the NAME bytes as borrowed strings,
// as the table drivers do, so the figure is the cost of the language runtime itself.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/lang/area_hooks.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/standard_functions.h"

namespace rt = rilo::runtime;

namespace {

struct Record {
  std::string name;  // C(30)
  double amount;     // N(12,2)
};

class BenchArea : public rt::AreaHooks {
 public:
  explicit BenchArea(const std::vector<Record>& records) : records_(records) {}
  void Goto(size_t i) { cur_ = i; }
  rt::AreaHandle Current() override { return {this, 1}; }
  rt::AreaHandle ByAlias(std::string_view) override { return {this, 1}; }
  rt::AreaHandle ByNumber(int) override { return {this, 1}; }
  int Select(rt::AreaHandle) override { return 1; }
  void SelectNumber(int) override {}
  int FieldIndex(rt::AreaHandle, std::string_view name) override {
    return name == "NAME" ? 1 : (name == "AMOUNT" ? 2 : 0);
  }
  void GetField(rt::AreaHandle, int index, rt::Value* out) override {
    const Record& r = records_[cur_];
    if (index == 1) {
      *out = rt::Value::BorrowString(r.name);
    } else {
      *out = rt::Value::Double(r.amount, 9, 2);
    }
  }
  void PutField(rt::AreaHandle, int, const rt::Value&) override {}

 private:
  const std::vector<Record>& records_;
  size_t cur_ = 0;
};

}  // namespace

int main() {
#ifndef NDEBUG
  std::printf("warning: assertions are on (not an optimised build)\n");
#endif
  rt::lib::RegisterStandardFunctions(rt::FunctionTable::Global());
  std::vector<Record> records;
  const char* names[] = {"Smith", "smith", "Miller", "Smithson", "Jones", "SMITH"};
  for (int i = 0; i < 1024; ++i) {
    std::string n = names[i % 6];
    n.resize(30, ' ');
    records.push_back({n, (i * 7919 % 100000) / 100.0 - 200});
  }
  BenchArea area(records);
  rt::Thread().areas = &area;
  const char* text = "UPPER(NAME) = \"SMITH\" .AND. AMOUNT > 100";
  rt::ExprPtr filter = rt::CompileExpr(text, rt::CompileContext::kClient);
  if (!filter) {
    std::printf("compile failed\n");
    return 1;
  }
  // Several passes after a warm-up one; the best and the median are printed, since other
  // work on the machine only ever makes a pass slower.
  const long kRounds = 2000000;
  const int kPasses = 7;
  long hits = 0;
  std::vector<double> per_eval;
  for (int pass = 0; pass <= kPasses; ++pass) {
    hits = 0;
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < kRounds; ++i) {
      area.Goto(static_cast<size_t>(i) & 1023);
      rt::Value v = rt::EvaluateBorrowed(*filter);
      hits += v.IsLogical() && v.AsLogical();
    }
    auto ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (pass > 0) per_eval.push_back(ns / kRounds);
  }
  std::sort(per_eval.begin(), per_eval.end());
  std::printf("eval_filter: %s\n", text);
  std::printf(
      "eval_filter: %ld evaluations per pass, %ld true; ns per evaluation: best %.1f, "
      "median %.1f\n",
      kRounds, hits, per_eval.front(), per_eval[per_eval.size() / 2]);
  rt::Thread().areas = nullptr;
  return 0;
}

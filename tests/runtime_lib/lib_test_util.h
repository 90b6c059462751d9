// Helpers for the standard-function tests: a private function table with the library
// registered, calls by name, and capture of the error a call raises.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/item/date_format.h"
#include "runtime/lang/error.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/standard_functions.h"

namespace rilo::runtime::lib::testing {

inline FunctionTable& Table() {
  static FunctionTable* table = [] {
    auto* t = new FunctionTable();
    RegisterStandardFunctions(*t);
    return t;
  }();
  return *table;
}

inline Value S(std::string_view s) { return Value::String(s); }
inline Value I(int64_t v) { return Value::Integer(v); }
inline Value N(double v, int dec) { return Value::Double(v, 0, dec); }
inline Value L(bool b) { return Value::Logical(b); }
inline Value Dt(int y, int m, int d) {
  return Value::Date(static_cast<int32_t>(item::JulianFromYmd(y, m, d)));
}
inline Value Nil() { return Value(); }

inline Value Call(std::string_view name, std::vector<Value> args = {}) {
  const FunctionEntry* e = Table().Find(name);
  EXPECT_NE(e, nullptr) << name;
  if (e == nullptr) return Value();
  return CallFunction(e, args.data(), static_cast<uint32_t>(args.size()));
}

// "BASE/1110 Argument error: SUBSTR (gencode 1)" for the error a call raises; "" when none.
inline std::string CallError(std::string_view name, std::vector<Value> args = {}) {
  try {
    Call(name, std::move(args));
  } catch (const BreakSignal& b) {
    if (b.error() == nullptr) return "break";
    return ErrorSummary(*b.error()) + " (gencode " + std::to_string(b.error()->gen_code) + ")";
  }
  return "";
}

// The thread SETs the reference results were made with: ANSI dates with century, EPOCH 1950,
// DECIMALS 2; restored afterwards.
class LibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Thread().sets;
    Thread().sets.Set(kSetDateFormat, Value::String("yyyy.mm.dd"));
    Thread().sets.Set(kSetEpoch, Value::Integer(1950));
    Thread().sets.Set(kSetDecimals, Value::Integer(2));
  }
  void TearDown() override { Thread().sets = saved_; }

 private:
  SetTable saved_;
};

}  // namespace rilo::runtime::lib::testing

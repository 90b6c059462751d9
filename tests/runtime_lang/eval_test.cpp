/*
 * Evaluates expression texts and compares the outcome as text. Most tests go through
 * EvalTest::Run, which hands the text to MacroEval and describes the value, or turns a break into
 * a code such as E1340:/. SetUp resets the thread's settings, variables, work areas and error
 * handler, and registers a few test functions, before a test begins. Field names and aliases
 * resolve against FakeAreas, a small table held by the fixture. Within one test the lines often
 * build on each other, because assignments and SET calls stay in force, so their order matters.
 */
#include "runtime/lang/eval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/lang/area_hooks.h"
#include "runtime/lang/thread_state.h"

namespace rilo::runtime {
namespace {

// A value as text that shows kind, width and decimals: I10:7, F10.2:3.5, C:abc, L:T, D:2460370.
std::string Describe(const Value& v) {
  char buf[64];
  switch (v.type()) {
    case ValueType::kNil:
      return "U";
    case ValueType::kLogical:
      return v.AsLogical() ? "L:T" : "L:F";
    case ValueType::kInteger:
      std::snprintf(buf, sizeof buf, "I%d:%lld", v.width(), static_cast<long long>(v.AsInteger()));
      return buf;
    case ValueType::kDouble:
      // Ten significant digits are printed, so the text may be rounded: 1234567890.12 shows as
      // 1234567890 and 9223372036854775808 as 9.223372037e+18.
      std::snprintf(buf, sizeof buf, "F%d.%d:%.10g", v.width(), v.decimals(), v.AsDoubleRaw());
      return buf;
    case ValueType::kString:
      return std::string(v.IsMemo() ? "M:" : "C:") + std::string(v.Str());
    case ValueType::kDate:
      return "D:" + std::to_string(v.Julian());
    case ValueType::kTimestamp:
      return "T:" + std::to_string(v.Julian()) + "/" + std::to_string(v.Millis());
    case ValueType::kArray:
      // Arrays and hashes show just their count; tests index into them to see an element.
      return "A" + std::to_string(v.Array().size());
    case ValueType::kHash:
      return "H" + std::to_string(v.Hash().size());
    case ValueType::kBlock:
      return "B";
    case ValueType::kSymbol:
      return "S:" + v.Sym().name();
    default:
      return "?";
  }
}

// A work-area table with two areas: 1 = CUST (NAME C, AMOUNT N), 2 = ORDERS (TOTAL N).
class FakeAreas : public AreaHooks {
 public:
  // Names and values run in parallel, and fields count from 1, so field i is names[i - 1] and
  // values[i - 1].
  struct Area {
    std::string alias;
    std::vector<std::string> names;
    std::vector<Value> values;
    uint64_t serial;
  };
  FakeAreas() {
    areas_.push_back(
        {"CUST", {"NAME", "AMOUNT"}, {Value::String("Smith"), Value::Double(150.5, 7, 2)}, 11});
    areas_.push_back(
        {"ORDERS", {"TOTAL", "NAME"}, {Value::Integer(3), Value::String("order")}, 12});
  }
  // Areas count from 1, and a number outside 1 to 2 gives an empty handle. The handle points into
  // areas_, so that vector must not grow after the constructor has filled it.
  AreaHandle Handle(int n) {
    return n >= 1 && n <= 2 ? AreaHandle{&areas_[n - 1], areas_[n - 1].serial} : AreaHandle{};
  }
  AreaHandle Current() override { return Handle(current_); }
  AreaHandle ByAlias(std::string_view alias) override {
    for (int i = 0; i < 2; ++i)
      if (areas_[i].alias == alias) return Handle(i + 1);
    return {};
  }
  AreaHandle ByNumber(int n) override { return Handle(n); }
  // Returns the previous number so that the caller can go back to it. A handle to neither area
  // selects 0, for which Current() gives an empty handle.
  int Select(AreaHandle a) override {
    int prev = current_;
    current_ = a.area == &areas_[0] ? 1 : (a.area == &areas_[1] ? 2 : 0);
    return prev;
  }
  void SelectNumber(int n) override { current_ = n; }
  int FieldIndex(AreaHandle a, std::string_view name) override {
    // Counted so that a test can tell a cached field index from a new lookup.
    ++index_lookups;
    auto* area = static_cast<Area*>(a.area);
    for (size_t i = 0; i < area->names.size(); ++i)
      if (area->names[i] == name) return static_cast<int>(i) + 1;
    return 0;
  }
  void GetField(AreaHandle a, int i, Value* out) override {
    // The index is the result of FieldIndex, counted from 1; its 0 for "not found" must not get
    // here, as it would read before the first value.
    const Value& v = static_cast<Area*>(a.area)->values[i - 1];
    // Long strings are lent out of the record, as the table drivers do.
    *out = v.IsString() && v.StrLen() > Value::kInlineCapacity ? Value::BorrowString(v.Str()) : v;
  }
  void PutField(AreaHandle a, int i, const Value& v) override {
    static_cast<Area*>(a.area)->values[i - 1] = v;
  }
  int current_ = 1;
  int index_lookups = 0;
  std::vector<Area> areas_;
};

// The registered functions are lambdas without captures, so they reach the areas of the running
// test through this pointer, which SetUp sets.
FakeAreas* g_areas = nullptr;

int g_calls = 0;

class EvalTest : public ::testing::Test {
 protected:
  // One test also calls this between its rows, so it has to work when repeated on the same
  // fixture. It does not restore field values in areas_.
  void SetUp() override {
    ThreadState& t = Thread();
    t.sets = SetTable();
    t.memvars.Clear();
    t.areas = &areas_;
    t.error_handler = nullptr;
    FunctionTable& ft = FunctionTable::Global();
    ft.Register("TEST_COUNT", [](CallArgs) {
      ++g_calls;
      return Value::Logical(true);
    });
    ft.Register("TEST_ARGC", [](CallArgs a) { return Value::Integer(a.size()); });
    ft.Register(
        "TEST_REFUSED", [](CallArgs) { return Value::String("ran"); }, kFnClientRefused);
    ft.Register(
        "TEST_RESERVED", [](CallArgs a) { return a[0]; }, kFnReserved);
    // Overwrites the record bytes behind borrowed strings, as a move to another record does.
    ft.Register("TEST_MOVE", [](CallArgs a) {
      Value& name = g_areas->areas_[0].values[0];
      // Shorter strings are copied by GetField and not lent out, so there is nothing to overwrite
      // for them.
      if (name.StrLen() > Value::kInlineCapacity) {
        std::string_view s = name.Str();
        // Writes into the existing bytes instead of assigning a new value. The address stays valid
        // while its content turns into '#', so a string that was still borrowed shows up as wrong
        // text.
        std::fill(const_cast<char*>(s.data()), const_cast<char*>(s.data()) + s.size(), '#');
      }
      // The argument is returned after the overwrite, so TEST_MOVE(NAME) also tests that the
      // argument had its own copy.
      return a.size() ? a[0] : Value();
    });
    g_areas = &areas_;
    g_calls = 0;
    *t.memvars.Public("N6") = Value::Integer(6);
    *t.memvars.Public("CABC") = Value::String("abc");
    *t.memvars.Public("CE") = Value::String("");
  }
  void TearDown() override {
    // The areas are a member of the fixture and go away with it, so the thread must not keep the
    // pointer.
    Thread().areas = nullptr;
    Thread().error_handler = nullptr;
    Thread().memvars.Clear();
  }

  std::string Run(std::string_view text, CompileContext ctx = CompileContext::kTrusted) {
    try {
      return Describe(MacroEval(text, ctx));
    } catch (const BreakSignal& b) {
      // A break caused by an error gives code and operation, as "E1340:/" for 1/0. One raised by
      // BREAK(5) has no error object and gives "BREAK".
      if (const Error* e = b.error()) return "E" + std::to_string(e->sub_code) + ":" + e->operation;
      return "BREAK";
    }
  }

  FakeAreas areas_;
};

struct Case {
  const char* expr;
  const char* want;
};

// Whole literals of ten or more digits are one column wider than their digits: 1234567890 gives
// I11. Decimals add up in a product, so 2.5*1.25 has 1 + 2 = 3, while a sum keeps the larger
// count. A division of constants without remainder stays an integer, 6/2 giving I10:3, but with a
// variable N6/2 gives F10.2:3. A sum beyond 64 bits becomes a double.
TEST_F(EvalTest, LiteralsAndArithmeticKeepTheRuntimeWidths) {
  // Power groups from the left, so 2**3**2 is 8**2 = 64, and a leading minus binds tighter, so
  // -2**2 is 4. The blank in "- -N6" keeps the two signs from being read as a decrement.
  const Case kCases[] = {
      {"1", "I10:1"},
      {"1234567890", "I11:1234567890"},
      {"12345678901", "I12:12345678901"},
      {"9999999999999999999", "F20.0:1e+19"},
      {"1.50", "F10.2:1.5"},
      {".5", "F10.1:0.5"},
      {"1234567890.12", "F10.2:1234567890"},
      {"0x1F", "I10:31"},
      {"-1000000000", "I20:-1000000000"},
      {"1.5+2", "F10.1:3.5"},
      {"2.5*1.25", "F10.3:3.125"},
      {"7/2", "F10.2:3.5"},
      {"6/2", "I10:3"},
      {"N6/2", "F10.2:3"},
      {"7%3", "I10:1"},
      {"-7%3", "I10:-1"},
      {"N6%4", "F10.2:2"},
      {"2**3**2", "F10.2:64"},
      {"-2**2", "F10.2:4"},
      {"2**-1", "F10.2:0.5"},
      {"100000*100000", "I12:10000000000"},
      {"2147483647+1", "I11:2147483648"},
      {"N6*N6", "I10:36"},
      {"10-4-3", "I10:3"},
      {"100/10/2", "I10:5"},
      {"- -N6", "I10:6"},
      {"9223372036854775807+1", "F20.0:9.223372037e+18"},
      {"(N6:=5, N6+1)", "I10:6"},
      {"N6+=1", "I10:7"},
      {"N6/=4", "F10.2:1.5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    // Some rows assign to N6, so it has to be 6 again before the next row.
    SetUp();
    EXPECT_EQ(Run(c.expr), c.want);
  }
}

TEST_F(EvalTest, StringsDatesAndComparisons) {
  // With EXACT off, strings are compared up to the length of the right one: "abc" > "ab" is false
  // and >= is true, but "ab" < "abc" is true because the right one is longer. Minus moves trailing
  // blanks to the end of the result. Backslash escapes count just in e"..." strings. Adding 1.7 to
  // a date adds one day.
  const Case kCases[] = {
      {"\"abc  \" - \"de\"", "C:abcde  "},
      {"'a' + [b\"c]", "C:ab\"c"},
      {"e\"a\\tb\"", "C:a\tb"},
      {"\"a\\nb\"", "C:a\\nb"},
      {"0d20240229", "D:2460370"},
      {"0d00000000", "D:0"},
      {"0d20240229 + 1.7", "D:2460371"},
      {"0d20240229 - 0d20240101", "I10:59"},
      {"t\"2024-02-29 13:45:30.250\"", "T:2460370/49530250"},
      {"\"abc\" > \"ab\"", "L:F"},
      {"\"abc\" >= \"ab\"", "L:T"},
      {"\"ab\" < \"abc\"", "L:T"},
      {"\"abc\" == \"abc  \"", "L:F"},
      {"1 == 1.0", "L:T"},
      {"NIL = 1", "L:F"},
      {"NIL == NIL", "L:T"},
      {"\"\" $ \"abc\"", "L:F"},
      {"\"b\" $ \"abc\"", "L:T"},
      {"1<2=2>1", "L:T"},
      {"1==1==.T.", "L:T"},
      {".y.", "L:T"},
      {".N.", "L:F"},
      {"!.F. .AND. .T.", "L:T"},
      {"0d20240229 < t\"2024-02-29 10:00\"", "L:F"},
      {"0d20240229 == t\"2024-02-29 10:00\"", "L:F"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(Run(c.expr), c.want);
  }
  // With EXACT on, the full lengths count apart from trailing blanks, so "abc" is now greater than
  // "ab".
  Thread().sets.Set(kSetExact, Value::Logical(true));
  EXPECT_EQ(Run("\"abc\" = \"abc  \""), "L:T");
  EXPECT_EQ(Run("\"abc\" > \"ab\""), "L:T");
}

// A timestamp moves by whole days for an integer; a double is unpacked with half a millisecond
// added and both parts cut toward zero, so a negative fraction lands a millisecond late.
TEST_F(EvalTest, TimestampPlusDays) {
  // In the first row, 06:00 is 21600000 ms and -0.25 day is -21600000. Adding one half gives
  // -21599999.5, which is cut to -21599999, so the sum is 1 and not 0. In the last row this
  // happens twice: -1.5 leaves 1 ms on day 2460310, and -0.5 then gives -43199998, which borrows a
  // day and becomes 43200002.
  const Case kCases[] = {
      {"t\"2024-01-01 06:00\" - 0.25", "T:2460311/1"},
      {"t\"2024-01-01 06:00\" + 0.25", "T:2460311/43200000"},
      {"t\"2024-02-29 13:45:30.250\" - 1.25", "T:2460369/27930251"},
      {"t\"2024-02-29 13:45:30.250\" + 0.5", "T:2460371/6330250"},
      {"t\"2024-01-01 00:00\" - 0.5", "T:2460310/43200001"},
      {"0.5 + t\"2024-01-01 00:00\"", "T:2460311/43200000"},
      {"t\"2024-01-01 12:00\" - 2", "T:2460309/43200000"},
      {"t\"2024-01-01 12:00\" + 1.0", "T:2460312/43200000"},
      {"t\"2024-01-01 12:00\" + (-1.5)", "T:2460310/1"},
      {"t\"2024-01-01 12:00\" - 1.5 - 0.5", "T:2460309/43200002"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(Run(c.expr), c.want);
  }
}

TEST_F(EvalTest, ShortCircuitAndConditionals) {
  EXPECT_EQ(Run(".F. .AND. TEST_COUNT()"), "L:F");
  EXPECT_EQ(Run("N6 > 9 .AND. TEST_COUNT()"), "L:F");
  EXPECT_EQ(Run("N6 > 1 .OR. TEST_COUNT()"), "L:T");
  // Still zero, so the calls on the right were skipped after both a constant and a computed left
  // side.
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(Run("N6 > 1 .AND. N6"), "I10:6");  // the right side is not type-checked
  EXPECT_EQ(Run("N6 .AND. .T."), "I10:6");     // folded away
  // Here the left side is a number known at run time, and its type is checked, unlike that of the
  // right side above.
  EXPECT_EQ(Run("N6 .AND. N6"), "E1066:conditional");
  // The branch not taken is not evaluated, so its division by zero does no harm.
  EXPECT_EQ(Run("IIF(.T., 2, 1/0)"), "I10:2");
  EXPECT_EQ(Run("IF(N6 > 9, 1, \"x\")"), "C:x");
  // A variable of the wrong type fails when the condition is evaluated. The constant 1 in the next
  // line is refused when the text is compiled, hence the syntax code 1449.
  EXPECT_EQ(Run("IIF(N6, 1, 2)"), "E1066:conditional");
  EXPECT_EQ(Run("IIF(1, 2, 3)"), "E1449:&");
}

TEST_F(EvalTest, CallsPassOmittedArgumentsAsNil) {
  EXPECT_EQ(Run("TEST_ARGC()"), "I10:0");
  EXPECT_EQ(Run("TEST_ARGC(1,,3)"), "I10:3");
  // A trailing comma counts as one more argument, while empty parentheses count as none.
  EXPECT_EQ(Run("TEST_ARGC(1,)"), "I10:2");
  EXPECT_EQ(Run("TEST_RESE(7)"), "I10:7");  // reserved names abbreviate to 4 letters
  EXPECT_EQ(Run("TEST_ARG(1)"), "E1001:TEST_ARG");
  EXPECT_EQ(Run("NOSUCHFUNC(1)"), "E1001:NOSUCHFUNC");
}

TEST_F(EvalTest, ErrorsCarryTheRuntimeCodesAndSubstitutes) {
  // Code 1449 with "&" marks text that does not compile; the other codes arise during evaluation
  // and name the operator or the missing name. A constant index can be checked early, so
  // {1,2,3}[4] gives 1449, while {N6}[2] fails at run time with 1132. Exponents, a number ending
  // in a dot, a comma list without parentheses and month 13 are refused as syntax.
  const Case kCases[] = {
      {"1/0", "E1340:/"},
      {"N6%0", "E1341:%"},
      {"\"1\"+1", "E1081:+"},
      {"\"a\"*2", "E1083:*"},
      {"1=\"1\"", "E1071:="},
      {"NIL<NIL", "E1073:<"},
      {"-\"a\"", "E1080:-"},
      {"!1", "E1077:.NOT."},
      {"{1,2}=1", "E1071:="},
      {"NOSUCHVAR", "E1003:NOSUCHVAR"},
      {"M->NOSUCH", "E1003:NOSUCH"},
      {"NOALIAS->X", "E1002:NOALIAS"},
      {"CUST->NOSUCH", "E1003:NOSUCH"},
      {"{1,2,3}[4]", "E1449:&"},
      {"CABC[1]", "E1068:array access"},
      {"{N6}[2]", "E1132:array access"},
      {"{\"a\"=>1}[\"b\"]", "E1132:array access"},
      {"1 +", "E1449:&"},
      {"5.", "E1449:&"},
      {"1e10", "E1449:&"},
      {"a, b", "E1449:&"},
      {"\"T\"->NA", "E1449:&"},
      {"{|| }", "E1449:&"},
      {"&N6", "E1065:&"},
      {"1;2", "E1449:&"},
      {"0d20241301", "E1449:&"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(Run(c.expr), c.want);
  }
  // A handler that substitutes 0 for a zero divisor lets the expression go on.
  Thread().error_handler = [](Error& e, void*) -> ErrorReply {
    if (e.gen_code == kEgZeroDiv) return {ErrorAction::kSubstitute, Value::Integer(0)};
    // The empty reply offers no substitute, so the unknown variable below still breaks. For 1/0
    // the 0 takes the place of the quotient, and 0 + 5 gives 5.
    return {};
  };
  EXPECT_EQ(Run("1/0 + 5"), "I10:5");
  EXPECT_EQ(Run("NOSUCHVAR"), "E1003:NOSUCHVAR");
}

TEST_F(EvalTest, MacroSyntaxErrorCarriesTheText) {
  try {
    MacroEval("1 + * 2", CompileContext::kTrusted);
    FAIL();
  } catch (const BreakSignal& b) {
    ASSERT_NE(b.error(), nullptr);
    EXPECT_EQ(b.error()->gen_code, kEgSyntax);
    ASSERT_TRUE(b.error()->args.IsArray());
    // The error carries the complete text, not just the part that could not be read.
    EXPECT_EQ(b.error()->args.Array()[0].Str(), "1 + * 2");
  }
}

TEST_F(EvalTest, BlocksTakeParametersAndSeeOuterParameters) {
  EXPECT_EQ(Run("{|x| x * 2}:EVAL(4)"), "I10:8");
  EXPECT_EQ(Run("{|a, b| a + b}:Eval(1, 2)"), "I10:3");
  // A parameter without an argument is NIL.
  EXPECT_EQ(Run("{|a, b| b}:EVAL(1)"), "U");
  // The inner block still reads x as 10 after the outer call has returned, so it must keep the
  // outer parameters alive.
  EXPECT_EQ(Run("{|x| {|y| x + y}}:EVAL(10):EVAL(5)"), "I10:15");
  // A comma list gives its last value: x becomes 1 + 1 = 2, then 2 * 10 = 20.
  EXPECT_EQ(Run("{|x| x := x + 1, x * 10}:EVAL(1)"), "I10:20");
  Value b = CompileBlock("N6 + 1", CompileContext::kTrusted);
  ASSERT_TRUE(b.IsBlock());
  EXPECT_EQ(Describe(EvalBlock(b, nullptr, 0)), "I10:7");
  // Text that already is a block is used as it is. Had it been wrapped once more, the call would
  // return a block instead of 2 * 6 = 12.
  Value b2 = CompileBlock("{|n| n * N6}", CompileContext::kTrusted);
  Value arg = Value::Integer(2);
  EXPECT_EQ(Describe(EvalBlock(b2, &arg, 1)), "I10:12");
  EXPECT_EQ(Describe(EvalBlock(CompileBlock("N6, CABC", CompileContext::kTrusted), nullptr, 0)),
            "C:abc");
}

TEST_F(EvalTest, ArraysAndHashes) {
  EXPECT_EQ(Run("{1,,3}"), "A3");
  // One comma separates two empty elements, so the array has two.
  EXPECT_EQ(Run("{,}"), "A2");
  EXPECT_EQ(Run("{{1,2},{3,4}}[2,1]"), "I10:3");
  EXPECT_EQ(Run("{{1,2},{3,4}}[2][2]"), "I10:4");
  EXPECT_EQ(Run("{=>}"), "H0");
  EXPECT_EQ(Run("{\"a\"=>1, 2=>\"b\"}[2]"), "C:b");
  *Thread().memvars.Public("AA") = MacroEval("{1, \"x\"}", CompileContext::kTrusted);
  *Thread().memvars.Public("HH") = MacroEval("{\"a\"=>1}", CompileContext::kTrusted);
  // The next two lines depend on this one: 5 is stored, += 1 makes it 6, and the third line reads
  // it back.
  EXPECT_EQ(Run("AA[1] := 5"), "I10:5");
  EXPECT_EQ(Run("AA[1] += 1"), "I10:6");
  EXPECT_EQ(Run("AA[1]"), "I10:6");
  // Assigning past the end is an error and does not extend the array. A hash, in the next line,
  // takes a new key.
  EXPECT_EQ(Run("AA[3] := 1"), "E1133:array assign");
  EXPECT_EQ(Run("HH[\"z\"] := 9"), "I10:9");
  EXPECT_EQ(Run("HH[\"z\"]"), "I10:9");
  // The postfix form returns the old 6 and leaves 7 behind, so the prefix form in the next line
  // gives 8.
  EXPECT_EQ(Run("N6++"), "I10:6");
  EXPECT_EQ(Run("++N6"), "I10:8");
  // The assignments run from the right and create both variables, which the next line adds.
  EXPECT_EQ(Run("X := Y := 3"), "I10:3");
  EXPECT_EQ(Run("X + Y"), "I10:6");
  EXPECT_EQ(Run("@TEST_ARGC()"), "S:TEST_ARGC");
}

TEST_F(EvalTest, FieldsAndAliasesResolveThroughTheHooks) {
  // A bare name is looked up among the fields of the current area, which is CUST at the start.
  EXPECT_EQ(Run("NAME"), "C:Smith");
  EXPECT_EQ(Run("AMOUNT > 100 .AND. NAME = \"Sm\""), "L:T");
  EXPECT_EQ(Run("FIELD->NAME"), "C:Smith");
  EXPECT_EQ(Run("_FIELD->AMOUNT"), "F7.2:150.5");
  EXPECT_EQ(Run("FIEL->NAME"), "C:Smith");
  EXPECT_EQ(Run("ORDERS->TOTAL"), "I10:3");
  EXPECT_EQ(Run("2->NAME"), "C:order");
  EXPECT_EQ(Run("(\"ORDERS\")->TOTAL"), "I10:3");
  EXPECT_EQ(Run("&(\"ORDERS\")->NAME"), "C:order");
  // ORDERS is the current area while the parentheses are evaluated, so the bare NAME is "order"
  // and CUST has to be named to be reached.
  EXPECT_EQ(Run("ORDERS->(NAME + CUST->NAME)"), "C:orderSmith");
  EXPECT_EQ(areas_.current_, 1);  // alias->(expr) restores the area
  EXPECT_EQ(Run("ORDERS->(1/0)"), "E1340:/");
  EXPECT_EQ(areas_.current_, 1);  // also when the expression breaks
  EXPECT_EQ(Run("FIELD->TOTAL"), "E1003:TOTAL");
  EXPECT_EQ(Run("TOTAL"), "E1003:TOTAL");  // not a field of the current area, no memvar
  // Assigning to a bare name that is a field writes to the record instead of creating a variable.
  EXPECT_EQ(Run("NAME := \"Jones\""), "C:Jones");
  EXPECT_EQ(Describe(areas_.areas_[0].values[0]), "C:Jones");
  EXPECT_EQ(Run("ORDERS->TOTAL := 4"), "I10:4");
  EXPECT_EQ(Describe(areas_.areas_[1].values[0]), "I10:4");
  EXPECT_EQ(Run("M->N6"), "I10:6");
  EXPECT_EQ(Run("MEMVAR->CABC"), "C:abc");
  EXPECT_EQ(Run("M->&(\"CABC\")"), "C:abc");
}

// TEST_MOVE leaves '#' in the record, so the field is filled again before the next check. The name
// has to be longer than kInlineCapacity, or GetField would not lend it out and the test would
// prove nothing.
TEST_F(EvalTest, BorrowedFieldStringsSurviveAreaMoves) {
  const std::string long_name = "Smith-Jones-Miller-Brown";
  areas_.areas_[0].values[0] = Value::String(long_name);
  // NAME is read first and the record is overwritten before the addition happens, so the left
  // operand needs its own bytes by then.
  EXPECT_EQ(Run("NAME + (TEST_MOVE(), \"|\")"), "C:" + long_name + "|");
  areas_.areas_[0].values[0] = Value::String(long_name);
  EXPECT_EQ(Run("TEST_MOVE(NAME)"), "C:" + long_name);
  areas_.areas_[0].values[0] = Value::String(long_name);
  // The second argument overwrites the record after the first has been read and before the
  // function is called.
  EXPECT_EQ(Run("TEST_RESERVED(NAME, TEST_MOVE())"), "C:" + long_name);
  areas_.areas_[0].values[0] = Value::String(long_name);
  EXPECT_EQ(Run("{NAME, TEST_MOVE()}[1]"), "C:" + long_name);
  areas_.areas_[0].values[0] = Value::String(long_name);
  Value v = MacroEval("NAME", CompileContext::kTrusted);
  MacroEval("TEST_MOVE()", CompileContext::kTrusted);
  EXPECT_EQ(v.Str(), long_name);  // a top-level result owns its bytes
}

TEST_F(EvalTest, CompiledFieldIndexesAreCachedPerArea) {
  // Compiled once and evaluated repeatedly, because Run compiles the text anew on each call and
  // could not show a cached index.
  ExprPtr e = CompileExpr("AMOUNT * 2", CompileContext::kClient);
  ASSERT_TRUE(e);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Describe(Evaluate(*e)), "F10.2:301");
  EXPECT_EQ(areas_.index_lookups, 1);
  areas_.current_ = 2;  // another area: resolved again, by name
  EXPECT_EQ(Run("NAME"), "C:order");
}

TEST_F(EvalTest, MacrosExpandAtRunTime) {
  EXPECT_EQ(Run("&CABC.", CompileContext::kTrusted), "E1449:&");
  *Thread().memvars.Public("CEXPR") = Value::String("N6 * 2");
  // The macro's text is compiled at run time: 6 * 2 is 12, and adding 1 gives 13.
  EXPECT_EQ(Run("&CEXPR + 1"), "I10:13");
  EXPECT_EQ(Run("&(\"1+\" + \"2\")"), "I10:3");
  // The dot ends the macro name and is dropped, so the x follows the expanded text directly. In
  // the next line there is no variable T, and the text stays as it is.
  EXPECT_EQ(Run("\"val=&CABC.x\""), "C:val=abcx");
  EXPECT_EQ(Run("\"AT&T\""), "C:AT&T");
  EXPECT_EQ(Run("CABC&CE"), "C:abc");
  EXPECT_EQ(Run("&(\"1 +\")"), "E1449:&");
}

TEST_F(EvalTest, ClientTextCannotReachRefusedFunctions) {
  EXPECT_EQ(Run("TEST_REFUSED()", CompileContext::kTrusted), "C:ran");
  EXPECT_EQ(Run("TEST_REFUSED()", CompileContext::kClient), "E1001:TEST_REFUSED");
  // Nor through a macro, a macro call, TYPE or a block compiled from client text.
  *Thread().memvars.Public("CFN") = Value::String("TEST_REFUSED");
  // Text built at run time is compiled in the context of the text around it, so client text does
  // not gain rights through a macro. The same &CFN() call works in trusted text below.
  EXPECT_EQ(Run("&(\"TEST_REFUSED()\")", CompileContext::kClient), "E1001:TEST_REFUSED");
  EXPECT_EQ(Run("&CFN()", CompileContext::kClient), "E1001:TEST_REFUSED");
  EXPECT_EQ(Run("&CFN()", CompileContext::kTrusted), "C:ran");
  // Compiling the block does not raise an error; the refusal comes when it is evaluated.
  Value block = CompileBlock("TEST_REFUSED()", CompileContext::kClient);
  EXPECT_THROW(EvalBlock(block, nullptr, 0), BreakSignal);
  EXPECT_EQ(MacroType("TEST_REFUSED()", CompileContext::kClient), "U");
}

TEST_F(EvalTest, TypeOfExpressionTexts) {
  // U stands for NIL or an unknown name, UE for text that does not compile or fails when
  // evaluated, and UI for a call of a known function that is not reserved. The reserved
  // TEST_RESERVED(1) is really evaluated and gives N.
  const std::pair<const char*, const char*> kCases[] = {
      {"1 + 1", "N"},        {"'a'", "C"},
      {"CABC", "C"},         {"NOSUCHVAR", "U"},
      {"1 +", "UE"},         {"", "UE"},
      {"  ", "UE"},          {"NOSUCHFUNC()", "U"},
      {"TEST_ARGC()", "UI"}, {"TEST_RESERVED(1)", "N"},
      {"{1, 2}", "A"},       {"{|| 1}", "B"},
      {"NIL", "U"},          {"1/0", "UE"},
      {"{1}[5]", "UE"},      {"NAME", "C"},
      {"CUST->AMOUNT", "N"}, {"X->NA", "U"},
      {"CUST->NOSUCH", "U"}, {"N6 := 1", "N"},
      {"&CABC", "U"},
  };
  for (const auto& [text, want] : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(MacroType(text, CompileContext::kTrusted), want);
  }
  EXPECT_EQ(Thread().memvars.Find("N6")->AsInteger(), 1);  // TYPE performed the assignment
}

TEST_F(EvalTest, LanguageFunctionsForSetsErrorsAndSerialization) {
  EXPECT_EQ(Run("SET(3)"), "I10:2");
  // SET returns the old value, here still 2. The new 4 shows in the next line, where 1/3 has four
  // decimals.
  EXPECT_EQ(Run("SET(3, 4)"), "I10:2");
  EXPECT_EQ(Run("1/3"), "F10.4:0.3333333333");
  EXPECT_EQ(Run("SET(1, \"ON\")"), "L:F");
  EXPECT_EQ(Run("\"abc\" = \"abc  \""), "L:T");
  EXPECT_EQ(Run("__SETCENTURY(.T.)"), "L:F");
  EXPECT_EQ(Run("SET(4)"), "C:MM/DD/YYYY");
  EXPECT_EQ(Run("NETERR(.T.)"), "L:F");
  EXPECT_TRUE(Thread().neterr);
  EXPECT_EQ(Run("ERRORNEW():GENCODE"), "I10:0");
  EXPECT_EQ(Run("BREAK(5)"), "BREAK");
  // PCOUNT gives the arguments passed, 1, not the two parameters declared.
  EXPECT_EQ(Run("{|x, y| PCOUNT()}:EVAL(1)"), "I10:1");
  // An error block substitutes its value.
  EXPECT_EQ(Run("ERRORBLOCK({|e| IIF(e:SUBCODE == 1340, -1, NIL)})"), "U");
  // The block returns -1 for sub code 1340, and that becomes the value of the division.
  EXPECT_EQ(Run("1/0"), "I10:-1");
  // SetUp does not clear the error block, so it has to be removed here or it would stay in force
  // for later tests.
  Thread().error_block = Value();
  EXPECT_EQ(Run("HB_DESERIALIZE(HB_SERIALIZE({1, \"a\", {\"k\"=>.T.}}))[3][\"k\"]"), "L:T");
  // The second argument asks for the numeric sizes, and the last byte is 4 because of the SET(3,
  // 4) above. The length 11 is given because the bytes contain zeros.
  EXPECT_EQ(Run("HB_SERIALIZE(7/2, .T.)"),
            "C:" + std::string("\x26\0\0\0\0\0\0\x0C\x40\x0A\x04", 11));
  EXPECT_EQ(Run("HB_DESERIALIZE(\"\")"), "U");
  // An error object survives a round trip as an error object.
  EXPECT_EQ(Run("HB_DESERIALIZE(HB_SERIALIZE(ERRORNEW())):SEVERITY"), "I10:0");
}

TEST_F(EvalTest, CodepageSetChangesCollation) {
  EXPECT_EQ(Run("e\"\\x84\" < \"b\""), "L:F");
  EXPECT_EQ(Run("SET(114, \"DE850\")"), "C:EN");
  // Byte 0x84 is a German umlaut a in code page 850. DE850 sorts it before b, while under EN it
  // comes after.
  EXPECT_EQ(Run("e\"\\x84\" < \"b\""), "L:T");
  // An unknown name leaves the setting alone, so DE850 is both returned here and still in force in
  // the next line.
  EXPECT_EQ(Run("SET(114, \"NOSUCH\")"), "C:DE850");
  EXPECT_EQ(Run("SET(114)"), "C:DE850");
  Thread().sets.Set(kSetCodepage, Value::String("EN"));
  EXPECT_EQ(Run("e\"\\x84\" < \"b\""), "L:F");
}

TEST_F(EvalTest, CompilerSurvivesTruncatedAndRandomText) {
  const char* kSeeds[] = {
      "UPPER(NAME) = \"SMITH\" .AND. AMOUNT > 100", "{|a, b| a + b}:EVAL(1, {\"k\"=>{1,,3}})",
      "IIF(N6 > 1, CUST->(NAME), &(\"1+\" + '2'))", "e\"a\\x41\\101\" + t\"2024-02-29 12:00\"",
      "M->&CABC := ++N6 ** -2 % 3 $ [x]",           "0x1F + 0d20240229 - .5",
  };
  std::mt19937 rng(7);
  // The empty reply turns run-time errors into breaks, which attempt catches. An exception of
  // another kind would still fail the test.
  Thread().error_handler = [](Error&, void*) -> ErrorReply { return {}; };
  auto attempt = [](std::string_view text) {
    ExprPtr e = CompileExpr(text, CompileContext::kClient);
    // Text that does not compile gives a null expression and raises nothing, so there is nothing
    // to evaluate.
    if (!e) return;
    try {
      Evaluate(*e);
    } catch (const BreakSignal&) {
    }
  };
  for (const char* seed : kSeeds) {
    std::string s(seed);
    // The lengths run from the empty text to the complete seed, cutting once after each character.
    for (size_t n = 0; n <= s.size(); ++n) attempt(std::string_view(s).substr(0, n));
    for (int round = 0; round < 300; ++round) {
      std::string m = s;
      size_t pos = rng() % m.size();
      // Replaces one character with a 7-bit value, control characters and zero included, which
      // keeps most of the seed intact and so gets deeper into the compiler than pure noise.
      m[pos] = static_cast<char>(rng() % 128);
      attempt(m);
    }
  }
  const std::string alphabet = "()[]{}|,:=+-*/%^$!<>#&@.\"'AEF0159xdt->_ \\";
  for (int round = 0; round < 3000; ++round) {
    std::string s(rng() % 24, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    attempt(s);
  }
  // Deep nesting is refused, not a stack overflow.
  std::string deep(100000, '(');
  EXPECT_FALSE(CompileExpr(deep + "1", CompileContext::kClient));
  std::string deep_minus(100000, '-');
  EXPECT_FALSE(CompileExpr(deep_minus + "1", CompileContext::kClient));
  // So are long operator and index chains, which build deep trees without nesting.
  std::string chain = "N6";
  std::string index = "AA";
  for (int i = 0; i < 20000; ++i) {
    chain += "+N6";
    index += "[1]";
  }
  EXPECT_FALSE(CompileExpr(chain, CompileContext::kClient));
  EXPECT_FALSE(CompileExpr(index, CompileContext::kClient));
  std::string moderate = "N6";
  // A chain of 100 additions must still compile, so the depth limit has to lie above this and
  // below the 20000 refused above.
  for (int i = 0; i < 100; ++i) moderate += "+N6";
  EXPECT_TRUE(CompileExpr(moderate, CompileContext::kClient));
}

}  // namespace
}  // namespace rilo::runtime

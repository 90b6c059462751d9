// The variable store through its request answers and its functions, without a socket: groups
// and entries growing by 10, the two limits, owners, increment types, listings, and values
// that carry ";" and zero bytes.
#include "server/functions/variables.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/item/date_format.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "server/core/user_stru.h"

namespace rilo::server {
namespace {

using runtime::Value;

// A value field in the length form: type, flags, options, one unused byte, the count byte,
// the little-endian length and the bytes, then ";".
std::string Len(char type, char flags, std::string_view bytes, char options = ' ') {
  std::string f{type, flags, options, ' '};
  std::string len;
  for (uint32_t n = uint32_t(bytes.size()); len.empty() || n != 0; n >>= 8) len.push_back(char(n));
  f.push_back(char(len.size()));
  f.append(len);
  f.append(bytes);
  return f + ";";
}
// The bytes of a literal, zero bytes included.
template <size_t N>
std::string B(const char (&s)[N]) {
  return std::string(s, N - 1);
}
// A value field in the text form.
std::string Txt(char type, char flags, std::string_view text, char options = ' ') {
  return std::string{type, flags, options, ' '} + std::string(text) + ";";
}

constexpr char kCreate = 0x21, kOwned = 0x23, kOwnedHidden = 0x2B, kPlain = 0x20;
constexpr char kPrev = 0x30;  // options byte asking for the previous value

class VariablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rilo_RegisterVarFunctions();
    rilo_AllocUsers(8);
    for (int i = 0; i < 3; ++i) {
      users_[i] = rilo_UserAt(i);
      users_[i]->iUserStru = i + 1;
    }
    rilo_ReleaseVars();
    rilo_SetVarLimits(kDefaultMaxVars, kDefaultMaxVarSize);
  }
  void TearDown() override {
    for (USERSTRU* u : users_) {
      rilo_ReleaseUserVars(u);
      u->iUserStru = 0;
    }
    rilo_ReleaseVars();
    rilo_SetVarLimits(kDefaultMaxVars, kDefaultMaxVarSize);
    rilo_SetUStru(nullptr);
  }
  std::string V(int user, const std::string& request) {
    std::string out;
    rilo_VariableAnswer(user >= 0 ? users_[user] : nullptr, request, &out);
    return out;
  }
  static Value Call(const char* name, std::vector<Value> args) {
    const runtime::FunctionEntry* e = runtime::FunctionTable::Global().Find(name);
    EXPECT_NE(e, nullptr) << name;
    if (e == nullptr) return Value();
    return runtime::CallFunction(e, args.data(), uint32_t(args.size()));
  }
  static Value S(std::string_view s) { return Value::String(s); }
  USERSTRU* users_[3] = {};
};

TEST_F(VariablesTest, SetGetEveryType) {
  EXPECT_EQ(V(0, "s;G;flag;" + Len('1', kCreate, "1")), "++++");
  EXPECT_EQ(V(0, "s;G;int;" + Txt('2', kCreate, "42")), "++++");
  EXPECT_EQ(V(0, "s;G;dbl;" + Len('2', kCreate, "12.345")), "++++");
  EXPECT_EQ(V(0, "s;G;chr;" + Len('3', kCreate, B("a;b\0c"))), "++++");
  EXPECT_EQ(V(0, "s;G;day;" + Len('5', kCreate, "20261227")), "++++");
  EXPECT_EQ(V(1, "g;g;FLAG;"), "+1;1");
  EXPECT_EQ(V(1, "g;G;int;"), "+2;42");
  EXPECT_EQ(V(1, "g;G;dbl;"), "+2;12.345");
  EXPECT_EQ(V(1, "g;G;chr;"), B("+3;a;b\0c")) << "';' and zero bytes are kept";
  EXPECT_EQ(V(1, "g;G;day;"), "+5;20261227");
  // Through the functions, the same variables as runtime items.
  EXPECT_TRUE(Call("RILO_VARGET", {S("g"), S("flag")}).AsLogical());
  Value d = Call("RILO_VARGET", {S("G"), S("dbl")});
  ASSERT_TRUE(d.IsDouble());
  EXPECT_DOUBLE_EQ(d.AsNumber(), 12.345);
  EXPECT_EQ(d.decimals(), 3);
  EXPECT_EQ(Call("RILO_VARGET", {S("G"), S("chr")}).Str(), std::string_view("a;b\0c", 5));
  EXPECT_EQ(runtime::item::Dtos(Call("RILO_VARGET", {S("G"), S("day")}).Julian()), "20261227");
  EXPECT_EQ(V(0, "g;G;none;"), "-003");
  EXPECT_EQ(V(0, "g;;x;"), "-003");
}

TEST_F(VariablesTest, MalformedRequests) {
  struct Case {
    std::string request, answer;
  } cases[] = {
      {"s;G;x", "-002"},                               // fewer than three fields
      {"s;G;x;", "-002"},                              // no value field
      {"s;;x;" + Txt('2', kCreate, "1"), "-002"},      // empty group
      {"s;G;;" + Txt('2', kCreate, "1"), "-002"},      // empty name
      {"s;G;x;" + Txt('6', kCreate, "1"), "-002"},     // no such type
      {"s;G;x;" + Txt('2', 0x1F, "1"), "-002"},        // flags below 0x20
      {"s;G;x;" + Txt('2', char(0x81), "1"), "-002"},  // flags of 0x80 and above
      {"s;G;x;" + Len('2', kCreate, ""), "-002"},      // zero length for a non-character type
      {"s;G;x;3!  \x01\xff;", "-002"},                 // length past the received bytes
      {"s;G;x;3!  \x07\x01\x01\x01\x01\x01\x01\x01;", "-002"},  // more than four length bytes
      {"i;G;x;" + Txt('3', kCreate, "1"), "-002"},              // increment of a non-numeric type
      {"z;G;x;", "-002"},
      {"l;nogroup;;", "-002"},
      {"s;G;x;" + Txt('2', kPlain, "1"), "-003"},  // missing without the create flag
  };
  for (const auto& c : cases) EXPECT_EQ(V(0, c.request), c.answer) << c.request;
  EXPECT_EQ(rilo_VarStats().groups_used, 0) << "no refused request changes the store";
}

TEST_F(VariablesTest, GroupsAndEntriesGrowByTen) {
  for (int i = 0; i < 11; ++i)
    ASSERT_EQ(V(0, "s;grp" + std::to_string(i) + ";v;" + Txt('2', kCreate, "1")), "++++");
  VarStats s = rilo_VarStats();
  EXPECT_EQ(s.groups_used, 11);
  EXPECT_EQ(s.groups_alloc, 20);
  EXPECT_EQ(s.var_slots, 110u);
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(V(0, "s;grp0;w" + std::to_string(i) + ";" + Txt('2', kCreate, "1")), "++++");
  EXPECT_EQ(rilo_VarStats().var_slots, 120u) << "the 11th variable of a group adds 10 entries";
  EXPECT_EQ(V(0, "r;grp0;;"), "++++");
  s = rilo_VarStats();
  EXPECT_EQ(s.groups_used, 10);
  EXPECT_EQ(s.var_slots, 100u);
  EXPECT_EQ(s.groups_alloc, 20) << "the group array is kept";
  // A freed entry is taken again by the next group.
  EXPECT_EQ(V(0, "s;new;v;" + Txt('2', kCreate, "1")), "++++");
  EXPECT_EQ(rilo_VarStats().groups_alloc, 20);
}

TEST_F(VariablesTest, SlotLimitCountsAllocatedEntries) {
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(V(0, "s;g" + std::to_string(i) + ";v;" + Txt('2', kCreate, "1")), "++++");
  EXPECT_EQ(rilo_VarStats().var_slots, 1000u);
  EXPECT_EQ(V(0, "s;g100;v;" + Txt('2', kCreate, "1")), "-003");
  EXPECT_EQ(V(0, "s;g5;w;" + Txt('2', kCreate, "1")), "-003") << "free entries do not count";
  EXPECT_EQ(V(0, "i;g5;w;" + Txt('2', kCreate, "")), "-003");
  EXPECT_TRUE(Call("RILO_VARSET", {S("g5"), S("w"), Value::Integer(1)}).IsNil())
      << "the functions keep the slot limit too";
  EXPECT_EQ(V(0, "s;g5;v;" + Txt('2', kPlain, "7")), "++++") << "existing ones still change";
  EXPECT_EQ(V(0, "r;g7;v;"), "++++");
  EXPECT_EQ(V(0, "s;g5;w;" + Txt('2', kCreate, "1")), "++++");
}

TEST_F(VariablesTest, SizeLimits) {
  rilo_SetVarLimits(1000, 1600);  // a value may take 400 bytes
  const std::string big(401, 'x'), ok(400, 'y');
  EXPECT_EQ(V(0, "s;G;t;" + Len('3', kCreate, big)), "-003");
  EXPECT_EQ(rilo_VarStats().groups_used, 0) << "a refused creation adds no group";
  EXPECT_EQ(V(0, "s;G;t;" + Len('3', kCreate, "old")), "++++");
  EXPECT_EQ(rilo_VarStats().vars_size, 16u) << "3 bytes take a 16-byte buffer";
  EXPECT_EQ(V(0, "s;G;t;" + Len('3', kCreate, big)), "-003");
  EXPECT_EQ(V(0, "g;G;t;"), "+3;old") << "the old value stays";
  EXPECT_EQ(V(0, "s;G;t;" + Len('3', kCreate, ok)), "++++");
  EXPECT_EQ(rilo_VarStats().vars_size, 416u);
  EXPECT_EQ(V(0, "s;G;u;" + Len('3', kCreate, ok)), "++++");
  EXPECT_EQ(V(0, "s;G;w;" + Len('3', kCreate, ok)), "++++");
  EXPECT_EQ(V(0, "s;G;z;" + Len('3', kCreate, ok)), "-003") << "the total would pass 1600";
  // A shorter value reuses the larger buffer.
  EXPECT_EQ(V(0, "s;G;t;" + Len('3', kPlain, "ab")), "++++");
  EXPECT_EQ(rilo_VarStats().vars_size, 3 * 416u);
  // A function's value that breaks the rule changes nothing.
  EXPECT_EQ(Call("RILO_VARSET", {S("G"), S("t"), S(big)}).Str(), "ab");
  EXPECT_EQ(V(0, "r;G;;"), "++++");
  EXPECT_EQ(rilo_VarStats().vars_size, 0u);
}

TEST_F(VariablesTest, OwnersSeeTheirOwnVariables) {
  EXPECT_EQ(V(0, "s;G;x;" + Txt('2', kOwned, "1")), "++++");
  EXPECT_EQ(V(1, "s;G;x;" + Txt('2', kOwned, "2")), "++++");
  EXPECT_EQ(V(2, "s;G;x;" + Txt('2', kCreate, "3")), "++++") << "a third, unowned variable";
  EXPECT_EQ(V(0, "g;G;x;"), "+2;1");
  EXPECT_EQ(V(1, "g;G;x;"), "+2;2");
  EXPECT_EQ(V(2, "g;G;x;"), "+2;3");
  EXPECT_EQ(V(0, "i;G;x;" + Txt('2', kPlain, "10")), "+2;11");
  EXPECT_EQ(V(1, "g;G;x;"), "+2;2");
  EXPECT_EQ(users_[0]->uiVarsOwned, 1);
  // The 51st owned variable is refused.
  for (int i = 1; i < 50; ++i)
    ASSERT_EQ(V(0, "s;H;v" + std::to_string(i) + ";" + Txt('1', kOwned, "1")), "++++") << i;
  EXPECT_EQ(V(0, "s;H;v50;" + Txt('1', kOwned, "1")), "-003");
  EXPECT_EQ(V(0, "s;H;v50;" + Txt('1', kCreate, "1")), "++++") << "unowned ones still can";
  // Deleting by another connection (the whole group) takes the pairs out of the owner's list.
  EXPECT_EQ(V(1, "r;G;;"), "++++");
  EXPECT_EQ(users_[0]->uiVarsOwned, 49);
  EXPECT_EQ(users_[1]->uiVarsOwned, 0);
  EXPECT_EQ(V(0, "g;G;x;"), "-003");
  // At disconnect the owned ones go; the group goes with its last variable.
  rilo_ReleaseUserVars(users_[0]);
  EXPECT_EQ(users_[0]->pVarsOwned, nullptr);
  EXPECT_EQ(V(1, "l;H;;"), B("+1;v50;\0"));
  EXPECT_EQ(V(1, "r;H;v50;"), "++++");
  EXPECT_EQ(V(1, "l;;;"), "+0;");
  EXPECT_EQ(rilo_VarStats().var_slots, 0u);
}

TEST_F(VariablesTest, IncrementAndDecrement) {
  // Previous value of a new variable is 0, the step becomes its value.
  EXPECT_EQ(V(0, "i;G;n;" + Txt('2', kCreate, "5", kPrev)), "+2;0");
  EXPECT_EQ(V(0, "g;G;n;"), "+2;5");
  EXPECT_EQ(V(0, "i;G;n;" + Txt('2', kPlain, "0.5")), "+2;5") << "an integer truncates the step";
  EXPECT_EQ(V(0, "d;G;n;" + Txt('2', kPlain, "")), "+2;4") << "an empty step is 1";
  EXPECT_EQ(V(0, "d;G;n;" + Txt('2', kPlain, "7", kPrev)), "+2;4");
  EXPECT_EQ(V(0, "g;G;n;"), "+2;-3");
  // A step with a "." makes a new variable a double shaped by the step text.
  EXPECT_EQ(V(0, "i;G;f;" + Txt('2', kCreate, "1.25")), "+2;1.25");
  EXPECT_EQ(V(0, "i;G;f;" + Txt('2', kPlain, "0.5")), "+2;1.75");
  EXPECT_EQ(V(0, "i;G;q;" + Txt('2', kPlain, "1")), "-003");
  EXPECT_EQ(V(0, "s;G;c;" + Len('3', kCreate, "txt")), "++++");
  EXPECT_EQ(V(0, "i;G;c;" + Txt('2', kPlain, "1")), "-004");
  EXPECT_EQ(V(0, "s;G;n;" + Len('3', kPlain, "txt")), "-004") << "types never change by 's'";
  // A set of an integer text into a double keeps it a double.
  EXPECT_EQ(V(0, "s;G;f;" + Txt('2', kPlain, "3", kPrev)), "+2;1.75");
  EXPECT_EQ(V(0, "g;G;f;"), "+2;3");
  // Integers wrap at 32 bits instead of overflowing.
  EXPECT_EQ(V(0, "s;G;m;" + Txt('2', kCreate, "2147483647")), "++++");
  EXPECT_EQ(V(0, "i;G;m;" + Txt('2', kPlain, "1")), "+2;-2147483648");
  // The functions: numeric step and create flag.
  EXPECT_EQ(Call("RILO_VARINCR", {S("G"), S("n"), Value(), Value::Integer(10)}).AsInteger(), 7);
  EXPECT_EQ(Call("RILO_VARDECR", {S("G"), S("n")}).AsInteger(), 6);
  EXPECT_TRUE(Call("RILO_VARINCR", {S("G"), S("c")}).IsNil()) << "not numeric";
  EXPECT_TRUE(Call("RILO_VARINCR", {S("G"), S("new")}).IsNil()) << "no create flag";
  Value created =
      Call("RILO_VARDECR", {S("G"), S("new"), Value::Integer(1), Value::Double(2.5, 5, 1)});
  ASSERT_TRUE(created.IsDouble());
  EXPECT_DOUBLE_EQ(created.AsNumber(), 2.5);
  EXPECT_EQ(V(0, "g;G;new;"), "+2;2.5");
}

TEST_F(VariablesTest, Listings) {
  EXPECT_EQ(V(0, "s;L;text;" + Len('3', kCreate, "0123456789")), "++++");
  Value arr = Value::NewArray(2);
  arr.Array().Set(0, Value::Integer(1));
  arr.Array().Set(1, S("two"));
  ASSERT_TRUE(Call("RILO_VARSET", {S("L"), S("arr"), arr}).IsArray());
  EXPECT_EQ(V(0, "s;L;num;" + Txt('2', kCreate, "12")), "++++");
  EXPECT_EQ(V(1, "s;L;mine;" + Txt('1', kOwnedHidden, "1")), "++++");
  EXPECT_EQ(V(1, "s;L;seen;" + Txt('1', kOwned, "0")), "++++");
  // Limit 5: text cut, array replaced; owned and hidden ones of others not listed.
  const std::string five = V(0, "l;L;;5;");
  EXPECT_EQ(five, B("+4;text;3;\x01\x05"
                    "01234arr;4;\x01\x07{ ... }num;2;\x01\x02"
                    "12seen;1;\x01\x01"
                    "0\0"));
  EXPECT_EQ(V(1, "l;L;;"), B("+5;text;arr;num;mine;seen;\0")) << "no limit: names";
  const std::string whole = V(0, "l;L;;0;");
  EXPECT_NE(whole.find("0123456789"), std::string::npos) << "limit 0 gives every value whole";
  EXPECT_EQ(whole.back(), '\0');
  EXPECT_EQ(V(0, "s;M;x;" + Txt('1', kCreate, "1")), "++++");
  EXPECT_EQ(V(0, "l;;;"), "+2;L;M;");
  EXPECT_EQ(V(0, "r;M;x;"), "++++");
  EXPECT_EQ(V(0, "l;;;"), "+1;L;") << "a group goes with its last variable";
  // RILO_VARGETLIST: group names, variable names, pairs.
  Value groups = Call("RILO_VARGETLIST", {});
  ASSERT_EQ(groups.Array().size(), 1u);
  EXPECT_EQ(groups.Array()[0].Str(), "L");
  EXPECT_EQ(Call("RILO_VARGETLIST", {S("L")}).Array().size(), 4u);
  EXPECT_EQ(Call("RILO_VARGETLIST", {S("none")}).Array().size(), 0u);
  Value pairs = Call("RILO_VARGETLIST", {S("L"), Value::Logical(true)});
  ASSERT_EQ(pairs.Array().size(), 4u);
  const Value& second = pairs.Array()[1];
  EXPECT_EQ(second.Array()[0].Str(), "arr");
  ASSERT_TRUE(second.Array()[1].IsArray());
  EXPECT_EQ(second.Array()[1].Array()[1].Str(), "two");
}

TEST_F(VariablesTest, FunctionsSetTypesCacheAndDelete) {
  EXPECT_TRUE(Call("RILO_VARSET", {S(""), S("x"), Value::Integer(1)}).IsNil());
  EXPECT_TRUE(Call("RILO_VARSET", {S("F"), Value(), Value::Integer(1)}).IsNil());
  EXPECT_EQ(Call("RILO_VARSET", {S("F"), S("x"), Value::Integer(5)}).AsInteger(), 5);
  EXPECT_EQ(Call("RILO_VARGETCACHED", {}).AsInteger(), 5);
  // The type follows the value; the buffer of a text goes when it becomes a number.
  EXPECT_EQ(Call("RILO_VARSET", {S("F"), S("x"), S("text")}).Str(), "text");
  EXPECT_EQ(rilo_VarStats().vars_size, 16u);
  EXPECT_TRUE(Call("RILO_VARSET", {S("F"), S("x"), Value::Logical(true)}).AsLogical());
  EXPECT_EQ(rilo_VarStats().vars_size, 0u);
  EXPECT_EQ(V(0, "g;F;x;"), "+1;1");
  // RILO_VARGET leaves the cache alone; deleting clears it.
  EXPECT_EQ(Call("RILO_VARSET", {S("F"), S("y"), Value::Integer(9)}).AsInteger(), 9);
  EXPECT_TRUE(Call("RILO_VARGET", {S("F"), S("x")}).AsLogical());
  EXPECT_EQ(Call("RILO_VARGETCACHED", {}).AsInteger(), 9);
  EXPECT_FALSE(Call("RILO_VARDEL", {S("F"), S("none")}).AsLogical());
  EXPECT_EQ(Call("RILO_VARGETLIST", {S("F")}).Array().size(), 2u) << "nothing deleted";
  EXPECT_TRUE(Call("RILO_VARDEL", {S("F"), S("y")}).AsLogical());
  EXPECT_TRUE(Call("RILO_VARGETCACHED", {}).IsNil());
  EXPECT_TRUE(Call("RILO_VARDEL", {S("F")}).AsLogical()) << "only a group: all of it";
  EXPECT_FALSE(Call("RILO_VARDEL", {S("F")}).AsLogical());
  EXPECT_EQ(rilo_VarStats().groups_used, 0);
  // A "V" set on this thread fills the cache too.
  EXPECT_EQ(V(0, "s;F;z;" + Txt('2', kCreate, "77")), "++++");
  EXPECT_EQ(Call("RILO_VARGETCACHED", {}).AsInteger(), 77);
  // Owned through the calling thread's connection; without one, ownership is refused.
  EXPECT_TRUE(Call("RILO_VARSET", {S("F"), S("o"), Value::Integer(1), Value::Integer(2)}).IsNil());
  rilo_SetUStru(users_[2]);
  EXPECT_EQ(Call("RILO_VARSET", {S("F"), S("o"), Value::Integer(1), Value::Integer(2)}).AsInteger(),
            1);
  EXPECT_EQ(users_[2]->uiVarsOwned, 1);
  EXPECT_EQ(V(0, "g;F;o;"), "-003");
  rilo_SetUStru(nullptr);
}

// A function value of a type the store cannot keep leaves a variable without a value; a later
// request gives it its type.
TEST_F(VariablesTest, VariableWithoutValueTakesTheRequestsType) {
  EXPECT_TRUE(Call("RILO_VARSET", {S("T"), S("x"), Value::Pointer(nullptr)}).IsNil());
  EXPECT_EQ(rilo_VarStats().groups_used, 1);
  EXPECT_EQ(V(0, "i;T;x;" + Txt('2', kPlain, "3")), "+2;3");
  EXPECT_EQ(V(0, "s;T;x;" + Len('3', kPlain, "no")), "-004");
}

// A value refused by the size rule does not give a variable without a value the refused type.
TEST_F(VariablesTest, RefusedValueLeavesVariableWithoutType) {
  rilo_SetVarLimits(1000, 1600);
  EXPECT_TRUE(Call("RILO_VARSET", {S("T"), S("y"), Value::Pointer(nullptr)}).IsNil());
  EXPECT_EQ(V(0, "s;T;y;" + Len('3', kPlain, std::string(401, 'x'))), "-003");
  EXPECT_EQ(rilo_VarStats().vars_size, 0u);
  EXPECT_EQ(V(0, "s;T;y;" + Txt('2', kPlain, "7")), "++++") << "still without a type";
  EXPECT_EQ(V(0, "g;T;y;"), "+2;7");
}

TEST_F(VariablesTest, ArrayBytesThatDoNotDeserializeGiveNil) {
  EXPECT_EQ(V(0, "s;A;bad;" + Len('4', kCreate, "\x0b\x7f")), "++++");
  EXPECT_TRUE(Call("RILO_VARGET", {S("A"), S("bad")}).IsNil());
  EXPECT_EQ(V(0, "s;A;empty;" + Txt('4', kCreate, "ignored")), "++++");
  Value empty = Call("RILO_VARGET", {S("A"), S("empty")});
  ASSERT_TRUE(empty.IsArray());
  EXPECT_EQ(empty.Array().size(), 0u);
}

// Many threads changing one variable: every step lands, and each answer is a value the
// variable really had (the store's lock covers the change and the answer).
TEST_F(VariablesTest, ConcurrentIncrementsAllLand) {
  constexpr int kThreads = 4, kSteps = 500;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> answers(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        if (t % 2 == 0) {
          answers[size_t(t)].push_back(V(-1, "i;C;n;" + Txt('2', kCreate, "1")));
        } else {
          Call("RILO_VARINCR", {S("C"), S("n"), Value::Integer(1)});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(V(0, "g;C;n;"), "+2;" + std::to_string(kThreads * kSteps));
  for (const auto& list : answers) {
    for (size_t i = 1; i < list.size(); ++i)
      ASSERT_LT(std::stoi(list[i - 1].substr(3)), std::stoi(list[i].substr(3)));
  }
}

// Client text reaches the functions: they are not among those refused to client expressions.
TEST_F(VariablesTest, ClientExpressionsReachTheFunctions) {
  const Value v = runtime::MacroEval("RILO_VARINCR('E', 'n', 1, 2) + RILO_VARGET('e', 'N')",
                                     runtime::CompileContext::kClient);
  ASSERT_TRUE(v.IsNumeric());
  EXPECT_EQ(v.AsNumber(), 4);
  EXPECT_EQ(V(0, "g;E;n;"), "+2;2");
}

}  // namespace
}  // namespace rilo::server

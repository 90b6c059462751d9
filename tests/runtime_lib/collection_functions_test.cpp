/*
 * Runs the array, hash and type-test functions through Call and compares the results mostly as
 * printed text, using ValueToExp for source form and ValueToText for padded display form. Arrays
 * and hashes are changed in place, so many checks build on the state left by the call before them
 * and their order matters. Failing calls go through CallError, which yields the whole error
 * message. The scan tests also pass compiled blocks, which is why the fixture fills the global
 * function table as well.
 */
#include "lib_test_util.h"
#include "runtime/lang/eval.h"

namespace rilo::runtime::lib {
namespace {

using namespace testing;

// Blocks resolve their calls through the process-wide table.
class CollectionFunctions : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    RegisterStandardFunctions(FunctionTable::Global());
  }
};

// Builds an array by appending to an empty one; a nested Arr call gives a nested array.
Value Arr(std::initializer_list<Value> items) {
  Value a = Value::NewArray(0);
  for (const Value& v : items) a.Array().Append(v);
  return a;
}

TEST_F(CollectionFunctions, Arrays) {
  // Two dimensions give an array of arrays: two rows of two NIL elements.
  EXPECT_EQ(ValueToExp(Call("ARRAY", {I(2), I(2)})), "{{NIL, NIL}, {NIL, NIL}}");
  Value a = Arr({I(1), I(2), I(3)});
  EXPECT_EQ(ValueToExp(Call("AADD", {a, I(4)})), "4");
  EXPECT_EQ(ValueToExp(a), "{1, 2, 3, 4}");  // arrays are shared, not copied
  EXPECT_EQ(ValueToExp(Call("ATAIL", {a})), "4");
  EXPECT_EQ(ValueToText(Call("ASCAN", {a, I(2)})), "         2");
  EXPECT_EQ(ValueToText(Call("ASCAN", {a, I(9)})), "         0");
  // Without the exact flag a string matches on its beginning, so "ab" finds "abc" at 1. With the
  // fifth argument true, HB_ASCAN passes over "abc" and finds "ab" at 2.
  EXPECT_EQ(ValueToText(Call("ASCAN", {Arr({S("abc"), S("x")}), S("ab")})), "         1");
  EXPECT_EQ(
      ValueToText(Call("HB_ASCAN", {Arr({S("abc"), S("ab")}), S("ab"), Nil(), Nil(), L(true)})),
      "         2");
  // Deleting keeps the length at 4: later elements move down and NIL fills the end.
  Call("ADEL", {a, I(1)});
  EXPECT_EQ(ValueToExp(a), "{2, 3, 4, NIL}");
  // Inserting keeps the length too, so the last element is pushed out. Here that is the NIL left
  // by ADEL, and no number is lost.
  Call("AINS", {a, I(2)});
  EXPECT_EQ(ValueToExp(a), "{2, NIL, 3, 4}");
  Call("ASIZE", {a, I(2)});
  EXPECT_EQ(ValueToExp(a), "{2, NIL}");
  Call("AFILL", {a, S("z")});
  EXPECT_EQ(ValueToExp(a), "{\"z\", \"z\"}");
  Value nested = Arr({I(1), Arr({I(2)})});
  Value clone = Call("ACLONE", {nested});
  // The C++ accessors count from 0 while the called functions count from 1, so this changes the
  // first element of the inner array. The original keeps its 2 because ACLONE copies nested arrays
  // as well.
  clone.Array()[1].Array().Set(0, I(9));
  EXPECT_EQ(ValueToExp(nested), "{1, {2}}");
  EXPECT_EQ(ValueToExp(clone), "{1, {9}}");
  Value dst = Call("ARRAY", {I(3)});
  // Starts at source element 2 and copies two elements, so 2 and 3 land at the front of dst and
  // its third element stays NIL.
  Call("ACOPY", {Arr({I(1), I(2), I(3)}), dst, I(2), I(2)});
  EXPECT_EQ(ValueToExp(dst), "{2, 3, NIL}");
  Value mixed = Arr({S("b"), I(3), S("a"), I(1), Dt(2024, 1, 1)});
  // Values of mixed types are grouped by type, strings before dates before numbers, and sorted
  // within each group. HB_HSORT groups its keys in a different order.
  Call("ASORT", {mixed});
  EXPECT_EQ(ValueToExp(mixed), "{\"a\", \"b\", 0d20240101, 1, 3}");
  EXPECT_EQ(CallError("ARRAY", {I(int64_t{1} << 40)}),
            "BASE/1131 Bound error: array dimension (gencode 2)");
  // Each dimension is small, their product is not.
  EXPECT_EQ(CallError("ARRAY", {I(100000), I(100000)}),
            "BASE/1131 Bound error: array dimension (gencode 2)");
}

TEST_F(CollectionFunctions, Hashes) {
  // Arguments alternate between key and value, and the pairs keep the order in which they were
  // given.
  Value h = Call("HB_HASH", {S("a"), I(1), S("b"), I(2)});
  EXPECT_EQ(ValueToExp(h), "{\"a\"=>1, \"b\"=>2}");
  EXPECT_EQ(ValueToExp(Call("HB_HKEYS", {h})), "{\"a\", \"b\"}");
  EXPECT_EQ(ValueToExp(Call("HB_HVALUES", {h})), "{1, 2}");
  EXPECT_EQ(ValueToExp(Call("HB_HGET", {h, S("b")})), "2");
  EXPECT_EQ(ValueToExp(Call("HB_HGETDEF", {h, S("z"), I(7)})), "7");
  EXPECT_EQ(ValueToExp(Call("HB_HHASKEY", {h, S("a")})), ".T.");
  EXPECT_EQ(ValueToExp(Call("HB_HPOS", {h, S("b")})), "2");
  // The new key goes to the end, so it is found at position 3 below. Keys of different types can
  // share one hash.
  Call("HB_HSET", {h, I(5), S("five")});
  EXPECT_EQ(ValueToExp(Call("HB_HKEYAT", {h, I(3)})), "5");
  EXPECT_EQ(ValueToExp(Call("HB_HVALUEAT", {h, I(3)})), "\"five\"");
  Call("HB_HDEL", {h, S("a")});
  EXPECT_EQ(ValueToExp(h), "{\"b\"=>2, 5=>\"five\"}");
  Value copy = Call("HB_HCLONE", {h});
  Call("HB_HSET", {copy, S("c"), I(3)});
  EXPECT_EQ(h.Hash().size(), 2u);
  EXPECT_EQ(CallError("HB_HGET", {h, S("nokey")}),
            "BASE/1132 Bound error: array access (gencode 2)");
  // Has to come after the error check above: once a default is set, reading the missing "nokey"
  // returns 0 instead of raising.
  Call("HB_HDEFAULT", {h, I(0)});
  EXPECT_EQ(ValueToExp(Call("HB_HGET", {h, S("nokey")})), "0");
  EXPECT_EQ(ValueToExp(Call("HB_HCASEMATCH", {h})), ".T.");
}

// HB_RASCAN walks backwards from the start (the last element by default) over the count.
TEST_F(CollectionFunctions, ReverseScan) {
  Value a = Arr({I(1), S("ab"), I(1), S("x"), I(1)});
  struct Case {
    // For example, value 1 from start 4 skips "x" and matches at 3, but with a count of 1 only
    // element 4 is examined and the result is 0. The block gets the value and its position: "x" at
    // 4 fails n < 4, the number at 3 is no string, and "ab" at 2 matches.
    std::vector<Value> args;  // after the array
    const char* pos;
  } cases[] = {
      {{I(1)}, "5"},
      {{I(1), I(4)}, "3"},
      {{I(1), I(4), I(1)}, "0"},   // only the fourth
      {{I(1), I(4), I(2)}, "3"},
      {{I(1), I(6)}, "0"},         // a start past the end scans nothing
      {{I(1), I(-1)}, "0"},
      {{S("a")}, "2"},             // "=" on strings
      {{S("a"), Nil(), Nil(), L(true)}, "0"},
      {{I(9)}, "0"},
      {{CompileBlock("{|x, n| n < 4 .AND. HB_ISSTRING(x)}", CompileContext::kClient)}, "2"},
  };
  for (const auto& c : cases) {
    std::vector<Value> args{a};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(ValueToExp(Call("HB_RASCAN", args)), c.pos) << ValueToExp(args[1]);
  }
  EXPECT_EQ(ValueToExp(Call("HB_RASCAN", {Value::NewArray(0), I(1)})), "0");
}

// Pairs by position, filling, scanning and sorting; the setters return the hash for chaining.
TEST_F(CollectionFunctions, HashPairsScanAndSort) {
  // The pairs are "b"=>1, 2=>"ab", the date=>3 and 1=>"x". Several numbers occur both as a key and
  // as a value or position, which shows which of them a function looks at.
  Value h = Call("HB_HASH", {S("b"), I(1), I(2), S("ab"), Dt(2024, 1, 1), I(3), I(1), S("x")});
  EXPECT_EQ(ValueToExp(Call("HB_HPAIRAT", {h, I(2)})), "{2, \"ab\"}");
  EXPECT_EQ(CallError("HB_HPAIRAT", {h, I(9)}), "BASE/1187 Bound error: HB_HPAIRAT (gencode 2)");
  EXPECT_EQ(CallError("HB_HPAIRAT", {S("x"), I(1)}),
            "BASE/1123 Argument error: HB_HPAIRAT (gencode 1)");
  struct Scan {
    // The scan compares values, not keys: 1 searched from pair 2 gives 0 although pair 4 has the
    // key 1. From pair 2, a count of 2 stops at pair 3 and misses "x", while a count of 3 reaches
    // it at 4.
    std::vector<Value> args;  // after the hash
    const char* pos;
  } scans[] = {
      {{I(3)}, "3"},
      {{S("a")}, "2"},                            // "ab" = "a" without EXACT
      {{S("a"), Nil(), Nil(), L(true)}, "0"},     // exact
      {{I(1), I(2)}, "0"},                        // from the second pair on
      {{S("x"), I(2), I(2)}, "0"},                // two pairs only
      {{S("x"), I(2), I(3)}, "4"},
      {{S("x"), I(-1)}, "0"},
      {{CompileBlock("{|k, v, n| n > 1 .AND. HB_ISSTRING(v)}", CompileContext::kClient)}, "2"},
  };
  for (const auto& c : scans) {
    std::vector<Value> args{h};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(ValueToExp(Call("HB_HSCAN", args)), c.pos) << ValueToExp(args[1]);
  }
  Call("HB_HSORT", {h});  // numbers, dates, strings
  EXPECT_EQ(ValueToExp(Call("HB_HKEYS", {h})), "{1, 2, 0d20240101, \"b\"}");
  EXPECT_EQ(ValueToExp(Call("HB_HGET", {h, I(2)})), "\"ab\"");  // still found after sorting
  // Deletes by position; after the sort the first pair is 1=>"x".
  Call("HB_HDELAT", {h, I(1)});
  EXPECT_EQ(ValueToExp(h), "{2=>\"ab\", 0d20240101=>3, \"b\"=>1}");
  EXPECT_EQ(ValueToExp(Call("HB_HFILL", {h, I(0)})), "{2=>0, 0d20240101=>0, \"b\"=>0}");
  // Strings sort by character code, so the capital "B" comes before "a".
  Value words = Call("HB_HASH", {S("b"), I(1), S("B"), I(2), S("a"), I(3)});
  Call("HB_HSORT", {words});
  EXPECT_EQ(ValueToExp(Call("HB_HKEYS", {words})), "{\"B\", \"a\", \"b\"}");
  // Case matching is turned off before the key is added, and "KEY" then finds "Key".
  Value same = Call("HB_HSETCASEMATCH", {Call("HB_HASH"), L(false)});
  Call("HB_HSET", {same, S("Key"), I(1)});
  EXPECT_EQ(ValueToExp(Call("HB_HGET", {same, S("KEY")})), "1");
  EXPECT_EQ(ValueToExp(Call("HB_HSETAUTOADD", {Call("HB_HASH"), L(true), I(5)})), "{=>}");
  // Unlike the setters above, this call returns NIL and not the hash, so it cannot be chained.
  EXPECT_EQ(ValueToExp(Call("HB_HALLOCATE", {same, I(10)})), "NIL");
}

TEST_F(CollectionFunctions, TypeTests) {
  struct Case {
    // Spaces, tabs and line ends count as empty, but a NUL character does not. A number is empty
    // only when it is exactly zero, so -0.001 is not.
    Value v;
    const char* valtype;
    bool empty;
  } cases[] = {
      {S("a"), "C", false},
      {S(""), "C", true},
      {S(" \t\r\n"), "C", true},
      {S(std::string_view("\0", 1)), "C", false},
      {I(0), "N", true},
      {N(0.0, 1), "N", true},
      {N(-0.001, 3), "N", false},
      {L(false), "L", true},
      {L(true), "L", false},
      {Value::Date(0), "D", true},
      {Dt(2024, 1, 1), "D", false},
      {Value::Timestamp(0, 0), "T", true},
      {Value::NewArray(0), "A", true},
      {Value::NewHash(), "H", true},
      {Nil(), "U", true},
      {Value::Memo("x"), "M", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("VALTYPE", {c.v}).Str(), c.valtype) << c.valtype;
    EXPECT_EQ(Call("EMPTY", {c.v}).AsLogical(), c.empty) << c.valtype << " " << ValueToExp(c.v);
  }
  // A call without an argument is treated like NIL.
  EXPECT_TRUE(Call("EMPTY", {}).AsLogical());
  EXPECT_TRUE(Call("HB_ISNUMERIC", {N(1.5, 1)}).AsLogical());
  EXPECT_FALSE(Call("HB_ISSTRING", {I(1)}).AsLogical());
  EXPECT_TRUE(Call("HB_ISTIMESTAMP", {Value::Timestamp(1, 1)}).AsLogical());
  struct Kind {
    Value v;
    // A symbol can be evaluated but a string with the same name cannot. Strings, numbers, dates
    // and timestamps serve as hash keys; logicals, arrays, blocks, symbols and NIL do not.
    bool eval_item, hash_key;
  } kinds[] = {
      {CompileBlock("{|| 1}", CompileContext::kClient), true, false},
      {Value::Symbol("UPPER"), true, false},
      {S("UPPER"), false, true},
      {N(1.5, 1), false, true},
      {Dt(2024, 1, 1), false, true},
      {Value::Timestamp(1, 1), false, true},
      {L(true), false, false},
      {Value::NewArray(0), false, false},
      {Nil(), false, false},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(Call("HB_ISEVALITEM", {k.v}).AsLogical(), k.eval_item) << ValueToExp(k.v);
    EXPECT_EQ(Call("HB_ISHASHKEY", {k.v}).AsLogical(), k.hash_key) << ValueToExp(k.v);
  }
}

}  // namespace
}  // namespace rilo::runtime::lib

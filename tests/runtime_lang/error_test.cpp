/*
 * Checks error objects, how RaiseError treats a handler's reply, and the setting, function and
 * variable tables. The error handler is state of the thread, so the test that installs one does it
 * through HandlerScope; the table tests work on local objects instead.
 */
#include "runtime/lang/error.h"

#include <gtest/gtest.h>

#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"

namespace rilo::runtime {
namespace {

// Installs a handler for a block of code and clears it on leaving, also when an ASSERT returns
// early. It sets null instead of restoring an earlier handler, so scopes must not be nested, and
// the context has to outlive the scope.
struct HandlerScope {
  HandlerScope(ErrorHandlerFn fn, void* ctx) {
    Thread().error_handler = fn;
    Thread().error_context = ctx;
  }
  ~HandlerScope() {
    Thread().error_handler = nullptr;
    Thread().error_context = nullptr;
  }
};

TEST(Error, DescriptionsFollowGenericCodes) {
  EXPECT_EQ(GenCodeDescription(kEgZeroDiv), "Zero divisor");
  EXPECT_EQ(GenCodeDescription(kEgLock), "Lock Failure");
  EXPECT_EQ(GenCodeDescription(kEgArrAccess), "array access");
  // A code without a text gives an empty string.
  EXPECT_EQ(GenCodeDescription(9), "");
  EXPECT_EQ(GenCodeDescription(999), "");
}

TEST(Error, WithoutHandlerRaiseBreaks) {
  ErrorPtr e = MakeError(kEgZeroDiv, 1340, "BASE", "/", kErrCanSubstitute);
  try {
    RaiseError(e);
    FAIL() << "no break";
  } catch (const BreakSignal& b) {
    ASSERT_NE(b.error(), nullptr);
    EXPECT_EQ(b.error()->sub_code, 1340);
    // The summary joins subsystem, sub code, generic description and operation.
    EXPECT_EQ(ErrorSummary(*b.error()), "BASE/1340 Zero divisor: /");
  }
}

TEST(Error, HandlerRepliesAreCheckedAgainstFlags) {
  struct Ctx {
    ErrorAction action;
    int calls = 0;
  } ctx{ErrorAction::kSubstitute};
  // The plus turns the lambda into a plain function pointer, so it cannot capture and gets its
  // state through the context pointer.
  auto fn = +[](Error&, void* c) -> ErrorReply {
    auto* x = static_cast<Ctx*>(c);
    ++x->calls;
    return {x->action, Value::Integer(0)};
  };
  HandlerScope scope(fn, &ctx);
  EXPECT_EQ(
      RaiseForSubstitute(MakeError(kEgZeroDiv, 1340, "BASE", "/", kErrCanSubstitute)).AsInteger(),
      0);
  // A retry the error does not offer breaks.
  ctx.action = ErrorAction::kRetry;
  EXPECT_THROW(RaiseError(MakeError(kEgOpen, 1001, "DBFCDX", "", kErrCanDefault)), BreakSignal);
  // This error does offer a retry, so the same reply comes back to the caller and tries goes from
  // 0 to 1.
  ErrorPtr lock = MakeError(kEgLock, 1038, "DBFCDX", "", kErrCanRetry);
  EXPECT_EQ(RaiseError(lock).action, ErrorAction::kRetry);
  EXPECT_EQ(lock->tries, 1);
}

TEST(Error, MembersReadAndWriteByName) {
  ErrorPtr e = MakeError(kEgArg, 1081, "BASE", "+", kErrCanSubstitute);
  Value v;
  ASSERT_TRUE(e->GetMember("GENCODE", &v));
  EXPECT_EQ(v.AsInteger(), 1);
  ASSERT_TRUE(e->GetMember("CANSUBSTITUTE", &v));
  EXPECT_TRUE(v.AsLogical());
  EXPECT_TRUE(e->SetMember("CANRETRY", Value::Logical(true)));
  EXPECT_TRUE(e->can_retry());
  // A value of the wrong type is refused with false.
  EXPECT_FALSE(e->SetMember("GENCODE", Value::String("x")));
  EXPECT_EQ(e->InstanceValues().size(), 12u);
}

TEST(SetTable, DefaultsAndTypeChecks) {
  SetTable s;
  EXPECT_FALSE(s.exact());
  EXPECT_EQ(s.decimals(), 2);
  EXPECT_EQ(s.date_format(), "mm/dd/yy");
  EXPECT_EQ(s.Get(kSetEpoch).AsInteger(), 1900);
  EXPECT_EQ(s.Get(kSetTimeFormat).Str(), "hh:mm:ss.fff");
  EXPECT_TRUE(s.Get(48).IsNil());
  EXPECT_TRUE(s.Get(kSetOsCodepage).IsNil());
  // Set returns the previous value, and text such as "on" is accepted for a logical setting.
  Value old = s.Set(kSetExact, Value::String("on"));
  EXPECT_FALSE(old.AsLogical());
  EXPECT_TRUE(s.exact());
  s.Set(kSetDecimals, Value::String("x"));  // wrong type: ignored
  EXPECT_EQ(s.decimals(), 2);
  s.Set(kSetDateFormat, Value::String("yyyy.mm.dd"));
  // Century is on because the format has four year digits. In the other direction, SetCentury
  // rewrites the format, in upper case.
  EXPECT_TRUE(s.century());
  s.Set(kSetDateFormat, Value::String("mm/dd/yy"));
  s.SetCentury(true);
  EXPECT_EQ(s.date_format(), "MM/DD/YYYY");
}

TEST(FunctionTable, AbbreviationsOnlyForReservedAndClientRefusal) {
  FunctionTable t;
  auto fn = +[](CallArgs) { return Value::Logical(true); };
  t.Register("SUBSTR", fn, kFnReserved);
  t.Register("HB_DATETIME", fn);
  t.Register("FOPEN", fn, kFnClientRefused);
  // Case does not matter and four letters are enough for a reserved name, so "subs" finds SUBSTR
  // while "sub" is too short. HB_DATETIME is not reserved and must be spelled out.
  EXPECT_NE(t.Resolve("subs", CompileContext::kClient), nullptr);
  EXPECT_EQ(t.Resolve("sub", CompileContext::kClient), nullptr);
  EXPECT_EQ(t.Resolve("HB_DATE", CompileContext::kTrusted), nullptr);
  EXPECT_NE(t.Resolve("FOPEN", CompileContext::kTrusted), nullptr);
  EXPECT_EQ(t.Resolve("FOPEN", CompileContext::kClient), nullptr);
  // Intern creates an entry that Find does not report until a function is registered. Register
  // then fills that same entry, so the pointer stays usable.
  const FunctionEntry* e = t.Intern("LATER");
  EXPECT_EQ(t.Find("LATER"), nullptr);
  t.Register("later", fn);
  EXPECT_EQ(t.Find("LATER"), e);
}

TEST(Memvars, PrivatesHideAndRestore) {
  Memvars m;
  *m.Public("X") = Value::Integer(1);
  // The mark has to be taken before the private is created; PopTo drops what came after it and the
  // public value 1 shows again.
  size_t mark = m.Mark();
  *m.Private("x") = Value::Integer(2);
  EXPECT_EQ(m.Find("X")->AsInteger(), 2);
  m.PopTo(mark);
  EXPECT_EQ(m.Find("x")->AsInteger(), 1);
  // Assigning to an unknown name creates the variable.
  m.Assign("NEWV", Value::String("v"));
  EXPECT_EQ(m.Find("newv")->Str(), "v");
}

}  // namespace
}  // namespace rilo::runtime

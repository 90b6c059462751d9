// Arguments passed by reference (@var) between module functions and into FREAD's buffer, and
// the function and line a runtime error of module code is raised at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "runtime/lang/call_stack.h"
#include "runtime/lang/error.h"
#include "runtime/lang/thread_state.h"
#include "runtime_module/module_test_support.h"
#include "runtime_rdd/rdd_test_support.h"

namespace rilo::runtime::testing {
namespace {

TEST(ModuleReferences, ArgumentsWrittenAtVarComeBack) {
  ModulePtr m = LoadTestModule("references.prg");
  ASSERT_TRUE(m);
  RunCases(*m, {
                   {"LOCALBYREF", "", "\"2/20\""},
                   {"LOCALBYVALUE", "", "1"},
                   {"SWAPLOCALS", "", "\"right,left\""},
                   {"ONEOFTWOBYREF", "", "\"left,left\""},
                   {"CHAINEDBYREF", "", "7"},
                   {"STATICBYREF", "", "2"},
                   {"STATICBYREF", "", "4"},
                   {"MEMVARBYREF", "", "11"},
                   {"MORETHANPARAMS", "", "3"},
                   {"INSIDEBLOCK", "", "2"},
                   {"PARAMKEPTBYBLOCK", "", "\"66\""},
                   {"DOWITHVARIABLES", "", "\"11,15\""},  // DO ... WITH passes variables by reference
                   {"STATICBYREF", "", "16"},              // DO ... WITH s_nHits added 10
                   {"DOWITHEXPRESSIONS", "", "11"},        // an expression by value, @x by reference
               });
}

// DO ... WITH passes a bare variable by reference; anything else, a parenthesised variable
// among them, is an expression and goes by value. An array goes as the same array either way.
TEST(ModuleReferences, DoWithPassesOnlyBareVariablesByReference) {
  ModulePtr m = LoadTestModule("references.prg");
  ASSERT_TRUE(m);
  RunCases(*m, {
                   {"DOWITHFORM", "\"x\"", "11"},
                   {"DOWITHFORM", "\"(x)\"", "1"},
                   {"DOWITHFORM", "\"( x )\"", "1"},
                   {"DOWITHFORM", "\"((x))\"", "1"},
                   {"DOWITHFORM", "\"x+0\"", "1"},
                   {"DOWITHFORM", "\"@x\"", "11"},
                   {"DOWITHFORM", "\"(x),x\"", "101"},
                   {"DOWITHFORM", "\"a[1]\"", "1"},
                   {"DOWITHFORM", "\"a[2][1]\"", "2"},
                   {"DOWITHFORM", "\"a\"", "3"},
                   {"DOWITHFORM", "\"(a)\"", "3"},
               });
  rdd::testing::TableDir dir;
  struct FieldCase {
    const char* form;
    const char* expected;
  };
  const FieldCase cases[] = {{"QTY", "2"}, {"FIELD->QTY", "2"}, {"(QTY)", "2"}};
  // A thread of its own, so its work areas start empty and end with it.
  std::thread t([&] {
    int n = 0;
    for (const FieldCase& c : cases) {
      std::string file = dir.MakeTen("field" + std::to_string(++n) + ".dbf");
      Value args[2] = {Value::String(file), Value::String(c.form)};
      EXPECT_EQ(AsExp(CallModuleFunction(*m, "DOWITHFIELD", args, 2)), c.expected) << c.form;
    }
  });
  t.join();
}

// A file of known bytes, opened read-only; the handle is what the module functions receive.
class FreadBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/rilo_fread_XXXXXX";
    fd_ = ::mkstemp(name);
    ASSERT_GE(fd_, 0);
    ::unlink(name);
    ASSERT_EQ(::write(fd_, "hello world", 11), 11);
    ::lseek(fd_, 0, SEEK_SET);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Run(const Module& m, const char* function) {
    ::lseek(fd_, 0, SEEK_SET);
    Value h = Value::Integer(fd_);
    return AsExp(CallModuleFunction(m, function, &h, 1));
  }
  off_t Position() const { return ::lseek(fd_, 0, SEEK_CUR); }
  int fd_ = -1;
};

TEST_F(FreadBuffer, FillsOnlyABufferPassedByReference) {
  ModulePtr m = LoadTestModule("references.prg");
  ASSERT_TRUE(m);
  const struct {
    const char* function;
    const char* result;
    off_t position;  // where the file stands afterwards
  } kCases[] = {
      {"READINTO", "\"5[hello   ]\"", 5},           // the count, the buffer keeps its length
      {"READBYVALUE", "\"0[        ]\"", 0},        // no reference: nothing read
      {"READWHOLEBUFFER", "\"3[hel]\"", 3},         // without a count: the buffer's length
      {"READPASTTHEBUFFER", "\"2[he]\"", 2},        // never more than the buffer holds
      {"READATTHEEND", "\"0[keep]\"", 11},          // nothing left: the buffer as it was
  };
  for (const auto& k : kCases) {
    EXPECT_EQ(Run(*m, k.function), k.result) << k.function;
    EXPECT_EQ(Position(), k.position) << k.function;
  }
}

// Records the module functions running when an error is raised, innermost first.
struct Seen {
  std::string stack;
};

ErrorReply RecordStack(Error&, void* context) {
  auto* seen = static_cast<Seen*>(context);
  for (const CallStackEntry* e = CurrentCallStack(); e != nullptr; e = e->outer)
    seen->stack += std::string(e->name) + "(" + std::to_string(e->line) + ") in " + e->module + ";";
  return ErrorReply{ErrorAction::kBreak, {}};
}

// The line of the first source line holding `text`.
uint32_t LineOf(const std::string& text) {
  const std::string source = ReadFile(ModuleDir() + "references.prg");
  const size_t at = source.find(text);
  EXPECT_NE(at, std::string::npos) << text;
  uint32_t line = 1;
  for (size_t i = 0; i < at && at != std::string::npos; ++i) line += source[i] == '\n';
  return line;
}

TEST(ModuleErrors, NameTheFunctionAndLineTheyAreRaisedAt) {
  ModulePtr m = LoadTestModule("references.prg");
  ASSERT_TRUE(m);
  const std::string in = " in references.prg;";
  const struct {
    const char* function;
    std::string stack;
  } kCases[] = {
      {"FAILSINLOOP", "FAILSINLOOP(" + std::to_string(LineOf("n := n + \"x\"")) + ")" + in},
      {"OUTER", "INNER(" + std::to_string(LineOf("RETURN x + 1")) + ")" + in + "OUTER(" +
                    std::to_string(LineOf("RETURN Inner( a )")) + ")" + in},
  };
  ThreadState& t = Thread();
  for (const auto& k : kCases) {
    Seen seen;
    const ErrorHandlerFn saved = t.error_handler;
    void* saved_context = t.error_context;
    t.error_handler = RecordStack;
    t.error_context = &seen;
    EXPECT_THROW(CallModuleFunction(*m, k.function, nullptr, 0), BreakSignal) << k.function;
    t.error_handler = saved;
    t.error_context = saved_context;
    EXPECT_EQ(seen.stack, k.stack) << k.function;
  }
  EXPECT_EQ(CurrentCallStack(), nullptr) << "the stack is empty again after the calls";
}

}  // namespace
}  // namespace rilo::runtime::testing

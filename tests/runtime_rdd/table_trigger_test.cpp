// Table triggers: the events a DBF work area reports to its trigger function, the operations a
// .F. answer cancels, values the function replaces, and the DBI_/RDDI_ trigger settings.
#include "runtime/rdd/table_trigger.h"

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/io/file.h"
#include "runtime/lang/error.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/db_functions.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/dbf/dbf_locks.h"
#include "runtime_rdd/rdd_test_support.h"

namespace rilo::runtime::rdd {
namespace {

using namespace testing;
using E = TriggerEvent;

// One call of the trigger function as it saw its arguments.
struct Call {
  int event = 0, area = 0, field = 0;
  std::string value;  // text of a string argument 4, "#n" for a number, "" otherwise
  bool operator==(const Call&) const = default;
};

// What the test trigger does: it records every call, answers .F. for one event, and replaces
// argument 4 of one event.
struct Script {
  std::vector<Call> calls;
  int refuse = 0;
  int replace = 0;
  Value replacement;
  bool read_own_field = false;  // GET: reads the field again through the area table
  std::function<void()> on_put;  // runs on every PUT
};
thread_local Script* t_script = nullptr;

Value TestTrigger(CallArgs args) {
  Script& s = *t_script;
  Call c{static_cast<int>(args[0].AsNumber()), static_cast<int>(args[1].AsNumber()),
         static_cast<int>(args[2].AsNumber()), {}};
  if (args[3].IsString()) c.value = std::string(args[3].Str());
  if (args[3].IsNumeric()) c.value = "#" + std::to_string(static_cast<int64_t>(args[3].AsNumber()));
  s.calls.push_back(c);
  if (c.event == static_cast<int>(E::kPut) && s.on_put) s.on_put();
  if (c.event == s.replace) args.data()[3] = s.replacement;
  if (s.read_own_field && c.event == static_cast<int>(E::kGet)) {
    Value again;
    AreaTable& t = AreaTable::ForThread();
    t.GetField(t.Current(), c.field, &again);
  }
  return Value::Logical(c.event != s.refuse);
}

// A trigger that fails: its BREAK must not leave the driver operation.
Value BreakingTrigger(CallArgs) { Break(Value::String("trigger failed")); }

// A refused function, which client text must not install as a trigger.
Value RefusedFn(CallArgs) { return Value::Logical(true); }

Value Eval(std::string_view text) { return MacroEval(text, CompileContext::kTrusted); }

class TableTriggerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FunctionTable::Global().Register("TEST_TRIGGER", &TestTrigger);
    FunctionTable::Global().Register("TEST_REFUSED_TRIGGER", &RefusedFn, kFnClientRefused);
    FunctionTable::Global().Register("TEST_BREAKING_TRIGGER", &BreakingTrigger);
    RegisterDbFunctions(FunctionTable::Global());
    lib::RegisterStandardFunctions(FunctionTable::Global());
  }
  // Runs body on a fresh thread (the trigger names and areas are per thread) with the script.
  template <class Fn>
  void OnThread(Fn body) {
    std::thread t([&] {
      t_script = &script_;
      body();
      (void)AreaTable::ForThread().CloseAll();
      t_script = nullptr;
    });
    t.join();
  }
  // Opens the ten-record table into slot 1 with the test trigger pending.
  WorkArea* UseTen(bool shared = true) {
    SetPendingTrigger("DBFNTX", "TEST_TRIGGER");
    UseAreaInfo ui;
    ui.driver = "DBFNTX";
    ui.open.file = file_;
    ui.open.shared = shared;
    auto n = UseArea(ui);
    EXPECT_TRUE(n.ok());
    return n.ok() ? AreaTable::ForThread().Get(*n) : nullptr;
  }
  std::vector<int> Events() const {
    std::vector<int> e;
    for (const Call& c : script_.calls) e.push_back(c.event);
    return e;
  }

  TableDir dir_;
  std::string file_ = dir_.MakeTen();
  Script script_;
};

int N(E e) { return static_cast<int>(e); }

TEST_F(TableTriggerTest, ReportsEachEventWithAreaFieldAndValue) {
  OnThread([&] {
    WorkArea* a = UseTen();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Trigger().Name(), "TEST_TRIGGER");
    ASSERT_TRUE(a->LockFile().ok());
    Value v;
    ASSERT_TRUE(a->GetValue(1, &v).ok());                          // GET QTY of record 1
    ASSERT_TRUE(a->PutValue(0, Value::String("new")).ok());        // PUT NAME
    ASSERT_TRUE(a->GoTo(2).ok());                                  // UPDATE on going cold
    ASSERT_TRUE(a->Delete().ok());
    ASSERT_TRUE(a->Recall().ok());
    ASSERT_TRUE(a->Append(false).ok());
    ASSERT_TRUE(AreaTable::ForThread().CloseArea(1).ok());         // UPDATE, PRECLOSE, POSTCLOSE
  });
  // The first calls in full; then the order of the events (Append and Close write the hot
  // record first, hence their UPDATE).
  ASSERT_GE(script_.calls.size(), 4u);
  EXPECT_EQ(script_.calls[0], (Call{N(E::kPreUse), 1, 0, file_}));
  EXPECT_EQ(script_.calls[1], (Call{N(E::kPostUse), 1, 0, ""}));
  EXPECT_EQ(script_.calls[2], (Call{N(E::kGet), 1, 2, "#1"}));
  EXPECT_EQ(script_.calls[3], (Call{N(E::kPut), 1, 1, "new"}));
  EXPECT_EQ(Events(), (std::vector<int>{N(E::kPreUse), N(E::kPostUse), N(E::kGet), N(E::kPut),
                                         N(E::kUpdate), N(E::kDelete), N(E::kRecall), N(E::kAppend),
                                         N(E::kUpdate), N(E::kPreClose), N(E::kUpdate),
                                         N(E::kPostClose)}));
}

TEST_F(TableTriggerTest, AFilledAppendPutsItsValuesOutsideTheHeaderLock) {
  // The trigger's own code may append to the table through another area: while it runs, the
  // header lock must be free. A handle of its own tries the lock byte without waiting.
  std::vector<bool> header_free;
  auto probe = io::OsFiles().Open(file_, io::OpenOptions{});
  ASSERT_TRUE(probe.ok());
  Value stored;
  OnThread([&] {
    WorkArea* a = UseTen();
    ASSERT_NE(a, nullptr);
    const dbf::DbfHeader& h = static_cast<dbf::DbfArea*>(a)->Header();
    const dbf::LockRange hl =
        dbf::HeaderLock(dbf::LockGeometry{LockScheme::kClipper, h.header_len, h.record_len, h.production});
    script_.on_put = [&] {
      const bool free = (*probe)->Lock(hl.off, hl.len, io::LockKind::kExclusive, false).ok();
      if (free) EXPECT_TRUE((*probe)->Unlock(hl.off, hl.len).ok());
      header_free.push_back(free);
    };
    ASSERT_TRUE(a->AppendFilled(false, [&] { EXPECT_TRUE(a->PutValue(0, Value::String("filled")).ok()); }).ok());
    EXPECT_EQ(a->RecNo(), 11u);
    ASSERT_TRUE(a->UnlockAll().ok());
    a->Trigger().Enable(false);
    ASSERT_TRUE(a->GoTo(11).ok());
    ASSERT_TRUE(a->GetValue(0, &stored).ok());
  });
  EXPECT_EQ(header_free, (std::vector<bool>{true}));
  EXPECT_EQ(stored.Str(), "filled    ");
}

TEST_F(TableTriggerTest, PackAndZapReportTheirEvents) {
  OnThread([&] {
    WorkArea* a = UseTen(false);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->Pack().ok());
    EXPECT_EQ(*a->RecCount(), 9u);  // record 4 was deleted
    ASSERT_TRUE(a->Zap().ok());
    EXPECT_EQ(*a->RecCount(), 0u);
  });
  const std::vector<int> e = Events();
  EXPECT_NE(std::find(e.begin(), e.end(), N(E::kPack)), e.end());
  EXPECT_NE(std::find(e.begin(), e.end(), N(E::kZap)), e.end());
}

// Each cancellable operation fails with a trigger-cancel status and leaves the table as it was.
TEST_F(TableTriggerTest, FalseCancelsTheOperationsThatCanBeRefused) {
  struct Case {
    E event;
    bool exclusive;
    // Runs the operation on record 1 (locked) and answers its status.
    DbStatus (*op)(WorkArea&);
    // Checks the table is unchanged.
    void (*unchanged)(WorkArea&);
  } cases[] = {
      {E::kAppend, false, [](WorkArea& a) { return a.Append(false); },
       [](WorkArea& a) { EXPECT_EQ(*a.RecCount(), 10u); }},
      {E::kDelete, false, [](WorkArea& a) { return a.Delete(); },
       [](WorkArea& a) { EXPECT_FALSE(*a.Deleted()); }},
      {E::kRecall, false,
       [](WorkArea& a) {
         EXPECT_TRUE(a.GoTo(4).ok());
         return a.Recall();
       },
       [](WorkArea& a) { EXPECT_TRUE(*a.Deleted()); }},
      {E::kPut, false, [](WorkArea& a) { return a.PutValue(1, Value::Integer(77)); },
       [](WorkArea& a) { EXPECT_EQ(Qty(a), 1); }},
      {E::kPack, true, [](WorkArea& a) { return a.Pack(); },
       [](WorkArea& a) { EXPECT_EQ(*a.RecCount(), 10u); }},
      {E::kZap, true, [](WorkArea& a) { return a.Zap(); },
       [](WorkArea& a) { EXPECT_EQ(*a.RecCount(), 10u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.event));
    script_ = Script{};
    script_.refuse = N(c.event);
    OnThread([&] {
      WorkArea* a = UseTen(!c.exclusive);
      ASSERT_NE(a, nullptr);
      ASSERT_TRUE(a->LockFile().ok());
      DbStatus st = c.op(*a);
      EXPECT_TRUE(IsTriggerCancel(st));
      ASSERT_TRUE(a->GoTo(a->RecNo()).ok());
      a->Trigger().Enable(false);
      c.unchanged(*a);
    });
  }
}

TEST_F(TableTriggerTest, FalseOnPreUseRefusesTheOpenAndGetRefusesTheRead) {
  script_.refuse = N(E::kPreUse);
  OnThread([&] {
    SetPendingTrigger("DBFNTX", "TEST_TRIGGER");
    UseAreaInfo ui;
    ui.driver = "DBFNTX";
    ui.open.file = file_;
    auto n = UseArea(ui);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(IsTriggerCancel(n.status()));
    EXPECT_EQ(n.status().gen_code(), kEgOpen);
    EXPECT_EQ(AreaTable::ForThread().CurrentArea(), nullptr);
  });
  EXPECT_EQ(Events(), std::vector<int>{N(E::kPreUse)});
  script_ = Script{};
  script_.refuse = N(E::kGet);
  OnThread([&] {
    WorkArea* a = UseTen();
    ASSERT_NE(a, nullptr);
    Value v;
    EXPECT_TRUE(IsTriggerCancel(a->GetValue(1, &v)));
  });
}

// UPDATE, POSTUSE, PRECLOSE and POSTCLOSE are reported, but .F. stops nothing.
TEST_F(TableTriggerTest, FalseDoesNotStopWhatCannotBeRefused) {
  for (E e : {E::kUpdate, E::kPostUse, E::kPreClose, E::kPostClose}) {
    SCOPED_TRACE(N(e));
    script_ = Script{};
    script_.refuse = N(e);
    OnThread([&] {
      WorkArea* a = UseTen();
      ASSERT_NE(a, nullptr);
      ASSERT_TRUE(a->LockRecord(1, false).ok());
      ASSERT_TRUE(a->PutValue(1, Value::Integer(55)).ok());
      ASSERT_TRUE(a->GoTo(1).ok());
      a->Trigger().Enable(false);
      EXPECT_EQ(Qty(*a), 55);
      a->Trigger().Enable(true);
      EXPECT_TRUE(AreaTable::ForThread().CloseArea(1).ok());
    });
    EXPECT_EQ(Events().back(), N(E::kPostClose));
  }
}

TEST_F(TableTriggerTest, TheFunctionReplacesTheFileTheValueStoredAndTheValueRead) {
  const std::string other = dir_.MakeTen("other.dbf");
  script_.replace = N(E::kPreUse);
  script_.replacement = Value::String(other);
  OnThread([&] {
    WorkArea* a = UseTen();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Info().file, other);
  });
  script_ = Script{};
  script_.replace = N(E::kPut);
  script_.replacement = Value::Integer(42);
  OnThread([&] {
    WorkArea* a = UseTen();
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->LockRecord(1, false).ok());
    ASSERT_TRUE(a->PutValue(1, Value::Integer(5)).ok());
    ASSERT_TRUE(a->GoTo(1).ok());
    EXPECT_EQ(Qty(*a), 42);
    script_.replace = N(E::kGet);
    script_.replacement = Value::Integer(-1);
    EXPECT_EQ(Qty(*a), -1);
  });
}

// A field read by the function itself during GET is not reported again (no endless recursion).
TEST_F(TableTriggerTest, EventsTheFunctionCausesAreNotReportedAgain) {
  script_.read_own_field = true;
  OnThread([&] {
    WorkArea* a = UseTen();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Qty(*a), 1);
  });
  const std::vector<int> e = Events();
  EXPECT_EQ(std::count(e.begin(), e.end(), N(E::kGet)), 1);
}

// A function that ends in a BREAK refuses what can be refused; nothing is thrown.
TEST_F(TableTriggerTest, BreakInTheFunctionStopsTheOperationWithoutUnwindingIt) {
  OnThread([&] {
    WorkArea* a = UseTen();
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->Trigger().Install("TEST_BREAKING_TRIGGER"));
    ASSERT_TRUE(a->LockFile().ok());
    DbStatus st;
    EXPECT_NO_THROW(st = a->Delete());
    EXPECT_TRUE(IsTriggerCancel(st));
    EXPECT_NO_THROW(st = a->GoTo(2));
    EXPECT_TRUE(st.ok());
    EXPECT_NO_THROW(st = AreaTable::ForThread().CloseArea(1));
    EXPECT_TRUE(st.ok());
  });
}

// DBINFO(DBI_TRIGGER) answers and changes the name and switches the events; RDDINFO sets the
// driver's default and pending triggers; a failed operation of DBDELETE() raises no error.
TEST_F(TableTriggerTest, InfoCodesAndSilentCancellation) {
  OnThread([&] {
    int errors = 0;
    Thread().error_context = &errors;
    Thread().error_handler = [](Error& e, void* ctx) {
      ADD_FAILURE() << "error " << e.gen_code << "/" << e.sub_code << " " << e.operation << " "
                    << e.description;
      ++*static_cast<int*>(ctx);
      return ErrorReply{ErrorAction::kDefault, Value()};
    };
    // No trigger: an empty name, and no events.
    EXPECT_TRUE(Eval("RDDINFO(40)").IsNil());
    Eval("DBUSEAREA(.T., 'DBFNTX', '" + file_ + "')");
    EXPECT_EQ(Eval("DBINFO(138)").Str(), "");
    EXPECT_EQ(Eval("DBINFO(138, 'TEST_TRIGGER')").Str(), "");
    EXPECT_EQ(Eval("DBINFO(138)").Str(), "TEST_TRIGGER");
    Eval("FIELDGET(1)");
    EXPECT_EQ(t_script->calls.size(), 1u);
    Eval("DBINFO(138, .F.)");
    Eval("FIELDGET(1)");
    EXPECT_EQ(t_script->calls.size(), 1u);
    Eval("DBINFO(138, .T.)");
    t_script->refuse = N(E::kDelete);
    Eval("RLOCK()");
    Eval("DBDELETE()");
    EXPECT_FALSE(Eval("DELETED()").AsLogical());
    EXPECT_EQ(errors, 0) << "a cancelled operation raises no error";
    // A refused function is never installed from an expression; "" removes the trigger.
    EXPECT_EQ(Eval("DBINFO(138, 'TEST_REFUSED_TRIGGER')").Str(), "TEST_TRIGGER");
    EXPECT_EQ(Eval("DBINFO(138)").Str(), "");
    Eval("DBCLOSEAREA()");
    // The pending trigger goes to the next open only; the driver's default to every open.
    EXPECT_TRUE(Eval("RDDINFO(40, 'TEST_TRIGGER', 'DBFNTX')").IsString());
    EXPECT_EQ(Eval("RDDINFO(40)").Str(), "TEST_TRIGGER");  // answered and forgotten
    Eval("RDDINFO(40, 'TEST_TRIGGER')");
    Eval("DBUSEAREA(.T., 'DBFNTX', '" + file_ + "', 'A1', .T.)");
    Eval("DBUSEAREA(.T., 'DBFNTX', '" + file_ + "', 'A2', .T.)");
    EXPECT_EQ(Eval("A1->(DBINFO(138))").Str(), "TEST_TRIGGER");
    EXPECT_EQ(Eval("A2->(DBINFO(138))").Str(), "");
    EXPECT_EQ(Eval("RDDINFO(19, 'TEST_TRIGGER')").Str(), "");
    Eval("DBUSEAREA(.T., 'DBFNTX', '" + file_ + "', 'A3', .T.)");
    EXPECT_EQ(Eval("A3->(DBINFO(138))").Str(), "TEST_TRIGGER");
    EXPECT_EQ(Eval("RDDINFO(19, '')").Str(), "TEST_TRIGGER");
    EXPECT_EQ(errors, 0);
    Thread().error_handler = nullptr;
  });
  EXPECT_EQ(FunctionTable::Global().Resolve("RDDINFO", CompileContext::kClient), nullptr);
}

}  // namespace
}  // namespace rilo::runtime::rdd

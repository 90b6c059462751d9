// The navigation transcripts of the established runtime replayed through this runtime, one per
// driver: every step is performed on a work area (the database functions for the xBase calls
// the runtime has, the work-area and order-information interface for the order calls; once more
// with the order calls made through the order functions) and the record number, Bof, Eof, Found
// and return value must match the recording.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "runtime/item/date_format.h"
#include "runtime/lang/error.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/db_functions.h"
#include "runtime/rdd/nsx/nsx_format.h"
#include "runtime/rdd/ntx/ntx_order.h"
#include "runtime/rdd/order_info.h"
#include "runtime_rdd/rdd_test_support.h"
#include "support/nav_transcript.h"

namespace rilo::runtime::rdd {
namespace {

using rilo::test::Json;
using rilo::test::Observed;

// Answering kBreak makes the runtime unwind the failing evaluation with a BreakSignal, which
// Perform catches, so one failing step does not end the replay.
ErrorReply BreakOnError(Error& e, void* ctx) {
  *static_cast<std::string*>(ctx) = "ERR " + std::to_string(e.gen_code) + "/" + std::to_string(e.sub_code);
  ErrorReply r;
  r.action = ErrorAction::kBreak;
  return r;
}

// A date from its DTOS text (blanks: the empty date).
Value DateValue(const std::string& s) {
  if (s.find_first_not_of(' ') == std::string::npos) return Value::Date(0);
  // Expects eight digits: "20240131" is cut into 2024, 01 and 31. Other text makes std::stoi
  // throw.
  return Value::Date(static_cast<int32_t>(
      item::JulianFromYmd(std::stoi(s.substr(0, 4)), std::stoi(s.substr(4, 2)), std::stoi(s.substr(6, 2)))));
}

// A transcript value as a runtime value (strings, numbers, logicals, NIL, {"date": DTOS}).
Value ToValue(const Json& j) {
  switch (j.kind) {
    case Json::Kind::kBool:
      return Value::Logical(j.b);
    case Json::Kind::kNumber:
      // JSON has one number type, so whole numbers become integers again: 3 gives Integer(3), 2.5
      // gives Double(2.5). Below 1e15 a double holds each whole number exactly and the cast cannot
      // overflow.
      return j.num == std::floor(j.num) && std::fabs(j.num) < 1e15 ? Value::Integer(static_cast<int64_t>(j.num))
                                                                  : Value::Double(j.num);
    case Json::Kind::kString:
      return Value::String(j.str);
    // An object is taken to be a date without looking at its other members.
    case Json::Kind::kObject:
      return DateValue(j["date"].str);
    default:
      return Value();
  }
}

// The type letter keeps values of different types apart that would read the same, such as the
// string "T" (C:T) and a true value (L:T). Integers and doubles share one form, so the storage
// type of a number does not count as a difference.
std::string ValueText(const Value& v) {
  if (v.IsNil()) return "U";
  if (v.IsLogical()) return v.AsLogical() ? "L:T" : "L:F";
  if (v.IsNumeric()) return rilo::test::NumberText(v.AsNumber());
  if (v.IsString()) return "C:" + std::string(v.Str());
  if (v.IsDate()) {
    // The empty date has no year, month or day to convert; its DTOS text is eight blanks.
    if (v.Julian() == 0) return "D:        ";
    const item::Ymd d = item::YmdFromJulian(v.Julian());
    char buf[16];
    std::snprintf(buf, sizeof buf, "D:%04d%02d%02d", d.year, d.month, d.day);
    return buf;
  }
  // Elements are rendered by the same rules, nested arrays included: { .T., NIL } gives
  // "A[L:T,U]".
  if (v.IsArray()) {
    std::string out = "A[";
    for (size_t i = 0; i < v.Array().size(); ++i) out += (i ? "," : "") + ValueText(v.Array()[i]);
    return out + "]";
  }
  return "?";
}

// Carries out transcript steps against the work areas of the calling thread. Perform wraps Run,
// which picks the action by the step's "op", and then reads the state of the area. The error
// handler and default driver must be set in that thread first.
class RuntimeReplayer {
 public:
  // by_functions: the order steps run their recorded calls (ORDSETFOCUS, ORDSCOPE, ORDDESCEND,
  // ORDSKIPUNIQUE, ORDKEYNO, ORDKEYCOUNT) instead of the work-area interface.
  RuntimeReplayer(std::string dir, std::string driver, std::string ext, bool by_functions)
      : dir_(std::move(dir)), driver_(std::move(driver)), ext_(std::move(ext)), by_functions_(by_functions) {}

  // Clearing error_ first keeps a failure of an earlier step from being reported again for this
  // one.
  Observed Perform(const Json& step) {
    Observed o;
    error_.clear();
    try {
      Value ret;
      o.has_ret = Run(step, &ret);
      if (o.has_ret) o.ret = ValueText(ret);
    } catch (const BreakSignal&) {
      o.has_ret = true;
      o.ret = error_.empty() ? "ERR" : error_;
    }
    // The area is looked up after the step, since the step may have opened a table, and it is read
    // after a failure too, because the position is compared in either case.
    if (WorkArea* a = Cur()) {
      o.recno = a->RecNo();
      o.bof = a->Bof();
      o.eof = a->Eof();
      o.found = a->Found();
    } else {
      o.recno = 0;
      o.bof = o.eof = true;
    }
    // A failed status from a step without a return value is put in its place, so that the
    // comparison sees it.
    if (!error_.empty() && !o.has_ret) {
      o.has_ret = true;
      o.ret = error_;
    }
    return o;
  }

 private:
  static WorkArea* Cur() { return AreaTable::ForThread().CurrentArea(); }
  static Value Eval(std::string_view text) { return MacroEval(text, CompileContext::kTrusted); }
  // A success does not clear an earlier failure, so a step made of several calls, such as append,
  // ends with the last failure among them.
  void Check(const DbStatus& st) {
    if (!st.ok()) error_ = "ERR " + std::to_string(st.gen_code()) + "/" + std::to_string(st.sub_code());
  }
  // Without nv the request only asks; with nv it also passes a new value. The answer is NIL when
  // no table is open.
  Value Info(int code, const Value* nv = nullptr) {
    Value r;
    if (WorkArea* a = Cur()) Check(OrderInfo(*a, 0, code, nv, &r));
    return r;
  }
  // Order 0 is the natural order, which has no tag and answers the empty string.
  std::string OrderName() {
    WorkArea* a = Cur();
    if (!a || a->CurrentOrder() == 0) return "";
    return a->OrderAt(a->CurrentOrder())->Desc().tag;
  }

  // Performs one step; true when it has a return value (in *ret).
  bool Run(const Json& s, Value* ret) {
    const std::string& op = s["op"].str;
    WorkArea* a = Cur();
    static const char* kOrderCalls[] = {"setorder", "getorder", "scope",      "scopeclear", "getscope",
                                        "setdescend", "getdescend", "skipunique", "keyno", "keycount"};
    // Each of these steps returns true, so the value of the recorded call is compared. Steps
    // outside the list, such as index and seek, go the same way in both kinds of replay.
    if (by_functions_) {
      for (const char* c : kOrderCalls) {
        if (op == c) {
          *ret = Eval(s["xbase"].str);
          return true;
        }
      }
    }
    if (op == "create") {
      CreateInfo ci;
      ci.file = dir_ + "/" + s["table"].str + ".dbf";
      for (const Json& f : s["fields"].arr)
        ci.fields.push_back({f["name"].str, f["type"].str[0], static_cast<uint16_t>(f["len"].Int()),
                             static_cast<uint8_t>(f["dec"].Int()), 0});
      Check(CreateTable(driver_, ci));
      return false;
    }
    if (op == "open") {
      // The arguments ask for the current area, shared and writable. The driver is left out, so
      // the open depends on the default driver that ReplayInThread sets.
      Eval("dbUseArea( .F.,, \"" + dir_ + "/" + s["table"].str + "\",, .T., .F. )");
      return false;
    }
    if (op == "append") {
      for (const Json& r : s["records"].arr) {
        Check(a->Append(true));
        const char* names[] = {"CODE", "QTY", "DAY", "FLAG"};
        for (uint16_t i = 0; i < 4; ++i) {
          // In append records DAY is bare DTOS text, not a {"date": ...} object, so ToValue would
          // turn it into a string.
          Value v = i == 2 ? DateValue(r["DAY"].str) : ToValue(r[names[i]]);
          Check(a->PutValue(static_cast<uint16_t>(a->FieldIndex(names[i])), v));
        }
        // The mark is set once the fields are filled, as the last change to the record.
        if (r["deleted"].b) Check(a->Delete());
      }
      return false;
    }
    if (op == "set") {
      Thread().sets.Set(kSetDeleted, ToValue(s["value"]));
      return false;
    }
    if (op == "index") {
      OrderCreateInfo ci;
      ci.bag_file = dir_ + "/" + s["bag"].str + ext_;
      ci.tag = s["tag"].str;
      ci.key_expr = s["key"].str;
      // A step without a condition may hold null here, and then the order is built without FOR.
      if (s["for"].IsString()) ci.for_expr = s["for"].str;
      ci.descending = s["descend"].b;
      ci.unique = s["unique"].b;
      ci.additive = s["additive"].b;
      Check(a->OrderCreate(ci));
      return false;
    }
    // The name is read before the focus moves, so setorder answers the order that was in control
    // until now, as ORDSETFOCUS does.
    if (op == "setorder" || op == "getorder") {
      *ret = Value::String(OrderName());
      if (op == "getorder") return true;
      const Json& want = s["order"];
      size_t n = 0;
      if (want.kind == Json::Kind::kNumber) {
        // A number outside the list selects the natural order: with 3 orders, both 4 and -1 become
        // 0.
        n = want.num >= 0 && static_cast<size_t>(want.num) <= a->OrderCount() ? static_cast<size_t>(want.num) : 0;
      } else {
        n = a->FindOrder(want.str);
      }
      Check(a->SetOrder(n));
      return true;
    }
    if (op == "seek") {
      Check(a->Seek(ToValue(s["key"]), s["soft"].b, s["last"].b));
      *ret = Value::Logical(a->Found());
      return true;
    }
    if (op == "scope" || op == "scopeclear") {
      const std::string& which = s["which"].str;
      // Clearing passes NIL. For a single side it goes through the same request as setting, so the
      // value alone tells the two apart.
      const Value v = op == "scope" ? ToValue(s["value"]) : Value();
      // Both sides have requests of their own, one to set and one to clear. Their answer is
      // dropped and the step returns NIL.
      if (which == "both") {
        Info(op == "scope" ? kDboiScopeSet : kDboiScopeClear, &v);
        *ret = Value();
      } else {
        *ret = Info(which == "top" ? kDboiScopeTop : kDboiScopeBottom, &v);
      }
      return true;
    }
    if (op == "getscope") {
      *ret = Info(s["which"].str == "top" ? kDboiScopeTop : kDboiScopeBottom);
      return true;
    }
    if (op == "setdescend") {
      // The request is the one getdescend uses; the value passed makes it a change instead of a
      // question.
      const Value v = ToValue(s["value"]);
      *ret = Info(kDboiIsDesc, &v);
      return true;
    }
    if (op == "getdescend") {
      *ret = Info(kDboiIsDesc);
      return true;
    }
    if (op == "skipunique") {
      const Value v = ToValue(s["n"]);
      *ret = Info(kDboiSkipUnique, &v);
      return true;
    }
    if (op == "keyno" || op == "keycount") {
      *ret = Info(op == "keyno" ? kDboiPosition : kDboiKeyCount);
      return true;
    }
    if (op == "filter") {
      // The filter needs the compiled block to test records and keeps the source text beside it.
      a->SetFilter({CompileBlock(s["expr"].str, CompileContext::kTrusted), s["expr"].str});
      return false;
    }
    if (op == "clearfilter") {
      a->ClearFilter();
      return false;
    }
    // The rest are the database functions as recorded.
    static const char* kWithResult[] = {"flock", "rlock", "unlockrec", "locklist", "deleted"};
    *ret = Eval(s["xbase"].str);
    // Only these calls have a result worth comparing; for the rest the value is dropped and just
    // the area's state counts.
    for (const char* r : kWithResult)
      if (op == r) return true;
    return false;
  }

  std::string dir_, driver_, ext_;
  bool by_functions_ = false;
  // Failure text of the current step, written by Check and used by Perform.
  std::string error_;
};

// Replays a transcript in a thread of its own, so that the settings and the work areas start
// fresh; answers the differing steps.
std::vector<std::string> ReplayInThread(const Json& transcript, bool by_functions = false) {
  // The format and function tables are shared by the whole process, so they are filled once,
  // however many replays run.
  static bool registered = [] {
    ntx::RegisterNtxFormat();
    cdx::RegisterCdxFormat();
    nsx::RegisterNsxFormat();
    RegisterDbFunctions(FunctionTable::Global());
    lib::RegisterStandardFunctions(FunctionTable::Global());
    return true;
  }();
  (void)registered;
  // Declared outside the thread so that the files outlast it.
  testing::TableDir dir;
  std::vector<std::string> diffs;
  std::thread t([&] {
    RuntimeReplayer replayer(dir.File(""), transcript["driver"].str, transcript["index_ext"].str, by_functions);
    std::string error;
    // These settings belong to the running thread, so they must be made inside it and before the
    // first step.
    Thread().error_handler = &BreakOnError;
    Thread().error_context = &error;
    SetDefaultDriver(transcript["driver"].str);
    Thread().sets.Set(kSetDateFormat, Value::String("YYYY.MM.DD"));
    // Two-digit years fall in 1950 to 2049: 50 is read as 1950 and 49 as 2049. Fixing this and the
    // date format keeps the replay free of the defaults.
    Thread().sets.Set(kSetEpoch, Value::Integer(1950));
    diffs = rilo::test::ReplayTranscript(transcript, [&](const Json& step) { return replayer.Perform(step); });
    (void)AreaTable::ForThread().CloseAll();
  });
  // The thread writes diffs by reference, so it may be read only from here on. The areas are
  // closed by then too, before dir goes out of scope.
  t.join();
  return diffs;
}

class NavigationTranscript : public ::testing::TestWithParam<const char*> {};

TEST_P(NavigationTranscript, EveryStepMatchesThroughTheRuntime) {
  const Json transcript = rilo::test::LoadJsonFile(rilo::test::TranscriptPath(GetParam()));
  // An absent or shortened transcript would yield few or no differences and pass, so the exact
  // number of steps is required first.
  ASSERT_EQ(transcript["steps"].size(), 535u) << "transcript missing: " << rilo::test::TranscriptPath(GetParam());
  const auto diffs = ReplayInThread(transcript);
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " steps differ:\n" << rilo::test::JoinLines(diffs);
}

// Step kinds the transcripts do not hold, against the drivers' rules.
TEST_P(NavigationTranscript, RuleStepsMatchThroughTheRuntime) {
  const Json steps = rilo::test::RuleSteps(GetParam());
  // A lower bound is enough to show that rule steps exist for this driver, and it leaves room to
  // add more.
  ASSERT_GT(steps["steps"].size(), 80u);
  const auto diffs = ReplayInThread(steps);
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " steps differ:\n" << rilo::test::JoinLines(diffs);
}

// The same steps with the order calls made through the runtime's order functions, which ask the
// same order information as the order requests.
TEST_P(NavigationTranscript, EveryStepMatchesThroughTheOrderFunctions) {
  const Json transcript = rilo::test::LoadJsonFile(rilo::test::TranscriptPath(GetParam()));
  ASSERT_EQ(transcript["steps"].size(), 535u) << "transcript missing: " << rilo::test::TranscriptPath(GetParam());
  auto diffs = ReplayInThread(transcript, true);
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " steps differ:\n" << rilo::test::JoinLines(diffs);
  // This replay has a new thread and directory, so nothing from the transcript run carries over
  // into it.
  diffs = ReplayInThread(rilo::test::RuleSteps(GetParam()), true);
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " rule steps differ:\n" << rilo::test::JoinLines(diffs);
}

// The driver name selects both the transcript file and the set of rule steps.
INSTANTIATE_TEST_SUITE_P(Drivers, NavigationTranscript, ::testing::Values("DBFCDX", "DBFNTX", "DBFNSX"));

}  // namespace
}  // namespace rilo::runtime::rdd

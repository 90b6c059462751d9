// MIXKEY, RILO_FTS, RILO_DBLOCATE and RILO_DBCONTINUE (data_functions.h).
#include <algorithm>
#include <string>
#include <string_view>

#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/locate.h"
#include "server/core/user_stru.h"
#include "server/functions/data_functions.h"
#include "server/functions/data_functions_steps.h"
#include "server/tables/eval/expressions.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
using runtime::CallArgs;
using runtime::Value;

namespace {

constexpr int kMixMax = 16;

// Anything but a number counts as 0, a negative number becomes 0 and one above 16 becomes 16, so
// the lengths built from it stay small.
int Count(const Value& v) {
  if (!v.IsNumeric()) return 0;
  return std::clamp(static_cast<int>(v.AsNumber()), 0, kMixMax);
}

// Builds a key of len characters: the digits of the text, wherever they stand, right-aligned in
// the first places, then the other characters in their order. With 5 and 10, "AB-0123" gives two
// blanks, "123", "AB-" and two more blanks. Blanks in the text are dropped.
Value MixKey(CallArgs args) {
  const int digits = Count(args[1]), len = Count(args[2]);
  const std::string_view text = args[0].IsString() ? args[0].Str() : std::string_view();
  std::string nums, others;
  for (char c : text) {
    if (c == ' ') continue;
    if (c >= '1' && c <= '9') {
      if (static_cast<int>(nums.size()) < digits) nums.push_back(c);
    } else if (c == '0') {
      // A zero counts only behind another digit, so "007" leaves "7" and "100" stays whole.
      if (!nums.empty() && static_cast<int>(nums.size()) < digits) nums.push_back(c);
    } else if (static_cast<int>(others.size()) < len) {
      others.push_back(c);
    }
  }
  // Sized by the larger of the two, so the digit part can be written in full even when len is
  // smaller. The resize at the end then cuts from the right: 5 and 3 with "123" leave two blanks
  // and "1".
  std::string layout(static_cast<size_t>(std::max(digits, len)), ' ');
  if (digits > 0) {
    if (nums.empty()) nums = "0";
    layout.replace(static_cast<size_t>(digits) - nums.size(), nums.size(), nums);
  }
  for (size_t i = 0; i < others.size() && static_cast<int>(digits + i) < len; ++i)
    layout[static_cast<size_t>(digits) + i] = others[i];
  layout.resize(static_cast<size_t>(len));
  return Value::String(std::move(layout));
}

bool Contains(std::string_view hay, std::string_view needle, bool no_case) {
  if (needle.empty()) return true;
  if (!no_case) return hay.find(needle) != std::string_view::npos;
  // Both sides are copied and raised byte by byte; the record or memo text itself stays as it was.
  auto up = [](std::string_view s) {
    std::string u(s);
    for (char& c : u) c = static_cast<char>(runtime::UpperByte(static_cast<uint8_t>(c)));
    return u;
  };
  return up(hay).find(up(needle)) != std::string::npos;
}

bool MemoLike(const rdd::FieldSpec& f) {
  return f.type == 'M' || f.type == 'P' || f.type == 'W' || f.type == 'G' || (f.type == 'V' && f.len > 5);
}

// With a text as first argument it tells whether the current record holds it; without one it
// returns the record's bytes. The bytes are searched as one run, so a match may reach across two
// neighbouring fields. At the end of the table, or when the record cannot be read, the result is
// false or an empty string.
Value Fts(CallArgs args) {
  rdd::WorkArea* wa = rdd::AreaTable::ForThread().CurrentArea();
  const bool want_text = args[0].IsString();
  if (!wa || wa->Eof()) return want_text ? Value::Logical(false) : Value::String("");
  auto raw = wa->RecordBytes();
  if (!raw.ok()) return want_text ? Value::Logical(false) : Value::String("");
  const std::string_view record(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (!want_text) return Value::String(std::string(record));
  const bool no_case = args[1].IsLogical() && args[1].AsLogical();
  const bool no_memo = args[2].IsLogical() && args[2].AsLogical();
  if (Contains(record, args[0].Str(), no_case)) return Value::Logical(true);
  if (no_memo || wa->Info().memo_file.empty()) return Value::Logical(false);
  Value v;
  // Runs from the last field down to 0. The test comes before the decrement, so the unsigned
  // counter never indexes past field 0.
  for (uint16_t i = wa->FieldCount(); i-- > 0;) {
    if (!MemoLike(wa->Field(i))) continue;
    // A memo that cannot be read or is empty is passed over, and the search goes on with the next
    // field.
    if (!wa->GetValue(i, &v).ok() || !v.IsString() || v.Str().empty()) continue;
    if (Contains(v.Str(), args[0].Str(), no_case)) return Value::Logical(true);
  }
  return Value::Logical(false);
}

// A condition argument: a block, a text, or {block, text}.
Value ConditionOf(USERSTRU* user, const Value& arg) {
  if (arg.IsBlock()) return arg;
  if (arg.IsArray()) {
    // {block, text}: the block when there is one, else the text.
    for (const Value& e : arg.Array().items())
      if (e.IsBlock()) return e;
    for (const Value& e : arg.Array().items())
      if (e.IsString() && !e.Str().empty()) return rilo_CompileBlock(user, e.Str());
    return Value();
  }
  if (arg.IsString() && !arg.Str().empty()) return rilo_CompileBlock(user, arg.Str());
  // Neither a block nor a text: the empty Value stands for no condition.
  return Value();
}

Value DbLocate(CallArgs args) {
  rdd::WorkArea* wa = rdd::AreaTable::ForThread().CurrentArea();
  if (!wa) return Value::Integer(0);
  USERSTRU* user = rilo_GetUStru();
  // Set only as the last step inside the frame, so a failed search leaves 0, the same answer as
  // nothing found.
  uint32_t found = 0;
  (void)rilo_ErrorFrame(user, [&] {
    rdd::ScopeInfo s;
    s.for_block = ConditionOf(user, args[0]);
    s.while_block = ConditionOf(user, args[1]);
    if (args[2].IsNumeric()) s.next = static_cast<int64_t>(args[2].AsNumber());
    if (args[3].IsNumeric()) s.record = static_cast<uint32_t>(args[3].AsNumber());
    // A while condition turns rest on whatever args[4] says, as WHILE does in xBase commands.
    s.rest = (args[4].IsLogical() && args[4].AsLogical()) || s.while_block.IsBlock();
    s.ignore_filter = true;
    s.include_deleted = true;
    if (!rilo_DataStep(user, rdd::Locate(*wa, s))) return;
    if (wa->Found()) found = wa->RecNo();
  });
  return Value::Integer(found);
}

Value DbContinue(CallArgs) {
  rdd::WorkArea* wa = rdd::AreaTable::ForThread().CurrentArea();
  if (!wa) return Value::Integer(0);
  USERSTRU* user = rilo_GetUStru();
  uint32_t found = 0;
  (void)rilo_ErrorFrame(user, [&] {
    // No scope is given here: the search goes on with what the last locate left in the work area.
    if (!rilo_DataStep(user, rdd::Continue(*wa))) return;
    if (wa->Found()) found = wa->RecNo();
  });
  return Value::Integer(found);
}

}  // namespace

void rilo_RegisterSearchFunctions() {
  auto& table = runtime::FunctionTable::Global();
  table.Register("MIXKEY", MixKey);
  table.Register("RILO_FTS", Fts);
  table.Register("RILO_DBLOCATE", DbLocate);
  table.Register("RILO_DBCONTINUE", DbContinue);
}

}  // namespace rilo::server

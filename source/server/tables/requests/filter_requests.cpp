/*
 * Decides whether the server filters the connection's current area itself, and answers
 * accordingly. rilo_Filter passes the request to rilo_FilterRequest, which drops the previous
 * filter, may have rilo_FilterScan look over the expression, then compiles it and runs it once on
 * the current record before keeping it. The decision comes back as a FilterOutcome, with a runtime
 * error left in user->iHbError, so answers are sent from one switch. The scan works on the text
 * alone and learns types through its callback.
 */
#include "server/tables/requests/filter_requests.h"

#include "runtime/base/small_strings.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "server/core/net/answer.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/tables_config.h"
#include "server/tables/tables_log.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
using runtime::Value;

namespace {

// The second-channel code of a removed filter.
constexpr int kCodeFilterRemoved = 1021;
// Open parentheses the scanner follows.
constexpr int kMaxLevels = 4;

bool Letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool Digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool StartsNoCase(std::string_view s, std::string_view word) noexcept {
  return s.size() >= word.size() && base::EqualNoCase(s.substr(0, word.size()), word);
}

// Evaluates block once on wa's current record: true when it ran and yielded a logical value.
bool YieldsLogical(USERSTRU* user, rdd::WorkArea* wa, const Value& block) {
  bool logical = false;
  const bool ran = rilo_ErrorFrame(user, [&] {
    auto focus = rdd::FocusOn(*wa);
    logical = runtime::EvalReadBlock(block, nullptr, 0).IsLogical();
  });
  // A stored error counts as failure even when the frame reports that the block ran.
  return ran && user->iHbError == 0 && logical;
}

}  // namespace

// Walks the text once, skipping quoted strings and remembering where the current operand began.
// Operands go to type_of when an operator, a closing parenthesis or the end of the text delimits
// them.
bool rilo_FilterScan(std::string_view s, const std::function<char(std::string_view)>& type_of) {
  enum class State : uint8_t { kOutside, kQuote, kIdent, kNumber };
  struct Level {
    bool call;     // opened by a function call
    size_t start;  // plain: behind the "("; call: the function name
    size_t paren;  // the "(" itself
  };
  Level levels[kMaxLevels] = {};
  // Needs one entry more than levels: with four parentheses open, depth is 4 and a name can still
  // start there.
  size_t ident_start[kMaxLevels + 1] = {};  // per level, 0 = outside every parenthesis
  int depth = 0;
  State state = State::kOutside;
  char quote = 0;
  size_t segment = 0;  // start of the current operand segment
  bool op_seen = false;
  auto logical = [&](size_t from, size_t to) { return type_of(s.substr(from, to - from)) == 'L'; };

  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    switch (state) {
      case State::kQuote:
        if (c == quote) state = State::kOutside;
        ++i;
        continue;
      case State::kOutside:
        if (c == '"' || c == '\'') {
          quote = c;
          state = State::kQuote;
          ++i;
          continue;
        }
        if (Letter(c) || c == '_') {
          ident_start[depth] = i;
          state = State::kIdent;
          break;
        }
        if (Digit(c)) {
          state = State::kNumber;
          ++i;
          continue;
        }
        if (c == '(') {
          if (depth == kMaxLevels) return false;
          levels[depth++] = {false, i + 1, i};
          ++i;
          continue;
        }
        if (c == '>' && i > 0 && s[i - 1] == '-') return false;
        break;
      case State::kIdent:
        if (c == '(') {
          if (depth == kMaxLevels) return false;
          // The name was recorded at the outer depth, so depth may grow only after this entry is
          // filled.
          levels[depth] = {true, ident_start[depth], i};
          ++depth;
          state = State::kOutside;
          ++i;
          continue;
        }
        if (c == '-' && i + 1 < s.size() && s[i + 1] == '>') {
          // Only FIELD-> names this area; another alias names a work area the server cannot
          // follow for the client.
          if (i < 5 || ident_start[depth] != i - 5 || !StartsNoCase(s.substr(i - 5), "FIELD"))
            return false;
          i += 2;
          continue;
        }
        // A blank does not end a name, so "F (" still opens a call level that starts at F.
        if (Letter(c) || Digit(c) || c == '_' || c == ' ') {
          ++i;
          continue;
        }
        state = State::kOutside;
        break;
      case State::kNumber:
        // A point belongs to the number only before another digit: 1.5 is read whole, while in
        // 1.AND. the point is left for the operator test below.
        if (Digit(c) || (c == '.' && i + 1 < s.size() && Digit(s[i + 1]))) {
          ++i;
          continue;
        }
        state = State::kOutside;
        break;
    }
    // The common step.
    if (c == ')') {
      if (depth == 0) return false;
      const Level closed = levels[--depth];
      // Tests the last operand only if its operator stood inside this parenthesis. In "(A .AND.
      // B)" the segment starts at 8, behind start 1, so " B" is typed. In "A .AND. F(B)" it starts
      // at 7, before F at 8, so the operand stays open and " F(B)" is typed at the end.
      if (op_seen && segment > closed.start) {
        if (!logical(segment, i)) return false;
        segment = i + 1;
        op_seen = false;
      }
      ++i;
      continue;
    }
    if (c == '.') {
      const std::string_view rest = s.substr(i);
      const size_t op_len = StartsNoCase(rest, ".AND.") ? 5 : StartsNoCase(rest, ".OR.") ? 4 : 0;
      if (op_len) {
        bool test = true;
        size_t begin = segment;
        // A parenthesis opened since the segment began narrows the left operand to the text inside
        // it: in "(A .AND. B)" the piece is "A ", without the parenthesis.
        if (depth > 0 && levels[depth - 1].start > segment) {
          const Level& in = levels[depth - 1];
          begin = in.call ? in.paren + 1 : in.start;
        } else if (!op_seen) {
          test = false;
        }
        if (test) {
          if (begin < i && s[begin] == '(') ++begin;
          if (i > begin + 1 && !logical(begin, i)) return false;
        }
        i += op_len;
        segment = i;
        op_seen = true;
        state = State::kOutside;
        continue;
      }
    }
    ++i;
  }
  // Segment 0 means no operator was met, so there is no operand to test. A tail under four
  // characters passes untyped; in "A .AND. NAME" the tail " NAME" has five and is typed.
  if (segment != 0 && s.size() - segment >= 4 && !logical(segment, s.size())) return false;
  return true;
}

FilterOutcome rilo_FilterRequest(USERSTRU* user, AREASTRU* area, rdd::WorkArea* wa,
                                 std::string_view text) {
  // Two bytes are enough: "T;" leaves an empty expression, which removes the filter. A shorter
  // text returns before the old filter is touched.
  if (text.size() < 2) return FilterOutcome::kBadRequest;
  const bool forced = text[0] == 'T';
  const std::string_view expr = text.substr(2);
  const bool own = !rilo_AreaIsLent(area);

  // The old filter goes before the new expression is examined, so a client-side or refused outcome
  // also leaves the area without a kept filter.
  rilo_ReleaseFilter(area);
  if (own) wa->ClearFilter();
  if (expr.empty()) return FilterOutcome::kRemoved;

  const runtime::SetTable& sets = runtime::Thread().sets;
  if (!sets.optimize()) {
    if (!forced) return FilterOutcome::kClientSide;
  } else {
    const bool scanned = rilo_FilterScan(
        expr, [user](std::string_view piece) { return rilo_ExprType(user, piece); });
    // A failed scan stops only an unforced filter; a forced one goes on to be compiled and tried.
    if (!scanned && !forced) return FilterOutcome::kClientSide;
  }

  Value block;
  bool logical = false;
  if (rilo_ExprType(user, expr) == 'L') {
    (void)rilo_ErrorFrame(user, [&] {
      block = rilo_CompileBlock(user, expr);
      if (!block.IsBlock()) return;
      auto focus = rdd::FocusOn(*wa);
      // Only the type of the result matters here: a filter that is false for the current record is
      // still acceptable.
      logical = runtime::EvalReadBlock(block, nullptr, 0).IsLogical();
    });
  }
  if (block.IsBlock() && logical && user->iHbError == 0) {
    if (rilo_TablesDebugLevel() > 10) {
      rilo_TablesLog(user->iUserStru, "DEBUG rilo_Filter! [ ForceOpt(%d) ] accepted: %.*s",
                     forced ? 1 : 0, static_cast<int>(expr.size()), expr.data());
    }
    rilo_KeepFilter(area, block);
    if (own) {
      // The connection's own work area keeps the filter until it is replaced or dropped.
      if (YieldsLogical(user, wa, block)) {
        rdd::FilterInfo f;
        f.block = block;
        // The text is copied because expr is only a view into the request.
        f.text = std::string(expr);
        wa->SetFilter(std::move(f));
      } else {
        user->iHbError = 0;
        rilo_ReleaseFilter(area);
        wa->ClearFilter();
        rilo_TablesLog(user->iUserStru,
                       "ERROR rilo_SetFilter! now invalid filter for WA %s removed", area->szAlias);
      }
    }
    return FilterOutcome::kKept;
  }
  // An unforced expression that fails to compile or run is handed to the client, not reported as
  // an error.
  if (!forced) return FilterOutcome::kClientSide;
  if (rilo_TablesDebugLevel() > 1) {
    if (sets.force_opt()) {
      rilo_TablesLog(user->iUserStru,
                     "ERROR rilo_Filter! <%.*s>  syntax error:", static_cast<int>(text.size()),
                     text.data());
    } else {
      rilo_TablesLog(user->iUserStru, "ERROR rilo_Filter! <%.*s>  not optimized or syntax error:",
                     static_cast<int>(expr.size()), expr.data());
    }
  }
  return FilterOutcome::kRefused;
}

void rilo_Filter(USERSTRU* user, char* text) {
  std::string_view request = rilo_RequestText(user, text);
  // Falls back to the NUL-terminated text when no request text is found; the pointer test keeps a
  // null out of the string_view.
  if (request.empty() && text) request = text;
  rdd::WorkArea* wa = rdd::AreaTable::ForThread().CurrentArea();
  AREASTRU* area = user->pAStru;
  // This value stands when there is no area, or when a BREAK ends the call before it can assign an
  // outcome.
  FilterOutcome outcome = FilterOutcome::kRefused;
  if (wa && area) {
    // Every step guards its own runtime work; a stray BREAK still must not leave the handler.
    try {
      outcome = rilo_FilterRequest(user, area, wa, request);
    } catch (const runtime::BreakSignal& signal) {
      rilo_NoteBreak(user, signal);
    }
  }
  // Set before the early return below, since with bUdfRunning no answer is sent and this flag
  // still tells whether the request succeeded.
  user->bHandlerDone = outcome == FilterOutcome::kKept || outcome == FilterOutcome::kRemoved;
  if (user->bUdfRunning) return;
  switch (outcome) {
    case FilterOutcome::kRemoved:
      rilo_SendAnswer2(user, kAnsDone, 1, kCodeFilterRemoved);
      break;
    case FilterOutcome::kKept:
      rilo_SendAnswer(user, kAnsDone);
      break;
    case FilterOutcome::kClientSide:
      rilo_SendAnswer(user, "+---");
      break;
    case FilterOutcome::kRefused:
      if (user->iHbError) {
        rilo_SendError(user, kAnsNotNow);
      } else {
        rilo_SendAnswer(user, kAnsNotNow);
      }
      break;
    case FilterOutcome::kBadRequest:
      rilo_SendAnswer(user, kAnsBadParams);
      break;
  }
}

}  // namespace rilo::server

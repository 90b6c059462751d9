/*
 * Client settings end up in the SETs of the connection's own thread, either all at once from the
 * login (rilo_ApplyLoginSettings) or one by one from a "W" request (rilo_Set). Directories from
 * both ways go through rilo_SetDefault and rilo_SetPath, which normalise them, refuse parent steps
 * and map them under the data directory. Other SETs can be changed by a request only if they are
 * on the short lists of logical and numeric ones.
 */
#include "server/core/net/session_settings.h"

#include <charconv>
#include <cstring>
#include <string>

#include "runtime/cdp/codepage.h"
#include "runtime/lang/thread_state.h"
#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/helpers.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/core/net/session_requests.h"
#include "server/core/user_stru.h"

namespace rilo::server {
namespace {

using runtime::Value;
namespace set = runtime;

constexpr size_t kMaxDirText = 263;
constexpr size_t kMaxPathElements = 255;

// Stands in wherever a client's default directory is empty or refused, and ends every search path
// that is not empty.
std::string DataPath() {
  const std::string& p = rilo_Options().data_path;
  return p.empty() ? std::string("/") : p;
}

std::string SetText(int n) {
  Value v = runtime::Thread().sets.Get(n);
  return v.IsString() ? std::string(v.Str()) : std::string();
}

// Normalises one directory text of a client: at most 263 characters, no drive, "\" as "/", a
// run of leading separators reduced to one, one trailing separator dropped.
std::string NormaliseDir(std::string_view text) {
  // The cut comes first, so a drive counts towards the limit. "C:\data\" becomes "/data",
  // "\\srv\x" becomes "/srv/x", and a lone separator ends as an empty text.
  std::string s(text.substr(0, kMaxDirText));
  if (s.size() >= 2 && s[1] == ':') s.erase(0, 2);
  for (char& c : s)
    if (c == '\\') c = '/';
  size_t lead = 0;
  while (lead < s.size() && s[lead] == '/') ++lead;
  if (lead > 1) s.erase(0, lead - 1);
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The mapped form of a directory under the data directory; empty when refused.
std::string MapDir(const std::string& dir) {
  auto* map = rilo_AreaServiceHooks().make_server_path;
  // A missing hook counts as a refusal, like a result of 0 or less, so no unmapped directory gets
  // through.
  if (map == nullptr) return {};
  char out[1024];
  const int n = map(dir, out);
  return n > 0 ? std::string(out, size_t(n)) : std::string();
}

// A ".." component (separators "/" after normalising).
bool HasParentStep(std::string_view dir) {
  size_t pos = 0;
  // Whole components are compared: "a/../b" is refused and "a..b/c" passes. The text must be
  // normalised first, or ".." between backslashes would not be seen.
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string_view::npos) slash = dir.size();
    if (dir.substr(pos, slash - pos) == "..") return true;
    pos = slash + 1;
  }
  return false;
}

bool IsLogicalSet(int n) {
  switch (n) {
    case set::kSetExact:
    case set::kSetFixed:
    case set::kSetExclusive:
    case set::kSetSoftSeek:
    case set::kSetUnique:
    case set::kSetDeleted:
    case set::kSetOptimize:
    case set::kSetAutOpen:
    case set::kSetForceOpt:
      return true;
    default:
      return false;
  }
}

bool IsNumericSet(int n) {
  return n == set::kSetDecimals || n == set::kSetEpoch || n == set::kSetAutOrder ||
         n == set::kSetAutoShare;
}

void AnswerSet(USERSTRU* user, bool ok) {
  if (ok) {
    rilo_SendAnswer2(user, kAnsDone, 1, kCodeDelayed);
  } else {
    rilo_SendAnswer2(user, kAnsBadParams, 0, kCodeDelayed);
  }
}

// "++++" followed by the SET's previous value, shown relative to the data directory with ","
// between the elements.
std::string PreviousPathAnswer(int n) {
  std::string old = SetText(n);
  std::string shown;
  size_t pos = 0;
  while (pos <= old.size()) {
    size_t semi = old.find(';', pos);
    if (semi == std::string::npos) semi = old.size();
    std::string element = old.substr(pos, semi - pos);
    if (!element.empty()) {
      if (auto* strip = rilo_AreaServiceHooks().strip_data_path) {
        // The hook shortens the text in place, so it gets a copy with its own zero byte, which is
        // read back up to its new end.
        std::string buf = element;
        buf.push_back('\0');
        strip(buf.data());
        element = buf.c_str();
      }
      if (!shown.empty()) shown += ',';
      shown += element;
    }
    pos = semi + 1;
  }
  return std::string(kAnsDone) + shown;
}

}  // namespace

const char* rilo_RuntimeVersion() { return "RiloDBx runtime 3.0.0 (r1)"; }

const char* rilo_ThreadCodepageId() {
  const runtime::CodepageOps* ops = runtime::Thread().codepage;
  return ops && ops->id ? ops->id : "EN";
}

// The path and default directory are on neither list; they have their own request numbers, which
// lead through the directory checks.
bool rilo_SessionSetAllowed(int n) { return IsLogicalSet(n) || IsNumericSet(n); }

// A refused directory is not reported: the default then becomes the data directory.
void rilo_SetDefault(std::string_view text) {
  const std::string dir = NormaliseDir(text);
  std::string value = DataPath();
  if (!dir.empty() && dir != "/" && !HasParentStep(dir)) {
    std::string mapped = MapDir(dir);
    if (!mapped.empty()) value = mapped;
  }
  auto& sets = runtime::Thread().sets;
  sets.Set(set::kSetDefault, Value::String(value));
  // With a default elsewhere and no search path, the data directory becomes the path and so stays
  // searchable.
  if (SetText(set::kSetPath).empty() && rilo_CompareNoCase(value.c_str(), DataPath().c_str()) != 0)
    sets.Set(set::kSetPath, Value::String(DataPath()));
}

// An empty text clears the path. Otherwise the accepted elements keep their order and the data
// directory comes last: "a;../x;b" gives the mapped a, the mapped b and the data directory. If all
// are refused, it stands alone.
void rilo_SetPath(std::string_view text) {
  auto& sets = runtime::Thread().sets;
  if (text.empty()) {
    sets.Set(set::kSetPath, Value::String(""));
    return;
  }
  std::string path;
  size_t pos = 0, count = 0;
  while (pos < text.size() && count < kMaxPathElements) {
    size_t semi = text.find(';', pos);
    if (semi == std::string_view::npos) semi = text.size();
    const std::string dir = NormaliseDir(text.substr(pos, semi - pos));
    pos = semi + 1;
    // Counted before the checks, so refused and empty elements use up the limit too.
    ++count;
    if (dir.empty() || HasParentStep(dir)) continue;
    const std::string mapped = MapDir(dir);
    if (mapped.empty()) continue;
    path += mapped;
    path += ';';
  }
  path += DataPath();
  sets.Set(set::kSetPath, Value::String(path));
}

// The tail reads "date format;epoch;default;path": "DD.MM.YYYY;1950;/work;/a;/b" sets the epoch to
// 1950, the default to /work and the path to "/a;/b". The function returns at the first missing
// part and leaves the SETs behind it as they were.
void rilo_ApplyLoginSettings(USERSTRU* user, const char* codepage, const char* sets,
                             const char* tail) {
  auto& state = runtime::Thread();
  if (codepage && *codepage) {
    if (const auto* cp = runtime::cdp::FindCodepage(codepage)) {
      // The thread's codepage operations live as long as the connection thread.
      static thread_local runtime::CodepageOps ops;
      static thread_local std::string id;
      // Assigned before ops is built, because ops keeps a pointer into this string and an
      // assignment may move its text.
      id = std::string(cp->id);
      ops = runtime::CodepageOps{id.c_str(), cp->upper, cp->lower, cp->weight};
      state.codepage = &ops;
      user->cdpage = cp;
      if (rilo_LogAbove(10))
        rilo_WriteUserLog(user, -1, "DEBUG rilo_Intro() -- Client CP %s is set", codepage);
    } else {
      rilo_WriteUserLog(user, -1, "ERROR rilo_Intro() -- CP: %s not found", codepage);
    }
  }
  if (sets == nullptr || *sets == '\0') return;
  const std::string_view s(sets);
  // A position past the end of the text counts as off. "TFT2" turns soft seek on, deleted off and
  // automatic opening on, and gives the automatic order 2.
  auto flag = [&](size_t i) { return Value::Logical(i < s.size() && s[i] == 'T'); };
  state.sets.Set(set::kSetSoftSeek, flag(0));
  state.sets.Set(set::kSetDeleted, flag(1));
  state.sets.Set(set::kSetAutOpen, flag(2));
  int autorder = 0;
  if (s.size() > 3) std::from_chars(s.data() + 3, s.data() + s.size(), autorder);
  state.sets.Set(set::kSetAutOrder, Value::Integer(autorder));
  if (tail == nullptr || *tail == '\0') return;
  const std::string_view t(tail);
  const size_t s1 = t.find(';');
  if (s1 == std::string_view::npos) return;
  const std::string_view date_format = t.substr(0, s1);
  std::free(user->szDateFormat);
  user->szDateFormat = strndup(date_format.data(), date_format.size());
  state.sets.Set(set::kSetDateFormat, Value::String(date_format));
  const size_t s2 = t.find(';', s1 + 1);
  int epoch = 0;
  // The number ends at the next separator or at the end of the tail. An epoch of 0 is kept in the
  // record but leaves the SET alone.
  std::from_chars(t.data() + s1 + 1, t.data() + (s2 == std::string_view::npos ? t.size() : s2),
                  epoch);
  user->iEpoch = epoch;
  if (epoch) state.sets.Set(set::kSetEpoch, Value::Integer(epoch));
  if (s2 == std::string_view::npos || s2 + 1 >= t.size()) return;
  const size_t s3 = t.find(';', s2 + 1);
  // A default directory must be closed by a separator, even with no path behind it; without one
  // the text is not used and the data directory takes its place.
  if (s3 == std::string_view::npos) {
    state.sets.Set(set::kSetDefault, Value::String(DataPath()));
    rilo_WriteLog(-1, "ERROR rilo_Intro() check 'SET DEFAULT' / RILO client lib version");
    return;
  }
  const std::string_view dir = t.substr(s2 + 1, s3 - s2 - 1);
  if (dir.empty()) {
    state.sets.Set(set::kSetDefault, Value::String(DataPath()));
  } else {
    rilo_SetDefault(dir);
  }
  // The rest is the path with its own semicolons. It is set after the default, so it replaces a
  // path that rilo_SetDefault may just have filled in.
  const std::string_view path = t.substr(s3 + 1);
  if (!path.empty()) rilo_SetPath(path);
}

// The number selects the action: 2 is the skip buffer of an area, 3 and 4 are flags of the record,
// 1006 and 1007 are the path and the default directory, and other numbers above 1000 are a SET
// plus 1000, so 1009 changes SET 9.
void rilo_Set(USERSTRU* user, char* text) {
  char *f2 = nullptr, *f3 = nullptr;
  const int count = rilo_SplitRequest(text, {&f2, &f3, nullptr});
  int n = 0;
  const char* end = text + std::strlen(text);
  if (count < 1 || std::from_chars(text, end, n).ec != std::errc()) {
    AnswerSet(user, false);
    return;
  }
  auto& sets = runtime::Thread().sets;
  if (n == 2) {
    if (count < 3) {
      rilo_WriteUserLog(user, 0, "ERROR rilo_Set! set SkipBuffer failed");
    } else {
      uint32_t area = 0;
      int skip = 0;
      std::from_chars(f2, f2 + std::strlen(f2), area);
      std::from_chars(f3, f3 + std::strlen(f3), skip);
      auto* setter = rilo_AreaServiceHooks().set_skip_buffer;
      // The upper limit keeps the value within uint16_t, where 65536 would turn into 0. A failure
      // is only logged; the client gets the confirmation all the same.
      if (area == 0 || skip <= 0 || skip > 65535 || setter == nullptr ||
          !setter(user, area, uint16_t(skip)))
        rilo_WriteUserLog(user, -1, "ERROR rilo_Set! set SkipBuffer for area: %d to: %d failed",
                          int(area), skip);
    }
    AnswerSet(user, true);
    return;
  }
  if (n == 3 || n == 4) {
    // A first letter T switches the flag on and another value switches it off; without a value it
    // stays as it is.
    if (count >= 2) (n == 3 ? user->bSendKeyPos : user->bSendKeyCount) = f2[0] == 'T';
    AnswerSet(user, true);
    return;
  }
  if (n == 1006 || n == 1007) {
    const int which = n == 1006 ? set::kSetPath : set::kSetDefault;
    // Taken before the change, because the answer carries the previous value.
    const std::string answer = PreviousPathAnswer(which);
    std::string value = (count >= 2 && f2) ? f2 : "";
    // A semicolon would end the request field, so the client separates directories by commas, as
    // the answer does.
    for (char& c : value)
      if (c == ',') c = ';';
    if (n == 1007) {
      rilo_SetDefault(value);
    } else {
      rilo_SetPath(value);
    }
    rilo_SendAnswer(user, answer);
    if (rilo_LogAbove(9))
      rilo_WriteUserLog(user, -1, "DEBUG rilo_Set: %s: -> P: %s, D: %s )",
                        n == 1006 ? "Path" : "Default", SetText(set::kSetPath).c_str(),
                        SetText(set::kSetDefault).c_str());
    return;
  }
  if (n > 1000 && count >= 2) {
    const int number = n - 1000;
    Value v;
    if (f2[0] == 'T' || f2[0] == 'F') {
      v = Value::Logical(f2[0] == 'T');
    } else {
      int64_t num = 0;
      if (std::from_chars(f2, f2 + std::strlen(f2), num).ec == std::errc()) v = Value::Integer(num);
    }
    // The value's type has to fit the SET: "T" for a numeric SET is refused, and so is "1" for a
    // logical one.
    const bool typed =
        (IsLogicalSet(number) && v.IsLogical()) || (IsNumericSet(number) && v.IsNumeric());
    if (!rilo_SessionSetAllowed(number) || !typed) {
      AnswerSet(user, false);
      return;
    }
    sets.Set(number, v);
    if (rilo_LogAbove(9)) rilo_WriteUserLog(user, -1, "DEBUG rilo_Set: Set( %d, %s )", number, f2);
  }
  // Also reached by numbers without a meaning here and by a SET without a value, which are
  // confirmed and change nothing.
  AnswerSet(user, true);
}

}  // namespace rilo::server

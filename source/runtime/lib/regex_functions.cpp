// Regular expressions through PCRE2: HB_REGEXLIKE (whole text), HB_REGEXHAS (anywhere),
// HB_REGEXMATCH, HB_ATX (the matched text) and HB_REGEX (match and groups).
//
// Patterns may come from client text, so every match runs under a match and depth limit: a
// pattern that backtracks without end fails to match instead of holding the thread.  Compiled
// patterns are cached per thread (a small round-robin set), so a filter does not recompile its
// pattern for every record.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <string>

#include "runtime/lib/lib_support.h"
#include "runtime/lib/text_match.h"

namespace rilo::runtime::lib {

namespace {

constexpr uint32_t kMatchLimit = 1000000;
constexpr uint32_t kDepthLimit = 10000;
constexpr size_t kCacheSize = 8;

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* m) const { pcre2_match_context_free(m); }
};

struct CachedPattern {
  std::string pattern;
  uint32_t options = 0;
  std::unique_ptr<pcre2_code, CodeDeleter> code;
};

struct RegexCache {
  std::array<CachedPattern, kCacheSize> slots;
  size_t next = 0;
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> context;

  RegexCache() : context(pcre2_match_context_create(nullptr)) {
    if (context) {
      pcre2_set_match_limit(context.get(), kMatchLimit);
      pcre2_set_depth_limit(context.get(), kDepthLimit);
    }
  }

  // The compiled pattern, or null when it does not compile.
  pcre2_code* Get(std::string_view pattern, uint32_t options) {
    for (CachedPattern& s : slots) {
      if (s.code && s.options == options && s.pattern == pattern) return s.code.get();
    }
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options, &err, &offset, nullptr);
    if (code == nullptr) return nullptr;
    CachedPattern& s = slots[next];
    next = (next + 1) % kCacheSize;
    s.pattern.assign(pattern);
    s.options = options;
    s.code.reset(code);
    return code;
  }
};

RegexCache& Cache() {
  thread_local RegexCache cache;
  return cache;
}

uint32_t CompileOptions(const Value& case_sensitive, const Value& newline) {
  uint32_t o = 0;
  if (case_sensitive.IsLogical() && !case_sensitive.AsLogical()) o |= PCRE2_CASELESS;
  if (newline.IsLogical() && newline.AsLogical()) o |= PCRE2_MULTILINE;
  return o;
}

struct Match {
  bool found = false;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data;
};

// Runs `pattern` (argument 0) over `subject` from `start`; false in *compiled when the pattern
// is not valid.
Match RunMatch(const CallArgs& a, uint32_t compile_options, uint32_t match_options,
               std::string_view subject, size_t start, bool* compiled) {
  Match m;
  pcre2_code* code = Cache().Get(a[0].Str(), compile_options);
  *compiled = code != nullptr;
  if (!code) return m;
  m.data.reset(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!m.data) return m;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       match_options, m.data.get(), Cache().context.get());
  m.found = rc > 0;
  return m;
}

Value RegexTest(const CallArgs& a, bool whole) {
  if (!a[0].IsString() || !a[1].IsString()) return Value::Logical(false);
  bool compiled = false;
  uint32_t mo = whole ? (PCRE2_ANCHORED | PCRE2_ENDANCHORED) : 0;
  Match m = RunMatch(a, CompileOptions(a[2], a[3]), mo, a[1].Str(), 0, &compiled);
  if (!compiled) return ArgError(a, 3015);
  return Value::Logical(m.found);
}

Value FnRegexLike(CallArgs a) { return RegexTest(a, true); }
Value FnRegexHas(CallArgs a) { return RegexTest(a, false); }

// HB_ATX(cRegex, cText [, lCase [, nStart [, nLen]]]): the first matching text, or "".
Value FnAtx(CallArgs a) {
  if (!a[0].IsString() || !a[1].IsString()) return Value();
  std::string_view text = a[1].Str();
  int64_t start = a[3].IsNumeric() ? IntArg(a[3], 1) : 1;
  if (start < 1) start = 1;
  if (static_cast<uint64_t>(start) > text.size() + 1) return Value();
  if (a[4].IsNumeric()) {
    int64_t len = IntArg(a[4], 0);
    size_t avail = text.size() - static_cast<size_t>(start - 1);
    if (len >= 0 && static_cast<uint64_t>(len) < avail) {
      text = text.substr(0, static_cast<size_t>(start - 1) + static_cast<size_t>(len));
    }
  }
  bool compiled = false;
  Match m = RunMatch(a, CompileOptions(a[2], Value()), 0, text, static_cast<size_t>(start - 1),
                     &compiled);
  if (!compiled) return ArgError(a, 3015);
  if (!m.found) return Value();
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.data.get());
  return Value::String(text.substr(ov[0], ov[1] - ov[0]));
}

// HB_REGEX(cRegex, cText [, lCase [, lNewLine]]): {whole match, group 1, ...}, or {} when none.
Value FnRegex(CallArgs a) {
  Value out = Value::NewArray(0);
  if (!a[0].IsString() || !a[1].IsString()) return out;
  std::string_view text = a[1].Str();
  bool compiled = false;
  Match m = RunMatch(a, CompileOptions(a[2], a[3]), 0, text, 0, &compiled);
  if (!compiled) return ArgError(a, 3015);
  if (!m.found) return out;
  uint32_t pairs = pcre2_get_ovector_count(m.data.get());
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.data.get());
  for (uint32_t i = 0; i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      out.Array().Append(Value::String(""));
    } else {
      out.Array().Append(Value::String(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
    }
  }
  return out;
}

// HB_REGEXMATCH(cRegex, cText [, lCase]): a match anywhere (like HB_REGEXHAS).
Value FnRegexMatch(CallArgs a) { return RegexTest(a, false); }

constexpr FunctionDef kRegexFunctions[] = {
    {"HB_REGEXLIKE", FnRegexLike, 0},   {"HB_REGEXHAS", FnRegexHas, 0},
    {"HB_REGEXMATCH", FnRegexMatch, 0}, {"HB_ATX", FnAtx, 0},
    {"HB_REGEX", FnRegex, 0},
};

}  // namespace

std::optional<bool> RegexFound(std::string_view pattern, std::string_view text) {
  pcre2_code* code = Cache().Get(pattern, 0);
  if (!code) return std::nullopt;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) return false;
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                     Cache().context.get()) > 0;
}

void RegisterRegexFunctions(FunctionTable& table) { RegisterAll(table, kRegexFunctions); }

}  // namespace rilo::runtime::lib

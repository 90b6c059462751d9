// Pattern tests on plain text that the standard functions and the order skips share: the
// wildcard match of HB_WILDMATCH and the regular-expression search of HB_REGEXHAS (under the
// same match and depth limits, so a pattern from client text cannot hold the thread).
// Threads: the calling thread's pattern cache only.  Layer: runtime/lib.
#pragma once

#include <optional>
#include <string_view>

namespace rilo::runtime::lib {

// `*` matches any run, `?` one character.  Without `exact` the pattern needs to match only a
// prefix of the text; `fold` compares letters without regard to case.
bool WildMatch(std::string_view pattern, std::string_view text, bool exact, bool fold);

// Whether the pattern matches anywhere in the text (case-sensitive); nullopt when the pattern
// does not compile.
std::optional<bool> RegexFound(std::string_view pattern, std::string_view text);

}  // namespace rilo::runtime::lib

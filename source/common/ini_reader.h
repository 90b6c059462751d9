// Reader of the server's ini file: sections of "KEY=value" lines.
//
// Format facts: a line starting with "[" opens a section named by the text up to the first "]"
// (upper-cased, not trimmed); ";" starts a comment line; a line without "=" is ignored; a line
// ending in "&" continues on the next line (the texts are joined without anything between);
// keys are trimmed and upper-cased, values trimmed and stripped of one pair of enclosing double
// quotes. Key lines before any section belong to a section "MAIN". A section that occurs twice
// yields two entries. Lines end with LF, CR LF or nothing at the end of the file.
// Pure functions; safe from any thread.
#ifndef RILO_COMMON_INI_READER_H_
#define RILO_COMMON_INI_READER_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rilo::common {

struct IniSection {
  std::string name;                                       // upper case
  std::vector<std::pair<std::string, std::string>> keys;  // key (upper case), value
};
using IniSections = std::vector<IniSection>;

// Splits file content into lines as the ini reader sees them: each line keeps its LF; a last
// line without LF gets one; then a trailing LF (and a CR before it) is dropped from lines longer
// than two characters, so that a lone LF never reads as the end of the file.
std::vector<std::string> RDSTR(std::string_view content);

// Parses ini text (see the file comment).
IniSections ParseIni(std::string_view content);

// Reads and parses the file; nothing when it cannot be opened or is larger than 16 MiB.
std::optional<IniSections> RDINI(const std::string& file_name);

// ASCII trim of blanks and tabs at both ends.
std::string_view TrimBlanks(std::string_view s) noexcept;

}  // namespace rilo::common

#endif  // RILO_COMMON_INI_READER_H_

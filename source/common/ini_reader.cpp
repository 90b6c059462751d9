/*
 * Turns ini text into sections of key and value pairs. RDINI loads the file under a size limit and
 * passes the content to ParseIni, which takes its lines from RDSTR, joins continued ones and only
 * then decides what each line is. Keys go to the section opened last, so line order matters.
 */
#include "common/ini_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/base/small_strings.h"

namespace rilo::common {

namespace {

constexpr size_t kMaxIniSize = 16u << 20;

std::string Upper(std::string_view s) {
  std::string out(s);
  base::ToUpperAscii(out.data(), out.size());
  return out;
}

bool IsBlankOnly(std::string_view s) noexcept { return TrimBlanks(s).empty(); }

}  // namespace

std::string_view TrimBlanks(std::string_view s) noexcept {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

std::vector<std::string> RDSTR(std::string_view content) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t lf = content.find('\n', pos);
    std::string line;
    if (lf == std::string_view::npos) {
      line.assign(content.substr(pos));
      line.push_back('\n');
      pos = content.size();
    } else {
      line.assign(content.substr(pos, lf + 1 - pos));
      pos = lf + 1;
    }
    // A line "ab" with CR LF becomes "ab", while a lone line end stays for ParseIni to clear. With
    // at least three characters, there is still one to look at after the first pop.
    if (line.size() > 2) {
      auto is_end = [](char c) { return c == '\r' || c == '\n'; };
      if (is_end(line.back())) {
        line.pop_back();
        if (is_end(line.back())) line.pop_back();
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

IniSections ParseIni(std::string_view content) {
  IniSections sections;
  std::string pending;
  for (std::string& raw : RDSTR(content)) {
    std::string line = std::move(raw);
    // A lone line end (a blank line) carries no text.
    if (line == "\n" || line == "\r\n" || line == "\r") line.clear();
    // "A=1&" followed by "2" reads as "A=12", and a blank line ends the continuation.
    if (!line.empty() && line.back() == '&') {
      line.pop_back();
      pending += line;
      continue;
    }
    // Joining comes before the tests below, so a continuation that starts with "[" or ";" is read
    // as more of the text before it.
    if (!IsBlankOnly(pending)) line = pending + line;
    pending.clear();
    if (line.empty()) continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // Without "]" the name is empty: such a section is ignored by every reader, and the
      // keys below it do not leak into the section before.
      sections.push_back(IniSection{
          close == std::string::npos ? std::string() : Upper(line.substr(1, close - 1)), {}});
      continue;
    }
    if (line[0] == ';') continue;
    // The first "=" splits the line, so "A=b=c" gives key A and value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Upper(TrimBlanks(std::string_view(line).substr(0, eq)));
    std::string_view value = TrimBlanks(std::string_view(line).substr(eq + 1));
    // The size test keeps a lone quote from counting as both ends. Blanks inside the quotes
    // survive, since trimming came first.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (sections.empty()) sections.push_back(IniSection{"MAIN", {}});
    sections.back().keys.emplace_back(std::move(key), std::string(value));
  }
  return sections;
}

std::optional<IniSections> RDINI(const std::string& file_name) {
  int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) > kMaxIniSize) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
    // The file can grow after fstat, so the limit is checked again; the content passes it by at
    // most one buffer.
    if (content.size() > kMaxIniSize) break;
  }
  ::close(fd);
  return ParseIni(content);
}

}  // namespace rilo::common

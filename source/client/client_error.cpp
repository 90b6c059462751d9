/*
 * Builds the ClientError values that callers test and print. ParseErrorAnswer() looks up the code
 * at the front of a server answer, hands the text behind it to ReadRuntimeError(), and then joins
 * code, meaning, numbers, file and description into one message line. The other three functions
 * fill in a kind and a message for failures found on the client side. Nothing is shared between
 * calls except the constant code table.
 */
#include "client/client_error.h"

#include <charconv>

namespace rilo::client {
namespace {

struct CodeName {
  std::string_view text;
  ServerCode code;
  const char* meaning;
};

constexpr CodeName kCodes[] = {
    {"-001", ServerCode::kBadRequest, "request not understood"},
    {"-002", ServerCode::kBadParameters, "missing or wrong parameters"},
    {"-003", ServerCode::kFailed, "operation failed"},
    {"-004", ServerCode::kNotNow, "not possible now"},
    {"-011", ServerCode::kIndexNotMade, "index cannot be created"},
    {"-101", ServerCode::kDriverError, "database driver error"},
    {"-ACC", ServerCode::kAccessDenied, "access denied"},
    {"-LCK", ServerCode::kBackupLocked, "server locked for a backup"},
    {"-ERR", ServerCode::kNoThread, "server has no thread for the connection"},
};

// Reads a decimal number at the front of *s and moves past it; false when there is none.
bool TakeNumber(std::string_view* s, int* out) {
  // from_chars takes a minus sign but no leading blank or plus, and reports a number too big for
  // int as an error, so such text counts as no number.
  auto r = std::from_chars(s->data(), s->data() + s->size(), *out);
  if (r.ec != std::errc() || r.ptr == s->data()) return false;
  s->remove_prefix(size_t(r.ptr - s->data()));
  return true;
}

// ":generic-sub-os-flags" then a tab and a file, or "!" and a description, or nothing.
void ReadRuntimeError(std::string_view rest, ClientError* e) {
  if (rest.empty() || rest[0] != ':') {
    if (!rest.empty()) e->description = std::string(rest);
    return;
  }
  std::string_view s = rest.substr(1);
  int v[4] = {};
  // The four numbers are collected in v first, so a text that breaks off halfway leaves the
  // numeric fields at zero and has_runtime_error false. "21-1001-2-0" gives 21, 1001, 2 and 0; the
  // dash is required between numbers, not after the last.
  for (int i = 0; i < 4; ++i) {
    if (!TakeNumber(&s, &v[i])) {
      e->description = std::string(rest.substr(1));  // ":SRV_LOCKED" and the like
      return;
    }
    if (i < 3) {
      if (s.empty() || s[0] != '-') {
        e->description = std::string(rest.substr(1));
        return;
      }
      s.remove_prefix(1);
    }
  }
  e->has_runtime_error = true;
  e->generic_code = v[0];
  e->sub_code = v[1];
  e->os_code = v[2];
  e->flags = v[3];
  if (!s.empty() && s[0] == '\t') {
    s.remove_prefix(1);
    // A file name, possibly followed by words (" used by other").
    const size_t blank = s.find(' ');
    // Without a blank, substr() gets npos as its length and the whole rest is the file name.
    e->file = std::string(s.substr(0, blank));
    if (blank != std::string_view::npos) e->description = std::string(s.substr(blank + 1));
  } else if (!s.empty() && s[0] == '!') {
    e->description = std::string(s.substr(1));
  }
}

}  // namespace

ClientError ParseErrorAnswer(std::string_view answer) {
  if (answer.empty() || answer[0] != '-') return ProtocolError("not an error answer", answer);
  ClientError e;
  e.kind = ErrorKind::kServer;
  e.answer = std::string(answer);
  e.code = ServerCode::kOther;
  const char* meaning = "server error";
  std::string_view head = answer.substr(0, 4);
  for (const CodeName& c : kCodes) {
    if (head == c.text) {
      e.code = c.code;
      meaning = c.meaning;
      break;
    }
  }
  // Skipping head.size() rather than 4 keeps substr() in range for an answer shorter than four
  // characters, such as a lone "-".
  std::string_view rest = answer.substr(head.size());
  if (e.code == ServerCode::kOther) {
    // "-0201;": a transaction's refusal code in four digits.
    const size_t end = answer.find_first_of(":;\t", 1);
    rest = end == std::string_view::npos ? std::string_view() : answer.substr(end);
    if (!rest.empty() && rest[0] == ';') rest.remove_prefix(1);
  }
  ReadRuntimeError(rest, &e);
  // "-101:21-1001-2-0\tpeople.dbf" becomes "-101: database driver error (runtime error 21/1001,
  // system error 2): people.dbf". The search starts at 1, behind the dash; with no separator the
  // whole answer is used.
  e.message = std::string(answer.substr(0, answer.find_first_of(":;\t", 1))) + ": " + meaning;
  if (e.has_runtime_error) {
    e.message += " (runtime error " + std::to_string(e.generic_code) + "/" +
                 std::to_string(e.sub_code);
    if (e.os_code) e.message += ", system error " + std::to_string(e.os_code);
    e.message += ")";
  }
  if (!e.file.empty()) e.message += ": " + e.file;
  if (!e.description.empty()) e.message += (e.file.empty() ? ": " : " ") + e.description;
  return e;
}

ClientError TransportError(std::string_view what) {
  ClientError e;
  e.kind = ErrorKind::kTransport;
  e.message = std::string(what);
  return e;
}

ClientError ProtocolError(std::string_view what, std::string_view answer) {
  ClientError e;
  e.kind = ErrorKind::kProtocol;
  // Only the first 64 characters are kept, since an answer of unexpected form can be of any
  // length.
  e.answer = std::string(answer.substr(0, 64));
  e.message = std::string(what);
  return e;
}

ClientError UsageError(std::string_view what) {
  ClientError e;
  e.kind = ErrorKind::kUsage;
  e.message = std::string(what);
  return e;
}

}  // namespace rilo::client

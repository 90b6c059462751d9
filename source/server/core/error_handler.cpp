#include "server/core/error_handler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/item/num_format.h"
#include "runtime/lang/call_stack.h"
#include "runtime/lang/thread_state.h"
#include "server/core/logs.h"
#include "server/core/net/dispatcher.h"
#include "server/core/user_stru.h"

namespace rilo::server {
namespace {

using runtime::Error;
using runtime::ErrorAction;
using runtime::ErrorReply;
using runtime::Value;

// The text form of a value in an argument list.
std::string ValueText(const Value& v) {
  if (v.IsString()) return std::string(v.Str());
  if (v.IsLogical()) return v.AsLogical() ? ".T." : ".F.";
  if (v.IsInteger())
    return runtime::item::FormatStr(
        runtime::item::NumItem::Int(v.AsInteger(), v.width() ? v.width() : 10));
  if (v.IsDouble())
    return runtime::item::FormatStr(
        runtime::item::NumItem::Dbl(v.AsDoubleRaw(), v.width() ? v.width() : 10, v.decimals()));
  if (v.IsArray()) return "{ Array of " + std::to_string(v.Array().size()) + " }";
  return std::string(1, v.TypeLetter());
}

int RecoveryBits(const Error& e) {
  return (e.can_retry() ? 1 : 0) | (e.can_substitute() ? 2 : 0) | (e.can_default() ? 4 : 0);
}

// "Called from NAME(LINE) in MODULE" for each running module function, innermost first, one
// line each (ended by LF); "" outside module code. In answers the module is named by its file
// name only (the server's directories stay on the server).
std::string ModuleCallLines(bool file_names_only) {
  std::string out;
  for (const runtime::CallStackEntry* c = runtime::CurrentCallStack(); c != nullptr && out.size() < 2048;
       c = c->outer) {
    out += "Called from ";
    out += c->name;
    out += "(" + std::to_string(c->line) + ")";
    std::string_view module = c->module;
    if (file_names_only) {
      const size_t slash = module.find_last_of("/\\");
      if (slash != std::string_view::npos) module.remove_prefix(slash + 1);
    }
    if (!module.empty()) {
      out += " in ";
      out += module;
    }
    out += '\n';
  }
  return out;
}

}  // namespace

void ERRORSYS() { runtime::Thread().error_handler = DEFERROR; }

std::string ARGUMENTS(const Error& e) {
  std::string out;
  if (!e.args.IsArray()) return out;
  auto& items = e.args.Array();
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& v = items[i];
    char num[24];
    std::snprintf(num, sizeof num, "%2zu", i + 1);
    if (i) out += ",";
    out += " [";
    out += num;
    out += "] = Type: ";
    out += v.TypeLetter();
    if (!v.IsNil()) out += " Val: " + ValueText(v);
  }
  return out;
}

std::string RILO_ERRORMESSAGE(const Error& e) {
  std::string m = e.severity > runtime::kSevWarning ? "Error " : "Warning ";
  m += e.subsystem.empty() ? "???" : e.subsystem;
  m += "/" + std::to_string(e.sub_code);
  if (!e.description.empty()) m += "  " + e.description;
  if (!e.filename.empty()) {
    m += ": " + e.filename;
  } else if (!e.operation.empty()) {
    m += ": " + e.operation;
  }
  if (e.args.IsArray()) m += "\n Arguments: (" + ARGUMENTS(e) + ")";
  return m;
}

void rilo_StoreError(USERSTRU* user, int gen_code, int sub_code, int os_code, int flags,
                     bool names_file, std::string_view text) {
  std::string s = "    :" + std::to_string(gen_code) + "-" + std::to_string(sub_code) + "-" +
                  std::to_string(os_code) + "-" + std::to_string(flags);
  s += names_file ? '\t' : '!';
  if (names_file) {
    // Answers carry this text: a file is named relative to the data directory, never by the
    // server's own path.
    std::string file(text);
    if (auto* strip = rilo_AreaServiceHooks().strip_data_path) {
      strip(file.data());
      file.resize(std::strlen(file.c_str()));
    }
    s += file;
  } else {
    s += text;
  }
  char* stored = static_cast<char*>(std::malloc(s.size() + 1));
  if (stored == nullptr) throw std::bad_alloc();
  std::memcpy(stored, s.c_str(), s.size() + 1);
  std::free(user->szHbError);
  user->szHbError = stored;
  user->iHbError = os_code != 0 ? os_code : 1;
}

void rilo_NoteBreak(USERSTRU* user, const runtime::BreakSignal& signal) {
  if (!user || user->iHbError) return;
  const Error* e = signal.error();
  if (!e) return;  // a BREAK of server-side code carries no error to store
  const int bits =
      (e->can_retry() ? 1 : 0) | (e->can_substitute() ? 2 : 0) | (e->can_default() ? 4 : 0);
  const bool names_file = !e->filename.empty();
  rilo_StoreError(user, e->gen_code, e->sub_code, e->os_code, bits, names_file,
                  names_file ? e->filename : e->description + " " + e->operation);
}

void RILO_SETHRBERROR(int gen_code, int sub_code, int os_code, int flags, bool names_file,
                      std::string_view text) {
  USERSTRU* user = rilo_FindUserByThread(rilo_ThreadId());
  if (user == nullptr) return;
  rilo_StoreError(user, gen_code, sub_code, os_code, flags, names_file, text);
}

ErrorReply DEFERROR(Error& e, void*) {
  if (e.gen_code == runtime::kEgZeroDiv && e.can_substitute())
    return ErrorReply{ErrorAction::kSubstitute, Value::Integer(0)};
  if (e.gen_code == runtime::kEgLock && e.can_retry()) return ErrorReply{ErrorAction::kRetry, {}};
  if (((e.gen_code == runtime::kEgOpen && e.os_code == 32) ||
       e.gen_code == runtime::kEgAppendLock) &&
      e.can_default()) {
    runtime::Thread().neterr = true;
    return ErrorReply{ErrorAction::kDefault, {}};
  }
  const int bits = RecoveryBits(e);
  std::string line = RILO_ERRORMESSAGE(e);
  if (e.os_code != 0) line += " (DOS Error " + std::to_string(e.os_code) + ")";
  // An error of module code names where it was raised: the module's function and line, in the
  // log and after the text of the answer (an answer naming a file keeps only the file there).
  const std::string calls = ModuleCallLines(false);
  if (!calls.empty()) line += "\n" + calls.substr(0, calls.size() - 1);
  WUSLOG(line);
  const bool names_file = !e.filename.empty();
  std::string text = names_file ? e.filename : e.description + " " + e.operation;
  if (!names_file && !calls.empty()) {
    const std::string shown = ModuleCallLines(true);
    text += "\n" + shown.substr(0, shown.size() - 1);
  }
  RILO_SETHRBERROR(e.gen_code, e.sub_code, e.os_code, bits, names_file, text);
  throw runtime::BreakSignal(Value::FromObject(runtime::RefPtr<runtime::ObjectRep>::Share(&e)));
}

}  // namespace rilo::server

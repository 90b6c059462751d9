#include "server/core/net/dispatcher.h"

#include <array>
#include <charconv>
#include <string_view>

#include "runtime/lang/error.h"
#include "runtime/lang/interrupt.h"
#include "server/core/error_handler.h"
#include "server/core/net/answer.h"
#include "server/core/net/net_settings.h"
#include "server/core/options.h"
#include "server/core/net/session_requests.h"
#include "server/core/net/stop_request.h"
#include "server/core/user_stru.h"

namespace rilo::server {
namespace {

struct NamedSlot {
  char letter;
  const char* name;
};

// Command names by request byte; bytes without an entry have no name ("?").
constexpr NamedSlot kNames[] = {
    {'A', "admin"},      {'B', "create_index"}, {'C', "close"},        {'D', "drop"},
    {'E', "exists"},     {'F', "file"},         {'I', "open_index"},   {'J', "intro"},
    {'K', "udf_reload"}, {'L', "closeall"},     {'M', "management"},   {'N', "create"},
    {'O', "open"},       {'P', "ping"},         {'Q', "logout"},       {'R', "rename"},
    {'S', "sql"},        {'T', "transaction"},  {'U', "udf_function"}, {'V', "variable"},
    {'W', "set"},        {'X', "shutdown"},     {'Y', "rddinfo"},      {'Z', "togglezip"},
    {'a', "append"},     {'b', "dbinfo"},       {'c', "dborderinfo"},  {'d', "scope"},
    {'e', "seek"},       {'f', "flush"},        {'g', "goto"},         {'h', "group"},
    {'i', "setfilter"},  {'j', "sum"},          {'k', "unlock"},       {'l', "lock"},
    {'m', "memo"},       {'n', "udf_dbf"},      {'o', "order"},        {'p', "pack"},
    {'q', "sort"},       {'r', "islocked"},     {'s', "skip"},         {'t', "appendflush"},
    {'u', "update"},     {'v', "dbeval"},       {'w', "relation"},     {'x', "updateflush"},
    {'y', "reccount"},   {'z', "zap"},          {'{', "transition"},
};

constexpr std::array<const char*, kCmdSlots> BuildNames() {
  std::array<const char*, kCmdSlots> names{};
  for (const auto& n : kNames) names[size_t(n.letter - '@')] = n.name;
  return names;
}

constexpr bool LettersUnique() {
  for (size_t i = 0; i < std::size(kNames); ++i)
    for (size_t j = i + 1; j < std::size(kNames); ++j)
      if (kNames[i].letter == kNames[j].letter) return false;
  return true;
}
static_assert(LettersUnique(), "each request byte has one name");

constexpr std::array<const char*, kCmdSlots> s_CmdNames = BuildNames();
std::array<CmdHandler, kCmdSlots> s_CmdHandlers{};

// Requests that pass the gates before a login (and before a traffic key when one is required).
bool PassesGate(uint8_t b) { return b == 'J' || b == 'Z' || b == 'X' || b == 'K'; }

// Requests whose every form makes, removes or renames files: they need the data-write right
// (the others that change data test it themselves, for the forms that do).
bool ChangesFiles(uint8_t b) { return b == 'D' || b == 'N' || b == 'R'; }

// The request's outermost error frame: a runtime error that no frame of the handler caught (a
// key, a condition or a client expression failing deep in a driver operation) has been logged
// and stored by the thread's error handler; it is answered as a driver error with its text
// unless the handler answered already, and the connection goes on. Everything the request
// evaluates shares one time budget.
void RunHandler(CmdHandler handler, USERSTRU* user, char* text) {
  runtime::ScopedEvalDeadline budget(rilo_NetSettings().eval_budget_ms);
  try {
    handler(user, text);
  } catch (const runtime::BreakSignal& signal) {
    rilo_NoteBreak(user, signal);
    if (user->bAnswerSent || user->ulBytesSent != 0) return;
    if (user->iHbError) {
      rilo_SendError(user, kAnsDriverError);
    } else {
      rilo_SendAnswer(user, kAnsDriverError);
    }
  }
}

}  // namespace

AreaServiceHooks& rilo_AreaServiceHooks() {
  static AreaServiceHooks hooks;
  return hooks;
}

void rilo_SetCmdHandler(char letter, CmdHandler handler) {
  const int i = static_cast<unsigned char>(letter) - '@';
  if (i >= 0 && i < kCmdSlots) s_CmdHandlers[size_t(i)] = handler;
}

void rilo_InitCmdHandlers() {
  rilo_SetCmdHandler('J', rilo_Intro);
  rilo_SetCmdHandler('P', rilo_Ping);
  rilo_SetCmdHandler('Q', rilo_Logout);
  rilo_SetCmdHandler('W', rilo_Set);
  rilo_SetCmdHandler('X', rilo_Shutdown);
  rilo_SetCmdHandler('Z', rilo_ToggleZip);
}

const char* rilo_CmdName(uint8_t byte) {
  const int i = int(byte) - '@';
  if (i < 0 || i >= kCmdSlots || s_CmdNames[size_t(i)] == nullptr) return "?";
  return s_CmdNames[size_t(i)];
}

bool rilo_HasRight(const USERSTRU* user, int right) { return (user->uiAccess & right) != 0; }

bool rilo_MayWriteData(const USERSTRU* user) noexcept {
  return !rilo_Options().pass_for_data || rilo_HasRight(user, 4);
}

int rilo_ParseCommand(USERSTRU* user) {
  char* req = reinterpret_cast<char*>(user->pBuffer);
  const uint8_t b = uint8_t(req[0]);
  const int slot = int(b) - '@';
  if (slot < 0 || slot >= kCmdSlots || s_CmdHandlers[size_t(slot)] == nullptr) return 0;
  if (rilo_Options().pass_for_login && user->szExename[0] == '\0' && !PassesGate(b)) {
    rilo_SendAnswer(user, kAnsAccess);
    return 1;
  }
  if (ChangesFiles(b) && !rilo_MayWriteData(user)) {
    rilo_SendAnswer(user, kAnsAccess);
    return 1;
  }
  // The connection thread guarantees at least two bytes and a zero byte behind them.
  if (b <= 'Z') {
    RunHandler(s_CmdHandlers[size_t(slot)], user, req + 2);
  } else {
    const char* digits = req + 2;
    const char* end = req + user->ulRecvLen;
    uint32_t area_id = 0;
    auto [p, ec] = std::from_chars(digits, end, area_id);
    if (ec != std::errc() || area_id == 0 || p >= end || *p != ';') return 0;
    auto* select = rilo_AreaServiceHooks().select_area;
    if (select == nullptr || !select(user, area_id)) {
      user->bCloseConnection = 1;
      return 0;
    }
    RunHandler(s_CmdHandlers[size_t(slot)], user, const_cast<char*>(p) + 1);
    if (user->pAStru) {
      if (auto* detach = rilo_AreaServiceHooks().detach_current_area) detach(user);
    }
  }
  return (user->bAnswerSent || user->ulBytesSent) ? 1 : 0;
}

}  // namespace rilo::server

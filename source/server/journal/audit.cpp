/*
 * Formats the lines of the audit trail and hands each to the connection log writer, and switches
 * the trail on and off. A line function receives its parts as views, Cat joins them into one
 * string and Line writes it at once, so nothing is kept between calls except the switch. The line
 * functions do not test the switch themselves; their callers do. Switching on starts a fresh log
 * for the connection, and switching off sends that log back as the answer.
 */
#include "server/journal/audit.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/lang/thread_state.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/work_area.h"
#include "server/core/logs.h"
#include "server/core/net/answer.h"
#include "server/core/user_stru.h"
#include "server/journal/journal.h"

namespace rilo::server {

namespace {

// The switch publishes only itself: the lines it gates carry their own data (relaxed order).
std::atomic<bool> s_bAudit{false};

// Writes one line as it is: through the raw form, so long values are not cut at the formatted
// line's limit.
void Line(const USERSTRU* user, const std::string& text) {
  if (text.empty()) return;
  // With a length the log writer takes the text as it is (no format).
  rilo_WriteUserLog(user, static_cast<int>(text.size()), text.c_str());
}

// The parts are only viewed, so they must live until the call returns; temporaries written inside
// the braces do. The first pass adds up the sizes so that the text is allocated once.
std::string Cat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (std::string_view p : parts) out.append(p);
  return out;
}

std::string_view ProgramName(const USERSTRU* user) {
  return user->szExename[0] != '\0' ? std::string_view(user->szExename) : "?exe?";
}

// Requires a connection record, since its fields are read without a null test; only a null address
// is allowed and becomes empty text.
std::string Endpoint(const USERSTRU* user) {
  char port[16];
  std::snprintf(port, sizeof port, "%d", user->iPort);
  return Cat({user->szAddr ? user->szAddr : "", ":", port, " ", ProgramName(user)});
}

std::string RecordPrefix(std::string_view table, uint32_t recno) {
  char num[16];
  std::snprintf(num, sizeof num, "%lu", static_cast<unsigned long>(recno));
  return Cat({"AUDIT WA ", table, " RECNO ", num});
}

}  // namespace

bool rilo_AuditOn() noexcept { return s_bAudit.load(std::memory_order_relaxed); }

void rilo_SetAudit(bool on) noexcept { s_bAudit.store(on, std::memory_order_relaxed); }

void rilo_AuditSwitch(USERSTRU* user, bool on) {
  const int slot = user->iUserStru;
  // The switch changes under the journal's lock; the log work is done outside it (the text
  // logs take their own lock), so the flag is tested and flipped first and the trail follows.
  bool changed;
  {
    std::lock_guard<std::mutex> guard(rilo_ActionLock());
    changed = rilo_AuditOn() != on;
    if (changed && on) rilo_SetAudit(true);
  }
  auto answer = [&](std::string_view text) {
    if (!user->bUdfRunning) rilo_SendAnswer(user, text);
  };
  if (!changed) return answer(kAnsNotNow);
  if (on) {
    rilo_DeleteUserLog(slot);
    const runtime::ThreadState& t = runtime::Thread();
    char conn[16];
    // The log reader and this line count connections from 0, while rilo_DeleteUserLog takes the
    // slot itself: slot 5 is written as conn-ID 4.
    std::snprintf(conn, sizeof conn, "%d", slot - 1);
    const char* cp = t.codepage != nullptr && t.codepage->id ? t.codepage->id : "EN";
    Line(user, Cat({"AUDIT START  ", Endpoint(user), " CP: ", cp, "  DF: ", t.sets.date_format(),
                    "  conn-ID ", conn}));
    return answer(kAnsDone);
  }
  // The END line goes in before the log is read so that the answer contains it, and the log is
  // deleted only once its text is held in memory.
  Line(user, Cat({"AUDIT END    ", Endpoint(user)}));
  std::string log = rilo_ReadLog(slot - 1, 0);
  // rilo_ReadLog answers "+" and the text, or "-" when the log cannot be read.
  std::string_view trail = log.empty() ? std::string_view() : std::string_view(log).substr(1);
  rilo_DeleteUserLog(slot);
  {
    std::lock_guard<std::mutex> guard(rilo_ActionLock());
    rilo_SetAudit(false);
  }
  answer(trail);
}

void rilo_AuditCreateLine(const USERSTRU* user, std::string_view table,
                          std::string_view structure) {
  Line(user, Cat({"AUDIT CREATE ", table, " STRUCT ", structure}));
}

void rilo_AuditKeyLine(const USERSTRU* user, std::string_view table, std::string_view key) {
  Line(user, Cat({"AUDIT CREATE ", table, " KEY    ", key}));
}

// The words after AUDIT are padded with blanks so that the name starts at the same column, after
// 13 characters, in the CREATE, DROP, ZAP, PACK and TRANS lines.
void rilo_AuditDropLine(const USERSTRU* user, std::string_view name) {
  Line(user, Cat({"AUDIT DROP   ", name}));
}

void rilo_AuditZapLine(const USERSTRU* user, std::string_view table) {
  Line(user, Cat({"AUDIT ZAP    ", table}));
}

void rilo_AuditPackLine(const USERSTRU* user, std::string_view table) {
  Line(user, Cat({"AUDIT PACK   ", table}));
}

void rilo_AuditTransLine(const USERSTRU* user, std::string_view source, std::string_view target) {
  Line(user, Cat({"AUDIT TRANS  ", source, " INTO   ", target}));
}

void rilo_AuditFieldLine(const USERSTRU* user, std::string_view table, uint32_t recno,
                         std::string_view field_name, char type, std::string_view old_text,
                         std::string_view new_text) {
  // The converted texts are compared, so a change that the text form does not show leaves no line.
  if (old_text == new_text) return;
  std::string name(field_name);
  for (char& c : name) c = static_cast<char>(runtime::LowerByte(static_cast<uint8_t>(c)));
  // Pads short names only: "city" gets six blanks, while a name of 12 characters stays whole.
  if (name.size() < 10) name.resize(10, ' ');
  const char letter[2] = {type, '\0'};
  Line(user, Cat({RecordPrefix(table, recno), " FIELD ", name, " ", letter, "-VALUE '", old_text,
                  "' => '", new_text, "'"}));
}

void rilo_AuditRecordLine(const USERSTRU* user, std::string_view table, uint32_t recno,
                          std::string_view what) {
  Line(user, Cat({RecordPrefix(table, recno), " RECORD  ", what}));
}

std::string rilo_AuditStructText(runtime::rdd::WorkArea& wa) {
  std::string out = "{ ";
  const uint16_t n = wa.FieldCount();
  for (uint16_t i = 0; i < n; ++i) {
    const runtime::rdd::FieldSpec& f = wa.Field(i);
    // Holds only the type and the two numbers, at most 29 characters; the name is appended
    // separately, so its length cannot cut the text. Fields NAME (C, 10, 0) and AGE (N, 3, 0) give
    // "{ { NAME, C, 10, 0 }, { AGE, N, 3, 0 } }".
    char nums[48];
    std::snprintf(nums, sizeof nums, ", %c, %u, %u }", f.type, static_cast<unsigned>(f.len),
                  static_cast<unsigned>(f.dec));
    if (i > 0) out += ", ";
    out += "{ ";
    out += f.name;
    out += nums;
  }
  out += " }";
  return out;
}

std::string rilo_AuditValueText(const runtime::Value& v) { return runtime::lib::ValueToText(v); }

}  // namespace rilo::server

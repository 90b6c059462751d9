/*
 * Checks rights, splits the request into fields and routes the action letter to the journal
 * rollover or the audit switch.
 */
#include "server/journal/journal_requests.h"

#include <array>
#include <string_view>

#include "server/core/answer.h"
#include "server/core/dispatcher.h"
#include "server/core/helpers.h"
#include "server/core/options.h"
#include "server/core/user_stru.h"
#include "server/journal/audit.h"
#include "server/journal/journal.h"

namespace rilo::server {

void rilo_JournalAdmin(USERSTRU* user, char* text) {
  auto answer = [&](std::string_view a) {
    // While bUdfRunning is set, the requested action still runs but its answer is withheld.
    if (!user->bUdfRunning) rilo_SendAnswer(user, a);
  };
  if (rilo_PassOption(1) && !rilo_HasRight(user, 1)) return answer(kAnsAccess);
  std::string_view request = text != nullptr ? std::string_view(text) : std::string_view();
  std::array<std::string_view, 4> f{};
  const int n = SplitFields(request, f);
  if (n < 1) return answer(kAnsBadParams);
  if (f[0].substr(0, 6) != "action") return answer(kAnsFailed);
  const char letter = n >= 2 && !f[1].empty() ? f[1][0] : '\0';
  switch (letter) {
    case 'X':
      // With journalling off the rollover returns 1 without renaming anything, so the client still
      // gets kAnsDone.
      return answer(rilo_ActionRollover(user, true) == 1 ? kAnsDone : kAnsNotNow);
    case 'A':
      // Only the first byte counts: "True" switches on; "t", an empty or a missing value switches
      // off.
      return rilo_AuditSwitch(user, n >= 3 && !f[2].empty() && f[2][0] == 'T');
    default:
      return answer(kAnsNotNow);
  }
}

void rilo_InstallJournalRequests() { rilo_SetCmdHandler('A', &rilo_JournalAdmin); }

}  // namespace rilo::server

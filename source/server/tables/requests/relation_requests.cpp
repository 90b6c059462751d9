/*
 * Ties a child work area to the connection's current one, so that moving the parent positions the
 * child by a key expression. The request text is cut into its parts, the child is looked up in
 * this thread's area table, and the key is tried once before the relation is added and the
 * children are synced. A step that fails while setting clears the parent's relations. The handler
 * turns the outcome and the stored runtime error into one answer, and sends none while bUdfRunning
 * is set.
 */
#include "server/tables/requests/relation_requests.h"

#include <charconv>
#include <string>

#include "runtime/lang/eval.h"
#include "runtime/rdd/area_table.h"
#include "server/core/net/answer.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/tables_config.h"
#include "server/tables/tables_log.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
using runtime::Value;

namespace {

constexpr std::string_view kAnsRelationRefused = "-004:12-1006-0-0";

// The next ";"-ended field of text from *pos; false when no ";" ends it.
bool NextField(std::string_view text, size_t* pos, std::string_view* field) {
  const size_t end = text.find(';', *pos);
  if (end == std::string_view::npos) return false;
  *field = text.substr(*pos, end - *pos);
  *pos = end + 1;
  return true;
}

// The child's work-area number: a number above 0 as written, else the runtime's area of that
// alias in this thread; 0 when there is none.
uint16_t ChildNumber(std::string_view child) {
  uint32_t n = 0;
  // Reading stops at the first character that is not a digit, so "12" and "12X" both give area 12.
  // A number above kMaxAreas gives 0 and is not tried as an alias.
  auto [p, ec] = std::from_chars(child.data(), child.data() + child.size(), n);
  if (ec == std::errc() && n > 0) return n <= rdd::AreaTable::kMaxAreas ? uint16_t(n) : 0;
  if (child.empty()) return 0;
  return rdd::AreaTable::ForThread().FindAlias(child);
}

bool Debug() { return rilo_TablesDebugLevel() > 10; }

// Runs in two guarded steps, first the key alone and then the relation itself. Both refusals clear
// the parent's whole relation list, so relations set by earlier requests go too.
RelationOutcome SetRelation(USERSTRU* user, rdd::WorkArea* parent, rdd::WorkArea* child,
                            std::string_view expr) {
  Value block;
  // The block is evaluated once with the parent in focus, because its field names have to resolve
  // there. A key that cannot run is thus found before the parent's relations are touched.
  const bool compiled = rilo_ErrorFrame(user, [&] {
    block = rilo_CompileBlock(user, expr);
    auto focus = rdd::FocusOn(*parent);
    (void)runtime::EvalReadBlock(block, nullptr, 0);
  });
  if (!compiled || user->iHbError) {
    parent->ClearRelations();
    if (Debug()) rilo_TablesLog(user->iUserStru, "DEBUG rilo_Relation rejected!, CB not optimzed ");
    return RelationOutcome::kRefused;
  }
  // A child that is the parent, or that already leads back to it, would make the areas
  // position each other without end.
  const bool cycle = child == parent || rilo_RelationHasChild(child->Relations(), parent);
  bool set = false;
  if (!cycle) {
    rdd::RelationInfo r;
    r.child = child;
    r.key_block = std::move(block);
    r.key_text = std::string(expr);
    // Kept apart from ran because a sync can fail in two ways: by a raised runtime error, which
    // ends the frame, or by a returned status that is not ok.
    bool synced = false;
    const bool ran = rilo_ErrorFrame(user, [&] {
      parent->AddRelation(std::move(r));
      synced = parent->SyncChildren().ok();
    });
    set = ran && synced;
  }
  if (!set || user->iHbError) {
    parent->ClearRelations();
    if (Debug()) rilo_TablesLog(user->iUserStru, "DEBUG rilo_Relation rejected! at server");
    return RelationOutcome::kRefused;
  }
  return RelationOutcome::kDone;
}

}  // namespace

RelationOutcome rilo_RelationRequest(USERSTRU* user, std::string_view text) {
  AREASTRU* area = user->pAStru;
  if (!rilo_TablesConfig().own_areas || rilo_AreaIsLent(area) || text.size() < 2)
    return RelationOutcome::kDone;
  rdd::AreaTable& areas = rdd::AreaTable::ForThread();
  rdd::WorkArea* parent = areas.CurrentArea();
  if (text[1] == '2') {
    if (parent) {
      if (Debug() && area)
        rilo_TablesLog(user->iUserStru, "DEBUG rilo_Relation WA %s clear relation", area->szAlias);
      parent->ClearRelations();
    }
    return RelationOutcome::kDone;
  }
  if (text[1] != '1' || text.size() < 3) return RelationOutcome::kDone;
  // Position 3 skips the mode part: in "01;2;CODE;" text[1] is the mode, the child is "2" and the
  // key is "CODE".
  size_t pos = 3;
  std::string_view child_text, expr;
  if (!NextField(text, &pos, &child_text) || !NextField(text, &pos, &expr))
    return RelationOutcome::kDone;
  const uint16_t number = ChildNumber(child_text);
  if (number == 0 || expr.empty()) return RelationOutcome::kDone;
  if (Debug()) {
    AREASTRU* child_area = rilo_FindArea(user, number);
    rilo_TablesLog(user->iUserStru, "DEBUG rilo_Relation %s->(%.*s) into %s",
                   area ? area->szAlias : "?", static_cast<int>(expr.size()), expr.data(),
                   child_area ? child_area->szAlias : "?");
  }
  rdd::WorkArea* child = areas.Get(number);
  if (!parent || !child) return RelationOutcome::kDone;
  return SetRelation(user, parent, child, expr);
}

void rilo_Relation(USERSTRU* user, char* text) {
  std::string_view request = rilo_RequestText(user, text);
  // rilo_RequestText yields nothing for a pointer outside the receive buffer; such text is then
  // read up to its terminating zero.
  if (request.empty() && text) request = text;
  RelationOutcome outcome = RelationOutcome::kRefused;
  try {
    outcome = rilo_RelationRequest(user, request);
  } catch (const runtime::BreakSignal& signal) {
    rilo_NoteBreak(user, signal);
  }
  // Set before the return below, so that the outcome is still recorded when no answer is sent.
  user->bHandlerDone = outcome == RelationOutcome::kDone;
  if (user->bUdfRunning) return;
  if (outcome == RelationOutcome::kDone) {
    rilo_SendAnswer(user, kAnsDone);
  } else if (user->iHbError) {
    rilo_SendError(user, kAnsNotNow);
  } else {
    rilo_SendAnswer(user, kAnsRelationRefused);
  }
}

}  // namespace rilo::server

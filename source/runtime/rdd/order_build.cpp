/*
 * Turns the scope fields of an OrderCreateInfo into a list of record numbers by moving the area
 * itself. Without a scope the list is simply 1 to RecCount and the area stays where it is.
 * Otherwise one start position is chosen, and each visited record goes through the filter, WHILE,
 * EVAL and NEXT tests in that order.
 */
#include "runtime/rdd/order_build.h"

#include <algorithm>

#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/work_area.h"

namespace rilo::runtime::rdd {

namespace {

// Goes to the first record of the controlling order without the filter and
// SET DELETED deciding it (the walk applies them itself when asked to).
DbStatus TopInOrderUnfiltered(WorkArea& area) {
  // The destructor puts both settings back on every way out, also when GoTop fails. The filter is
  // copied here because ClearFilter then drops it from the area.
  struct Restore {
    WorkArea& area;
    bool had;
    FilterInfo filter;
    Value deleted;
    ~Restore() {
      if (had) area.SetFilter(std::move(filter));
      Thread().sets.Set(kSetDeleted, deleted);
    }
  } restore{area, area.Filter() != nullptr, area.Filter() ? *area.Filter() : FilterInfo{},
            Thread().sets.Set(kSetDeleted, Value::Logical(false))};
  area.ClearFilter();
  return area.GoTop();
}

// NIL or a number counts as false, so a WHILE block answering one ends the walk.
bool IsTrue(const Value& v) { return v.IsLogical() && v.AsLogical(); }

}  // namespace

bool HasBuildScope(const OrderCreateInfo& info) {
  return !info.while_block.IsNil() || info.start_recno != 0 || info.record != 0 || info.next != 0 ||
         info.rest || info.use_current || info.use_filter || !info.eval_block.IsNil();
}

DbStatus CollectBuildRecords(WorkArea& area, const OrderCreateInfo& info, uint32_t current,
                             std::vector<uint32_t>* out) {
  out->clear();
  auto count = area.RecCount();
  if (!count.ok()) return count.take_status();
  if (!HasBuildScope(info)) {
    out->reserve(*count);
    for (uint32_t r = 1; r <= *count; ++r) out->push_back(r);
    return {};
  }
  const bool in_order = info.use_current && area.CurrentOrder() != 0;
  const bool has_while = info.while_block.IsBlock();
  uint32_t start = 0;
  // The first match wins: start_recno 3 with next 5 starts at 3, not at the current record.
  if (info.record != 0) {
    start = info.record;
  } else if (info.start_recno != 0) {
    start = info.start_recno;
  } else if (info.rest || has_while || info.next != 0) {
    start = current;
  }
  if (start != 0) {
    // Starting past the last record, say 12 of 10, is an empty build and not an error.
    if (start > *count) return {};
    RILO_DB_RETURN_IF_ERROR(area.GoTo(start));
  } else if (in_order) {
    RILO_DB_RETURN_IF_ERROR(TopInOrderUnfiltered(area));
  } else {
    RILO_DB_RETURN_IF_ERROR(area.GoTo(1));
  }
  const uint32_t step = std::max<uint32_t>(1, info.eval_step);
  int64_t walked = 0;
  while (!area.Eof()) {
    bool take = true;
    if (info.use_filter) {
      auto vis = area.Visible();
      if (!vis.ok()) return vis.take_status();
      take = *vis;
    }
    // A hidden record skips the WHILE test too, so it cannot end the walk.
    if (take) {
      if (has_while) {
        auto focus = FocusOn(area);
        ReadOnlyEvalScope read;
        if (!IsTrue(EvalBlock(info.while_block, nullptr, 0))) break;
      }
      out->push_back(area.RecNo());
      ++walked;
      if (info.eval_block.IsBlock() && walked % step == 0) {
        auto focus = FocusOn(area);
        Value r = EvalBlock(info.eval_block, nullptr, 0);
        if (r.IsLogical() && !r.AsLogical()) break;
      }
      if (info.next != 0 && walked >= info.next) break;
    }
    // Outside the take branch, so a single record that the filter hides also stops here, leaving
    // the list empty.
    if (info.record != 0) break;
    if (in_order) {
      RILO_DB_RETURN_IF_ERROR(area.SkipRaw(1));
    } else {
      RILO_DB_RETURN_IF_ERROR(area.GoTo(area.RecNo() + 1));
    }
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first.
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return {};
}

}  // namespace rilo::runtime::rdd

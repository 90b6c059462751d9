/*
 * Finds the first record of a scope by stopping the walk at its first hit. Locate stores the scope
 * on the area so that Continue can resume it from the neighbouring record.
 */
#include "runtime/rdd/locate.h"

#include <memory>

namespace rilo::runtime::rdd {

namespace {

DbStatus Search(WorkArea& area, const ScopeInfo& scope) {
  bool found = false;
  DbStatus st = WalkScope(area, scope, [&]() -> Result<bool> {
    found = true;
    return false;
  });
  area.SetFound(found);
  return st;
}

}  // namespace

DbStatus Locate(WorkArea& area, const ScopeInfo& scope) {
  area.SetLocateScope(std::make_shared<const ScopeInfo>(scope));
  return Search(area, scope);
}

DbStatus Continue(WorkArea& area) {
  const std::shared_ptr<const ScopeInfo> kept = area.LocateScope();
  if (!kept || area.Eof()) {
    area.SetFound(false);
    return DbStatus::Ok();
  }
  ScopeInfo scope = *kept;
  // The count and single-record limits are dropped for a resumed search, which runs on from the
  // current position.
  scope.next = 0;
  scope.record = 0;
  scope.rest = true;
  RILO_DB_RETURN_IF_ERROR(area.Skip(scope.backward ? -1 : 1));
  if (scope.backward && area.Bof()) {
    area.SetFound(false);
    return DbStatus::Ok();
  }
  return Search(area, scope);
}

}  // namespace rilo::runtime::rdd

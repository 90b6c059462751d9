/*
 * Folds a journal, record by record, into one small state per table and answers from it whether a
 * copy's record count fits the journal's start. Note has to see the records in order before Past
 * is asked. Once a table is settled, later records no longer change its state.
 */
#include "server/functions/replay_pack_check.h"

#include "server/tables/records/field_values.h"

namespace rilo::server {

ReplayPackCheck::Table& ReplayPackCheck::Of(std::string_view name) {
  auto it = tables_.find(name);
  if (it == tables_.end()) it = tables_.emplace(std::string(name), Table{}).first;
  return it->second;
}

void ReplayPackCheck::Note(const ACTIONSTRU& r) {
  // A copy's target changes by the copy: no append of it tells its start any more.
  if (!r.szSecondTable.empty()) Of(r.szSecondTable).settled = true;
  if (r.szTable.empty()) return;
  Table& t = Of(r.szTable);
  if (t.settled) return;
  switch (r.cAction) {
    case kActAppend:
      if (t.first_append == 0) {
        size_t pos = 0;
        t.first_append = rilo_ReadDecimal(
            std::string_view(reinterpret_cast<const char*>(r.data.data()), r.data.size()), &pos);
      }
      break;
    case kActPack:
      t.packed = true;
      t.settled = true;
      break;
    case kActZap:
    case kActCreate:
    case kActDrop:
    case kActImage:
      t.settled = true;
      break;
    default:
      break;
  }
}

uint32_t ReplayPackCheck::FirstAppendBeforePack(std::string_view table) const {
  auto it = tables_.find(table);
  return it != tables_.end() && it->second.packed ? it->second.first_append : 0;
}

bool ReplayPackCheck::Past(std::string_view table, uint32_t count) const {
  const uint32_t first = FirstAppendBeforePack(table);
  // A first append of record 101 means 100 records at the start: a count of 100 gives false, 120
  // gives true. Without an append to tell by, first is 0 and the answer is false.
  return first != 0 && count != first - 1;
}

}  // namespace rilo::server

/*
 * Carries out the steps of a replay by handing rebuilt request texts to the table service's
 * handlers. rilo_ReplayOpenTable finds or makes a table's row, rilo_ReplayFixRequest restores the
 * text of a journaled write, and rilo_ReplayGoto places the row's area on the record to change.
 * ReplayRequest makes the text the connection's buffer for the length of one handler call. The
 * last appended record number is kept both in the row and in a process-wide list, so that it
 * outlasts the row.
 */
#include "server/functions/replay_steps.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "runtime/rdd/work_area.h"
#include "server/core/logs.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/lists.h"
#include "server/tables/records/field_values.h"
#include "server/tables/requests/index_requests.h"
#include "server/tables/requests/lock_requests.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/requests/write_requests.h"
#include "server/tables/tables_config.h"

namespace rilo::server {

namespace rdd = runtime::rdd;

namespace {

std::mutex s_ReplayRecNosLock;
std::vector<std::pair<std::string, uint32_t>> s_ReplayRecNos;  // table name, last appended record

// The blank record a positioning appends: record part 0, no fields, no delete code.
constexpr std::string_view kBlankAppend = "0;0;0";

bool Listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Adds every bag of bags the row does not list yet.
void OpenBags(USERSTRU* user, ReplayRow& row, const std::vector<std::string>& bags,
              std::vector<std::string>* failed_bags) {
  for (const std::string& bag : bags) {
    if (Listed(row.bags, bag)) continue;
    const std::string text = std::to_string(row.area_id) + ";" + bag + ";";
    if (rilo_ReplayHandler(user, &rilo_OpenIndex, 'I', 0, text)) {
      row.bags.push_back(bag);
    } else if (failed_bags) {
      failed_bags->push_back(bag);
    }
  }
}

}  // namespace

uint32_t rilo_ReplayAreaNumber(USERSTRU* user) {
  uint32_t highest = 0;
  if (user->AreasList) {
    rilo_ListWalk(user->AreasList, [&](void* item) {
      highest = std::max(highest, static_cast<const AREASTRU*>(item)->ulClientArea);
      return true;
    });
  }
  return highest + 1;
}

uint32_t rilo_ReplayRecNo(std::string_view table, uint32_t recno) {
  // One lock covers the search and the store, so two threads cannot both add an entry for the same
  // table.
  std::lock_guard<std::mutex> guard(s_ReplayRecNosLock);
  auto it = std::find_if(s_ReplayRecNos.begin(), s_ReplayRecNos.end(),
                         [&](const auto& p) { return p.first == table; });
  if (recno == 0) return it == s_ReplayRecNos.end() ? 0 : it->second;
  if (it == s_ReplayRecNos.end()) {
    s_ReplayRecNos.emplace_back(std::string(table), recno);
  } else {
    it->second = recno;
  }
  return recno;
}

ReplayRequest::ReplayRequest(USERSTRU* user, char letter, uint32_t area_id, std::string_view text)
    : user_(user),
      saved_buffer_(user->pBuffer),
      saved_len_(user->ulBufferLen),
      saved_recv_(user->ulRecvLen) {
  bytes_.push_back(letter);
  bytes_.push_back(';');
  if (area_id > 0) bytes_ += std::to_string(area_id) + ";";
  // Letter 'D' with area 12 gives "D;12;", so prefix_ is 5 and text() starts right behind it; with
  // area 0 it is 2.
  prefix_ = bytes_.size();
  bytes_.append(text);
  // Handlers rely on a zero byte behind the request, as the connection thread leaves one.
  bytes_.push_back('\0');
  // The pointer is taken after the last append, because growing bytes_ may move its storage.
  // ulRecvLen leaves out the closing zero byte, ulBufferLen counts it.
  user_->pBuffer = reinterpret_cast<uint8_t*>(bytes_.data());
  user_->ulRecvLen = static_cast<uint32_t>(bytes_.size() - 1);
  user_->ulBufferLen = static_cast<uint32_t>(bytes_.size());
}

ReplayRequest::~ReplayRequest() {
  user_->pBuffer = saved_buffer_;
  user_->ulBufferLen = saved_len_;
  user_->ulRecvLen = saved_recv_;
}

bool rilo_ReplayHandler(USERSTRU* user, void (*handler)(USERSTRU*, char*), char letter,
                        uint32_t area_id, std::string_view text) {
  ReplayRequest request(user, letter, area_id, text);
  // Cleared first, so that a handler returning early counts as failed instead of showing the
  // success of an earlier call.
  user->bHandlerDone = 0;
  handler(user, request.text());
  return user->bHandlerDone != 0;
}

ReplayRow* rilo_ReplayOpenTable(USERSTRU* user, ReplayTable& rows, std::string_view name,
                                std::string_view driver, std::string_view cdpage, bool shared,
                                const std::vector<std::string>& bags,
                                std::vector<std::string>* failed_bags) {
  auto it =
      std::find_if(rows.begin(), rows.end(), [&](const ReplayRow& r) { return r.name == name; });
  if (it != rows.end()) {
    const bool more = std::any_of(it->bags.begin(), it->bags.end(),
                                  [&](const std::string& b) { return !Listed(bags, b); });
    // Comparing the area found with the stored pointer catches a row whose area is gone or whose
    // number now belongs to another one.
    if (!more && it->shared == shared && rilo_FindArea(user, it->area_id) == it->area &&
        rilo_SelectArea(user, it->area_id)) {
      ReplayRow& row = *it;
      OpenBags(user, row, bags, failed_bags);
      // Selected again after the bag handlers ran, so the caller gets the row with its own area
      // current whatever they selected.
      return rilo_SelectArea(user, row.area_id) ? &row : nullptr;
    }
    // Bags the record does not name would keep their keys up to date where the live table
    // did not: the table is opened again with the record's bags only (and in the other mode
    // when the record needs it exclusive, or shared again).
    rilo_ReplayCloseTable(user, rows, name);
  }
  // For table "cust", codepage "EN", driver "DBFCDX" and a free number 4, a shared open sends
  // "cust;;TF;EN;DBFCDX;4;".
  std::string request(name);
  request += ";;";
  request.push_back(shared ? 'T' : 'F');
  request += "F;";
  request.append(cdpage);
  request.push_back(';');
  request.append(driver);
  request += ";" + std::to_string(rilo_ReplayAreaNumber(user)) + ";";
  if (!rilo_ReplayHandler(user, &rilo_OpenTable, 'O', 0, request)) return nullptr;
  AREASTRU* area = user->pAStru;
  if (!(rilo_TablesConfig().own_areas && area && area->iUdfOwner)) {
    if (!rilo_SelectArea(user, user->ulCurAreaID)) return nullptr;
    area = user->pAStru;
  }
  if (!area || !area->pTStru) return nullptr;
  ReplayRow row;
  row.name.assign(name);
  row.area_id = area->nAreaID;
  // A table that was closed and opened again gets its number back from the process-wide list, so a
  // later write with record number 0 can still be placed.
  row.last_appended = rilo_ReplayRecNo(name, 0);
  row.shared = shared;
  row.area = area;
  rows.push_back(std::move(row));
  ReplayRow& added = rows.back();
  OpenBags(user, added, bags, failed_bags);
  return rilo_SelectArea(user, added.area_id) ? &added : nullptr;
}

void rilo_ReplayCloseTable(USERSTRU* user, ReplayTable& rows, std::string_view name) {
  for (auto it = rows.begin(); it != rows.end();) {
    if (!name.empty() && it->name != name) {
      ++it;
      continue;
    }
    if (AREASTRU* area = rilo_FindArea(user, it->area_id)) {
      if (area->pTStru) (void)rilo_SelectArea(user, it->area_id);
      (void)rilo_CloseArea(user, area);
    }
    // The row goes even when its area was not found or did not close. erase returns the next row,
    // so the loop must not step on by itself here.
    it = rows.erase(it);
  }
}

std::string rilo_ReplayFixRequest(std::span<const uint8_t> data, int separators, int field,
                                  uint32_t area_id) {
  std::string text(reinterpret_cast<const char*>(data.data()), data.size());
  for (size_t i = 0; i < text.size() && separators > 0; ++i) {
    // Only the first zero bytes, as many as separators says, are turned back; later ones are
    // record data and stay. With separators 2, field 0 and area 3, the entries 7, 12 and abc
    // parted by zero bytes become "3;12;abc".
    if (text[i] != '\0') continue;
    text[i] = ';';
    --separators;
  }
  if (area_id == 0 || field < 0) return text;
  size_t start = 0;
  for (int f = 0; f < field; ++f) {
    const size_t semi = text.find(';', start);
    if (semi == std::string::npos) return text;
    start = semi + 1;
  }
  const size_t end = text.find(';', start);
  // A field without a closing ";" is left alone, so the text comes back with its separators
  // restored but its old area number.
  if (end == std::string::npos) return text;
  text.replace(start, end - start, std::to_string(area_id));
  return text;
}

GotoResult rilo_ReplayGoto(USERSTRU* user, ReplayRow& row, std::string* text, size_t at, bool lock,
                           bool* locked) {
  *locked = false;
  rdd::WorkArea* wa = rilo_SelectArea(user, row.area_id);
  if (!wa || user->pAStru != row.area) return GotoResult::kFailed;
  size_t pos = at;
  uint32_t recno = rilo_ReadDecimal(*text, &pos);
  auto count = wa->RecCount();
  if (!count.ok()) return GotoResult::kFailed;
  bool appended = false;
  if (recno != 0) {
    // Records the target lacks are appended blank, so that record numbers stay in step.
    for (uint32_t n = *count; n < recno; ++n) {
      uint32_t got = 0;
      // Each append must yield exactly the next number: with 8 records and recno 11 these are 9,
      // 10 and 11. Any other number means the target no longer runs in step with the journal, so
      // the positioning fails.
      if (rilo_UpdateRecord(user, kBlankAppend, true, &got, wa) != kWriteDone || got != n + 1)
        return GotoResult::kFailed;
      row.last_appended = rilo_ReplayRecNo(row.name, got);
      appended = true;
    }
  } else {
    // Zero needs a remembered append that the copy still holds. Otherwise kTooFew is returned with
    // text unchanged.
    if (row.last_appended == 0 || *count < row.last_appended) return GotoResult::kTooFew;
    recno = row.last_appended;
    // With last_appended 57 a leading "0;" becomes "57;". The string may grow, so pointers into it
    // taken earlier do not hold.
    text->replace(at, pos - at, std::to_string(recno));
  }
  if (!appended) {
    bool moved = false;
    const bool ran = rilo_ErrorFrame(user, [&] { moved = wa->GoTo(recno).ok(); });
    // RecNo is compared as well, so a move that reports success but lands on another record is not
    // written to.
    if (!ran || !moved || wa->RecNo() != recno) return GotoResult::kFailed;
  }
  if (!lock) return GotoResult::kDone;
  // An appended record is locked by its append already.
  if (!appended && !rilo_LockRecord(user, row.area, recno, false, rilo_LockWaitMs(user)))
    return GotoResult::kFailed;
  *locked = true;
  return GotoResult::kDone;
}

}  // namespace rilo::server

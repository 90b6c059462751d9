/*
 * Turns changes to tables into journal records and audit lines. The journal side meets in
 * rilo_ActionProtocol, which describes the area's table and orders in an ACTIONSTRU, adds a second
 * table where the action has one, and hands the result to rilo_ActionAppend; table images and
 * whole-table changes go through it as well. The audit side formats names and values as text and
 * passes them to the line writers. Temporary and in-memory tables are kept out of the journal by
 * rilo_AreaJournalled.
 */
#include "server/tables/table_journal.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "runtime/rdd/work_area.h"
#include "server/core/user_stru.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/records/field_values.h"

namespace rilo::server {

namespace {

// A string_view must not be built from a null pointer, so a null name becomes an empty one.
std::string_view Text(const char* s) { return s != nullptr ? std::string_view(s) : ""; }

// The name held by the shared pGlobe entry wins over the area's own table name. An area without a
// table gives an empty name, which the transfer line relies on.
std::string_view GlobeName(const AREASTRU* area) {
  if (area == nullptr || area->pTStru == nullptr) return "";
  const TABLESTRU* t = area->pTStru;
  if (t->pGlobe != nullptr && t->pGlobe->szTable != nullptr) return t->pGlobe->szTable;
  return Text(t->szTable);
}

// The bag names of the area's journalled orders, each followed by ";", into the thread's reused
// buffer; returns their count (at most 65535: the record's count field is 16 bits).
uint16_t OrderNames(const AREASTRU* area, std::string* out) {
  out->clear();
  uint32_t n = 0;
  for (const ORDERSTRU* o = area->pOrdersList; o != nullptr && n < 65535; o = o->pNext) {
    // A skipped order is not counted either, so the count matches the names in the buffer: of
    // three orders with the middle one marked bNoJournal, two names and the count 2 remain.
    if (o->pIndex == nullptr || o->pIndex->bNoJournal) continue;
    out->append(Text(o->pIndex->szBagName));
    out->push_back(';');
    ++n;
  }
  return static_cast<uint16_t>(n);
}

}  // namespace

bool rilo_AreaJournalled(const AREASTRU* area) noexcept {
  return area != nullptr && area->pTStru != nullptr && !area->pTStru->bTemporary &&
         !area->pTStru->bMemIO;
}

bool rilo_ActionProtocol(USERSTRU* user, AREASTRU* area, char action, const char* data,
                         uint32_t len, uint32_t second_area) {
  if (!rilo_ActionProtocolOn()) return false;
  ACTIONSTRU rec;
  rec.cAction = action;
  thread_local std::string orders;
  orders.clear();
  if (area != nullptr) {
    if (!rilo_AreaJournalled(area)) return false;
    const TABLESTRU* t = area->pTStru;
    rec.szTable = Text(t->szTable);
    rec.szDriver = Text(t->szDriver);
    rec.szCdpage = t->pGlobe != nullptr ? Text(t->pGlobe->cdpage) : "";
    rec.uiAreaID = static_cast<uint16_t>(area->nAreaID);
    rec.uiOrders = OrderNames(area, &orders);
    rec.szOrders = orders;
  } else {
    rec.szDriver = Text(user->szDriver);
  }
  // An action that needs a second table is looked up even when second_area is 0; without a
  // journalled target no record is written.
  if (second_area != 0 || rilo_ActionHasSecond(action)) {
    AREASTRU* target = rilo_FindArea(user, second_area);
    if (!rilo_AreaJournalled(target)) return false;
    // The order the copy read its source in: a replay reads the source in it again.
    const ORDERSTRU* tag = area != nullptr ? area->pTagCurrent : nullptr;
    // A tag whose index is marked bNoJournal is not named, just as OrderNames leaves that index
    // out.
    if (tag != nullptr && (tag->pIndex == nullptr || !tag->pIndex->bNoJournal))
      rec.szSecondTag = tag->szTagName;
    const TABLESTRU* t = target->pTStru;
    rec.szSecondTable = Text(t->szTable);
    rec.szSecondDriver = Text(t->szDriver);
    rec.szSecondCdpage = t->pGlobe != nullptr ? Text(t->pGlobe->cdpage) : "";
  }
  if (len > 0 && data != nullptr) rec.data = {reinterpret_cast<const uint8_t*>(data), len};
  return rilo_ActionAppend(user, rec);
}

// Puts recno in place of the number at the head of the request text. With recno 57, "0;0;1;"
// becomes "57;0;1;"; for a memo the number is sought after the first two characters, so "a;0;x"
// becomes "a;57;x". Text without the expected ";" comes back unchanged.
std::string rilo_JournalRecNo(std::string_view text, uint32_t recno, bool memo) {
  size_t start = 0;
  if (memo) {
    if (text.size() < 2 || text[1] != ';') return std::string(text);
    start = 2;
  }
  const size_t end = text.find(';', start);
  if (end == std::string_view::npos) return std::string(text);
  size_t pos = start;
  if (rilo_ReadDecimal(text.substr(0, end), &pos) == recno && pos == end) return std::string(text);
  std::string out(text.substr(0, start));
  out += std::to_string(recno);
  out.append(text.substr(end));
  return out;
}

// The image is the record count and ";", the raw records, then the bytes of the memo file. An
// empty table, or an image over kActionDataMax, still gets its record, but with no data. Reading
// moves wa and leaves it on the last record read.
bool rilo_ActionImage(USERSTRU* user, AREASTRU* target, runtime::rdd::WorkArea* wa) {
  if (!rilo_ActionProtocolOn() || !rilo_AreaJournalled(target) || wa == nullptr) return false;
  (void)wa->Flush();  // the memo file is read from disk
  const runtime::rdd::TableInfo info = wa->Info();
  auto count = wa->RecCount();
  const uint64_t n = count.ok() ? *count : 0;
  const std::string head = std::to_string(n) + ";";
  uint64_t memo_size = 0;
  struct stat st {};
  if (!info.memo_file.empty() && ::stat(info.memo_file.c_str(), &st) == 0)
    memo_size = static_cast<uint64_t>(st.st_size);
  // Three records of 20 bytes and a memo file of 512 bytes give 2 + 60 + 512 = 574.
  const uint64_t total = head.size() + n * info.record_len + memo_size;
  std::string image;
  // Records are taken by number, so a filter or SET DELETED on the area cannot make the image
  // hold fewer records than its count says.
  if (n > 0 && total + 1 <= kActionDataMax) {
    image.reserve(static_cast<size_t>(total));
    image = head;
    for (uint32_t recno = 1; recno <= n; ++recno) {
      if (!wa->GoTo(recno).ok()) return false;
      auto raw = wa->RecordBytes();
      // One record of another length would shift everything after it, so the image is given up.
      if (!raw.ok() || raw->size() != info.record_len) return false;
      image.append(reinterpret_cast<const char*>(raw->data()), raw->size());
    }
    if (memo_size > 0) {
      std::ifstream memo(info.memo_file, std::ios::binary);
      const size_t at = image.size();
      image.resize(at + static_cast<size_t>(memo_size));
      // A memo file that cannot be opened, or is now shorter than the size taken above, fails this
      // read and no record is written.
      if (!memo.read(image.data() + at, static_cast<std::streamsize>(memo_size))) return false;
    }
  }
  return rilo_ActionProtocol(user, target, kActImage, image.data(),
                             static_cast<uint32_t>(image.size()));
}

// text is used by the index and drop actions, target_area by a transfer alone, and wa by a create,
// which writes no line when wa is null.
void rilo_AuditAction(USERSTRU* user, AREASTRU* area, runtime::rdd::WorkArea* wa, char action,
                      std::string_view text, uint32_t target_area) {
  switch (action) {
    case kActCreate:
      if (wa != nullptr) rilo_AuditCreateLine(user, GlobeName(area), rilo_AuditStructText(*wa));
      break;
    case kActIndex:
      rilo_AuditKeyLine(user, GlobeName(area), text);
      break;
    case kActDrop:
    case kActOrderDrop:
      rilo_AuditDropLine(user, text);
      break;
    case kActZap:
      rilo_AuditZapLine(user, GlobeName(area));
      break;
    case kActPack:
      rilo_AuditPackLine(user, GlobeName(area));
      break;
    case kActTransfer: {
      const AREASTRU* target = rilo_FindArea(user, target_area);
      const std::string_view name = GlobeName(target);
      rilo_AuditTransLine(user, GlobeName(area), name.empty() ? "?" : name);
      break;
    }
    default:
      break;
  }
}

// Must run before the new value is put, as ApplyValues does, because the old value is read from
// wa's current record. recno only labels the line and does not position wa.
void rilo_AuditField(USERSTRU* user, AREASTRU* area, runtime::rdd::WorkArea* wa, uint32_t recno,
                     uint16_t field, const runtime::Value& new_value) {
  if (wa == nullptr || field >= wa->FieldCount()) return;
  const runtime::rdd::FieldSpec& def = wa->Field(field);
  runtime::Value old_value;
  if (!wa->GetValue(field, &old_value).ok()) return;
  const std::string old_text = rilo_AuditValueText(old_value);
  const std::string new_text = rilo_AuditValueText(new_value);
  rilo_AuditFieldLine(user, GlobeName(area), recno, def.name, def.type, old_text, new_text);
}

void rilo_AuditRecord(USERSTRU* user, AREASTRU* area, uint32_t recno, std::string_view what) {
  rilo_AuditRecordLine(user, GlobeName(area), recno, what);
}

// The journal and the audit are switched separately, so either can be written without the other.
void rilo_TableChanged(USERSTRU* user, char action) {
  AREASTRU* area = user->pAStru;
  if (!rilo_AreaJournalled(area)) return;
  if (rilo_ActionProtocolOn()) (void)rilo_ActionProtocol(user, area, action, nullptr, 0);
  if (rilo_AuditOn()) rilo_AuditAction(user, area, nullptr, action, {});
}

}  // namespace rilo::server

/*
 * Reads or writes one memo field per request on the connection's work area. rilo_Memo parses the
 * head, turns away zero numbers and a missing area, then hands over to Get or Put. Put parses the
 * value itself, from the offset that the head parse left in MemoRequest, so rilo_ParseMemoHead has
 * to run before rilo_ParseMemoValue. While bUdfRunning is set no answer is sent, and a caller
 * learns the outcome from the returned result alone.
 */
#include "server/tables/requests/memo_requests.h"

#include "common/traffic_codec.h"
#include "runtime/item/value.h"
#include "runtime/rdd/area_table.h"
#include "server/core/net/answer.h"
#include "server/core/logs.h"
#include "server/core/net/packed_data.h"
#include "server/tables/records/field_values.h"
#include "server/tables/table_journal.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/requests/write_requests.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
using runtime::Value;

namespace {

constexpr int kCodeMemo = 1021;  // answer codes are kCodeMemo + the result
// A get that needed a packing buffer above this releases it after the answer.
constexpr uint32_t kKeepZipBuffer = 65535;

// A missing separator is accepted, so a get may end right after its field number.
void SkipSeparator(std::string_view text, size_t* pos) noexcept {
  if (*pos < text.size() && text[*pos] == ';') ++*pos;
}

int Get(USERSTRU* user, const MemoRequest& m, rdd::WorkArea* wa, bool answer) {
  Value v;
  // rilo_Memo has refused field 0 already, so the subtraction below cannot wrap to 65535.
  const bool ok = m.field <= wa->FieldCount() && wa->GoTo(m.recno).ok() &&
                  wa->GetValue(static_cast<uint16_t>(m.field - 1), &v).ok();
  if (!answer) return ok ? kMemoDone : kMemoRefused;
  if (!ok) {
    rilo_SendAnswer(user, m.field > wa->FieldCount() ? kAnsBadParams : kAnsDriverError);
    return kMemoRefused;
  }
  // Values that are no text (FPT logicals, numbers) read as an empty memo.
  const std::string_view bytes = v.IsString() ? v.Str() : std::string_view("");
  const uint32_t n = rilo_PackData(user, reinterpret_cast<const uint8_t*>(bytes.data()),
                                   static_cast<uint32_t>(bytes.size()), 0);
  rilo_SendAnswer(user, reinterpret_cast<const char*>(user->pZipBuffer), n);
  // Only after the send, because the answer is read straight out of this buffer; smaller buffers
  // stay with the connection for the next request.
  if (user->ulZipBufLen > kKeepZipBuffer)
    common::BufferRelease(&user->pZipBuffer, &user->ulZipBufLen);
  return kMemoDone;
}

int Put(USERSTRU* user, std::string_view text, MemoRequest& m, rdd::WorkArea* wa, bool answer) {
  auto refuse = [&](int result, std::string_view a, int quiet) {
    if (answer) rilo_SendAnswer2(user, a, quiet, kCodeMemo + result);
    return result;
  };
  AREASTRU* area = user->pAStru;
  if (!rilo_MayWriteData(user)) return refuse(kMemoRefused, kAnsAccess, 0);
  if (!rilo_WriteLockHeld(area, m.recno)) return refuse(kMemoRefused, kAnsNotNow, 0);
  // Parsed after the right and the lock, so a malformed value without them is answered as a
  // refusal, not as a bad form.
  if (rilo_ParseMemoValue(text, &m) != kMemoDone) return refuse(kMemoBadForm, kAnsBadParams, 0);
  // Each step runs only if the one before succeeded, and the journal call below is reached only
  // when all did.
  const bool put =
      m.field <= wa->FieldCount() && wa->GoTo(m.recno).ok() &&
      wa->PutValue(static_cast<uint16_t>(m.field - 1), Value::BorrowString(m.value)).ok() &&
      // The memo is in its file already; the record that points at it follows before the answer.
      wa->GoCold().ok();
  if (!put) {
    rilo_WriteUserLog(user, kLogAlways, "ERROR rilo_Memo( %s:%lu:%d ) put value failed",
                      area->szAlias, static_cast<unsigned long>(m.recno), m.field);
    return refuse(kMemoRefused, kAnsNotNow, 0);
  }
  (void)rilo_ActionProtocol(user, area, kActMemo, text.data(), static_cast<uint32_t>(m.end));
  if (answer) rilo_SendAnswer2(user, kAnsDone, 1, kCodeMemo);
  return kMemoDone;
}

}  // namespace

int rilo_ParseMemoHead(std::string_view text, MemoRequest* out) noexcept {
  if (text.size() < 2 || text[1] != ';') return kMemoBadForm;
  out->action = text[0];
  if (out->action != 'g' && out->action != 'p' && out->action != 'a') return kMemoBadForm;
  size_t pos = 2;
  out->recno = rilo_ReadDecimal(text, &pos);
  SkipSeparator(text, &pos);
  // 65537 becomes field 1, while 65536 becomes 0 and is refused later as a missing field number.
  out->field = static_cast<uint16_t>(rilo_ReadDecimal(text, &pos) & 0xFFFFu);
  SkipSeparator(text, &pos);
  out->value_at = pos;
  out->end = pos;
  return kMemoDone;
}

int rilo_ParseMemoValue(std::string_view text, MemoRequest* out) noexcept {
  size_t pos = out->value_at;
  if (pos >= text.size()) return kMemoBadForm;
  // A raw byte, not a digit character: "4" would be 52 and is refused.
  const size_t k = static_cast<uint8_t>(text[pos++]);
  if (k > 9 || text.size() - pos < k) return kMemoBadForm;
  // Lengths beyond 32 bits cannot fit a request: any high byte set refuses the value.
  uint64_t n = 0;
  // Runs from the highest byte down: with k = 2 and bytes 2C 01, n goes 1, then 300. With k = 0 it
  // is skipped and the value is empty.
  for (size_t i = k; i > 0; --i) {
    const uint8_t b = static_cast<uint8_t>(text[pos + i - 1]);
    if (i > 4 && b != 0) return kMemoBadForm;
    n = (n << 8) | b;
  }
  pos += k;
  // Bytes left over after the value are tolerated; end excludes them.
  if (n > text.size() - pos) return kMemoBadForm;
  out->value = text.substr(pos, n);
  out->end = pos + n;
  return kMemoDone;
}

int rilo_Memo(USERSTRU* user, std::string_view text, rdd::WorkArea* wa) {
  const bool answer = !user->bUdfRunning;
  if (!wa) wa = rdd::AreaTable::ForThread().CurrentArea();
  MemoRequest m;
  if (rilo_ParseMemoHead(text, &m) != kMemoDone) {
    if (answer) rilo_SendAnswer(user, kAnsBadParams);
    return kMemoBadForm;
  }
  if (m.action == 'g') {
    // Field 0 is reported first; a missing work area shares the result of record number 0.
    if (m.recno == 0 || m.field == 0 || !wa) {
      if (answer) rilo_SendAnswer(user, kAnsBadParams);
      return m.field == 0 ? kMemoNoField : kMemoNoRecord;
    }
    return Get(user, m, wa, answer);
  }
  if (m.field == 0) {
    if (answer) rilo_SendAnswer2(user, kAnsBadParams, 0, kCodeMemo + kMemoNoField);
    return kMemoNoField;
  }
  if (m.recno == 0) {
    if (answer) rilo_SendAnswer2(user, kAnsBadParams, 1, kCodeMemo + kMemoNoRecord);
    return kMemoNoRecord;
  }
  // Writes also need the area structures, which the lock check and the journal use.
  if (!wa || !user->pAStru || !user->pAStru->pTStru) {
    if (answer) rilo_SendAnswer2(user, kAnsNotNow, 0, kCodeMemo + kMemoRefused);
    return kMemoRefused;
  }
  return Put(user, text, m, wa, answer);
}

void rilo_MemoRequest(USERSTRU* user, char* text) {
  (void)rilo_Memo(user, rilo_RequestText(user, text));
}

}  // namespace rilo::server

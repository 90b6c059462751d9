// The transaction request "T": several appends, updates and memo writes on one or more of the
// connection's tables, parsed whole first and applied only when every one of them parsed.
//
// Request data (after "T;"; numbers little-endian):
//   n      4 bytes: number of sub-requests
//   flags  1 byte: bit 0 = release the record locks of the areas used at the end
//   n sub-requests: k (1 byte, 0..9), the text length L in k bytes, then L bytes of text:
//          letter ";" area id (decimal) <separator byte> text of the single request after its
//          area prefix: "a" append, "u" update (write_requests.h), "m" memo put/add
//          (memo_requests.h)
// Answers: "++++" when nothing was appended, else "++++;" <areas with appends> ";" and per
// such area, in the order of its first append, <area id> "," <last appended recno> ";".
// Refused in the parse (nothing applied): "-002" framing, area, letter or header; "-003" a field
// number or value; "-004" a write of a record the connection has not locked; "-0201;" an append
// while another area holds the file lock or another connection the backup lock. "-101" when the
// driver raised an error while applying (what was applied stays applied). "-ACC" without the
// data-write right.
//
// Lent areas: every area the transaction names is taken before the first sub-request is parsed,
// in ascending area id (so two transactions never wait for each other in a cycle), and held
// until the answer. Journal records ("A", "R", "M") are written only after the whole
// transaction was applied without a driver error.
// Threads: the connection's own thread. Layer: server tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/item/value.h"
#include "runtime/rdd/work_area.h"
#include "server/core/user_stru.h"
#include "server/tables/table_registry.h"

namespace rilo::server {

// One parsed sub-request.
struct TRANSSTRU {
  runtime::rdd::WorkArea* pArea = nullptr;  // held by the connection's thread; null once parked
  AREASTRU* pAStru = nullptr;
  uint32_t nAreaID = 0;
  uint32_t ulRecNo = 0;      // target record; after an applied append the new record's number
  int32_t bAppend = 0;       // an append, or a memo add
  int32_t bLockNeeded = 0;   // append: the driver's lock of the new record is released at unlock
  uint16_t uiDelete = 0;     // 1 delete, 2 recall, 4 memo sub-request, 0 nothing
  uint16_t uiFlds = 0;
  std::vector<uint16_t> puiFields;       // 0-based field numbers, in request order
  std::vector<runtime::Value> pItems;    // owned copies of the decoded values
  char cAction = 0;                      // journal record kind
  std::string sJournal;                  // journal record data (a copy of the request text)
};

// Parse results beside those of rilo_UpdateRecord and rilo_Memo.
inline constexpr int kTransBadRequest = 2;
inline constexpr int kTransInvalid = 3;
inline constexpr int kTransNotLocked = 4;

// The "T" handler.
void rilo_Transaction(USERSTRU* user, char* text);

// The management statistics: transaction requests answered, and those answered with success.
struct TransactionCounts {
  uint64_t requests = 0;
  uint64_t applied = 0;
};
TransactionCounts rilo_TransactionCounts() noexcept;

}  // namespace rilo::server

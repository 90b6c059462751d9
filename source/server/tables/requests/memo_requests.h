// The memo request "m": reads or writes the value of one memo-type field (M, P, W, G and the
// other fields whose values live in the memo file), which record answers never carry.
//
// Request text after the area prefix:
//   <action>;<record number>;<field number>;[<k><n in k bytes><n bytes>]
//   action        "g" get, "p" put, "a" add (put and add are one outside a transaction)
//   field number  1-based decimal, taken modulo 65536
//   value         put and add only: k (0 to 9), the length n as a k-byte little-endian number,
//                 then the n bytes as they are (neither packed nor compressed); n must fit the
//                 bytes received
// A get answers the packed value (4-byte length, bytes; compressed above 512 bytes unless the
// connection chose frame compression), without "+". Writes answer through the second-channel
// sender with code 1021 + the result: "++++" 1021 quiet, "-002" 1023 bad value form, "-002"
// 1024 field number 0, "-ACC"/"-004" 1025 refused, "-002" 1026 quiet for record number 0.
// A write needs the data-write right and, on a shared table, the record or file lock.
// Threads: the connection's own thread, on the work area it holds. Layer: server tables.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/rdd/work_area.h"
#include "server/core/user_stru.h"

namespace rilo::server {

// ---- results of rilo_Memo ----
inline constexpr int kMemoDone = 0;
inline constexpr int kMemoBadForm = 2;
inline constexpr int kMemoNoField = 3;
inline constexpr int kMemoRefused = 4;
inline constexpr int kMemoNoRecord = 5;

// One parsed memo request.
struct MemoRequest {
  char action = 0;  // 'g', 'p' or 'a'
  uint32_t recno = 0;
  uint16_t field = 0;      // 1-based; 0 = none
  size_t value_at = 0;     // offset of the length byte k (put and add)
  std::string_view value;  // put and add: the n bytes, a view into the request text
  size_t end = 0;          // offset just past the value (the journal record's data ends here)
};

// Reads the action, record number and field number of text; kMemoBadForm when the byte after
// the action is not ";" or the action is none of g, p, a.
int rilo_ParseMemoHead(std::string_view text, MemoRequest* out) noexcept;
// Reads the value of a put or add after its head; kMemoBadForm when k is above 9 or the value
// would run past the end of text.
int rilo_ParseMemoValue(std::string_view text, MemoRequest* out) noexcept;

// Serves one memo request on wa (null: the thread's current work area) and answers it unless
// server-side code runs on the connection (bUdfRunning). The result as above.
int rilo_Memo(USERSTRU* user, std::string_view text, runtime::rdd::WorkArea* wa = nullptr);

// The "m" handler.
void rilo_MemoRequest(USERSTRU* user, char* text);

}  // namespace rilo::server

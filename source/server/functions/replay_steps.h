// The steps of a journal replay (journal_replay.h): the replay table of the tables a replay has
// opened, the record numbers appended by replays, the request text a handler gets, and the
// positioning on the record that a record write changes.
//
// Tables are opened and changed only through the table service's own request handlers, run on
// the administering connection as server-side code (no answers, success in bHandlerDone): so
// every file goes through the table registry, and a table another connection holds is either
// shared with it through the drivers' locks ("+") or refused by the exclusive open.
// Owns: the process-wide record numbers of rilo_ReplayRecNo (under their own lock).
// Threads: the administering connection's thread, apart from rilo_ReplayRecNo (any).
// Layer: server/functions.
#pragma once

#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/user_stru.h"
#include "server/tables/table_registry.h"

namespace rilo::server {

// One table the replay has opened: a row of its replay table.
struct ReplayRow {
  std::string name;               // the table's name as the journal writes it
  uint32_t area_id = 0;           // the replay's work area on it
  std::vector<std::string> bags;  // the index bags opened on it
  uint32_t last_appended = 0;     // the record last appended to it
  bool shared = false;            // opened shared (a "+" replay)
  AREASTRU* area = nullptr;
};
// A list: rows keep their place while others are added or dropped.
using ReplayTable = std::list<ReplayRow>;

// With recno other than 0 stores it as the number last appended to table by a replay and
// returns it; with 0 returns the stored number, or 0.
uint32_t rilo_ReplayRecNo(std::string_view table, uint32_t recno);

// Puts a request text in place of the connection's request buffer while it lives, so that a
// handler reads it as a request it received: "<letter>;" (with area_id above 0 also "<area
// id>;") in front of text. The connection's buffer comes back when it ends.
class ReplayRequest {
 public:
  ReplayRequest(USERSTRU* user, char letter, uint32_t area_id, std::string_view text);
  ~ReplayRequest();
  ReplayRequest(const ReplayRequest&) = delete;
  ReplayRequest& operator=(const ReplayRequest&) = delete;
  // The text after the prefix, as a handler gets it.
  char* text() noexcept { return bytes_.data() + prefix_; }
  std::string_view view() const noexcept {
    return std::string_view(bytes_).substr(prefix_, bytes_.size() - prefix_ - 1);
  }

 private:
  USERSTRU* user_;
  std::string bytes_;
  size_t prefix_ = 0;
  uint8_t* saved_buffer_;
  uint32_t saved_len_;
  uint32_t saved_recv_;
};

// Runs a handler on text as server-side code; true when it reported success (bHandlerDone).
bool rilo_ReplayHandler(USERSTRU* user, void (*handler)(USERSTRU*, char*), char letter,
                        uint32_t area_id, std::string_view text);

// The client work-area number the replay opens or creates its next table in: one more than
// the highest of the connection's areas (1 without any).
uint32_t rilo_ReplayAreaNumber(USERSTRU* user);

// The replay's work area on the table, opened when needed ("T" shared or exclusive) with AUTOPEN
// as the replay set it; a row whose bags are not all among bags, or that is open in the other
// mode, is opened again. Bags not open
// yet are added through the open-index handler; each one that cannot be opened is appended to
// failed_bags. The row (selected, its work area current), or null when the table cannot be
// opened.
ReplayRow* rilo_ReplayOpenTable(USERSTRU* user, ReplayTable& rows, std::string_view name,
                                std::string_view driver, std::string_view cdpage, bool shared,
                                const std::vector<std::string>& bags,
                                std::vector<std::string>* failed_bags);

// Closes the replay's work area on the table and drops its row (every row with an empty name).
void rilo_ReplayCloseTable(USERSTRU* user, ReplayTable& rows, std::string_view name);

// The record's data as a handler reads it: the first `separators` zero bytes (the separators a
// handler's splitter cut) turned back into ";", and field `field` (0-based) replaced by area_id
// when area_id is above 0.
std::string rilo_ReplayFixRequest(std::span<const uint8_t> data, int separators, int field,
                                  uint32_t area_id);

// What rilo_ReplayGoto did.
enum class GotoResult { kDone, kFailed, kTooFew };

// Positions the row's work area on the record that a record write changes. text is the write's
// data; its record number is the field starting at at. A number above the table's count appends
// blank records up to it; 0 stands for the row's last appended record and is written into text
// in its place. With lock ("+"), the record is locked first (an appended one already is);
// *locked tells whether the replay holds a lock to release afterwards.
GotoResult rilo_ReplayGoto(USERSTRU* user, ReplayRow& row, std::string* text, size_t at,
                           bool lock, bool* locked);

}  // namespace rilo::server

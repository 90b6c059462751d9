// The journal request: the raw journal records that follow a file position, sent to the client
// that asks ("A" "action" "R"), with the rollover of the journal once everything up to its end
// was sent ("T"). A client copies the journal elsewhere with a series of these requests.
//
// Answers: "+T;" and the collected records packed (server/core/net/packed_data.h); "-004" when
// the journal cannot be opened, the position is at or past its end, the position is not the
// start of a record, or the read fails.
// Owns: the position after the records sent last (process-wide, 0 at start).
// Threads: any connection thread; the journal's lock is held while the records are collected
// and read (journal writers wait meanwhile) and released before the answer is sent.
// Layer: server/journal.
#ifndef RILO_SERVER_JOURNAL_JOURNAL_REQUEST_H_
#define RILO_SERVER_JOURNAL_JOURNAL_REQUEST_H_

#include <cstdint>
#include <string>

struct USERSTRU;

namespace rilo::server {

// A position of all one bits stands for the position after the records sent last.
inline constexpr uint64_t kActionPosNext = ~uint64_t{0};
// The span of records one answer carries at most (the first record is taken whatever its size).
inline constexpr uint64_t kActionSendMax = 195793;

// What one read of the journal gave.
struct ActionChunk {
  bool ok = false;       // false: nothing to send ("-004")
  std::string bytes;     // whole records, as they stand in the file
  uint64_t next = 0;     // position after the last record collected
  bool rolled = false;   // the journal was rolled over
};

// Collects the whole records from pos (kActionPosNext: the position after the records sent
// last) under the journal's lock; with rollover and journalling on, rolls the journal over when
// the end of the file was reached (also when pos was already there). Keeps the position after
// the records collected, or 0 after a rollover (the fresh journal's start).
ActionChunk rilo_ActionRead(uint64_t pos, bool rollover);

// The request: reads as above and answers the connection itself.
void rilo_ActionRequest(USERSTRU* user, uint64_t pos, bool rollover);

}  // namespace rilo::server

#endif  // RILO_SERVER_JOURNAL_JOURNAL_REQUEST_H_

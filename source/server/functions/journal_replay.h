// The journal replay ("A" "replay"): reads a data-change journal (server/journal/journal.h)
// record by record and applies the recorded changes again, through the request handlers that
// made them, to the tables in the data directory. It brings a restored copy of the data up to
// date, optionally for a time range and for some kinds of change only.
//
// Replayed per action letter: "A" appends (the record the journal names: a record the target
// has already is written over, never appended twice), "R" record writes with their delete and
// recall codes, "M" memo writes, "C" creates, "D" drops, "I" index creations, "O" order
// destructions, "Z" zaps, "P" packs, "S"/"T" sorts and copies into another table, "U" full
// images of a copy's target (the target's records and memo file replaced by the image). Record
// numbers above the target's count append blank records up to them, so that numbers stay in
// step; record number 0 stands for the record appended last.
//
// Options: a skip text whose action letters are not replayed, "+" (tables opened shared, every
// record written under its record lock) and "*" (one log line per replayed record); inclusive
// time bounds in the journal's clock (0: none); the slot of a connection whose records are
// skipped (-1: none).
// Result text: "-1" when no journal is named or configured, the name is refused, or the file
// cannot be opened; else "+" failed "." replayed (decimal). A damaged record ends the replay:
// the records before it are applied, the damage is logged and counted as one failure.
// Names: a journal name is taken under the data directory; names with a ".." component,
// absolute names, "mem:" names and names that resolve (links included) outside the data
// directory are refused. Without a name the configured journal is read as far as it reached
// when the replay began.
// Journalling: the replay's own changes are not journalled (ActionMute); other connections'
// changes are journalled meanwhile as always. The journal's lock is taken only to learn how far
// the live journal reaches, never held across table work.
// Threads: the administering connection's thread. Layer: server/functions.
#pragma once

#include <cstdint>
#include <string>

#include "server/core/user_stru.h"

namespace rilo::server {

struct ReplayOptions {
  std::string file;  // empty: the configured journal
  std::string skip;  // action letters not replayed, "+", "*"
  uint64_t first = 0;
  uint64_t last = 0;
  int64_t excluded = -1;  // connection slot whose records are skipped; -1 none
};

// Replays; the result text as above.
std::string rilo_ActionReplay(USERSTRU* user, const ReplayOptions& options);

}  // namespace rilo::server

// The tables of a journal that a replay must not touch because the target copy is not where the
// journal starts, most likely past the journal's pack of them. A pack renumbers the records
// behind every deleted one, so records the journal wrote before its pack name the old numbers:
// replayed onto a copy that was packed already, they would write and delete other records
// (which the replayed pack then removes). The journal's first append to a table before its
// pack tells the table's record count where the journal starts: one less than that record.
// Threads: one replay's state.  Layer: server/functions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "server/journal/journal.h"

namespace rilo::server {

class ReplayPackCheck {
 public:
  // Takes in the journal's records in order, from the replay's first time bound on, whatever
  // connection wrote them and whatever letters the replay skips (they changed the live tables).
  void Note(const ACTIONSTRU& r);
  // The first append the journal made to the table before packing it, or 0 when the journal
  // packs it only after emptying, creating, replacing it or copying into it (records before
  // that are undone in the replay too) or has no append before the pack to tell by.
  uint32_t FirstAppendBeforePack(std::string_view table) const;
  // True when a copy holding `count` records of the table is not at the journal's start.
  bool Past(std::string_view table, uint32_t count) const;

 private:
  struct Table {
    uint32_t first_append = 0;
    bool packed = false;
    bool settled = false;  // the first pack, zap, create, drop or image was seen
  };
  Table& Of(std::string_view name);
  std::map<std::string, Table, std::less<>> tables_;
};

}  // namespace rilo::server

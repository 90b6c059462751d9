// The texts a journal replay hands to the request handlers: a record write's data with its
// record number settled (the writer's rilo_JournalRecNo), and a record's data made a request
// again (rilo_ReplayFixRequest); and the record numbers replays remember per table.
#include <gtest/gtest.h>

#include <climits>
#include <span>
#include <string>

#include "server/functions/replay_steps.h"
#include "server/tables/table_journal.h"

namespace rilo::server {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(JournalRecNo, TheRecordNumberFieldIsSettled) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    uint32_t recno;
    bool memo;
    std::string want;
  } cases[] = {
      {"0;1;0;\x01\x02J1", 202, false, "202;1;0;\x01\x02J1"},
      {"1;0;0", 201, false, "201;0;0"},                  // an append's unlock choice goes
      {"7;0;1", 7, false, "7;0;1"},                      // the same number: unchanged
      {"  7;0;1", 7, false, "  7;0;1"},                  // leading blanks read as the client's
      {"a;0;8;\x04\x02\0\0\0mm"s, 5, true, "a;5;8;\x04\x02\0\0\0mm"s},
      {"p;3;8;x", 3, true, "p;3;8;x"},
      {"no separator", 4, false, "no separator"},
      {"p", 4, true, "p"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rilo_JournalRecNo(c.text, c.recno, c.memo), c.want) << c.text;
}

TEST(ReplayFixRequest, SeparatorsComeBackAndTheAreaIsReplaced) {
  using namespace std::string_literals;
  struct Case {
    std::string data;
    int separators, field;
    uint32_t area;
    std::string want;
  } cases[] = {
      // "S"/"T": the first three separators only; a zero byte in the transfer part stays.
      {"1\0F\0" "12\0;;0;\0x;"s, 3, 2, 3, "1;F;3;;;0;\0x;"s},
      // "I": every zero byte, the area id (field 0) replaced by a longer number.
      {"4\0bag\0TAG\0KEY\0"s, INT_MAX, 0, 1234, "1234;bag;TAG;KEY;"},
      // No area: only the separators.
      {"big\0\0"s, INT_MAX, -1, 9, "big;;"},
      // A field that is not there leaves the text as it is.
      {"1;F"s, 3, 2, 3, "1;F"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rilo_ReplayFixRequest(Bytes(c.data), c.separators, c.field, c.area), c.want)
        << c.want;
}

TEST(ReplayRecNo, KeepsTheLastAppendedNumberPerTable) {
  EXPECT_EQ(rilo_ReplayRecNo("replay_a.dbf", 0), 0u);
  EXPECT_EQ(rilo_ReplayRecNo("replay_a.dbf", 12), 12u);
  EXPECT_EQ(rilo_ReplayRecNo("replay_b.dbf", 3), 3u);
  EXPECT_EQ(rilo_ReplayRecNo("replay_a.dbf", 13), 13u);
  EXPECT_EQ(rilo_ReplayRecNo("replay_a.dbf", 0), 13u);
  EXPECT_EQ(rilo_ReplayRecNo("replay_b.dbf", 0), 3u);
  EXPECT_EQ(rilo_ReplayRecNo("REPLAY_A.DBF", 0), 0u) << "names compare exactly";
}

}  // namespace
}  // namespace rilo::server

/*
 * Drives the navigation requests (skip, goto, seek, record count, pack and zap) against a FakeNav
 * table and checks the answer bytes. A request text goes in; an answer that starts with '+' holds
 * encoded records, which Records splits and Recnos reduces to record numbers, while refusals are
 * compared as plain text. The Navigation fixture owns the area, the order, the SET DELETED word
 * and the view callbacks that the requests reach through NavContext. State carries over between
 * requests in one test: the fake keeps its position and set_deleted_ keeps the last flag sent, so
 * the order of calls matters.
 */
#include "server/tables/areas/navigation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_nav.h"
#include "server/tables/tables_config.h"

namespace rilo::server {
namespace {

using testing::FakeNav;

struct Rec {
  uint32_t recno;
  // Bits as the tests use them: 0x40 is set in the flags bytes checked here, 0x02 marks the
  // end-of-file record and 0x10 a seek that found its key. So 0x42 is end of file and 0x50 a hit.
  uint8_t flags;
  uint32_t key_pos;  // when the trailer carries one
  bool operator==(const Rec&) const = default;
};

// Splits a "+..." answer into its encodings.
std::vector<Rec> Records(const std::string& answer) {
  std::vector<Rec> out;
  // A refusal such as "-101" gives an empty vector, not a failure, so callers that index the
  // result must first be sure that the request succeeded.
  if (answer.empty() || answer[0] != '+') return out;
  size_t p = 1;
  while (p + 3 <= answer.size()) {
    // The three length bytes are little-endian and do not count themselves. An encoding with
    // length 16 therefore takes 19 bytes, which is why both substr and the step to the next one
    // add 3.
    size_t len =
        uint8_t(answer[p]) | (uint8_t(answer[p + 1]) << 8) | (uint8_t(answer[p + 2]) << 16);
    std::string e = answer.substr(p, len + 3);
    Rec r{};
    r.flags = uint8_t(e[3]);
    r.recno = uint8_t(e[4]) | (uint8_t(e[5]) << 8) | (uint8_t(e[6]) << 16) |
              (uint32_t(uint8_t(e[7])) << 24);
    // A key position is taken only when '%' stands exactly five bytes before the end, the mark
    // plus a four-byte number. Only the two low bytes are read, enough for the small tables here.
    // Without that trailer key_pos stays 0.
    size_t pct = e.rfind('%');
    if (pct != std::string::npos && pct + 5 == e.size())
      r.key_pos = uint8_t(e[pct + 1]) | (uint8_t(e[pct + 2]) << 8);
    out.push_back(r);
    p += len + 3;
  }
  // Catches both framing faults: one or two stray bytes leave p short of the end, and a length
  // that runs past the answer pushes p beyond it.
  EXPECT_EQ(p, answer.size()) << "trailing bytes";
  return out;
}

std::vector<uint32_t> Recnos(const std::string& answer) {
  std::vector<uint32_t> out;
  for (const Rec& r : Records(answer)) out.push_back(r.recno);
  return out;
}

// Builds "distance;recno;flags;ahead". SkipText(-1, 3, 0, true) gives "-1;3;", one NUL byte, then
// ";T". The flags are a raw byte and not a digit, so the text may hold a NUL and must travel as a
// std::string with its length.
std::string SkipText(int distance, uint32_t recno, uint8_t flags, bool ahead) {
  std::string t = std::to_string(distance) + ";" + std::to_string(recno) + ";";
  t.push_back(static_cast<char>(flags));
  t += ";";
  t += ahead ? "T" : "F";
  return t;
}

class Navigation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration is process-wide, so it goes back to its defaults before each test here.
    rilo_SetTablesConfig({});
    area_.uiSkipBuf = 10;
    rilo_ListInit(&area_.LocksList, 4);
    ctx_.enc.area = &area_;
    ctx_.set_deleted = &set_deleted_;
    // The callbacks capture nothing and get the fixture back by casting their argument, which is
    // why cookie must be this. They only count, so a test can tell whether a request used the view
    // and whether it took it off again.
    ctx_.apply_view = [](void* c) { ++static_cast<Navigation*>(c)->applied_; };
    ctx_.clear_view = [](void* c) { ++static_cast<Navigation*>(c)->cleared_; };
    ctx_.cookie = this;
  }
  AREASTRU area_{};
  ORDERSTRU order_{};
  int32_t set_deleted_ = 0;
  NavContext ctx_;
  int applied_ = 0, cleared_ = 0;
};

TEST_F(Navigation, SkipReadAheadForwardEndsWithTheEofRecord) {
  FakeNav t = FakeNav::Table(4);
  std::string a = rilo_NavSkip(ctx_, t, SkipText(1, 1, 0, true));
  // The area allows 10 records, but the walk ends early: 2, 3 and 4 exist, and 5 is the
  // end-of-file record, numbered one past the last.
  EXPECT_EQ(Recnos(a), (std::vector<uint32_t>{2, 3, 4, 5}));
  auto recs = Records(a);
  EXPECT_EQ(recs.back().flags, 0x42);
  EXPECT_EQ(recs[0].flags, 0x40);
}

TEST_F(Navigation, SkipReadAheadBackwardStopsAtBof) {
  FakeNav t = FakeNav::Table(5);
  // Going backward adds no record for the beginning of file: from 3 the answer is 2 and 1, and it
  // simply ends there, unlike the forward case with its extra record.
  EXPECT_EQ(Recnos(rilo_NavSkip(ctx_, t, SkipText(-1, 3, 0, true))), (std::vector<uint32_t>{2, 1}));
  // The area is left as the last answered record says: on record 1 without Bof, so that a skip
  // of 0 from there answers what the client holds.
  EXPECT_EQ(t.rec.recno, 1u);
  EXPECT_FALSE(t.rec.bof);
  auto recs = Records(rilo_NavSkip(ctx_, t, SkipText(0, 1, 0, false)));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].flags, 0x40);
}

TEST_F(Navigation, SkipFromTheLastRecordAnswersOneEofRecord) {
  FakeNav t = FakeNav::Table(3);
  auto recs = Records(rilo_NavSkip(ctx_, t, SkipText(1, 3, 0, true)));
  // End of file ends the read-ahead at once, so the answer holds one record although more were
  // asked for.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].recno, 4u);
  EXPECT_EQ(recs[0].flags, 0x42);
}

TEST_F(Navigation, SkipStartsFromTheClientsRecordAndZeroReadsNothingAhead) {
  FakeNav t = FakeNav::Table(6);
  t.GoTo(5);  // another connection left the shared area here
  // Read-ahead repeats the requested distance rather than stepping by one: from 1 by 2 come 3 and
  // 5, and the next step passes record 6 and gives the end-of-file record 7. The start is the 1 in
  // the request, not the 5 where the table stood.
  EXPECT_EQ(Recnos(rilo_NavSkip(ctx_, t, SkipText(2, 1, 0, true))),
            (std::vector<uint32_t>{3, 5, 7}));
  // A distance of 0 would answer the same record again and again, so read-ahead is ignored and one
  // record comes back.
  EXPECT_EQ(Recnos(rilo_NavSkip(ctx_, t, SkipText(0, 2, 0, true))), std::vector<uint32_t>{2});
  EXPECT_EQ(Recnos(rilo_NavSkip(ctx_, t, SkipText(1, 2, 0, false))), std::vector<uint32_t>{3});
}

TEST_F(Navigation, ReadAheadHonoursTheAreasCountAndTheCap) {
  FakeNav t = FakeNav::Table(50);
  area_.uiSkipBuf = 4;
  // The area's count includes the record skipped to: 4 gives 2 to 5, and 1 below leaves just the
  // target.
  EXPECT_EQ(Recnos(rilo_NavSkip(ctx_, t, SkipText(1, 1, 0, true))),
            (std::vector<uint32_t>{2, 3, 4, 5}));
  area_.uiSkipBuf = 1;
  EXPECT_EQ(Recnos(rilo_NavSkip(ctx_, t, SkipText(1, 1, 0, true))), std::vector<uint32_t>{2});
  // The cap is a byte budget divided by the worst size of one record: its length, 3 bytes per
  // field and 26 bytes around them. For 65535 bytes and 2000 fields that is 65535 + 6000 + 26. The
  // last case shows that a count within the budget passes unchanged.
  EXPECT_EQ(rilo_ReadAheadCap(65535, 60000, 1), kMaxReadAheadBytes / (60000 + 3 + 26));
  EXPECT_EQ(rilo_ReadAheadCap(65535, 65535, 2000), kMaxReadAheadBytes / (65535 + 6000 + 26));
  EXPECT_EQ(rilo_ReadAheadCap(10, 100, 5), 10);
}

TEST_F(Navigation, WalksTheWholeTableInNaturalAndIndexOrder) {
  for (bool indexed : {false, true}) {
    FakeNav t = FakeNav::Table(23);
    std::vector<uint32_t> expect;
    if (indexed) {
      // 7 and 23 share no factor, so this visits each number from 1 to 23 once in scrambled order:
      // 1, 8, 15, 22, 6 and so on. A walk that fell back to natural order would not match it.
      for (uint32_t i = 0; i < 23; ++i) t.order.push_back((i * 7) % 23 + 1);
      expect = t.order;
    } else {
      for (uint32_t i = 1; i <= 23; ++i) expect.push_back(i);
    }
    std::vector<uint32_t> seen = Recnos(rilo_NavGoto(ctx_, t, "-1;\x00"));
    while (true) {
      // The next batch starts from the last record received, as a client would ask, so a gap or an
      // overlap between two batches shows up in seen.
      auto recs = Records(rilo_NavSkip(ctx_, t, SkipText(1, seen.back(), 0, true)));
      ASSERT_FALSE(recs.empty());
      bool eof = false;
      for (const Rec& r : recs) {
        // The end-of-file record carries number 24, which is no record of the table, so it ends
        // the walk without being added.
        if (r.flags & 0x02) {
          eof = true;
          break;
        }
        seen.push_back(r.recno);
      }
      if (eof) break;
    }
    EXPECT_EQ(seen, expect) << indexed;
    // and back from the bottom
    std::vector<uint32_t> back = Recnos(rilo_NavGoto(ctx_, t, "-2;\x00"));
    // There is no closing record on the way back, so the loop ends by count. The assertion on an
    // empty answer keeps it from running forever.
    while (back.size() < expect.size()) {
      auto r = Recnos(rilo_NavSkip(ctx_, t, SkipText(-1, back.back(), 0, true)));
      ASSERT_FALSE(r.empty());
      back.insert(back.end(), r.begin(), r.end());
    }
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, expect) << indexed;
  }
}

TEST_F(Navigation, KeyPositionsOfReadAheadComeFromTheFirstRecord) {
  FakeNav t = FakeNav::Table(10);
  ctx_.enc.send_key_pos = true;
  auto recs = Records(rilo_NavSkip(ctx_, t, SkipText(1, 2, 0, true)));
  ASSERT_GE(recs.size(), 4u);
  // Record 3 is third in natural order; the records read ahead then get 4, 5 and 6 by counting up
  // from it. The single ask checked at the end matters because finding a position can be costly in
  // a large order.
  EXPECT_EQ(recs[0].key_pos, 3u);
  EXPECT_EQ(recs[1].key_pos, 4u);
  EXPECT_EQ(recs[3].key_pos, 6u);
  EXPECT_EQ(t.rec.key_pos_asks, 1);
}

TEST_F(Navigation, SkipFromAHiddenRecordGoesToTheNearestVisibleInItsDirection) {
  FakeNav t = FakeNav::Table(6);
  t.filter = [](uint32_t r) { return r % 2 == 0; };
  // Standing on 3, which the filter hides: skip 0 stays there, as the drivers' skip 0 does;
  // 1 and -1 land on the visible neighbours, not one further.
  EXPECT_EQ(Recnos(rilo_NavSkip(ctx_, t, SkipText(0, 3, 0, true))), std::vector<uint32_t>{3});
  EXPECT_EQ(Recnos(rilo_NavSkip(ctx_, t, SkipText(1, 3, 0, false))), std::vector<uint32_t>{4});
  EXPECT_EQ(Recnos(rilo_NavSkip(ctx_, t, SkipText(-1, 3, 0, false))), std::vector<uint32_t>{2});
  // Read-ahead goes on from the landing record over visible records: 4, then 6, then the
  // end-of-file record 7, whose number comes from the whole table and not from the filtered count.
  EXPECT_EQ(Recnos(rilo_NavSkip(ctx_, t, SkipText(1, 3, 0, true))),
            (std::vector<uint32_t>{4, 6, 7}));
}

TEST_F(Navigation, GotoMovesAndOnlyTopAndBottomUseTheView) {
  FakeNav t = FakeNav::Table(5);
  // Marks the area as lent, so that the view callbacks come into play. The direct goto below
  // leaves both counters at 0, while going to the bottom applies and clears the view once each.
  ctx_.lent = true;
  EXPECT_EQ(Recnos(rilo_NavGoto(ctx_, t, "3;")), std::vector<uint32_t>{3});
  EXPECT_EQ(applied_, 0);
  EXPECT_EQ(Recnos(rilo_NavGoto(ctx_, t, std::string("-2;\x00", 4))), std::vector<uint32_t>{5});
  EXPECT_EQ(applied_, 1);
  EXPECT_EQ(cleared_, 1);
  // Zero, an unknown negative number and a number past the end are not errors: each answers the
  // end-of-file record, numbered 6 for a table of 5.
  for (const char* eof : {"0;", "-7;", "99;"}) {
    auto recs = Records(rilo_NavGoto(ctx_, t, eof));
    ASSERT_EQ(recs.size(), 1u) << eof;
    EXPECT_EQ(recs[0].flags, 0x42) << eof;
    EXPECT_EQ(recs[0].recno, 6u) << eof;
  }
}

TEST_F(Navigation, SetDeletedBitFollowsTheClient) {
  FakeNav t = FakeNav::Table(4);
  // The first byte of a record image is its deletion mark; '*' makes record 2 a deleted one.
  t.rec.images[1][0] = '*';
  rilo_NavSkip(ctx_, t, SkipText(1, 1, 1, false));
  EXPECT_EQ(set_deleted_, 1);
  EXPECT_TRUE(t.deleted_on);
  EXPECT_EQ(t.RecNo(), 3u) << "the deleted record 2 is skipped";
  // Asks again from record 1 with the same bit. The call counter stays at 1, so the setting is
  // changed only when the bit differs from set_deleted_.
  rilo_NavSkip(ctx_, t, SkipText(1, 1, 1, false));
  EXPECT_EQ(t.set_deleted_calls, 1) << "unchanged bit changes nothing";
  rilo_NavGoto(ctx_, t, std::string("-1;\x00", 4));
  EXPECT_EQ(set_deleted_, 0);
  EXPECT_FALSE(t.deleted_on);
  // The change stays in force even when the request then fails.
  t.fail_skip = true;
  EXPECT_EQ(rilo_NavSkip(ctx_, t, SkipText(1, 1, 1, false)), "-101");
  EXPECT_TRUE(t.deleted_on);
}

TEST_F(Navigation, SeekAnswers) {
  FakeNav t = FakeNav::Table(5);
  // Builds a seek request: the flags byte, a blank, the key length in one byte, then the key. With
  // a one-byte length the helper suits keys of up to 255 bytes.
  auto seek = [&](uint8_t flags, std::string key) {
    std::string text;
    text.push_back(static_cast<char>(flags));
    text.push_back(' ');
    text.push_back(static_cast<char>(key.size()));
    return rilo_NavSeek(ctx_, t, text + key);
  };
  EXPECT_EQ(seek(0, "R3"), "-004") << "no current order";
  // Both parts of an order are set before seeking again: the sequence in the fake and the current
  // order in the area. Without them the first seek was answered with -004.
  t.order = {5, 4, 3, 2, 1};
  area_.pTagCurrent = &order_;
  auto recs = Records(seek(0, "R3"));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].recno, 3u);
  EXPECT_EQ(recs[0].flags, 0x50);
  // A key that is not found is no refusal. The answer is the end-of-file record, with 0x10 missing
  // from its flags.
  EXPECT_EQ(Records(seek(0, "R9"))[0].flags, 0x42);
  EXPECT_EQ(seek(0, "bad"), "-002");
  EXPECT_EQ(seek(0, "fail"), "-101");
  EXPECT_EQ(seek(1, "R1").substr(0, 1), "+");
  // The seek's flags byte drives SET DELETED in the same way as the one in a skip.
  EXPECT_EQ(set_deleted_, 1);
}

TEST_F(Navigation, MalformedRequestsAreRefused) {
  FakeNav t = FakeNav::Table(3);
  // With an order in place the -004 answer for a missing one is out of play, so -002 can be put
  // down to the text alone.
  area_.pTagCurrent = &order_;
  t.order = {1, 2, 3};
  // The shortest texts lack the flags, the second byte or the length byte; the last one promises 5
  // key bytes and brings 2. Explicit lengths are needed because a plain literal would end at its
  // first NUL.
  const std::string seek_cases[] = {"", "\x01", std::string("\x00\x00", 2),
                                    std::string("\x00\x00\x05R1", 5)};
  for (const auto& s : seek_cases) EXPECT_EQ(rilo_NavSeek(ctx_, t, s), "-002") << s.size();
  // A number counts only when digits run up to its ";": "1" has no separator and "12x;" has a
  // stray letter.
  for (const char* s : {"", "1", "abc", "12x;"}) EXPECT_EQ(rilo_NavSkip(ctx_, t, s), "-002") << s;
  for (const char* s : {"", "5", "-1"}) EXPECT_EQ(rilo_NavGoto(ctx_, t, s), "-002") << s;
  // A skip cut short after the record number moves without flags or read-ahead.
  EXPECT_EQ(Recnos(rilo_NavSkip(ctx_, t, "1;1")), std::vector<uint32_t>{2});
}

TEST_F(Navigation, RecordCountZapAndPack) {
  FakeNav t = FakeNav::Table(4);
  EXPECT_EQ(rilo_NavRecCount(t), "+4;");
  t.rec.images[0][0] = '*';
  ctx_.may_write = false;
  // Without the right to write, both requests answer -ACC and the count stays at 4, although
  // record 1 is already marked for the pack.
  EXPECT_EQ(rilo_NavPack(ctx_, t), "-ACC");
  EXPECT_EQ(rilo_NavZap(ctx_, t), "-ACC");
  EXPECT_EQ(rilo_NavRecCount(t), "+4;");
  ctx_.may_write = true;
  EXPECT_EQ(rilo_NavPack(ctx_, t), "++++");
  // Pack drops the one marked record, so 4 becomes 3; zap later empties the table to 0.
  EXPECT_EQ(rilo_NavRecCount(t), "+3;");
  t.zap_ok = false;
  EXPECT_EQ(rilo_NavZap(ctx_, t), "-101");
  t.zap_ok = true;
  EXPECT_EQ(rilo_NavZap(ctx_, t), "++++");
  EXPECT_EQ(rilo_NavRecCount(t), "+0;");
}

TEST_F(Navigation, FilteredOwnAreaSkipHoldsTheFileWordOnlyDuringTheMove) {
  FakeNav t = FakeNav::Table(4);
  int32_t word = 0;
  int marker = 0;
  // Only the pointer being set matters here: it makes the area count as filtered, and the int
  // behind it merely supplies an address.
  area_.itmFltExpr = &marker;
  ctx_.file_lock_word = &word;
  std::vector<int32_t> seen;
  // Samples the lock word from inside each move. Four moves are made, to records 2, 3 and 4 and to
  // end of file, so the word must read 1 four times, read-ahead included, and be 0 again after the
  // answer.
  t.on_skip = [&] { seen.push_back(word); };
  EXPECT_EQ(Recnos(rilo_NavSkip(ctx_, t, SkipText(1, 1, 0, true))).size(), 4u);
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 1, 1, 1}));
  EXPECT_EQ(word, 0);
}

}  // namespace
}  // namespace rilo::server

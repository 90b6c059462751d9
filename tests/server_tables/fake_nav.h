// A navigable in-memory table for unit tests of the navigation requests: natural order or one
// order given as a record-number sequence, an optional filter and SET DELETED.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fake_source.h"
#include "server/tables/areas/navigation.h"

namespace rilo::server::testing {

// Simulates table navigation on the record images in rec, which also holds the position and the
// bof, eof and found flags that the overrides report. Sequence gives the record numbers in
// visiting order, and FirstFrom walks it to the nearest record that Visible accepts; GoTop,
// GoBottom and Skip all move through it. GoTo and Seek bypass Visible, so they can land on a
// filtered or deleted record. Running out of records ends in SetEof, one past the last record.
// Counters, switches and a hook let a test watch or fail calls.
struct FakeNav : NavArea {
  FakeSource rec;               // fields and record images
  std::vector<uint32_t> order;  // empty: natural order
  std::function<bool(uint32_t)> filter;
  bool deleted_on = false;  // the thread's SET DELETED
  // Seek does not count as a move, while a Skip back past the top counts twice because it calls
  // GoTop.
  int moves = 0, set_deleted_calls = 0;
  bool fail_skip = false;
  bool zap_ok = true;
  std::function<void()> on_skip;  // called at every Skip

  uint32_t Count() const { return static_cast<uint32_t>(rec.images.size()); }
  std::vector<uint32_t> Sequence() const {
    if (!order.empty()) return order;
    std::vector<uint32_t> s;
    for (uint32_t i = 1; i <= Count(); ++i) s.push_back(i);
    return s;
  }
  // Needs r in 1..Count(), since the image is read at r - 1; its first byte is the deletion flag.
  bool Visible(uint32_t r) const {
    if (deleted_on && rec.images[r - 1][0] == '*') return false;
    return !filter || filter(r);
  }
  // Leaves bof alone, so callers set it after this call when the table shows no record at all.
  void SetEof() {
    rec.recno = Count() + 1;
    rec.eof = true;
  }
  // Position of the current record in the sequence, or -1.
  int Pos() const {
    auto s = Sequence();
    auto it = std::find(s.begin(), s.end(), rec.recno);
    return it == s.end() ? -1 : static_cast<int>(it - s.begin());
  }
  bool GoTo(uint32_t r) override {
    ++moves;
    rec.bof = rec.found = false;
    if (r == 0 || r > Count()) {
      SetEof();
      return true;
    }
    rec.recno = r;
    rec.eof = false;
    return true;
  }
  // Tests start itself first; a start outside the sequence returns false with the position
  // unchanged.
  bool FirstFrom(int start, int dir) {
    auto s = Sequence();
    for (int i = start; i >= 0 && i < static_cast<int>(s.size()); i += dir) {
      if (Visible(s[i])) {
        rec.recno = s[i];
        rec.eof = false;
        return true;
      }
    }
    return false;
  }
  bool GoTop() override {
    ++moves;
    rec.bof = rec.found = false;
    if (!FirstFrom(0, 1)) {
      SetEof();
      rec.bof = true;
    }
    return true;
  }
  bool GoBottom() override {
    ++moves;
    rec.bof = rec.found = false;
    if (!FirstFrom(static_cast<int>(Sequence().size()) - 1, -1)) {
      SetEof();
      rec.bof = true;
    }
    return true;
  }
  bool Skip(int64_t n) override {
    // A forced failure comes before the hook and the count, so neither sees it.
    if (fail_skip) return false;
    if (on_skip) on_skip();
    ++moves;
    rec.found = false;
    if (n == 0) return true;
    rec.bof = false;
    const int dir = n > 0 ? 1 : -1;
    for (int64_t k = 0; k < (n > 0 ? n : -n); ++k) {
      if (rec.eof && dir > 0) return true;
      // From EOF a step back starts at the last entry: with 3 records pos is 3 and the search
      // begins at index 2.
      int pos = rec.eof ? static_cast<int>(Sequence().size()) : Pos();
      if (!FirstFrom(pos + dir, dir)) {
        if (dir > 0) {
          SetEof();
        } else {
          GoTop();
          // Set after GoTop, which clears it.
          rec.bof = true;
        }
        return true;
      }
    }
    return true;
  }
  bool HasCurrentOrder() override { return !order.empty(); }
  SeekOutcome Seek(std::string_view key, bool soft, bool last) override {
    if (key == "bad") return SeekOutcome::kBadKey;
    if (key == "fail") return SeekOutcome::kFailed;
    // Keys are the record images' first field text.
    auto s = Sequence();
    rec.found = false;
    rec.bof = false;
    int hit = -1;
    for (int i = 0; i < static_cast<int>(s.size()); ++i) {
      // Offset 1 passes the deletion flag, and only the key's length is compared: "R1" matches
      // both R1 and R10, and last picks the later one in the sequence.
      if (rec.images[s[i] - 1].compare(1, key.size(), key) == 0) {
        hit = i;
        if (!last) break;
      }
    }
    if (hit >= 0) {
      rec.recno = s[hit];
      rec.eof = false;
      rec.found = true;
    } else {
      SetEof();
    }
    (void)soft;
    return SeekOutcome::kDone;
  }
  bool Zap() override {
    if (!zap_ok) return false;
    rec.images.clear();
    SetEof();
    return true;
  }
  bool Pack() override {
    std::vector<std::string> kept;
    for (auto& i : rec.images)
      if (i[0] != '*') kept.push_back(i);
    // Later records close up: with record 2 of 3 deleted, the old record 3 becomes 2.
    rec.images = kept;
    return true;
  }
  bool ThreadDeleted() override { return deleted_on; }
  void SetThreadDeleted(bool on) override {
    ++set_deleted_calls;
    deleted_on = on;
  }

  // RecordSource through the fake record.
  uint16_t FieldCount() override { return rec.FieldCount(); }
  EncodeField Field(uint16_t i) override { return rec.Field(i); }
  const uint8_t* RecordImage() override { return rec.RecordImage(); }
  uint16_t RecordLength() override { return rec.RecordLength(); }
  uint32_t RecNo() override { return rec.recno; }
  bool Bof() override { return rec.bof; }
  bool Eof() override { return rec.eof; }
  bool Found() override { return rec.found; }
  uint32_t KnownRecCount() override { return Count(); }
  uint32_t RereadRecCount() override { return Count(); }
  uint32_t KeyPosition() override {
    ++rec.key_pos_asks;
    // Counts from 1 and includes hidden records; a record absent from the order gives -1 + 1 = 0,
    // as at EOF.
    return rec.eof ? 0 : static_cast<uint32_t>(Pos() + 1);
  }
  uint32_t KeyCount() override { return Count(); }
  VariantValue Variant(uint16_t) override { return {}; }

  // A table of n records with one C(4) field holding "R<recno>".
  static FakeNav Table(uint32_t n) {
    FakeNav t;
    t.rec.fields.push_back({FieldCode::kString, 4, 0});
    for (uint32_t i = 1; i <= n; ++i) {
      std::string img = " R" + std::to_string(i);
      // Flag plus four characters: record 7 is " R7  ". Texts stay distinct up to record 999.
      img.resize(5, ' ');
      t.rec.images.push_back(img);
    }
    t.rec.phantom = std::string(5, ' ');
    // Counts as a move, so a new table starts with moves at 1.
    t.GoTop();
    return t;
  }
};

}  // namespace rilo::server::testing

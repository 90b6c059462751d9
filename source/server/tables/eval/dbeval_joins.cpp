/*
 * Turns the join text of an evaluation into rows tied to work areas, then moves those areas
 * through the combinations that belong to a master record. rilo_dbEvalJoinAdd parses and checks
 * the text; rilo_dbEvalJoinStart notes where the joined areas stand, and rilo_dbEvalJoinRestore
 * goes back there. In between, Select sets up the first combination for a master record and Step
 * produces the following ones until it returns false. The state shared between these calls is the
 * areas' own record positions and bMatched in the rows, so moving a joined area between two steps
 * changes what comes next.
 */
#include "server/tables/eval/dbeval_joins.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "runtime/lang/eval.h"
#include "runtime/lang/operators.h"
#include "runtime/rdd/area_table.h"
#include "server/core/logs.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/eval/expressions.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
using runtime::Value;

namespace {

constexpr size_t kMaxJoinAlias = 61;

struct Word {
  const char* text;
  JoinType type;
};
// The words in the order they are looked for.
constexpr Word kWords[] = {{"CROSS", JoinType::kCross}, {"INNER", JoinType::kInner},
                           {"LEFT", JoinType::kLeft},   {"RIGHT", JoinType::kRight},
                           {"FULL", JoinType::kFull},   {"EMPTY", JoinType::kEmpty}};

// The cast to unsigned char is needed because toupper is undefined for negative char values, which
// bytes above 127 can be.
std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// One entry of the join text.
struct Entry {
  std::string_view type, alias, key;
};

// Cuts the next entry off text; false at the end of the list.
bool NextEntry(std::string_view* text, Entry* e) {
  if (text->empty()) return false;
  const size_t semi = text->find(';');
  const std::string_view whole = text->substr(0, semi);
  if (whole.empty()) return false;
  const size_t c1 = whole.find(',');
  const size_t c2 = c1 == std::string_view::npos ? c1 : whole.find(',', c1 + 1);
  // Both commas must be present and the type at least four characters long, the length of LEFT and
  // FULL. A malformed entry ends the list like an empty one does, so entries before it still count
  // and those after it are not read.
  if (c2 == std::string_view::npos || c1 < 4) return false;
  if (semi == std::string_view::npos) return false;  // an entry without its ";" is dropped
  e->type = whole.substr(0, c1);
  e->alias = whole.substr(c1 + 1, c2 - c1 - 1);
  // The key is the rest after the second comma and may hold commas itself: "LEFT,CUST,STR(ID,5);"
  // gives type LEFT, alias CUST and key STR(ID,5). A semicolon cannot be part of it, since the
  // entry was cut there first.
  e->key = whole.substr(c2 + 1);
  text->remove_prefix(semi + 1);
  return true;
}

bool Log(int above) { return rilo_DebugLevel() > above; }

// The work area a join alias names, with the connection's record of it.
rdd::WorkArea* FindJoined(USERSTRU* user, std::string_view alias, AREASTRU** astru) {
  *astru = rilo_FindAliasArea(user, alias);
  if (*astru) {
    if (rdd::WorkArea* wa = rilo_HeldWorkArea(*astru)) return wa;
  }
  // Falls back to the thread's own area table. The alias is rewritten in the form "NAME->", and
  // the two added characters are cut off again before the lookup. A row found this way may have no
  // AREASTRU, and the locking pass then refuses it unless its area is at the end.
  rdd::AreaTable& t = rdd::AreaTable::ForThread();
  const std::string rewritten = rilo_ReplaceAliases(user, std::string(alias) + "->");
  const uint16_t n = t.FindAlias(std::string_view(rewritten).substr(0, rewritten.size() - 2));
  return n ? t.Get(n) : nullptr;
}

char KeyType(rdd::WorkArea* wa) {
  rdd::Order* o = wa->CurrentOrder() ? wa->OrderAt(wa->CurrentOrder()) : nullptr;
  return o ? o->Desc().key_type : 'U';
}

}  // namespace

// Lists the area ids named in the join text, without duplicates and in text order. Unknown aliases
// are passed over here, whereas rilo_dbEvalJoinAdd treats an alias it cannot resolve as an error.
std::vector<uint32_t> rilo_dbEvalJoinAreaIds(USERSTRU* user, std::string_view text) {
  std::vector<uint32_t> ids;
  Entry e;
  while (NextEntry(&text, &e)) {
    std::string_view alias = e.alias;
    while (!alias.empty() && alias.front() == ' ') alias.remove_prefix(1);
    if (AREASTRU* a = rilo_FindAliasArea(user, alias.substr(0, kMaxJoinAlias)))
      if (std::find(ids.begin(), ids.end(), a->nAreaID) == ids.end()) ids.push_back(a->nAreaID);
  }
  return ids;
}

// Fills out with the checked rows. The first bad entry empties the list and returns false, while a
// text with no usable entry returns true with an empty list, meaning an evaluation without joins.
bool rilo_dbEvalJoinAdd(USERSTRU* user, std::string_view text, rdd::WorkArea* master,
                        JOINLIST* out) {
  out->clear();
  bool error = false;
  Entry e;
  while (!error && NextEntry(&text, &e)) {
    JOINROW row;
    const std::string type = Upper(e.type);
    const Word* word = nullptr;
    // The word may stand anywhere in the type, so "left outer" is taken as LEFT. When several
    // occur, the earliest in kWords wins.
    for (const Word& w : kWords)
      if (!word && type.find(w.text) != std::string::npos) word = &w;
    if (!word) {
      if (Log(0))
        rilo_WriteUserLog(user, -1, "ERROR rilo_dbEvalJoinAdd() unknown/ invalid JOIN type: %.*s",
                          static_cast<int>(e.type.size()), e.type.data());
      error = true;
      break;
    }
    row.type = word->type;
    row.szType = word->text;
    std::string_view alias = e.alias;
    while (!alias.empty() && alias.front() == ' ') alias.remove_prefix(1);
    alias = alias.substr(0, kMaxJoinAlias);
    row.pArea = FindJoined(user, alias, &row.pAStru);
    if (!row.pArea) {
      if (Log(0))
        rilo_WriteUserLog(user, -1, "ERROR rilo_dbEvalJoinAdd() ALIAS '%.*s' unknown for JOIN type: %s",
                          static_cast<int>(alias.size()), alias.data(), word->text);
      error = true;
      break;
    }
    row.szAlias = std::string(row.pArea->Alias());
    if (row.pArea == master) {
      if (Log(0))
        rilo_WriteUserLog(user, -1,
                          "ERROR rilo_dbEvalJoinAdd() JOIN on WA %s as %.*s JOIN: %.*s : pointing to master WA",
                          row.szAlias.c_str(), static_cast<int>(e.type.size()), e.type.data(),
                          static_cast<int>(e.key.size()), e.key.data());
      error = true;
      break;
    }
    bool twice = false;
    // An area has one record position, so two rows on the same area would move each other's
    // record.
    for (const JOINROW& r : *out) twice = twice || r.pArea == row.pArea;
    if (twice) {
      if (Log(0))
        rilo_WriteUserLog(user, -1, "ERROR rilo_dbEvalJoinAdd() double used WA %s for a %.*s JOIN: %.*s",
                          row.szAlias.c_str(), static_cast<int>(e.type.size()), e.type.data(),
                          static_cast<int>(e.key.size()), e.key.data());
      error = true;
      break;
    }
    if (Log(14))
      rilo_WriteUserLog(user, -1, "DEBUG rilo_dbEvalJoinAdd() join %s on '%.*s' to (%s)", word->text,
                        static_cast<int>(e.key.size()), e.key.data(), row.szAlias.c_str());
    if (row.type != JoinType::kCross) {
      if (e.key.empty()) {
        if (Log(0))
          rilo_WriteUserLog(user, -1, "ERROR rilo_dbEvalJoinAdd() missing key/ expression for JOIN type: %s",
                            word->text);
        error = true;
        break;
      }
      auto focus = rdd::FocusOn(*master);
      row.itmKey = rilo_CompileBlock(user, e.key);
      // A trial evaluation on the master's current record decides how the row is matched: a
      // logical value makes the key a condition tested by scanning, and another type makes it a
      // value to seek in an index.
      const Value v = runtime::EvalReadBlock(row.itmKey, nullptr, 0);
      row.bCondition = v.IsLogical();
      const bool master_below = rilo_RelationHasChild(row.pArea->Relations(), master) != 0;
      const bool joined_below = rilo_RelationHasChild(master->Relations(), row.pArea) != 0;
      bool refused = false;
      // A relation moves its child along with the parent. The searched area must therefore not
      // drag the area that supplies the key: RIGHT searches the master, the default types search
      // the joined area, and FULL does both.
      switch (row.type) {
        case JoinType::kRight: refused = joined_below; break;
        case JoinType::kFull: refused = master_below || joined_below; break;
        default: refused = master_below; break;
      }
      char value_type = v.TypeLetter();
      if (refused) {
        if (Log(0))
          rilo_WriteUserLog(user, -1, "ERROR rilo_dbEvalJoinAdd() relation active for JOIN type: %s",
                            word->text);
        error = true;
        value_type = 'X';
      }
      if (!row.bCondition) {
        // The sought value must have the type of the controlling order of the area being searched,
        // which is the master for RIGHT. Without a controlling order the type is 'U'.
        const char key_type = KeyType(row.type == JoinType::kRight ? master : row.pArea);
        if (value_type != key_type) {
          if (Log(0))
            rilo_WriteUserLog(user, -1,
                              "ERROR rilo_dbEvalJoinAdd() indexkey type '%c' <> value type '%c' for JOIN type: %s",
                              key_type, value_type, word->text);
          error = true;
        }
      }
      if (error) break;
    }
    out->push_back(std::move(row));
  }
  if (error || out->empty()) {
    if (error ? Log(0) : Log(20))
      rilo_WriteUserLog(user, -1, "%s rilo_dbEvalJoinAdd() no valid JOINs for rilo_dbEval",
                        error ? "ERROR" : "DEBUG");
    out->clear();
    return !error;
  }
  // Row order matters later, because Step varies the last row fastest. The stable sort keeps rows
  // of equal type in text order.
  std::stable_sort(out->begin(), out->end(), [](const JOINROW& a, const JOINROW& b) {
    return static_cast<int>(a.type) < static_cast<int>(b.type);
  });
  return true;
}

namespace {

// A value that is not logical counts as no match, unlike FOR and WHILE, where just a logical .F.
// rejects.
bool IsTrue(const Value& v) { return v.IsLogical() && v.AsLogical(); }

void ToEnd(rdd::WorkArea* wa) { (void)wa->GoTo(0); }

Value KeyIn(const JOINROW& row, rdd::WorkArea* area) {
  auto focus = rdd::FocusOn(*area);
  return runtime::EvalReadBlock(row.itmKey, nullptr, 0);
}

// Scans forward from the current record of searched for the condition; true when found.
bool ScanCondition(const JOINROW& row, rdd::WorkArea* searched) {
  // The condition is evaluated with the searched area in focus. The current record is tested
  // before skipping, so callers wanting the next match must skip first. A failed skip counts as
  // not found.
  auto focus = rdd::FocusOn(*searched);
  while (!searched->Eof()) {
    if (IsTrue(runtime::EvalReadBlock(row.itmKey, nullptr, 0))) return true;
    if (!searched->Skip(1).ok()) return false;
  }
  return false;
}

// The first combination of one row with the master's record.
bool PositionFirst(JOINROW& row, rdd::WorkArea* master) {
  if (row.type == JoinType::kCross) {
    row.bMatched = row.pArea->GoTop().ok() && !row.pArea->Eof();
    return row.bMatched;
  }
  row.bMatched = rilo_dbEvalJoinFirst(row, master, false) == 0;
  if (!row.bMatched) ToEnd(row.pArea);
  return row.bMatched || row.type != JoinType::kInner;
}

bool Advance(JOINROW& row, rdd::WorkArea* master) {
  // An unmatched row stands at its end and contributes a single combination, so there is nothing
  // to advance to.
  if (!row.bMatched) return false;
  if (!row.pArea->Skip(1).ok() || row.pArea->Eof()) return false;
  if (row.type == JoinType::kCross) return true;
  return rilo_dbEvalJoinNext(row, master);
}

}  // namespace

// Returns 0 on a match and 1 otherwise. With direction true the master is searched for the joined
// record; with false the joined area is searched for the master's. A failed move or seek also
// gives 1.
int rilo_dbEvalJoinFirst(JOINROW& row, rdd::WorkArea* master, bool direction) {
  rdd::WorkArea* searched = direction ? master : row.pArea;
  rdd::WorkArea* other = direction ? row.pArea : master;
  if (row.bCondition) {
    if (!searched->GoTop().ok()) return 1;
    return ScanCondition(row, searched) ? 0 : 1;
  }
  const Value key = KeyIn(row, other);
  if (!searched->Seek(key, false, false).ok()) {
    ToEnd(searched);
    return 1;
  }
  return searched->Found() && !searched->Eof() ? 0 : 1;
}

bool rilo_dbEvalJoinNext(JOINROW& row, rdd::WorkArea* master) {
  if (row.bCondition) {
    const uint32_t from = row.pArea->RecNo();
    if (ScanCondition(row, row.pArea)) return true;
    (void)row.pArea->GoTo(from);
    return false;
  }
  if (row.pArea->Eof()) return false;
  // Works because equal keys are adjacent in the controlling order. With master key 7 and joined
  // keys 7, 7, 8, the second 7 continues the run and 8 ends it.
  return runtime::ExactEqual(KeyIn(row, row.pArea), KeyIn(row, master));
}

// RIGHT takes precedence over EMPTY wherever they stand in the list; -1 leaves the master driving
// the scan.
int rilo_dbEvalJoinDriver(const JOINLIST& joins) {
  for (size_t i = 0; i < joins.size(); ++i)
    if (joins[i].type == JoinType::kRight) return static_cast<int>(i);
  for (size_t i = 0; i < joins.size(); ++i)
    if (joins[i].type == JoinType::kEmpty) return static_cast<int>(i);
  return -1;
}

void rilo_dbEvalJoinStart(JOINLIST& joins) {
  for (JOINROW& row : joins) {
    row.ulStartRec = row.pArea->Eof() ? 0 : row.pArea->RecNo();
    row.bMatched = false;
  }
  const int driver = rilo_dbEvalJoinDriver(joins);
  if (driver >= 0) (void)joins[static_cast<size_t>(driver)].pArea->GoTop();
}

// A false result means the master record gives no combination. The row skip is left alone because
// the driven scan moves it itself; -1 skips none.
bool rilo_dbEvalJoinSelect(JOINLIST& joins, rdd::WorkArea* master, int skip) {
  for (size_t i = 0; i < joins.size(); ++i) {
    if (static_cast<int>(i) == skip) continue;
    if (!PositionFirst(joins[i], master)) return false;
  }
  return true;
}

bool rilo_dbEvalJoinStep(JOINLIST& joins, rdd::WorkArea* master, int skip) {
  // Counts like an odometer: the last row advances first, and when it runs out the row before it
  // advances and the later ones restart. Two matches in the first row and three in the second give
  // six combinations.
  for (size_t i = joins.size(); i-- > 0;) {
    if (static_cast<int>(i) == skip) continue;
    if (!Advance(joins[i], master)) continue;
    for (size_t j = i + 1; j < joins.size(); ++j)
      if (static_cast<int>(j) != skip) (void)PositionFirst(joins[j], master);
    return true;
  }
  return false;
}

void rilo_dbEvalJoinEmpty(JOINLIST& joins, int keep) {
  for (size_t i = 0; i < joins.size(); ++i) {
    if (static_cast<int>(i) == keep) continue;
    ToEnd(joins[i].pArea);
    // Clearing the flag keeps Advance from moving on from the end position.
    joins[i].bMatched = false;
  }
}

void rilo_dbEvalJoinRestore(JOINLIST& joins) {
  for (JOINROW& row : joins) (void)row.pArea->GoTo(row.ulStartRec);
}

}  // namespace rilo::server

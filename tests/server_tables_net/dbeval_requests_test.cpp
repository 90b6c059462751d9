// The dbeval request "v" against the real server, in the own-area mode and in the lending mode
// with SHARE_TABLES off and on: results of blocks over scopes (FOR, WHILE, NEXT, RECORD, REST,
// backwards) equal what the fixture's JSON gives; the locking pass and what it leaves locked;
// the time limit; errors in blocks; joins over two fixture tables; and the server functions of
// search, evaluation, totals and joins called from client text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstdlib>

#include "common/packed_value.h"
#include "common/traffic_codec.h"
#include "runtime/item/serialize.h"
#include "support/fixture_json.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

using runtime::Value;

// A text with its 4-byte length and a separator byte.
std::string Text(const std::string& s) { return Le(s.size(), 4) + s + ";"; }

struct Eval {
  std::string block, for_text, while_text;
  long next = -1, record = -1, rest = -1;
  bool result = true, locks = false, desc = false, x = false;
  uint32_t start = 1;
  std::string joins;
  std::string Request(const std::string& id) const {
    return "v;" + id + ";" + Text(block) + Text(for_text) + Text(while_text) + std::to_string(next) + ";" +
           std::to_string(record) + ";" + std::to_string(rest) + ";" + (result ? "T" : "F") + ";" +
           (locks ? "T" : "F") + ";" + (desc ? "T" : "F") + ";" + (x ? "T" : "F") + ";" +
           std::to_string(start) + ";" + joins;
  }
};

// The value behind the encoded record of an answer that starts with head.
bool ResultOf(const std::string& answer, const std::string& head, Value* out) {
  if (answer.rfind(head, 0) != 0) return false;
  size_t p = head.size();
  if (p + 3 > answer.size()) return false;
  const size_t len = uint8_t(answer[p]) | (uint8_t(answer[p + 1]) << 8) | (uint8_t(answer[p + 2]) << 16);
  p += 3 + len;
  if (p + 4 > answer.size()) return false;
  std::string packed = answer.substr(p);
  packed.push_back('\0');  // the reader may write a zero byte behind the value
  uint8_t* bytes = reinterpret_cast<uint8_t*>(packed.data());
  uint8_t* target = nullptr;
  uint32_t target_len = 0;
  const common::UnpackedValue u =
      common::UnpackValue(bytes, bytes + packed.size() - 1, &target, &target_len, 1u << 30);
  bool ok = u.data && runtime::Deserialize(
                          std::string_view(reinterpret_cast<const char*>(u.data), u.length), out);
  common::BufferRelease(&target, &target_len);
  return ok;
}

std::vector<std::string> Texts(const Value& v) {
  std::vector<std::string> out;
  if (!v.IsArray()) return out;
  for (const Value& e : v.Array().items()) out.push_back(e.IsString() ? std::string(e.Str()) : "?");
  return out;
}
std::vector<long> Numbers(const Value& v) {
  std::vector<long> out;
  if (!v.IsArray()) return out;
  for (const Value& e : v.Array().items()) out.push_back(e.IsNumeric() ? static_cast<long>(e.AsNumber()) : -999);
  return out;
}

class DbevalRequests : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    json_ = test::LoadJsonFile(std::string(RILO_FIXTURE_DIR) + "/customers_cdx.json");
    ASSERT_FALSE(json_.IsNull()) << "fixture missing: " << RILO_FIXTURE_DIR;
    server_ = std::make_unique<TableServer>(GetParam().ini,
                                            std::vector<std::string>{"customers_cdx", "customers_six", "big"});
    ASSERT_TRUE(server_->running());
    c_ = server_->Login();
    ASSERT_TRUE(c_);
    id_ = Open(*c_, "customers_cdx", 1);
    ASSERT_FALSE(id_.empty());
  }
  std::string Open(client::Connection& c, const std::string& table, int area) {
    auto a = c.Request("O;" + table + ";;TF;;;" + std::to_string(area) + ";");
    if (!a || a->size() < 2 || (*a)[0] != '+') return "";
    return a->substr(1, a->find(';') - 1);
  }
  std::string Ask(const Eval& e) { return c_->Request(e.Request(id_)).value_or("(none)"); }
  Value Result(const Eval& e) {
    const std::string a = Ask(e);
    Value v;
    EXPECT_TRUE(ResultOf(a, "+", &v)) << a.substr(0, 60);
    return v;
  }
  const test::Json& Rec(size_t recno) const { return json_["records"].arr[recno - 1]; }
  size_t Count() const { return json_["records"].arr.size(); }

  test::Json json_;
  std::unique_ptr<TableServer> server_;
  std::unique_ptr<client::Connection> c_;
  std::string id_;
};

TEST_P(DbevalRequests, ScopesChooseTheRecords) {
  auto all = [&](auto pred) {
    std::vector<long> r;
    for (size_t i = 1; i <= Count(); ++i)
      if (pred(Rec(i))) r.push_back(static_cast<long>(i));
    return r;
  };
  std::vector<long> while_from_20;
  for (size_t i = 20; i <= Count() && Rec(i)["QTY"].Int() < 90; ++i) while_from_20.push_back(static_cast<long>(i));
  struct Case {
    const char* what;
    Eval e;
    std::vector<long> want;
  };
  auto eval = [](auto set) {
    Eval e;
    e.block = "RECNO()";
    set(e);
    return e;
  };
  const Case cases[] = {
      {"every record from the top", eval([](Eval&) {}), all([](const test::Json&) { return true; })},
      {"backwards from the bottom", eval([](Eval& e) { e.desc = true; }), [&] {
         auto v = all([](const test::Json&) { return true; });
         std::reverse(v.begin(), v.end());
         return v;
       }()},
      {"FOR", eval([](Eval& e) { e.for_text = "QTY > 50"; }), all([](const test::Json& r) { return r["QTY"].Int() > 50; })},
      {"WHILE from the start record", eval([](Eval& e) {
         e.while_text = "QTY < 90";
         e.start = 20;
       }),
       while_from_20},
      {"NEXT from the start record", eval([](Eval& e) {
         e.next = 5;
         e.start = 10;
       }),
       {10, 11, 12, 13, 14}},
      {"NEXT counts evaluated records", eval([](Eval& e) {
         e.next = 2;
         e.start = 1;
         e.for_text = "RECNO() % 10 == 0";
       }),
       {10, 20}},
      {"RECORD", eval([](Eval& e) { e.record = 7; }), {7}},
      {"REST", eval([](Eval& e) {
         e.rest = 1;
         e.start = 195;
       }),
       {195, 196, 197, 198, 199, 200}},
      {"backwards NEXT", eval([](Eval& e) {
         e.desc = true;
         e.next = 3;
         e.start = 50;
       }),
       {50, 49, 48}},
      {"NEXT 0", eval([](Eval& e) { e.next = 0; }), {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(Numbers(Result(k.e)), k.want);
  }
}

TEST_P(DbevalRequests, ResultsAndBlockParameters) {
  long qty = 0;
  for (size_t i = 1; i <= Count(); ++i) qty += Rec(i)["QTY"].Int();
  Eval sum;
  sum.block = "{|n, s| IIF(s == NIL, 0, s) + QTY}";
  sum.result = false;
  Value v = Result(sum);
  ASSERT_TRUE(v.IsNumeric());
  EXPECT_EQ(static_cast<long>(v.AsNumber()), qty);
  Eval counts;
  counts.block = "{|n| n}";
  EXPECT_EQ(Numbers(Result(counts)).size(), Count());
  EXPECT_EQ(Numbers(Result(counts)).back(), static_cast<long>(Count()));
  Eval gauss;
  gauss.block = "{|n, s| IIF(s == NIL, 0, s) + n}";
  gauss.result = false;
  v = Result(gauss);
  EXPECT_EQ(static_cast<long>(v.AsNumber()), static_cast<long>(Count() * (Count() + 1) / 2));
  Eval last;  // the second parameter of result collection is the array's last element
  last.block = "{|n, prev| IIF(prev == NIL, 0, prev) + 1}";
  last.next = 4;
  EXPECT_EQ(Numbers(Result(last)), (std::vector<long>{1, 2, 3, 4}));
  Eval none;
  none.next = 0;
  none.result = false;
  none.block = "1";
  EXPECT_TRUE(Result(none).IsNil());
  // The master ends where it began (start record), X not given.
  EXPECT_EQ(RecordsFrom(c_->Request(sum.Request(id_)).value_or(""), 1).at(0).recno, 1u);
}

TEST_P(DbevalRequests, ErrorsAndRefusals) {
  Eval bad;
  bad.block = "{|| NOSUCHFUNCTION()}";
  EXPECT_EQ(Ask(bad).rfind("-004", 0), 0u);
  Eval syntax;
  syntax.block = "QTY +* 2";
  EXPECT_EQ(Ask(syntax).rfind("-004", 0), 0u);
  Eval no_block;
  EXPECT_EQ(Ask(no_block), "-002");
  Eval bad_for;
  bad_for.for_text = "NOSUCHFUNCTION()";
  EXPECT_EQ(Ask(bad_for).rfind("-004", 0), 0u) << "FOR is tried once without a block";
  Eval locks;
  locks.block = "1";
  locks.locks = true;
  EXPECT_EQ(Ask(locks), "-003") << "locks without the autolock switch";
  EXPECT_EQ(*c_->Request("y;" + id_ + ";"), "+200;") << "the connection goes on";
  EXPECT_EQ(*c_->Request("v;" + id_ + ";" + Le(999, 4) + "x"), "-002") << "a length past the end";
}

TEST_P(DbevalRequests, LockingPassKeepsTheClientsLocksAndReleasesItsOwn) {
  ASSERT_EQ(*c_->Request("Y;DBFCDX;20;T;"), "+F;");
  ASSERT_EQ(c_->Request("l;" + id_ + ";r;5;").value_or("").rfind("+", 0), 0u);
  Eval e;
  e.block = "RECNO()";
  e.locks = true;
  e.x = true;  // record locks, no file lock
  e.next = 10;
  EXPECT_EQ(Numbers(Result(e)).size(), 10u);
  EXPECT_EQ(*c_->Request("b;" + id_ + ";8;"), "+1;5;") << "only the lock held before stays";
  e.x = false;  // the file lock first
  EXPECT_EQ(Numbers(Result(e)).size(), 10u);
  EXPECT_EQ(*c_->Request("b;" + id_ + ";8;"), "+1;5;");
  // Another connection holds record 3: the pass is refused and takes nothing with it.
  auto other = server_->Login();
  ASSERT_TRUE(other);
  const std::string oid = Open(*other, "customers_cdx", 1);
  ASSERT_FALSE(oid.empty());
  ASSERT_EQ(other->Request("l;" + oid + ";r;3;").value_or("").rfind("+", 0), 0u);
  e.x = true;
  EXPECT_EQ(Ask(e), "-003");
  EXPECT_EQ(*c_->Request("b;" + id_ + ";8;"), "+1;5;");
  EXPECT_EQ(other->Request("l;" + oid + ";r;2;").value_or("").rfind("+", 0), 0u)
      << "the records the refused pass had locked are free again";
}

TEST_P(DbevalRequests, TheTimeLimitAnswersWhatWasEvaluated) {
  const std::string big = Open(*c_, "big", 2);
  ASSERT_FALSE(big.empty());
  ASSERT_EQ(*c_->Request("Y;DBFCDX;114;10;"), "+120000;");
  Eval e;
  e.block = "{|n| n + LEN(REPLICATE('x', 2000))}";
  const std::string a = c_->Request(e.Request(big)).value_or("");
  Value v;
  ASSERT_TRUE(ResultOf(a, "-003;TIMEOUT;", &v)) << a.substr(0, 40);
  const auto got = Numbers(v);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 20000u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<long>(i + 1 + 2000));
  ASSERT_EQ(*c_->Request("Y;DBFCDX;114;120000;"), "+10;");
  EXPECT_EQ(*c_->Request("y;" + big + ";"), "+20000;");
}

TEST_P(DbevalRequests, JoinsOverTwoFixtureTables) {
  const std::string six = Open(*c_, "customers_six", 2);
  ASSERT_FALSE(six.empty());
  // For every master record the active joined records of the same QTY, in natural order.
  const std::string cond = "CUSTOMERS_SIX->QTY == CUSTOMERS_CDX->QTY .AND. CUSTOMERS_SIX->ACTIVE";
  std::vector<std::string> inner;
  for (size_t m = 1; m <= Count(); ++m)
    for (size_t j = 1; j <= Count(); ++j)
      if (Rec(j)["QTY"].Int() == Rec(m)["QTY"].Int() && Rec(j)["ACTIVE"].b)
        inner.push_back(Rec(m)["CODE"].str + Rec(j)["CODE"].str);
  Eval e;
  e.block = "CODE + CUSTOMERS_SIX->CODE";
  e.joins = "INNER,customers_six," + cond + ";";
  EXPECT_EQ(Texts(Result(e)), inner);
  // LEFT keeps the master records without a match once, the joined fields empty.
  std::vector<std::string> want_left;
  for (size_t m = 1; m <= Count(); ++m) {
    bool any = false;
    for (size_t j = 1; j <= Count(); ++j) {
      if (Rec(j)["QTY"].Int() == Rec(m)["QTY"].Int() && Rec(j)["ACTIVE"].b) {
        want_left.push_back(Rec(m)["CODE"].str + Rec(j)["CODE"].str);
        any = true;
      }
    }
    if (!any) want_left.push_back(Rec(m)["CODE"].str + "      ");
  }
  e.joins = "LEFT OUTER,customers_six," + cond + ";";
  EXPECT_EQ(Texts(Result(e)), want_left);
  // A seek-value key in the joined area's order: every master record meets its twin.
  ASSERT_EQ(c_->Request("o;" + six + ";11;BORNCODE;0;").value_or("").rfind("+", 0), 0u);
  e.joins = "INNER,customers_six,DTOS(BORN)+CODE;";
  e.block = "CODE == CUSTOMERS_SIX->CODE";
  const auto same = Result(e);
  ASSERT_TRUE(same.IsArray());
  EXPECT_GE(same.Array().size(), Count());
  for (const Value& b : same.Array().items()) EXPECT_TRUE(b.IsLogical() && b.AsLogical());
  // Refused lists.
  e.joins = "INNER,customers_six,QTY;";  // a number sought in a character order
  EXPECT_EQ(Ask(e), "-003");
  e.joins = "INNER,customers_cdx," + cond + ";";
  EXPECT_EQ(Ask(e), "-003") << "the master itself";
  e.joins = "INNER,customers_six," + cond + ";LEFT,customers_six," + cond + ";";
  EXPECT_EQ(Ask(e), "-003") << "one work area twice";
  e.joins = "SIDEWAYS,customers_six," + cond + ";";
  EXPECT_EQ(Ask(e), "-003") << "no join word";
  Eval no_block;
  no_block.joins = "INNER,customers_six," + cond + ";";
  const std::string a = Ask(no_block);
  EXPECT_EQ(a.rfind("-002;", 0), 0u) << a;
}

// A block evaluated once on one record of the area: its value.
Value Once(client::Connection& c, const std::string& id, const std::string& block, long recno = 1) {
  Eval e;
  e.block = block;
  e.record = recno;
  e.result = false;
  e.start = static_cast<uint32_t>(recno);
  const std::string a = c.Request(e.Request(id)).value_or("(none)");
  Value v;
  EXPECT_TRUE(ResultOf(a, "+", &v)) << block << ": " << a.substr(0, 80);
  return v;
}

std::string Str(const Value& v) { return v.IsString() ? std::string(v.Str()) : "(not a text)"; }
long Num(const Value& v) { return v.IsNumeric() ? static_cast<long>(v.AsNumber()) : -999; }
int Logical(const Value& v) { return v.IsLogical() ? (v.AsLogical() ? 1 : 0) : -1; }

TEST_P(DbevalRequests, SearchFunctionsFromClientText) {
  EXPECT_EQ(Str(Once(*c_, id_, "MIXKEY('A-12 b3', 4, 8)")), " 123A-b ");
  EXPECT_EQ(Str(Once(*c_, id_, "MIXKEY('007', 3, 3)")), "  7");
  EXPECT_EQ(Str(Once(*c_, id_, "MIXKEY('abc', 2, 5)")), " 0abc");
  EXPECT_EQ(Str(Once(*c_, id_, "MIXKEY('1 2 3 4 5 6 7 8 9 1 2 3 4 5 6 7 8 9', 20, 20)")).size(), 16u)
      << "both numbers cut to 16";
  // "Note 1" stands only in the memo of record 1.
  EXPECT_EQ(Logical(Once(*c_, id_, "RILO_FTS('Note 1')")), 1);
  EXPECT_EQ(Logical(Once(*c_, id_, "RILO_FTS('note 1', .T.)")), 1);
  EXPECT_EQ(Logical(Once(*c_, id_, "RILO_FTS('note 1')")), 0) << "case counts without lNoCase";
  EXPECT_EQ(Logical(Once(*c_, id_, "RILO_FTS('Note 1', .F., .T.)")), 0) << "lNoMemo";
  EXPECT_EQ(Logical(Once(*c_, id_, "RILO_FTS('Walker')")), 1) << "in the record itself";
  EXPECT_EQ(Logical(Once(*c_, id_, "{|| DBGOTO(0), RILO_FTS('Walker')}")), 0) << "at the end";
  EXPECT_EQ(Str(Once(*c_, id_, "LEFT(RILO_FTS(), 7)")), " C00001") << "the raw record";
  // Locate and continue; a WHILE starts at the current record.
  std::vector<long> over90;
  for (size_t i = 1; i <= Count(); ++i)
    if (Rec(i)["QTY"].Int() > 90) over90.push_back(static_cast<long>(i));
  ASSERT_GE(over90.size(), 3u);
  EXPECT_EQ(Num(Once(*c_, id_, "RILO_DBLOCATE('QTY > 90')", 100)), over90[0]);
  const long from = over90[1];
  long after = 0;
  for (long r : over90)
    if (r > from && after == 0) after = r;
  EXPECT_EQ(Num(Once(*c_, id_, "RILO_DBLOCATE('QTY > 90', 'RECNO() > 0')", from)), from);
  EXPECT_EQ(Num(Once(*c_, id_, "{|| RILO_DBLOCATE({|| QTY > 90}, {'RECNO() > 0'}), RILO_DBCONTINUE()}", from)), after);
  EXPECT_EQ(Num(Once(*c_, id_, "RILO_DBLOCATE('QTY > 100000')")), 0);
}

TEST_P(DbevalRequests, EvaluationTotalsAndJoinsFromClientText) {
  long qty = 0;
  for (size_t i = 1; i <= Count(); ++i) qty += Rec(i)["QTY"].Int();
  EXPECT_EQ(Num(Once(*c_, id_, "RILO_DBEVAL({|n, s| IIF(s == NIL, 0, s) + QTY})")), qty);
  EXPECT_EQ(Num(Once(*c_, id_, "LEN(RILO_DBEVAL('QTY', 'ACTIVE', , , , , .T.))")), [&] {
    long n = 0;
    for (size_t i = 1; i <= Count(); ++i) n += Rec(i)["ACTIVE"].b ? 1 : 0;
    return n;
  }());
  EXPECT_EQ(Logical(Once(*c_, id_, "RILO_DBEVAL('QTY', , , , , , , .T.)")), 0)
      << "locks on a shared table without the autolock switch";
  // Totals by ACTIVE runs in natural order, QTY summed.
  EXPECT_EQ(Logical(Once(*c_, id_, "RILO_DBTOTAL('tot', 'ACTIVE', {'QTY'})")), 1);
  std::vector<long> runs;
  for (size_t i = 1; i <= Count(); ++i) {
    if (i == 1 || Rec(i)["ACTIVE"].b != Rec(i - 1)["ACTIVE"].b) runs.push_back(0);
    runs.back() += Rec(i)["QTY"].Int();
  }
  const std::string tot = Open(*c_, "tot", 5);
  ASSERT_FALSE(tot.empty());
  EXPECT_EQ(*c_->Request("y;" + tot + ";"), "+" + std::to_string(runs.size()) + ";");
  Eval sums;
  sums.block = "QTY";
  EXPECT_EQ(Numbers([&] {
              const std::string a = c_->Request(sums.Request(tot)).value_or("");
              Value v;
              EXPECT_TRUE(ResultOf(a, "+", &v));
              return v;
            }()),
            runs);
  EXPECT_EQ(Logical(Once(*c_, id_, "RILO_DBTOTAL('../escape', 'ACTIVE', {'QTY'})")), 0);
  EXPECT_FALSE(fs::exists(server_->dir() / "escape.dbf")) << "the name stays under the data directory";
  // The join into a table of its own: one record there, then one per matching pair.
  const std::string six = Open(*c_, "customers_six", 2);
  ASSERT_FALSE(six.empty());
  auto made = c_->Request("N;jt;;DBFCDX;0;;0;2;CODE;C;6;0;QTY;N;5;0;;6;;dd.mm.yyyy;");
  ASSERT_TRUE(made && (*made)[0] == '+');
  const std::string jt = made->substr(1, made->find(';') - 1);
  ASSERT_EQ(c_->Request("{;" + id_ + ";1;F;" + jt + ";;;0;1;F;F;F;F;F;F;F;0;2;1,1;5,2;").value_or("").rfind("++++;", 0), 0u);
  const std::string join =
      "RILO_DBJOIN('CUSTOMERS_CDX', 'CUSTOMERS_SIX', {'CUSTOMERS_SIX->CODE', 'CUSTOMERS_CDX->QTY'}, "
      "'CUSTOMERS_CDX->CODE == CUSTOMERS_SIX->CODE .AND. CUSTOMERS_CDX->QTY > 95')";
  long pairs = 0;
  for (size_t i = 1; i <= Count(); ++i) pairs += Rec(i)["QTY"].Int() > 95 ? 1 : 0;
  EXPECT_EQ(Logical(Once(*c_, jt, join)), 1);
  EXPECT_EQ(*c_->Request("y;" + jt + ";"), "+" + std::to_string(1 + pairs) + ";");
  EXPECT_EQ(Logical(Once(*c_, jt, "RILO_DBJOIN('CUSTOMERS_CDX', 'CUSTOMERS_SIX', {'CODE'}, '1 + 1')")), 0)
      << "a FOR text that yields a number";
  auto empty = c_->Request("N;je;;DBFCDX;0;;0;1;CODE;C;6;0;;7;;dd.mm.yyyy;");
  ASSERT_TRUE(empty && (*empty)[0] == '+');
  EXPECT_EQ(Logical(Once(*c_, jt, "RILO_DBJOIN('CUSTOMERS_CDX', 'JE', {'CODE'})")), 1);
  EXPECT_EQ(*c_->Request("y;" + jt + ";"), "+" + std::to_string(1 + pairs) + ";") << "nothing added";
}

INSTANTIATE_TEST_SUITE_P(Modes, DbevalRequests, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

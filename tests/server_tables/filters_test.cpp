// Client expressions, kept filters, the connection's view on a lent work area and relations,
// in-process on copies of the customers fixture: alias rewriting, the setfilter scanner and
// its answers, connections that take one work area in turn with their own order, scopes and
// filter, invalid filters dropped, and relations that move the child area.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/db_functions.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/requests/filter_requests.h"
#include "server/tables/requests/relation_requests.h"
#include "server/tables/tables_config.h"
#include "server/tables/tables_log.h"
#include "support/fixture_json.h"

namespace rilo::server {
namespace {

namespace fs = std::filesystem;
namespace rdd = runtime::rdd;
using runtime::Value;

// A connection record with areas on tables that are not in the registry.
struct Conn {
  USERSTRU user;
  explicit Conn(int slot) { user.iUserStru = slot; }
  ~Conn() {
    if (user.AreasList) {
      rilo_ListWalk(user.AreasList, [](void* item) {
        rilo_ReleaseFilter(static_cast<AREASTRU*>(item));
        return true;
      });
    }
    rilo_FreeAreaList(&user);
    std::free(user.szHbError);
  }
  AREASTRU* Add(uint32_t id, const char* alias, TABLESTRU* table, bool current = true) {
    auto* a = static_cast<AREASTRU*>(rilo_ListAdd(rilo_AreaList(&user)));
    a->nAreaID = id;
    a->pTStru = table;
    rilo_CopyAlias(alias, a->szAlias);
    a->ulAliasHash = rilo_TablesNameHash(a->szAlias);
    a->bAttached = 1;
    if (current) {
      user.ulCurAreaID = id;
      user.pAStru = a;
    }
    return a;
  }
};

TABLESTRU Table(const char* park) {
  TABLESTRU t{};
  std::snprintf(t.szParkAlias, sizeof t.szParkAlias, "%s", park);
  return t;
}

void UseConfig(bool own, int debug = 20) {
  TablesConfig cfg;
  cfg.own_areas = own;
  cfg.debug_level = debug;
  rilo_SetTablesConfig(cfg);
}

// ---- alias rewriting ----

struct AliasCase {
  const char* text;
  const char* expect;
};

TEST(ReplaceAliases, RewritesTheConnectionsAliasesToTheirParkedAliases) {
  Conn c(1);
  TABLESTRU cust = Table("E12"), orders = Table("E7");
  c.Add(3, "CUST", &cust, false);
  c.Add(7, "ORDERS", &orders, true);
  const std::string long_name(64, 'L');
  const std::string long_text = long_name + "->X";
  const AliasCase cases[] = {
      {"CUST->NAME + FIELD->TOTAL", "E12->NAME + E7->TOTAL"},
      {"cust->NAME", "E12->NAME"},
      {"field->TOTAL>0", "E7->TOTAL>0"},
      {"NOSUCH->X + ORDERS->Y", "NOSUCH->X + E7->Y"},
      {"NAME = 'CUST->B'", "NAME = 'E12->B'"},  // quotes are not looked at
      {"->X", "->X"},
      {"(CUST->A)+ORDERS->B", "(E12->A)+E7->B"},
      {"", ""},
      {"NAME", "NAME"},
      {long_text.c_str(), long_text.c_str()},
  };
  for (const AliasCase& k : cases)
    EXPECT_EQ(rilo_ReplaceAliases(&c.user, k.text), k.expect) << k.text;
  // An area without a table keeps the name.
  c.Add(9, "LOOSE", nullptr, false);
  EXPECT_EQ(rilo_ReplaceAliases(&c.user, "LOOSE->A"), "LOOSE->A");
  // A connection without areas changes nothing.
  Conn none(2);
  EXPECT_EQ(rilo_ReplaceAliases(&none.user, "CUST->A"), "CUST->A");
}

// ---- the fixture: customers_cdx open in the test thread ----

class FilterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = RILO_FIXTURE_DIR;
    json_ = test::LoadJsonFile(src_ + "/customers_cdx.json");
    if (json_.IsNull()) GTEST_FAIL() << "fixture directory absent: " << src_;
    char tmpl[] = "/tmp/rilo_filters_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* ext : {".dbf", ".cdx", ".fpt"})
      fs::copy_file(src_ + "/customers_cdx" + ext, dir_ + "/customers_cdx" + ext);
    rdd::dbf::RegisterDbfDrivers();
    runtime::cdx::RegisterCdxFormat();
    auto& functions = runtime::FunctionTable::Global();
    if (!functions.Find("UPPER")) runtime::lib::RegisterStandardFunctions(functions);
    if (!functions.Find("RECNO")) rdd::RegisterDbFunctions(functions);
    UseConfig(true);
    rilo_SetTablesLogSink([this](int slot, std::string_view line) {
      lines_.emplace_back(std::to_string(slot) + ":" + std::string(line));
    });
    runtime::Thread().sets.Set(runtime::kSetOptimize, Value::Logical(true));
    runtime::Thread().sets.Set(runtime::kSetDeleted, Value::Logical(false));
    wa_ = Open(1, "CUST");
    ASSERT_NE(wa_, nullptr);
    Areas().SelectArea(1);
  }
  void TearDown() override {
    (void)Areas().CloseAll();
    rilo_SetTablesLogSink(nullptr);
    rilo_SetTablesConfig({});
    runtime::Thread().sets.Set(runtime::kSetOptimize, Value::Logical(true));
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  static rdd::AreaTable& Areas() { return rdd::AreaTable::ForThread(); }
  rdd::WorkArea* Open(uint16_t slot, const char* alias) {
    rdd::OpenInfo info;
    info.file = dir_ + "/customers_cdx.dbf";
    info.alias = alias;
    info.shared = true;
    auto r = rdd::OpenTable("DBFCDX", info);
    if (!r.ok()) return nullptr;
    auto in = Areas().Insert(std::move(r).value(), slot);
    return in.ok() ? Areas().Get(*in) : nullptr;
  }
  // Record numbers of the fixture in natural order that pass pred.
  std::vector<uint32_t> Where(const std::function<bool(const test::Json&)>& pred) const {
    std::vector<uint32_t> out;
    for (const auto& r : json_["records"].arr)
      if (pred(r)) out.push_back(static_cast<uint32_t>(r["recno"].Int()));
    return out;
  }
  const test::Json& Record(uint32_t recno) const { return json_["records"][recno - 1]; }
  // The recnos of a fixture order.
  std::vector<uint32_t> InOrder(const char* tag) const {
    std::vector<uint32_t> out;
    for (const auto& o : json_["orders"].arr)
      if (o["tag"].str == tag)
        for (const auto& r : o["recnos"].arr) out.push_back(static_cast<uint32_t>(r.Int()));
    return out;
  }
  bool Logged(const std::string& text) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  std::string src_, dir_;
  test::Json json_;
  rdd::WorkArea* wa_ = nullptr;
  std::vector<std::string> lines_;
};

// ---- the scanner ----

struct ScanCase {
  const char* text;
  bool accepted;
};

TEST_F(FilterFixture, ScannerRefusesWhatTheServerCannotFilter) {
  Conn c(1);
  TABLESTRU t = Table("CUST");
  c.Add(1, "CUST", &t);
  auto type_of = [&](std::string_view piece) { return rilo_ExprType(&c.user, piece); };
  const ScanCase cases[] = {
      {"ACTIVE", true},
      {"FIELD->AMOUNT > 0", true},
      {"field->AMOUNT > 0 .AND. ACTIVE", true},
      {"CUST->AMOUNT > 0", false},  // an alias the server would have to follow
      {"cust->AMOUNT > 0", false},
      {"NAME = 'A->B'", true},
      {"NAME = \"X\" .OR. ACTIVE", true},
      {"(((( ACTIVE ))))", true},
      {"((((( ACTIVE )))))", false},
      {"ACTIVE .AND. 1234", false},  // the last operand (5 characters) is numeric
      {"ACTIVE .AND. 5", true},      // too short to be tested by the scanner
      {"ACTIVE )", false},
      {"(AMOUNT .AND. ACTIVE)", false},
      {"ACTIVE .AND. (AMOUNT > 0 .OR. QTY)", false},
      {"ACTIVE .AND. (AMOUNT > 0 .OR. QTY > 3)", true},
      {"UPPER(NAME) = 'X' .and. ACTIVE", true},
      {"LEN(TRIM(NAME) .AND. ACTIVE) > 0", false},  // a call operand that is not logical
      {"AMOUNT > 1.5 .OR. ACTIVE", true},
      {"AMOUNT - >3", true},
      {"AMOUNT ->3", false},
  };
  for (const ScanCase& k : cases) EXPECT_EQ(rilo_FilterScan(k.text, type_of), k.accepted) << k.text;
}

TEST_F(FilterFixture, ExpressionTypesAreToldWithoutRunningWherePossible) {
  Conn c(1);
  TABLESTRU t = Table("CUST");
  c.Add(1, "CUST", &t);
  ASSERT_TRUE(wa_->GoTo(1).ok());
  EXPECT_EQ(rilo_ExprType(&c.user, "ACTIVE"), 'L');
  EXPECT_EQ(rilo_ExprType(&c.user, "AMOUNT * 2"), 'N');
  EXPECT_EQ(rilo_ExprType(&c.user, "CUST->NAME"), 'C');
  EXPECT_EQ(rilo_ExprType(&c.user, "FIELD->BORN"), 'D');
  EXPECT_EQ(rilo_ExprType(&c.user, "NAME +"), 'U');
  EXPECT_EQ(rilo_ExprType(&c.user, "NOSUCH"), 'U');
  EXPECT_EQ(rilo_ExprType(&c.user, "DBCLOSEALL()"), 'U') << "refused to client text";
  EXPECT_NE(Areas().Get(1), nullptr);
  EXPECT_EQ(c.user.iHbError, 0);
}

TEST_F(FilterFixture, CompilingClientText) {
  Conn c(1);
  TABLESTRU t = Table("CUST");
  c.Add(1, "CUST", &t);
  EXPECT_TRUE(rilo_TryCompileBlock(&c.user, "").IsNil());
  EXPECT_EQ(c.user.iHbError, 0);
  Value ok = rilo_TryCompileBlock(&c.user, "cust->AMOUNT > 0");
  ASSERT_TRUE(ok.IsBlock());
  ASSERT_TRUE(wa_->GoTo(1).ok());
  EXPECT_TRUE(runtime::EvalBlock(ok, nullptr, 0).IsLogical());
  EXPECT_TRUE(rilo_TryCompileBlock(&c.user, "{|| RECNO() }").IsBlock()) << "written as a block";
  EXPECT_TRUE(rilo_TryCompileBlock(&c.user, "NAME +").IsNil());
  EXPECT_NE(c.user.iHbError, 0);
  // Nesting beyond the compiler's limits is a syntax error, not a crash.
  c.user.iHbError = 0;
  const std::string deep = std::string(5000, '(') + "1" + std::string(5000, ')');
  EXPECT_TRUE(rilo_TryCompileBlock(&c.user, deep).IsNil());
  EXPECT_NE(c.user.iHbError, 0);
  // A refused function compiles to an undefined one: calling it raises an error and does
  // nothing else.
  c.user.iHbError = 0;
  Value refused = rilo_TryCompileBlock(&c.user, "DBCLOSEALL()");
  ASSERT_TRUE(refused.IsBlock());
  EXPECT_EQ(c.user.iHbError, 0);
  EXPECT_FALSE(rilo_ErrorFrame(&c.user, [&] { (void)runtime::EvalBlock(refused, nullptr, 0); }));
  ASSERT_NE(c.user.iHbError, 0);
  EXPECT_NE(std::string(c.user.szHbError).find(":12-1001-"), std::string::npos) << c.user.szHbError;
  EXPECT_NE(Areas().Get(1), nullptr);
}

// ---- the setfilter request ----

struct FilterCase {
  const char* text;
  FilterOutcome outcome;
};

TEST_F(FilterFixture, SetfilterAnswersAsTheTextDeserves) {
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "own area" : "lent area");
    UseConfig(own);
    rdd::WorkArea* other = Open(2, own ? "CUST2" : "E2");
    ASSERT_NE(other, nullptr);
    Areas().SelectArea(1);
    Conn c(1);
    // The thread knows the tables by their parked aliases (the client's own in the own mode).
    TABLESTRU t = Table("CUST"), t2 = Table(own ? "CUST2" : "E2");
    c.Add(2, "CUST2", &t2, false);
    AREASTRU* area = c.Add(1, "CUST", &t);
    const FilterCase cases[] = {
        {"F;ACTIVE", FilterOutcome::kKept},
        {"F;", FilterOutcome::kRemoved},
        {"F;CUST2->AMOUNT > 0", FilterOutcome::kClientSide},
        {"T;CUST2->AMOUNT > 0", FilterOutcome::kKept},  // the connection's own alias
        {"T;NOSUCH->AMOUNT > 0", FilterOutcome::kRefused},
        {"F;FIELD->AMOUNT > 0", FilterOutcome::kKept},
        {"F;NAME = 'A->B'", FilterOutcome::kKept},
        {"F;((((( ACTIVE )))))", FilterOutcome::kClientSide},
        {"T;((((( ACTIVE )))))", FilterOutcome::kKept},
        {"F;ACTIVE .AND. 1234", FilterOutcome::kClientSide},
        {"F;ACTIVE .AND. 5", FilterOutcome::kClientSide},  // the whole text is no logical
        {"F;LEN(NAME)", FilterOutcome::kClientSide},
        {"T;LEN(NAME)", FilterOutcome::kRefused},
        {"T;NAME +", FilterOutcome::kRefused},
        {"T;DBCLOSEALL() == NIL", FilterOutcome::kRefused},
        {"T;", FilterOutcome::kRemoved},
        {"X", FilterOutcome::kBadRequest},
        {"", FilterOutcome::kBadRequest},
    };
    for (const FilterCase& k : cases) {
      c.user.iHbError = 0;
      ASSERT_TRUE(wa_->GoTo(1).ok());
      const FilterOutcome got = rilo_FilterRequest(&c.user, area, wa_, k.text);
      EXPECT_EQ(static_cast<int>(got), static_cast<int>(k.outcome)) << k.text;
      const bool kept = k.outcome == FilterOutcome::kKept;
      if (k.outcome != FilterOutcome::kBadRequest) {
        EXPECT_EQ(area->itmFltExpr != nullptr, kept) << k.text;
        EXPECT_EQ(area->bFilterOpt, kept ? 1 : 0) << k.text;
        // Only the own area keeps the filter on the work area between requests.
        EXPECT_EQ(wa_->Filter() != nullptr, kept && own) << k.text;
      }
      ASSERT_NE(Areas().Get(1), nullptr) << "client text closed the table: " << k.text;
    }
    EXPECT_TRUE(Logged("ERROR rilo_Filter! <LEN(NAME)>  not optimized or syntax error:"));
    EXPECT_TRUE(Logged("DEBUG rilo_Filter! [ ForceOpt(1) ] accepted: CUST2->AMOUNT > 0"));
    rilo_ReleaseFilter(area);
    wa_->ClearFilter();
    (void)Areas().CloseArea(2);
  }
}

TEST_F(FilterFixture, ForcedFilterErrorsAreStoredForTheAnswer) {
  Conn c(1);
  TABLESTRU t = Table("CUST");
  AREASTRU* area = c.Add(1, "CUST", &t);
  ASSERT_TRUE(wa_->GoTo(1).ok());
  EXPECT_EQ(rilo_FilterRequest(&c.user, area, wa_, "T;NAME +"), FilterOutcome::kRefused);
  EXPECT_EQ(c.user.iHbError, 0) << "the type test refuses it before anything is compiled";
  // A call of a function that is no reserved built-in is run by the type test: its error is
  // stored and makes the answer.
  EXPECT_EQ(rilo_FilterRequest(&c.user, area, wa_, "T;STRTRAN(NAME, 'a') + 1 > 0"),
            FilterOutcome::kRefused);
  EXPECT_NE(c.user.iHbError, 0);
  ASSERT_NE(c.user.szHbError, nullptr);
  EXPECT_EQ(std::string(c.user.szHbError).substr(0, 9), "    :1-10") << c.user.szHbError;
  EXPECT_EQ(area->itmFltExpr, nullptr);
}

TEST_F(FilterFixture, OptimizeOffLeavesAllButForcedFiltersToTheClient) {
  Conn c(1);
  TABLESTRU t = Table("CUST");
  AREASTRU* area = c.Add(1, "CUST", &t);
  runtime::Thread().sets.Set(runtime::kSetOptimize, Value::Logical(false));
  EXPECT_EQ(rilo_FilterRequest(&c.user, area, wa_, "F;ACTIVE"), FilterOutcome::kClientSide);
  EXPECT_EQ(rilo_FilterRequest(&c.user, area, wa_, "T;DELETED()"), FilterOutcome::kKept);
  EXPECT_EQ(rilo_FilterRequest(&c.user, area, wa_, "T;((((( DELETED() )))))"),
            FilterOutcome::kKept);
  runtime::Thread().sets.Set(runtime::kSetForceOpt, Value::Logical(true));
  EXPECT_EQ(rilo_FilterRequest(&c.user, area, wa_, "T;LEN(NAME)"), FilterOutcome::kRefused);
  EXPECT_TRUE(Logged("ERROR rilo_Filter! <T;LEN(NAME)>  syntax error:"));
  runtime::Thread().sets.Set(runtime::kSetForceOpt, Value::Logical(false));
}

// ---- several connections on one lent work area ----

// One connection's view and where it stands.
struct Viewer {
  std::unique_ptr<Conn> conn;
  AREASTRU* area = nullptr;
  ORDERSTRU order{};
  INDEXSTRU index{};
  char tag[12] = {};
  Value top, bottom;
  // Makes the connection's current order the table's order of this tag.
  void Use(const char* name) {
    std::snprintf(tag, sizeof tag, "%s", name);
    std::snprintf(order.szTagName, sizeof order.szTagName, "%s", name);
    index.szTagName = tag;
    order.pIndex = &index;
    area->pTagCurrent = &order;
  }
  std::vector<uint32_t> seen;
  bool done = false;
};

TEST_F(FilterFixture, ConnectionsTakingOneAreaInTurnKeepTheirOwnView) {
  UseConfig(false);  // lending: FilterScope puts each view on and takes it off
  TABLESTRU t = Table("CUST");
  ASSERT_GT(wa_->OrderCount(), 0u) << "the production bag opens with the table";
  Viewer v[3];
  for (int i = 0; i < 3; ++i) {
    v[i].conn = std::make_unique<Conn>(i + 1);
    v[i].area = v[i].conn->Add(1, "CUST", &t);
  }
  // 0: natural order, filter ACTIVE. 1: order AMOUNT scoped to 0..500, no filter.
  // 2: order BORN, filter QTY > 10.
  Conn& c0 = *v[0].conn;
  ASSERT_EQ(rilo_FilterRequest(&c0.user, v[0].area, wa_, "F;ACTIVE"), FilterOutcome::kKept);
  v[1].Use("AMOUNT");
  v[1].top = Value::Integer(0);
  v[1].bottom = Value::Integer(500);
  v[1].order.itmScopeTop = &v[1].top;
  v[1].order.itmScopeBottom = &v[1].bottom;
  v[2].Use("BORN");
  ASSERT_EQ(rilo_FilterRequest(&v[2].conn->user, v[2].area, wa_, "F;QTY > 10"),
            FilterOutcome::kKept);

  std::vector<uint32_t> expect[3];
  expect[0] = Where([](const test::Json& r) { return r["ACTIVE"].b; });
  for (uint32_t r : InOrder("AMOUNT")) {
    const double amount = Record(r)["AMOUNT"].num;
    if (amount >= 0 && amount <= 500) expect[1].push_back(r);
  }
  for (uint32_t r : InOrder("BORN"))
    if (Record(r)["QTY"].Int() > 10) expect[2].push_back(r);
  ASSERT_FALSE(expect[1].empty() || expect[2].empty());

  // Round robin: each turn takes the area with its view, moves one step from where it stood
  // and gives the area back without its view.
  auto turn = [&](Viewer& x) {
    FilterScope view(&x.conn->user, x.area, wa_);
    if (x.seen.empty()) {
      ASSERT_TRUE(wa_->GoTop().ok());
    } else {
      ASSERT_TRUE(wa_->GoTo(x.seen.back()).ok());
      ASSERT_TRUE(wa_->Skip(1).ok());
    }
    if (wa_->Eof()) {
      x.done = true;
    } else {
      x.seen.push_back(wa_->RecNo());
    }
  };
  for (int guard = 0; guard < 1000 && !(v[0].done && v[1].done && v[2].done); ++guard) {
    for (Viewer& x : v)
      if (!x.done) turn(x);
    // Between turns the area carries nobody's filter or scope.
    EXPECT_EQ(wa_->Filter(), nullptr);
    // One connection leaves half way; the others go on undisturbed.
    if (guard == 10) {
      v[0].conn.reset();
      v[0].done = true;
    }
  }
  EXPECT_EQ(v[0].seen, std::vector<uint32_t>(expect[0].begin(), expect[0].begin() + 11));
  EXPECT_EQ(v[1].seen, expect[1]);
  EXPECT_EQ(v[2].seen, expect[2]);
  // The scopes came off with the last turn: the AMOUNT order counts every key again.
  const size_t amount = wa_->FindOrder("AMOUNT");
  ASSERT_GT(amount, 0u);
  auto count = wa_->OrderAt(amount)->KeyCount();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, json_["records"].size());
}

TEST_F(FilterFixture, AViewScopeLeavesAnAreaParkedMeanwhileAlone) {
  UseConfig(false);
  Conn c(2);
  TABLESTRU t = Table("CUST");
  AREASTRU* area = c.Add(1, "CUST", &t);
  rilo_KeepFilter(area, rilo_CompileBlock(&c.user, "ACTIVE"));
  {
    FilterScope view(&c.user, area, wa_);
    EXPECT_NE(wa_->Filter(), nullptr);
    area->bAttached = 0;  // as parking leaves it: the work area is not this thread's now
  }
  EXPECT_NE(wa_->Filter(), nullptr) << "an area parked meanwhile is not touched";
  rilo_ClearFilter(wa_, nullptr);
  area->bAttached = 1;
  {
    FilterScope view(&c.user, area, wa_);
    EXPECT_NE(wa_->Filter(), nullptr);
  }
  EXPECT_EQ(wa_->Filter(), nullptr);
  UseConfig(true);
  {
    FilterScope view(&c.user, area, wa_);
    EXPECT_EQ(wa_->Filter(), nullptr) << "an own area keeps its view itself";
  }
}

TEST_F(FilterFixture, AFilterThatNoLongerYieldsALogicalIsDroppedOnce) {
  UseConfig(false);
  Conn c(4);
  TABLESTRU t = Table("CUST");
  AREASTRU* area = c.Add(1, "CUST", &t);
  for (const char* bad : {"AMOUNT", "E99->AMOUNT > 0"}) {
    SCOPED_TRACE(bad);
    lines_.clear();
    rilo_KeepFilter(area, rilo_CompileBlock(&c.user, bad));
    ASSERT_TRUE(wa_->GoTo(1).ok());
    rilo_SetFilter(area, wa_, &c.user);
    EXPECT_EQ(area->itmFltExpr, nullptr);
    EXPECT_EQ(area->bFilterOpt, 0);
    EXPECT_EQ(wa_->Filter(), nullptr);
    EXPECT_EQ(c.user.iHbError, 0);
    EXPECT_TRUE(Logged("4:ERROR rilo_SetFilter! now invalid filter for WA CUST removed"));
    rilo_ClearFilter(wa_, area->pTagCurrent);
  }
}

// ---- relations ----

class RelationFixture : public FilterFixture {
 protected:
  void SetUp() override {
    FilterFixture::SetUp();
    if (IsSkipped()) return;
    child_ = Open(2, "KID");
    ASSERT_NE(child_, nullptr);
    Areas().SelectArea(1);
    parent_area_ = c_.Add(1, "CUST", &t1_, false);
    child_area_ = c_.Add(2, "KID", &t2_, false);
    Current(1);
  }
  void Current(uint32_t id) {
    Areas().SelectArea(static_cast<uint16_t>(id));
    c_.user.ulCurAreaID = id;
    c_.user.pAStru = id == 1 ? parent_area_ : child_area_;
  }
  RelationOutcome Ask(const std::string& text) {
    c_.user.iHbError = 0;
    return rilo_RelationRequest(&c_.user, text);
  }
  Conn c_{1};
  TABLESTRU t1_ = Table("CUST"), t2_ = Table("KID");
  AREASTRU* parent_area_ = nullptr;
  AREASTRU* child_area_ = nullptr;
  rdd::WorkArea* child_ = nullptr;
};

TEST_F(RelationFixture, ARelationMovesTheChildWithTheParent) {
  ASSERT_TRUE(wa_->SetOrder(0).ok());
  ASSERT_TRUE(child_->SetOrder(0).ok());
  EXPECT_EQ(Ask("x1;2;RECNO();"), RelationOutcome::kDone);
  ASSERT_EQ(wa_->Relations().size(), 1u);
  EXPECT_EQ(child_->RecNo(), wa_->RecNo()) << "set on the parent's current record";
  ASSERT_TRUE(wa_->GoTop().ok());
  EXPECT_EQ(child_->RecNo(), 1u);
  ASSERT_TRUE(wa_->Skip(16).ok());
  EXPECT_EQ(child_->RecNo(), 17u);
  ASSERT_TRUE(wa_->GoBottom().ok());
  EXPECT_EQ(child_->RecNo(), 200u);
  ASSERT_TRUE(wa_->Skip(-1).ok());
  EXPECT_EQ(child_->RecNo(), 199u);
  // A seek relation through the child's order, the child named by its alias.
  EXPECT_EQ(Ask("x2;"), RelationOutcome::kDone);
  EXPECT_TRUE(wa_->Relations().empty());
  const size_t borncode = child_->FindOrder("BORNCODE");
  ASSERT_GT(borncode, 0u);
  ASSERT_TRUE(child_->SetOrder(borncode).ok());
  EXPECT_EQ(Ask("x1;kid;DTOS(BORN)+CODE;"), RelationOutcome::kDone);
  ASSERT_TRUE(wa_->GoTo(41).ok());
  ASSERT_TRUE(wa_->Skip(1).ok());
  EXPECT_EQ(child_->RecNo(), 42u);
  EXPECT_TRUE(child_->Found());
  EXPECT_EQ(rilo_RelationHasChild(wa_->Relations(), child_), 1);
  EXPECT_EQ(rilo_RelationHasChild(wa_->Relations(), wa_), 0);
}

TEST_F(RelationFixture, RefusedRelationsLeaveTheParentWithout) {
  // A key that does not compile: the stored error makes the answer.
  EXPECT_EQ(Ask("x1;2;RECNO();"), RelationOutcome::kDone);
  EXPECT_EQ(Ask("x1;2;NAME +;"), RelationOutcome::kRefused);
  EXPECT_NE(c_.user.iHbError, 0);
  EXPECT_TRUE(wa_->Relations().empty());
  // Client text cannot reach refused functions through a relation key.
  EXPECT_EQ(Ask("x1;2;DBCLOSEALL();"), RelationOutcome::kRefused);
  EXPECT_NE(c_.user.iHbError, 0);
  EXPECT_NE(Areas().Get(2), nullptr);
  // The parent as its own child, and a cycle through the child.
  EXPECT_EQ(Ask("x1;1;RECNO();"), RelationOutcome::kRefused);
  EXPECT_EQ(c_.user.iHbError, 0);
  EXPECT_EQ(Ask("x1;2;RECNO();"), RelationOutcome::kDone);
  Current(2);
  EXPECT_EQ(Ask("x1;CUST;RECNO();"), RelationOutcome::kRefused);
  EXPECT_EQ(c_.user.iHbError, 0);
  EXPECT_TRUE(child_->Relations().empty());
  EXPECT_EQ(wa_->Relations().size(), 1u);
  Current(1);
}

TEST_F(RelationFixture, RequestsThatSetNothing) {
  const char* nothing[] = {"x1;9;RECNO();", "x1;NOSUCH;RECNO();", "x1;2;;", "x1;2;RECNO()",
                           "x1;2",          "x3;2;RECNO();",      "x",      ""};
  for (const char* text : nothing) {
    EXPECT_EQ(Ask(text), RelationOutcome::kDone) << text;
    EXPECT_TRUE(wa_->Relations().empty()) << text;
  }
  UseConfig(false);
  EXPECT_EQ(Ask("x1;2;RECNO();"), RelationOutcome::kDone) << "lending mode";
  EXPECT_TRUE(wa_->Relations().empty());
}

}  // namespace
}  // namespace rilo::server

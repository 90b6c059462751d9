// Audit lines: their exact texts in the connection log, the structure text of a work area, the
// field line only for a changed value, and the switch with its trail.
#include "server/journal/audit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/lang/thread_state.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "server/core/hooks.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/core/user_stru.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/table_journal.h"
#include "support/temp_dir.h"

namespace rilo::server {
namespace {

using rilo::test::TempDir;
namespace rdd = runtime::rdd;

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rilo_ResetOptions();
    ASSERT_TRUE(RILO_SETDIRBASE(dir_.path() + "/"));
    // The connection logs find a record's slot through the core's hook.
    rilo_Hooks().user_slot = [](const USERSTRU* u) { return static_cast<int>(u->iUserStru); };
    user_.iUserStru = 1;
    user_.bUdfRunning = 1;  // no answers: there is no socket
    user_.iPort = 4711;
    addr_ = "127.0.0.1";
    user_.szAddr = addr_.data();
    globe_.szTable = globe_name_.data();
    table_.pGlobe = &globe_;
    area_.pTStru = &table_;
  }
  void TearDown() override {
    // The audit switch lives outside the fixture, so a test that left it on would change how the
    // next one starts.
    rilo_SetAudit(false);
    // szAddr borrows the buffer of addr_, which is destroyed before user_ because it is declared
    // after it. Clearing the pointer keeps the record from outliving its text.
    user_.szAddr = nullptr;
    rilo_FreeAreaList(&user_);
  }
  std::string UserLog() const { return TempDir::Read(rilo_LogFileName(0)); }
  // The texts of the log's lines, without the time prefix and the line end.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    const std::string log = UserLog();
    size_t p = 0;
    while (p < log.size()) {
      const size_t e = log.find("\r\n", p);
      if (e == std::string::npos) break;
      // The prefix takes 19 characters, 6 for the date and 13 for the time, each with its blank. A
      // stored line of 39 characters gives 39 - 19 = 20, the length of "AUDIT DROP   old.dbf".
      // Every line must have the full prefix, since the subtraction is unsigned. A tail without a
      // line end is left out of the result.
      out.push_back(log.substr(p + 19, e - p - 19));  // "MM.DD hh:mm:ss.mmm "
      p = e + 2;
    }
    return out;
  }
  // Failure is reported with EXPECT and a null pointer, because ASSERT cannot be used in a
  // function that returns a value. Callers must therefore check the pointer before using it.
  static std::unique_ptr<rdd::WorkArea> People() {
    rdd::dbf::RegisterDbfDrivers();
    const rdd::FieldSpec fields[] = {{"NAME", 'C', 10, 0, 0}, {"AGE", 'N', 3, 0, 0}};
    auto wa = rdd::CreateTemporaryTable("DBFCDX", fields, true);
    EXPECT_TRUE(wa.ok());
    return wa.ok() ? std::move(*wa) : nullptr;
  }

  TempDir dir_;
  USERSTRU user_;
  std::string addr_;
  std::string globe_name_ = "people.dbf";
  GLOBESTRU globe_{};
  TABLESTRU table_{};
  AREASTRU area_{};
};

TEST_F(AuditTest, TableLevelLinesHaveTheirExactTexts) {
  auto wa = People();
  ASSERT_TRUE(wa);
  // The structure text is built from the fields of the work area, while the table name comes from
  // area_.
  rilo_AuditAction(&user_, &area_, wa.get(), 'C', {});
  rilo_AuditAction(&user_, &area_, wa.get(), 'I', "UPPER(NAME)");
  // With no area there is no table to name, so the line shows the text passed in. The 'O' call
  // below has an area and still shows its text, the order's name.
  rilo_AuditAction(&user_, nullptr, nullptr, 'D', "old.dbf");
  rilo_AuditAction(&user_, &area_, nullptr, 'O', "BYNAME");
  rilo_AuditAction(&user_, &area_, nullptr, 'Z', {});
  rilo_AuditAction(&user_, &area_, nullptr, 'P', {});
  rilo_AuditAction(&user_, &area_, nullptr, 'T', {}, 77);  // no such target area
  // This action leaves no line: nine calls are made here and eight lines are expected.
  rilo_AuditAction(&user_, &area_, nullptr, 'R', "ignored");
  rilo_AuditRecord(&user_, &area_, 7, "delete");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "AUDIT CREATE people.dbf STRUCT { { NAME, C, 10, 0 }, { AGE, N, 3, 0 } }",
                         "AUDIT CREATE people.dbf KEY    UPPER(NAME)",
                         "AUDIT DROP   old.dbf",
                         "AUDIT DROP   BYNAME",
                         "AUDIT ZAP    people.dbf",
                         "AUDIT PACK   people.dbf",
                         "AUDIT TRANS  people.dbf INTO   ?",
                         "AUDIT WA people.dbf RECNO 7 RECORD  delete",
                     }));
}

TEST_F(AuditTest, TransitionNamesTheTargetTable) {
  std::string target_name = "target.dbf";
  GLOBESTRU globe{};
  globe.szTable = target_name.data();
  TABLESTRU table{};
  // Only pGlobe is filled in, so the expected target name can come only from the shared record,
  // not from the table's own szTable.
  table.pGlobe = &globe;
  auto* target = static_cast<AREASTRU*>(rilo_ListAdd(rilo_AreaList(&user_)));
  // The last argument of the audit call is matched against this number in the connection's area
  // list.
  target->nAreaID = 5;
  target->pTStru = &table;
  rilo_AuditAction(&user_, &area_, nullptr, 'T', {}, 5);
  EXPECT_EQ(Lines(), std::vector<std::string>{"AUDIT TRANS  people.dbf INTO   target.dbf"});
}

TEST_F(AuditTest, FieldLineOnlyForAChangedValue) {
  auto wa = People();
  ASSERT_TRUE(wa);
  ASSERT_TRUE(wa->Append(false).ok());
  ASSERT_TRUE(wa->PutValue(0, runtime::Value::String("Bob")).ok());
  // The field is 10 wide, so the stored value is Bob and seven blanks. Passing exactly that text
  // counts as unchanged.
  rilo_AuditField(&user_, &area_, wa.get(), 1, 0, runtime::Value::String("Bob       "));
  EXPECT_TRUE(Lines().empty()) << "the same text writes nothing";
  // The line shows the stored value with its padding and the new value as passed. The field name
  // is put in lower case and filled to 10 characters before the separating blank, hence seven
  // blanks after "name".
  rilo_AuditField(&user_, &area_, wa.get(), 1, 0, runtime::Value::String("Ann"));
  rilo_AuditField(&user_, &area_, wa.get(), 1, 9, runtime::Value::String("x"));  // no such field
  EXPECT_EQ(Lines(),
            std::vector<std::string>{
                "AUDIT WA people.dbf RECNO 1 FIELD name       C-VALUE 'Bob       ' => 'Ann'"});
}

TEST_F(AuditTest, LongFieldNamesAndValuesAreNotCut) {
  const std::string big(3000, 'v');
  // A name of 13 characters is longer than the 10-character column and must push the rest of the
  // line along instead of losing its end.
  rilo_AuditFieldLine(&user_, "t.dbf", 12, "LONGFIELDNAME", 'M', "", big);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "AUDIT WA t.dbf RECNO 12 FIELD longfieldname M-VALUE '' => '" + big + "'");
}

TEST_F(AuditTest, SwitchStartsAFreshTrailAndEndsIt) {
  // This line gives the switch an existing log to discard; without it the count of one below would
  // prove nothing.
  rilo_WriteUserLog(&user_, 0, "an older line");
  rilo_AuditSwitch(&user_, true);
  EXPECT_TRUE(rilo_AuditOn());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u) << "the older log is gone";
  // szExename is filled in only further down, so ?exe? stands in its place here. The date format
  // is read from the thread's settings to keep the test independent of the default.
  EXPECT_EQ(lines[0], "AUDIT START  127.0.0.1:4711 ?exe? CP: EN  DF: " +
                          std::string(runtime::Thread().sets.date_format()) + "  conn-ID 0");
  rilo_AuditSwitch(&user_, true);  // already on: refused, nothing written
  EXPECT_EQ(Lines().size(), 1u);
  std::snprintf(user_.szExename, sizeof user_.szExename, "%s", "tool");
  rilo_AuditSwitch(&user_, false);
  EXPECT_FALSE(rilo_AuditOn());
  EXPECT_FALSE(std::filesystem::exists(rilo_LogFileName(0))) << "the trail was sent";
  rilo_AuditSwitch(&user_, false);  // already off: refused, nothing written
  // A refused call must not even create an empty log, so the test looks for the file and not for
  // its lines.
  EXPECT_FALSE(std::filesystem::exists(rilo_LogFileName(0)));
}

}  // namespace
}  // namespace rilo::server

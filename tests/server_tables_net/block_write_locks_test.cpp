// Code a request runs (a dbEval block, a module function called with "n") writes under the lock
// rules of the write requests, in every work-area mode, on a table two connections share: a
// record changes only under the connection's own record or file lock (another connection's
// lock, or none, refuses it with the lock error and leaves the record as it was), an append is
// refused (NETERR) while another connection holds the file lock, and a record the code appends
// enters the connection's lock list. Zap and pack need an exclusive open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table_server.h"
#include "udf_module_server.h"
#include "udf_support.h"

namespace rilo::testing {
namespace {

const char* const kModule = R"(
FUNCTION DropIt()
   DbDelete()
   RETURN RecNo()

FUNCTION AddOne()
   DbAppend()
   IF NetErr()
      RETURN "refused"
   ENDIF
   DbDelete()
   RETURN RecNo()
)";

// A text with its 4-byte length and a separator byte (the parts of a dbEval request).
std::string Text(const std::string& s) { return Le(s.size(), 4) + s + ";"; }

// "v": the block on one record (RECORD recno), or with recno 0 on the first record only.
std::string EvalOn(const std::string& id, const std::string& block, long recno) {
  return "v;" + id + ";" + Text(block) + Text("") + Text("") + (recno ? "-1;" : "1;") +
         std::to_string(recno ? recno : -1) + ";-1;F;F;F;F;1;";
}

class BlockWriteLocks : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ModuleServer>(GetParam().ini, std::vector<std::string>{"customers_cdx"},
                                             kModule);
    ASSERT_TRUE(server_->running());
    a_ = server_->Login();
    b_ = server_->Login();
    ASSERT_TRUE(a_ && b_);
    ida_ = Open(*a_);
    idb_ = Open(*b_);
    ASSERT_FALSE(ida_.empty());
    ASSERT_FALSE(idb_.empty());
  }
  static std::string Open(client::Connection& c) {
    auto a = c.Request("O;customers_cdx;;TF;;;1;");
    if (!a || a->size() < 2 || (*a)[0] != '+') return "";
    return a->substr(1, a->find(';') - 1);
  }
  static std::string Ask(client::Connection& c, const std::string& request) {
    return c.Request(request).value_or("(none)");
  }
  // Whether record n is deleted, as a connection that opens the table now reads it.
  bool Deleted(uint32_t n) {
    auto c = server_->Login();
    EXPECT_TRUE(c);
    if (!c) return false;
    const std::string id = Open(*c);
    auto r = RecordsFrom(Ask(*c, "g;" + id + ";" + std::to_string(n) + ";"), 1);
    EXPECT_EQ(r.size(), 1u);
    return !r.empty() && (r[0].flags & 0x08) != 0;
  }
  // A block change of record n (dbEval) or a module change of it ("n"); the answer.
  std::string Change(bool module, uint32_t n) {
    if (module) return Ask(*a_, UdfAreaRequest(ida_, '1', n, "DropIt"));
    return Ask(*a_, EvalOn(ida_, "DBDELETE()", n));
  }
  std::string AppendOne(bool module) {
    if (module) return Ask(*a_, UdfAreaRequest(ida_, '1', 1, "AddOne"));
    return Ask(*a_, EvalOn(ida_, "DBAPPEND(), IIF(NETERR(), 'refused', (DBDELETE(), RECNO()))", 0));
  }

  std::unique_ptr<ModuleServer> server_;
  std::unique_ptr<client::Connection> a_, b_;
  std::string ida_, idb_;
};

TEST_P(BlockWriteLocks, RecordChangesNeedTheConnectionsOwnLock) {
  struct Case {
    const char* what;
    bool module;
    uint32_t recno;
  };
  for (const Case& k : {Case{"dbEval block", false, 3}, Case{"module call", true, 4}}) {
    SCOPED_TRACE(k.what);
    const std::string rec = std::to_string(k.recno);
    // Another connection holds the record: refused with the lock error, nothing written.
    ASSERT_EQ(Ask(*b_, "l;" + idb_ + ";r;" + rec + ";").substr(0, 1), "+");
    std::string a = Change(k.module, k.recno);
    EXPECT_EQ(a.rfind("-004", 0), 0u) << a;
    EXPECT_NE(a.find("1022"), std::string::npos) << a;
    EXPECT_FALSE(Deleted(k.recno));
    // Nobody holds it: refused as an update request is.
    ASSERT_EQ(Ask(*b_, "k;" + idb_ + ";f"), "++++");
    a = Change(k.module, k.recno);
    EXPECT_EQ(a.rfind("-004", 0), 0u) << a;
    EXPECT_NE(a.find("1022"), std::string::npos) << a;
    EXPECT_FALSE(Deleted(k.recno));
    // Under the connection's record lock, and under its file lock: written.
    ASSERT_EQ(Ask(*a_, "l;" + ida_ + ";r;" + rec + ";").substr(0, 1), "+");
    a = Change(k.module, k.recno);
    EXPECT_EQ(a.substr(0, 1), "+") << a;
    EXPECT_TRUE(Deleted(k.recno));
    ASSERT_EQ(Ask(*a_, "k;" + ida_ + ";f"), "++++");
    ASSERT_EQ(Ask(*a_, "l;" + ida_ + ";f;"), "++++");
    a = Change(k.module, k.recno + 10);
    EXPECT_EQ(a.substr(0, 1), "+") << a;
    EXPECT_TRUE(Deleted(k.recno + 10));
    ASSERT_EQ(Ask(*a_, "k;" + ida_ + ";f"), "++++");
  }
}

TEST_P(BlockWriteLocks, AppendsFollowTheAppendRule) {
  uint32_t count = 200;
  for (const bool module : {false, true}) {
    SCOPED_TRACE(module ? "module call" : "dbEval block");
    // Another connection's file lock refuses the append: NETERR() is set, as for a driver's
    // refused append, and nothing is added.
    ASSERT_EQ(Ask(*b_, "l;" + idb_ + ";f;"), "++++");
    std::string a = AppendOne(module);
    EXPECT_EQ(a.substr(0, 1), "+") << a;
    EXPECT_NE(a.find("refused"), std::string::npos) << a;
    EXPECT_EQ(Ask(*b_, "y;" + idb_ + ";"), "+" + std::to_string(count) + ";");
    ASSERT_EQ(Ask(*b_, "k;" + idb_ + ";f"), "++++");
    // Free: appended, and the new record (changed in the same code) is the connection's lock.
    a = AppendOne(module);
    EXPECT_EQ(a.substr(0, 1), "+") << a;
    ++count;
    EXPECT_EQ(Ask(*b_, "y;" + idb_ + ";"), "+" + std::to_string(count) + ";");
    EXPECT_TRUE(Deleted(count)) << "the appended record took the code's change";
    const std::string rec = std::to_string(count);
    EXPECT_EQ(Ask(*b_, "l;" + idb_ + ";r;" + rec + ";"), "-004") << "a holds the new record";
    ASSERT_EQ(Ask(*a_, "k;" + ida_ + ";f"), "++++");
    EXPECT_EQ(Ask(*b_, "l;" + idb_ + ";r;" + rec + ";").substr(0, 1), "+");
    ASSERT_EQ(Ask(*b_, "k;" + idb_ + ";f"), "++++");
  }
}

TEST_P(BlockWriteLocks, AnExclusiveTableNeedsNoLock) {
  ASSERT_EQ(Ask(*b_, "C;" + idb_ + ";"), "++++");
  ASSERT_EQ(Ask(*a_, "C;" + ida_ + ";"), "++++");
  auto open = a_->Request("O;customers_cdx;;FF;;;1;");
  ASSERT_TRUE(open && open->size() > 1 && (*open)[0] == '+') << open.value_or("");
  const std::string id = open->substr(1, open->find(';') - 1);
  EXPECT_EQ(Ask(*a_, EvalOn(id, "DBDELETE()", 5)).substr(0, 1), "+");
  EXPECT_EQ(Ask(*a_, UdfAreaRequest(id, '1', 6, "DropIt")).substr(0, 1), "+");
  EXPECT_EQ(Ask(*a_, EvalOn(id, "DBAPPEND(), RECNO()", 0)).substr(0, 1), "+");
  EXPECT_EQ(Ask(*a_, "y;" + id + ";"), "+201;");
}

// Zap and pack need a table the connection opened exclusive in every mode, also where the server
// holds the table's work area exclusive for connections that share it.
TEST_P(BlockWriteLocks, ZapAndPackOfASharedTableAreRefused) {
  for (const char* request : {"z;", "p;"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(Ask(*a_, request + ida_ + ";"), "-101");
    EXPECT_EQ(Ask(*b_, "y;" + idb_ + ";"), "+200;") << "b's records are all there";
  }
  ASSERT_EQ(Ask(*a_, "l;" + ida_ + ";f;"), "++++");
  EXPECT_EQ(Ask(*a_, "z;" + ida_ + ";"), "-101") << "the file lock is not enough";
  ASSERT_EQ(Ask(*a_, "k;" + ida_ + ";f"), "++++");
  ASSERT_EQ(Ask(*b_, "C;" + idb_ + ";"), "++++");
  ASSERT_EQ(Ask(*a_, "C;" + ida_ + ";"), "++++");
  auto open = a_->Request("O;customers_cdx;;FF;;;1;");
  ASSERT_TRUE(open && open->size() > 1 && (*open)[0] == '+') << open.value_or("");
  const std::string id = open->substr(1, open->find(';') - 1);
  EXPECT_EQ(Ask(*a_, "z;" + id + ";"), "++++");
  EXPECT_EQ(Ask(*a_, "y;" + id + ";"), "+0;");
}

INSTANTIATE_TEST_SUITE_P(Modes, BlockWriteLocks, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing

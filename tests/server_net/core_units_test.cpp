// Unit checks of the network core that need no running server: the error handler's decisions
// and texts, the stored error text, and the admission rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "runtime/lang/thread_state.h"
#include "server/core/error_handler.h"
#include "server/core/net/listener.h"
#include "server/core/options.h"
#include "server/core/net/packed_data.h"
#include "server/core/user_stru.h"
#include "support/temp_dir.h"

namespace rilo::server {
namespace {

using runtime::ErrorAction;

// Builds an open-style error with fixed subcode, subsystem and operation, so that a test varies
// just the general code, the system code, the file and the flags. The flags say which ways out the
// error offers: substitute, retry or default.
runtime::ErrorPtr Err(int gen, int os, uint8_t flags, std::string file = {}) {
  auto e = runtime::MakeError(gen, 1001, "DBFCDX", "DBUSEAREA", flags);
  e->os_code = os;
  e->filename = std::move(file);
  return e;
}

// The handler writes its lines to the logs of the log directory: keep them out of the way.
class ErrorHandler : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so all its tests share one log directory.
  static void SetUpTestSuite() {
    dir_.emplace();
    RILO_SETDIRBASE(dir_->path() + "/");
  }
  static void TearDownTestSuite() { dir_.reset(); }
  // Being optional, the directory is created in SetUpTestSuite and removed in TearDownTestSuite
  // instead of living as long as the program's statics.
  static inline std::optional<test::TempDir> dir_;
};

// An error is settled without leaving the handler when it offers the matching way out: zero for a
// division, another try for a lock, the default for a shared open or an append lock. The last two
// also set the thread's neterr.
TEST_F(ErrorHandler, LocalDecisions) {
  runtime::Thread().neterr = false;
  auto zero = Err(runtime::kEgZeroDiv, 0, runtime::kErrCanSubstitute);
  auto r = DEFERROR(*zero, nullptr);
  EXPECT_EQ(r.action, ErrorAction::kSubstitute);
  EXPECT_TRUE(r.value.IsNumeric());
  EXPECT_EQ(r.value.AsNumber(), 0.0);

  auto lock = Err(runtime::kEgLock, 0, runtime::kErrCanRetry);
  EXPECT_EQ(DEFERROR(*lock, nullptr).action, ErrorAction::kRetry);

  auto shared = Err(runtime::kEgOpen, 32, runtime::kErrCanDefault);
  EXPECT_EQ(DEFERROR(*shared, nullptr).action, ErrorAction::kDefault);
  EXPECT_TRUE(runtime::Thread().neterr);

  // Cleared again so that the next check proves the append lock sets it, not the open error
  // before.
  runtime::Thread().neterr = false;
  auto append = Err(runtime::kEgAppendLock, 0, runtime::kErrCanDefault);
  EXPECT_EQ(DEFERROR(*append, nullptr).action, ErrorAction::kDefault);
  EXPECT_TRUE(runtime::Thread().neterr);
  runtime::Thread().neterr = false;
}

TEST_F(ErrorHandler, OtherErrorsBreakOff) {
  // A division by zero that offers no substitute, an open error that is no sharing violation.
  for (auto e : {Err(runtime::kEgZeroDiv, 0, 0),
                 Err(runtime::kEgOpen, 2, runtime::kErrCanDefault, "missing.dbf")}) {
    // Stays false if DEFERROR returns normally, so a decision in place of the break also fails the
    // test.
    bool broke = false;
    try {
      DEFERROR(*e, nullptr);
    } catch (const runtime::BreakSignal& b) {
      // Compares addresses: the signal must carry the very error that was raised.
      broke = b.error() == e.get();
    }
    EXPECT_TRUE(broke);
  }
}

TEST_F(ErrorHandler, MessageAndArguments) {
  auto e = Err(runtime::kEgOpen, 2, runtime::kErrCanDefault, "missing.dbf");
  EXPECT_EQ(RILO_ERRORMESSAGE(*e), "Error DBFCDX/1001  Open error: missing.dbf");
  auto w = runtime::MakeError(runtime::kEgArg, 1081, "BASE", "+", 0);
  w->severity = runtime::kSevWarning;
  w->subsystem.clear();
  runtime::Value args = runtime::Value::NewArray(2);
  args.Array()[0] = runtime::Value::String("abc");
  w->args = args;
  EXPECT_EQ(ARGUMENTS(*w), " [ 1] = Type: C Val: abc, [ 2] = Type: U");
  EXPECT_EQ(RILO_ERRORMESSAGE(*w),
            "Warning ???"
            "/1081  Argument error: +\n Arguments: ( [ 1] = Type: C Val: abc, [ 2] = "
            "Type: U)");
}

// The four numbers are stored in the order given. The flag after them picks the separator and the
// code: true gives a tab and 2, false gives "!" and 1. A second call replaces the first text.
TEST_F(ErrorHandler, StoredTextAndReplacement) {
  USERSTRU u;
  rilo_StoreError(&u, 21, 1001, 2, 4, true, "missing.dbf");
  EXPECT_STREQ(u.szHbError, "    :21-1001-2-4\tmissing.dbf");
  EXPECT_EQ(u.iHbError, 2);
  rilo_StoreError(&u, 33, 1020, 0, 0, false, "Data type error DBPUTVALUE");
  EXPECT_STREQ(u.szHbError, "    :33-1020-0-0!Data type error DBPUTVALUE");
  EXPECT_EQ(u.iHbError, 1);
  // The stored text is heap memory that the test has to free itself.
  std::free(u.szHbError);
  u.szHbError = nullptr;
  // Outside a connection nothing is stored and nothing fails.
  RILO_SETHRBERROR(21, 1, 2, 4, true, "x");
}

TEST(Admission, LocalClientsCompareWholeAddresses) {
  struct Case {
    const char* client;
    const char* bind;
    bool local;
  } cases[] = {
      {"127.0.0.1", "", true},
      {"127.0.0.10", "", false},
      {"127.0.0.2", "", false},
      {"192.168.1.10", "192.168.1.10", true},
      {"192.168.1.100", "192.168.1.10", false},
      {"127.0.0.1", "192.168.1.10", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rilo_IsLocalClient(c.client, c.bind), c.local) << c.client << " / " << c.bind;
}

TEST(Admission, AllowedPrefixes) {
  struct Case {
    const char* client;
    const char* list;
    bool allowed;
  } cases[] = {
      {"192.168.7.3", "192.168.;10.0.0.5;", true},
      {"10.0.0.5", "192.168.;10.0.0.5;", true},
      {"10.0.0.50", "192.168.;10.0.0.5;", true},
      {"172.16.0.1", "192.168.;10.0.0.5;", false},
      {"172.16.0.1", "192.168.;;", false},               // an empty entry admits nobody
      {"172.16.0.1", "172.16.0.1", false},               // text after the last ";" is ignored
      {"123.123.123.123", "123.123.123.123456;", true},  // entries count 15 characters
  };
  for (const auto& c : cases)
    EXPECT_EQ(rilo_AddressAllowed(c.client, c.list), c.allowed) << c.client << " / " << c.list;
}

}  // namespace
}  // namespace rilo::server

namespace rilo::server {
namespace {

TEST(PackedData, ConnectionLevelRule) {
  // A value of 513 bytes is packed compressed without frame compression, plain with it.
  std::string value(513, 'v');
  for (const auto& [zip, compressed] : {std::pair{-1, true}, std::pair{0, true}, {1, false}}) {
    USERSTRU u;
    u.iZipRecord = zip;
    const uint32_t n = rilo_PackData(&u, reinterpret_cast<const uint8_t*>(value.data()), 513, 0);
    // The top bit of the packed value's fourth byte marks it as compressed.
    EXPECT_EQ((u.pZipBuffer[3] & 0x80) != 0, compressed) << zip;
    uint8_t* target = nullptr;
    uint32_t size = 0, len = 0;
    const uint8_t* got = rilo_UnpackData(&target, &size, &len, u.pZipBuffer, u.pZipBuffer + n);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), len), value);
    // With the end given one byte too early the value is incomplete: the result must be null and
    // the length reset to 0, not left at 513 from the call before.
    EXPECT_EQ(rilo_UnpackData(&target, &size, &len, u.pZipBuffer, u.pZipBuffer + n - 1), nullptr);
    EXPECT_EQ(len, 0u);
    std::free(target);
    std::free(u.pZipBuffer);
  }
}

}  // namespace
}  // namespace rilo::server

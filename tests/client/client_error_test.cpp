// The server's error answers read into typed errors.
#include "client/client_error.h"

#include <gtest/gtest.h>

namespace rilo::client {
namespace {

// Each answer is a code of "-" and three characters, then optional detail. After ":" come the
// generic, sub and operating system codes, so "21-1001-2-0" gives 21, 1001 and 2. A tab starts the
// file name, which ends at the first space, the rest being the description; "!" starts a
// description without a file. Detail without numbers, as in "-LCK:SRV_LOCKED", sets no runtime
// error.
TEST(ClientError, ReadsTheServersErrorAnswers) {
  struct Case {
    std::string answer;
    ServerCode code;
    bool runtime;
    int generic, sub, os;
    std::string file, description;
  } cases[] = {
      {"-002", ServerCode::kBadParameters, false, 0, 0, 0, "", ""},
      {"-ACC", ServerCode::kAccessDenied, false, 0, 0, 0, "", ""},
      {"-004:21-1023-0-0\tpeople.dbf", ServerCode::kNotNow, true, 21, 1023, 0, "people.dbf", ""},
      {"-101:21-1001-2-0\tsub\\gone.dbf", ServerCode::kDriverError, true, 21, 1001, 2,
       "sub\\gone.dbf", ""},
      {"-004:38-1022-0-5", ServerCode::kNotNow, true, 38, 1022, 0, "", ""},
      {"-101:21-1006-0-1\tcust.cdx used by other", ServerCode::kDriverError, true, 21, 1006, 0,
       "cust.cdx", "used by other"},
      {"-002:33-1001-0-0!argument error", ServerCode::kBadParameters, true, 33, 1001, 0, "",
       "argument error"},
      {"-LCK:SRV_LOCKED", ServerCode::kBackupLocked, false, 0, 0, 0, "", "SRV_LOCKED"},
      {"-0201;", ServerCode::kOther, false, 0, 0, 0, "", ""},
      {"-011 key too long", ServerCode::kIndexNotMade, false, 0, 0, 0, "", " key too long"},
  };
  for (const Case& c : cases) {
    // Names the answer in a failure, since all cases share the checks below.
    SCOPED_TRACE(c.answer);
    const ClientError e = ParseErrorAnswer(c.answer);
    EXPECT_EQ(e.kind, ErrorKind::kServer);
    EXPECT_TRUE(static_cast<bool>(e));
    EXPECT_EQ(e.code, c.code);
    // The raw answer must survive the parse unchanged.
    EXPECT_EQ(e.answer, c.answer);
    EXPECT_EQ(e.has_runtime_error, c.runtime);
    EXPECT_EQ(e.generic_code, c.generic);
    EXPECT_EQ(e.sub_code, c.sub);
    EXPECT_EQ(e.os_code, c.os);
    EXPECT_EQ(e.file, c.file);
    EXPECT_EQ(e.description, c.description);
    // Only the presence of a message is required here, not its wording.
    EXPECT_FALSE(e.message.empty());
  }
}

// An answer without an error code, even an empty one, is still an error, but of the protocol kind.
// Only a default-built ClientError tests as false.
TEST(ClientError, OtherAnswersAreProtocolErrorsAndNoErrorIsFalse) {
  EXPECT_EQ(ParseErrorAnswer("++++").kind, ErrorKind::kProtocol);
  EXPECT_EQ(ParseErrorAnswer("").kind, ErrorKind::kProtocol);
  EXPECT_FALSE(static_cast<bool>(ClientError()));
  const ClientError e = ParseErrorAnswer("-101:21-1001-2-0\tgone.dbf");
  EXPECT_NE(e.message.find("gone.dbf"), std::string::npos) << e.message;
  EXPECT_NE(e.message.find("-101"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace rilo::client

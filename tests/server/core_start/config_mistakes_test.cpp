// Mistakes in the ini file are said, on standard error and in the main log, naming the key;
// the ones that would make the server run somewhere else than asked refuse the start.
#include <gtest/gtest.h>

#include <string>

#include "server/core_start/program_fixture.h"

namespace rilo::server {
namespace {

using program_test::ProgramTest;
using program_test::RunResult;

TEST_F(ProgramTest, SettingsThatAreNotTakenAreReported) {
  struct Case {
    const char* line;
    const char* said;
  } cases[] = {
      {"PORT=abc", "ERROR ini key PORT: 'abc' is not a number; ignored"},
      {"DATAPAHT=/tmp", "ERROR ini key DATAPAHT: unknown key; ignored"},
      {"TABLES_MAX=50", "ERROR ini key TABLES_MAX: 50 is outside 101 to 1000000; ignored"},
      {"LOCK_SCHEME=9", "ERROR ini key LOCK_SCHEME: 9 is outside 0 to 6; ignored"},
      {"DEFAULT_DRIVER=nsx", "ERROR ini key DEFAULT_DRIVER: 'nsx' is neither NTX nor CDX"},
      {"MEMO_TYPE=xyz", "ERROR ini key MEMO_TYPE: 'xyz' is none of DBT, FPT, SMT; ignored"},
      {"SHARE_TABLES=maybe", "ERROR ini key SHARE_TABLES: value 'maybe' is no flag word"},
      {"STOP_WORD=short", "ERROR ini key STOP_WORD: must be 8 characters long"},
      {"RECV_SPIN_US=fast", "ERROR ini key RECV_SPIN_US: 'fast' is not a number; ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A data directory that does not exist ends the start right after the settings are read.
    const std::string ini = WriteIni(std::string(c.line) + "\nDATAPATH=" + dir_.File("absent") + "\n");
    const RunResult r = Run(Program("rilodb-console"), {"config", ini});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(MainLog().find(c.said), std::string::npos);
  }
  // The keys the network core reads are known keys.
  {
    const std::string ini = WriteIni("RECV_SPIN_US=0\nFRAME_GAP_MS=300\nMAX_FRAME=100000\nDATAPATH=" +
                                     dir_.File("absent") + "\n");
    const RunResult r = Run(Program("rilodb-console"), {"config", ini});
    EXPECT_EQ(r.err.find("unknown key"), std::string::npos) << r.err;
  }
  // The value of a secret is never repeated.
  const std::string ini = WriteIni("STOP_WORD=leaky\nDATAPATH=" + dir_.File("absent") + "\n");
  const RunResult r = Run(Program("rilodb-console"), {"config", ini});
  EXPECT_EQ(r.err.find("leaky"), std::string::npos) << r.err;
}

TEST_F(ProgramTest, StartRefusalsAreSaidOnStandardError) {
  struct Case {
    std::string name;
    std::string ini_text;  // empty: no ini file at all
    std::string said;
  } cases[] = {
      {"no data directory", "[MAIN]\n" + Loopback() + "DATAPATH=" + dir_.File("absent") + "\n",
       "DataPath '" + dir_.File("absent") + "' does not exists"},
      {"IP that is no address", "[MAIN]\n" + Loopback() + "IP=no-such-if0\nDATAPATH=" + dir_.path() + "\n",
       "is neither an address nor an interface, refusing to start"},
      {"missing log directory",
       "[MAIN]\nIP=127.0.0.1\nPORT=" + std::to_string(port_) + "\nLOGPATH=" + dir_.File("nologs") +
           "\nDATAPATH=" + dir_.path() + "\n",
       "LogPath '" + dir_.File("nologs") + "/' does not exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ini = dir_.Write("refuse.ini", c.ini_text);
    const RunResult r = Run(Program("rilodb-console"), {"config", ini});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
  const RunResult missing = Run(Program("rilodb-console"), {"config", dir_.File("nothere.ini")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("ini file '" + dir_.File("nothere.ini") + "' cannot be read"),
            std::string::npos)
      << missing.err;
}

}  // namespace
}  // namespace rilo::server

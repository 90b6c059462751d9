// The settings object: every key of the server's ini file, section MAIN, with its default and its
// accepted range, plus the DATABASE sections.
//
// HApp::New reads the ini file named by the start-up code (startup.h) from the program directory;
// a missing file is no error (every member keeps its initial value). A member that is absent
// (std::nullopt) reaches the option store as NIL, and the server default applies there. Values
// outside a key's range are ignored silently and the member keeps its previous value.
// Reading has two side effects, in file order: LOGPATH sets the log directory at once, and each
// DATABASE section appends to the database list. Build one object per use; not shared.
#ifndef RILO_SERVER_CORE_SETTINGS_H_
#define RILO_SERVER_CORE_SETTINGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ini_reader.h"
#include "common/wire_keys.h"

namespace rilo::server {

// Built-in secrets, kept as setting defaults so that an operator can change them; never logged.
// The internal password (15 characters) and the users-file key (16) are shared with the client
// programs through common/wire_keys.h; the stop word (8 characters) is the stop client's.
using common::kDefaultInternalPassword;
using common::kDefaultUsersFileKey;
inline constexpr std::string_view kDefaultStopWord = "RDBXSTOP";
static_assert(kDefaultStopWord.size() == 8);

class HApp {
 public:
  // Reads the ini file of the start-up code (program directory + ini name) into a new object.
  static HApp New();
  // Reads the given file; a missing file keeps the initial values.
  static HApp FromFile(const std::string& path);
  // Applies parsed sections (for tests and for FromFile).
  void Apply(const common::IniSections& sections);

  std::optional<std::string> cServer;
  std::optional<std::string> cAddr;
  int nPort = 2812;
  int64_t nTimeOut = -1;
  std::string DataPath;
  std::string LogFile;
  bool lLower = false;
  bool lFileFunc = false;
  bool lAnyExt = false;
  bool lShare = true;
  bool lNoSaveWA = true;
  int nDriver = 0;
  int nBigLock = 0;
  bool lPass4M = false;
  bool lPass4L = false;
  bool lPass4D = false;
  std::string cPassFile = "rilo_users";
  int64_t nSUserID = 0;
  int64_t nSGroupID = 0;
  std::optional<std::string> cSUser;
  bool lCryptTraffic = false;
  std::optional<std::string> cTrigger;
  int64_t nZombieCheck = 0;
  std::optional<std::string> cBCService;
  std::optional<std::string> cBCInterface;
  std::optional<int> nBCPort;
  int nDebugMode = 1;
  std::optional<int64_t> nMaxVars;
  std::optional<int64_t> nMaxVarSize;
  int nCacheRecords = 10;
  std::optional<int64_t> nTables_max;
  std::optional<int> nUsers_max;
  bool lOptimize = true;
  std::optional<int> nAutOrder;
  int nMemoType = 0;
  bool lForceOpt = false;
  bool lUDFEnabled = false;
  int nMemoBlkSize = 0;
  bool lHardCommit = false;
  bool lSMBServer = false;
  std::string cSMBPath;
  std::optional<std::string> cAddrSpace;
  std::string cSvcName = "RiloDBx_Service";
  bool lBackupInfo = true;
  std::string cBackupInfo = "BACK-UP,WAITING,ESC-> GO ,ESC->QUIT";
  std::string cDataLogFile;
  // Limits against careless and hostile clients (see AppOptions for their effect).
  int nLoginTimeout = 30;     // LOGIN_TIMEOUT: seconds, 0 to 3600; 0 = no limit
  int nMaxConnPerAddr = 0;    // MAX_CONN_PER_IP: 0 to 65534; 0 = no cap
  int nLoginFailDelay = 250;  // LOGIN_FAIL_DELAY: milliseconds, 0 to 10000; 0 = no delay
  int nMaxAreas = 250;        // MAX_AREAS: 1 to 65534
  // Secrets (INTERNAL_PASSWORD, USERS_FILE_KEY, STOP_WORD); never logged or shown.
  std::string cInternalPassword = std::string(kDefaultInternalPassword);
  std::string cUsersFileKey = std::string(kDefaultUsersFileKey);
  std::string cStopWord = std::string(kDefaultStopWord);

  // What the start-up reports before it refuses to start.
  std::string cIniFile;       // the file read
  bool bIniMissing = false;   // it could not be read
  bool bIpUnresolved = false;  // IP named neither an address nor an interface

 private:
  void ApplyMainKey(const std::string& key, const std::string& value);
  void ApplyDatabase(const common::IniSection& section);
};

// ---- conversions of ini values ----

// A security or feature flag: "1", "yes", "true", "on" (any case) are on; everything else off.
bool IniFlag(std::string_view value) noexcept;
// The integer part of the leading number of the value ("12.7x" gives 12); 0 when none.
int64_t IniNumber(std::string_view value) noexcept;
// Backslashes become "/" (paths on this system are "/"-separated).
std::string IniPath(std::string_view value);

// The IPv4 address text of a network interface (names compared without case); with an empty
// name the first interface with a hardware address. Empty when none matches.
std::string IPFORINTERFACE(std::string_view name);

}  // namespace rilo::server

#endif  // RILO_SERVER_CORE_SETTINGS_H_

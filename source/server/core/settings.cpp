/*
 * Turns the ini file into the settings object HApp, starting from its built-in values. HApp::New
 * and FromFile read the sections, Apply walks them in file order, and ApplyMainKey or
 * ApplyDatabase handles the keys of each known section. Small helpers check flags, numbers and
 * secrets and report what is not taken as written, so a bad line costs one setting and not the
 * whole start. Some keys act at once outside the object: LOGPATH sets the log directory, and a
 * DATABASE section registers its path. The order of lines therefore matters.
 */
#include "server/core/settings.h"

#include <cstdio>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/base/small_strings.h"
#include "server/core/helpers.h"
#include "server/core/hooks.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/core/startup.h"

namespace rilo::server {

namespace {

// A setting that is not taken as written: one ERROR line in the main log and on standard
// error, naming the key (never the value of a secret).
void Complain(const std::string& key, const std::string& what) {
  const std::string line = "ERROR ini key " + key + ": " + what;
  rilo_WriteLog(0, line.c_str());
  std::fprintf(stderr, "%s\n", line.c_str());
}


std::string Lower(std::string_view s) {
  std::string out(s);
  base::ToLowerAscii(out.data(), out.size());
  return out;
}

// "a;b" becomes "a;b;" and an empty value becomes ";", while a text that already ends in ";" is
// unchanged.
std::string WithSemicolon(std::string v) {
  if (v.empty() || v.back() != ';') v.push_back(';');
  return v;
}

// A flag value that is neither a clear on-word nor a clear off-word is taken as off, and said so
// in the log: a mistyped security flag must not leave the server open without a trace.
bool Flag(const std::string& key, const std::string& value) {
  // This line alone decides on or off; the rest just works out whether to complain. " NO " and an
  // empty value are off silently, while "ture" is off with an ERROR line.
  if (IniFlag(value)) return true;
  const std::string_view v = common::TrimBlanks(value);
  bool clear_off = v.empty();
  for (std::string_view off : {"0", "no", "false", "off"}) {
    clear_off = clear_off || base::EqualNoCase(v, off);
  }
  if (!clear_off) {
    Complain(key, "value '" + std::string(v) +
                      "' is no flag word (1, yes, true, on / 0, no, false, off); taken as off");
  }
  return false;
}

// A whole number, with an optional sign and fraction and blanks around it.
bool IsNumber(std::string_view v) {
  // The digits on both sides of the point are counted together, so "5.", ".5" and " -3 " pass,
  // while ".", "1e3" and "5 6" do not. A fraction is accepted here but dropped by IniNumber, which
  // reads "12.9" as 12.
  v = common::TrimBlanks(v);
  size_t i = 0;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
  size_t digits = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) ++digits;
  if (i < v.size() && v[i] == '.') {
    for (++i; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) ++digits;
  }
  return digits > 0 && i == v.size();
}

// A number setting: true when the value is a number in [lo, hi]. Anything else is reported
// and the caller keeps its current value.
bool InRange(const std::string& key, const std::string& value, int64_t num, int64_t lo,
             int64_t hi) {
  // The text is tested before the number, because IniNumber turns "abc" into 0 and 0 lies within
  // several of the ranges. LOGIN_TIMEOUT = abc would otherwise switch the timeout off.
  if (!IsNumber(value)) {
    Complain(key, "'" + value + "' is not a number; ignored");
    return false;
  }
  // Both bounds are included. IniNumber stops at the 64-bit limits instead of wrapping, so an
  // enormous value lands outside the range and the callers' casts to int do not cut off digits.
  if (num < lo || num > hi) {
    Complain(key, value + " is outside " + std::to_string(lo) + " to " + std::to_string(hi) +
                      "; ignored");
    return false;
  }
  return true;
}

// A number setting without a range of its own.
void CheckNumber(const std::string& key, const std::string& value) {
  // Reports but does not reject: the callers store the number either way. "12abc" is reported and
  // read as 12, "abc" as 0.
  if (!IsNumber(value)) Complain(key, "'" + value + "' is not a number; read as " +
                                          std::to_string(IniNumber(value)));
}

// A secret is taken only at its exact length (the wire formats build fixed-size keys from
// it); any other length keeps the built-in value and says so in the log, naming only the key.
void Secret(const std::string& key, const std::string& value, size_t length, std::string* out) {
  // The length is counted in bytes of the value as passed in, without trimming blanks.
  if (value.size() == length) {
    *out = value;
    return;
  }
  Complain(key, "must be " + std::to_string(length) +
                    " characters long; the built-in value stays");
}

// Removes one slash at most. A lone "/" becomes empty; ApplyDatabase puts it back when it adds its
// own slashes.
void DropTrailingSlash(std::string& p) {
  if (!p.empty() && p.back() == '/') p.pop_back();
}

}  // namespace

// False covers both the off-words and unknown text. Callers that need to tell them apart go
// through Flag.
bool IniFlag(std::string_view value) noexcept {
  value = common::TrimBlanks(value);
  for (std::string_view on : {"1", "yes", "true", "on"}) {
    if (base::EqualNoCase(value, on)) return true;
  }
  return false;
}

// Reads leading blanks, one sign and the digits after it, and ignores the rest. Text without
// digits gives 0, so callers check with IsNumber when that matters.
int64_t IniNumber(std::string_view value) noexcept {
  size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
  int64_t v = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    // The test comes before the multiplication so that v * 10 + 9 cannot overflow. It is slightly
    // early: 9223372036854775800 would still fit, but already gives INT64_MAX.
    if (v > (INT64_MAX - 9) / 10) return negative ? INT64_MIN : INT64_MAX;
    v = v * 10 + (value[i] - '0');
  }
  return negative ? -v : v;
}

std::string IniPath(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Returns the IPv4 address of the named interface, ignoring case. An empty name selects the first
// interface with an IPv4 address and a non-zero hardware address, which passes over the loopback.
// The result is empty when nothing matches or the system's list cannot be read.
std::string IPFORINTERFACE(std::string_view name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  struct Entry {
    std::string name;
    std::string addr;
  };
  // The system reports IPv4 and hardware addresses as separate entries of the same interface. Both
  // are collected first and matched by name afterwards, so their order in the list does not
  // matter.
  std::vector<Entry> inet;
  std::vector<std::string> with_hw;  // interfaces with a non-zero hardware address
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    // An interface without an address has a null ifa_addr and must be skipped before the family is
    // read.
    if (p->ifa_addr == nullptr || p->ifa_name == nullptr) continue;
    if (p->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) {
        inet.push_back({p->ifa_name, text});
      }
    } else if (p->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
      bool nonzero = false;
      for (int i = 0; i < ll->sll_halen; ++i) nonzero = nonzero || ll->sll_addr[i] != 0;
      if (nonzero) with_hw.emplace_back(p->ifa_name);
    }
  }
  // Names and addresses were copied into strings above, so the list can be released before the
  // search.
  freeifaddrs(list);
  for (const Entry& e : inet) {
    if (name.empty()) {
      for (const std::string& hw : with_hw) {
        if (hw == e.name) return e.addr;
      }
    } else if (base::EqualNoCase(e.name, name)) {
      return e.addr;
    }
  }
  return {};
}

HApp HApp::New() { return FromFile(rilo_IniPath()); }

HApp HApp::FromFile(const std::string& path) {
  HApp app;
  app.cIniFile = path;
  if (auto sections = common::RDINI(path)) {
    app.Apply(*sections);
  } else {
    // A file that cannot be read is no failure here: the object keeps its built-in values, and the
    // caller decides by this mark.
    app.bIniMissing = true;
  }
  return app;
}

// Sections with other names are passed over without a complaint.
void HApp::Apply(const common::IniSections& sections) {
  for (const common::IniSection& section : sections) {
    if (section.name == "MAIN") {
      for (const auto& [key, value] : section.keys) ApplyMainKey(key, value);
    } else if (section.name == "DATABASE") {
      ApplyDatabase(section);
    }
  }
  // Waits until the sections are done, because a later LOWER_PATH line may still change the flag.
  // The hook may be null, and is then skipped.
  if (lLower) {
    if (auto* lower = rilo_Hooks().set_lower_file_case) lower();
  }
}

void HApp::ApplyMainKey(const std::string& key, const std::string& value) {
  // Computed for text keys as well, where it goes unused. For a repeated key the later line wins,
  // but one refused by a range check leaves the earlier value in place.
  const int64_t num = IniNumber(value);
  if (key == "IP") {
    // An empty value changes nothing, while a non-empty one that cannot be resolved sets the mark
    // below. A later IP line that resolves clears it again.
    if (!value.empty()) {
      cAddr = IsValidIp4(value) ? value : IPFORINTERFACE(value);
      // Neither an address nor an interface: the server must not listen everywhere instead.
      bIpUnresolved = cAddr->empty();
      if (bIpUnresolved) Complain(key, "'" + value + "' is neither an address nor an interface");
    }
  } else if (key == "PORT") {
    // The upper bound is 65534 because the second channel listens on port + 1, which must not pass
    // 65535.
    if (InRange(key, value, num, 1024, 65534)) nPort = static_cast<int>(num);
  } else if (key == "SERVER") {
    cServer = value;
  } else if (key == "TIMEOUT") {
    CheckNumber(key, value);
    nTimeOut = num;
  } else if (key == "DATAPATH") {
    DataPath = IniPath(value);
    DropTrailingSlash(DataPath);
  } else if (key == "LOGPATH") {
    LogFile = IniPath(value);
    // Takes effect at once: complaints about keys further up went to the previous directory, later
    // ones go to this one. An empty value leaves the directory alone.
    if (!LogFile.empty()) {
      if (LogFile.back() != '/') LogFile.push_back('/');
      RILO_SETDIRBASE(LogFile);
    }
  } else if (key == "LOWER_PATH") {
    lLower = Flag(key, value);
  } else if (key == "ENABLEFILEFUNC") {
    lFileFunc = Flag(key, value);
  } else if (key == "ENABLEANYEXT") {
    lAnyExt = Flag(key, value);
  } else if (key == "SHARE_TABLES") {
    lShare = Flag(key, value);
  } else if (key == "NO_SAVE_WA") {
    lNoSaveWA = Flag(key, value);
  } else if (key == "DEFAULT_DRIVER") {
    const std::string v = Lower(value);
    // Unlike a number out of range, an unknown word does not keep the earlier value: it selects 0,
    // which is CDX.
    nDriver = v == "ntx" ? 1 : 0;
    if (v != "ntx" && v != "cdx") Complain(key, "'" + value + "' is neither NTX nor CDX; CDX is used");
  } else if (key == "LOCK_SCHEME") {
    if (InRange(key, value, num, 0, 6)) nBigLock = static_cast<int>(num);
  } else if (key == "PASS_FOR_LOGIN") {
    lPass4L = Flag(key, value);
  } else if (key == "PASS_FOR_MANAGE") {
    lPass4M = Flag(key, value);
  } else if (key == "PASS_FOR_DATA") {
    lPass4D = Flag(key, value);
  } else if (key == "PASS_FILE") {
    cPassFile = value;
  } else if (key == "SERVER_USER") {
    cSUser = value;
  } else if (key == "SERVER_UID") {
    CheckNumber(key, value);
    nSUserID = num;
  } else if (key == "SERVER_GID") {
    CheckNumber(key, value);
    nSGroupID = num;
  } else if (key == "CRYPT_TRAFFIC") {
    lCryptTraffic = Flag(key, value);
  } else if (key == "MAX_VARS_NUMBER") {
    CheckNumber(key, value);
    nMaxVars = num;
  } else if (key == "MAX_VAR_SIZE") {
    CheckNumber(key, value);
    nMaxVarSize = num;
  } else if (key == "CACHE_RECORDS") {
    if (InRange(key, value, num, 1, INT32_MAX)) nCacheRecords = static_cast<int>(num);
  } else if (key == "TABLES_MAX") {
    if (InRange(key, value, num, 101, 1000000)) nTables_max = num;
  } else if (key == "USERS_MAX") {
    if (InRange(key, value, num, 9, 65534)) nUsers_max = static_cast<int>(num);
  } else if (key == "DEBUG") {
    if (InRange(key, value, num, 0, INT32_MAX)) nDebugMode = static_cast<int>(num);
  } else if (key == "HARDCOMMIT") {
    lHardCommit = Flag(key, value);
  } else if (key == "OPTIMIZE") {
    lOptimize = Flag(key, value);
  } else if (key == "AUTORDER") {
    if (InRange(key, value, num, 0, 65534)) nAutOrder = static_cast<int>(num);
  } else if (key == "MEMO_BSIZE") {
    CheckNumber(key, value);
    // Rounds down to a multiple of 32 and caps at 65536: 100 gives 96, 70000 gives 65536, and 20
    // or a text without digits gives 0.
    nMemoBlkSize = num > 65536 ? 65536 : (num < 32 ? 0 : static_cast<int>(num / 32 * 32));
  } else if (key == "MEMO_TYPE") {
    const std::string v = Lower(value);
    // A part of a type name is enough, and the first match wins: "f" is 2, "sm" is 3, and "t" is 1
    // because "dbt" is tried first. The empty text is found in every string, so without this test
    // it would select 1.
    if (!v.empty()) {
      if (std::string_view("dbt").find(v) != std::string_view::npos) {
        nMemoType = 1;
      } else if (std::string_view("fpt").find(v) != std::string_view::npos) {
        nMemoType = 2;
      } else if (std::string_view("smt").find(v) != std::string_view::npos) {
        nMemoType = 3;
      } else {
        Complain(key, "'" + value + "' is none of DBT, FPT, SMT; ignored");
      }
    }
  } else if (key == "FORCEOPT") {
    lForceOpt = Flag(key, value);
  } else if (key == "ALLOW_UDF") {
    lUDFEnabled = Flag(key, value);
  } else if (key == "TRIGGER") {
    cTrigger = value;
  } else if (key == "ZOMBIE_CHECK") {
    CheckNumber(key, value);
    nZombieCheck = num;
  } else if (key == "BC_SERVICES") {
    cBCService = WithSemicolon(value);
  } else if (key == "BC_INTERFACE") {
    // A name that matches no interface is stored as an empty text, without the mark that IP sets.
    cBCInterface = IsValidIp4(value) ? value : IPFORINTERFACE(value);
  } else if (key == "BC_PORT") {
    // Discovery has no neighbouring channel, so 65535 is allowed here, unlike for PORT.
    if (InRange(key, value, num, 1024, 65535)) nBCPort = static_cast<int>(num);
  } else if (key == "SMB_SERVER") {
    lSMBServer = Flag(key, value);
  } else if (key == "SMB_PATH") {
    cSMBPath = IniPath(value);
    const size_t colon = cSMBPath.find(':');
    // Text is needed on both sides of the colon: "s:/data" stays, while "data", ":/data" and "s:"
    // clear the setting. An empty value has no colon, so back() is not reached for it.
    if (colon == std::string::npos || colon == 0 || cSMBPath.back() == ':') cSMBPath.clear();
  } else if (key == "IP_SPACE") {
    cAddrSpace = WithSemicolon(value);
  } else if (key == "SVC_NAME") {
    std::string_view v = common::TrimBlanks(value);
    // A blank name or one over 235 characters leaves the current name in place.
    if (!v.empty() && v.size() <= 235) cSvcName = std::string(v);
  } else if (key == "BACKUP_INFO") {
    std::string v(common::TrimBlanks(value).substr(0, 255));
    // Two characters or fewer switch the notice off and clear its text, so "no" works as an
    // off-word. "a;b" is long enough and is kept as "a,b".
    if (v.size() > 2) {
      for (char& c : v) {
        if (c == ';') c = ',';
      }
      lBackupInfo = true;
      cBackupInfo = v;
    } else {
      lBackupInfo = false;
      cBackupInfo.clear();
    }
  } else if (key == "DATA_LOGFILE") {
    // Blanks are trimmed before the cut, so they do not count towards the 255 characters.
    cDataLogFile = std::string(common::TrimBlanks(value).substr(0, 255));
  } else if (key == "LOGIN_TIMEOUT") {
    if (InRange(key, value, num, 0, 3600)) nLoginTimeout = static_cast<int>(num);
  } else if (key == "MAX_CONN_PER_IP") {
    if (InRange(key, value, num, 0, 65534)) nMaxConnPerAddr = static_cast<int>(num);
  } else if (key == "LOGIN_FAIL_DELAY") {
    if (InRange(key, value, num, 0, 10000)) nLoginFailDelay = static_cast<int>(num);
  } else if (key == "EVAL_BUDGET" || key == "MEMORY_LIMIT" || key == "RECV_SPIN_US" ||
             key == "FRAME_GAP_MS" || key == "MAX_FRAME") {
    // The network core reads them (net_settings.h); here they are only checked.
    (void)InRange(key, value, num, 0, UINT32_MAX);
  } else if (key == "MAX_AREAS") {
    // 0 is refused here, whereas for the three connection limits above it means no limit or no
    // delay.
    if (InRange(key, value, num, 1, 65534)) nMaxAreas = static_cast<int>(num);
  } else if (key == "INTERNAL_PASSWORD") {
    // The accepted length follows from the built-in value, as for the two secrets below; changing
    // a default to another length changes what existing ini files must contain.
    Secret(key, value, kDefaultInternalPassword.size(), &cInternalPassword);
  } else if (key == "USERS_FILE_KEY") {
    Secret(key, value, kDefaultUsersFileKey.size(), &cUsersFileKey);
  } else if (key == "STOP_WORD") {
    Secret(key, value, kDefaultStopWord.size(), &cStopWord);
  } else {
    Complain(key, "unknown key; ignored");
  }
}

// The keys are collected first and registered at the end, so DATAPATH and DRIVER may come in
// either order.
void HApp::ApplyDatabase(const common::IniSection& section) {
  std::optional<std::string> path;
  std::optional<int> driver;
  for (const auto& [key, value] : section.keys) {
    if (key == "DATAPATH") {
      std::string p = IniPath(value);
      DropTrailingSlash(p);
      path = p;
    } else if (key == "DRIVER") {
      // Another word leaves the driver as it was, which normally means the default from the MAIN
      // section.
      const std::string v = Lower(value);
      if (v == "cdx")
        driver = 0;
      else if (v == "ntx")
        driver = 1;
    }
  }
  // Without a DATAPATH key the section registers nothing.
  if (!path) return;
  std::string p = IniPath(*path);
  // The prefix gets a slash at both ends: "data\" has become "data" by now and ends as "/data/".
  // An empty path becomes a single "/", since the inserted slash also satisfies the next test.
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() != '/') p.push_back('/');
  // nDriver is the value read so far, so a DEFAULT_DRIVER line that follows this section in the
  // file does not affect it.
  RILO_ADDDATABASE(p, driver.value_or(nDriver));
}

}  // namespace rilo::server

// Runs the real server program (rilodb-console) in a child process on a free
// loopback port with a temporary data directory holding copies of fixture tables; and a client
// connection with the table requests as the tests send them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "local_tables.h"
#include "../server_net/server_fixture.h"
#include "client/connection.h"
#include "client/record_decoder.h"
#include "common/packed_value.h"
#include "runtime/rdd/driver_registry.h"
#include "server/tables/tables_plugin.h"
#include "support/temp_dir.h"

namespace rilo::testing {

namespace fs = std::filesystem;

// Binary request pieces: one byte, n little-endian bytes of v, a value with a one-byte length
// in front (C up to 255, N, F).
inline std::string Byte(int b) { return std::string(1, static_cast<char>(b)); }
inline std::string Le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
inline std::string Counted(std::string_view s) {
  return Byte(static_cast<int>(s.size())) + std::string(s);
}
// The 8 bytes of an IEEE double (B, Z and "8" fields).
inline std::string Double(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return Le(bits, 8);
}

// "<letter>;<area>;<record part>;<count>;<code>;<values>": an update or append request.
inline std::string WriteReq(char letter, uint32_t id, const std::string& record, int count,
                            const std::string& values = "", char code = '0') {
  return std::string(1, letter) + ";" + std::to_string(id) + ";" + record + ";" +
         std::to_string(count) + ";" + code + ";" + values;
}

inline std::string MemoPut(uint32_t id, uint32_t recno, int field, std::string_view value) {
  return "m;" + std::to_string(id) + ";p;" + std::to_string(recno) + ";" + std::to_string(field) +
         ";" + Byte(4) + Le(value.size(), 4) + std::string(value);
}

inline std::string MemoGet(uint32_t id, uint32_t recno, int field) {
  return "m;" + std::to_string(id) + ";g;" + std::to_string(recno) + ";" + std::to_string(field) +
         ";";
}

// The value of a memo get answer (plain or compressed packed form); nullopt when it is none.
inline std::optional<std::string> Unpacked(const std::string& answer) {
  return client::UnpackMemoAnswer(answer);
}

// The files in the test process: one set of drivers and one shared read-only open (local_tables.h).
inline void EnsureDrivers() { EnsureLocalDrivers(); }
inline std::unique_ptr<runtime::rdd::WorkArea> OpenLocal(const std::string& driver,
                                                         const fs::path& file) {
  return OpenLocalTable(driver, file);
}

// One way of running the server: a name for the test and the ini settings that make it.
struct Mode {
  const char* name;
  std::map<std::string, std::string> ini;
};

// How a mode shows in test listings.
inline void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

// The three ways of giving connections work areas: their own, or lent with SHARE_TABLES off
// and on.
inline const std::vector<Mode>& AreaModes() {
  static const std::vector<Mode> k = {
      Mode{"OwnAreas", {{"NO_SAVE_WA", "1"}}},
      Mode{"LendingExclusive", {{"NO_SAVE_WA", "0"}, {"SHARE_TABLES", "0"}}},
      Mode{"LendingShared", {{"NO_SAVE_WA", "0"}, {"SHARE_TABLES", "1"}}}};
  return k;
}

// The server runs every connection on work areas of its own unless NO_SAVE_WA is off.
inline bool OwnAreas(const Mode& m) {
  auto it = m.ini.find("NO_SAVE_WA");
  return it == m.ini.end() || it->second != "0";
}

class TableServer {
 public:
  // ini: extra MAIN lines; tables: fixture base names whose files are copied into the data
  // directory.
  TableServer(std::map<std::string, std::string> ini, const std::vector<std::string>& tables)
      : TableServer(std::move(ini), tables, nullptr) {}
  // The server in a forked copy of the test process instead of the shipped program: the child
  // calls child_main with the ini file's path and ends with its result. Tests that register
  // functions the server calls (a TRIGGER function, say) start it so.
  using ChildMain = int (*)(const std::string& ini_path);
  TableServer(std::map<std::string, std::string> ini, const std::vector<std::string>& tables,
              ChildMain child_main)
      : child_main_(child_main) {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "logs");
    const fs::path src = RILO_FIXTURE_DIR;
    if (fs::is_directory(src)) {
      for (const auto& e : fs::directory_iterator(src)) {
        const std::string f = e.path().filename().string();
        for (const auto& t : tables) {
          if (f.rfind(t, 0) == 0 && e.path().extension() != ".json") {
            fs::copy_file(e.path(), dir_ / "data" / f, fs::copy_options::overwrite_existing);
            fs::permissions(dir_ / "data" / f, fs::perms::owner_read | fs::perms::owner_write,
                            fs::perm_options::add);
          }
        }
      }
    }
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = FreePortPair();
      std::ofstream out(dir_ / "test.ini");
      out << "[MAIN]\nPORT = " << port_ << "\nDATAPATH = " << (dir_ / "data").string()
          << "\nLOGPATH = " << (dir_ / "logs").string() << "/\nDEBUG = 1\n";
      for (const auto& [k, v] : ini) out << k << " = " << v << "\n";
      out.close();
      Start();
    }
  }
  ~TableServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) != pid_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  // Asks the server to stop (SIGTERM) and waits at most timeout_ms for it to end. True when it
  // ended in that time; it is killed otherwise.
  bool Stop(int timeout_ms) {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    int status;
    bool ended = false;
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return ended;
  }
  // Ends the server at once (SIGKILL), as a crash or a power cut would, and starts it again on
  // the same port and data directory; false when it did not come up.
  bool CrashAndRestart() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    for (int attempt = 0; attempt < 50 && pid_ <= 0; ++attempt) {
      Start();
      if (pid_ <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pid_ > 0;
  }
  std::string MainLog() const {
    std::ifstream in(dir_ / "logs" / "rilodbx.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const fs::path& dir() const { return dir_; }
  fs::path data() const { return dir_ / "data"; }
  client::Options Options() const {
    client::Options o;
    o.port = port_;
    o.timeout_ms = 10000;
    return o;
  }
  // settings: SOFTSEEK, DELETED and AUTOPEN flags, then AUTORDER ("FFT1": the first order of
  // a production bag becomes current when a table opens).
  std::unique_ptr<client::Connection> Login(const std::string& settings = "FFT0") const {
    auto c = std::make_unique<client::Connection>();
    if (!c->Connect(Options())) return nullptr;
    client::LoginRequest login;
    login.settings = settings;
    auto a = c->Login(login);
    if (!a || a->rfind("+", 0) != 0) return nullptr;
    return c;
  }

 private:
  void Start() {
    const std::string ini = (dir_ / "test.ini").string();
    // The shipped program, so that what it installs at start is what the tests exercise.
    const std::string prog = std::string(RILO_BINARY_DIR) + "/apps/rilodb-console";
    pid_ = fork();
    if (pid_ == 0) {
      if (child_main_) _exit(child_main_(ini));
      execl(prog.c_str(), prog.c_str(), "config", ini.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      client::Connection c;
      if (c.Connect(Options())) return;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ChildMain child_main_ = nullptr;
  test::TempDir tmp_;  // removed after the server has stopped
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// One encoded record of an answer, read by the client library's decoder.
using WireRecord = client::EncodedRecord;

inline uint32_t Le32(const std::string& s, size_t p) {
  return uint8_t(s[p]) | (uint8_t(s[p + 1]) << 8) | (uint8_t(s[p + 2]) << 16) |
         (uint32_t(uint8_t(s[p + 3])) << 24);
}

// The ";"-ended field of an answer at p; p moves past it (to the end when none is left).
inline std::string NextField(const std::string& a, size_t& p) {
  size_t e = a.find(';', p);
  if (e == std::string::npos) {
    p = a.size();
    return "";
  }
  std::string f = a.substr(p, e - p);
  p = e + 1;
  return f;
}

// Splits the encodings that follow position p of an answer.
inline std::vector<WireRecord> RecordsFrom(const std::string& a, size_t p) {
  return client::DecodeRecords(a, p);
}

}  // namespace rilo::testing

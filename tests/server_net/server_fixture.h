// Starts the real server (rilodb-console) on a free loopback port with a temporary data
// directory, log directory and ini file, and stops it again.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "client/connection.h"
#include "common/blowfish.h"
#include "common/wire_keys.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace rilo::testing {

namespace fs = std::filesystem;

using rilo::test::FreePortPair;

// Writes a users file in the server's format under the given key.
struct Account {
  std::string name;
  std::string password;  // empty: no password
  std::string flags;     // "YNY..." rights
};
inline void WriteUsersFile(const fs::path& path, const std::vector<Account>& accounts,
                           std::string_view key = common::kDefaultUsersFileKey) {
  common::Blowfish bf({reinterpret_cast<const uint8_t*>(key.data()), key.size()});
  std::string text;
  for (const auto& a : accounts) {
    std::string flags = a.flags;
    flags.resize(8, 'N');
    text += a.name + ";" + (a.password.empty() ? "" : common::EncryptToHex(bf, a.password)) + ";" +
            flags + ";\r\n";
  }
  std::string block(common::PaddedLength(text.size()), '\0');
  common::EcbEncrypt(bf, {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                     reinterpret_cast<uint8_t*>(block.data()));
  std::ofstream(path, std::ios::binary) << block;
}

using Ini = std::map<std::string, std::string>;

class ServerProcess {
 public:
  // Extra ini lines (KEY = value) of section MAIN.
  explicit ServerProcess(std::map<std::string, std::string> ini = {},
                         std::vector<Account> accounts = {}) {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "logs");
    if (!accounts.empty()) {
      WriteUsersFile(dir_ / "users", accounts);
      ini.emplace("PASS_FILE", (dir_ / "users").string());
    }
    if (auto ip = ini.find("IP"); ip != ini.end()) host_ = ip->second;
    if (auto pw = ini.find("INTERNAL_PASSWORD"); pw != ini.end()) internal_password_ = pw->second;
    // Another test may take the chosen port before the server binds it: try a few ports.
    for (int attempt = 0; attempt < 10 && pid_ <= 0; ++attempt) {
      port_ = FreePortPair();
      WriteIni(ini);
      Start();
    }
    if (pid_ <= 0) std::fprintf(stderr, "server did not start; its log:\n%s\n", MainLog().c_str());
  }

  void WriteIni(const std::map<std::string, std::string>& ini) {
    std::ofstream out(dir_ / "test.ini");
    out << "[MAIN]\nPORT = " << port_ << "\nDATAPATH = " << (dir_ / "data").string()
        << "\nLOGPATH = " << (dir_ / "logs").string() << "\nDEBUG = 1\n";
    for (const auto& [k, v] : ini) out << k << " = " << v << "\n";
  }
  ~ServerProcess() {
    Stop();
  }

  void Start() {
    const std::string prog = std::string(RILO_BINARY_DIR) + "/apps/rilodb-console";
    const std::string ini = (dir_ / "test.ini").string();
    pid_ = fork();
    if (pid_ == 0) {
      execl(prog.c_str(), prog.c_str(), "config", ini.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready when the main port accepts and greets.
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

  // Stops the server with SIGTERM; returns its exit status (-1 when it had to be killed).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  int port() const { return port_; }
  const fs::path& dir() const { return dir_; }
  client::Options Options() const {
    client::Options o;
    o.host = host_;
    // A server with a bind address counts only clients from that address as local.
    if (host_ != "127.0.0.1") o.local_address = host_;
    o.port = port_;
    o.timeout_ms = 10000;
    if (!internal_password_.empty()) o.internal_password = internal_password_;
    return o;
  }
  std::string MainLog() const {
    std::ifstream in(dir_ / "logs" / "rilodbx.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Every log file's text together.
  std::string AllLogs() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

 private:
  test::TempDir tmp_;  // removed after the server has stopped
  fs::path dir_;
  std::string host_ = "127.0.0.1";
  std::string internal_password_;  // empty: the built-in one
  int port_ = 0;
  pid_t pid_ = -1;
};

// A connected, greeted client (login not yet sent).
inline std::unique_ptr<client::Connection> Connect(const ServerProcess& server) {
  auto c = std::make_unique<client::Connection>();
  if (!c->Connect(server.Options())) return nullptr;
  return c;
}

inline std::unique_ptr<client::Connection> ConnectAndLogin(const ServerProcess& server,
                                                           client::LoginRequest login = {}) {
  auto c = Connect(server);
  if (!c) return nullptr;
  auto answer = c->Login(login);
  if (!answer || answer->rfind("+", 0) != 0) return nullptr;
  return c;
}

// A raw frame: 4-byte little-endian length and the body.
inline std::string Frame(std::string_view body, uint32_t flags = 0) {
  std::string f(4, '\0');
  const uint32_t n = uint32_t(body.size()) | flags;
  for (int i = 0; i < 4; ++i) f[size_t(i)] = char(n >> (8 * i));
  return f + std::string(body);
}

}  // namespace rilo::testing

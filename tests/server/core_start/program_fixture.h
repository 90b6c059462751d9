// Runs the shipped programs as a user would: each test gets a free loopback port pair, a
// temporary directory for ini files and logs, and children that are always reaped.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/temp_dir.h"

extern char** environ;

namespace rilo::server::program_test {

using rilo::test::TempDir;

using rilo::test::FreePortPair;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

class ProgramTest : public ::testing::Test {
 protected:
  static std::string Program(const char* name) {
    return std::string(RILO_BINARY_DIR) + "/apps/" + name;
  }
  void SetUp() override {
    port_ = FreePortPair();
    ASSERT_GT(port_, 0);
  }
  // Every ini of these tests keeps the server on a free loopback port.
  std::string Loopback() const {
    return "IP=127.0.0.1\nPORT=" + std::to_string(port_) + "\nLOGPATH=" + dir_.path() + "\n";
  }
  std::string WriteIni(const std::string& main_keys) {
    return dir_.Write("t.ini", "[MAIN]\n" + Loopback() + main_keys);
  }
  pid_t Spawn(const std::string& program, std::vector<std::string> words) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& w : words_keep_ = std::move(words)) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = dir_.File("stdout.txt");
    const std::string err = dir_.File("stderr.txt");
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The test's environment, with env_ entries ("NAME=value") in front of it. What tells a
    // program that systemd started it is never inherited: the tests that want it set it.
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.rfind("NOTIFY_SOCKET=", 0) == 0 || entry.rfind("INVOCATION_ID=", 0) == 0) continue;
      envp.push_back(*e);
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }
  // Waits for the child with a bounded time-out; kills it when it does not end.
  int Wait(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  RunResult Run(const std::string& program, std::vector<std::string> words) {
    pid_t pid = Spawn(program, std::move(words));
    RunResult r;
    if (pid < 0) return r;
    r.status = Wait(pid);
    r.out = TempDir::Read(dir_.File("stdout.txt"));
    r.err = TempDir::Read(dir_.File("stderr.txt"));
    return r;
  }
  bool WaitForLog(const std::string& text, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (MainLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string MainLog() { return TempDir::Read(dir_.File("rilodbx.log")); }

  TempDir dir_;
  int port_ = 0;
  std::vector<std::string> words_keep_;
  std::vector<std::string> env_;  // extra environment entries of the programs started
};

}  // namespace rilo::server::program_test

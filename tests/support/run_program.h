// Runs a program with its words and extra environment entries (no shell), waits for it at most
// a time limit and gives back its exit status and what it wrote.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace rilo::test {

struct ProgramOutcome {
  int status = -1;  // the exit status; -1 when it could not run, was killed or timed out
  std::string out, err;
};

// words[0] is the program (looked up along PATH when it holds no "/"); its standard output and
// error go to files in dir.
inline ProgramOutcome RunProgram(const TempDir& dir, std::vector<std::string> words,
                                 std::vector<std::string> env = {},
                                 std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  const std::string out = dir.File("program_out.txt"), err = dir.File("program_err.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ProgramOutcome r;
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    r.err = "cannot run " + words[0];
    return r;
  }
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.err = words[0] + " did not end in time";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = TempDir::Read(out);
  r.err = TempDir::Read(err);
  return r;
}

}  // namespace rilo::test

/*
 * Decides whether a table is in use elsewhere by running an outside program and counting how often
 * its output names the file. The configuration picks one of two routes, each with its own search
 * text: a backslash name for the status program, a rewritten path for the lister. Both routes
 * share the capture and counting steps, and a failure on either one counts as in use.
 */
#include "server/tables/paths/open_files_check.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "server/tables/tables_config.h"
#include "server/tables/tables_log.h"

namespace rilo::server {

namespace {

constexpr size_t kMaxPathText = 263;

char Lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Removes every "/.." component together with the component before it.
std::string DropParentSteps(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    // Only a whole component matches, so "/..x" is copied as it is. For "/a/b/../c" the output
    // "/a/b" is cut back to "/a", and "/c" follows.
    if (path.compare(i, 3, "/..") == 0 && (i + 3 == path.size() || path[i + 3] == '/')) {
      const size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
      i += 3;
    } else {
      out.push_back(path[i++]);
    }
  }
  return out;
}

}  // namespace

std::string rilo_SmbSearchText(std::string_view name) {
  if (name.substr(0, 2) == "..") {
    name.remove_prefix(2);
  } else if (name.substr(0, 1) == ".") {
    name.remove_prefix(1);
  }
  while (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.remove_prefix(1);
  // The cut comes before the drive is dropped, so a drive's two characters count towards the
  // limit.
  name = name.substr(0, kMaxPathText);
  if (name.size() >= 2 && name[1] == ':') name.remove_prefix(2);
  std::string text(name);
  for (char& c : text)
    if (c == '/') c = '\\';
  // Dropping a drive can expose separators again: "c:/data/a.dbf" has become "\data\a.dbf" here
  // and ends as "data\a.dbf".
  size_t lead = 0;
  while (lead < text.size() && text[lead] == '\\') ++lead;
  return text.substr(lead);
}

std::optional<std::string> rilo_ElsofPath(std::string_view server_path, std::string_view smb_path) {
  const size_t colon = smb_path.find(':');
  const std::string_view prefix = smb_path.substr(0, colon);
  // Only the length of the replacement matters. With "/srv:/data" the drop is 5, so
  // "/data/x/a.dbf" becomes "/srv/x/a.dbf". Without a colon nothing is dropped and the whole
  // setting is the prefix.
  const size_t drop = colon == std::string_view::npos ? 0 : smb_path.size() - colon - 1;
  std::string path(prefix);
  if (drop < server_path.size()) path.append(server_path.substr(drop));
  // The length is tested before parent steps are removed, so a path that would have shrunk below
  // the limit is refused too.
  if (path.size() > kMaxPathText) return std::nullopt;
  return DropParentSteps(path);
}

bool rilo_OutputNamesTwice(std::string_view output, std::string_view text) noexcept {
  // An empty text would match at every position, so it counts as not found.
  if (text.empty() || output.size() < text.size()) return false;
  int found = 0;
  for (size_t i = 0; i + text.size() <= output.size(); ++i) {
    size_t k = 0;
    while (k < text.size() && Lower(output[i + k]) == Lower(text[k])) ++k;
    if (k == text.size()) {
      if (++found == 2) return true;
      // Together with the loop's own step this passes the whole match, so matches never overlap:
      // "aa" occurs once in "aaa".
      i += text.size() - 1;
    }
  }
  return false;
}

std::optional<std::string> rilo_RunCapture(const char* program, const char* argument) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  // Everything the child needs is made before fork: between fork and exec only
  // async-signal-safe calls run.
  char* const argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    // The copy on standard output stays open across execv, while the close-on-exec pipe ends do
    // not. Status 127 makes the parent report a failed run.
    if (::dup2(out[1], STDOUT_FILENO) < 0) ::_exit(127);
    if (null >= 0) {
      (void)::dup2(null, STDERR_FILENO);
      (void)::dup2(null, STDIN_FILENO);
    }
    ::execv(program, argv);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // The output is drained before waitpid, because a child blocked on a full pipe would never end.
  // End of file can arrive only because the parent has closed its own write end.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // A child ended by a signal has no exit status and counts as failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

bool rilo_FileHeldElsewhere(std::string_view name, std::string_view server_path) {
  const TablesConfig& cfg = rilo_TablesConfig();
  if (cfg.smb_path.empty()) {
    const std::optional<std::string> out = rilo_RunCapture(cfg.smb_program.c_str(), "-L");
    if (!out) {
      rilo_TablesLog(0, "ERROR rilo_SMBTest() failed to correct execute: %s",
                     cfg.smb_program.c_str());
      return true;
    }
    return rilo_OutputNamesTwice(*out, rilo_SmbSearchText(name));
  }
  const std::optional<std::string> path = rilo_ElsofPath(server_path, cfg.smb_path);
  if (!path) return true;
  const std::optional<std::string> out = rilo_RunCapture(cfg.elsof_program.c_str(), path->c_str());
  if (!out) {
    rilo_TablesLog(0, "ERROR rilo_ELSOFtest() failed to correct execute: %s",
                   cfg.elsof_program.c_str());
    return true;
  }
  return rilo_OutputNamesTwice(*out, *path);
}

}  // namespace rilo::server

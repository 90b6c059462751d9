// A temporary directory for one test (or one test server), removed with everything in it when
// the object goes.  The one directory helper of the tests: fixtures copy their files in here,
// never into the fixture directory.  Owns: the directory tree.  Threads: none shared.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace rilo::test {

class TempDir {
 public:
  // Makes a fresh directory under the system's temporary directory; path() is empty when that
  // failed (the test then fails on its first file operation).
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rilo_test_XXXXXX").string();
    const char* made = mkdtemp(tmpl.data());
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path + "/" + name
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes content to name (bytes as given) and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = File(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Copies the file at from (a fixture, say) to name, writable, and returns the full path.
  std::string Copy(const std::string& from, const std::string& name) const {
    std::string p = File(name);
    std::filesystem::copy_file(from, p, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(p, std::filesystem::perms::owner_read |
                                        std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    return p;
  }
  // The whole content of a file; empty when it cannot be read.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

}  // namespace rilo::test

/*
 * Reads and writes plain files by path, each call opening and closing its own descriptor, so no
 * file position carries over between calls. Reads size their buffer from the file's status and
 * then demand every byte; writes count as done only when all bytes went out. Each outcome is left
 * in the thread's file error: zero after success, otherwise a code that is mostly translated from
 * errno. Failures are recorded before the descriptor is closed, since closing could change errno.
 */
#include "server/functions/file_routines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "runtime/io/io_status.h"
#include "runtime/lib/file_functions.h"

namespace rilo::server {
namespace {

// Records errno as the thread's file error and returns failure.
int Fail() {
  runtime::lib::SetFileError(runtime::io::OsCodeFromErrno(errno));
  return 0;
}

void Ok() { runtime::lib::SetFileError(0); }

// Reads exactly n bytes at offset; false on a short read or an error.
bool ReadAt(int fd, char* out, size_t n, uint64_t offset) {
  size_t got = 0;
  // pread may deliver less than asked, so the loop continues from what has arrived; with n of 0 it
  // succeeds without reading.
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance because it shrank after its size was taken.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAt(int fd, std::string_view data, uint64_t offset) {
  size_t put = 0;
  while (put < data.size()) {
    const ssize_t r =
        ::pwrite(fd, data.data() + put, data.size() - put, static_cast<off_t>(offset + put));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    put += static_cast<size_t>(r);
  }
  return true;
}

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

int rilo_FileErrorCode() { return runtime::lib::FileError(); }

std::optional<std::string> rilo_ReadFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(), std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data(static_cast<size_t>(st.st_size), '\0');
    if (ReadAt(fd, data.data(), data.size(), 0)) {
      // Only one byte goes: content ending in 26, 26 comes back ending in one 26.
      if (!data.empty() && data.back() == kCtrlZ) data.pop_back();
      out = std::move(data);
      Ok();
    } else {
      Fail();
    }
  } else {
    errno = S_ISDIR(st.st_mode) ? EISDIR : errno;
    Fail();
  }
  ::close(fd);
  return out;
}

int rilo_WriteFile(const char* path, std::string_view data) {
  // Refused before the open, whose O_TRUNC would otherwise empty an existing file.
  if (data.empty()) {
    runtime::lib::SetFileError(runtime::io::kOsInvalidData);
    return 0;
  }
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail();
  const bool ok = WriteAt(fd, data, 0) && WriteAt(fd, std::string_view(&kCtrlZ, 1), data.size());
  if (!ok) Fail();
  ::close(fd);
  if (ok) Ok();
  return ok ? 1 : 0;
}

std::optional<std::string> rilo_ReadFileAt(const char* path, uint64_t offset, uint64_t length) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(), std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) != 0) {
    Fail();
  } else if (offset > static_cast<uint64_t>(st.st_size)) {
    runtime::lib::SetFileError(runtime::io::kOsInvalidData);  // the offset cannot be reached
  } else {
    const uint64_t left = static_cast<uint64_t>(st.st_size) - offset;
    // With 100 bytes in the file, offset 90 and length 50 give 10 bytes; offset 100 gives an empty
    // string, which still counts as success.
    const size_t n = static_cast<size_t>(length < left ? length : left);
    std::string data(n, '\0');
    if (ReadAt(fd, data.data(), n, offset)) {
      out = std::move(data);
      Ok();
    } else {
      Fail();
    }
  }
  ::close(fd);
  return out;
}

int rilo_WriteFileAt(const char* path, std::string_view data, uint64_t offset, bool truncate) {
  // Subtracting keeps the test from wrapping, as offset plus size could for a huge offset.
  if (offset > kMaxOffset - data.size()) {
    runtime::lib::SetFileError(runtime::io::kOsInvalidData);
    return 0;
  }
  // Without truncate, bytes outside the written range stay, and an offset past the end leaves a
  // gap that reads as zeros. Empty data still creates the file.
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
  if (fd < 0) return Fail();
  const bool ok = WriteAt(fd, data, offset);
  if (!ok) Fail();
  ::close(fd);
  if (ok) Ok();
  return ok ? 1 : 0;
}

int rilo_FileSize(const char* path, uint64_t* size) {
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    *size = 0;
    return Fail();
  }
  *size = static_cast<uint64_t>(st.st_size);
  Ok();
  return 1;
}

}  // namespace rilo::server

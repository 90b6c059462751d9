// Raw file-handle functions over POSIX descriptors.  Handles come from the server's own open
// functions; these functions never open a path themselves.
#include "runtime/lib/file_functions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "runtime/lang/eval.h"
#include "runtime/lib/lib_support.h"

namespace rilo::runtime::lib {

namespace {

thread_local int t_file_error = 0;

// Largest single read: FREADSTR/HB_FREADLEN allocate the buffer up front.
constexpr int64_t kMaxRead = static_cast<int64_t>(kMaxStringBytes);

int Handle(const Value& v) { return v.IsNumeric() ? static_cast<int>(IntArg(v, -1)) : -1; }

void Record(bool ok) { t_file_error = ok ? 0 : DosErrorCode(errno); }

Value FnFClose(CallArgs a) {
  int fd = Handle(a[0]);
  bool ok = fd >= 0 && close(fd) == 0;
  if (fd < 0) errno = EBADF;
  Record(ok);
  return Value::Logical(ok);
}

Value FnFSeek(CallArgs a) {
  int fd = Handle(a[0]);
  int whence = SEEK_SET;
  int64_t origin = IntArg(a[2], 0);
  if (origin == 1) whence = SEEK_CUR;
  if (origin == 2) whence = SEEK_END;
  off_t r = fd >= 0 ? lseek(fd, static_cast<off_t>(IntArg(a[1], 0)), whence) : -1;
  if (fd < 0) errno = EBADF;
  Record(r >= 0);
  return Value::Integer(r < 0 ? 0 : static_cast<int64_t>(r));
}

// Reads up to n bytes; with `stop_at_nul`, the text ends before the first NUL (FREADSTR).
Value ReadBytes(const CallArgs& a, bool stop_at_nul) {
  int fd = Handle(a[0]);
  int64_t n = IntArg(a[1], 0);
  if (fd < 0 || n <= 0) {
    t_file_error = fd < 0 ? 6 : 0;
    return Value::String("");
  }
  if (n > kMaxRead) n = kMaxRead;
  std::string buf(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = read(fd, buf.data() + got, buf.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      Record(r == 0);
      break;
    }
    got += static_cast<size_t>(r);
  }
  if (got == buf.size()) t_file_error = 0;
  buf.resize(got);
  if (stop_at_nul) {
    size_t z = buf.find('\0');
    if (z != std::string::npos) buf.resize(z);
  }
  return Value::String(buf);
}

// FREAD(nHandle, @cBuffer, nBytes) reads into a buffer passed by reference and answers the
// count: at most nBytes (the whole buffer without it) and never more than the buffer holds;
// the buffer keeps its length, bytes past the count stay as they were. A buffer that is no
// reference or no text reads nothing and answers 0.
Value FnFRead(CallArgs a) {
  t_file_error = 0;
  const int fd = Handle(a[0]);
  if (!ArgPassedByRef(1) || !a[1].IsString()) return Value::Integer(0);
  if (fd < 0) {
    t_file_error = 6;
    return Value::Integer(0);
  }
  std::string buf(a[1].Str());
  size_t want = buf.size();
  if (a[2].IsNumeric()) {
    const int64_t n = IntArg(a[2], 0);
    want = n <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(n), buf.size());
  }
  size_t got = 0;
  while (got < want) {
    const ssize_t r = read(fd, buf.data() + got, want - got);
    if (r <= 0) {
      Record(r == 0);
      break;
    }
    got += static_cast<size_t>(r);
  }
  if (got > 0) a.data()[1] = Value::String(buf);
  return Value::Integer(static_cast<int64_t>(got));
}

Value FnFReadStr(CallArgs a) { return ReadBytes(a, true); }
Value FnFReadLen(CallArgs a) { return ReadBytes(a, false); }

Value FnFWrite(CallArgs a) {
  int fd = Handle(a[0]);
  if (fd < 0 || !a[1].IsString()) {
    t_file_error = 6;
    return Value::Integer(0);
  }
  std::string_view s = a[1].Str();
  if (a[2].IsNumeric()) {
    int64_t n = IntArg(a[2], 0);
    if (n < 0) n = 0;
    if (static_cast<uint64_t>(n) < s.size()) s = s.substr(0, static_cast<size_t>(n));
  }
  size_t put = 0;
  while (put < s.size()) {
    ssize_t r = write(fd, s.data() + put, s.size() - put);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    put += static_cast<size_t>(r);
  }
  Record(put == s.size());
  return Value::Integer(static_cast<int64_t>(put));
}

Value FnFEof(CallArgs a) {
  int fd = Handle(a[0]);
  struct stat st;
  off_t pos = fd >= 0 ? lseek(fd, 0, SEEK_CUR) : -1;
  if (pos < 0 || fstat(fd, &st) != 0) {
    Record(false);
    return Value::Logical(true);
  }
  t_file_error = 0;
  return Value::Logical(pos >= st.st_size);
}

Value FnFError(CallArgs) { return Value::Integer(t_file_error); }

constexpr FunctionDef kFileFunctions[] = {
    {"FCLOSE", FnFClose, kFnClientRefused},     {"FSEEK", FnFSeek, kFnClientRefused},
    {"FREADSTR", FnFReadStr, kFnClientRefused}, {"HB_FREADLEN", FnFReadLen, kFnClientRefused},
    {"FWRITE", FnFWrite, kFnClientRefused},     {"HB_FEOF", FnFEof, kFnClientRefused},
    {"FERROR", FnFError, kFnClientRefused},     {"FREAD", FnFRead, kFnClientRefused},
};

}  // namespace

int FileError() noexcept { return t_file_error; }
void SetFileError(int dos_code) noexcept { t_file_error = dos_code; }

void RegisterFileFunctions(FunctionTable& table) { RegisterAll(table, kFileFunctions); }

}  // namespace rilo::runtime::lib

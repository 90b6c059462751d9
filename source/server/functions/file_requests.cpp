/*
 * Answers the client requests "F", "E" and "R": file operations chosen by a two-digit code, and
 * the existence test and renaming of tables and indexes. A handler splits the request into fields,
 * maps the names under the data directory through rilo_MapFileName, tests the data right before it
 * changes anything if the options demand it, and then calls the system or the file routines.
 * Answers begin with "+T", "+F" or "-"; file contents and listings travel packed. Failures pass
 * through the shared file error code, which must be set before FailedWithError reads it.
 */
#include "server/functions/file_requests.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <nettle/md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "common/traffic_codec.h"
#include "runtime/io/io_status.h"
#include "runtime/item/date_format.h"
#include "runtime/item/serialize.h"
#include "runtime/lib/file_functions.h"
#include "runtime/rdd/driver_registry.h"
#include "server/core/logs.h"
#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/net/packed_data.h"
#include "server/core/options.h"
#include "server/core/user_stru.h"
#include "server/functions/file_routines.h"
#include "server/tables/paths/search_path.h"
#include "server/tables/paths/server_path.h"
#include "server/tables/table_registry.h"

namespace rilo::server {

void rilo_RegisterFileFunctions();  // file_functions.cpp

namespace {

using runtime::Value;
namespace fs = std::filesystem;

// Pack buffers of this size or larger are given back after the answer instead of being kept for
// the next one.
constexpr uint32_t kKeepPackBuffer = 196606;
constexpr int kRightData = 4;

void Answer(USERSTRU* user, std::string_view text) { rilo_SendAnswer(user, text.data(), uint32_t(text.size())); }

void Failed(USERSTRU* user, int code) { Answer(user, "+F;" + std::to_string(code) + ";"); }
void FailedWithError(USERSTRU* user) { Failed(user, rilo_FileErrorCode()); }

// The fields of a request, each ended by ";"; data is what follows the fourth ";" (binary).
struct Fields {
  // Views into the request text, not copies; they last only as long as that text does.
  std::vector<std::string_view> f;
  std::string_view data;
};

// Example: "10;a.txt;0;512;" gives four fields and empty data, while "02;a.txt" gives one field,
// because a name without its closing ";" is not counted and stays in data.
Fields Split(std::string_view text) {
  Fields out;
  size_t pos = 0;
  while (out.f.size() < 4) {
    const size_t semi = text.find(';', pos);
    if (semi == std::string_view::npos) break;
    out.f.push_back(text.substr(pos, semi - pos));
    pos = semi + 1;
  }
  out.data = text.substr(pos);
  return out;
}

// The request's text after "F;": its bytes up to the end of the received request (the data of
// a write may hold zero bytes).
std::string_view RequestText(const USERSTRU* user, const char* text) {
  const char* begin = reinterpret_cast<const char*>(user->pBuffer);
  const char* end = begin + user->ulRecvLen;
  // A text from outside the received bytes has no known length and is read up to its zero byte.
  if (text < begin || text > end) return std::string_view(text);
  return std::string_view(text, static_cast<size_t>(end - text));
}

bool ParseUnsigned(std::string_view s, uint64_t* out) {
  // Nineteen digits give at most 9999999999999999999, which is below 2^64, so the sum cannot
  // overflow. An empty field is an error, not zero.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *out = v;
  return true;
}

// Anything unreadable, empty or of 2^62 and more gives 0, which code 18 takes as not given.
int64_t ParseSigned(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  uint64_t v = 0;
  return ParseUnsigned(s, &v) && v < (1ull << 62) ? (neg ? -int64_t(v) : int64_t(v)) : 0;
}

// Sends "+T;" and the packed bytes, built in the connection's pack buffer behind a 3-byte gap.
void AnswerPacked(USERSTRU* user, std::string_view bytes) {
  // The gap lets the prefix be written in front of the packed bytes without moving them. A length
  // of 4 or less for non-empty input is treated as a failed packing.
  const uint32_t n = rilo_PackData(user, reinterpret_cast<const uint8_t*>(bytes.data()),
                                   uint32_t(bytes.size()), 3);
  if (n <= 4 && !bytes.empty()) return Failed(user, 1);
  std::memcpy(user->pZipBuffer, "+T;", 3);
  rilo_SendAnswer(user, reinterpret_cast<const char*>(user->pZipBuffer), n + 3);
  // Comes after the sending, because the answer was built in this buffer.
  if (user->ulZipBufLen >= kKeepPackBuffer) {
    if (rilo_LogAbove(10))
      rilo_WriteUserLog(user, -1, "DEBUG rilo_FileFunc() crypt-buffer size %lu free-ed",
                        static_cast<unsigned long>(user->ulZipBufLen));
    common::BufferRelease(&user->pZipBuffer, &user->ulZipBufLen);
  }
}

// The data of a write: a packed value after the fourth field.
bool UnpackedData(USERSTRU* user, const char* text, const Fields& f, std::string* out) {
  std::string_view all = RequestText(user, text);
  // The offset holds only if f was split from the same RequestText; with views of another string
  // the difference would be meaningless.
  const size_t at = static_cast<size_t>(f.data.data() - all.data());
  uint8_t* v = reinterpret_cast<uint8_t*>(const_cast<char*>(all.data())) + at;
  uint8_t* end = reinterpret_cast<uint8_t*>(const_cast<char*>(all.data())) + all.size();
  uint8_t* target = nullptr;
  uint32_t target_size = 0, len = 0;
  const uint8_t* data = rilo_UnpackData(&target, &target_size, &len, v, end);
  if (data == nullptr) {
    std::free(target);
    return false;
  }
  out->assign(reinterpret_cast<const char*>(data), len);
  std::free(target);
  return true;
}

int Errno() { return runtime::io::OsCodeFromErrno(errno); }
void SetError(int code) { runtime::lib::SetFileError(code); }

// "F" 01 with a search and "E": the name as mapped under the data directory, then, for a bare
// name, the first file of that name along the connection's SET DEFAULT and SET PATH.
std::string Search(std::string_view name, const std::string& mapped) {
  struct stat st {};
  // The mapped file wins if it exists; the search starts only after that. An empty result means
  // not found.
  if (::stat(mapped.c_str(), &st) == 0) return mapped;
  std::string bare(name);
  char found[kPathBuf];
  return rilo_FindAlongSearchPath(&bare, found) ? std::string(found) : std::string();
}

// Reads in blocks of 65536 bytes, so memory use does not grow with the file. The result is the 16
// raw digest bytes; ok tells success from failure, and the file error code is set in both cases.
std::string Md5(const std::string& path, bool* ok) {
  *ok = false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return SetError(Errno()), std::string();
  md5_ctx ctx;
  md5_init(&ctx);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) md5_update(&ctx, n, reinterpret_cast<uint8_t*>(buf));
  const bool read_ok = !std::ferror(f);
  std::fclose(f);
  if (!read_ok) return SetError(runtime::io::kOsInvalidData), std::string();
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, sizeof digest, digest);
  *ok = true;
  SetError(0);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// The attribute letters of a file: R read-only, H hidden (a leading dot), D directory, A archive
// (every regular file).
std::string AttributeLetters(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::string out;
  // Read-only means that nobody has a write bit. A regular file ".x" with mode 0444 gives RHA.
  if ((st.st_mode & 0222) == 0) out += 'R';
  if (fs::path(path).filename().string().rfind('.', 0) == 0) out += 'H';
  if (S_ISDIR(st.st_mode)) out += 'D';
  if (S_ISREG(st.st_mode)) out += 'A';
  return out;
}

// Directory entries as the runtime's DIRECTORY() gives them: name, size, date, time, attributes.
Value Listing(const std::string& pattern_path, std::string_view attributes) {
  std::string dir = pattern_path, pattern = "*";
  struct stat st {};
  if (::stat(pattern_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    pattern = "*";
  } else {
    const size_t slash = pattern_path.rfind('/');
    dir = slash == std::string::npos ? "." : pattern_path.substr(0, slash);
    pattern = slash == std::string::npos ? pattern_path : pattern_path.substr(slash + 1);
    // fnmatch would demand a dot here, and names without an extension would be left out.
    if (pattern == "*.*") pattern = "*";
  }
  // Clearing bit 0x20 folds the case of letters: "d" (0x64) becomes "D" (0x44).
  auto want = [&](char c) {
    for (char a : attributes)
      if ((a & ~0x20) == c) return true;
    return false;
  };
  Value list = Value::NewArray();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return list;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
    names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string full = dir + "/" + name;
    // An entry that vanished since it was read, or a link to nothing, is left out.
    if (::stat(full.c_str(), &st) != 0) continue;
    // Directories and dot files appear only if their letter was asked for; the other attributes
    // are shown but do not filter.
    if (S_ISDIR(st.st_mode) && !want('D')) continue;
    if (name[0] == '.' && !want('H')) continue;
    std::tm tm{};
    const time_t t = st.st_mtime;
    localtime_r(&t, &tm);
    char hms[9];
    std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    Value entry = Value::NewArray();
    entry.Array().Append(Value::String(name));
    entry.Array().Append(Value::Integer(S_ISDIR(st.st_mode) ? 0 : int64_t(st.st_size)));
    entry.Array().Append(Value::Date(int32_t(
        runtime::item::JulianFromYmd(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday))));
    entry.Array().Append(Value::String(hms));
    entry.Array().Append(Value::String(AttributeLetters(full)));
    list.Array().Append(std::move(entry));
  }
  return list;
}

// "F" 18: the file time as (Julian day, milliseconds of the day) in local time.
bool FileTime(const std::string& path, int64_t* date, int64_t* ms) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SetError(Errno()), false;
  std::tm tm{};
  // Split in local time, matching how SetFileTime puts it together: 01:02:03.250 gives (3600 + 120
  // + 3) * 1000 + 250 = 3723250.
  const time_t t = st.st_mtim.tv_sec;
  localtime_r(&t, &tm);
  *date = runtime::item::JulianFromYmd(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  *ms = (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return true;
}

bool SetFileTime(const std::string& path, int64_t date, int64_t ms) {
  const runtime::item::Ymd ymd = runtime::item::YmdFromJulian(date);
  // Checked before the file is touched: a day that converts to year 0, or a time outside 0 to
  // 86399999, is refused.
  if (ymd.year == 0 || ms < 0 || ms >= 86400000) return SetError(runtime::io::kOsInvalidData), false;
  std::tm tm{};
  tm.tm_year = ymd.year - 1900;
  tm.tm_mon = ymd.month - 1;
  tm.tm_mday = ymd.day;
  // 3723250 gives hour 1, minute 62 % 60 = 2 and second 3723 % 60 = 3; the remaining 250 ms go
  // into tv_nsec.
  tm.tm_hour = int(ms / 3600000);
  tm.tm_min = int(ms / 60000 % 60);
  tm.tm_sec = int(ms / 1000 % 60);
  // Lets mktime find out whether daylight saving time applies on that day.
  tm.tm_isdst = -1;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::mktime(&tm);
  times[0].tv_nsec = times[1].tv_nsec = long(ms % 1000) * 1000000L;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return SetError(Errno()), false;
  return true;
}

// Codes that change files.
bool Writes(std::string_view code) {
  // Only the codes listed here are held to the data right, so a new code that changes files has to
  // be added. Codes 15 and 18 need the right even when they merely ask for attributes or time.
  for (const char* c : {"02", "03", "05", "07", "13", "14", "15", "17", "18"})
    if (code == c) return true;
  return false;
}

}  // namespace

bool rilo_MapFileName(std::string_view name, std::string* path) {
  if (name.empty() || rilo_HasDotDot(name) || rilo_IsMemName(name)) return false;
  // A drive letter is refused; ":" may stand only where a "mem:" prefix would have it.
  for (size_t i = 0; i < name.size(); ++i) {
    // Positions count from 0, so "c:x" fails at 1 while "abc:x" passes at 3.
    if (name[i] == ':' && (i < 3 || i > 5)) return false;
  }
  // Through the table service's hook, which first makes sure it knows the data directory.
  auto* map = rilo_AreaServiceHooks().make_server_path;
  char out[kPathBuf];
  if (map == nullptr || map(name, out) <= 0 || out[0] != '/') return false;
  *path = out;
  return true;
}

// The checks run from the general to the special: feature switch, field count, name, data right,
// and then the code. A code that matches no branch falls through to the last line and is answered
// with error 1.
void rilo_FileFunc(USERSTRU* user, char* text) {
  if (!rilo_Options().file_func) return Failed(user, 100);
  const Fields f = Split(RequestText(user, text));
  if (f.f.size() < 2 || f.f[0].size() != 2) return Failed(user, 1);
  const std::string_view code = f.f[0];
  std::string path;
  if (!rilo_MapFileName(f.f[1], &path)) return Failed(user, 1);
  if (Writes(code) && rilo_Options().pass_for_data && !rilo_HasRight(user, kRightData))
    return Answer(user, "-ACC");
  const std::string_view f3 = f.f.size() > 2 ? f.f[2] : std::string_view();
  const std::string_view f4 = f.f.size() > 3 ? f.f[3] : std::string_view();
  struct stat st {};
  // A failure sends the file error code, so the branch must have set it first.
  auto done = [&](bool ok) { ok ? Answer(user, "+T;0;") : FailedWithError(user); };
  auto second_name = [&](std::string* out) { return f.f.size() > 2 && rilo_MapFileName(f3, out); };

  if (code == "01") {
    // Two fields only test the mapped name. A third, whatever it holds, asks for the search and
    // returns the found name without the data path.
    if (f.f.size() < 3) return Answer(user, ::stat(path.c_str(), &st) == 0 ? "+T;0;" : "+F;2;");
    std::string found = Search(f.f[1], path);
    if (found.empty()) return Failed(user, 2);
    std::vector<char> buf(found.begin(), found.end());
    buf.push_back('\0');
    rilo_StripDataPath(buf.data());
    return Answer(user, std::string("+T;") + buf.data());
  }
  if (code == "02") {
    const bool ok = ::unlink(path.c_str()) == 0;
    SetError(ok ? 0 : Errno());
    return done(ok);
  }
  if (code == "03" || code == "17") {
    std::string target;
    if (!second_name(&target)) return Failed(user, 1);
    // With an error_code these calls report a failure instead of throwing out of the handler. Both
    // replace an existing target file.
    std::error_code ec;
    if (code == "03") {
      fs::rename(path, target, ec);
    } else {
      fs::copy_file(path, target, fs::copy_options::overwrite_existing, ec);
    }
    SetError(ec ? runtime::io::OsCodeFromErrno(ec.value()) : 0);
    return done(!ec);
  }
  if (code == "04") {
    std::optional<std::string> content = rilo_ReadFile(path.c_str());
    if (!content) return Failed(user, 2);
    return AnswerPacked(user, *content);
  }
  if (code == "05") {
    const bool ok = rilo_MakeDirs(path.c_str(), false) == 1;
    SetError(ok ? 0 : Errno());
    return done(ok);
  }
  if (code == "06") {
    return Answer(user, ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? "+T;" : "+F;");
  }
  if (code == "07") {
    const bool ok = ::rmdir(path.c_str()) == 0;
    SetError(ok ? 0 : Errno());
    return done(ok);
  }
  if (code == "08") {
    bool ok = false;
    const std::string digest = Md5(path, &ok);
    if (!ok) return FailedWithError(user);
    // "T" asks for the 16 raw bytes; anything else gives 32 hex digits, the high half of each byte
    // first: 0xA7 becomes "a7".
    if (f3 == "T") return Answer(user, "+T;" + digest);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : digest) {
      hex.push_back(kHex[c >> 4]);
      hex.push_back(kHex[c & 15]);
    }
    return Answer(user, "+T;" + hex);
  }
  if (code == "10") {
    uint64_t offset = 0, length = 0;
    if (!ParseUnsigned(f3, &offset) || !ParseUnsigned(f4, &length)) return Failed(user, 1);
    // Code 2 is answered as 6 both here and after the read, so the answer does not depend on which
    // step misses the file.
    if (::stat(path.c_str(), &st) != 0) return Failed(user, Errno() == 2 ? 6 : Errno());
    // A length of 0 is replaced by the size of the whole file.
    if (length == 0) length = uint64_t(st.st_size);
    std::optional<std::string> data = rilo_ReadFileAt(path.c_str(), offset, length);
    if (!data) return rilo_FileErrorCode() == 2 ? Failed(user, 6) : FailedWithError(user);
    return AnswerPacked(user, *data);
  }
  if (code == "11") {
    uint64_t size = 0;
    if (!rilo_FileSize(path.c_str(), &size)) return FailedWithError(user);
    return Answer(user, "+T;" + std::to_string(size) + ";");
  }
  if (code == "12") {
    if (f.f.size() < 3) return Failed(user, 1);
    return AnswerPacked(user, runtime::Serialize(Listing(path, f3)));
  }
  if (code == "13" || code == "14") {
    // Code 13 writes the whole file yet needs the same four fields; its third is not looked at,
    // and its fourth only has to be a number.
    if (f.f.size() < 4) return Failed(user, 1);
    uint64_t offset = 0, stated = 0;
    if (code == "14" && !ParseUnsigned(f3, &offset)) return Failed(user, 1);
    if (!ParseUnsigned(f4, &stated)) return Failed(user, 1);
    std::string data;
    if (!UnpackedData(user, text, f, &data)) return Failed(user, 1);
    if (code == "13") return done(rilo_WriteFile(path.c_str(), data) == 1);
    // The unpacked data decides what is written; a different stated length is only logged.
    if (data.size() != stated)
      rilo_WriteUserLog(user, -1, "DEBUG rilo_FileFunc() FileWrite lenghts differ %lu to %lu",
                        static_cast<unsigned long>(data.size()), static_cast<unsigned long>(stated));
    return done(rilo_WriteFileAt(path.c_str(), data, offset, false) == 1);
  }
  if (code == "15") {
    if (::stat(path.c_str(), &st) != 0) return Failed(user, Errno());
    if (f.f.size() == 3 && !f3.empty()) {
      // Only the read-only letter maps onto this file system's permissions.
      const bool remove = f3[0] == '-';
      // "R" clears all write bits, so 0644 becomes 0444; "-R" gives write back to the owner, so
      // 0444 becomes 0644. Letters with neither R nor a leading "-" also make the file writable
      // for its owner, and "-H" changes nothing.
      const bool read_only = f3.find_first_of("Rr") != std::string_view::npos;
      if (read_only || !remove) {
        mode_t mode = st.st_mode & 07777;
        if (remove && read_only) mode |= S_IWUSR;
        if (!remove) mode = read_only ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
        if (::chmod(path.c_str(), mode) != 0) return Failed(user, Errno());
      }
    }
    // Read anew from the file, so the letters show the state after the change.
    return Answer(user, "+T;" + AttributeLetters(path) + ";");
  }
  if (code == "18") {
    if (f.f.size() < 4) return Failed(user, 1);
    int64_t date = ParseSigned(f3), ms = ParseSigned(f4);
    int64_t file_date = 0, file_ms = 0;
    if (!FileTime(path, &file_date, &file_ms)) return FailedWithError(user);
    // Without a positive value this is a query. If only one is given, the file supplies the other:
    // day 0 with 3600000 sets 01:00 on the file's present day.
    if (date > 0 || ms > 0) {
      if (date <= 0) date = file_date;
      if (ms <= 0) ms = file_ms;
      if (!SetFileTime(path, date, ms)) return FailedWithError(user);
    } else {
      date = file_date;
      ms = file_ms;
    }
    return Answer(user, "+T;" + std::to_string(date) + ";" + std::to_string(ms) + ";");
  }
  Failed(user, 1);
}

namespace {

// "E" and "R" name tables and indexes as the default driver does: a bare name beside the data
// directory (or along the connection's directories for "E"), the driver's extensions added.
const runtime::rdd::DriverInfo* DefaultDriver() {
  return runtime::rdd::FindDriver(rilo_Options().driver == 1 ? "DBFNTX" : "DBFCDX");
}

bool MapTableName(std::string_view name, std::string_view ext, std::string* out) {
  if (rilo_HasDotDot(name)) return false;
  std::string mapped;
  if (!rilo_MapFileName(runtime::rdd::WithDefaultExtension(name, ext), &mapped)) return false;
  *out = mapped;
  return true;
}

}  // namespace

void rilo_Exists(USERSTRU* user, char* text) {
  const Fields f = Split(text);
  const runtime::rdd::DriverInfo* driver = DefaultDriver();
  if (f.f.size() < 2 || driver == nullptr) return Answer(user, "-002");
  // A filled second field names an index and takes precedence over the table in the first.
  const bool index = !f.f[1].empty();
  std::string path;
  const std::string ext = index ? "." + driver->index_format : driver->table_ext;
  if (!MapTableName(index ? f.f[1] : f.f[0], ext, &path)) return Answer(user, "-002");
  struct stat st {};
  bool found = ::stat(path.c_str(), &st) == 0;
  if (!found) {
    const std::string_view name = index ? f.f[1] : f.f[0];
    found = !Search(runtime::rdd::WithDefaultExtension(name, ext), path).empty();
  }
  Answer(user, found ? "+T;0;" : "+F;0;");
}

void rilo_Rename(USERSTRU* user, char* text) {
  const Fields f = Split(text);
  const runtime::rdd::DriverInfo* driver = DefaultDriver();
  if (f.f.size() < 3 || driver == nullptr) return Answer(user, "-002");
  if (rilo_Options().pass_for_data && !rilo_HasRight(user, kRightData)) return Answer(user, "-ACC");
  const bool index = !f.f[1].empty();
  const std::string ext = index ? "." + driver->index_format : driver->table_ext;
  std::string from, to;
  if (!MapTableName(index ? f.f[1] : f.f[0], ext, &from) || !MapTableName(f.f[2], ext, &to))
    return Answer(user, "-002");
  bool ok = false;
  {
    TablesSection section(rilo_TablesLock());  // no table opens or closes meanwhile
    std::error_code ec;
    struct stat st {};
    // A rename would silently replace an existing target, so its absence is tested first, inside
    // the same section.
    if (::stat(to.c_str(), &st) != 0) {
      fs::rename(from, to, ec);
      ok = !ec;
    }
  }
  Answer(user, ok ? "+T;0;" : "+F;0;");
}

// Also registers the file functions of server-side code, so this one call sets up both ways in.
void rilo_InstallFileRequests() {
  rilo_SetCmdHandler('F', rilo_FileFunc);
  rilo_SetCmdHandler('E', rilo_Exists);
  rilo_SetCmdHandler('R', rilo_Rename);
  rilo_RegisterFileFunctions();
}

}  // namespace rilo::server

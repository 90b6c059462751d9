// Where each lock scheme puts its locks in the file, seen from outside: a work area takes a record
// lock, the file lock or the append lock, and the test asks the kernel (fcntl F_OFD_GETLK on a
// descriptor of its own, /proc/locks for a waiting request) which bytes are held. The offsets
// are the ones every other xBase program on the same files uses; they are written out here as
// numbers, not computed by the code under test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime_dbf/dbf_test_support.h"

namespace rilo::runtime::rdd::dbf {
namespace {

using namespace testing;

struct Scheme {
  const char* name;
  const char* driver;
  LockScheme scheme;
  bool production;     // the table has a production index (its header flag set)
  uint64_t base;       // header and append lock byte
  uint64_t file_first, file_last;
  // Byte of record n's lock; hdr and reclen from the table's own header.
  uint64_t (*record)(uint32_t n, uint64_t hdr, uint64_t reclen);
};

const Scheme kSchemes[] = {
    {"Clipper", "DBFCDX", LockScheme::kClipper, false, 1000000000ULL, 1000000001ULL, 2000000000ULL,
     [](uint32_t n, uint64_t, uint64_t) -> uint64_t { return 1000000000ULL + n; }},
    {"Comix", "DBFCDX", LockScheme::kComix, false, 1000000000ULL, 1000000001ULL, 2000000000ULL,
     [](uint32_t n, uint64_t, uint64_t) -> uint64_t { return 1000000000ULL + n; }},
    {"Clipper2", "DBFCDX", LockScheme::kClipper2, false, 4000000000ULL, 4000000001ULL, 0xFFFFFFFFULL,
     [](uint32_t n, uint64_t, uint64_t) -> uint64_t { return 4000000000ULL + n; }},
    {"Hb32", "DBFCDX", LockScheme::kHb32, false, 4000000000ULL, 4000000001ULL, 0xFFFFFFFFULL,
     [](uint32_t n, uint64_t, uint64_t) -> uint64_t { return 4000000000ULL + n; }},
    {"Hb64", "DBFCDX", LockScheme::kHb64, false, 0x7F00000000000000ULL, 0x7F00000000000001ULL,
     0x7F000000FFFFFFFEULL, [](uint32_t n, uint64_t, uint64_t) -> uint64_t { return 0x7F00000000000000ULL + n; }},
    {"Vfp", "DBFCDX", LockScheme::kVfp, false, 0x40000000ULL, 0x40000001ULL, 0x7FFFFFFDULL,
     [](uint32_t n, uint64_t hdr, uint64_t reclen) -> uint64_t { return 0x40000000ULL + hdr + (n - 1) * reclen; }},
    {"VfpProduction", "DBFCDX", LockScheme::kVfp, true, 0x7FFFFFFEULL, 0x77FFFFFFULL, 0x7FFFFFFDULL,
     [](uint32_t n, uint64_t, uint64_t) -> uint64_t { return 0x7FFFFFFEULL - n; }},
    // No scheme asked for: the driver's own (DBFCDX: VFP, DBFNTX: CLIPPER).
    {"CdxDefault", "DBFCDX", LockScheme::kDefault, false, 0x40000000ULL, 0x40000001ULL, 0x7FFFFFFDULL,
     [](uint32_t n, uint64_t hdr, uint64_t reclen) -> uint64_t { return 0x40000000ULL + hdr + (n - 1) * reclen; }},
    {"NtxDefault", "DBFNTX", LockScheme::kDefault, false, 1000000000ULL, 1000000001ULL, 2000000000ULL,
     [](uint32_t n, uint64_t, uint64_t) -> uint64_t { return 1000000000ULL + n; }},
};

// The write lock the kernel reports over [off, off + len), if any.
struct Held {
  uint64_t first, last;
};
std::optional<Held> Probe(int fd, uint64_t off, uint64_t len) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(off);
  fl.l_len = static_cast<off_t>(len);
  fl.l_pid = 0;
  EXPECT_EQ(::fcntl(fd, F_OFD_GETLK, &fl), 0) << "F_OFD_GETLK";
  if (fl.l_type == F_UNLCK) return std::nullopt;
  return Held{static_cast<uint64_t>(fl.l_start), static_cast<uint64_t>(fl.l_start + fl.l_len - 1)};
}

uint16_t Le16(const std::string& file, int at) {
  std::ifstream in(file, std::ios::binary);
  unsigned char b[32] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

void PrintTo(const Scheme& s, std::ostream* os) { *os << s.name; }

class SchemeLockBytes : public ::testing::TestWithParam<Scheme> {
 protected:
  void SetUp() override {
    EnsureDrivers();
    cdx::RegisterCdxFormat();
    lib::RegisterStandardFunctions(FunctionTable::Global());
    const Scheme& s = GetParam();
    CreateInfo ci;
    ci.file = dir_.File("locks.dbf");
    ci.fields = {{"N", 'N', 5, 0, 0}, {"TXT", 'C', 30, 0, 0}};
    ASSERT_TRUE(CreateTable(s.driver, ci).ok());
    {
      auto a = OpenOrDie(s.driver, ci.file, false);
      ASSERT_NE(a, nullptr);
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(a->Append(true).ok());
        ASSERT_TRUE(a->PutValue(0, Value::Integer(i + 1)).ok());
      }
      if (s.production) {
        OrderCreateInfo oc;
        oc.bag_file = dir_.File("locks");
        oc.tag = "N";
        oc.key_expr = "N";
        DbStatus st = a->OrderCreate(oc);
        ASSERT_TRUE(st.ok()) << st.gen_code() << "/" << st.sub_code();
      }
      ASSERT_TRUE(a->Close().ok());
    }
    file_ = ci.file;
    std::ifstream in(file_, std::ios::binary);
    char head[32] = {};
    in.read(head, sizeof head);
    ASSERT_EQ((head[28] & 1) != 0, s.production) << "production index flag of the header";
    hdr_ = Le16(file_, 8);
    reclen_ = Le16(file_, 10);
    OpenInfo oi;
    oi.file = file_;
    oi.shared = true;
    oi.lock_scheme = s.scheme;
    auto a = OpenTable(s.driver, oi);
    ASSERT_TRUE(a.ok());
    area_ = std::move(*a);
    fd_ = ::open(file_.c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  TempDir dir_;
  std::string file_;
  uint64_t hdr_ = 0, reclen_ = 0;
  std::unique_ptr<WorkArea> area_;
  int fd_ = -1;
};

TEST_P(SchemeLockBytes, RecordLockHoldsTheRecordsByte) {
  const Scheme& s = GetParam();
  ASSERT_TRUE(*area_->LockRecord(3, true));
  const uint64_t at = s.record(3, hdr_, reclen_);
  auto held = Probe(fd_, at, 1);
  ASSERT_TRUE(held.has_value()) << "no lock at " << at;
  EXPECT_EQ(held->first, at);
  EXPECT_EQ(held->last, at);
  EXPECT_FALSE(Probe(fd_, at - 1, 1).has_value());
  EXPECT_FALSE(Probe(fd_, at + 1, 1).has_value());
  // Nothing else in the whole lock area: exactly one byte is held.
  EXPECT_FALSE(Probe(fd_, 0, at).has_value());
  EXPECT_FALSE(Probe(fd_, at + 1, 0).has_value());
  // A second record lock holds its own byte beside it.
  ASSERT_TRUE(*area_->LockRecord(5, false));
  const uint64_t at5 = s.record(5, hdr_, reclen_);
  ASSERT_TRUE(Probe(fd_, at5, 1).has_value()) << "no lock at " << at5;
  EXPECT_EQ(Probe(fd_, at5, 1)->first, at5);
  ASSERT_TRUE(area_->UnlockRecord(3).ok());
  EXPECT_FALSE(Probe(fd_, at, 1).has_value());
  EXPECT_TRUE(Probe(fd_, at5, 1).has_value());
  ASSERT_TRUE(area_->UnlockAll().ok());
  EXPECT_FALSE(Probe(fd_, 0, 0).has_value());
}

TEST_P(SchemeLockBytes, FileLockHoldsTheWholeRange) {
  const Scheme& s = GetParam();
  ASSERT_TRUE(*area_->LockFile());
  auto held = Probe(fd_, s.file_first, s.file_last - s.file_first + 1);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->first, s.file_first);
  EXPECT_EQ(held->last, s.file_last);
  EXPECT_FALSE(Probe(fd_, 0, s.file_first).has_value());
  EXPECT_FALSE(Probe(fd_, s.file_last + 1, 0).has_value());
  ASSERT_TRUE(area_->UnlockAll().ok());
  EXPECT_FALSE(Probe(fd_, 0, 0).has_value());
}

// The waiting lock requests on this file, as "first-last" texts.
std::vector<std::string> WaitersOn(const std::string& file) {
  struct stat st = {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  std::ifstream in("/proc/locks");
  EXPECT_TRUE(in.good()) << "/proc/locks is needed to see a waiting lock";
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.find("->") == std::string::npos) continue;
    const size_t at = line.find(inode);
    if (at == std::string::npos) continue;
    std::istringstream rest(line.substr(at + inode.size()));
    std::string first, last;
    rest >> first >> last;
    out.push_back(first + "-" + last);
  }
  return out;
}

TEST_P(SchemeLockBytes, AppendWaitsForTheAppendByte) {
  const Scheme& s = GetParam();
  // Another program holds the append byte: the append waits for it, on exactly that byte.
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(s.base);
  fl.l_len = 1;
  ASSERT_EQ(::fcntl(fd_, F_OFD_SETLK, &fl), 0);
  std::atomic<bool> done{false};
  DbStatus st;
  std::thread appender([&] {
    st = area_->Append(true);
    done = true;
  });
  const std::string want = std::to_string(s.base) + "-" + std::to_string(s.base);
  bool waited = false;
  while (!done && !waited) {
    for (const std::string& w : WaitersOn(file_)) waited = waited || w == want;
    if (!waited) std::this_thread::yield();
  }
  EXPECT_TRUE(waited) << "the append did not wait for a lock on byte " << s.base;
  fl.l_type = F_UNLCK;
  ASSERT_EQ(::fcntl(fd_, F_OFD_SETLK, &fl), 0);
  appender.join();
  ASSERT_TRUE(st.ok()) << st.gen_code() << "/" << st.sub_code();
  EXPECT_EQ(area_->RecNo(), 6u);
  // The append lock is gone; the new record stays locked on its own byte.
  EXPECT_FALSE(Probe(fd_, s.base, 1).has_value());
  const uint64_t at6 = s.record(6, hdr_, reclen_);
  auto held = Probe(fd_, at6, 1);
  ASSERT_TRUE(held.has_value()) << "no lock at " << at6;
  EXPECT_EQ(held->first, at6);
  EXPECT_EQ(held->last, at6);
  ASSERT_TRUE(area_->UnlockAll().ok());
}

INSTANTIATE_TEST_SUITE_P(All, SchemeLockBytes, ::testing::ValuesIn(kSchemes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::runtime::rdd::dbf

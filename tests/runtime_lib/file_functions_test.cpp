/*
 * Runs the low-level file functions against a real temporary file. The fixture opens the file with
 * mkstemp and the tests pass its descriptor as the numeric handle, so the calls in a test share
 * one file position and depend on their order. Failures are not raised but left as a code that
 * FERROR returns.
 */
#include "runtime/lib/file_functions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib_test_util.h"

namespace rilo::runtime::lib {
namespace {

using namespace testing;

class FileFunctions : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    // This has to be a writable array, because mkstemp replaces the X characters with the name it
    // chose.
    char name[] = "/tmp/rilo_lib_fileXXXXXX";
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    path_ = name;
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
    LibTest::TearDown();
  }
  int fd_ = -1;
  std::string path_;
};

TEST_F(FileFunctions, WriteSeekReadThroughAHandle) {
  Value h = I(fd_);
  EXPECT_EQ(Call("FWRITE", {h, S("hello world")}).AsInteger(), 11);
  // The third argument limits the count: the exclamation mark and the NUL are written, the x is
  // not, and the file ends at 13 bytes.
  EXPECT_EQ(Call("FWRITE", {h, S(std::string_view("!\0x", 3)), I(2)}).AsInteger(), 2);
  EXPECT_EQ(Call("FERROR").AsInteger(), 0);
  EXPECT_TRUE(Call("HB_FEOF", {h}).AsLogical());
  EXPECT_EQ(Call("FSEEK", {h, I(6)}).AsInteger(), 6);
  EXPECT_FALSE(Call("HB_FEOF", {h}).AsLogical());
  EXPECT_EQ(Call("FREADSTR", {h, I(5)}).Str(), "world");
  // Origin 2 counts from the end, so 13 - 3 gives position 10, the d of world.
  EXPECT_EQ(Call("FSEEK", {h, I(-3), I(2)}).AsInteger(), 10);
  // HB_FREADLEN keeps NUL bytes, FREADSTR stops before the first one.
  EXPECT_EQ(Call("HB_FREADLEN", {h, I(10)}).Str(), std::string_view("d!\0", 3));
  Call("FSEEK", {h, I(11)});
  EXPECT_EQ(Call("FREADSTR", {h, I(10)}).Str(), "!");
  EXPECT_TRUE(Call("FCLOSE", {h}).AsLogical());
  // The descriptor is already closed; without this, TearDown would close the same number again.
  fd_ = -1;
}

// A buffer reaches FREAD by value: nothing is read, the count is 0 and the position stays.
TEST_F(FileFunctions, FReadWithoutAReferenceReadsNothing) {
  Value h = I(fd_);
  EXPECT_EQ(Call("FWRITE", {h, S("hello")}).AsInteger(), 5);
  EXPECT_EQ(Call("FSEEK", {h, I(0)}).AsInteger(), 0);
  Value buf = S("     ");
  EXPECT_EQ(ValueToExp(Call("FREAD", {h, buf, I(5)})), "0");
  EXPECT_EQ(Call("FERROR").AsInteger(), 0);
  EXPECT_EQ(Call("FSEEK", {h, I(0), I(1)}).AsInteger(), 0);
  // Reading the whole word from here shows that FREAD did not move the position.
  EXPECT_EQ(ValueToExp(Call("FREADSTR", {h, I(5)})), "\"hello\"");
}

TEST_F(FileFunctions, BadHandlesReportAnOsCode) {
  EXPECT_FALSE(Call("FCLOSE", {I(-1)}).AsLogical());
  EXPECT_EQ(Call("FERROR").AsInteger(), 6);  // invalid handle
  // A handle that is not a number behaves like an invalid one: empty text and code 6, with no
  // error raised.
  EXPECT_EQ(Call("FREADSTR", {S("x"), I(3)}).Str(), "");
  EXPECT_EQ(Call("FERROR").AsInteger(), 6);
  SetFileError(0);
  EXPECT_EQ(FileError(), 0);
}

}  // namespace
}  // namespace rilo::runtime::lib

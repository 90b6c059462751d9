// Updates of NSX tags: inserts with leaf and branch splits, deletes through
// successors and separators moving down, free pages, two shared writers.
#include <gtest/gtest.h>

#include "runtime/rdd/nsx/nsx_format.h"
#include "runtime_cdx/cdx_test_support.h"
#include "runtime_cdx/index_update_harness.h"

namespace rilo::runtime::nsx {
namespace {

using NsxTraits = NsxFormat;

// Tests changes to NSX tags in two ways. The parameterised tests and the shared-writer tests hand
// NsxFormat to templates of the index update harness, which hold the actual steps and checks. The
// tests in between work on the NSX code itself: the bytes of single leaf entries, a unique tag,
// and the bag's directory after a drop and reopen.
struct UpdateCase {
  const char* name;
  KeyType type;
  unsigned len;
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of its
// raw bytes.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class NsxUpdateTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(NsxUpdateTest, RandomInsertsAndDeletesKeepTheTreeValid) {
  rilo::testing::RandomInsertsAndDeletes<NsxTraits>({}, GetParam().type, GetParam().len);
}

TEST_P(NsxUpdateTest, StoppedWritesKeepTheWrittenKeys) {
  rilo::testing::StoppedWritesKeepTheWrittenKeys<NsxTraits>(GetParam().type, GetParam().len, 120);
}

TEST_P(NsxUpdateTest, StoppedRemovalsKeepTheOtherKeys) {
  rilo::testing::StoppedRemovalsKeepTheOtherKeys<NsxTraits>(GetParam().type, GetParam().len);
}

TEST_P(NsxUpdateTest, FreedPagesAreReused) {
  rilo::testing::FreedPagesAreReused<NsxTraits>({}, GetParam().type, GetParam().len);
}

// The 250-byte keys fill pages after far fewer inserts than the 10-byte ones, and the numeric case
// covers a second key type.
const UpdateCase kUpdateCases[] = {
    {"char10", KeyType::kCharacter, 10},
    {"char250", KeyType::kCharacter, 250},
    {"numeric", KeyType::kNumeric, 8},
};
// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, NsxUpdateTest, ::testing::ValuesIn(kUpdateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NsxTagTest, EntryPackingFollowsTheFormat) {
  // Entries of key size 10, two-byte record numbers.
  struct Case {
    const char* key;
    const char* prev;
    uint32_t rec;
    std::vector<uint8_t> bytes;
  };
  // What is written depends on the key before: JOHN after an equal JOHN takes three bytes, and
  // JOHNSON after JOHN carries only the letters SON. A null prev stands for an entry with no key
  // before it.
  const Case cases[] = {
      {"JOHN      ", "JOHN      ", 5, {0x05, 0x00, 0x03}},
      {"JOHNSON   ", "JOHN      ", 7, {0x07, 0x00, 0x07, 0x04, 'S', 'O', 'N'}},
      {"AAAAAB    ", nullptr, 3, {0x03, 0x00, 0x08, 0x00, 0xFF, 0x05, 'A', 'B'}},
      {"          ", "AAAAAB    ", 4, {0x04, 0x00, 0x04, 0x00}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    EncodeLeafEntry(reinterpret_cast<const uint8_t*>(c.key), c.rec,
                    reinterpret_cast<const uint8_t*>(c.prev), 10, ' ', 2, out);
    EXPECT_EQ(out, c.bytes) << c.key;
  }
}

TEST(NsxTagTest, UniqueTagKeepsOneRecordPerValue) {
  rilo::testing::TempDir dir;
  std::unique_ptr<NsxBag> bag;
  ASSERT_TRUE(NsxBag::Create(dir.File("u.nsx"), {}, &bag).ok());
  NsxTag* t;
  ASSERT_TRUE(
      bag->AddTag({.name = "CITY", .key_expr = "CITY", .key_len = 6, .unique = true}, &t).ok());
  bool added;
  ASSERT_TRUE(t->Insert((const uint8_t*)"PARIS ", 5, &added).ok());
  EXPECT_TRUE(added);
  // The same key for another record is not an error: Insert reports ok, sets added to false and
  // leaves the count at 1. The lower record number, 2 against 5, makes no difference.
  ASSERT_TRUE(t->Insert((const uint8_t*)"PARIS ", 2, &added).ok());
  EXPECT_FALSE(added);
  EXPECT_EQ(t->KeyCount(), 1u);
}

TEST(NsxTagTest, DirectoryKeepsCreationOrderAndDrops) {
  rilo::testing::TempDir dir;
  std::unique_ptr<NsxBag> bag;
  ASSERT_TRUE(NsxBag::Create(dir.File("d.nsx"), {}, &bag).ok());
  NsxTag* t;
  for (const char* n : {"ZED", "ALPHA", "MID"})
    ASSERT_TRUE(bag->AddTag({.name = n, .key_expr = n, .key_len = 4}, &t).ok());
  // The name is given in lower case and must still find ALPHA.
  ASSERT_TRUE(bag->DropTag("alpha").ok());
  ASSERT_TRUE(bag->Close().ok());
  // Reopening makes the checks below read the directory from the file. ZED stays ahead of MID, so
  // the order is that of creation and not of the alphabet.
  ASSERT_TRUE(NsxBag::Open(dir.File("d.nsx"), {}, &bag).ok());
  ASSERT_EQ(bag->tag_count(), 2u);
  EXPECT_EQ(bag->tag(0)->name(), "ZED");
  EXPECT_EQ(bag->tag(1)->name(), "MID");
}

TEST(NsxSharedTest, TwoWritersKeepEveryOrderComplete) {
  rilo::testing::TwoWritersKeepEveryOrderComplete<NsxTraits>();
}

TEST(NsxSharedTest, AChangeOfAnotherProgramAmongOwnChangesIsSeen) {
  rilo::testing::ChangeOfAnotherProgramAmongOwnChangesIsSeen<NsxTraits>();
}

TEST(NsxSharedTest, KeyMovesOfTwoHandlesUnderOneLockEachKeepTheFileWhole) {
  rilo::testing::KeyMovesOfTwoHandlesKeepTheFileWhole<NsxTraits>();
}

}  // namespace
}  // namespace rilo::runtime::nsx

// Table encryption against the established runtime's fixtures: the working keys of the worked
// examples, the encrypted table read with the right password, with a wrong one and with none,
// encrypting the plain table and decrypting the encrypted one byte for byte, and the refusal of
// a table with memo fields.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "runtime/lang/function_table.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/dbf/dbf_cipher.h"
#include "runtime_dbf/dbf_test_support.h"
#include "support/fixture_json.h"

namespace rilo::runtime::rdd::dbf {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Checks table encryption on copies of fixture files, comparing keys, record buffers and whole
// files with stored results. The fixture class registers what the tables need and copies them into
// a temporary directory for each test, because several tests rewrite them. Reading tests set a
// password on the open area and look at its record bytes; conversion tests close the area first
// and then compare the files on disk. Expected files come from the untouched fixture directory and
// changed ones from the copy, so the two paths must not be swapped.
std::string Encrypted(const std::string& f) { return FixtureDir() + "/encrypted/" + f; }

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file with the header's last-update date (bytes 1 to 3) taken out: a rewrite stamps
// today's date.
std::string WithoutDate(std::string bytes) {
  // A file of 4 bytes or fewer is returned whole; erase would throw if the string were empty.
  if (bytes.size() > 4) bytes.erase(1, 3);
  return bytes;
}

// This overload hides the helper of the same name, so the call has to name its namespace.
std::string Hex(const CipherKey& k) { return testing::Hex(std::span<const uint8_t>(k)); }

// Copies fixture tables (with their index and memo files) into dir.
void CopyFixture(const std::string& base, const TempDir& dir) {
  for (const char* ext : {".dbf", ".cdx", ".fpt"}) {
    const fs::path from = Encrypted(base + ext);
    // Not each table has both an index and a memo file, so an absent one is passed over.
    if (!fs::exists(from)) continue;
    const fs::path to = dir.File(base + ext);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // A copy takes over the source's permissions, and a read-only fixture would then refuse the
    // tests that write. The add option leaves the other permission bits alone.
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
  }
}

TEST(TableCipher, WorkingKeysOfTheWorkedExamples) {
  EXPECT_EQ(Hex(WorkingKey("Rilo2026")), "57D17AC85FC90A43");
  EXPECT_EQ(Hex(WorkingKey("secret")), "699C3CDC788686D4");
  // This password starts with the same 8 characters as the first, so the key must be the same.
  EXPECT_EQ(Hex(WorkingKey("Rilo2026 and more")), "57D17AC85FC90A43") << "8 bytes count";
  // The record keystream of the worked example: the first bytes of record 1.
  RecordCipher c(WorkingKey("Rilo2026"), 27);
  std::vector<uint8_t> data = {0x41, 0x6C, 0x70, 0x68, 0x61};  // "Alpha"
  c.Encipher(data);
  EXPECT_EQ(data, (std::vector<uint8_t>{0x4F, 0xAF, 0x08, 0x9F, 0xE1}));
  // The same object is used again, so this passes only if Encipher leaves no state behind that
  // would shift the later Decipher.
  c.Decipher(data);
  EXPECT_EQ(data, (std::vector<uint8_t>{0x41, 0x6C, 0x70, 0x68, 0x61}));
}

class EncryptedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing fixture fails the test here instead of skipping it.
    ASSERT_TRUE(fs::exists(Encrypted("enc_six.dbf"))) << "fixture missing: " << Encrypted("enc_six.dbf");
    EnsureDrivers();
    cdx::RegisterCdxFormat();
    lib::RegisterStandardFunctions(FunctionTable::Global());  // the tags use library functions
    CopyFixture("enc_six", dir_);
    CopyFixture("plain_six", dir_);
    CopyFixture("memo_six", dir_);
  }
  std::unique_ptr<WorkArea> Open(const std::string& base, bool shared, bool read_only) {
    return OpenOrDie("SIXCDX", dir_.File(base + ".dbf"), shared, read_only);
  }
  // The cast is to a reference, so an area of another type throws std::bad_cast instead of giving
  // a null pointer.
  static DbfArea& Dbf(WorkArea& a) { return dynamic_cast<DbfArea&>(a); }
  TempDir dir_;
};

TEST_F(EncryptedFixture, ReadsWithThePasswordAsThePlainTable) {
  auto enc = Open("enc_six", true, true);
  auto plain = Open("plain_six", true, true);
  ASSERT_TRUE(enc && plain);
  EXPECT_TRUE(Dbf(*enc).Encrypted());
  EXPECT_FALSE(Dbf(*plain).Encrypted());
  // SetPassword returns the key that was in force before. Encrypted is already true at this point,
  // as it tells of the table and not of the key.
  EXPECT_FALSE(Dbf(*enc).SetPassword("Rilo2026").has_value()) << "no key before";
  ASSERT_EQ(Hex(*Dbf(*enc).Key()), "57D17AC85FC90A43");
  const uint32_t n = *plain->RecCount();
  ASSERT_EQ(*enc->RecCount(), n);
  for (uint32_t r = 1; r <= n; ++r) {
    ASSERT_TRUE(enc->GoTo(r).ok());
    ASSERT_TRUE(plain->GoTo(r).ok());
    auto e = enc->RecordBytes();
    auto p = plain->RecordBytes();
    ASSERT_TRUE(e.ok() && p.ok());
    // The whole buffer is compared, deletion flag included, so the flag too must read as in the
    // plain table.
    EXPECT_EQ(std::vector<uint8_t>(e->begin(), e->end()), std::vector<uint8_t>(p->begin(), p->end()))
        << "record " << r;
    EXPECT_EQ(*enc->Deleted(), *plain->Deleted()) << "record " << r;
  }
  // A seek through the production CDX (keys in clear) lands on the record, which reads plain.
  ASSERT_TRUE(enc->SetOrder(enc->FindOrder("NAME")).ok());
  ASSERT_TRUE(enc->Seek(Value::String("KAPPA"), false, false).ok());
  ASSERT_TRUE(enc->Found());
  Value name;
  ASSERT_TRUE(enc->GetValue(0, &name).ok());
  // The field is wider than the name and padded, so only the first 5 characters are compared.
  EXPECT_EQ(name.Str().substr(0, 5), "KAPPA");
}

TEST_F(EncryptedFixture, WrongPasswordAndNoPasswordReadAsTheEstablishedRuntimeReadsThem) {
  const test::Json json = test::LoadJsonFile(Encrypted("enc_six.json"));
  auto enc = Open("enc_six", true, true);
  ASSERT_NE(enc, nullptr);
  // An ASSERT in here leaves only the lambda. JSON records count from 0 and table records from 1,
  // hence i + 1.
  auto check = [&](const test::Json& records, const char* what) {
    ASSERT_EQ(records.size(), *enc->RecCount()) << what;
    for (size_t i = 0; i < records.size(); ++i) {
      ASSERT_TRUE(enc->GoTo(static_cast<uint32_t>(i + 1)).ok());
      auto rec = enc->RecordBytes();
      ASSERT_TRUE(rec.ok());
      EXPECT_EQ(testing::Hex(*rec), records[i]["buffer_hex"].str) << what << " record " << i + 1;
      EXPECT_EQ(*enc->Deleted(), records[i]["deleted"].b) << what << " record " << i + 1;
    }
  };
  // This has to run before SetPassword, since both checks share one area. The second check goes to
  // each record again and so sees it under the new key.
  check(json["no_password"]["records"], "no password");
  (void)Dbf(*enc).SetPassword("WrongPwd");
  check(json["wrong_password"]["records"], "wrong password");
}

TEST_F(EncryptedFixture, EncryptingThePlainTableGivesTheEncryptedFixture) {
  auto a = Open("plain_six", false, false);
  ASSERT_NE(a, nullptr);
  auto r = Dbf(*a).Encrypt("Rilo2026");
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_TRUE(Dbf(*a).Encrypted());
  // The second call reports success though the password differs. That it changed nothing is shown
  // by the file comparison below, which a second pass of enciphering would break.
  auto again = Dbf(*a).Encrypt("other");
  ASSERT_TRUE(again.ok() && *again) << "encrypted already: nothing changes";
  // The area is closed before its file is read, so that pending writes are on disk.
  ASSERT_TRUE(a->Close().ok());
  EXPECT_EQ(WithoutDate(ReadAll(dir_.File("plain_six.dbf"))), WithoutDate(ReadAll(Encrypted("enc_six.dbf"))));
  EXPECT_EQ(ReadAll(dir_.File("plain_six.cdx")), ReadAll(Encrypted("plain_six.cdx"))) << "the index is unchanged";
}

TEST_F(EncryptedFixture, DecryptingTheEncryptedTableGivesThePlainFixture) {
  auto a = Open("enc_six", false, false);
  ASSERT_NE(a, nullptr);
  // The password goes straight to Decrypt, with no SetPassword before it.
  auto r = Dbf(*a).Decrypt("Rilo2026");
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_FALSE(Dbf(*a).Encrypted());
  EXPECT_FALSE(Dbf(*a).Key().has_value()) << "no key afterwards";
  ASSERT_TRUE(a->Close().ok());
  EXPECT_EQ(WithoutDate(ReadAll(dir_.File("enc_six.dbf"))), WithoutDate(ReadAll(Encrypted("plain_six.dbf"))));
}

TEST_F(EncryptedFixture, WritesWithAKeyAreEncipheredAndSharedChangesNeedTheFileLock) {
  auto a = Open("enc_six", true, false);
  ASSERT_NE(a, nullptr);
  (void)Dbf(*a).SetPassword("Rilo2026");
  ASSERT_TRUE(a->Append(true).ok());
  ASSERT_TRUE(a->PutValue(0, Value::String("Alpha")).ok());
  ASSERT_TRUE(a->GoCold().ok());
  const uint32_t added = a->RecNo();
  // Decrypting a shared table needs its file lock.
  auto unlocked = Dbf(*a).Decrypt("");
  EXPECT_FALSE(unlocked.ok());
  // At this point the area has appended a record but taken no file lock, so the refusal comes with
  // its own sub code and the table stays encrypted.
  EXPECT_EQ(unlocked.status().sub_code(), kEdbfUnlocked);
  ASSERT_TRUE(a->UnlockAll().ok());
  ASSERT_TRUE(a->Close().ok());
  // The appended record is stored enciphered: without a key it reads as stored, with "E".
  const std::string file = ReadAll(dir_.File("enc_six.dbf"));
  const size_t header = 162, len = 28;
  // Records follow the header without gaps: record 1 starts at 162 and record 2 at 190. The first
  // byte is the deletion flag, where E stands in place of the space.
  EXPECT_EQ(file[header + (added - 1) * len], 'E');
  auto b = Open("enc_six", false, true);
  ASSERT_NE(b, nullptr);
  (void)Dbf(*b).SetPassword("Rilo2026");
  ASSERT_TRUE(b->GoTo(added).ok());
  Value name;
  ASSERT_TRUE(b->GetValue(0, &name).ok());
  EXPECT_EQ(name.Str(), "Alpha     ");
}

TEST_F(EncryptedFixture, ATableWithMemoFieldsIsNeverEncrypted) {
  const std::string before = ReadAll(dir_.File("memo_six.dbf"));
  auto a = Open("memo_six", false, false);
  ASSERT_NE(a, nullptr);
  (void)Dbf(*a).SetPassword("Rilo2026");
  EXPECT_FALSE(Dbf(*a).Key().has_value()) << "the password is ignored";
  // The refusal is no error: the status is ok and the value false, so callers have to look at
  // both.
  auto r = Dbf(*a).Encrypt("Rilo2026");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  ASSERT_TRUE(a->Close().ok());
  // The date is not taken out here: a refused call must not write to the file at all, not even to
  // stamp its header.
  EXPECT_EQ(ReadAll(dir_.File("memo_six.dbf")), before);
}

}  // namespace
}  // namespace rilo::runtime::rdd::dbf

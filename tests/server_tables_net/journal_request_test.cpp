// The journal read back through the administration request "action" "R" and "T": the records
// sent are the journal file's own bytes, position by position, in answers of bounded size; "T"
// rolls the journal over once its end was sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table_server.h"

namespace rilo::testing {
namespace {

constexpr int kNotes = 8;  // memo field of customers_cdx

// Binary mode keeps line-end bytes untranslated, so sizes and offsets taken from the result match
// positions in the file. A file that cannot be opened gives an empty string, not an error.
std::string FileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The records of a "+T;" answer; nullopt for any other answer.
std::optional<std::string> Records(const std::optional<std::string>& answer) {
  // A search limited to position 0 is a prefix test. A refusal such as "-004" becomes nullopt,
  // which also ends the reading loop of the long-journal test.
  if (!answer || answer->rfind("+T;", 0) != 0) return std::nullopt;
  return Unpacked(answer->substr(3));
}

std::vector<fs::path> RolledFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("rilodbx_", 0) == 0) out.push_back(e.path());
  return out;
}

class JournalRequest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so every test starts its own server. A fatal
  // failure here keeps the test body from running.
  void SetUp() override {
    if (!fs::is_directory(RILO_FIXTURE_DIR))
      GTEST_FAIL() << "fixture directory absent: " << RILO_FIXTURE_DIR;
    server_ = std::make_unique<TableServer>(
        std::map<std::string, std::string>{{"DATA_LOGFILE", "journal.log"}},
        std::vector<std::string>{"customers_cdx"});
    ASSERT_TRUE(server_->running());
    c_ = server_->Login();
    ASSERT_TRUE(c_);
    const std::string open = c_->Request("O;customers_cdx;;FF;;;1;").value_or("");
    // Must come before the conversion, since std::stoul throws when no digits follow the sign.
    ASSERT_EQ(open.substr(0, 1), "+") << open;
    id_ = static_cast<uint32_t>(std::stoul(open.substr(1)));
  }
  fs::path JournalFile() const { return server_->data() / "journal.log"; }
  std::string Memo(uint32_t recno, const std::string& value) {
    return c_->Request(MemoPut(id_, recno, kNotes, value)).value_or("");
  }
  std::optional<std::string> Ask(const std::string& sub) { return c_->Request("A;action;" + sub); }

  // Declared before the connection: members are destroyed in reverse order, so the connection goes
  // first and the server after it.
  std::unique_ptr<TableServer> server_;
  std::unique_ptr<client::Connection> c_;
  uint32_t id_ = 0;
};

TEST_F(JournalRequest, ReadsBackTheFileByPosition) {
  EXPECT_EQ(Ask("R;0;"), "-004") << "no journal file yet";
  for (uint32_t recno = 1; recno <= 3; ++recno) ASSERT_EQ(Memo(recno, "memo " + std::to_string(recno)), "++++");
  const std::string file = FileBytes(JournalFile());
  ASSERT_FALSE(file.empty());

  EXPECT_EQ(Records(Ask("R;0;")), file) << "all three records from the start";
  // Positions count bytes from 0, so the file size is the position just past the last record.
  const std::string end = std::to_string(file.size());
  EXPECT_EQ(Ask("R;" + end + ";"), "-004") << "nothing after the end";
  // "-1" continues from where the last records sent ended, so this relies on the "R;0;" request
  // above. The refused requests that follow must leave that place unchanged, or the "-1" after the
  // fourth memo would not return exactly the new bytes.
  EXPECT_EQ(Ask("R;-1;"), "-004") << "nothing after the records sent last";
  EXPECT_EQ(Ask("R;1;"), "-004") << "not the start of a record";
  // The number does not fit in 64 bits, so this also covers a position that overflows on
  // conversion.
  EXPECT_EQ(Ask("R;99999999999999999999999;"), "-004") << "far past the end";

  ASSERT_EQ(Memo(4, "memo 4"), "++++");
  const std::string grown = FileBytes(JournalFile());
  EXPECT_EQ(Records(Ask("R;-1;")), grown.substr(file.size())) << "continues after the last sent";
  EXPECT_EQ(Records(Ask("R;" + end + ";")), grown.substr(file.size()));
  EXPECT_TRUE(fs::exists(JournalFile())) << "\"R\" never rolls over";
}

TEST_F(JournalRequest, LongJournalComesInBoundedAnswersThatJoinToTheFile) {
  // Five memo records of about 60 kB: more than one answer may carry.
  for (uint32_t recno = 1; recno <= 5; ++recno)
    ASSERT_EQ(Memo(recno, std::string(60000, static_cast<char>('a' + recno))), "++++");
  const std::string file = FileBytes(JournalFile());
  std::string joined;
  int answers = 0;
  // The bytes joined so far give the next position: after a first answer of n bytes the next
  // request is "R;n;". The loop ends when the position reaches the end of the file and the answer
  // is "-004".
  while (auto part = Records(Ask("R;" + std::to_string(joined.size()) + ";"))) {
    EXPECT_LE(part->size(), 195793u);
    joined += *part;
    ++answers;
    // Five records need at most five answers; the check also stops the loop if the server kept
    // sending records.
    ASSERT_LE(answers, 5);
  }
  EXPECT_EQ(joined, file);
  // The memo values alone come to 5 * 60000 = 300000 bytes, above the 195793 allowed in one
  // answer.
  EXPECT_GE(answers, 2);
}

TEST_F(JournalRequest, TRollsTheJournalOverOnceItsEndWasSent) {
  ASSERT_EQ(Memo(1, std::string(150000, 'x')), "++++");
  ASSERT_EQ(Memo(2, std::string(150000, 'y')), "++++");
  // Read before the first "T", because the journal is gone from this path once it has rolled over.
  const std::string file = FileBytes(JournalFile());
  auto first = Records(Ask("T;0;"));
  ASSERT_TRUE(first);
  EXPECT_LT(first->size(), file.size()) << "one record per answer at this size";
  EXPECT_TRUE(fs::exists(JournalFile())) << "the end was not sent yet";
  auto second = Records(Ask("T;-1;"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*first + *second, file);
  EXPECT_FALSE(fs::exists(JournalFile())) << "rolled over with the last answer";
  const auto rolled = RolledFiles(server_->data());
  ASSERT_EQ(rolled.size(), 1u);
  EXPECT_EQ(FileBytes(rolled[0]), file);

  // The next change starts a fresh journal, read from its start.
  ASSERT_EQ(Memo(3, "fresh"), "++++");
  // The place kept for "-1" has to return to 0 with the rollover. The old one, beyond 300000,
  // would lie past the end of this short journal and give "-004".
  EXPECT_EQ(Records(Ask("R;-1;")), FileBytes(JournalFile()));
}

TEST_F(JournalRequest, TAtTheEndRollsOverAndAnswersNothing) {
  ASSERT_EQ(Memo(1, "one"), "++++");
  const std::string size = std::to_string(FileBytes(JournalFile()).size());
  // The answer is the same as for a refused position, so the rollover shows just in the files
  // checked next.
  EXPECT_EQ(Ask("T;" + size + ";"), "-004");
  EXPECT_FALSE(fs::exists(JournalFile()));
  EXPECT_EQ(RolledFiles(server_->data()).size(), 1u);
}

}  // namespace
}  // namespace rilo::testing

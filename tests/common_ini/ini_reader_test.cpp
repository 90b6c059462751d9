/*
 * Checks the ini reader at three levels: RDSTR cuts a text into lines, ParseIni turns a text into
 * sections, and RDINI does the same for a file. Sections come back as a list in file order, each
 * with its name and an ordered list of key and value pairs, so repeated sections are kept apart.
 * Names of sections and keys are upper-cased while values keep their case.
 */
#include "common/ini_reader.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace rilo::common {
namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// Spaces around keys and values are dropped. The commented "; PORT=1" yields no key although it
// contains an equals sign, and a line without one is passed over.
TEST(IniReader, SectionsKeysCommentsAndBlanks) {
  test::TempDir dir;
  const std::string path = dir.Write("a.ini",
                                     "; leading comment\r\n"
                                     "\r\n"
                                     "[Main]\r\n"
                                     "port = 3000\r\n"
                                     "  DataPath=  /srv/data  \r\n"
                                     "; PORT=1\r\n"
                                     "no equals sign here\r\n"
                                     "\r\n"
                                     "[database]\r\n"
                                     "DATAPATH=/x\r\n"
                                     "[Main]\r\n"
                                     "Debug=5");  // last line without a line end
  auto sections = RDINI(path);
  ASSERT_TRUE(sections.has_value());
  ASSERT_EQ(sections->size(), 3u);
  EXPECT_EQ((*sections)[0].name, "MAIN");
  EXPECT_EQ((*sections)[0].keys, (Keys{{"PORT", "3000"}, {"DATAPATH", "/srv/data"}}));
  EXPECT_EQ((*sections)[1].name, "DATABASE");
  EXPECT_EQ((*sections)[1].keys, (Keys{{"DATAPATH", "/x"}}));
  EXPECT_EQ((*sections)[2].name, "MAIN");  // a repeated section is a second entry
  EXPECT_EQ((*sections)[2].keys, (Keys{{"DEBUG", "5"}}));
}

// The section is created by the key itself, so no [MAIN] line is needed.
TEST(IniReader, KeyBeforeAnySectionBelongsToMain) {
  auto sections = ParseIni("PORT=2900\n[OTHER]\nX=1\n");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].name, "MAIN");
  EXPECT_EQ(sections[0].keys, (Keys{{"PORT", "2900"}}));
  EXPECT_EQ(sections[1].name, "OTHER");
}

// The "&" at the end of a line is removed along with the line break, and the next line is added
// directly: "10.0.&" and "192.168." become "10.0.192.168.".
TEST(IniReader, ContinuationJoinsLinesWithoutSeparator) {
  auto sections = ParseIni("[MAIN]\nIP_SPACE=10.0.&\n192.168.\nNEXT=1\n");
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].keys, (Keys{{"IP_SPACE", "10.0.192.168."}, {"NEXT", "1"}}));
}

// A pair needs two characters: D, with two quotes, becomes empty, while the single quote of E is
// not counted as both opening and closing and stays.
TEST(IniReader, QuotesAreRemovedOnlyInPairs) {
  auto sections =
      ParseIni("[MAIN]\nA=\"quoted value\"\nB=\"one side\nC=other side\"\nD=\"\"\nE=\"\n");
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].keys, (Keys{{"A", "quoted value"},
                                    {"B", "\"one side"},
                                    {"C", "other side\""},
                                    {"D", ""},
                                    {"E", "\""}}));
}

TEST(IniReader, SectionNameIsUpperCasedNotTrimmedAndNeedsBracket) {
  auto sections = ParseIni("[ main ]\nA=1\n[broken\nB=2\n[MAIN]\nC=3\n");
  // The unclosed bracket still opens a section of its own. That keeps B out of the section before
  // it.
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].name, " MAIN ");
  EXPECT_EQ(sections[1].name, "");  // without "]": a nameless section nobody reads
  EXPECT_EQ(sections[1].keys, (Keys{{"B", "2"}}));
  EXPECT_EQ(sections[2].keys, (Keys{{"C", "3"}}));
}

// Only the first "=" separates key from value, and a ";" inside a value does not start a comment.
TEST(IniReader, ValueKeepsEverythingAfterFirstEquals) {
  auto sections = ParseIni("[MAIN]\nBACKUP_INFO = a=b;c \nEMPTY=\n");
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].keys, (Keys{{"BACKUP_INFO", "a=b;c"}, {"EMPTY", ""}}));
}

// A line end is removed only from lines longer than two characters, so blank lines arrive as "\n"
// or "\r\n" rather than as empty strings, and callers have to expect that.
TEST(IniReader, LineSplitterKeepsShortLinesAndDropsOneLineEnd) {
  auto lines = RDSTR("ab\r\n\nxyz\n\r\nk=v");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "ab");
  EXPECT_EQ(lines[1], "\n");  // a lone LF stays (not the end of the file)
  EXPECT_EQ(lines[2], "xyz");
  EXPECT_EQ(lines[3], "\r\n");  // two characters: returned unchanged
  EXPECT_EQ(lines[4], "k=v");   // the last line gets its LF, which is then dropped
}

TEST(IniReader, MissingFileGivesNothing) {
  test::TempDir dir;
  EXPECT_FALSE(RDINI(dir.File("absent.ini")).has_value());
  EXPECT_FALSE(RDINI(dir.path()).has_value());  // a directory is not an ini file
  // An empty file is a valid result with no sections, which callers can tell apart from a file
  // that could not be read.
  auto empty = RDINI(dir.Write("empty.ini", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace rilo::common

// Translation between code pages and to and from UTF-8.

#include <gtest/gtest.h>

#include <string>

#include "runtime/cdp/codepage.h"

namespace rilo::runtime::cdp {
namespace {

const Codepage& Cp(const char* id) { return *FindCodepage(id); }

struct TranslateCase {
  const char* from;
  const char* to;
  std::string in, want;
};

TEST(CodepageTranslate, Cases) {
  const std::vector<TranslateCase> cases = {
      {"DE850", "DEWIN", "M\x81ller \xE1", "M\xFCller \xDF"},  // ü, ß
      {"DEWIN", "DE850", "M\xFCller", "M\x81ller"},
      {"DE850", "IT850", "\x81\x01\x7F", "\x81\x01\x7F"},  // same byte table: unchanged
      {"PL852", "HU852", "\xA5\xA4", "\xA5\xA4"},
      {"PL852", "DE850", "\xA5", "a"},              // ą has no CP850 byte: base letter
      {"PLWIN", "PL852", "\xB9", "\xA5"},           // ą in both
      {"DE850", "DEWIN", "\x05", "\x05"},           // control bytes never translate
      {"RU866", "RU1251", "\x80\xA0", "\xC0\xE0"},  // А а
      {"DE850", "UTF8", "M\x81ller", "M\xC3\xBCller"},
      {"UTF8", "DE850", "M\xC3\xBCller", "M\x81ller"},
      {"UTF8", "DE850", "\xE2\x82\xAC", "?"},  // € has no CP850 byte
      {"UTF8", "DE850", "\xC2\xA0", "\xFF"},   // NBSP is 0xFF in CP850
      {"UTF8", "RU866", "\xC3\xA9", "\xE9"},   // é below U+0100: its own value
      {"UTF8", "DE850",
       "a\xFF"
       "b",
       "a\x98"
       "b"},  // invalid byte read as U+00FF (ÿ)
      {"UTF8", "UTF8", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const TranslateCase& c : cases) {
    EXPECT_EQ(Translate(Cp(c.from), Cp(c.to), c.in), c.want) << c.from << "->" << c.to;
  }
}

TEST(CodepageTranslate, RoundTripThroughUtf8KeepsEveryMappedByte) {
  for (const Codepage& cp : AllCodepages()) {
    if (cp.utf8) continue;
    std::string all;
    for (int b = 0x20; b < 256; ++b) {
      if (cp.unicode[b] != 0) all.push_back(char(b));
    }
    std::string u = Translate(cp, Utf8Codepage(), all);
    EXPECT_EQ(Translate(Utf8Codepage(), cp, u), all) << cp.id;
  }
}

TEST(CodepageTranslate, FixedFieldNeverCutsACharacter) {
  uint8_t out[4];
  TranslateFixed(Cp("DE850"), Utf8Codepage(), "ab\x81", out);  // ü needs two bytes: 4 fit
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "ab\xC3\xBC");
  TranslateFixed(Cp("DE850"), Utf8Codepage(), "abc\x81", out);  // only 3 whole characters fit
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "abc ");
  uint8_t out2[3];
  TranslateFixed(Utf8Codepage(), Utf8Codepage(), "a\xC3\xBC\xC3\xBC", out2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out2), 3), "a\xC3\xBC");
  TranslateFixed(Utf8Codepage(), Utf8Codepage(), "ab\xC3\xBC", out2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out2), 3), "ab ");
}

}  // namespace
}  // namespace rilo::runtime::cdp

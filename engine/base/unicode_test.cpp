#include "engine/base/unicode.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(ShellUnicode, DecodeReplacesBadBytesAndRoundTrips) {
  EXPECT_EQ(utf8_decode("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"), (std::u32string{U'a', 0xE9, 0x65E5, 0x1F600}));
  // A lone continuation byte, an overlong form, a surrogate and a cut-off sequence.
  EXPECT_EQ(utf8_decode("\x80" "b\xC0\xAF\xED\xA0\x80\xE6\x97"),
            (std::u32string{0xFFFD, U'b', 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}));
  const std::string text = "x\xE3\x80\x80y\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8_encode(utf8_decode(text)), text);
}

TEST(ShellUnicode, Classes) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t(0x85), char32_t(0xA0), char32_t(0x1680),
                     char32_t(0x2000), char32_t(0x200A), char32_t(0x2028), char32_t(0x2029), char32_t(0x202F),
                     char32_t(0x205F), char32_t(0x3000)}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {char32_t(0x200B), char32_t(0xFEFF), U'x'}) EXPECT_FALSE(is_white_space(c));
  EXPECT_TRUE(is_alphabetic(0xE9));
  EXPECT_TRUE(is_alphabetic(0x65E5));
  EXPECT_TRUE(is_alphabetic(0x93E));  // a Devanagari vowel sign is Alphabetic
  EXPECT_FALSE(is_alphabetic(U'_'));
  EXPECT_FALSE(is_alphabetic(0x663));
  EXPECT_TRUE(is_numeric(0x663));   // Arabic-Indic three
  EXPECT_TRUE(is_numeric(0x216B));  // Roman numeral twelve
  EXPECT_TRUE(is_numeric(0xBD));    // one half
  EXPECT_TRUE(is_alphanumeric(U'7'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
  EXPECT_FALSE(is_alphanumeric(0x10FFFF));
}

TEST(ShellUnicode, FullLowerCasing) {
  EXPECT_EQ(unicode_lower("ABC def"), "abc def");
  EXPECT_EQ(unicode_lower("\xC3\x84\xC3\x96\xC3\x9C"), "\xC3\xA4\xC3\xB6\xC3\xBC");   // ÄÖÜ
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");                                  // İ becomes i and a dot
  EXPECT_EQ(unicode_lower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");                   // ΣΑ
  EXPECT_EQ(unicode_lower("\xC4\x80\xC4\x81\xC4\x82"), "\xC4\x81\xC4\x81\xC4\x83");   // Ā ā Ă
  EXPECT_EQ(unicode_lower("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");                   // Deseret
  EXPECT_EQ(unicode_lower("\xE2\x84\xAA"), "k");                                      // Kelvin sign
  EXPECT_EQ(ascii_lower("\xC3\x84X"), "\xC3\x84x");
}

TEST(ShellUnicode, Trim) {
  EXPECT_EQ(text_trim(" \t\xE3\x80\x80 a b \xC2\xA0\n"), "a b");
  EXPECT_EQ(text_trim("   "), "");
  EXPECT_EQ(text_trim(""), "");
  EXPECT_EQ(text_trim("x"), "x");
}

}  // namespace
}  // namespace tv

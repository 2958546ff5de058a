#include "engine/base/prose.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/support/perl_oracle.h"

namespace tv {
namespace {

struct ProseCase {
  const char* in;
  const char* out;
};

TEST(Prose, ReplaceDashes) {
  const ProseCase cases[] = {
      {"A \u2014 B", "A, B"},
      {"1990\u20131995", "1990 to 1995"},
      {"10 \u2013 $20", "10 to $20"},
      {"\u6771\u4eac\u2014\u5927\u962a", "\u6771\u4eac\u3001\u5927\u962a"},
      {"3\u20135\u65e5", "3\u301c5\u65e5"},
      {"well-known \u2014 really,", "well-known, really,"},
      {"it ends here \u2014", "it ends here"},
      {"(\u2014 note)", "(note)"},
      {"pre\u2013war", "pre-war"},
      {"pre \u2013 war", "pre, war"},
      {"pre\u2014war", "pre, war"},
      {"wait\u2026 \u2014 yes", "wait\u2026 yes"},
      {"one \u2014, two", "one, two"},
      {"\u2014 a bullet \u2014 with more", "- a bullet, with more"},
      {"  \u2014\u2014 two dashes", "  - two dashes"},
      {"\u2014start", "start"},
      {"\u06a9\u062a\u0627\u0628 \u2014 \u062e\u0627\u0646\u0647", "\u06a9\u062a\u0627\u0628\u060c \u062e\u0627\u0646\u0647"},
      {"\u6771\u4eac\u2014\u3002", "\u6771\u4eac\u3002"},
      {"line one \u2014 a\r\nline two\r\n", "line one, a\r\nline two\r\n"},
      {"no dashes here  \r\n ", "no dashes here  \r\n "},
  };
  for (const ProseCase& c : cases) EXPECT_EQ(text_replace_dashes(c.in), c.out) << c.in;
}

TEST(Prose, DropDashes) {
  const ProseCase cases[] = {
      {"2019 \u2013 2021", "2019 to 2021"},
      {"1\u20132\u20133", "1 to 2, 3"},
      {"pre\u2013war", "pre, war"},
      {"a \u2014 \u2014 b", "a, b"},
      {"a,\u2014b", "a, b"},
      {"\u0661\u2013\u0662", "\u0661 to \u0662"},
      {"plain text", "plain text"},
  };
  for (const ProseCase& c : cases) EXPECT_EQ(text_drop_dashes(c.in), c.out) << c.in;
}

// The three replacements as regular expressions, run by Perl: the oracle for the hand-written
// scan. Prints each result followed by a NUL byte.
constexpr const char* kDropDashesOracle = R"PERL(
use strict; use warnings; use utf8;
open(my $fh, '<:raw', $ARGV[0]) or die; local $/; my $all = <$fh>; utf8::decode($all);
binmode(STDOUT, ':utf8');
for my $t (split /\0/, $all, -1) {
  $t =~ s/(\d)\s*[\x{2013}\x{2014}]\s*(\d)/$1 to $2/g;
  $t =~ s/\s*[\x{2013}\x{2014}]\s*/, /g;
  $t =~ s/,\s*,/,/g;
  print $t, "\0";
}
)PERL";

TEST(Prose, DropDashesAgreesWithTheRegularExpressions) {
  static constexpr std::array<const char*, 14> kPieces = {
      "1", "42", " ", "  ", "\u2013", "\u2014", ",", "a", "word", "\u0663", "\n", "\u00a0", "\t", "\u3000"};
  const std::vector<std::string> texts = test::texts_of_pieces(kPieces, 3000, 10, 1217);
  const std::string answers = test::perl_over_texts(kDropDashesOracle, texts);
  size_t at = 0;
  for (const std::string& text : texts) {
    const size_t end = answers.find('\0', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(text_drop_dashes(text), answers.substr(at, end - at)) << text;
    at = end + 1;
  }
}

TEST(Prose, PersianForms) {
  const ProseCase cases[] = {
      {"\u0643\u062a\u0627\u0628", "\u06a9\u062a\u0627\u0628"},
      {"\ufefb", "\u0644\u0627"},
      {"\ufb50", "\ufb50"},
      {"\u0639\u0644\u064a \u0645\u0648\u0633\u0649", "\u0639\u0644\u06cc \u0645\u0648\u0633\u06cc"},
      {"\ufed9\ufeef", "\u06a9\u06cc"},
      {"\ufdf2", "\u0627\u0644\u0644\u0647"},
      {"\u06d5", "\u0647"},
      {"latin", "latin"},
  };
  for (const ProseCase& c : cases) EXPECT_EQ(persian_normalize_forms(c.in), c.out) << c.in;
}

TEST(Prose, LanguageChecks) {
  struct Case {
    const char* code;
    const char* text;
    bool yes;
  } cases[] = {
      {"ja", "\u6f22\u5b57\u3060\u3051", true},
      {"ja", "\u6f22\u5b57\u6f22\u5b57", false},
      {"ja", "\u4eca\u65e5\u306f\u30b3\u30fc\u30d2\u30fc\u3092\u98f2\u307f\u307e\u3057\u305f", true},
      {"ja", "A long English sentence with one \u3042", false},
      {"ja", "", false},
      {"fa", "\u0633\u0644\u0627\u0645 \u062f\u0646\u06cc\u0627 hi", true},
      {"ar", "hello \u0633\u0644\u0627\u0645", false},
      {"ur", "\u0633\u0644\u0627\u0645 123", true},
      {"fa", "123", false},
      {"de", "Guten Tag", false},
      {"de", "\u0633\u0644\u0627\u0645", false},
  };
  for (const Case& c : cases) EXPECT_EQ(text_looks_in_language(c.code, c.text), c.yes) << c.code << " " << c.text;
}

}  // namespace
}  // namespace tv

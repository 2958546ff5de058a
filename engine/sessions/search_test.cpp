#include "engine/sessions/search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tv {
namespace {

// A text of `n` characters: "x" everywhere, the word at `at`.
std::string snippet_text(size_t n, size_t at, const std::string& word) {
  std::string t(n, 'x');
  t.replace(at, word.size(), word);
  return t;
}

TEST(SearchSnippet, WindowAroundTheFirstTermFound) {
  const std::string long_text = snippet_text(1000, 500, "NEEDLE");
  const std::string at500 = search_snippet(long_text, {"needle"}, 200);
  EXPECT_EQ(at500, "\u2026" + long_text.substr(434, 200) + "\u2026");

  const std::string early = snippet_text(1000, 10, "NEEDLE");
  EXPECT_EQ(search_snippet(early, {"absent", "needle"}, 200), early.substr(0, 200) + "\u2026");
  EXPECT_EQ(search_snippet(early, {"absent"}, 170), early.substr(0, 170) + "\u2026");
  EXPECT_EQ(search_snippet("short", {""}, 200), "short");
  EXPECT_EQ(search_snippet("  one\n\n two   three  ", {"two"}, 200), "one two three");
}

TEST(SearchSnippet, FoldedTermsFindArabicForms) {
  // The stored word is written with Arabic kaf and yeh and a tatweel; the term with Persian letters.
  const std::string stored = std::string(300, 'a') + " \u0643\u062a\u0640\u0627\u0628\u064a " + std::string(300, 'b');
  const std::string snippet = search_snippet(stored, {text_fold_for_search("\u06a9\u062a\u0627\u0628\u06cc")}, 30);
  EXPECT_EQ(snippet, "\u2026" + std::string(9, 'a') + " \u0643\u062a\u0640\u0627\u0628\u064a " +
                         std::string(13, 'b') + "\u2026");
  EXPECT_EQ(text_fold_for_search("\u06f1\u06f2\u06f3"), "123");
}

TEST(PromptLeadingTags, WholeBlocksGo) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<command-message>run</command-message>\n<command-name>/x</command-name>\nplease fix it",
       "please fix it"},
      {"  <ide_selection path=\"a\">code</ide_selection> question  ", "question  "},
      {"<system-reminder>never closed", ""},
      {"</closing> stays", "</closing> stays"},
      {"< no end", "< no end"},
      {"<> empty", "<> empty"},
      {"plain <b>text</b>", "plain <b>text</b>"},
      {"<a>one</a>", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(prompt_leading_tags_strip(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tv

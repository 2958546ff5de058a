#include "engine/permit/shell/path_values.h"

#include <gtest/gtest.h>

#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/test_words.h"

namespace tv {
namespace {

using test::word;
using test::words;

class PathValuesTest : public testing::Test {
 protected:
  PathValuesTest() : home_(std::string("C:/Users/ann")) { project_.project_folder = "C:/p"; }
  ShellCheck bash() { return shell_check_new(project_, ShellDialect::bash); }
  ShellCheck ps() { return shell_check_new(project_, ShellDialect::powershell); }

  KnownFolderOverride home_;
  ShellProject project_;
};

TEST_F(PathValuesTest, VariablesBlanked) {
  ShellCheck check = bash();
  check.known_values["k"] = "C:/k";
  check.unknown_names.insert("u");
  check.harmless_names.insert("h");
  struct Case {
    const char* text;
    std::optional<std::string> out;
  } cases[] = {
      {"$HOME/x", "_/x"},  // built in
      {"$FOO/x", std::nullopt},
      {"a$FOO.txt", "a_.txt"},  // inside a name: no check
      {"$", std::nullopt},
      {"a$", std::nullopt},
      {"$h/x", "_/x"},
      {"$1/x", "_/x"},
      {"x/$FOO", std::nullopt},
      {"C:$FOO", std::nullopt},
      {"a\\$FOO", std::nullopt},
      {"$u", std::nullopt},
      {"a$u", "a_"},
      {"$k/x", std::nullopt},  // a set value is to be expanded, not blanked
      {"${h}/${1}", "_/_"},
      {"$()/x", std::nullopt},
      {"a$()", "a_"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_word_variables_blanked(check, c.text), c.out) << c.text;

  // A built-in without a value would look relative to the project once blanked.
  KnownFolderOverride no_home(std::nullopt);
  EXPECT_EQ(shell_word_variables_blanked(check, "$HOME/x"), std::nullopt);
  EXPECT_EQ(shell_word_variables_blanked(check, "$TEMP/x"), std::nullopt);

  const std::vector<std::string> texts = {"$FOO/a", "$1/b", "c"};
  EXPECT_EQ(shell_words_first_variables_blanked(check, texts), "_/b");
  EXPECT_EQ(shell_words_first_variables_blanked(check, std::vector<std::string>{"$FOO"}), std::nullopt);
}

TEST_F(PathValuesTest, WordPathValue) {
  ShellCheck b = bash();
  ShellCheck p = ps();
  p.known_values["root"] = "C:/r";
  EXPECT_EQ(shell_word_path_value(p, "$NULL"), "");
  EXPECT_EQ(shell_word_path_value(p, "  $null "), "");
  EXPECT_EQ(shell_word_path_value(p, "$root\\x"), "C:/r\\x");
  EXPECT_EQ(shell_word_path_value(p, "$env:USERPROFILE"), "C:/Users/ann");
  EXPECT_EQ(shell_word_path_value(b, "~/x"), "C:/Users/ann/x");
  EXPECT_EQ(shell_word_path_value(b, "$nope/x"), std::nullopt);
  EXPECT_EQ(shell_word_path_value(b, " a "), "a");

  EXPECT_EQ(shell_words_path_values(p, std::vector<ShellWord>{word("a,"), word("b")}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(shell_words_path_values(p, std::vector<ShellWord>{word("a,"), word("$unknownvar")}), std::nullopt);
  EXPECT_EQ(shell_words_path_values(p, std::vector<ShellWord>{}), std::vector<std::string>{});

  const std::vector<ShellWord> sum = {word("$root"), word("+"), word("\\b", true), word("+"), word("c", true)};
  EXPECT_EQ(shell_words_path_values_step(p, sum, 2), (std::vector<std::string>{"C:/r", "\\b", "c"}));
  const std::vector<ShellWord> bad = {word("$root"), word("$nope/x"), word("$nope")};
  EXPECT_EQ(shell_words_path_values_step(p, bad, 2), std::nullopt);
  EXPECT_EQ(shell_words_path_values_step(p, std::vector<ShellWord>{word("a"), word("$nope/x")}, 2),
            std::vector<std::string>{"a"});
}

TEST(PathValuesWords, PlainAndPathLike) {
  ShellWord joined = word("a");
  joined.joined = true;
  ShellWord trim_call = word("$x.Trim");
  trim_call.before_paren = true;
  ShellWord other_call = word("$x.Delete");
  other_call.before_paren = true;

  struct Case {
    ShellWord w;
    bool plain;
    bool path_like;
  } cases[] = {
      {word("a b", true), true, false},
      {word("C:/x", true), true, true},
      {word("$a"), true, true},
      {word("42,"), true, false},
      {word(","), true, false},
      {word("1+2"), false, true},
      {word("1+2", true), true, false},
      {word("a.txt"), false, false},
      {word("a..b"), false, true},
      {word("~"), false, true},
      {joined, false, true},
      {trim_call, true, true},
      {other_call, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_word_is_plain_value(c.w), c.plain) << c.w.text;
    EXPECT_EQ(shell_words_any_path_like(std::span<const ShellWord>(&c.w, 1)), c.path_like) << c.w.text;
  }
  EXPECT_FALSE(shell_words_any_path_like(std::vector<ShellWord>{}));
}

TEST_F(PathValuesTest, OptionsAndLists) {
  ShellCheck check = ps();
  const std::vector<ShellWord> join = {word("Join-Path"), word("-Path"), word("C:/a"), word("-ChildPath"), word("b")};
  EXPECT_EQ(shell_words_option_value(check, join, {"-path", "-literalpath"}), "C:/a");
  EXPECT_EQ(shell_words_option_value(check, join, {"-childpath"}), "b");
  EXPECT_EQ(shell_words_option_value(check, std::vector<ShellWord>{word("Join-Path"), word("-Path")}, {"-path"}),
            std::nullopt);
  // The command word itself is never an option.
  EXPECT_EQ(shell_words_option_value(check, std::vector<ShellWord>{word("-path"), word("x")}, {"-path"}), std::nullopt);
  EXPECT_EQ(shell_words_option_value(check, std::vector<ShellWord>{word("x"), word("-Path"), word("~")}, {"-path"}),
            "C:/Users/ann");

  const std::vector<std::string> texts = {"a", "b"};
  const std::vector<std::string> excluded = {"a"};
  EXPECT_EQ(shell_words_first_not_in(std::string("z"), texts, excluded), "z");
  EXPECT_EQ(shell_words_first_not_in(std::nullopt, texts, excluded), "b");
  EXPECT_EQ(shell_words_first_not_in(std::nullopt, excluded, excluded), std::nullopt);

  const std::vector<ShellWord> git = {word("--SHOW-TOPLEVEL"), word("rev-parse"), word("--Show-Toplevel")};
  EXPECT_TRUE(text_in_list_nocase(git, "--show-toplevel"));
  EXPECT_FALSE(text_in_list_nocase(std::vector<ShellWord>{word("-leaf")}, "-leaf"));  // only after the first
  EXPECT_TRUE(texts_any_in_list_nocase({"describe", "REV-PARSE"}, git));
  EXPECT_FALSE(texts_any_in_list_nocase({"describe"}, git));

  EXPECT_TRUE(shell_words_any_count_option(std::vector<ShellWord>{word("grep"), word("-c"), word("x")}));
  EXPECT_TRUE(shell_words_any_count_option(std::vector<ShellWord>{word("rg"), word("--count")}));
  EXPECT_FALSE(shell_words_any_count_option(std::vector<ShellWord>{word("grep"), word("-c", true)}));
  EXPECT_FALSE(shell_words_any_count_option(std::vector<ShellWord>{word("grep"), word("-C")}));
}

TEST_F(PathValuesTest, HarmlessReferenceAndCommandWords) {
  ShellCheck check = bash();
  check.harmless_names.insert("i");
  EXPECT_TRUE(shell_variable_is_harmless_owned(check, ShellVariableReference{"i", 2}));
  EXPECT_FALSE(shell_variable_is_harmless_owned(check, ShellVariableReference{"dir", 4}));

  EXPECT_EQ(shell_command_path_value_of_words(check, {}, {}, false), PathValue::unknown());
  const std::vector<ShellWord> ls = {word("ls"), word("$()")};
  const std::vector<std::string> nested = {"pwd"};
  EXPECT_EQ(shell_command_path_value_of_words(check, ls, nested, false), PathValue::of_path("C:/p"));
  EXPECT_EQ(shell_command_path_value_of_words(check, ls, {}, false), PathValue::unknown());
}

}  // namespace
}  // namespace tv

#include "engine/permit/shell/arg_words.h"

#include <gtest/gtest.h>

#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/test_words.h"

namespace tv {
namespace {

using test::word;
using test::words;

class ArgWordsTest : public testing::Test {
 protected:
  ArgWordsTest() : home_(std::string("C:/Users/ann")) { project_.project_folder = "C:/p"; }
  ShellCheck bash() { return shell_check_new(project_, ShellDialect::bash); }
  ShellCheck ps() { return shell_check_new(project_, ShellDialect::powershell); }

  KnownFolderOverride home_;
  ShellProject project_;
};

TEST(ArgWordsShapes, Options) {
  struct Case {
    const char* text;
    bool plain;
    bool slash;
  } cases[] = {
      {"-rf", true, true},   {"--force", true, true}, {"//F", false, true}, {"-", false, false},
      {"/F", false, true},   {"/IM", false, true},    {"/?", false, true},  {"/etc", false, true},
      {"/five", false, false}, {"/F5", false, false}, {"//", false, false}, {"//f5", false, false},
      {"x", false, false},   {"", false, false},      {"/", false, false},
  };
  // Git Bash's //F is an option only for a program of cmd.exe's style: for any other, Bash on
  // Linux reads it as the folder /F.
  for (const auto& c : cases) {
    EXPECT_EQ(shell_word_is_option(c.text, false), c.plain) << c.text;
    EXPECT_EQ(shell_word_is_option(c.text, true), c.slash) << c.text;
  }
}

TEST(ArgWordsShapes, OperandsAndInnerCommand) {
  EXPECT_FALSE(shell_words_any_operand(words({"-c", "-"}), false));
  EXPECT_TRUE(shell_words_any_operand(words({"-c", "x"}), false));
  EXPECT_TRUE(shell_words_any_operand(std::vector<ShellWord>{word("-", true)}, false));
  EXPECT_FALSE(shell_words_any_operand(words({"/s", "/q"}), true));
  EXPECT_TRUE(shell_words_any_operand(words({"/s", "/q"}), false));

  std::vector<ShellWord> args = words({"-u", "root", "FOO=1", "", "30", "rm", "-rf", "x"});
  args[5].here_string = true;
  std::vector<ShellWord> inner = shell_words_inner_command(args, "sudo");
  ASSERT_EQ(inner.size(), 7u);  // "root" is the first word that is none of the skipped forms
  EXPECT_EQ(inner[0].text, "root");
  inner = shell_words_inner_command(std::span<const ShellWord>(args).subspan(2), "xargs");
  ASSERT_EQ(inner.size(), 3u);
  EXPECT_EQ(inner[0].text, "rm");
  EXPECT_FALSE(inner[0].here_string);
  EXPECT_TRUE(shell_words_inner_command(std::span<const ShellWord>(args).subspan(2), "env")[0].here_string);
  EXPECT_TRUE(shell_words_inner_command(words({"-n", "5"}), "nice").empty());

  std::vector<ShellWord> pip = words({"pip", "-q", "install", "x"});
  EXPECT_EQ(shell_words_first_operand_from(pip, 1)->text, "install");
  EXPECT_EQ(shell_words_first_operand_from(pip, 4), std::nullopt);
  EXPECT_EQ(shell_words_first_operand_from(words({"a", "-x", ""}), 1)->text, "");
}

TEST(ArgWordsShapes, JoinQuoted) {
  std::vector<ShellWord> ws = {word("echo"), word("it's here", true), word("a\"b c", true), word("plain", true)};
  EXPECT_EQ(shell_words_join_quoted(ws, true),
            (std::vector<std::string>{"echo", "'it''s here'", "'a\"b c'", "plain"}));
  EXPECT_EQ(shell_words_join_quoted(ws, false),
            (std::vector<std::string>{"echo", "\"it's here\"", "\"a\"b c\"", "plain"}));
}

TEST_F(ArgWordsTest, OperandOutside) {
  ShellCheck check = bash();
  EXPECT_TRUE(shell_word_path_outside(check, "~/x"));
  EXPECT_FALSE(shell_word_path_outside(check, "$nope/x"));  // still holds "$": left to other tests
  EXPECT_FALSE(shell_word_path_outside(check, "src/x"));
  EXPECT_FALSE(shell_word_path_outside(check, "name"));
  EXPECT_EQ(check.noted_paths, std::vector<std::string>{"C:/Users/ann/x"});

  check.noted_paths.clear();
  std::vector<ShellWord> ws = words({"-rf", "/etc/a", "src", "C:/Windows", "/tmp/b"});
  ws[1].redirect_target = true;
  EXPECT_TRUE(shell_words_any_operand_outside(ws, false, check));
  EXPECT_EQ(check.noted_paths, std::vector<std::string>{"C:/Windows"});  // stops at the first

  check.noted_paths.clear();
  ShellWord program = word("../tool.exe");
  EXPECT_FALSE(shell_words_any_operand_outside(words({"src"}), false, check));
  EXPECT_TRUE(shell_words_any_operand_outside(words({"src"}), false, check, &program));
  EXPECT_EQ(check.noted_paths, std::vector<std::string>{"C:/p/../tool.exe"});

  // A Windows switch is an option only with slash options.
  check.noted_paths.clear();
  EXPECT_FALSE(shell_words_any_operand_outside(words({"/etc"}), true, check));
  EXPECT_TRUE(shell_words_any_operand_outside(words({"/etc"}), false, check));
}

TEST_F(ArgWordsTest, PowerShellListAndUnknowns) {
  ShellCheck check = ps();
  EXPECT_FALSE(shell_words_any_path_outside(check, words({"a,"})));
  EXPECT_TRUE(shell_words_any_path_outside(check, words({"a,", ".."})));
  EXPECT_EQ(check.noted_paths, std::vector<std::string>{"C:/p/.."});

  check.noted_paths.clear();
  check.unknown_names.insert("u");
  EXPECT_TRUE(shell_words_any_path_outside(check, words({"x$u"})));
  EXPECT_TRUE(shell_words_any_path_outside(check, words({"$never\\x"})));
  ShellWord joined = word("a");
  joined.joined = true;
  EXPECT_TRUE(shell_words_any_path_outside(check, std::vector<ShellWord>{joined}));
  EXPECT_TRUE(check.noted_paths.empty());
}

TEST_F(ArgWordsTest, LocationsAndTexts) {
  ShellCheck check = ps();
  EXPECT_FALSE(shell_words_any_location_outside(check, words({"a/b", "\\\\server\\share"})));
  EXPECT_TRUE(shell_words_any_location_outside(check, words({"a/b", "$env:USERPROFILE", "~\\x"})));
  EXPECT_EQ(check.noted_paths, std::vector<std::string>{"C:/Users/ann/x"});

  check.noted_paths.clear();
  const std::vector<std::string> texts = {"src", "%USERPROFILE%\\.ssh"};
  EXPECT_TRUE(shell_words_any_expanded_outside(check, texts));
  EXPECT_EQ(check.noted_paths, std::vector<std::string>{"C:/Users/ann/.ssh"});
  EXPECT_FALSE(shell_paths_any_outside(check, std::vector<std::string>{"src", "nul"}));

  project_.allowed_folders = {"D:/data"};
  check.noted_paths.clear();
  const std::vector<std::string> allowed = {"D:/data/x"};
  EXPECT_FALSE(shell_words_any_outside(allowed, true, check));
  EXPECT_TRUE(shell_words_any_outside(allowed, false, check));
  EXPECT_EQ(check.noted_paths, std::vector<std::string>{"D:/data/x"});
}

TEST_F(ArgWordsTest, HereStringsAndEmbeddedPaths) {
  ShellCheck check = bash();
  std::vector<ShellWord> ws = words({"cat", "C:/Windows/System32"});
  EXPECT_FALSE(shell_words_any_herestring_path_outside(check, ws));  // no here-string among them
  ws[1].here_string = true;
  EXPECT_TRUE(shell_words_any_herestring_path_outside(check, ws));
  EXPECT_EQ(check.noted_paths, std::vector<std::string>{"C:/Windows/System32"});

  check.noted_paths.clear();
  ws[1].text = "just some text";
  EXPECT_FALSE(shell_words_any_herestring_path_outside(check, ws));
  ws[1].text = "see /etc/passwd now";
  EXPECT_TRUE(shell_words_any_herestring_path_outside(check, ws));
  ws[1].text = "$nope/x";
  EXPECT_TRUE(shell_words_any_herestring_path_outside(check, ws));
  EXPECT_EQ(check.noted_paths, std::vector<std::string>{"/etc/passwd"});

  check.noted_paths.clear();
  check.unknown_names.insert("u");
  EXPECT_TRUE(shell_words_any_embedded_path_outside(check, words({"\"$u\""})));
  EXPECT_FALSE(shell_words_any_embedded_path_outside(check, words({"hello", "src/x"})));
  EXPECT_TRUE(shell_words_any_embedded_path_outside(check, words({"hello", "copy to C:/Windows/x now", "/etc/a"})));
  EXPECT_EQ(check.noted_paths, std::vector<std::string>{"C:/Windows/x"});
}

TEST_F(ArgWordsTest, ListedFoldersAndFind) {
  ShellCheck check = bash();
  project_.exact_folders = {"C:/p/build"};
  std::vector<ShellWord> ws = words({"-rf", "build/"});
  EXPECT_TRUE(shell_words_any_listed_folder(ws, false, check));
  ws[1].redirect_target = true;
  EXPECT_FALSE(shell_words_any_listed_folder(ws, false, check));
  EXPECT_FALSE(shell_words_any_listed_folder(words({"build/x"}), false, check));

  EXPECT_EQ(shell_words_find_outside_path(check, std::vector<std::string>{"a", "src/x", "../y", "/etc"}), "../y");
  EXPECT_EQ(shell_words_find_outside_path(check, std::vector<std::string>{"a", "/etc/x"}), "/etc/x");
  EXPECT_EQ(shell_words_find_outside_path(check, std::vector<std::string>{"a", "src/x"}), std::nullopt);
  EXPECT_TRUE(check.noted_paths.empty());
}

}  // namespace
}  // namespace tv

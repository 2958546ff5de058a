#include "engine/permit/shell/unsure_words.h"

#include <gtest/gtest.h>

#include "engine/base/unicode.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/test_words.h"

namespace tv {
namespace {

using test::word;
using test::words;

class VariablesUnsure : public testing::Test {
 protected:
  void SetUp() override {
    set_home("/home/ann");
    project_.project_folder = "/p";
    check_ = shell_check_new(project_, ShellDialect::bash);
  }
  void set_home(std::optional<std::string> folder) {
    home_.reset();
    home_.emplace(std::move(folder));
  }

  std::optional<KnownFolderOverride> home_;

  ShellProject project_;
  ShellCheck check_;
};

TEST_F(VariablesUnsure, MentionsAndIsUnknownVariable) {
  check_.unknown_names.insert("x");
  for (const char* w : {"$x/a", "$x", "${x}", "$X", "a$x-b", "\"$x\""}) {
    EXPECT_TRUE(shell_word_mentions_unknown_variable(check_, w)) << w;
  }
  for (const char* w : {"$xy", "x", "$y", "$x\xC3\xA9"}) EXPECT_FALSE(shell_word_mentions_unknown_variable(check_, w)) << w;
  for (const char* w : {"$x", "${x}", "\"$x\"", "\"${x}\"", "$X"}) {
    EXPECT_TRUE(shell_word_is_unknown_variable(check_, w)) << w;
  }
  for (const char* w : {"x", "$xy", "${x", "$x/a", "a$x"}) EXPECT_FALSE(shell_word_is_unknown_variable(check_, w)) << w;
}

TEST_F(VariablesUnsure, VariablesOfASet) {
  const std::unordered_set<std::string> procs = {"procs"};
  EXPECT_TRUE(shell_words_mention_variable_of(words({"kill", "$Procs"}), procs));
  EXPECT_TRUE(shell_words_mention_variable_of(words({"$procsx"}), procs));  // plain containment
  EXPECT_FALSE(shell_words_mention_variable_of(words({"kill", "procs"}), procs));
  EXPECT_FALSE(shell_words_mention_variable_of({}, procs));

  const std::unordered_set<std::string> none;
  std::vector<ShellWord> quoted_all = {word("\"$@\"", true)};
  EXPECT_TRUE(shell_words_any_argument_variable(quoted_all, none));
  for (const char* w : {"$@", "$1", "$*", "$12", "${1}"}) {
    EXPECT_TRUE(shell_words_any_argument_variable(words({"rm", w}), none)) << w;
  }
  EXPECT_FALSE(shell_words_any_argument_variable(words({"$PATH", "x$1", "1"}), none));
  EXPECT_TRUE(shell_words_any_argument_variable(words({"$PATH"}), {"path"}));
}

TEST_F(VariablesUnsure, UnsetVariableRoots) {
  EXPECT_TRUE(shell_words_any_unset_variable_root(check_, words({"$DIR/*"})));
  EXPECT_TRUE(shell_words_any_unset_variable_root(check_, words({"x", "${DIR}/x"})));
  EXPECT_TRUE(shell_words_any_unset_variable_root(check_, words({"$DIR\\x"})));
  // A bare unset variable qualifies as well: nothing follows the name.
  EXPECT_TRUE(shell_words_any_unset_variable_root(check_, words({"$DIRx"})));
  for (const char* w : {"$HOME/x", "$1/x", "$(pwd)/x", "$DIR-x", "$", "$?/x", "x/$DIR", ""}) {
    EXPECT_FALSE(shell_words_any_unset_variable_root(check_, words({w}))) << w;
  }
  check_.unknown_names.insert("dir");
  EXPECT_FALSE(shell_words_any_unset_variable_root(check_, words({"$DIR/*"})));
  check_.known_values["out"] = "./out";
  EXPECT_FALSE(shell_words_any_unset_variable_root(check_, words({"$OUT/*"})));
  check_.harmless_names.insert("h");
  EXPECT_FALSE(shell_words_any_unset_variable_root(check_, words({"$h/*"})));
}

TEST_F(VariablesUnsure, SubstitutionsAndUnsureWords) {
  check_.unknown_names.insert("x");
  EXPECT_TRUE(shell_word_has_substitution(check_, "a$()b"));
  EXPECT_TRUE(shell_word_has_substitution(check_, "$x/y"));
  EXPECT_TRUE(shell_word_has_substitution(check_, "$never_set"));
  EXPECT_FALSE(shell_word_has_substitution(check_, "$1"));
  EXPECT_FALSE(shell_word_has_substitution(check_, "y/$x"));

  ShellWord joined = word("a+b", true);
  joined.joined = true;
  check_.harmless_names.insert("h");
  ShellWord harmless_call = word("$h.Trim");
  harmless_call.before_paren = true;
  ShellWord call = word("$s.Delete");
  call.before_paren = true;
  EXPECT_TRUE(shell_word_is_unsure(joined));
  EXPECT_FALSE(shell_word_is_unsure(harmless_call));
  EXPECT_TRUE(shell_word_is_unsure(call));
  EXPECT_TRUE(shell_word_is_unsure(word("a+b")));
  EXPECT_FALSE(shell_word_is_unsure(word("a+b", true)));
  EXPECT_FALSE(shell_word_is_unsure(word("ab")));

  EXPECT_FALSE(shell_words_any_unsure(check_, {}));
  EXPECT_FALSE(shell_words_any_unsure(check_, std::vector<ShellWord>{harmless_call, word("a+b", true), word("$1")}));
  for (const ShellWord& w : {joined, call, word("a+b"), word("x$()"), word("$x")}) {
    EXPECT_TRUE(shell_words_any_unsure(check_, std::vector<ShellWord>{word("ok"), w})) << w.text;
  }
}

TEST(VariablesUnsureForms, MembersAndWholeVariables) {
  EXPECT_TRUE(powershell_member_is_harmless("$x.ToString"));
  EXPECT_TRUE(powershell_member_is_harmless("Trim"));
  EXPECT_FALSE(powershell_member_is_harmless("$x.Name"));

  auto whole = shell_word_whole_variable("$x");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->name, "x");
  EXPECT_EQ(whole->end, 2u);
  EXPECT_EQ(shell_word_whole_variable("${a}")->name, "a");
  EXPECT_FALSE(shell_word_whole_variable("$x/y"));
  EXPECT_FALSE(shell_word_whole_variable("$"));
  EXPECT_FALSE(shell_word_whole_variable("x"));

  EXPECT_EQ(shell_word_variable_key(word("[int]$n")), "n");
  EXPECT_EQ(shell_word_variable_key(word("$x,,")), "x");
  EXPECT_EQ(shell_word_variable_key(word("$env:Path")), "path");
  EXPECT_FALSE(shell_word_variable_key(word("$n", true)));
  EXPECT_FALSE(shell_word_variable_key(word("x")));
  EXPECT_FALSE(shell_word_variable_key(word("[int]")));
}

TEST(VariablesUnsureForms, MemberChain) {
  auto chain = [](const std::string& word, std::size_t start) {
    std::u32string chars = utf8_decode(word);
    return powershell_member_chain("C:/x", chars, chars.size(), start);
  };
  EXPECT_EQ(chain("$f.Parent.FullName", 2), (std::pair<std::string, std::size_t>{"$()", 18}));
  EXPECT_EQ(chain("$f.Name", 2), (std::pair<std::string, std::size_t>{"a-name", 7}));
  EXPECT_EQ(chain("$f.Length", 2), (std::pair<std::string, std::size_t>{"C:/x", 2}));
  EXPECT_EQ(chain("$f.FullName.Length", 2), (std::pair<std::string, std::size_t>{"C:/x", 11}));
  EXPECT_EQ(chain("$f.", 2), (std::pair<std::string, std::size_t>{"C:/x", 2}));
  EXPECT_EQ(chain("$f.Path\\x", 2), (std::pair<std::string, std::size_t>{"C:/x", 7}));
}

TEST(VariablesUnsureForms, TextForms) {
  EXPECT_EQ(cmd_delayed_to_percent("echo !A!-!B!"), "echo %A%-%B%");
  for (const char* t : {"a!b", "!A B!", "!!", "!a:b!", "!"}) EXPECT_EQ(cmd_delayed_to_percent(t), t) << t;
  EXPECT_EQ(cmd_delayed_to_percent("x!a b!c!"), "x!a b%c%");

  EXPECT_EQ(env_variable_name("env:Path"), "Path");
  EXPECT_EQ(env_variable_name("Path"), "");
  EXPECT_EQ(env_variable_name("env::x"), "x");

  EXPECT_EQ(home_roaming_path("C:/Users/ann"), "C:/Users/ann/AppData/Roaming");
  EXPECT_EQ(home_local_path("C:/Users/ann"), "C:/Users/ann/AppData/Local");
  EXPECT_EQ(powershell_profile_path("/h"), "/h/Documents/PowerShell/Microsoft.PowerShell_profile.ps1");
  EXPECT_EQ(mktemp_placeholder_path("/tmp"), "/tmp/made-by-mktemp");
}

TEST_F(VariablesUnsure, CdPath) {
  EXPECT_FALSE(shell_values_has_cdpath(check_));
  EXPECT_FALSE(shell_names_has_cdpath(check_));
  check_.known_values["cdpath"] = "/x";
  check_.unknown_names.insert("cdpath");
  EXPECT_TRUE(shell_values_has_cdpath(check_));
  EXPECT_TRUE(shell_names_has_cdpath(check_));
}

}  // namespace
}  // namespace tv

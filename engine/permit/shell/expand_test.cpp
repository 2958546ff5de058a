#include "engine/permit/shell/expand.h"

#include <gtest/gtest.h>

#include "engine/base/unicode.h"
#include "engine/permit/shell/inside.h"

namespace tv {
namespace {

class ExpandTest : public testing::Test {
 protected:
  void SetUp() override {
    set_home("C:/Users/ann");
    project_.project_folder = "C:/p";
  }
  void set_home(std::optional<std::string> folder) {
    home_.reset();
    home_.emplace(std::move(folder));
  }

  std::optional<KnownFolderOverride> home_;

  ShellCheck bash() { return shell_check_new(project_, ShellDialect::bash); }
  ShellCheck ps() { return shell_check_new(project_, ShellDialect::powershell); }

  ShellProject project_;
};

struct ExpandRow {
  std::string in;
  std::string out;
};

TEST_F(ExpandTest, HomeAndPercentForms) {
  ShellCheck b = bash();
  ShellCheck p = ps();
  const ExpandRow rows[] = {
      {"~/x", "C:/Users/ann/x"},
      {"~", "C:/Users/ann"},
      {"~\\x", "C:/Users/ann\\x"},
      {"a~/x", "a~/x"},
      {"~user", "~user"},
      {"x/~/y", "x/~/y"},
      {"%USERPROFILE%\\x", "C:/Users/ann\\x"},
      {"%userprofile%", "C:/Users/ann"},
      {"%%", "%%"},
      {"%1%x", "%1%x"},
      {"%NOPE%\\x", "%NOPE%\\x"},
      {"100%", "100%"},
      {"%a b%", "%a b%"},
  };
  for (const ExpandRow& r : rows) {
    EXPECT_EQ(shell_word_expand(b, r.in), r.out) << r.in;
    EXPECT_EQ(shell_word_expand(p, r.in), r.out) << r.in;
  }
  set_home(std::nullopt);
  EXPECT_EQ(shell_word_expand(b, "~/x"), "~/x");
  EXPECT_EQ(shell_word_expand(b, "$HOME/x"), "$HOME/x");
}

TEST_F(ExpandTest, BashVariablesAndBraceForms) {
  ShellCheck c = bash();
  c.known_values["d"] = "a/b";
  c.known_values["empty"] = "";
  c.known_values["x"] = "C:/a";
  c.unknown_names.insert("gone");
  const ExpandRow rows[] = {
      {"$foo/bar", "$foo/bar"},
      {"${foo}/bar", "${foo}/bar"},
      {"$x/b", "C:/a/b"},
      {"${x}b", "C:/ab"},
      {"$HOME/x", "C:/Users/ann/x"},
      {"$env:HOME", "C:/Users/ann"},
      {"$f.Parent", "$f.Parent"},
      {"${foo:-/tmp}", "/tmp"},
      {"${foo-~/t}", "C:/Users/ann/t"},
      {"${gone:-/tmp}", "${gone}"},
      {"${empty:-/tmp}", "/tmp"},
      {"${d:-/tmp}", "a/b"},
      {"${d:+/alt}", "/alt"},
      {"${foo:+/alt}", "/alt"},
      {"${d%/*}", "a/b/.."},
      {"${d##*/}", "a-name"},
      {"${d#x}", "a/b"},
      {"${d%%.txt}", "a/b"},
      {"${d#*/}", "$()"},
      {"${foo%/*}", "${foo}"},
      {"${d/a/b}", "$()"},
      {"${foo/a/b}", "${foo}"},
      {"${foo/../b}", "$()"},
      {"${foo//x\\y/z}", "$()"},
      {"${d:1}", "$()"},
      {"${foo:1}", "${foo}"},
      {"${d^^}", "a/b"},
      {"${foo,,}", "${foo}"},
      {"${d:?no}", "a/b"},
      {"${!ref}", "$()"},
      {"${#arr}", "0"},
      {"${#}", "${#}"},
      {"${arr[0]}", "${arr}"},
      {"${d~x}", "${d}"},
      {"${unclosed", "${unclosed"},
      {"$", "$"},
      {"$1/x", "$1/x"},
      {"$(ls)", "$(ls)"},
      {"a$\"b\"", "a$\"b\""},
      {"${foo:-${d}}/c", "a/b/c"},
  };
  for (const ExpandRow& r : rows) EXPECT_EQ(shell_word_expand(c, r.in), r.out) << r.in;
}

TEST_F(ExpandTest, PowerShellVariablesAndMembers) {
  ShellCheck c = ps();
  c.known_values["f"] = "C:/x/y";
  const ExpandRow rows[] = {
      {"$env:USERPROFILE\\x", "C:/Users/ann\\x"},
      {"${env:HOME}", "C:/Users/ann"},
      {"${nope}", "${nope}"},
      {"$f.Parent", "$()"},
      {"$f.Name", "a-name"},
      {"$f.FullName\\z", "C:/x/y\\z"},
      {"$f.Length", "C:/x/y.Length"},
      {"${foo:-/tmp}", "${foo:-/tmp}"},
  };
  for (const ExpandRow& r : rows) EXPECT_EQ(shell_word_expand(c, r.in), r.out) << r.in;
}

TEST_F(ExpandTest, DeepDefaultsDoNotExhaustTheStack) {
  ShellCheck c = bash();
  std::string text;
  for (int k = 0; k < 10000; ++k) text += "${a:-";
  text += "/x";
  for (int k = 0; k < 10000; ++k) text += "}";
  EXPECT_EQ(shell_word_expand(c, text), "$()");
  // Within the limit the default is reached.
  std::string shallow = "${a:-${b:-${c:-/tmp}}}";
  EXPECT_EQ(shell_word_expand(c, shallow), "/tmp");
}

TEST(ExpandReference, Parse) {
  struct R {
    std::string word;
    std::optional<std::string> name;
    std::size_t end;
  };
  const R rows[] = {
      {"$()", "", 3},
      {"$@x", "@", 2},
      {"${HOME}x", "HOME", 7},
      {"${!x}", "", 5},
      {"${a:b-c}", "a:b", 8},
      {"$env:HOME/x", "env:HOME", 9},
      {"$HOME:x", "HOME", 5},
      {"$env:", "env", 4},
      {"$Env:x.y", "Env:x", 6},
      {"$\xC3\xA9t\xC3\xA9/", "\xC3\xA9t\xC3\xA9", 4},
      {"$", std::nullopt, 0},
      {"${x", std::nullopt, 0},
      {"$-", std::nullopt, 0},
      {"$(ls)", std::nullopt, 0},
  };
  for (const R& r : rows) {
    auto ref = shell_variable_reference_parse(utf8_decode(r.word), 0);
    ASSERT_EQ(ref.has_value(), r.name.has_value()) << r.word;
    if (!ref) continue;
    EXPECT_EQ(ref->name, *r.name) << r.word;
    EXPECT_EQ(ref->end, r.end) << r.word;
  }
  EXPECT_EQ(shell_word_leading_variable("$x/y"), "x");
  EXPECT_FALSE(shell_word_leading_variable("$/x"));
  // Parsing from an index inside the word.
  auto inner = shell_variable_reference_parse(utf8_decode("a/$b/c"), 2);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->name, "b");
  EXPECT_EQ(inner->end, 4u);
}

TEST_F(ExpandTest, UnknownVariablesAtPathStarts) {
  ShellCheck b = bash();
  for (const char* t : {"$DIR/", "x/$DIR", "x\\$DIR", "x:$DIR", "$()/build", "a/$()"}) {
    EXPECT_TRUE(shell_word_uses_unknown_variable(b, t)) << t;
  }
  for (const char* t : {"a$DIR", "$1/x", "$?", "http://h/$DIR", "plain", "", "$"}) {
    EXPECT_FALSE(shell_word_uses_unknown_variable(b, t)) << t;
  }
  EXPECT_TRUE(shell_word_uses_unknown_variable(b, "$_/x"));  // "_" is automatic only in PowerShell
  ShellCheck p = ps();
  EXPECT_TRUE(shell_word_uses_unknown_variable(p, "@params"));
  EXPECT_FALSE(shell_word_uses_unknown_variable(p, "@_"));
  EXPECT_FALSE(shell_word_uses_unknown_variable(p, "@psitem"));
  EXPECT_FALSE(shell_word_uses_unknown_variable(p, "$_/x"));
  EXPECT_FALSE(shell_word_uses_unknown_variable(b, "@params"));
  p.harmless_names.insert("opts");
  EXPECT_FALSE(shell_word_uses_unknown_variable(p, "@opts"));
  EXPECT_TRUE(shell_word_uses_unknown_variable(p, "@a/$x"));

  EXPECT_FALSE(shell_word_uses_unknown_variable(b, "%FOO%\\x"));
  b.cmd_mode = true;
  EXPECT_TRUE(shell_word_uses_unknown_variable(b, "%FOO%\\x"));
  EXPECT_FALSE(shell_word_uses_unknown_variable(b, "%%"));
  EXPECT_FALSE(shell_word_uses_unknown_variable(b, "50% of 60%"));
}

TEST_F(ExpandTest, WordListsAndDroppedValues) {
  ShellCheck c = bash();
  c.known_values["out"] = "./build";
  ShellScript s = shell_script_parse("rm -rf $OUT ~/x $nope/y", ShellDialect::bash);
  const auto& w = s.commands.at(0).words;
  EXPECT_EQ(shell_words_expand_from(c, w, 2), (std::vector<std::string>{"./build", "C:/Users/ann/x", "$nope/y"}));
  EXPECT_TRUE(shell_words_expand_from(c, w, 9).empty());

  EXPECT_EQ(shell_value_drop_if_unknown(c, std::string("./x")), "./x");
  EXPECT_EQ(shell_value_drop_if_unknown(c, std::string("$nope/x")), std::nullopt);
  EXPECT_EQ(shell_value_drop_if_unknown(c, std::nullopt), std::nullopt);
}


TEST_F(ExpandTest, SubstitutionsTakeTheirNestedTextsInOrder) {
  project_.temp_folder = "C:/t";
  ShellCheck b = bash();
  auto w = [](std::string text) {
    ShellWord word;
    word.text = std::move(text);
    return word;
  };
  // cp $(pwd)/a $(mktemp -d)
  const std::vector<ShellWord> cp = {w("cp"), w("$()/a"), w("$()")};
  const std::vector<std::string> nested = {"pwd", "mktemp -d"};
  std::vector<ShellWord> out = shell_words_expand_substitutions(b, cp, nested);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].text, "C:/p/a");
  EXPECT_EQ(out[2].text, "C:/t/made-by-mktemp");

  // Harmless gives "_", unknown and missing texts keep the marker; the counter moves on.
  std::size_t counter = 0;
  const std::vector<std::string> three = {"ls", "cat list", "pwd"};
  EXPECT_EQ(shell_word_expand_substitutions(b, w("$()-$()"), three, counter).text, "_-$()");
  EXPECT_EQ(counter, 2u);
  EXPECT_EQ(shell_word_expand_substitutions(b, w("x$()/$()"), three, counter).text, "xC:/p/$()");
  EXPECT_EQ(counter, 4u);
  EXPECT_EQ(shell_word_expand_substitutions(b, w("none"), three, counter).text, "none");
  EXPECT_EQ(counter, 4u);

  // Bash leaves member-like text alone.
  counter = 0;
  EXPECT_EQ(shell_word_expand_substitutions(b, w("$().Name"), nested, counter).text, "C:/p.Name");
}

TEST_F(ExpandTest, SubstitutionMembersInPowerShell) {
  ShellCheck p = ps();
  auto w = [](std::string text, bool before_paren = false) {
    ShellWord word;
    word.text = std::move(text);
    word.before_paren = before_paren;
    word.quoted = true;
    return word;
  };
  const std::vector<std::string> nested = {"Get-Location"};
  std::size_t counter = 0;
  EXPECT_EQ(shell_word_expand_substitutions(p, w("$().Parent.Name"), nested, counter).text, "a-name");
  counter = 0;
  EXPECT_EQ(shell_word_expand_substitutions(p, w("$().Parent"), nested, counter).text, "$()");
  counter = 0;
  EXPECT_EQ(shell_word_expand_substitutions(p, w("$().FullName\\x"), nested, counter).text, "C:/p\\x");
  counter = 0;
  EXPECT_EQ(shell_word_expand_substitutions(p, w("$().Length"), nested, counter).text, "C:/p.Length");

  // A harmless string method on a followed substitution no longer counts as a call.
  counter = 0;
  ShellWord trimmed = shell_word_expand_substitutions(p, w("$().ToString", true), nested, counter);
  EXPECT_EQ(trimmed.text, "C:/p");
  EXPECT_FALSE(trimmed.before_paren);
  EXPECT_TRUE(trimmed.quoted);  // other marks are kept
  counter = 0;
  EXPECT_TRUE(shell_word_expand_substitutions(p, w("$().Delete", true), nested, counter).before_paren);
  counter = 0;
  EXPECT_TRUE(shell_word_expand_substitutions(p, w("$().ToString", true), {}, counter).before_paren);
  counter = 0;
  EXPECT_TRUE(shell_word_expand_substitutions(p, w("$x.ToString", true), nested, counter).before_paren);
}

}  // namespace
}  // namespace tv

#include "engine/permit/shell/read_only.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(ShellReadOnly, ScriptsThatOnlyLookAndScriptsThatMayWrite) {
  struct Case {
    const char* text;
    bool powershell;
    bool read_only;
  } cases[] = {
      {"cat x > $OUT", false, false},
      {"cat x > out.txt", false, true},
      {"sed -n p file", false, true},
      {"sed -i.bak s/a/b/ f", false, false},
      {"sed -f script.sed f", false, false},
      {"sed -e p -e 'w out' f", false, false},
      {"sed 's/a/b/w out' f", false, false},
      {"sed 's/hello/bye/g' f", false, true},
      {"awk '{print $1}' f", false, true},
      {"awk -f prog.awk f", false, false},
      {"awk", false, false},
      {"awk '{system(\"rm x\")}' f", false, false},
      {"awk '{print > \"o\"}' f", false, false},
      {"git status", false, true},
      {"git diff --stat", false, true},
      {"git log -p", false, true},
      {"git -C sub status", false, true},
      {"git -c x=y status", false, false},
      {"git checkout .", false, false},
      {"git diff --output=o.txt", false, false},
      {"git grep -O x", false, false},
      {"sudo git status", false, false},
      {"FOO=1 git status", false, false},
      {"git", false, false},
      {"find . -name x", false, true},
      {"find . -delete", false, false},
      {"find . -exec rm {} +", false, false},
      {"Get-Content a.txt | ConvertFrom-Json | Select-Object x", true, true},
      {"timeout 10 cp a b", false, false},
      {"A=1 B=2", false, true},
      {"make", false, false},
      {"npm test", false, false},
      {"ls .claude && cat .claude/settings.json", false, true},
      // Options that make a looking program write files or run programs.
      {"git fetch --upload-pack=evil origin", false, false},
      {"git fetch origin", false, true},
      {"git push --receive-pack=evil origin", false, false},
      {"git push --exec=evil origin", false, false},
      {"rg --pre ./run.sh pattern", false, false},
      {"rg pattern src", false, true},
      {"xxd -r dump.hex", false, false},
      {"xxd in.bin out.hex", false, false},
      {"xxd in.bin", false, true},
      {"tree -o listing.txt", false, false},
      {"less -o log.txt file", false, false},
      {"less -Olog.txt file", false, false},
      {"bat --pager 'sh -c x' file", false, false},
      {"bat file", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_read_only_script(c.text, c.powershell), c.read_only) << c.text;
}

TEST(ShellReadOnly, ProgramWordsAndGitSubcommands) {
  auto words = [](std::initializer_list<const char*> texts) {
    std::vector<ShellWord> out;
    for (const char* t : texts) out.push_back(ShellWord{t});
    return out;
  };
  auto first = [&](std::initializer_list<const char*> texts) {
    auto w = words(texts);
    auto p = shell_program_words(w);
    return p.empty() ? std::string("<none>") : p[0].text;
  };
  EXPECT_EQ(first({"timeout", "10", "cp", "a", "b"}), "cp");
  EXPECT_EQ(first({"env", "A=1", "B=2", "python", "x"}), "python");
  EXPECT_EQ(first({"sudo", "-u", "root", "make"}), "root");
  EXPECT_EQ(first({"if", "git", "status"}), "git");
  EXPECT_EQ(first({"A=1"}), "<none>");

  EXPECT_EQ(git_subcommand(words({"-C", "sub", "Status"})), "status");
  EXPECT_EQ(git_subcommand(words({"--git-dir", "x", "", "log"})), "");
  EXPECT_EQ(git_subcommand(words({"--bare"})), std::nullopt);
  EXPECT_TRUE(sed_script_read_only("1,/x/p;$d"));
  EXPECT_FALSE(sed_script_read_only("/x/w out"));
  EXPECT_TRUE(awk_program_read_only("{print $1}"));
}

}  // namespace
}  // namespace tv

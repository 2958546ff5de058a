#include "engine/permit/looks/walk.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/base/path_text.h"
#include "engine/permit/looks/test_tables.h"
#include "engine/permit/shell/inside.h"

namespace tv {
namespace {

using test::LookCase;
using test::LookTables;
using test::write_file;

TEST_F(LookTables, ScriptWalk) {
  const LookCase cases[] = {
      {"cat -n notes.txt", ""},
      {"f() { ls; }", "it writes a function"},
      {"cat <<EOF\n$HOME\nEOF", "text is fed in which the shell works something out"},
      {"cat <<EOF\nplain\nEOF", ""},
      {"diff <(ls a) <(ls b)", "something is called: <(("},
      {"echo ${x:-default} ${#x} ${x%.txt} ${x/a/b}", ""},
      {"echo ${!x}", "a name read in a way that works something out: ${!x}"},
      {"echo ${x:1:2}", "a name read in a way that works something out: ${x:1:2}"},
      {"echo ${x^^}", "a name read in a way that works something out: ${x^^}"},
      {"echo $((1+2))", "a sum, which the shell works out from what names hold"},
      {"echo $a[1]", "one of a list, picked by a sum"},
      {"echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo x))))))))))",
       "commands inside commands, too deep to follow"},
      {"for f in a b c; do cat $f; done", ""},
      {"a=1 b=2\nc=3 d=4\ne=5 f=6\ng=7\n"
       "for a in 1 2; do :; done; for b in 1 2; do :; done; for c in 1 2; do :; done; for d in 1 2; do :; done;"
       " for e in 1 2; do :; done; for f in 1 2; do :; done; for g in 1 2; do :; done",
       ""},
      {"for a in 1 2; do :; done; for b in 1 2; do :; done; for c in 1 2; do :; done; for d in 1 2; do :; done;"
       " for e in 1 2; do :; done; for f in 1 2; do :; done; for g in 1 2; do :; done; echo $a$b$c$d$e$f$g",
       "too many values to try"},
  };
  run_table(cases);
}

TEST_F(LookTables, OneSimpleCommand) {
  const LookCase cases[] = {
      {"cat < notes.txt", ""},
      {"echo hi > out.txt", "it writes into out.txt"},
      {"echo hi > /DEV/NULL", ""},
      {"FOO=1 ls", "a name is set for one program"},
      {"A=1 B=2", ""},
      {"PATH=/x", "the name PATH is read by the shell or by a program"},
      {"for 1x in a; do :; done", "a name that is no plain name"},
      {"for f a b; do :; done", "a loop that is not `for name in`"},
      {"./build.sh", "the program is not written as a bare name: ./build.sh"},
      {"/usr/bin/cat notes.txt", "the program is not written as a bare name: /usr/bin/cat"},
      {"CAT.EXE notes.txt", ""},
      {"vim notes.txt", "a program that is not known to only look: vim"},
      {"x=src; ls $x", ""},
  };
  run_table(cases);
}

TEST_F(LookTables, KnownPrograms) {
  const LookCase cases[] = {
      {"cat", ""},
      {"cat -o x", "an option that is not known: -o"},
      {"head -20 notes.txt", ""},
      {"cut -20", "an option that is not known: -20"},
      {"sort -o out.txt", "an option that is not known: -o"},
      {"[ -f $X ]", "where $X leads is not known"},
      {"[ $X = y ]", ""},
      {"[ $N -gt 3 ]", "numbers are compared that are not written out"},
      {"[ 5 -gt 3 ]", ""},
      {"[[ -v NAME ]]", "a name is asked about"},
      {"find . -name '*.c'", ""},
      {"find . -delete", "find is told to do more than look: -delete"},
      {"find . -mtime -1", ""},
      {"read -a arr", "an option of read that is not known: -a"},
      {"read -p 'go?' answer", ""},
      {"date +%s", ""},
      {"date -s 2020-01-01", "date is handed -s"},
      {"printf -v x '%s' y", "what it makes is kept under a name"},
      {"xxd a b", "xxd writes into the second file it is handed"},
      {"uniq notes.txt", "uniq is handed a file"},
      {"ls '\\\\host\\share'", "a path of another machine"},
      {"du -sh src", ""},
      {"tree -L 2 src", ""},
      {"tree -o out.txt", "an option of tree that is not known: -o"},
      {"codesign --verify app", ""},
      {"codesign -dvv app", ""},
      {"codesign -s id app", "codesign is told to do more than look: -s"},
      {"codesign app", "codesign is told neither to show nor to check"},
      {"popd; cat notes.txt", "the folder the command is in is not known"},
  };
  run_table(cases);
}

TEST_F(LookTables, SearchAndTextTools) {
  const LookCase cases[] = {
      {"grep -r word", ""},
      {"grep -e a -e b notes.txt", ""},
      {"grep pattern", ""},
      {"rg foo", ""},
      {"rg --files src", ""},
      {"diff -r src src", ""},
      {"jq .name data.json", ""},
      {"jq 'import \"a\" as a; .' data.json", "the filter of jq reads other files"},
      {"sed -n s/a/b/gp notes.txt", ""},
      {"sed -i s/a/b/ notes.txt", "an option that is not known: -i"},
      {"sed 's/a/b/w out' notes.txt", "a script of sed that may write or run: s/a/b/w out"},
      {"sed 1,5d notes.txt", ""},
      {"sed /start/,/end/p notes.txt", ""},
      {"sed '$p' notes.txt", ""},
      {"sed 1a\\ x notes.txt", "a script of sed that may write or run: 1a x"},
      {"sed y/abc/xyz/ notes.txt", ""},
      {"sed -e 5q notes.txt", ""},
      {"awk '{print $1}' notes.txt", ""},
      {"awk '{system(\"x\")}' notes.txt", "a script of awk that may write, read or run something"},
      {"awk -v n=1 '{print}' x=2 notes.txt", ""},
      {"awk -f prog.awk", "an option that is not known: -f"},
      {"grep x *.txt", "the shell makes other words of *.txt"},
  };
  run_table(cases);
}

TEST_F(LookTables, GitAndChangeFolder) {
  const LookCase cases[] = {
      {"git status", ""},
      {"cd /; git log", "git outside the folder of the project"},
      {"cd src; git log", ""},
      {"cd $D; git log", "where $D leads is not known"},
      {"cd -; git log", "git outside the folder of the project"},
      {"gitdir=x; git log", "a name of git is set before it"},
      {"git commit", "git commit is not known to only look"},
      {"git -C x log", "git -C is not known to only look"},
      {"git diff --output=x", "git is told to do more than look: --output=x"},
      {"git diff --no-index a b", "git is told to do more than look: --no-index"},
      {"git diff --stat", ""},
      {"git", "git with nothing to do"},
      {"cd '\\\\host\\share'", "a path of another machine"},
  };
  run_table(cases);
}

TEST_F(LookTables, SecretsThroughCommands) {
  const KnownFolderOverride profile(dir_.file("home"));
  std::filesystem::create_directories(dir_.file("home/.ssh"));
  write_file(dir_.file("home/.ssh/id_rsa"), "k");
  write_file(dir_.file("outside.txt"), "o");
  const std::string ssh = path_clean(dir_.file("home/.ssh/id_rsa"));
  const LookOutcome key = look_shell_command("Bash", "cat " + dir_.file("home/.ssh/id_rsa"), project_);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->why, "keys are kept in " + ssh);
  EXPECT_TRUE(key->secret);
  EXPECT_FALSE(look_shell_command("Bash", "cat ../outside.txt", project_));
  const LookOutcome tilde = look_shell_command("Bash", "cat ~/.ssh/id_rsa", project_);
  ASSERT_TRUE(tilde);
  EXPECT_TRUE(tilde->secret);
  const LookOutcome pattern = look_shell_command("Bash", "cat " + dir_.file("home/.ssh/*"), project_);
  ASSERT_TRUE(pattern);
  EXPECT_TRUE(pattern->secret);
  EXPECT_EQ(why_of("Bash", "grep -r x " + dir_.file("home")), "keys are kept in " + path_clean(dir_.file("home/.ssh")));
}

TEST_F(LookTables, ReadToolPaths) {
  const KnownFolderOverride profile(dir_.file("home"));
  struct Case {
    std::string path;
    bool search;
    std::string why;
  } cases[] = {
      {"\\\\host\\share\\a.txt", false, "a path of another machine, or one in its long form"},
      {"//?/C:/a.txt", false, "a path of another machine, or one in its long form"},
      {dir_.file("home/.aws/credentials"), false, "keys are kept in " + path_clean(dir_.file("home/.aws/credentials"))},
      {dir_.file("p/notes.txt"), false, ""},
      {dir_.file("p"), true, ""},
  };
  for (const Case& c : cases) {
    const LookOutcome out = look_read_tool_path(c.path, c.search, project_);
    EXPECT_EQ(out ? out->why : "", c.why) << c.path;
  }
}

}  // namespace
}  // namespace tv

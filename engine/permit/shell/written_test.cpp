#include "engine/permit/shell/written.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tv {
namespace {

using List = std::vector<std::string>;

struct WrittenRow {
  const char* command;
  bool powershell;
  List paths;
};

TEST(ShellWrittenPaths, Table) {
  const WrittenRow rows[] = {
      // Redirections write their targets; reading ones and the null devices do not count.
      {"echo hi > out.txt", false, {"/p/out.txt"}},
      {"echo hi >> log.txt 2>&1", false, {"/p/log.txt"}},
      {"cat < in.txt", false, {}},
      {"echo x > /dev/null", false, {}},
      {"echo x > nul", true, {}},
      {"echo x > \"$OUT\"", false, {}},
      {">first.txt echo hi", false, {"/p/first.txt"}},
      {"echo a > x.txt; echo b > x.txt", false, {"/p/x.txt"}},
      // The current folder follows cd within the one text.
      {"cd sub && echo hi > out.txt", false, {"/p/sub/out.txt"}},
      {"cd /etc && touch a", false, {"/etc/a"}},
      {"cd -P .. && touch a", false, {"/a"}},
      {"cd $HOME && touch a", false, {"/p/a"}},
      {"echo x > $(pwd)/f", false, {}},
      // tee and touch write every operand.
      {"echo x | tee -a a.txt b.txt", false, {"/p/a.txt", "/p/b.txt"}},
      {"touch ./n/x ../y", false, {"/p/n/x", "/y"}},
      // sed writes only in place; the script is not a file.
      {"sed -i 's/a/b/' f1 f2", false, {"/p/f1", "/p/f2"}},
      {"sed -i -e s/a/b/ f1", false, {"/p/f1"}},
      {"sed -i.bak -e s/a/b/ --expression s/c/d/ f1", false, {"/p/f1"}},
      {"sed 's/a/b/' f1", false, {}},
      // cp and mv: the destination, or the file inside a named folder.
      {"cp -r a b", false, {}},
      {"cp -R a b", false, {}},
      {"cp a.txt b/", false, {"/p/b/a.txt"}},
      {"cp a.txt b.txt c/", false, {"/p/c/a.txt"}},
      {"mv old.md AGENTS.md", false, {"/p/AGENTS.md"}},
      {"cp only.txt", false, {}},
      {"mv --recursive a b", false, {}},
      // PowerShell forms, names in any capitalisation.
      {"Set-Content -Path a.txt -Value hi", true, {"/p/a.txt"}},
      {"Set-Content a.txt hi", true, {"/p/a.txt"}},
      {"sc -LiteralPath 'x y.txt' 1", true, {"/p/x y.txt"}},
      {"'hi' | Out-File -FilePath o.txt", true, {"/p/o.txt"}},
      {"ADD-CONTENT log.txt 'line'", true, {"/p/log.txt"}},
      {"New-Item -ItemType Directory -Path d", true, {}},
      {"New-Item -Path d -Name f.txt", true, {"/p/d"}},
      {"ni new.txt", true, {"/p/new.txt"}},
      {"Copy-Item x.txt -Destination out", true, {"/p/out"}},
      {"Copy-Item x.txt -Destination out -Recurse", true, {}},
      {"Set-Location sub; Set-Content f.txt 1", true, {"/p/sub/f.txt"}},
      // Commands that write nothing, and texts that are no command.
      {"ls -la > /dev/null 2>&1; git status", false, {}},
      {"", false, {}},
      {"rm -rf build", false, {}},
  };
  for (const WrittenRow& r : rows) EXPECT_EQ(shell_written_paths(r.command, r.powershell, "/p"), r.paths) << r.command;
}

TEST(ShellWrittenPaths, WindowsFoldersAreCleanedWithBackslashes) {
  EXPECT_EQ(shell_written_paths("cd sub && echo hi > out.txt", false, "C:\\p"), List{"C:\\p\\sub\\out.txt"});
  EXPECT_EQ(shell_written_paths("echo hi > c:/w/out.txt", false, "/p"), List{"C:\\w\\out.txt"});
}

// Whether a destination is a folder is asked of the disk.
TEST(ShellWrittenPaths, CopyIntoAnExistingFolder) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.file("out"));
  EXPECT_EQ(shell_written_paths("Copy-Item x.txt -Destination out", true, dir.path()), List{dir.file("out/x.txt")});
  EXPECT_EQ(shell_written_paths("cp docs/CLAUDE.md out", false, dir.path()), List{dir.file("out/CLAUDE.md")});
  EXPECT_EQ(shell_written_paths("cp a.txt missing", false, dir.path()), List{dir.file("missing")});
}

}  // namespace
}  // namespace tv

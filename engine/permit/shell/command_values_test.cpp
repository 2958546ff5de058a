#include "engine/permit/shell/command_values.h"

#include <gtest/gtest.h>

#include "engine/permit/shell/inside.h"

namespace tv {

// Readable failure messages.
void PrintTo(const PathValue& v, std::ostream* os) {
  *os << (v.kind == PathValue::Kind::path ? "path " + v.text
                                          : v.kind == PathValue::Kind::harmless ? "harmless" : "unknown");
}

namespace {

PathValue path(std::string text) { return PathValue::of_path(std::move(text)); }

class CommandValuesTest : public testing::Test {
 protected:
  CommandValuesTest() : home_(std::string("C:/Users/ann")) {
    project_.project_folder = "C:/p";
    project_.temp_folder = "C:/Users/ann/AppData/Local/Temp";
    project_.shell_folders = {"C:\\tools\\bin"};
  }
  ShellCheck bash() { return shell_check_new(project_, ShellDialect::bash); }
  ShellCheck ps() { return shell_check_new(project_, ShellDialect::powershell); }

  KnownFolderOverride home_;
  ShellProject project_;
};

struct Row {
  const char* text;
  PathValue value;
};

TEST_F(CommandValuesTest, BashSubstitutions) {
  ShellCheck check = bash();
  check.known_values["f"] = "a/b.txt";
  check.known_values["d"] = "/tmp";
  check.unknown_names.insert("u");
  const Row rows[] = {
      {"pwd", path("C:/p")},
      {"ls", PathValue::harmless()},
      {"ls -la", PathValue::harmless()},
      {"ls ./x", path("./x")},
      {"ls $u", PathValue::unknown()},
      {"find . -name '*.o'", path(".")},
      {"dirname $f", path("a/b.txt/..")},
      {"dirname", PathValue::unknown()},
      {"realpath ~/x", path("C:/Users/ann/x")},
      {"mktemp -d", path("C:/Users/ann/AppData/Local/Temp/made-by-mktemp")},
      {"git rev-parse --show-toplevel", path("C:/p")},
      {"git rev-parse HEAD", path("a-word")},
      {"git rev-parse --git-dir", PathValue::unknown()},
      {"git --version", path("a-word")},
      {"git status", PathValue::unknown()},
      {"date +%s", path("a-word")},
      {"node -e 'console.log(os.homedir())'", path("C:/Users/ann")},
      {"python3 -c 'import tempfile; print(tempfile.gettempdir())'", path("C:/Users/ann/AppData/Local/Temp")},
      {"node -p 'process.cwd()'", path("C:/p")},
      {"node x.js", PathValue::unknown()},
      {"grep -o x https://example.test/page", path(std::string(kLookedUpAddress))},
      {"grep -c x f", path("a-word")},
      {"grep x f", PathValue::unknown()},
      {"bash -c 'pwd'", path("C:/p")},
      {"sh -c 'ls | sort'", PathValue::harmless()},
      {"basename $f", path("a-name")},
      {"which rm", path("C:/tools/bin/rm")},
      {"which node", path("C:/tools/bin/a-program-that-was-looked-up")},
      {"echo $HOME", path("C:/Users/ann")},
      {"echo hello 50%", path("hello")},
      {"echo 50%", path("50_")},
      {"echo", path("")},
      {"echo $u", PathValue::unknown()},
      {"echo '\\x41'", PathValue::unknown()},
      {"printf %s/x $d", path("/tmp/x")},
      {"printf '%i%%'", path("__")},
      {"printf '%d%%'", path("/tmp_")},  // %d% is a cmd.exe form of the variable d
      {"printf '%s-%05d.log' a", path("a-_.log")},
      {"printf 'a%'", path("a_")},
      {"pwd | head -1", path("C:/p")},
      {"pwd | xargs echo", PathValue::unknown()},
      {"", PathValue::unknown()},
      {"rm -rf x", PathValue::unknown()},
      {"echo $(pwd)/x", path("C:/p/x")},
  };
  for (const Row& r : rows) EXPECT_EQ(shell_substitution_path_value(check, r.text), r.value) << r.text;
}

TEST_F(CommandValuesTest, UnknownCurrentFolderAndMissingFolders) {
  ShellCheck check = bash();
  check.current_folder.reset();
  EXPECT_EQ(shell_substitution_path_value(check, "pwd"), PathValue::unknown());
  EXPECT_EQ(shell_substitution_path_value(check, "git rev-parse --show-toplevel"), PathValue::unknown());
  check.current_folder = "/nowhere-that-is/x";
  EXPECT_EQ(shell_substitution_path_value(check, "pwd"), PathValue::unknown());

  project_.temp_folder.reset();
  project_.shell_folders.clear();
  EXPECT_EQ(shell_substitution_path_value(check, "mktemp"), PathValue::unknown());
  EXPECT_EQ(shell_substitution_path_value(check, "which rm"), PathValue::unknown());
  KnownFolderOverride no_home(std::nullopt);
  EXPECT_EQ(shell_substitution_path_value(check, "node -e 'os.homedir()'"), PathValue::unknown());
}

TEST_F(CommandValuesTest, PowerShellExpressions) {
  ShellCheck check = ps();
  check.known_values["a"] = "C:/a";
  check.known_values["root"] = "C:/p/";
  check.harmless_names.insert("i");
  const Row rows[] = {
      {"[IO.Path]::GetTempPath()", path("C:/Users/ann/AppData/Local/Temp")},
      {"[System.IO.Directory]::GetCurrentDirectory()", path("C:/p")},
      {"'C:\\x'", path("C:\\x")},
      {"$a", path("C:/a")},
      {"$nope", PathValue::unknown()},
      {"~\\x", path("C:/Users/ann\\x")},
      {"$a + '\\b'", path("C:/a\\b")},
      {"$nope + '\\b'", PathValue::unknown()},
      {"$a + 1 + 'c'", path("C:/a1c")},
      {"'{0}\\c' -f $HOME", path("C:/Users/ann\\c")},
      {"'{0}\\{1}' -f $a, 'x'", path("C:/a\\x")},
      {"'{}\\c' -f $HOME", PathValue::unknown()},
      {"'{2}' -f $HOME", PathValue::unknown()},
      {"'{0' -f $HOME", PathValue::unknown()},
      {"'{99999999999999999999999}' -f $HOME", PathValue::unknown()},
      {"$i -eq 3", PathValue::harmless()},
      {"$i -gt 3 -and 4", PathValue::unknown()},
      {"$i -eq 'C:/x'", PathValue::harmless()},  // the third word is the compared value
      {"$i -eq 3 C:/x", PathValue::unknown()},
      {"$a -replace 'x', 'y'", PathValue::unknown()},
      {"$nope -eq 3", PathValue::unknown()},
      {"Join-Path $root x", path("C:/p/x")},
      {"Join-Path -Path C:/a -ChildPath b", path("C:/a/b")},
      {"Join-Path -ChildPath b C:/a", path("C:/a/b")},
      {"Join-Path $env:TEMP 'x'", path("C:/Users/ann/AppData/Local/Temp/x")},
      {"Join-Path $nope x", PathValue::unknown()},
      {"Join-Path -Path C:/a", PathValue::unknown()},
      {"Split-Path -Leaf $a", path("a-name")},
      {"Split-Path $a", path("C:/a/..")},
      {"New-Object PSObject", path("an-object")},
      {"New-Object System.Net.WebClient", PathValue::unknown()},
      {"Get-Location", path("C:/p")},
      {"Get-ChildItem", PathValue::harmless()},
      {"Get-Item x | ForEach-Object { $_.FullName }", path("_.FullName")},  // the block's own value
      {"Get-Item C:/Windows | % { $_.Name }", path("C:/Windows")},
      {"Get-Item $nope | % { $_ }", PathValue::unknown()},
      {"Get-Item x | % { 'lit' }", path("lit")},
      {"[guid]::NewGuid().ToString('n')", path("a-word")},
      {"Write-Output $HOME", path("C:/Users/ann")},
  };
  for (const Row& r : rows) EXPECT_EQ(shell_substitution_path_value(check, r.text), r.value) << r.text;
}

TEST_F(CommandValuesTest, CallOperatorAndCmdOptions) {
  ShellCheck check = ps();
  ShellWord w;
  w.text = "C:/x";
  w.quoted = true;
  EXPECT_EQ(shell_command_path_value(check, std::span<const ShellWord>(&w, 1), false), path("C:/x"));
  // Called with "&" the quoted word is a program, not a value.
  EXPECT_EQ(shell_command_path_value(check, std::span<const ShellWord>(&w, 1), true), PathValue::unknown());
  EXPECT_EQ(shell_command_path_value(check, {}, false), PathValue::unknown());

  ShellCheck b = bash();
  EXPECT_EQ(shell_substitution_path_value(b, "dir /b"), PathValue::harmless());
  EXPECT_EQ(shell_substitution_path_value(b, "dir /b C:/x"), path("C:/x"));
  EXPECT_EQ(shell_substitution_path_value(b, "cmd /c cd"), PathValue::unknown());
  EXPECT_EQ(shell_substitution_path_value(b, "cmd /c dir"), PathValue::harmless());
}

TEST_F(CommandValuesTest, DeepNestingStaysUnknown) {
  ShellCheck check = bash();
  std::string text = "pwd";
  for (int k = 0; k < 200; ++k) text = "echo $(" + text + ")";
  EXPECT_EQ(shell_substitution_path_value(check, text), PathValue::unknown());
  EXPECT_EQ(check.substitution_depth, 0);
  EXPECT_EQ(shell_substitution_path_value(check, "echo $(echo $(pwd))"), path("C:/p"));
}

TEST(CommandValuesProcesses, ListsProcesses) {
  for (const char* text : {"pgrep node", "pidof x", "TASKLIST /fi x", "Get-Process", "gps node", "ps aux",
                           "ps -ef", "Get-CimInstance Win32_Process", "wmic process get"}) {
    EXPECT_TRUE(shell_text_lists_processes(text)) << text;
  }
  for (const char* text : {"ls", "gps", "ps", "cat notes"}) EXPECT_FALSE(shell_text_lists_processes(text)) << text;
}

}  // namespace
}  // namespace tv

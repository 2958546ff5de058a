#include "engine/permit/shell/definitions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/test_verdict.h"
#include "engine/permit/shell/test_words.h"
#include "engine/permit/shell/variables.h"
#include "tests/support/temp_dir.h"
#include "tests/support/shell_dialects.h"

namespace tv {
namespace {


using ShellDefinitions = test::ShellProjectTest;

TEST_F(ShellDefinitions, KeywordsAndAssignmentsInFrontAreNoCommand) {
  struct Case {
    const char* text;
    const char* flags;
  } cases[] = {
      {"if [ -d x ]; then rm -rf /; fi", "dDXw---"},
      {"while true; do rm -rf ~; done", "dDXw---"},
      {"until false; do rm -rf ../x; done", "dDXw---"},
      {"! rm -rf /", "dDXw---"},
      {"x=1 rm -rf /", "dDXw---"},
      {"a=b c=d rm -rf /srv/x", "dDXw---"},
      {"then rm -rf x", "d------"},
      {"local -r d=build; rm -rf $d", "d------"},
      {"export D=../out; rm -rf $D", "dDXw---"},
      {"cmd /c \"if exist build rd /s /q build\"", "d------"},
      {"cmd /c \"if not exist ..\\x rd /s /q ..\\x\"", "dDXw---"},
      {"cmd /c \"if errorlevel 1 del ..\\x\"", "dD-w---"},
  };
  for (const auto& c : cases) EXPECT_EQ(flags(c.text), c.flags) << c.text;
}

TEST_F(ShellDefinitions, AssignmentsAreFollowed) {
  struct Case {
    const char* text;
    ShellDialect dialect;
    const char* flags;
  } cases[] = {
      {"x=1; echo $x", kBash, "-------"},
      {"d=../out; rm -rf $d", kBash, "dDXw---"},
      {"d=build; rm -rf $d", kBash, "d------"},
      {"d=build; d+=/../..; rm -rf $d", kBash, "dDXw---"},
      {"x=${HOME}; rm -rf $x", kBash, "dDXw---"},
      {"arr=(../a b); rm -rf ${arr[0]}", kBash, "dDXw---"},
      {"arr=(a b); rm -rf ${arr[0]}", kBash, "d------"},
      {"printf -v d '%s' x; rm -rf $d", kBash, "dDXw---"},
      {"function wipe { rm -rf $1 }; wipe ../x", kBash, "dDXw---"},
      {"CMD='rm -rf /'; $CMD", kBash, "dDXw---"},
      {"c=rm; $c -rf /srv/x", kBash, "dDXw---"},
      {"$p = Start-Process node -PassThru; Stop-Process -Id $p.Id", kPs, "-------"},
      {"$d = 'build'; Remove-Item -Recurse $d", kPs, "dDXw---"},  // PowerShell deletions start outside
      {"$x = 5", kPs, "-------"},
      {"Get-ChildItem -OutVariable files; Remove-Item $files", kPs, "dD-w---"},
      {"Set-Variable -Name d -Value ..\\out; Remove-Item -Recurse $d", kPs, "dDXw---"},
  };
  for (const auto& c : cases) EXPECT_EQ(flags(c.text, c.dialect), c.flags) << c.text;

  ShellCheck check = run("$d = 'build'", kPs);
  EXPECT_EQ(shell_variable_value(check, "d"), "build");
  check = run("d=$(cat ../list)");
  EXPECT_TRUE(check.unknown_names.contains("d"));
  check = run("$p = Start-Process node -PassThru", kPs);
  EXPECT_TRUE(check.started_process_names.contains("p"));
  check = run("pids=$(pgrep node)");
  EXPECT_TRUE(check.process_list_names.contains("pids"));
  check = run("Get-ChildItem -OutVariable files", kPs);
  EXPECT_TRUE(check.unknown_names.contains("files"));
  check = run("param($p = 'x', $q)", kPs);
  EXPECT_TRUE(check.argument_names.contains("p"));
  EXPECT_TRUE(check.argument_names.contains("q"));
  EXPECT_EQ(shell_variable_value(check, "p"), "x");
}

TEST_F(ShellDefinitions, LoopsAndReads) {
  struct Case {
    const char* text;
    const char* flags;
  } cases[] = {
      {"for f in a b; do rm -rf $f; done", "d------"},
      {"for f in ../a b; do rm $f; done", "dD-w---"},
      {"for f in $UNSET; do rm -rf $f; done", "dDXw---"},
      {"cat ../list | read -r line; rm -rf $line", "dDXw---"},
      {"read -r line; rm -rf $line", "d------"},
      {"while read l; do echo $l; done <<< $X", "---w---"},
  };
  for (const auto& c : cases) EXPECT_EQ(flags(c.text), c.flags) << c.text;
}

TEST_F(ShellDefinitions, CommandLineInAVariableAtTheDepthCapIsTheWorstUnknown) {
  // The same command line in a variable, judged one level below the cap and at it.
  ShellCheck below = shell_check_new(project_, kBash);
  below.shell_depth = kShellDepthLimit - 1;
  shell_destroy_check("C='echo hi'; $C", below);
  EXPECT_EQ(test::flags_text(below.verdict_flags), "-------");

  ShellCheck at_cap = shell_check_new(project_, kBash);
  at_cap.shell_depth = kShellDepthLimit;
  shell_destroy_check("C='echo hi'; $C", at_cap);
  EXPECT_EQ(test::flags_text(at_cap.verdict_flags), "dD-w---");

  // Four nested shells reach the cap with a variable holding a deletion.
  EXPECT_EQ(flags("bash -c \"bash -c 'bash -c \\\"bash -c \\\\\\\"C=\\\\\\\\\\\\\\\"rm x\\\\\\\\\\\\\\\"; "
                  "\\\\\\$C\\\\\\\"\\\"'\""),
            "dD-w---");
}

TEST_F(ShellDefinitions, ManyAssignmentsAndHugeWordsStayLinear) {
  // A quadratic walk would take minutes here; the bound is generous for a loaded machine.
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "v" + std::to_string(i) + "=build/" + std::to_string(i) + "; ";
  many += "rm -rf $v9999";
  const std::string huge = "rm -rf build/" + std::string(1 << 20, 'a');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(flags(many), "d------");
  EXPECT_EQ(flags(huge), "d------");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(ShellDefinitions, WordsAreDataOnly) {
  // Judging commands that would write, delete and glob leaves the folder as it was.
  test::TempDir dir;
  test::write_file(dir.file("keep.txt"), "x");
  std::filesystem::create_directory(dir.file("sub"));
  project_.project_folder = dir.path();
  for (const char* text : {"touch made.txt", "echo x > made.txt", "rm -rf sub keep.txt", "rm *.txt",
                           "mkdir new", "f=made.txt; touch $f", "eval 'touch made.txt'", "bash -c 'rm -rf sub'",
                           "for f in *; do rm $f; done", "$(touch made.txt)"}) {
    (void)shell_command_findings(text, project_, kBash);
  }
  (void)shell_command_findings("Remove-Item -Recurse sub; New-Item made.txt; Set-Content keep.txt y", project_, kPs);
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries.push_back(e.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"keep.txt", "sub"}));
  EXPECT_EQ(test::read_file(dir.file("keep.txt")), "x");
}

TEST(ShellAssignmentParts, NameAndValueWords) {
  const std::vector<ShellWord> words = test::words({"$x", "=", "a", "b"});
  const AssignmentParts parts = shell_assignment_parts("$x", words, 1);
  EXPECT_EQ(parts.name, "$x");
  ASSERT_EQ(parts.value_words.size(), 2u);
  EXPECT_EQ(parts.value_words[1].text, "b");
  EXPECT_TRUE(shell_assignment_parts("$x", test::words({"$x", "="}), 1).value_words.empty());
}

}  // namespace
}  // namespace tv

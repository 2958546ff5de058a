#include "engine/permit/shell/classify.h"

#include <gtest/gtest.h>

#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/prepare.h"
#include "engine/permit/shell/test_verdict.h"
#include "tests/support/shell_dialects.h"

namespace tv {
namespace {


using ShellClassifierTest = test::ShellProjectTest;

TEST_F(ShellClassifierTest, ProgramNamedByAPathOutsideWorksOutside) {
  struct Case {
    const char* text;
    ShellDialect dialect;
    bool outside;
  } cases[] = {
      {"./build/tool --help", kBash, false},
      {"/usr/local/bin/tool", kBash, true},
      {"../other/run.sh", kBash, true},
      {"~/bin/tool", kBash, true},
      {"C:\\Windows\\System32\\ipconfig.exe /all", kPs, false},  // the system's own programs
      {"D:\\tools\\x.exe", kPs, true},
      {"git status", kBash, false},
      {"& $tool", kPs, true},  // a program of unknown name
      {"./$d/run", kBash, true},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.text, c.dialect).verdict_flags.works_outside, c.outside) << c.text;
}

TEST_F(ShellClassifierTest, ChangeOfFolderIsFollowed) {
  ShellCheck inside = run("cd src/lib");
  EXPECT_EQ(inside.current_folder, "/projects/app/src/lib");
  EXPECT_FALSE(inside.verdict_flags.works_outside);

  ShellCheck back = run("pushd /srv/data && rm -rf cache");
  EXPECT_EQ(back.current_folder, "/srv/data");
  EXPECT_TRUE(back.verdict_flags.destroys_outside);  // cache lies under /srv/data

  ShellCheck unknown = run("cd \"$TARGET\" && ls");
  EXPECT_FALSE(unknown.current_folder.has_value());
  EXPECT_TRUE(unknown.verdict_flags.works_outside);

  ShellCheck ps = run("Set-Location -Path ..\\sibling", kPs);
  EXPECT_EQ(ps.noted_paths, std::vector<std::string>{"/projects/app/../sibling"});
}

TEST_F(ShellClassifierTest, PowerShellNestedShellOptions) {
  struct Case {
    const char* text;
    bool works_outside;
    bool deletes;
  } cases[] = {
      {"pwsh -NoProfile -c 'Write-Output done'", false, false},
      {"pwsh -NoProfile -c 'Remove-Item out.txt'", true, true},  // PowerShell's deletions start outside
      {"powershell -wd C:\\elsewhere -c npm test", true, false},
      {"powershell -WorkingDirectory ./sub -Command npm test", false, false},
      {"pwsh -ec AAAA", true, false},
      {"pwsh -ea AAAA", true, false},
      {"powershell -Version 7 -NoLogo", false, false},
      {"pwsh -cwa Remove-Item a.txt", true, true},
  };
  for (const auto& c : cases) {
    ShellCheck check = run(c.text, kPs);
    EXPECT_EQ(check.verdict_flags.works_outside, c.works_outside) << c.text;
    EXPECT_EQ(check.verdict_flags.deletes, c.deletes) << c.text;
    EXPECT_EQ(check.shell_depth, 0) << c.text;
    EXPECT_TRUE(check.powershell) << c.text;
  }
}

TEST_F(ShellClassifierTest, NestedShellScriptsAndHereDocuments) {
  EXPECT_TRUE(run("bash <<'EOF'\nrm -rf /var/x\nEOF\n").verdict_flags.destroys_outside);
  EXPECT_TRUE(run("bash $SCRIPT").verdict_flags.works_outside);
  EXPECT_TRUE(run("bash $SCRIPT").outside_script_ran);
  EXPECT_TRUE(run("sh 'rm -rf /opt/x'").verdict_flags.destroys_outside);  // a script given as text
  EXPECT_FALSE(run("bash -x ./test.sh").verdict_flags.works_outside);
  ShellCheck cmd = run("cmd /c \"del a.txt\"");
  EXPECT_TRUE(cmd.verdict_flags.deletes);
  EXPECT_FALSE(cmd.verdict_flags.deletes_outside);
  EXPECT_FALSE(cmd.cmd_mode);  // restored after the nested text
}

TEST_F(ShellClassifierTest, EvaluationAndRemoteSessions) {
  EXPECT_TRUE(run("eval 'rm -rf /etc/x'").verdict_flags.destroys_outside);
  ShellCheck iex = run("Invoke-Expression 'Get-Date'", kPs);
  EXPECT_TRUE(iex.verdict_flags.works_outside);
  EXPECT_FALSE(iex.verdict_flags.deletes);
  EXPECT_TRUE(run("Invoke-Command -ComputerName srv { Get-Date }", kPs).verdict_flags.works_outside);
  EXPECT_FALSE(run("Start-Job { Get-Date }", kPs).verdict_flags.works_outside);
}

TEST_F(ShellClassifierTest, PipesCarryOutsidePaths) {
  EXPECT_TRUE(run("cat /etc/hosts | xargs rm").verdict_flags.deletes_outside);
  EXPECT_TRUE(run("find /srv | xargs rm -r").verdict_flags.destroys_outside);
  EXPECT_FALSE(run("echo x; ls | xargs rm").verdict_flags.deletes_outside);
  ShellCheck echo = run("echo /etc/passwd | xargs cat");
  EXPECT_TRUE(echo.verdict_flags.works_outside);
  EXPECT_FALSE(echo.verdict_flags.deletes);
}

TEST_F(ShellClassifierTest, FunctionThatDeletesItsArgumentsIsJudgedByItsCalls) {
  const ShellFlags outside = run("wipe() { rm -rf \"$1\"; }; wipe /srv/x").verdict_flags;
  EXPECT_TRUE(outside.destroys_outside);
  EXPECT_TRUE(outside.deletes_outside);
  // What a user function does with its arguments is not followed into its body, so any of
  // its calls counts as reaching outside.
  const ShellFlags inside = run("wipe() { rm -rf \"$1\"; }; wipe build").verdict_flags;
  EXPECT_TRUE(inside.deletes);
  EXPECT_TRUE(inside.works_outside);
  const ShellFlags plain = run("show() { cat \"$1\"; }; show build").verdict_flags;
  EXPECT_FALSE(plain.deletes);
  EXPECT_TRUE(plain.works_outside);
}

TEST_F(ShellClassifierTest, WslWorksOutside) {
  EXPECT_TRUE(run("wsl ls").verdict_flags.works_outside);
  EXPECT_TRUE(run("wsl").verdict_flags.works_outside);
}

TEST_F(ShellClassifierTest, DerivedCommandKeepsDepthAndMarks) {
  ShellCheck check = shell_check_new(project_, kBash);
  ShellCommand command = shell_script_commands("sudo rm -rf /x", kBash).front();
  shell_command_classify(command, check);
  EXPECT_TRUE(check.verdict_flags.destroys_outside);
  EXPECT_EQ(check.shell_depth, 0);
  check.strict_roots = true;
  shell_command_classify_derived(shell_script_commands("ls", kBash).front(), check);
  EXPECT_FALSE(check.strict_roots);
}

TEST(ShellWordsPrepare, CastsAssignmentsAndColonOptions) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"[void]$list.Add(1)", {"$list.Add"}},  // the parser cuts the call's argument off
      {"[int] [string] $x = 5", {"$x", "=", "5"}},
      {"[x]foo", {"[x]foo"}},
      {"$x=C:\\tmp", {"$x", "=", "C:\\tmp"}},
      {"$x+=1", {"$x", "+=", "1"}},
      {"$x=", {"$x", "="}},
      {"$x ?\?=5", {"$x", "?\?=", "5"}},  // escaped so it is no trigraph
      {"Get-Item -Path:C:\\x -LiteralPath:x", {"Get-Item", "-Path", "C:\\x", "-LiteralPath", "x"}},
      {"Get-Item -Name:foo -Name:C:\\x", {"Get-Item", "-Name:foo", "-Name", "C:\\x"}},
      {"Get-Item -Path: -:x --output:x", {"Get-Item", "-Path:", "-:x", "--output:x"}},
  };
  for (const auto& c : cases) {
    const auto commands = shell_script_commands(c.text, kPs);
    ASSERT_FALSE(commands.empty()) << c.text;
    std::vector<std::string> got;
    for (const ShellWord& w : shell_words_prepare(commands[0].words)) got.push_back(w.text);
    EXPECT_EQ(got, c.words) << c.text;
  }
}

}  // namespace
}  // namespace tv

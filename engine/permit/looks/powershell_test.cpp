#include "engine/permit/looks/powershell.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "engine/base/path_text.h"
#include "engine/base/text.h"
#include "engine/permit/looks/test_tables.h"
#include "engine/permit/shell/inside.h"
#include "tests/support/perl_oracle.h"

namespace tv {
namespace {

using test::LookCase;
using test::LookTables;
using test::write_file;

TEST_F(LookTables, PowerShellPipesAndPaths) {
  const LookCase cases[] = {
      {"Get-ChildItem -Recurse | Select-String x", "it may search the files that come through the pipe"},
      {"gci -r | sls -Pattern x", "it may search the files that come through the pipe"},
      {"Select-String -Pattern x -Path notes.txt", ""},
      {"Select-String x notes.txt", ""},
      {"Get-ChildItem | ForEach-Object { $_.FullName }", ""},
      {"Get-ChildItem | ForEach-Object Name", "foreach-object is handed more than its block"},
      {"Get-ChildItem | ForEach-Object { Get-Item $_.FullName }", ""},
      {"Get-Item $somewhere", "where $somewhere leads is not known"},
      {"Get-Item $_", "where $_ leads is not known"},
      {"Get-ChildItem HKLM:\\Software", "a place that is no folder of a disk: hklm:"},
      {"Get-ChildItem env:", ""},
      {"Get-ChildItem C:\\Windows -Filter *.dll", ""},
      {"Get-ChildItem \\\\host\\share", "a path of another machine"},
      {"Get-Content paths.txt | Resolve-Path", "it looks at whatever comes through the pipe"},
      {"Get-ChildItem | Get-Item", ""},
      {"Get-ChildItem env: | Get-Item", "it looks at whatever comes through the pipe"},
      {"Split-Path $unknown -Leaf", ""},
      {"Split-Path $unknown -Resolve", "where $unknown leads is not known"},
      {"Get-Command git -CommandType Application", ""},
      {"Get-ChildItem -Bogus", "an option that is not known: -bogus"},
      {"Set-Location src; Get-Location", ""},
      {"Pop-Location; Get-Content notes.txt", "the folder the command is in is not known"},
  };
  run_table(cases, "PowerShell");
}

TEST_F(LookTables, PowerShellReadersAndWebRequests) {
  const LookCase cases[] = {
      {"Get-Content notes.txt -Tail 5", ""},
      {"gc -Path notes.txt -Raw", ""},
      {"Get-Content notes.txt -Bogus", "an option that is not known: -bogus"},
      {"Get-Content -Path", "-path with nothing behind it"},
      {"$x | Get-Content", "it reads whatever comes through the pipe"},
      {"Get-Content notes.txt -ErrorAction SilentlyContinue", ""},
      {"Invoke-WebRequest -Uri https://example.com -Method Post", "it does more than fetch"},
      {"iwr https://example.com -Method GET -UseBasicParsing", ""},
      {"irm https://a.example https://b.example", "more than an address is handed over"},
      {"iwr ftp://example.com", "no address that begins with http: ftp://example.com"},
      {"iwr -Uri $env:SECRET_URL", "a name the machine fills goes to a server: SECRET_URL"},
      {"iwr -Uri $place", "a name the machine fills goes to a server: place"},
      {"iwr -OutFile x https://example.com", "an option that is not known: -outfile"},
      {"curl.exe -s https://example.com", ""},
      {"curl.exe -d x https://example.com", "an option of curl that is not known: -d"},
      {"wc -l notes.txt", ""},
      {"head $n notes.txt", "where $n leads is not known"},
      {"rg.exe needle", ""},
      {"notepad.exe notes.txt", "a program of the system by its file: notepad.exe"},
  };
  run_table(cases, "PowerShell");
}

TEST_F(LookTables, PowerShellExpressionsAndAssignments) {
  const LookCase cases[] = {
      {"$x -gt 5", ""},
      {"'hello'", ""},
      {"$x foo", "a word among values that is no value: foo"},
      {"$a, $b, 3.5", ""},
      {"& $x", "the program is not written as a bare name: $x"},
      {"Get-ChildItem | Where-Object Length -gt 100", ""},
      {"Get-ChildItem | Where-Object { $_.Length -gt 100 }", ""},
      {"Get-ChildItem | Where-Object Length -gt $n", "where-object is handed more than its block"},
      {"Get-ChildItem | Select-Object Name | Sort-Object Name | Format-Table", ""},
      {"Select-Object -InputObject $x", "an option that is not known: -inputobject"},
      {"$ErrorActionPreference = 'Stop'", ""},
      {"$ErrorActionPreference = $mode", "a setting of PowerShell is given a value that is not written out"},
      {"$null = Remove-Item notes.txt", "a program that is not known to only look: remove-item"},
      {"$a.b = 1", "a value is given to something that is no plain name"},
      {"$d = 'src'; Get-ChildItem $d", ""},
      {"$d = 'C:\\'; $d = 'D:\\'; Get-ChildItem $d", "where $d leads is not known"},
      {"$PSStyle = 'x'", "the name PSStyle is read by the shell or by a program"},
      {"foreach ($f in $list) { Write-Output $f }", ""},
      {"foreach ($f.x in $list) { Write-Output $f }", "a loop over something that is no plain name"},
      {"Remove-Item notes.txt", "a program that is not known to only look: remove-item"},
      {"if ($x -eq 1) { Get-Date }", ""},
  };
  run_table(cases, "PowerShell");
}

TEST_F(LookTables, PowerShellReadOfKeys) {
  const KnownFolderOverride profile(dir_.file("home"));
  std::filesystem::create_directories(dir_.file("home/.ssh"));
  write_file(dir_.file("home/.ssh/id_rsa"), "k");
  const LookOutcome key = look_shell_command("PowerShell", "Get-Content ~/.ssh/id_rsa", project_);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->secret);
  EXPECT_EQ(key->why, "keys are kept in " + path_clean(dir_.file("home/.ssh/id_rsa")));
  // Only the exact tool name selects PowerShell.
  EXPECT_EQ(why_of("powershell", "Get-Content notes.txt"), "a program that is not known to only look: get-content");
}

TEST_F(LookTables, GeneratedCommandsGiveAnAnswerInWholeCharacters) {
  static constexpr std::array<const char*, 32> kPieces = {
      "Get-ChildItem ", "gci", " -Recurse", " | ", "Select-String ", "x", "$_", ".FullName", " { ", " } ", "; ",
      "$d", " = ", "'src'", "foreach ($f in $list)", "iwr ", "https://a", " -Method ", "curl.exe -", "\u00e9",
      "HKLM:", "\\", "(", ")", "@(", "[int]", "$env:X", "-eq ", "5", "\"", "`", "Get-Content "};
  for (const char* tool : {"PowerShell", "Bash"}) {
    size_t only_look = 0;
    for (const std::string& command : test::texts_of_pieces(kPieces, 1500, 9, 30)) {
      const LookOutcome out = look_shell_command(tool, command, project_);
      if (out) {
        EXPECT_TRUE(utf8_valid(out->why)) << command;
      } else {
        ++only_look;
      }
    }
    // Both answers come up, so the texts reach past the first checks.
    EXPECT_GT(only_look, 20u) << tool;
    EXPECT_LT(only_look, 1400u) << tool;
  }
}

}  // namespace
}  // namespace tv

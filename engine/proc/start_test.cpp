#include "engine/proc/start.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/proc/child.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

using K = ProgramStartError::Kind;

using test::ScopedEnv;

void make_file(const std::string& path, const std::string& content, fs::perms perms) {
  test::write_file(path, content);
  fs::permissions(path, perms);
}

constexpr auto kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write;

TEST(StartProgramKind, KindsAndRefusals) {
  test::TempDir dir;
  make_file(dir.file("tool.EXE"), "MZ", kPlain);
  make_file(dir.file("Run.Ps1"), "Write-Output 1", kPlain);
  make_file(dir.file(".ps1"), "", kPlain);
  make_file(dir.file("script.sh"), "#!/bin/sh\necho hi\n", kExec);
  make_file(dir.file("Makefile"), "all:\n", kPlain);
  make_file(dir.file(".profile"), "", kPlain);
  make_file(dir.file("notes."), "plain words", kExec);
  fs::create_directory(dir.file("folder"));
  struct Case {
    std::string path;
    std::optional<ProgramKind> kind;
    std::string text;  // when refused
  } cases[] = {
      {"/usr/bin/printf", ProgramKind::program, ""},
      {dir.file("script.sh"), ProgramKind::script, ""},
      {dir.file("Run.Ps1"), ProgramKind::powershell_script, ""},
      {dir.file("tool.EXE"), std::nullopt, "not a program Linux can run (the file is not executable): "},
      {dir.file("Makefile"), std::nullopt, "not a program Linux can run (the file is not executable): "},
      {dir.file(".profile"), std::nullopt, "not a program Linux can run (the file is not executable): "},
      {dir.file(".ps1"), std::nullopt, "not a program Linux can run (the file is not executable): "},
      {dir.file("notes."), std::nullopt, "not a kind of program the studio starts: "},
      {"/dev/null", std::nullopt, "not a kind of program the studio starts: "},
      {dir.file("folder"), std::nullopt, "program not found: "},
      {dir.file("missing"), std::nullopt, "program not found: "},
  };
  for (const Case& c : cases) {
    auto kind = program_kind_of(c.path);
    if (c.kind) {
      ASSERT_TRUE(kind) << c.path << ": " << program_start_error_fmt(kind.error());
      EXPECT_EQ(*kind, *c.kind) << c.path;
    } else {
      ASSERT_FALSE(kind) << c.path;
      EXPECT_EQ(program_start_error_fmt(kind.error()), c.text + c.path);
    }
  }
}

TEST(StartCommand, RefusalsNameTheirPaths) {
  test::TempDir dir;
  make_file(dir.file("file"), "x", kPlain);
  fs::create_directory(dir.file("folder"));
  struct Case {
    ChildProgram request;
    std::string text;
  } cases[] = {
      {{dir.file("folder"), {}, dir.path(), {}, {}}, "program not found: " + dir.file("folder")},
      {{"/bin/sh", {}, dir.file("file"), {}, {}}, "working folder not found: " + dir.file("file")},
      {{"/bin/sh", {}, dir.file("none"), {}, {}}, "working folder not found: " + dir.file("none")},
      {{"/bin/sh", {}, "", {}, {}}, "working folder not found: "},
      // The program is checked before the folder.
      {{dir.file("none"), {}, dir.file("none"), {}, {}}, "program not found: " + dir.file("none")},
      {{"/bin/sh", {std::string("a\0b", 3)}, dir.path(), {}, {}},
       "could not start /bin/sh: an argument holds a NUL byte"},
      {{"/bin/sh", {}, dir.path(), {{"A=B", "c"}}, {}},
       "could not start /bin/sh: not a valid environment variable name: A=B"},
      {{"/bin/sh", {}, dir.path(), {{"", "c"}}, {}}, "could not start /bin/sh: not a valid environment variable name: "},
  };
  for (const Case& c : cases) {
    auto cmd = child_command_build(c.request);
    ASSERT_FALSE(cmd) << c.text;
    EXPECT_EQ(program_start_error_fmt(cmd.error()), c.text);
  }
}

TEST(StartCommand, ProgramArgumentsFolderAndEnvironment) {
  test::TempDir dir;
  ScopedEnv keep("TV_START_KEEP", "1");
  ScopedEnv gone("TV_START_GONE", "2");
  ScopedEnv over("TV_START_OVER", "3");
  ChildProgram request{"/bin/sh", {"-c", "x y"}, dir.path(), {{"TV_START_OVER", "new"}, {"TV_START_ADD", "4"}},
                       {"TV_START_GONE", "TV_START_ABSENT"}};
  auto cmd = child_command_build(request);
  ASSERT_TRUE(cmd) << program_start_error_fmt(cmd.error());
  EXPECT_EQ(cmd->program, "/bin/sh");
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"-c", "x y"}));
  EXPECT_EQ(cmd->folder, dir.path());
  auto value = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& [n, v] : cmd->env)
      if (n == name) return v;
    return std::nullopt;
  };
  EXPECT_EQ(value("TV_START_KEEP"), "1");
  EXPECT_EQ(value("TV_START_GONE"), std::nullopt);
  EXPECT_EQ(value("TV_START_OVER"), "new");
  EXPECT_EQ(value("TV_START_ADD"), "4");
  EXPECT_EQ(cmd->env.back(), EnvPair("TV_START_ADD", "4"));
  for (const auto& [n, v] : cmd->env) EXPECT_FALSE(n.empty() || n[0] == '=') << n;
}

TEST(StartCommand, RelativeProgramBecomesAbsolute) {
  std::string rel = fs::relative("/usr/bin/printf").string();
  ASSERT_NE(rel.front(), '/');
  auto cmd = child_command_build(ChildProgram{rel, {}, "/", {}, {}});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(fs::canonical(cmd->program), fs::canonical("/usr/bin/printf"));
  EXPECT_EQ(cmd->program.front(), '/');
}

TEST(StartCommand, EnvApplyReplacesInPlaceAndAppends) {
  ChildCommand cmd;
  cmd.env = {{"A", "1"}, {"B", "2"}};
  command_env_apply(cmd, {{"B", "x"}, {"C", "3"}, {"a", "lower"}, {"C", "4"}});
  EXPECT_EQ(cmd.env, (std::vector<EnvPair>{{"A", "1"}, {"B", "x"}, {"C", "4"}, {"a", "lower"}}));
}

TEST(StartPowerShell, ScriptRunsThroughPwshFromPath) {
  test::TempDir dir;
  fs::create_directory(dir.file("bin"));
  // A stand-in for pwsh that shows the arguments it was given.
  make_file(dir.file("bin/pwsh"), "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done\n", kExec);
  make_file(dir.file("Job.PS1"), "Write-Output 1", kPlain);
  ScopedEnv path("PATH", "relative/bin::" + dir.file("bin") + ":/usr/bin:/bin");
  EXPECT_EQ(powershell_program_find(), dir.file("bin/pwsh"));

  ChildProgram request{dir.file("Job.PS1"), {"one", "two words"}, dir.path(), {}, {}};
  auto cmd = child_command_build(request);
  ASSERT_TRUE(cmd) << program_start_error_fmt(cmd.error());
  EXPECT_EQ(cmd->program, dir.file("bin/pwsh"));
  std::vector<std::string> want{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                dir.file("Job.PS1"), "one", "two words"};
  EXPECT_EQ(cmd->args, want);

  auto child = child_start_in_job(request);
  ASSERT_TRUE(child) << program_start_error_fmt(child.error());
  child->input.close();
  std::vector<std::string> got;
  while (auto m = child->lines.recv_for(std::chrono::seconds(20))) {
    if (auto* line = std::get_if<ChildMessage::Line>(&m->value))
      got.push_back(line->text);
    else
      break;
  }
  EXPECT_EQ(got, want);
}

TEST(StartPowerShell, WithoutPwshTheScriptIsRefused) {
  test::TempDir dir;
  make_file(dir.file("Run.ps1"), "Write-Output 1", kPlain);
  ScopedEnv path("PATH", dir.path());
  EXPECT_EQ(powershell_program_find(), "");
  auto cmd = child_command_build(ChildProgram{dir.file("Run.ps1"), {}, dir.path(), {}, {}});
  ASSERT_FALSE(cmd);
  EXPECT_EQ(program_start_error_fmt(cmd.error()),
            "could not start " + dir.file("Run.ps1") + ": PowerShell (pwsh) was not found");
}

TEST(StartUserEnvironment, IsThisProcessEnvironment) {
  ScopedEnv probe("TV_START_PROBE", "x=y");
  auto env = process_user_environment();
  ASSERT_TRUE(env);
  auto it = std::find(env->begin(), env->end(), EnvPair("TV_START_PROBE", "x=y"));
  EXPECT_NE(it, env->end());
}

}  // namespace
}  // namespace tv

#include "engine/permit/shell/protected.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/permit/shell/copy_into.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

struct ProtectedFiles : ::testing::Test {
  test::TempDir dir;
  std::string p = dir.file("proj");
  ShellProject context;
  void SetUp() override {
    fs::create_directories(p + "/.claude/hooks");
    context.project_folder = p;
  }
  bool edit(const std::string& path, const char* tool = "Edit") {
    return permit_request_protected_write(tool, Json{{"file_path", path}}, context);
  }
  bool bash(const std::string& command) { return shell_protected_write("Bash", command, context); }
};

TEST_F(ProtectedFiles, EditsOfTheControlFiles) {
  struct Case {
    std::string path;
    bool protected_file;
  } cases[] = {
      {p + "/.claude/settings.local.json", true},
      {p + "/.mcp.json", true},
      {p + "/.claude/hooks/pre.sh", true},
      {p + "/.git/worktrees/w1/HEAD", true},
      {p + "\\.claude\\settings.json", true},
      // Names compare exactly: .Claude is another folder, which Claude Code does not read.
      {p + "/.Claude/Settings.JSON", false},
      {p + "/.git/config", true},
      {p + "/.git/hooks/pre-commit", true},
      {p + "/.git/info/attributes", true},
      {p + "/.git/description", false},
      {p + "/src/.git/config", false},
      {".claude/settings.json", true},
      {p + "/.claude/agents/a.md", false},
      {p + "/sub/.mcp.json", false},
      {p + "/.claude/hooks", false},
      {"~/x/.mcp.json", false},
      {"$HOME/.mcp.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(edit(c.path), c.protected_file) << c.path;
  EXPECT_FALSE(permit_request_protected_write("Read", Json{{"file_path", p + "/.mcp.json"}}, context));
  EXPECT_FALSE(permit_request_protected_write("Edit", Json::array(), context));
  ShellProject none;
  EXPECT_FALSE(permit_request_protected_write("Edit", Json{{"file_path", "/x/.mcp.json"}}, none));
}

TEST_F(ProtectedFiles, ALinkIntoTheClaudeFolderIsFollowed) {
  fs::create_directory_symlink(p + "/.claude", dir.file("outside-link"));
  EXPECT_TRUE(protected_path_check(dir.file("outside-link/settings.json"), p));
  EXPECT_TRUE(protected_path_check(dir.file("outside-link/hooks/new/deeper.sh"), p));
  EXPECT_FALSE(protected_path_check(dir.file("outside-link/agents/a.md"), p));
  EXPECT_EQ(path_real_resolve(dir.file("outside-link/none/x")), fs::canonical(p).string() + "/.claude/none/x");
}

TEST_F(ProtectedFiles, ShellCommands) {
  struct Case {
    std::string command;
    bool protected_write;
  } cases[] = {
      {"rm -rf .claude", true},
      {"rm -r .claude/hooks", true},
      {"rm -r .git/worktrees", true},
      {"ls .claude", false},
      {"cat .claude/settings.json", false},
      {"git status # .mcp.json", false},
      {"sed -i s/a/b/ .claude/settings.json", true},
      {"cp x .claude", true},
      {"echo x > .claude/settings.json", true},
      {"echo x > $F # .mcp.json", true},
      {"cd .claude && ls", false},
      {"ls .claude-old x.claude my.claude.bak", false},
      {"python tool.py .claude;", true},
  };
  for (const auto& c : cases) EXPECT_EQ(bash(c.command), c.protected_write) << c.command;
  EXPECT_TRUE(shell_protected_write("PowerShell", "Set-Content .claude\\settings.json x", context));
  EXPECT_FALSE(permit_request_protected_write("Bash", Json::object(), context));
}

TEST_F(ProtectedFiles, CopiesMovesUnpackingAndPatchesIntoTheProject) {
  fs::create_directories(dir.file("template/.claude"));
  fs::create_directories(dir.file("mcp"));
  test::write_file(dir.file("mcp/.mcp.json"), "{}");
  test::write_file(p + "/fix.patch", "--- a/.claude/hooks/x\n+++ b/.claude/hooks/x\n");
  test::write_file(p + "/plain.patch", "--- a/src/x\n+++ b/src/x\n");
  const std::string t = dir.file("template");
  struct Case {
    std::string command;
    bool powershell;
    bool into;
  } cases[] = {
      {"cp -r " + t + "/* .", false, true},
      {"cp -r " + t + " .", false, false},
      {"cp " + t + "/* .", false, false},
      {"mv " + dir.file("mcp") + "/* .", false, true},
      {"cp -r -t . " + t + "/", false, true},
      {"cp -r -T " + t + "/ .", false, false},
      {"Copy-Item -Recurse " + t + "\\* .", true, true},
      {"robocopy " + t + " .", false, true},
      {"rsync -a " + t + "/ host:dir", false, false},
      {"rsync -a " + t + "/ " + p, false, true},
      {"tar -xzf a.tgz -C .claude", false, true},
      {"tar -xzf a.tgz", false, false},
      {"unzip a.zip -d .claude/skills", false, true},
      {"unzip -l a.zip -d .claude", false, false},
      {"Expand-Archive a.zip -DestinationPath .claude", true, true},
      {"7z x a.7z -o.claude", false, true},
      {"7z a a.7z .claude", false, false},
      {"git apply fix.patch", false, true},
      {"git apply --check fix.patch", false, false},
      {"git apply plain.patch", false, false},
      {"patch -p1 < fix.diff", false, false},
      {"patch -p1 < fix.patch", false, true},
      {"patch --dry-run -p1 < fix.patch", false, false},
      {"cd /tmp && cp -r " + t + "/* .", false, false},
      {"popd; cp -r " + t + "/* .", false, false},
      {"$d = '.'; Copy-Item -Recurse " + t + "\\* $d", true, true},
      {"Copy-Item -Recurse " + t + "\\* $unset", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_copy_into_protected(c.command, c.powershell, context), c.into) << c.command;
}

TEST_F(ProtectedFiles, InsideForTheGate) {
  EXPECT_TRUE(permit_path_inside(context, false, std::nullopt, false));
  EXPECT_FALSE(permit_path_inside(context, true, std::nullopt, false));
  EXPECT_TRUE(permit_path_inside(context, false, p + "/src/a.c", false));
  EXPECT_FALSE(permit_path_inside(context, true, p + "/src/a.c", false));
  EXPECT_FALSE(permit_path_inside(context, false, "/etc/passwd", false));
  EXPECT_TRUE(claude_folder_match("x/p/.claude", "x/p"));
  EXPECT_TRUE(claude_folder_match("x/p/.claude/a", "x/p"));
  EXPECT_FALSE(claude_folder_match("x/p/.claudex", "x/p"));
}

}  // namespace
}  // namespace tv

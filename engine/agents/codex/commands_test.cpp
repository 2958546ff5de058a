// Codex commands as command lines and shells, and file changes as the tool calls the
// permission checks judge.
#include "engine/agents/codex/commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tv {
namespace {

TEST(CodexCommands, CommandText) {
  EXPECT_EQ(codex_command_text(Json("ls -la")), "ls -la");
  EXPECT_EQ(codex_command_text(Json::array({"bash", "-lc", "rm -rf build"})), "bash -lc 'rm -rf build'");
  EXPECT_EQ(codex_command_text(Json::array({"echo", "it's"})), "echo 'it'\\''s'");
  EXPECT_EQ(codex_command_text(Json::array({"echo", 3})), "");
  EXPECT_EQ(codex_command_text(Json::array({"a", std::string("b\0c", 3)})), "");
  EXPECT_EQ(codex_command_text(Json(5)), "");
}

TEST(CodexCommands, Shapes) {
  struct Case {
    std::string line;
    std::string_view shell;
    std::string command;
  } cases[] = {
      {"", "CodexCommand", ""},
      {"bash -lc 'ls -la'", "Bash", "ls -la"},
      {"POWERSHELL.EXE -NoProfile -ExecutionPolicy Bypass -Command Get-Date", "PowerShell", "Get-Date"},
      {"/bin/zsh -c echo hi", "Bash", "echo hi"},
      {"bash script.sh", "PowerShell", "bash script.sh"},
      {"git status", "PowerShell", "git status"},
      {"bash -c 'unterminated", "PowerShell", "bash -c 'unterminated"},
      {"bash -c ''", "PowerShell", "bash -c ''"},
      {"C:\\Windows\\bash.exe -c x", "PowerShell", "C:\\Windows\\bash.exe -c x"},
      {"bash", "PowerShell", "bash"},
      {"sh -c \"echo \\\"a\\\"\"", "Bash", "echo \"a\""},
  };
  for (const auto& c : cases) {
    const CommandShape shape = codex_command_shape(c.line);
    EXPECT_EQ(shape.shell, c.shell) << c.line;
    EXPECT_EQ(shape.command, c.command) << c.line;
  }
}

TEST(CodexCommands, ChangePathsAndTools) {
  const Json changes = Json::parse(R"([
    {"path":"it's.txt","kind":{"type":"delete"}},
    {"path":"new.txt","kind":{"type":"add"},"diff":"hello"},
    {"path":"old.txt","kind":{"type":"update","move_path":"moved.txt"},"diff":"@@"},
    {"kind":{"type":"update"}},
    7])");
  EXPECT_EQ(codex_change_paths(changes), (std::vector<std::string>{"it's.txt", "new.txt", "old.txt"}));
  const auto tools = codex_file_changes_tools(changes);
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_EQ(tools[0].first, "PowerShell");
  EXPECT_EQ(json_dump(tools[0].second), R"({"command":"Remove-Item -LiteralPath 'it''s.txt'"})");
  EXPECT_EQ(json_dump(tools[1].second), R"({"file_path":"new.txt","content":"hello"})");
  EXPECT_EQ(tools[2].first, "Edit");
  EXPECT_EQ(json_dump(tools[2].second), R"({"file_path":"old.txt","old_string":"","new_string":"@@"})");
  EXPECT_EQ(tools[3].first, "Write");
  EXPECT_EQ(json_dump(tools[3].second), R"({"file_path":"moved.txt","content":"@@"})");
  EXPECT_EQ(json_dump(tools[4].second), R"({"file_path":"","old_string":"","new_string":null})");
  EXPECT_TRUE(codex_file_changes_tools(Json("x")).empty());
  EXPECT_TRUE(codex_change_paths(nullptr).empty());
}

TEST(CodexCommands, PlainSchema) {
  EXPECT_TRUE(codex_elicitation_schema_plain(Json::object()));
  EXPECT_TRUE(codex_elicitation_schema_plain(Json{{"type", "object"}, {"properties", Json::object()}, {"$schema", "x"}}));
  EXPECT_FALSE(codex_elicitation_schema_plain(Json{{"type", "object"}, {"oneOf", Json::array()}}));
  EXPECT_FALSE(codex_elicitation_schema_plain(Json{{"Type", "object"}}));
}

}  // namespace
}  // namespace tv

#include "engine/sessions/step_lines.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(StepLines, Details) {
  struct Case {
    std::string in, want;
  };
  const std::string c300(300, 'x');
  const std::string c301 = c300 + "y";
  const Case cases[] = {
      {"  npm test\r\n\r\n   --watch  \r\n", "npm test \u23CE --watch"},
      {c300, c300},
      {c301, std::string(299, 'x') + "\u2026"},
      {"\u00E9" + std::string(300, 'a'), "\u00E9" + std::string(298, 'a') + "\u2026"},
      {"", ""},
      {" \n\t\n", ""},
  };
  for (const auto& c : cases) {
    ToolStep s = step_lines_make(StepKind::command, "Bash", c.in);
    EXPECT_EQ(s.detail, c.want) << c.in;
    EXPECT_EQ(s.name, "Bash");
    EXPECT_EQ(s.added, 0);
    EXPECT_EQ(s.removed, 0);
  }
}

TEST(StepLines, ToolNameDisplay) {
  const std::pair<std::string, std::string> cases[] = {
      {"mcp__github__create_issue", "github: create_issue"},
      {"mcp__a__b__c", "a: b__c"},
      {"mcp__solo", "mcp__solo"},
      {"mcp__", "mcp__"},
      {"Read", "Read"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tool_name_display(in), want) << in;
}

struct StepWant {
  StepKind kind;
  std::string name, detail;
  int64_t added, removed;
};

void expect_steps(const std::vector<ToolStep>& got, const std::vector<StepWant>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].kind, want[i].kind) << what << " #" << i;
    EXPECT_EQ(got[i].name, want[i].name) << what << " #" << i;
    EXPECT_EQ(got[i].detail, want[i].detail) << what << " #" << i;
    EXPECT_EQ(got[i].added, want[i].added) << what << " #" << i;
    EXPECT_EQ(got[i].removed, want[i].removed) << what << " #" << i;
  }
}

TEST(StepLines, PatchSteps) {
  struct Case {
    std::string patch;
    std::vector<StepWant> want;
  };
  const Case cases[] = {
      {"*** Begin Patch\n*** Update File: src/a.rs\n@@\n-x\n+y\n+z\n*** End Patch\n",
       {{StepKind::edit, "apply_patch", "src/a.rs", 2, 1}}},
      {"*** Begin Patch\r\n*** Add File: b.txt\r\n+1\r\n+2\r\n+3\r\n*** Delete File: c.txt\r\n*** End Patch",
       {{StepKind::edit, "apply_patch", "b.txt", 3, 0}, {StepKind::edit, "apply_patch", "c.txt", 0, 0}}},
      {"just words\n+not counted\n", {{StepKind::edit, "apply_patch", "", 0, 0}}},
      {"", {{StepKind::edit, "apply_patch", "", 0, 0}}},
      {"*** Update File:   padded.txt  \n*** Move to: other.txt\n@@ ctx\n-a\n", {{StepKind::edit, "apply_patch", "padded.txt", 0, 1}}},
  };
  for (const auto& c : cases) expect_steps(patch_steps("apply_patch", c.patch), c.want, c.patch);
}

TEST(StepLines, ScriptSteps) {
  struct Case {
    std::string script;
    std::vector<StepWant> want;
  };
  const Case cases[] = {
      {"const r = await tools.exec_command({cmd: 'npm run build'})", {{StepKind::command, "exec_command", "npm run build", 0, 0}}},
      {"const r = await tools.exec_command ({cmd: 'npm run build'})", {}},
      {"await tools.exec_command({\"cmd\": \"npm run build\"})", {{StepKind::command, "exec_command", "npm run build", 0, 0}}},
      {"tools.exec_command({cmd: 'ls'}); tools.wait({})", {{StepKind::command, "exec_command", "ls", 0, 0}}},
      {"tools.exec_command({})", {{StepKind::command, "exec_command", "", 0, 0}}},
      // an argument belongs to its own call, not the next one
      {"tools.exec_command({}); tools.exec_command({cmd: 'b'})",
       {{StepKind::command, "exec_command", "", 0, 0}, {StepKind::command, "exec_command", "b", 0, 0}}},
      {"tools.mcp__files__read({title: 'Notes'})", {{StepKind::tool, "mcp__files__read", "Notes", 0, 0}}},
      {"tools.mcp__files__read({})", {{StepKind::tool, "mcp__files__read", "files: read", 0, 0}}},
      {"tools.view_image({path: \"/a.png\"}); tools.web_search({q: `rust`}); tools.web__run({q: 'x'})",
       {{StepKind::read, "view_image", "/a.png", 0, 0}, {StepKind::web, "web_search", "rust", 0, 0}, {StepKind::web, "web__run", "x", 0, 0}}},
      {"tools.update_plan({}); tools.list_agents(); tools.clock__curr_time(); tools.request_permissions({}); tools.write_stdin({}); tools.()", {}},
      {"tools.image_gen__imagegen({prompt: 'cat'}); tools.custom_thing({})",
       {{StepKind::tool, "image_gen__imagegen", "image", 0, 0}, {StepKind::tool, "custom_thing", "custom_thing", 0, 0}}},
      {"await tools.apply_patch( \"*** Begin Patch\\n*** Update File: src/a.rs\\n@@\\n-x\\n+y\\n+z\\n*** End Patch\")",
       {{StepKind::edit, "apply_patch", "src/a.rs", 2, 1}}},
      {"await tools.apply_patch({input: '*** Add File: n.txt\\n+a\\n'})", {{StepKind::edit, "apply_patch", "n.txt", 1, 0}}},
      {"await tools.apply_patch({})", {{StepKind::edit, "apply_patch", "", 0, 0}}},
      {"no calls at all", {}},
  };
  for (const auto& c : cases) expect_steps(script_tool_steps(c.script), c.want, c.script);
  // The older name reads the same steps.
  expect_steps(exec_script_steps("tools.exec_command({cmd: 'ls'})"), {{StepKind::command, "exec_command", "ls", 0, 0}}, "old name");
}

TEST(StepLines, StringLiterals) {
  struct Case {
    std::string script;
    size_t at;
    std::optional<std::string> value;
    size_t end;
  };
  const Case cases[] = {
      {"'a\\rb\\u0041'", 0, "abA", 12},
      {"x\"q\\\"z\\\\\"y", 1, "q\"z\\", 9},
      {"`a\\nb\\tc\\zd`", 0, "a\nb\tczd", 12},
      {"'\\u+041x'", 0, "Ax", 9},
      {"'\\u+41!'", 0, "", 8},
      {"'\\u-041'", 0, "", 8},
      {"'\\u+'", 0, std::nullopt, 0},
      {"'\\uD800x'", 0, "x", 9},
      {"'\\u4", 0, std::nullopt, 0},
      {"'open", 0, std::nullopt, 0},
      {"'ends\\", 0, std::nullopt, 0},
      {"abc", 0, std::nullopt, 0},
      {"'", 5, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto got = script_string_literal(c.script, c.at);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.script;
    if (!got) continue;
    EXPECT_EQ(got->first, *c.value) << c.script;
    EXPECT_EQ(got->second, c.end) << c.script;
  }
}

TEST(StepLines, CallArguments) {
  const std::string s = "tools.f({a: 'one', \"b\":  \"two\", c: 3}); tools.g({d: 'four'})";
  size_t start = s.find('(') + 1;
  EXPECT_EQ(script_call_argument(s, start, "a"), "one");
  EXPECT_EQ(script_call_argument(s, start, "b"), "two");
  EXPECT_EQ(script_call_argument(s, start, "c"), std::nullopt);
  EXPECT_EQ(script_call_argument(s, start, "d"), std::nullopt);
  EXPECT_EQ(script_call_argument(s, s.rfind('(') + 1, "d"), "four");
  EXPECT_EQ(script_call_argument(s, s.size() + 3, "a"), std::nullopt);
}

TEST(StepLines, ReplacementCounts) {
  struct Case {
    std::string old_text, new_text;
    int64_t added, removed;
  };
  const Case cases[] = {
      {"a\nb\nc", "a\nB\nc\nd", 2, 1},
      {"same\ntext\n", "same\ntext\n", 0, 0},
      {"", "x\n\ny\n", 3, 0},
      {"a\r\nb\r\n", "b\na\n", 0, 0},
      {"x\nx\n", "x\n", 0, 1},
  };
  for (const auto& c : cases) {
    auto [a, r] = replacement_line_counts(c.old_text, c.new_text);
    EXPECT_EQ(a, c.added) << c.old_text << " -> " << c.new_text;
    EXPECT_EQ(r, c.removed) << c.old_text << " -> " << c.new_text;
  }
}

}  // namespace
}  // namespace tv

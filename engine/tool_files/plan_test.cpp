#include "engine/tool_files/plan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/base/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

class ToolFilesSync : public ::testing::Test {
 protected:
  std::string proj() const { return dir.file("p"); }
  void SetUp() override { fs::create_directories(proj()); }
  ToolFilesPlan plan(std::optional<std::string> memory = std::nullopt, std::map<int64_t, std::string> sides = {},
                     std::map<int64_t, std::string> reasons = {}) {
    auto p = tool_files_sync(proj(), memory, sides, reasons);
    EXPECT_TRUE(p) << (p ? "" : p.error().display());
    return p ? *p : ToolFilesPlan{};
  }
  test::TempDir dir;
  test::ScopedEnv home{"HOME", dir.file("home").c_str()};
};

TEST_F(ToolFilesSync, States) {
  struct Case {
    std::optional<std::string> claude, agents;
    const char* state;
    bool changes;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "none", false},
      {"# Rules\nbe kind\n", std::nullopt, "claude_only", true},
      {std::nullopt, "# Rules\nbe kind\n", "agents_only", true},
      {"@AGENTS.md\n\nclaude only\n", "# Rules\n", "shared", false},
      {"See @./agents.md.\n", "# Rules\n", "shared", false},
      {"```\n@AGENTS.md\n```\n", "# Rules\n", "differ", true},
      {"See @docs/AGENTS.md\n", "# Rules\n", "differ", true},
      {"  same text\r\n", "same text\n\n", "same", true},
  };
  for (const auto& c : cases) {
    fs::remove(proj() + "/CLAUDE.md");
    fs::remove(proj() + "/AGENTS.md");
    if (c.claude) test::write_file(proj() + "/CLAUDE.md", *c.claude);
    if (c.agents) test::write_file(proj() + "/AGENTS.md", *c.agents);
    ToolFilesPlan p = plan();
    EXPECT_EQ(p.state, c.state) << c.claude.value_or("-") << " | " << c.agents.value_or("-");
    EXPECT_EQ(p.changes, c.changes) << c.state;
  }
  fs::remove(proj() + "/CLAUDE.md");
  fs::remove(proj() + "/AGENTS.md");
  ToolFilesPlan none = plan();
  EXPECT_EQ(none.hash, "absent:absent");
  EXPECT_FALSE(none.claude_after);
  EXPECT_FALSE(none.agents_after);
}

TEST_F(ToolFilesSync, ClaudeOnlyMovesToAgentsAndKeepsTheChosenPart) {
  test::write_file(proj() + "/CLAUDE.md", "\xEF\xBB\xBFIntro\r\n## Build\r\nmake\r\n## Claude\r\nuse /compact\r\n");
  ToolFilesPlan p = plan(std::nullopt, {{1, "shared"}, {2, "claude"}}, {{1, "the model's reason"}});
  ASSERT_EQ(p.parts.size(), 3u);
  EXPECT_EQ(p.parts[1].title, "Build");
  EXPECT_EQ(p.parts[1].side, "shared");  // the person's choice wins over the model's reason
  EXPECT_EQ(p.parts[1].why, "the model's reason");
  EXPECT_EQ(p.parts[2].side, "claude");
  EXPECT_EQ(*p.claude_after, "@AGENTS.md\r\n\r\n## Claude\r\nuse /compact\r\n");
  EXPECT_EQ(*p.agents_after, "Intro\r\n## Build\r\nmake\r\n");
  EXPECT_EQ(p.hash, sha256_hex(*p.claude_before) + ":absent");
  Json j = Json::parse(tool_files_plan_json(p));
  EXPECT_EQ(j["state"], "claude_only");
  EXPECT_EQ(j["claude_tokens"], (p.claude_after->size() + 3) / 4);
  EXPECT_EQ(j["parts"][0]["id"], 0);
  EXPECT_EQ(j["sorted_by"], nullptr);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "claude_path", "agents_path", "claude_in_dot", "claude_before", "agents_before",
                                            "claude_after", "agents_after", "parts", "notes", "imports_moved", "hash", "changes",
                                            "sorted_by", "sort_failed", "agents_bytes", "claude_bytes", "agents_tokens",
                                            "claude_tokens"}));
}

TEST_F(ToolFilesSync, ModelReasonKeepsAPartAndTwinsStayShared) {
  test::write_file(proj() + "/CLAUDE.md", "# Top\n## A\nshared\n## B\nmine @src/x.md\n");
  test::write_file(proj() + "/AGENTS.md", "## A\r\nshared  \r\n");
  ToolFilesPlan p = plan(std::nullopt, {{1, "claude"}}, {{2, "only for Claude"}});
  EXPECT_EQ(p.state, "differ");
  EXPECT_TRUE(p.parts[1].twin);
  EXPECT_EQ(p.parts[1].side, "shared");
  EXPECT_EQ(p.parts[2].side, "claude");
  EXPECT_TRUE(p.parts[3].twin);  // the part of AGENTS.md
  EXPECT_FALSE(p.parts[3].id);
  EXPECT_EQ(*p.claude_after, "@AGENTS.md\n\n## B\nmine @src/x.md\n");
  EXPECT_EQ(*p.agents_after, "## A\r\nshared\n\n# Top\n");
  EXPECT_EQ(p.imports_moved, 0);
  ToolFilesPlan all_shared = plan();
  EXPECT_EQ(all_shared.imports_moved, 1);
}

TEST_F(ToolFilesSync, DotClaudeFileMemoryNotesAndFailures) {
  fs::create_directories(proj() + "/.claude");
  test::write_file(proj() + "/.claude/CLAUDE.md", "rules\n");
  const std::string memory = dir.file("home/.claude/projects/-p");
  fs::create_directories(memory);
  test::write_file(memory + "/MEMORY.md", "- notes\n");
  ToolFilesPlan p = plan(memory);
  EXPECT_TRUE(p.claude_in_dot);
  EXPECT_EQ(*p.claude_after, "@../AGENTS.md\n");
  EXPECT_EQ(p.notes, "~/.claude/projects/-p");
  EXPECT_EQ(*p.agents_after,
            "rules\n\n## Notes Claude Code keeps about this project\n\nClaude Code keeps what it learned in earlier sessions of this project "
            "in `~/.claude/projects/-p` (begin with `MEMORY.md` there). Other tools do not load these notes by themselves: read them when "
            "you need what was learned before.\n");
  test::write_file(proj() + "/AGENTS.md", "see ~\\.claude\\projects\\-p for notes\n");
  EXPECT_FALSE(plan(memory).notes);
  test::write_file(proj() + "/AGENTS.md", std::string("bad \xFF\n"));
  auto failed = tool_files_sync(proj(), memory, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, FileProblem::Kind::not_text);
}

TEST(MarkdownParts, HeadingsAndFences) {
  EXPECT_EQ(markdown_heading_parse("## C# "), (std::pair<int, std::string>{2, "C"}));
  EXPECT_EQ(markdown_heading_parse("   ### x ##\n"), (std::pair<int, std::string>{3, "x"}));
  EXPECT_FALSE(markdown_heading_parse("    # code"));
  EXPECT_FALSE(markdown_heading_parse("#nospace"));
  EXPECT_FALSE(markdown_heading_parse("####### seven"));
  EXPECT_EQ(markdown_heading_parse("#"), (std::pair<int, std::string>{1, ""}));
  auto parts = markdown_parts_split("# T\na\n## U\n```\n## not\n```\n## V\n");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].first, "U");
  EXPECT_EQ(parts[1].second, "## U\n```\n## not\n```\n");
  auto level3 = markdown_parts_split("pre\n### a\n### b\n");
  ASSERT_EQ(level3.size(), 3u);
  EXPECT_EQ(level3[0].first, "");
  EXPECT_TRUE(markdown_parts_split("").empty());
  for (const char* yes : {"@AGENTS.md", "@./AGENTS.md", "@../AGENTS.md", "@..\\agents.md", "@AGENTS.md.", "@AGENTS.md);"})
    EXPECT_TRUE(agents_import_word(yes)) << yes;
  for (const char* no : {"@docs/AGENTS.md", "@/AGENTS.md", "AGENTS.md", "@.//AGENTS.md", "@AGENTS.mdx"}) EXPECT_FALSE(agents_import_word(no)) << no;
  EXPECT_EQ(text_paragraph_end("a \t \r\n\n", "\n"), "a \t\n\n");
  EXPECT_EQ(text_paragraph_end(" \n", "\n"), "");
}

}  // namespace
}  // namespace tv

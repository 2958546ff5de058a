#include "engine/sessions/claude_transcript.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tv {
namespace {

ParsedSessionLog read_lines(const std::vector<std::string>& lines, bool from_start = true) {
  ClaudeTranscriptRead r;
  r.from_start = from_start;
  for (const auto& l : lines) claude_transcript_line_read(r, l);
  return std::move(r.log);
}

TEST(ClaudeTranscript, UnreadableLinesAreCountedByWhatCanBeRead) {
  struct Case {
    std::string line;
    uint32_t bad;
    std::string kind;  // the unknown kind counted, when not bad
  };
  const Case cases[] = {
      {"{}", 0, ""},
      {"plain text", 1, ""},
      {R"({"type":"user"} trailing)", 1, ""},
      {R"({"type":"user","isMeta":null})", 0, "shape:user"},
      {R"({"message":5})", 0, "shape:?"},
      {R"({"type":"brand-new"})", 0, "brand-new"},
      {R"({"type":"user","type":"assistant"})", 1, ""},
      {R"({"type":"user","cwd":"/a","cwd":"/b"})", 0, "shape:user"},
      {R"({"message":{"content":"a","content":"b"},"type":"assistant"})", 0, "shape:assistant"},
      {R"({"cwd":1,"cwd":2})", 0, "shape:?"},
      {R"({"type":"user","cwd":"/a","cwd":"/b"} trailing)", 1, ""},
      {R"({"type":5,"cwd":"/a","cwd":"/b"})", 1, ""},
  };
  for (const auto& c : cases) {
    auto log = read_lines({c.line});
    EXPECT_EQ(log.bad_lines, c.bad) << c.line;
    if (c.bad == 0) {
      EXPECT_EQ(log.unknown_kinds[c.kind], 1u) << c.line;
    }
  }
}

TEST(ClaudeTranscript, PromptsInterruptsPicturesAndSidechains) {
  auto log = read_lines({
      R"({"type":"user","isSidechain":true,"sessionId":"s1","message":{"content":"side"}})",
      R"({"type":"user","timestamp":"t1","message":{"content":"first ask"}})",
      R"({"type":"assistant","message":{"model":"m1","stop_reason":"tool_use","content":[{"type":"tool_use","id":"p1","name":"ExitPlanMode","input":{"plan":"x"}}]}})",
      R"({"type":"user","message":{"content":[{"type":"image"}]}})",
      R"({"type":"user","message":{"content":"[Request interrupted by user for tool use]"}})",
  });
  EXPECT_EQ(log.native_id, "s1");
  ASSERT_EQ(log.messages.size(), 2u);
  EXPECT_EQ(log.messages[0].text, "first ask");
  EXPECT_EQ(log.messages[1].pictures, 1u);
  EXPECT_EQ(log.first_prompt, "first ask");
  EXPECT_TRUE(log.open_tools.empty());
  EXPECT_EQ(log.tail, TailKind::assistant_end);
  EXPECT_EQ(log.started_at, "t1");
}

TEST(ClaudeTranscript, TitlesKeepTheStrongestSource) {
  auto log = read_lines({
      R"({"type":"custom-title","customTitle":"Mine"})",
      R"({"type":"summary","summary":"Auto"})",
      R"({"type":"ai-title","aiTitle":"   "})",
  });
  EXPECT_EQ(log.title, "Mine");
  EXPECT_EQ(log.title_rank, 3);
}

TEST(ClaudeTranscript, TitleOffersByRank) {
  ParsedSessionLog log;
  session_title_offer(log, std::nullopt, 2);
  session_title_offer(log, "  \t ", 2);
  EXPECT_FALSE(log.title);
  EXPECT_EQ(log.title_rank, 0);
  session_title_offer(log, "  A  ", 1);
  EXPECT_EQ(log.title, "A");
  session_title_offer(log, "B", 1);
  session_title_offer(log, "C", 0);
  EXPECT_EQ(log.title, "B");
  EXPECT_EQ(log.title_rank, 1);
  session_title_offer(log, "D", 3);
  session_title_offer(log, "E", 2);
  EXPECT_EQ(log.title, "D");
  EXPECT_EQ(log.title_rank, 3);
}

TEST(ClaudeTranscript, ToolStepsByTool) {
  struct Case {
    std::string name;
    std::string input;
    size_t steps;
    std::string kind, detail;
    int64_t added, removed;
  };
  const Case cases[] = {
      {"Edit", R"({"file_path":"a","old_string":"x\ny","new_string":"x\nz\nw"})", 1, "edit", "a", 2, 1},
      {"Write", R"({"file_path":"b","content":"1\n2\n3\n"})", 1, "edit", "b", 3, 0},
      {"Task", R"({"description":"","prompt":"go find"})", 1, "task", "go find", 0, 0},
      {"mcp__files__read", "{}", 1, "tool", "files: read", 0, 0},
      {"TodoWrite", "{}", 0, "", "", 0, 0},
      {"Bash", R"({"command":"make\n  test"})", 1, "command", "make \u23CE test", 0, 0},
      {"PowerShell", R"({"command":"dir"})", 1, "command", "dir", 0, 0},
      {"MultiEdit", R"({"file_path":"m","edits":[{"old_string":"a","new_string":"b\nc"},{"old_string":"d\ne","new_string":""}]})",
       1, "edit", "m", 2, 3},
      {"MultiEdit", R"({"file_path":"m"})", 1, "edit", "m", 0, 0},
      {"Write", R"({"file_path":"e","content":""})", 1, "edit", "e", 0, 0},
      {"Write", R"({"file_path":"n","content":"1\n2"})", 1, "edit", "n", 2, 0},
      {"NotebookEdit", R"({"notebook_path":"nb.ipynb"})", 1, "edit", "nb.ipynb", 0, 0},
      {"Read", R"({"file_path":"r.txt"})", 1, "read", "r.txt", 0, 0},
      {"Read", R"({"file_path":5})", 1, "read", "", 0, 0},
      {"LS", R"({"path":"src"})", 1, "read", "src", 0, 0},
      {"Grep", R"({"pattern":"TODO"})", 1, "search", "TODO", 0, 0},
      {"Glob", R"({"pattern":"*.h"})", 1, "search", "*.h", 0, 0},
      {"WebFetch", R"({"url":"https://example.com"})", 1, "web", "https://example.com", 0, 0},
      {"WebSearch", R"({"query":"fmt"})", 1, "web", "fmt", 0, 0},
      {"Agent", R"({"description":"look","prompt":"p"})", 1, "task", "look", 0, 0},
      {"Skill", R"({"skill":"pdf"})", 1, "tool", "pdf", 0, 0},
      {"ExitPlanMode", "{}", 0, "", "", 0, 0},
      {"AskUserQuestion", "{}", 0, "", "", 0, 0},
      {"bash", R"({"command":"ls"})", 1, "tool", "bash", 0, 0},
  };
  for (const auto& c : cases) {
    auto steps = claude_tool_step(c.name, Json::parse(c.input));
    ASSERT_EQ(steps.size(), c.steps) << c.name;
    if (!c.steps) continue;
    EXPECT_EQ(step_kind_word(steps[0].kind), c.kind) << c.name;
    EXPECT_EQ(steps[0].detail, c.detail) << c.name;
    EXPECT_EQ(steps[0].added, c.added) << c.name;
    EXPECT_EQ(steps[0].removed, c.removed) << c.name;
  }
}

TEST(ClaudeTranscript, UsageLimitTextFromTheProgramEndsLimited) {
  auto log = read_lines({
      R"({"type":"assistant","message":{"model":"claude-x","content":"hi"}})",
      R"({"type":"assistant","message":{"model":"<synthetic>","stop_reason":"end_turn","content":"Claude AI usage limit reached|1700000000"}})",
  });
  EXPECT_EQ(log.tail, TailKind::limited);
  EXPECT_EQ(log.model, "claude-x");
}

TEST(ClaudeTranscript, CompactionNoteAndLaterRead) {
  auto log = read_lines({R"({"type":"system","subtype":"compact_boundary","timestamp":"t2","compactMetadata":{"trigger":"auto","preTokens":150000}})"},
                        false);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].role, "note");
  EXPECT_EQ(log.messages[0].text, R"({"kind":"compacted","trigger":"auto","pre":150000,"post":null})");
  EXPECT_FALSE(log.context_tokens);
  EXPECT_FALSE(log.started_at);
  EXPECT_EQ(log.last_activity, "t2");
}

// The note of a compaction line, and the context size it leaves, by what its metadata holds.
TEST(ClaudeTranscript, CompactionNotesByMetadata) {
  const struct {
    const char* line;
    size_t notes;
    const char* text;
    std::optional<uint64_t> context;
  } cases[] = {
      {R"({"type":"system","subtype":"compact_boundary","uuid":"u1","timestamp":"t1","compactMetadata":{"trigger":"auto","preTokens":150000}})",
       1, R"({"kind":"compacted","trigger":"auto","pre":150000,"post":null})", std::nullopt},
      {R"({"type":"system","subtype":"compact_boundary","uuid":"u1","timestamp":"t1","compactMetadata":{"trigger":"manual","preTokens":90000,"postTokens":12000}})",
       1, R"({"kind":"compacted","trigger":"manual","pre":90000,"post":12000})", 12000},
      // Copies keep their JSON type; a post of 0, a fraction or one past the signed range
      // sets no context size.
      {R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"trigger":{"by":"x"},"preTokens":"many","postTokens":0}})",
       1, R"({"kind":"compacted","trigger":{"by":"x"},"pre":"many","post":0})", std::nullopt},
      {R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"postTokens":12.5}})", 1,
       R"({"kind":"compacted","trigger":null,"pre":null,"post":12.5})", std::nullopt},
      {R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"postTokens":9223372036854775808}})", 1,
       R"({"kind":"compacted","trigger":null,"pre":null,"post":9223372036854775808})", std::nullopt},
      {R"({"type":"system","subtype":"compact_boundary","compactMetadata":[1,2]})", 1,
       R"({"kind":"compacted","trigger":null,"pre":null,"post":null})", std::nullopt},
      {R"({"type":"system","subtype":"compact_boundary"})", 1, R"({"kind":"compacted","trigger":null,"pre":null,"post":null})",
       std::nullopt},
      {R"({"type":"system","subtype":"Compact_boundary","compactMetadata":{"postTokens":5}})", 0, "", std::nullopt},
      {R"({"type":"system","subtype":"informational"})", 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    ParsedSessionLog log;
    claude_compact_note(log, Json::parse(c.line));
    ASSERT_EQ(log.messages.size(), c.notes) << c.line;
    EXPECT_EQ(log.context_tokens, c.context) << c.line;
    if (!c.notes) continue;
    EXPECT_EQ(log.messages[0].role, "note");
    EXPECT_EQ(log.messages[0].text, c.text) << c.line;
    EXPECT_EQ(log.messages[0].pictures, 0u);
  }
  // Uuid and time come from the line.
  auto log = read_lines({R"({"type":"system","subtype":"compact_boundary","uuid":"u9","timestamp":"t9"})"});
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].uuid, "u9");
  EXPECT_EQ(log.messages[0].ts, "t9");
}

}  // namespace
}  // namespace tv

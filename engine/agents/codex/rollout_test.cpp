#include "engine/agents/codex/rollout.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace tv {
namespace {

TEST(CodexRollout, SessionIdFromTheFileName) {
  EXPECT_EQ(codex_session_id_from_file("/x/rollout-2025-0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B.jsonl"),
            "0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B");
  EXPECT_FALSE(codex_session_id_from_file("/x/99a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl"));
  EXPECT_FALSE(codex_session_id_from_file("/x/rollout-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b-x.jsonl"));
}

TEST(CodexRollout, ContextBlocks) {
  EXPECT_EQ(codex_context_blocks("<user_instructions>be brief</user_instructions>\n## My request: do it"), "do it");
  EXPECT_EQ(codex_context_blocks("## My request: do it"), "## My request: do it");
  EXPECT_EQ(codex_context_blocks("<environment_context>no end"), "");
}

TEST(CodexRollout, OnePromptReportedThreeTimesIsOneMessage) {
  UserCursor mark;
  EXPECT_FALSE(codex_user_repeat_check(mark, "fix it", "", "event"));
  EXPECT_TRUE(codex_user_repeat_check(mark, "fix it", "msg_1", "response"));
  EXPECT_TRUE(codex_user_repeat_check(mark, "fix it", "1", "item"));
  EXPECT_EQ(mark.ids, std::vector<std::string>{"1"});
  EXPECT_EQ(mark.copies, (std::vector<std::string>{"event", "response", "item"}));
  // The same words sent again, reported by the same kind of line, are a new message.
  EXPECT_FALSE(codex_user_repeat_check(mark, "fix it", "", "event"));
}

TEST(CodexRollout, ShellCommandTexts) {
  EXPECT_EQ(codex_shell_command_text(Json::parse(R"(["bash","-lc","ls -la"])")), "ls -la");
  EXPECT_EQ(codex_shell_command_text(Json::parse(R"(["pwsh","-COMMAND","dir"])")), "dir");
  EXPECT_EQ(codex_shell_command_text(Json::parse(R"(["git","status"])")), "git status");
  auto steps = codex_tool_steps(Json::parse(R"({"type":"function_call","name":"shell","arguments":"not json"})"));
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].detail, "");
}

TEST(CodexRollout, CursorCarriesAcrossReadsAndAHalfLineWaits) {
  test::TempDir dir;
  const std::string path = dir.file("rollout-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl");
  const std::string event = R"({"type":"event_msg","payload":{"type":"user_message","message":"hello"}})";
  const std::string response =
      R"({"type":"response_item","payload":{"type":"message","role":"user","id":"msg_9","content":[{"type":"input_text","text":"hello"}]}})";
  std::ofstream(path) << event << "\n" << response.substr(0, 30);
  auto first = codex_session_log_read(path, 0, {}, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->messages.size(), 1u);
  EXPECT_EQ(first->offset, event.size() + 1);
  std::ofstream(path, std::ios::app) << response.substr(30) << "\n";
  auto second = codex_session_log_read(path, first->offset, first->open_tools, first->cursor);
  ASSERT_TRUE(second);
  // The response line repeats the prompt the event line already gave.
  EXPECT_TRUE(second->messages.empty());
  EXPECT_EQ(second->bad_lines, 0u);
  EXPECT_EQ(second->cursor.ids, std::vector<std::string>{"9"});
}

// Texts trimmed out of a line's members stay whole after the line is gone: the closing
// message of a turn, and the image tags that are dropped from a prompt.
TEST(CodexRollout, TrimmedMemberTextsOutliveTheirLine) {
  test::TempDir dir;
  const std::string path = dir.file("rollout-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl");
  const std::string closing = "Wrote the notes, ran the checks and left the branch ready for review.";
  Json content = Json::array({Json{{"type", "input_text"}, {"text", "  <image name=[Image #1] path=\"/tmp/shot.png\">  "}},
                              Json{{"type", "input_text"}, {"text", "  </image>  "}},
                              Json{{"type", "input_text"}, {"text", "Look at this picture please."}}});
  Json prompt{{"type", "response_item"}, {"payload", {{"type", "message"}, {"role", "user"}, {"content", content}}}};
  Json end{{"type", "event_msg"}, {"payload", {{"type", "task_complete"}, {"last_agent_message", "   " + closing + "   "}}}};
  std::ofstream(path) << prompt.dump() << "\n" << end.dump() << "\n";
  auto read = codex_session_log_read(path, 0, {}, {});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bad_lines, 0u);
  EXPECT_EQ(read->last_text, closing);
  ASSERT_EQ(read->messages.size(), 1u);
  EXPECT_EQ(read->messages[0].text, "Look at this picture please.");
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

TEST(CodexRollout, OriginOfASessionFromItsFacts) {
  const struct {
    const char* payload;
    const char* origin;
  } cases[] = {
      {R"({"parent_thread_id":"p1","originator":"ide"})", "codex_subagent"},
      {R"({"source":{"subagent":{"thread_spawn":{}}}})", "codex_subagent"},
      {R"({"thread_source":"guardian_review"})", "codex_subagent"},
      {R"({"thread_source":"subagent"})", "codex_subagent"},
      {R"({"originator":"ide","source":"cli"})", "ide"},
      {R"({"source":"cli"})", "cli"},
      {R"({"source":{"subagent":"x"}})", "none"},
      {R"({})", "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codex_session_origin(Json::parse(c.payload)).value_or("none"), c.origin) << c.payload;
}

TEST(CodexRollout, StoredCursorsThatDoNotReadAreEmpty) {
  for (const char* text : {"{}", "not json", "[1,2", "", "null"}) EXPECT_EQ(user_cursor_parse(text), UserCursor{}) << text;
  UserCursor full{"m", {"1"}, {"event"}};
  EXPECT_EQ(user_cursor_parse(user_cursor_to_text(full)), full);
  EXPECT_EQ(user_cursor_parse(R"(["m",["1"],["event"]])"), full);
}

}  // namespace
}  // namespace tv

#include "engine/sessions/codex_rollout.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>

#include "engine/base/files.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

TEST(CodexRollout, SessionIdFromTheFileName) {
  const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const struct {
    std::string path;
    const char* id;
  } cases[] = {
      {"/x/rollout-2025-0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B.jsonl", "0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B"},
      {"/x/rollout-2025-03-01T10-00-00-" + id + ".jsonl", "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
      {"/x/" + id + ".jsonl", "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
      {"/x/" + id, "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
      {"/x/a.b." + id + ".jsonl", "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
      {"/x/99a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl", ""},  // a stem of 35 characters
      {"/x/rollout-" + id + "-x.jsonl", ""},
      {"/x/rollout-" + id + ".jsonl.bak", ""},
      {"/x/rollout-0199a1b2-c3d4-7e5f-8a9b_0c1d2e3f4a5b.jsonl", ""},
      {"/x/rollout-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g.jsonl", ""},
      {"/x/", ""},
      {"", ""},
      // The last 36 bytes would start inside the two bytes of an é.
      {"/x/\xC3\xA9" + id.substr(1) + ".jsonl", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_session_id_from_file(c.path).value_or(""), c.id) << c.path;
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
  auto first = codex_file_parse(path, 0, {}, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->messages.size(), 1u);
  EXPECT_EQ(first->offset, event.size() + 1);
  std::ofstream(path, std::ios::app) << response.substr(30) << "\n";
  auto second = codex_file_parse(path, first->offset, first->open_tools, first->cursor);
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
  auto read = codex_file_parse(path, 0, {}, {});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bad_lines, 0u);
  EXPECT_EQ(read->last_text, closing);
  ASSERT_EQ(read->messages.size(), 1u);
  EXPECT_EQ(read->messages[0].text, "Look at this picture please.");
}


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


// One tool call payload and the steps it gives, rule by rule.
TEST(CodexRollout, ToolCallsAsSteps) {
  struct Want {
    const char* kind;
    const char* name;
    const char* detail;
    int64_t added = 0, removed = 0;
  };
  const struct {
    const char* payload;
    std::vector<Want> steps;
  } cases[] = {
      {R"({"type":"web_search_call","action":{"type":"search","query":"codex rollout"}})", {{"web", "web_search", "codex rollout"}}},
      {R"({"type":"web_search_call"})", {{"web", "web_search", ""}}},
      {R"({"type":"custom_tool_call","name":"exec","input":"const r = tools.exec_command({cmd:'ls'});\ntools.mcp__files__read({});"})",
       {{"command", "exec_command", "ls"}, {"tool", "mcp__files__read", "files: read"}}},
      {R"({"type":"custom_tool_call","name":"exec","input":"1 + 1"})", {}},
      {R"({"type":"custom_tool_call","name":"apply_patch","input":"*** Begin Patch\n*** Update File: a.txt\n@@\n-old\n+new\n+more\n*** Add File: b.txt\n+b\n*** End Patch"})",
       {{"edit", "apply_patch", "a.txt", 2, 1}, {"edit", "apply_patch", "b.txt", 1, 0}}},
      {R"({"type":"local_shell_call","action":{"type":"exec","command":["bash","-lc","make test"]}})", {{"command", "shell", "make test"}}},
      {R"({"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"ls -la\"]}"})", {{"command", "shell", "ls -la"}}},
      {R"({"type":"function_call","name":"shell","arguments":"{\"command\":[\"pwsh\",\"-CoMmAnD\",\"Get-ChildItem\"]}"})",
       {{"command", "shell", "Get-ChildItem"}}},
      {R"({"type":"function_call","name":"shell","arguments":"{\"command\":[\"git\",\"status\"]}"})", {{"command", "shell", "git status"}}},
      {R"({"type":"function_call","name":"shell","arguments":"{\"command\":[\"a\",7,\"-lc\",\"b\"]}"})", {{"command", "shell", "b"}}},
      {R"({"type":"function_call","name":"shell","arguments":"{not json"})", {{"command", "shell", ""}}},
      {R"({"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\"cargo build\",\"command\":[\"x\"]}"})",
       {{"command", "exec_command", "cargo build"}}},
      {R"({"type":"function_call","name":"shell_command","arguments":"{\"command\":\"echo hi\"}"})", {{"command", "shell_command", "echo hi"}}},
      {R"({"type":"custom_tool_call","name":"shell_command"})", {{"command", "shell_command", ""}}},
      {R"({"type":"function_call","name":"view_image","arguments":"{\"path\":\"shot.png\"}"})", {{"read", "view_image", "shot.png"}}},
      {R"({"type":"function_call","name":"apply_patch","arguments":"{\"input\":\"*** Add File: in.txt\\n+x\",\"patch\":\"*** Add File: patch.txt\"}"})",
       {{"edit", "apply_patch", "in.txt", 1, 0}}},
      {R"({"type":"function_call","name":"apply_patch","arguments":"{\"patch\":\"*** Delete File: gone.txt\"}"})",
       {{"edit", "apply_patch", "gone.txt"}}},
      {R"({"type":"function_call","name":"apply_patch","arguments":"{}"})", {{"edit", "apply_patch", ""}}},
      {R"({"type":"function_call","name":"now","namespace":"clock"})", {}},
      {R"({"type":"function_call","name":"spawn_agent","namespace":"collaboration","arguments":"{\"task_name\":\"review\"}"})",
       {{"task", "spawn_agent", "review"}}},
      {R"({"type":"function_call","name":"send_message","namespace":"collaboration"})", {}},
      {R"({"type":"function_call","name":"run","namespace":"mcp__node_repl","arguments":"{\"title\":\"Count rows\"}"})",
       {{"tool", "run", "Count rows"}}},
      {R"({"type":"function_call","name":"run","namespace":"mcp__cua_repl"})", {{"tool", "run", "mcp__cua_repl"}}},
      {R"({"type":"function_call","name":""})", {}},
      {R"({"type":"function_call","name":"wait"})", {}},
      {R"({"type":"function_call","name":"update_plan"})", {}},
      {R"({"type":"function_call","name":"write_stdin"})", {}},
      {R"({"type":"function_call","name":"request_user_input"})", {}},
      {R"({"type":"function_call","name":"request_user_input_async"})", {}},
      {R"({"type":"function_call","name":"mcp__files__read"})", {{"tool", "mcp__files__read", "files: read"}}},
      {R"({"type":"function_call","name":"Shell"})", {{"tool", "Shell", "Shell"}}},
  };
  for (const auto& c : cases) {
    auto steps = codex_tool_steps(Json::parse(c.payload));
    ASSERT_EQ(steps.size(), c.steps.size()) << c.payload;
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(step_kind_word(steps[i].kind), c.steps[i].kind) << c.payload;
      EXPECT_EQ(steps[i].name, c.steps[i].name) << c.payload;
      EXPECT_EQ(steps[i].detail, c.steps[i].detail) << c.payload;
      EXPECT_EQ(steps[i].added, c.steps[i].added) << c.payload;
      EXPECT_EQ(steps[i].removed, c.steps[i].removed) << c.payload;
    }
  }
}

TEST(CodexRollout, PicturesOfAToolOutput) {
  const std::string png = "data:image/png;base64,AAAA";
  Json output = Json::array({Json{{"type", "input_text"}, {"text", "here"}},
                             Json{{"type", "input_image"}, {"image_url", "https://example.com/a.png"}},
                             Json{{"type", "input_image"}, {"image_url", png}},
                             Json{{"type", "input_image"}, {"image_url", "data:text/plain,x"}},
                             Json{{"type", "image"}, {"image_url", png}},
                             Json{{"type", "input_image"}, {"image_url", png}}});
  auto steps = codex_output_images(Json{{"type", "function_call_output"}, {"output", output}}, 52817);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(step_kind_word(steps[0].kind), "image");
  EXPECT_EQ(steps[0].name, "image");
  EXPECT_EQ(steps[0].detail, "52817:0");
  EXPECT_EQ(steps[1].detail, "52817:1");
  EXPECT_TRUE(codex_output_images(Json{{"output", "text"}}, 1).empty());
}


std::string rollout_testdata(const std::string& name) { return std::string(TV_SOURCE_DIR) + "/engine/sessions/testdata/codex/" + name; }

std::string rollout_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string rollout_messages_text(const ParsedSessionLog& log) {
  std::string out;
  for (const auto& m : log.messages)
    out += m.role + "|" + m.text + "|" + std::to_string(m.pictures) + "|" + m.ts.value_or("-") + "\n";
  return out;
}

std::string rollout_steps_text(const ParsedSessionLog& log) {
  std::string out;
  for (const auto& s : log.steps)
    out += std::string(step_kind_word(s.kind)) + "|" + s.name + "|" + s.detail + "|" + s.call_id + "|+" +
           std::to_string(s.added) + "-" + std::to_string(s.removed) + "|" + std::to_string(s.after_seq) + "\n";
  return out;
}

std::string rollout_open_text(const OpenTools& open) {
  std::string out;
  for (const auto& [key, tool] : open) out += key + "=" + tool.name + (tool.question ? " with input" : "") + "\n";
  return out;
}

// Rarer lines written by hand: a byte order mark, blank and broken lines, a repeated meta
// line, approvals, questions, every kind of tool call, a picture in a tool output, tokens,
// unknown kinds, a picture-only message, a handed-in history and a half-written last line.
TEST(CodexRolloutFile, RarerLinesWrittenByHand) {
  test::TempDir dir;
  const std::string name = "rollout-2025-03-01T10-00-00-0199c0de-0000-7000-8000-0000000000aa.jsonl";
  const std::string path = dir.file(name);
  std::filesystem::copy_file(rollout_testdata(name), path);
  const std::string text = rollout_file_text(path);
  const std::string last =
      R"({"timestamp":"2025-03-01T10:01:07.000Z","type":"event_msg","payload":{"type":"user_message","message":"Stop waiting."}})";
  const size_t half_at = text.rfind('\n') + 1;
  ASSERT_TRUE(last.starts_with(text.substr(half_at)));
  const size_t picture_line = text.rfind('\n', text.find("data:image/png;base64,iVBOR")) + 1;

  auto log = codex_file_parse(path, 0, {}, {});
  ASSERT_TRUE(log) << log.error().display();
  EXPECT_EQ(log->native_id, "0199c0de-0000-7000-8000-0000000000aa");
  EXPECT_EQ(log->offset, half_at);
  EXPECT_EQ(log->bad_lines, 1u);
  EXPECT_EQ(log->cwd, "/home/user/project");
  EXPECT_EQ(log->entrypoint, "codex_cli_rs");
  EXPECT_EQ(log->started_at, "2025-03-01T09:59:59.000Z");
  EXPECT_EQ(log->last_activity, "2025-03-01T10:01:06.000Z");
  EXPECT_EQ(log->model, "");
  EXPECT_EQ(log->effort, "high");
  EXPECT_EQ(log->context_tokens, 1234u);
  EXPECT_EQ(log->first_prompt, "Fix the failing test.");
  EXPECT_EQ(log->last_prompt, "Fix the failing test.");
  EXPECT_EQ(log->last_text, "Two lines changed.");
  EXPECT_EQ(log->tail, TailKind::assistant_busy);
  // The prompt reported three times is one message; the context block none.
  EXPECT_EQ(rollout_messages_text(*log),
            "user|Fix the failing test.|0|2025-03-01T10:00:06.000Z\n"
            "assistant|Fixed it.|0|2025-03-01T10:00:20.000Z\n"
            "user||2|2025-03-01T10:01:01.000Z\n"
            "user|The following is the Codex agent history of an earlier session.|0|2025-03-01T10:01:02.000Z\n"
            "assistant|Looking at the picture.|0|2025-03-01T10:01:03.000Z\n"
            "assistant|Two lines changed.|0|2025-03-01T10:01:04.000Z\n");
  EXPECT_EQ(rollout_steps_text(*log),
            "command|shell|make test|call_A|+0-0|1\n"
            "web|web_search|gtest table||+0-0|1\n"
            "command|shell|Get-Date|call_L|+0-0|1\n"
            "edit|apply_patch|src/a.cpp|call_P|+2-1|1\n"
            "read|view_image|shot.png|call_V|+0-0|1\n"
            "image|image|" + std::to_string(picture_line) + ":0||+0-0|1\n"
            "command|exec_command|sleep 100|call_Z|+0-0|6\n");
  ASSERT_EQ(log->file_writes.size(), 1u);
  EXPECT_EQ(log->file_writes[0].path, "src/a.cpp");
  EXPECT_EQ(log->file_writes[0].tool, "apply_patch");
  EXPECT_EQ(log->file_writes[0].tool_use_id, "call_P");
  EXPECT_EQ(rollout_open_text(log->open_tools), "ask:q1=AskUserQuestion with input\ncall_Z=exec_command\n");
  EXPECT_EQ(log->unknown_kinds, (std::map<std::string, uint32_t>{{"brand_new", 1}, {"event_msg/mystery_event", 2}}));
  EXPECT_EQ(log->cursor, UserCursor{});

  // Once the last line is complete the next read takes it whole: a prompt that answers the
  // open question.
  std::ofstream(path, std::ios::app | std::ios::binary) << last.substr(text.size() - half_at) << "\n";
  auto next = codex_file_parse(path, log->offset, log->open_tools, log->cursor);
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->offset, text.size() + last.size() - (text.size() - half_at) + 1);
  EXPECT_EQ(rollout_messages_text(*next), "user|Stop waiting.|0|2025-03-01T10:01:07.000Z\n");
  EXPECT_EQ(next->bad_lines, 0u);
  EXPECT_EQ(next->tail, TailKind::user_prompt);
  EXPECT_EQ(next->first_prompt, "Stop waiting.");
  EXPECT_FALSE(next->started_at);
  EXPECT_EQ(rollout_open_text(next->open_tools), "call_Z=exec_command\n");
  EXPECT_EQ(next->cursor.copies, std::vector<std::string>{"event"});
  EXPECT_TRUE(next->cursor.ids.empty());
  EXPECT_EQ(next->cursor.mark.size(), 64u);

  // A read that starts after the first line applies every meta line it meets.
  auto later = codex_file_parse(path, text.find('\n') + 1, {}, {});
  ASSERT_TRUE(later) << later.error().display();
  EXPECT_EQ(later->cwd, "/elsewhere");
  EXPECT_EQ(later->entrypoint, "other");
  EXPECT_FALSE(later->started_at);

  // A start beyond the end (the file was replaced by a shorter one) reads it all again.
  auto again = codex_file_parse(path, 1u << 30, {}, {});
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->messages.size(), 7u);
  EXPECT_EQ(again->started_at, "2025-03-01T09:59:59.000Z");
}


ParsedSessionLog rollout_lines_read(const std::vector<std::string>& lines, UserCursor cursor = {}) {
  test::TempDir dir;
  const std::string path = dir.file("rollout-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl");
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& l : lines) out << l << "\n";
  }
  auto log = codex_file_parse(path, 0, {}, std::move(cursor));
  EXPECT_TRUE(log) << log.error().display();
  return log ? std::move(*log) : ParsedSessionLog{};
}

std::string rollout_event_user(const std::string& text, const std::string& ts = "2025-03-01T10:20:30.123Z",
                               const std::string& images = "[]") {
  return R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"user_message","message":)" + Json(text).dump() +
         R"(,"images":)" + images + "}}";
}

// What each reported user message becomes: whether it is new, whose words it holds, and
// whether it starts a turn.
TEST(CodexRolloutFile, UserMessagesByWhatTheyHold) {
  const std::string beat =
      "<heartbeat><automation_id>a1</automation_id><instructions>Check the build</instructions></heartbeat>";
  const std::string long_prompt(5000, 'w');
  const struct {
    std::vector<std::string> lines;
    std::string messages;  // role|text|pictures per message
    const char* first_prompt;
    std::optional<TailKind> tail;
  } cases[] = {
      // The same words sent twice in one turn, both reported by the event line: two messages.
      {{rollout_event_user("again"), rollout_event_user("again")}, "user|again|0\nuser|again|0\n", "again", TailKind::user_prompt},
      // The same words once by event, once by response with an id: one message.
      {{rollout_event_user("once"),
        R"({"type":"response_item","payload":{"type":"message","role":"user","id":"msg_7","content":[{"type":"input_text","text":"once"}]}})"},
       "user|once|0\n", "once", TailKind::user_prompt},
      // Codex's own blocks go; the words after "## My request:" remain.
      {{rollout_event_user("<user_instructions>be brief</user_instructions>\n## My request: do W")}, "user|do W|0\n", "do W",
       TailKind::user_prompt},
      // Only blocks: nothing. An opener without its closer: nothing.
      {{rollout_event_user("<environment_context><cwd>/p</cwd></environment_context>  \n")}, "", "-", std::nullopt},
      {{rollout_event_user("# AGENTS.md instructions for /p\nno closer")}, "", "-", std::nullopt},
      // An automation's prompt is shown, but starts no turn of the person's, also behind a block.
      {{rollout_event_user(beat)}, "user|" + beat + "|0\n", "-", std::nullopt},
      {{rollout_event_user("<environment_context>x</environment_context>\n" + beat)}, "user|" + beat + "|0\n", "-",
       std::nullopt},
      // Pictures without words.
      {{rollout_event_user("", "2025-03-01T10:20:30.123Z", R"(["data:image/png;base64,AA","data:image/png;base64,BB"])")},
       "user||2\n", "-", TailKind::user_prompt},
      // A long prompt is whole as a message and cut after 4000 characters as the prompt.
      {{rollout_event_user(long_prompt)}, "", "", TailKind::user_prompt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto log = rollout_lines_read(c.lines);
    std::string got;
    for (const auto& m : log.messages) got += m.role + "|" + m.text + "|" + std::to_string(m.pictures) + "\n";
    if (std::string(c.first_prompt).empty()) {
      ASSERT_EQ(log.messages.size(), 1u) << i;
      EXPECT_EQ(log.messages[0].text, long_prompt);
      // The shared cut marks what it left out with an ellipsis.
      EXPECT_EQ(log.first_prompt, std::string(4000, 'w') + "\u2026");
      EXPECT_EQ(log.last_prompt, std::string(4000, 'w') + "\u2026");
    } else {
      EXPECT_EQ(got, c.messages) << i;
      EXPECT_EQ(log.first_prompt.value_or("-"), c.first_prompt) << i;
    }
    EXPECT_EQ(log.tail, c.tail) << i;
  }
}

TEST(CodexRolloutFile, TheMarkOfWhatWasRecorded) {
  // Only blocks: the mark carried in stays as it was.
  const UserCursor carried{std::string(64, 'a'), {"3"}, {"event"}};
  EXPECT_EQ(rollout_lines_read({rollout_event_user("<environment_context>x</environment_context>")}, carried).cursor,
            carried);
  // A picture-only message is marked by its count and the time to the second.
  auto pictures =
      rollout_lines_read({rollout_event_user("", "2025-03-01T10:20:30.123Z", R"(["data:image/png;base64,AA","x"])")});
  EXPECT_EQ(pictures.cursor.mark, sha256_hex(std::string("\0", 1) + "2 2025-03-01T10:20:30"));
  // Paths, when the message names them, make the mark instead.
  auto paths = rollout_lines_read(
      {R"({"type":"event_msg","payload":{"type":"user_message","message":"","local_images":["/p/a.png","/p/b.png",5]}})"});
  ASSERT_EQ(paths.messages.size(), 1u);
  EXPECT_EQ(paths.messages[0].pictures, 2u);
  EXPECT_EQ(paths.cursor.mark, sha256_hex(std::string("\0", 1) + "/p/a.png\n/p/b.png"));
  // A message carried over from the previous read is known again at the start of this one.
  auto first = rollout_lines_read({rollout_event_user("carry me")});
  auto second = rollout_lines_read(
      {R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage","id":"4","content":[{"type":"text","text":"carry me"}]}}})"},
      first.cursor);
  EXPECT_TRUE(second.messages.empty());
  EXPECT_EQ(second.cursor.copies, (std::vector<std::string>{"event", "item"}));
  EXPECT_EQ(second.cursor.ids, std::vector<std::string>{"4"});
}


// A rollout recorded from the real Codex (see testdata/README.md): two turns, a picture with
// the first prompt, commands and patches. Read in three parts, split after the second
// prompt's last report and after the patch call that follows it, so that what one read
// hands the next (the mark, the open call) is seen.
TEST(CodexRolloutFile, RecordedByCodex) {
  const std::string path = rollout_testdata("rollout-2026-12-17T12-51-45-01a2840e-ff72-7c60-ac88-4d50f4405322.jsonl");
  const std::string text = rollout_file_text(path);
  auto line_end = [&](const std::string& needle) { return text.find('\n', text.find(needle)) + 1; };
  const size_t after_prompt = line_end(R"("type":"UserMessage","id":"01a2840f-03ce)");
  const size_t after_call = line_end(R"("call_id":"call_4","name":"apply_patch")");

  auto first = codex_file_parse(path, 0, {}, {});
  ASSERT_TRUE(first) << first.error().display();
  // A read of the whole file, for what depends on no split.
  EXPECT_EQ(first->offset, text.size());
  EXPECT_EQ(first->native_id, "01a2840e-ff72-7c60-ac88-4d50f4405322");
  EXPECT_EQ(first->cwd, "/home/user/project");
  EXPECT_EQ(first->entrypoint, "codex_exec");
  EXPECT_EQ(first->model, "gpt-5.5");
  EXPECT_FALSE(first->effort);
  EXPECT_EQ(first->started_at, "2026-12-17T12:51:45.141Z");
  EXPECT_EQ(first->last_activity, "2026-12-17T12:51:46.500Z");
  EXPECT_EQ(first->context_tokens, 10u);
  EXPECT_EQ(first->bad_lines, 0u);
  EXPECT_TRUE(first->unknown_kinds.empty());
  EXPECT_EQ(first->first_prompt, "Write the notes file.");
  EXPECT_EQ(first->last_prompt, "Change the second line to three.");
  EXPECT_EQ(first->last_text, "Changed the second line.");
  EXPECT_EQ(first->tail, TailKind::assistant_end);
  EXPECT_TRUE(first->open_tools.empty());
  EXPECT_EQ(first->cursor, UserCursor{});
  // Each prompt, reported by a response line and a user item, is one message; the
  // picture sent with the first counts once.
  EXPECT_EQ(rollout_messages_text(*first),
            "user|Write the notes file.|1|2026-12-17T12:51:45.266Z\n"
            "assistant|Wrote the notes.|0|2026-12-17T12:51:45.538Z\n"
            "user|Change the second line to three.|0|2026-12-17T12:51:46.254Z\n"
            "assistant|Changed the second line.|0|2026-12-17T12:51:46.491Z\n");
  EXPECT_EQ(rollout_steps_text(*first),
            "command|exec_command|printf 'hi\\n' > hello.txt|call_1|+0-0|1\n"
            "edit|apply_patch|notes.txt|call_2|+2-0|1\n"
            "edit|apply_patch|notes.txt|call_4|+1-1|3\n"
            "command|exec_command|ls|call_5|+0-0|3\n");
  ASSERT_EQ(first->file_writes.size(), 2u);
  EXPECT_EQ(first->file_writes[1].path, "notes.txt");
  EXPECT_EQ(first->file_writes[1].tool_use_id, "call_4");

  // Split: the second prompt ends the first part; its mark holds both reports.
  test::TempDir dir;
  const std::string copy = dir.file(std::filesystem::path(path).filename().string());
  std::ofstream(copy, std::ios::binary) << text.substr(0, after_prompt);
  auto a = codex_file_parse(copy, 0, {}, {});
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->offset, after_prompt);
  EXPECT_EQ(a->tail, TailKind::user_prompt);
  EXPECT_EQ(a->cursor.mark, sha256_hex(std::string("Change the second line to three.")));
  EXPECT_EQ(a->cursor.ids, (std::vector<std::string>{"01a2840f-03ce-7092-a8cb-7a743318a693", "01a2840f-03ce-7092-a8cb-7a62622b2ea3"}));
  EXPECT_EQ(a->cursor.copies, (std::vector<std::string>{"response", "item"}));

  std::ofstream(copy, std::ios::binary | std::ios::app) << text.substr(after_prompt, after_call - after_prompt);
  auto b = codex_file_parse(copy, a->offset, a->open_tools, a->cursor);
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_TRUE(b->messages.empty());
  EXPECT_EQ(rollout_open_text(b->open_tools), "call_4=apply_patch\n");
  EXPECT_EQ(b->tail, TailKind::assistant_busy);
  EXPECT_EQ(b->cursor, UserCursor{});
  EXPECT_EQ(rollout_steps_text(*b), "edit|apply_patch|notes.txt|call_4|+1-1|0\n");

  std::ofstream(copy, std::ios::binary | std::ios::app) << text.substr(after_call);
  auto c = codex_file_parse(copy, b->offset, b->open_tools, b->cursor);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->offset, text.size());
  EXPECT_TRUE(c->open_tools.empty());
  EXPECT_EQ(rollout_messages_text(*c), "assistant|Changed the second line.|0|2026-12-17T12:51:46.491Z\n");
  EXPECT_EQ(rollout_steps_text(*c), "command|exec_command|ls|call_5|+0-0|0\n");
  EXPECT_FALSE(c->started_at);
}


TEST(CodexRolloutFile, TokenCountsOfTheLastCall) {
  const struct {
    const char* info;
    std::optional<int64_t> tokens, window;
  } cases[] = {
      {R"({"last_token_usage":{"input_tokens":1200},"model_context_window":272000})", 1200, 272000},
      {R"({"last_token_usage":{"input_tokens":1200},"model_context_window":0})", 1200, std::nullopt},
      {R"({"last_token_usage":{"input_tokens":1200},"model_context_window":2.5})", 1200, std::nullopt},
      {R"({"last_token_usage":{"input_tokens":0},"model_context_window":272000})", std::nullopt, std::nullopt},
      {R"({"last_token_usage":{"input_tokens":-3}})", std::nullopt, std::nullopt},
      {R"({"last_token_usage":{"input_tokens":12.5}})", std::nullopt, std::nullopt},
      {R"({"last_token_usage":{"input_tokens":9223372036854775808}})", std::nullopt, std::nullopt},
      {R"({"last_token_usage":{"input_tokens":"12"}})", std::nullopt, std::nullopt},
      {R"({"total_token_usage":{"input_tokens":12}})", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = codex_token_info(Json{{"type", "token_count"}, {"info", Json::parse(c.info)}});
    EXPECT_EQ(got ? std::optional<int64_t>(got->first) : std::nullopt, c.tokens) << c.info;
    EXPECT_EQ(got ? got->second : std::nullopt, c.window) << c.info;
  }
}

// The agent's last words of a turn; an automation's decision block gives its message, else
// its decision.
TEST(CodexRolloutFile, LastTextOfATurn) {
  auto ended = [](const std::string& said) {
    return rollout_lines_read(
               {Json{{"type", "event_msg"}, {"payload", {{"type", "task_complete"}, {"last_agent_message", said}}}}.dump()})
        .last_text.value_or("-");
  };
  EXPECT_EQ(ended("  All done.  "), "All done.");
  EXPECT_EQ(ended("   "), "-");
  EXPECT_EQ(ended("<heartbeat><automation_id>a1</automation_id><decision>DONT_NOTIFY</decision></heartbeat>"), "DONT_NOTIFY");
  EXPECT_EQ(ended("<heartbeat><automation_id>a1</automation_id><decision>NOTIFY</decision><message>Build is red</message></heartbeat>"),
            "Build is red");
  EXPECT_EQ(ended(std::string(4100, 'x')), std::string(4000, 'x') + "\u2026");
}

}  // namespace
}  // namespace tv

#include "engine/asks/claude.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "tests/support/scoped_env.h"
#include "tests/support/script_agent.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using test::ScriptAgent;

const char* kResultLine =
    R"({"type":"result","subtype":"success","is_error":false,"result":"  The answer.  ","total_cost_usd":0.25,)"
    R"("usage":{"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":3,"cache_read_input_tokens":2},)"
    R"("modelUsage":{"claude-haiku":{"outputTokens":1},"claude-sonnet":{"outputTokens":7}}})";

class ClaudeAsk : public ::testing::Test {
 protected:
  ClaudeAsk() : agent_(dir_.path(), "claude") { agent_.input(ScriptAgent::Input::line); }

  AskWay way(std::optional<std::string> account = std::nullopt) const {
    return AskWay{AgentProgram::claude, agent_.program(), "sonnet", dir_.file("asks/read"), std::move(account)};
  }
  AskRequest request() const {
    AskRequest r;
    r.system = "Be brief.";
    r.question = "What is 2+2?";
    r.time_limit = 20s;
    return r;
  }

  test::TempDir dir_;
  ScriptAgent agent_;
};

TEST_F(ClaudeAsk, ArgumentsEnvironmentAndQuestionLine) {
  test::ScopedEnv config("CLAUDE_CONFIG_DIR", "/somewhere/else");
  test::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-secret");
  test::ScopedEnv codex_key("OPENAI_API_KEY", "sk-openai");
  agent_.out({R"({"type":"system","subtype":"init","apiKeySource":"none"})", kResultLine});
  AskStop stop;
  AskRequest r = request();
  r.preamble = "Unattended. ";
  auto result = agent_ask_claude(way(), r, stop);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->text, "The answer.");
  EXPECT_EQ(result->model, "claude-sonnet");
  EXPECT_EQ(result->tokens, 20u);
  EXPECT_DOUBLE_EQ(result->cost, 0.25);

  const std::string system_file = dir_.file("asks/read") + "/system.txt";
  EXPECT_EQ(test::read_file(system_file), "Be brief.");
  const std::vector<std::string> expected = {"-p", "--model", "sonnet", "--system-prompt-file", system_file,
                                             "--setting-sources", "project", "--input-format", "stream-json",
                                             "--output-format", "stream-json", "--verbose", "--no-session-persistence",
                                             "--tools", ""};
  EXPECT_EQ(agent_.args(), expected);
  auto env = agent_.env();
  EXPECT_FALSE(env.contains("CLAUDE_CONFIG_DIR"));
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(env.contains("OPENAI_API_KEY"));
  EXPECT_EQ(env["RUDEZED_EVOV_OFF"], "1");
  EXPECT_EQ(agent_.stdin_text(),
            R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"Unattended. What is 2+2?"}]}})"
            "\n");
}

TEST_F(ClaudeAsk, ToolListsAndAccountFolder) {
  struct Row {
    bool web;
    bool folder;
    std::vector<std::string> tail;
  };
  const std::vector<Row> rows = {
      {false, false, {"--tools", ""}},
      {true, false, {"--tools", "WebSearch,WebFetch", "--allowedTools", "WebSearch,WebFetch"}},
      {false, true, {"--tools", "Read,Glob,Grep", "--allowedTools", "Read,Glob,Grep", "--add-dir", "/pics"}},
      {true, true,
       {"--tools", "WebSearch,WebFetch,Read,Glob,Grep", "--allowedTools", "WebSearch,WebFetch,Read,Glob,Grep",
        "--add-dir", "/pics"}},
  };
  for (const Row& row : rows) {
    AskRequest r = request();
    r.web = row.web;
    if (row.folder) r.readable_folder = "/pics";
    ChildProgram c = ask_claude_command(way("/accounts/2"), r, "/s/system.txt");
    ASSERT_GE(c.args.size(), 13u + row.tail.size());
    std::vector<std::string> tail(c.args.begin() + 13, c.args.end());
    EXPECT_EQ(tail, row.tail) << row.web << row.folder;
    ASSERT_FALSE(c.env.empty());
    EXPECT_EQ(c.env.front(), (EnvPair{"CLAUDE_CONFIG_DIR", "/accounts/2"}));
    EXPECT_EQ(std::count(c.env_remove.begin(), c.env_remove.end(), "CLAUDE_CONFIG_DIR"), 0);
    EXPECT_EQ(c.env_remove.size(), 6u);
  }
}

TEST(ClaudeAskEvents, KeySourceAndResults) {
  struct KeyRow {
    const char* event;
    bool fails;
  };
  const std::vector<KeyRow> keys = {
      {R"({"type":"system","subtype":"init","apiKeySource":"none"})", false},
      {R"({"type":"system","subtype":"init","apiKeySource":""})", false},
      {R"({"type":"system","subtype":"init"})", false},
      {R"({"type":"system","subtype":"init","apiKeySource":7})", false},
      {R"({"type":"system","subtype":"other","apiKeySource":"ANTHROPIC_API_KEY"})", false},
      {R"({"type":"system","subtype":"init","apiKeySource":"ANTHROPIC_API_KEY"})", true},
  };
  for (const KeyRow& k : keys) {
    auto failure = ask_claude_key_check(*json_parse(k.event));
    EXPECT_EQ(failure.has_value(), k.fails) << k.event;
    if (failure) {
      EXPECT_EQ(failure->text,
                "Claude Code was not running on the subscription signed in to it (it said `ANTHROPIC_API_KEY`); the step "
                "was stopped");
    }
  }

  auto spaces = ask_claude_result_read(*json_parse(R"({"type":"result","subtype":"success","result":"   "})"), "m");
  ASSERT_FALSE(spaces);
  EXPECT_EQ(spaces.error().text, "Claude Code could not answer:    ");
  auto limit = ask_claude_result_read(
      *json_parse(R"({"type":"result","subtype":"error","is_error":true,"result":"Session limit reached"})"), "m");
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().kind, AskFailure::Kind::limit);
  EXPECT_EQ(limit.error().text, "Session limit reached");
  auto fallback = ask_claude_result_read(*json_parse(R"({"type":"result","subtype":"success","result":"x"})"), "opus");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->model, "opus");
  EXPECT_EQ(fallback->cost, 0);
  // Equal output counts: the later entry answered.
  EXPECT_EQ(ask_answer_model(*json_parse(R"({"modelUsage":{"a":{"outputTokens":3},"b":{"outputTokens":3}}})"), "f"), "b");
  EXPECT_EQ(ask_answer_model(*json_parse(R"({"modelUsage":{}})"), "f"), "f");
}

TEST(AskLimitWords, Table) {
  struct Row {
    const char* text;
    bool match;
  };
  const std::vector<Row> rows = {
      {"RATE LIMIT exceeded", true},          {"You've hit your limit · resets 5pm", true},
      {"quota exhausted", true},              {"you have reached your monthly limit", true},
      {"you have reached your destination", false}, {"Out of credits", true},
      {"the answer is limited", false},       {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(ask_limit_text_match(r.text), r.match) << r.text;
  EXPECT_EQ(ask_late_text(30s), "the CLI did not answer within 0 minutes");
  EXPECT_EQ(ask_late_text(90s), "the CLI did not answer within 1 minutes");
}

TEST_F(ClaudeAsk, ForeignKeySourceStopsTheRun) {
  agent_.out({R"({"type":"system","subtype":"init","apiKeySource":"ANTHROPIC_API_KEY"})", kResultLine});
  AskStop stop;
  auto result = agent_ask_claude(way(), request(), stop);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AskFailure::Kind::failed);
  EXPECT_EQ(result.error().text,
            "Claude Code was not running on the subscription signed in to it (it said `ANTHROPIC_API_KEY`); the step was "
            "stopped");
}

TEST_F(ClaudeAsk, EndedWithoutAnswerUsesTheErrorTail) {
  agent_.exit_code(1);
  AskStop stop;
  auto bare = agent_ask_claude(way(), request(), stop);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text, "Claude Code ended without an answer");

  agent_.err({"first", "You've hit your limit"});
  auto limited = agent_ask_claude(way(), request(), stop);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, AskFailure::Kind::limit);
  EXPECT_EQ(limited.error().text, "Claude Code ended without an answer first You've hit your limit");
}

TEST_F(ClaudeAsk, DeadlineEndsTheProgram) {
  agent_.hang(true);
  agent_.err({"still thinking"});
  AskStop stop;
  AskRequest r = request();
  r.time_limit = 1500ms;
  auto result = agent_ask_claude(way(), r, stop);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "the CLI did not answer within 0 minutes still thinking");
  ASSERT_TRUE(agent_.pid());
  EXPECT_TRUE(test::process_gone_within(*agent_.pid(), 5s));
  ASSERT_TRUE(agent_.child_pid());
  EXPECT_TRUE(test::process_gone_within(*agent_.child_pid(), 5s));
}

TEST_F(ClaudeAsk, StopFromAnotherThreadLeavesNoProcess) {
  agent_.hang(true);
  AskStop stop;
  auto running = std::async(std::launch::async, [&] { return agent_ask_claude(way(), request(), stop); });
  test::wait_until([&] { return stop.running_pid() && agent_.child_pid(); }, 10s, 5ms);
  ASSERT_TRUE(stop.running_pid());
  ASSERT_TRUE(agent_.child_pid());
  const uint32_t pid = *stop.running_pid();
  stop.stop();
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AskFailure::Kind::stopped);
  EXPECT_FALSE(stop.running_pid());
  EXPECT_TRUE(test::process_gone_within(pid, 5s));
  EXPECT_TRUE(test::process_gone_within(*agent_.child_pid(), 5s));

  // A stopped handle stays stopped: the next run starts nothing.
  const int runs = agent_.runs();
  auto again = agent_ask_claude(way(), request(), stop);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, AskFailure::Kind::stopped);
  EXPECT_EQ(agent_.runs(), runs);
}

TEST_F(ClaudeAsk, ProgramThatDoesNotReadALongQuestion) {
  agent_.input(ScriptAgent::Input::none);
  agent_.hang(true);
  AskRequest r = request();
  r.question.assign(4u << 20, 'q');  // far more than a pipe holds
  r.time_limit = 1s;
  AskStop stop;
  const auto start = std::chrono::steady_clock::now();
  auto late = agent_ask_claude(way(), r, stop);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "the CLI did not answer within 0 minutes");
  ASSERT_TRUE(agent_.child_pid());
  EXPECT_TRUE(test::process_gone_within(*agent_.child_pid(), 5s));

  // A stop reaches it too, though the question was never taken.
  r.time_limit = 60s;
  auto running = std::async(std::launch::async, [&] { return agent_ask_claude(way(), r, stop); });
  test::wait_until([&] { return stop.running_pid().has_value(); }, 10s, 5ms);
  ASSERT_TRUE(stop.running_pid());
  const uint32_t pid = *stop.running_pid();
  stop.stop();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto stopped = running.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, AskFailure::Kind::stopped);
  EXPECT_TRUE(test::process_gone_within(pid, 5s));
}

TEST_F(ClaudeAsk, ProgramThatCannotStart) {
  AskStop stop;
  AskWay w = way();
  w.program = dir_.file("no-such-claude");
  auto result = agent_ask_claude(w, request(), stop);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text.starts_with("the CLI could not be started: ")) << result.error().text;
}

}  // namespace
}  // namespace tv

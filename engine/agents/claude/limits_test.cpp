#include "engine/agents/claude/limits.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/agents/claude/stream.h"

namespace tv {
namespace {

// An assistant line of one model call as the program writes it.
ClaudeMessage assistant(std::string_view id, int64_t output_tokens, const Json& tools = Json::array(),
                        std::string_view model = "claude-sonnet-4-5") {
  Json content = Json::array({Json{{"type", "text"}, {"text", "working"}}});
  for (const auto& t : tools) content.push_back(t);
  Json line = {{"type", "assistant"},
               {"message",
                {{"id", std::string(id)},
                 {"model", std::string(model)},
                 {"role", "assistant"},
                 {"content", content},
                 {"usage",
                  {{"input_tokens", 10},
                   {"cache_creation_input_tokens", 100},
                   {"cache_read_input_tokens", 1000},
                   {"output_tokens", output_tokens}}}}}};
  return claude_event_parse(json_dump(line));
}

Json tool(std::string_view id, std::string_view command) {
  return Json{{"type", "tool_use"}, {"id", std::string(id)}, {"name", "Bash"}, {"input", {{"command", command}}}};
}

TEST(RunLimits, TwoModelCallsStopTheThird) {
  RunLimits limits;
  limits.model_calls = 2;
  RunSpend spend = run_spend_new(limits, 1000);
  EXPECT_EQ(run_limits_assistant(spend, assistant("msg_1", 5), 1000), std::nullopt);
  // A second line of the same answer is the same model call.
  EXPECT_EQ(run_limits_assistant(spend, assistant("msg_1", 8), 1000), std::nullopt);
  EXPECT_EQ(run_limits_assistant(spend, assistant("msg_2", 5), 1000), std::nullopt);
  EXPECT_EQ(spend.model_calls, 2u);
  EXPECT_EQ(run_limits_assistant(spend, assistant("msg_3", 5), 1000), LimitKind::model_calls);
  EXPECT_EQ(spend.stop, static_cast<uint8_t>(LimitKind::model_calls));
  // Once stopped, nothing more is found or counted.
  EXPECT_EQ(run_limits_assistant(spend, assistant("msg_4", 5), 999999999), std::nullopt);
  EXPECT_EQ(json_dump(run_limit_spent_json(spend, 1250)),
            R"({"tool_calls":0,"model_calls":2,"spent_micro":0,"tokens":3348,"millis":250})");

  // A new prompt starts the counts again.
  spend = run_spend_new(limits, 2000);
  EXPECT_EQ(run_limits_assistant(spend, assistant("msg_5", 5), 2000), std::nullopt);
  EXPECT_EQ(spend.model_calls, 1u);
}

TEST(RunLimits, TokensOfEachAnswerAreCountedOnce) {
  RunLimits limits;
  limits.tokens = 3000;
  RunSpend spend = run_spend_new(limits, 0);
  // 1110 input-side tokens and 5 output tokens, then the same answer grown to 40.
  EXPECT_EQ(run_limits_assistant(spend, assistant("a", 5), 0), std::nullopt);
  EXPECT_EQ(spend.tokens, 1115);
  EXPECT_EQ(run_limits_assistant(spend, assistant("a", 40), 0), std::nullopt);
  EXPECT_EQ(spend.tokens, 1150);
  EXPECT_EQ(run_limits_assistant(spend, assistant("a", 40), 0), std::nullopt);
  EXPECT_EQ(spend.tokens, 1150);
  EXPECT_EQ(run_limits_assistant(spend, assistant("b", 10), 0), std::nullopt);
  EXPECT_EQ(spend.tokens, 2270);
  // The answer that crosses the limit is the one that stops the run.
  EXPECT_EQ(run_limits_assistant(spend, assistant("c", 10), 0), LimitKind::tokens);
  EXPECT_EQ(spend.model_calls, 2u);

  // The program's own notes are neither counted nor checked.
  RunSpend notes = run_spend_new(limits, 0);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(run_limits_assistant(notes, assistant("n" + std::to_string(i), 10, Json::array(), "<synthetic>"), 0),
              std::nullopt);
  EXPECT_EQ(notes.tokens, 0);
  EXPECT_EQ(notes.model_calls, 0u);
}

TEST(RunLimits, RunsWithoutLimitsAreNeverStopped) {
  RunSpend spend = run_spend_new(std::nullopt, 0);
  EXPECT_EQ(spend.stop, kLimitsNone);
  for (int i = 0; i < 100; ++i) {
    Json tools = Json::array({tool("t" + std::to_string(i), "ls")});
    EXPECT_EQ(run_limits_assistant(spend, assistant("m" + std::to_string(i), 100000, tools), 1LL << 40),
              std::nullopt);
    tool_failures_note(spend, "t" + std::to_string(i), false);
    run_spend_turn_end(spend, 5'000'000, true);
  }
  EXPECT_EQ(run_limit_check(spend, 1LL << 40), std::nullopt);
  EXPECT_EQ(spend.tokens, 0);
  EXPECT_EQ(spend.model_calls, 0u);
  EXPECT_EQ(spend.failures_in_a_row, 0u);
  EXPECT_EQ(spend.spent_micro, 0);
}

TEST(RunLimits, ToolCallsOfAnAnswerAreCheckedAfterTheModelCall) {
  RunLimits limits;
  limits.tool_calls = 1;
  RunSpend spend = run_spend_new(limits, 0);
  Json tools = Json::array({tool("a", "ls"), tool("b", "pwd")});
  EXPECT_EQ(run_limits_assistant(spend, assistant("m", 1, tools), 0), LimitKind::tool_calls);
  EXPECT_EQ(spend.model_calls, 1u);
  EXPECT_EQ(spend.tool_calls, 1u);
  EXPECT_EQ(spend.tool_keys.at("a"), R"(Bash {"command":"ls"})");
}

}  // namespace
}  // namespace tv

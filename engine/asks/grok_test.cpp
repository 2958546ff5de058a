#include "engine/asks/grok.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/script_agent.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

using test::ScriptAgent;

std::vector<EnvPair> grok_set(std::optional<std::string> home) {
  std::vector<EnvPair> e;
  for (const char* n : {"GROK_CLAUDE_SKILLS_ENABLED", "GROK_CLAUDE_RULES_ENABLED", "GROK_CLAUDE_AGENTS_ENABLED",
                        "GROK_CLAUDE_MCPS_ENABLED", "GROK_CLAUDE_HOOKS_ENABLED", "GROK_CURSOR_SKILLS_ENABLED",
                        "GROK_CURSOR_RULES_ENABLED", "GROK_CURSOR_AGENTS_ENABLED", "GROK_CURSOR_MCPS_ENABLED",
                        "GROK_CURSOR_HOOKS_ENABLED"})
    e.emplace_back(n, "false");
  e.emplace_back("GROK_MEMORY", "0");
  e.emplace_back("GROK_SUBAGENTS", "0");
  e.emplace_back("GROK_DISABLE_AUTOUPDATER", "1");
  e.emplace_back("RUDEZED_EVOV_OFF", "1");
  if (home) e.emplace_back("GROK_HOME", *home);
  return e;
}

TEST(GrokInvocation, WebAndNoWeb) {
  const std::vector<std::string> deny = {"--no-subagents", "--no-plan", "--deny", "MCPTool", "--deny", "Bash",
                                         "--deny", "Write", "--deny", "Edit", "--system-prompt-override", "SYS"};
  ChildProgram web = grok_cli_invocation("/bin/grok", "/acc/g", "", "/s/grok-prompt.txt", true, "/s", "SYS");
  std::vector<std::string> expected = {"--prompt-file", "/s/grok-prompt.txt", "-m", "", "--output-format",
                                       "streaming-messages-json", "--tools", "web_search,web_fetch",
                                       "--disallowed-tools", "search_tool,use_tool"};
  expected.insert(expected.end(), deny.begin(), deny.end());
  EXPECT_EQ(web.args, expected);
  EXPECT_EQ(web.env, grok_set("/acc/g"));
  EXPECT_EQ(web.program, "/bin/grok");
  EXPECT_EQ(web.folder, "/s");

  ChildProgram off = grok_cli_invocation("/bin/grok", std::nullopt, "grok-4", "/p", false, "/s", "SYS");
  expected = {"--prompt-file", "/p", "-m", "grok-4", "--output-format", "streaming-messages-json", "--tools",
              "web_search", "--disallowed-tools", "search_tool,use_tool", "--disable-web-search"};
  expected.insert(expected.end(), deny.begin(), deny.end());
  EXPECT_EQ(off.args, expected);
  EXPECT_EQ(off.env, grok_set(std::nullopt));
  EXPECT_EQ(off.env_remove, (std::vector<std::string>{"XAI_API_KEY", "GROK_CODE_XAI_API_KEY", "ANTHROPIC_API_KEY",
                                                      "ANTHROPIC_AUTH_TOKEN", "OPENAI_API_KEY", "CODEX_API_KEY"}));
}

TEST(GrokAskEvents, Checks) {
  struct Row {
    const char* event;
    bool web;
    const char* failure;  // empty: passes
  };
  const std::vector<Row> rows = {
      {R"({"type":"system","subtype":"init"})", false, ""},
      {R"({"type":"system","subtype":"init","session_id":""})", false, ""},
      {R"({"type":"system","subtype":"init","session_id":"s","apiKeySource":"oauth"})", false, ""},
      {R"({"type":"system","subtype":"init","session_id":"s","apiKeySource":"XAI_API_KEY"})", false,
       "Grok was not running on the subscription signed in to it (it said `XAI_API_KEY`); the step was stopped"},
      {R"({"type":"system","subtype":"init","session_id":"s"})", false,
       "Grok was not running on the subscription signed in to it (it said ``); the step was stopped"},
      {R"({"type":"assistant","message":{"content":[{"type":"server_tool_use","name":"x_search"}]}})", false,
       "Grok searched (x_search) in a step that does not search; the step was stopped"},
      {R"({"type":"assistant","message":{"content":[{"type":"server_tool_use","name":"x_search"}]}})", true, ""},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"web_search"}]}})", false,
       "Grok used a tool it was not given (web_search); the step was stopped"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"web_search"}]}})", true, ""},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"s","input":{"backend":true,"variant":"WebSearch"}}]}})",
       true, ""},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash"}]}})", true,
       "Grok used a tool it was not given (Bash); the step was stopped"},
  };
  for (const Row& r : rows) {
    auto failure = ask_grok_event_check(*json_parse(r.event), r.web);
    EXPECT_EQ(failure ? failure->text : "", r.failure) << r.event;
  }
}

TEST(GrokAskEvents, Results) {
  auto joined = ask_grok_stream_read(
      {R"({"type":"result","is_error":true,"errors":["first","second"],"result":"ignored"})"}, "g", false, "");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().text, "Grok could not answer: first second");
  auto by_subtype = ask_grok_stream_read({R"({"type":"result","is_error":true,"subtype":"error_max_turns"})"}, "g", false, "");
  EXPECT_EQ(by_subtype.error().text, "Grok could not answer: error_max_turns");
  auto bare = ask_grok_stream_read({R"({"type":"result","is_error":true})"}, "g", false, "");
  EXPECT_EQ(bare.error().text, "Grok could not answer: no answer");
  auto none = ask_grok_stream_read({"junk"}, "g", false, " tail ");
  EXPECT_EQ(none.error().text, "Grok ended without an answer  tail");
}

TEST(GrokAsk, PromptFileGuardsAtSignsAndTheAnswerLosesThem) {
  test::TempDir dir;
  ScriptAgent agent(dir.path(), "grok");
  agent.out({R"({"type":"system","subtype":"init","session_id":"s1","apiKeySource":"oauth"})",
             "{\"type\":\"result\",\"subtype\":\"success\",\"result\":\" mail ana@\xE2\x80\x8B" "example.com \","
             "\"usage\":{\"input_tokens\":4,\"output_tokens\":1},\"total_cost_usd\":0.5}"});
  test::ScopedEnv key("XAI_API_KEY", "xai-secret");
  AskWay way{AgentProgram::grok, agent.program(), "grok-4", dir.file("asks/read/tollivane-asks"), std::nullopt};
  AskRequest r;
  r.system = "Answer.";
  r.question = "Who is @ana and bob@example.com?";
  r.effort = "xhigh";
  AskStop stop;
  auto result = agent_ask_grok(way, r, stop);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->text, "mail ana@example.com");
  EXPECT_EQ(result->model, "grok-4");
  EXPECT_EQ(result->tokens, 5u);
  EXPECT_DOUBLE_EQ(result->cost, 0.5);
  const std::string prompt_file = dir.file("asks/read/tollivane-asks/grok-prompt.txt");
  EXPECT_EQ(test::read_file(prompt_file),
            "Answer.\n\nWho is @\xE2\x80\x8B" "ana and bob@\xE2\x80\x8B" "example.com?\n");
  auto args = agent.args();
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[1], prompt_file);
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
            (std::vector<std::string>{"--system-prompt-override", std::string(kGrokAskSystem), "--reasoning-effort", "xhigh"}));
  EXPECT_FALSE(agent.env().contains("XAI_API_KEY"));

  // With a preamble the research writer's system text goes in, and no effort without one.
  r.preamble = "Unattended job. ";
  r.effort = "";
  ASSERT_TRUE(agent_ask_grok(way, r, stop));
  args = agent.args();
  EXPECT_EQ(args.back(), std::string(kGrokWriterSystem));
}

}  // namespace
}  // namespace tv

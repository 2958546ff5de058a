#include "engine/asks/codex.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/script_agent.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using test::ScriptAgent;

std::vector<std::string> codex_head(bool web) {
  std::vector<std::string> a = {"exec", "--json", "--skip-git-repo-check", "--ephemeral", "--ignore-user-config",
                                "--ignore-rules", "--sandbox", "read-only", "-c", "approval_policy=\"never\"", "-c",
                                web ? "web_search=\"live\"" : "web_search=\"disabled\""};
  for (const char* f : {"shell_tool", "unified_exec", "apps", "plugins", "multi_agent", "view_image", "image_generation",
                        "browser_use", "computer_use", "memories", "skill_search", "tool_suggest"}) {
    a.emplace_back("--disable");
    a.emplace_back(f);
  }
  return a;
}

TEST(CodexAskArgs, Table) {
  struct Row {
    std::string model, effort;
    std::optional<std::string> schema;
    bool web;
    std::vector<std::string> tail;
  };
  const std::vector<Row> rows = {
      {"gpt-5.5", "xhigh", std::nullopt, false, {"-m", "gpt-5.5", "-c", "model_reasoning_effort=\"xhigh\"", "-"}},
      {"gpt 5", "minimal", std::nullopt, true, {"-"}},
      {"a/b", "", "/s/answer.schema.json", false, {"--output-schema", "/s/answer.schema.json", "-"}},
      {"", "low", std::nullopt, false, {"-c", "model_reasoning_effort=\"low\"", "-"}},
      {"  ", "High", std::nullopt, false, {"-"}},
  };
  for (const Row& r : rows) {
    ChildProgram c = ask_codex_args("/bin/codex", std::nullopt, r.model, r.effort, r.schema, r.web, "/s");
    std::vector<std::string> expected = codex_head(r.web);
    expected.insert(expected.end(), r.tail.begin(), r.tail.end());
    EXPECT_EQ(c.args, expected) << r.model;
    EXPECT_EQ(c.folder, "/s");
    EXPECT_EQ(c.env, (std::vector<EnvPair>{{"RUDEZED_EVOV_OFF", "1"}}));
  }
  ChildProgram with_home = ask_codex_args("/bin/codex", "/acc/3", "m", "", std::nullopt, false, "/s");
  EXPECT_EQ(with_home.env, (std::vector<EnvPair>{{"RUDEZED_EVOV_OFF", "1"}, {"CODEX_HOME", "/acc/3"}}));
  EXPECT_EQ(with_home.env_remove.size(), 6u);
}

TEST(CodexAskEvents, Table) {
  struct Row {
    std::vector<std::string> lines;
    bool web;
    std::optional<std::string> answer;  // else the failure text
    AskFailure::Kind kind = AskFailure::Kind::failed;
    uint64_t tokens = 0;
  };
  const std::string done = R"({"type":"turn.completed","usage":{"input_tokens":7,"output_tokens":2,"cached_input_tokens":50}})";
  const std::vector<Row> rows = {
      {{R"({"type":"item.completed","item":{"type":"agent_message","text":"a much longer first answer"}})",
        R"({"type":"item.completed","item":{"type":"agent_message","text":" short "}})",
        R"({"type":"turn.completed","usage":{"input_tokens":100,"output_tokens":1}})", "not json", done},
       false, "short", AskFailure::Kind::failed, 9},
      {{R"({"type":"item.started","item":{"type":"command_execution","command":"ls"}})"}, false,
       std::optional<std::string>(), AskFailure::Kind::failed},
      {{R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"codex","tool":"list_mcp_resource"}})",
        R"({"type":"item.completed","item":{"type":"agent_message","text":"ok"}})"},
       false, "ok"},
      {{R"({"type":"item.completed","item":{"type":"web_search"}})",
        R"({"type":"item.completed","item":{"type":"agent_message","text":"found"}})"},
       true, "found"},
      {{R"({"type":"error","message":"stream broke"})"}, false, std::nullopt},
      {{R"({"type":"turn.failed","error":{"message":"You've hit your usage limit"}})"}, false, std::nullopt,
       AskFailure::Kind::limit},
      {{}, false, std::nullopt},
  };
  const std::vector<std::string> failures = {
      "", "Codex used a tool it was not given (command_execution); the step was stopped", "", "",
      "Codex could not answer: stream broke", "You've hit your usage limit", "Codex ended without an answer"};
  for (size_t i = 0; i < rows.size(); ++i) {
    auto result = ask_codex_events_read(rows[i].lines, rows[i].web);
    if (rows[i].answer) {
      ASSERT_TRUE(result) << i << ": " << result.error().text;
      EXPECT_EQ(result->text, *rows[i].answer);
      EXPECT_EQ(result->tokens, rows[i].tokens) << i;
    } else {
      ASSERT_FALSE(result) << i;
      EXPECT_EQ(result.error().text, failures[i]);
      EXPECT_EQ(result.error().kind, rows[i].kind) << i;
    }
  }
  EXPECT_EQ(ask_codex_tool_check(*json_parse(R"({"type":"item.updated","item":{"type":"mcp_tool_call","server":"x","tool":"list_mcp_resources"}})"), false),
            "mcp_tool_call x list_mcp_resources");
  EXPECT_EQ(ask_codex_tool_check(*json_parse(R"({"type":"item.updated","item":{"type":"web_search"}})"), false), "web_search");
}

class CodexAsk : public ::testing::Test {
 protected:
  CodexAsk() : agent_(dir_.path(), "codex") { agent_.input(ScriptAgent::Input::all); }
  AskWay way() const { return AskWay{AgentProgram::codex, agent_.program(), "gpt-5.5", dir_.file("asks/read"), dir_.file("acc")}; }
  test::TempDir dir_;
  ScriptAgent agent_;
};

TEST_F(CodexAsk, RunAnswersWithTheLabelAsModel) {
  test::ScopedEnv key("CODEX_API_KEY", "sk-secret");
  agent_.out({R"({"type":"thread.started","thread_id":"t"})",
              R"({"type":"item.completed","item":{"type":"agent_message","text":"Four."}})",
              R"({"type":"turn.completed","usage":{"input_tokens":11,"output_tokens":3}})"});
  AskRequest r;
  r.system = "Be brief.";
  r.question = "2+2?";
  r.schema = R"({"type":"object"})";
  r.effort = "low";
  AskStop stop;
  auto result = agent_ask_codex(way(), r, {"/p/a.png", "/p/b.png"}, stop);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->text, "Four.");
  EXPECT_EQ(result->model, "codex:gpt-5.5");
  EXPECT_EQ(result->tokens, 14u);
  EXPECT_EQ(agent_.stdin_text(), "Be brief.\n\n2+2?\n");
  const std::string schema = dir_.file("asks/read") + "/answer.schema.json";
  EXPECT_EQ(test::read_file(schema), R"({"type":"object"})");
  auto args = agent_.args();
  std::vector<std::string> tail(args.end() - 7, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-c", "model_reasoning_effort=\"low\"", "--output-schema", schema,
                                            "--image=/p/a.png", "--image=/p/b.png", "-"}));
  auto env = agent_.env();
  EXPECT_EQ(env["CODEX_HOME"], dir_.file("acc"));
  EXPECT_FALSE(env.contains("CODEX_API_KEY"));
}

TEST_F(CodexAsk, CommandExecutionStopsTheRun) {
  agent_.out({R"({"type":"item.started","item":{"type":"command_execution","command":"rm -rf /"}})"});
  agent_.hang(true);
  AskRequest r;
  r.question = "q";
  AskStop stop;
  auto result = agent_ask_codex(way(), r, {}, stop);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Codex used a tool it was not given (command_execution); the step was stopped");
  // The program was ended at once (before it may have started its own child).
  ASSERT_TRUE(agent_.pid());
  EXPECT_TRUE(test::process_gone_within(*agent_.pid(), 5s));
  if (auto child = agent_.child_pid()) {
    EXPECT_TRUE(test::process_gone_within(*child, 5s));
  }
}

TEST_F(CodexAsk, NoAnswerTakesTheErrorTail) {
  agent_.err({"Quota exceeded for this month"});
  AskRequest r;
  r.question = "q";
  AskStop stop;
  auto result = agent_ask_codex(way(), r, {}, stop);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AskFailure::Kind::limit);
  EXPECT_EQ(result.error().text, "Codex ended without an answer: Quota exceeded for this month");
}

}  // namespace
}  // namespace tv

// The Codex event bodies and texts: exact shapes, the gist of Codex's error output, error
// objects, speed words, request keys and top-level config keys.
#include "engine/agents/codex/bodies.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tv {
namespace {

TEST(CodexBodies, SaidBodyShapes) {
  EXPECT_EQ(json_dump(codex_said_body("", std::nullopt)),
            R"({"type":"assistant","message":{"role":"assistant","model":"codex","content":[],"stop_reason":null}})");
  EXPECT_EQ(json_dump(codex_said_body("Hi", CodexToolUse{"c1", "Bash", Json{{"command", "ls"}}})),
            R"({"type":"assistant","message":{"role":"assistant","model":"codex","content":[{"type":"text","text":"Hi"},)"
            R"({"type":"tool_use","id":"c1","name":"Bash","input":{"command":"ls"}}],"stop_reason":null}})");
  const Json null_input = codex_said_body("", CodexToolUse{"x", "T", nullptr});
  ASSERT_TRUE(null_input["message"]["content"][0].contains("input"));
  EXPECT_TRUE(null_input["message"]["content"][0]["input"].is_null());
}

TEST(CodexBodies, ToolResultPromptAndTurnEnd) {
  EXPECT_EQ(json_dump(codex_tool_result_body("c1", true, "")),
            R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","is_error":true,"content":""}]}})");
  EXPECT_EQ(json_dump(codex_prompt_body("p1", "Fix it")),
            R"({"type":"user","uuid":"p1","message":{"role":"user","content":[{"type":"text","text":"Fix it"}]},"isReplay":true})");
  EXPECT_EQ(json_dump(codex_failed_turn_body("gone", "open_elsewhere")),
            R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"gone","num_turns":1,"why":"open_elsewhere"})");
}

TEST(CodexBodies, StderrGist) {
  struct Case {
    const char* text;
    const char* gist;
  } cases[] = {
      {"2026-01-01T00:00:00Z ERROR codex_core::codex: thread is gone", "thread is gone"},
      {"warning: something: else", "warning: something: else"},
      {"first line\n2026 ERROR a::b: the real one", "the real one"},
      {"  \n\t\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_stderr_gist(c.text), c.gist) << c.text;
  EXPECT_EQ(codex_stderr_gist(std::string(500, 'x')).size(), 400u);
  // Characters, not bytes: a cut never splits one.
  std::string accents;
  for (int i = 0; i < 450; ++i) accents += "é";
  EXPECT_EQ(codex_stderr_gist(accents).size(), 800u);
}

TEST(CodexBodies, TurnErrorText) {
  EXPECT_EQ(codex_turn_error_text(Json{{"message", "boom"}}, "fb"), "boom");
  EXPECT_EQ(codex_turn_error_text(Json{{"message", "  "}}, "fb"), "fb");
  EXPECT_EQ(codex_turn_error_text(nullptr, ""), "Codex stopped with an error");
  EXPECT_EQ(codex_turn_error_text(Json{{"message", "boom here"}, {"additionalDetails", "here"}}, ""), "boom here");
  EXPECT_EQ(codex_turn_error_text(Json{{"message", "boom"},
                                       {"additionalDetails", "more"},
                                       {"misalignment", {{"detailedExplanation", "why"}}}},
                                  ""),
            "boom\n\nmore\n\nwhy");
}

TEST(CodexBodies, TextPartsJoin) {
  EXPECT_EQ(codex_text_parts_join(Json{{"summary", Json::array({"First.", 3, "Second."})}}, "summary"),
            "First.\n\nSecond.");
  EXPECT_EQ(codex_text_parts_join(Json{{"summary", nullptr}}, "summary"), "");
  EXPECT_EQ(codex_text_parts_join(Json{{"summary", Json::array()}}, "summary"), "");
  EXPECT_EQ(codex_text_parts_join(Json::object(), "summary"), "");
}

TEST(CodexBodies, ServiceTier) {
  struct Case {
    const char* word;
    std::optional<std::string> tier;
  } cases[] = {{" Fast ", "priority"}, {"flex", "flex"}, {"a b", std::nullopt}, {"v1.2", std::nullopt},
               {"", std::nullopt},     {"Go_on-2", "go_on-2"}};
  for (const auto& c : cases) EXPECT_EQ(codex_service_tier(c.word), c.tier) << c.word;
}

TEST(CodexBodies, RequestKey) {
  EXPECT_EQ(request_key_make("codex", 1700, Json(12)), "codex-1700-12");
  EXPECT_EQ(request_key_make("codex", 5, Json("abc")), "codex-5-abc");
}

TEST(CodexBodies, TomlTopLevelValues) {
  const std::string text = "model = \"gpt-5.5\"\r\nservice_tier=Fast\nbad line\n[profile]\nmodel_reasoning_effort = \"high\"\n";
  EXPECT_EQ(codex_toml_value(text, "model"), "gpt-5.5");
  EXPECT_EQ(codex_toml_value(text, "service_tier"), "Fast");
  EXPECT_EQ(codex_toml_value(text, "model_reasoning_effort"), std::nullopt);
  EXPECT_EQ(codex_toml_value("[t]\nmodel = x\n", "model"), std::nullopt);
  EXPECT_EQ(codex_toml_value("model =\n", "model"), "");
}

}  // namespace
}  // namespace tv

// Grok's tools in the studio's vocabulary, the event bodies, the hook runs that warn and
// the option chosen for an answer.
#include "engine/agents/grok/tools.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tv {
namespace {

TEST(GrokTools, TranslateByName) {
  struct Case {
    const char* name;
    const char* raw;
    const char* tool;
    const char* input;
  };
  const Case cases[] = {
      {"run_terminal_command", R"({"command":"ls -la"})", "Bash", R"({"command":"ls -la","description":null})"},
      {"read_file", R"({"target_file":"a.txt","path":"b.txt"})", "Read", R"({"file_path":"a.txt"})"},
      {"read_file", R"({"target_file":3,"path":"b.txt"})", "Read", R"({"file_path":"b.txt"})"},
      {"read_file", R"({})", "Read", R"({"file_path":null})"},
      {"search_replace", R"({"file_path":"x.txt","old_string":"a","new_string":"b"})", "Edit",
       R"({"file_path":"x.txt","old_string":"a","new_string":"b","replace_all":null})"},
      {"write", R"({"file_path":"x","content":"y","other":1})", "Write", R"({"file_path":"x","content":"y"})"},
      {"grep", R"({"pattern":"p"})", "Grep", R"({"pattern":"p","path":null,"glob":null})"},
      {"list_dir", R"({"target_directory":"src"})", "LS", R"({"path":"src"})"},
      {"web_fetch", R"({"url":"https://x"})", "WebFetch", R"({"url":"https://x"})"},
      {"web_search", R"({"search_term":"q"})", "WebSearch", R"({"query":"q"})"},
      {"spawn_subagent", R"({"prompt":"p"})", "Task", R"({"description":null,"prompt":"p"})"},
      {"ask_user_question", R"({"questions":[1]})", "AskUserQuestion", R"({"questions":[1]})"},
      {"use_tool", R"({"tool_name":"fs__read","arguments":{"p":1}})", "mcp__fs__read", R"({"p":1})"},
      {"use_tool", R"({"name":"x"})", "mcp__grok__x", "null"},
      {"use_tool", R"({})", "mcp__grok__tool", "null"},
      {"Glob", R"({"a":1})", "Glob", R"({"a":1})"},
      {"grep_search", "null", "grep_search", "null"},
      {"run_terminal_command", "null", "Bash", R"({"command":null,"description":null})"},
  };
  for (const Case& c : cases) {
    auto [tool, input] = grok_tool_translate(c.name, Json::parse(c.raw));
    EXPECT_EQ(tool, c.tool) << c.name << " " << c.raw;
    EXPECT_EQ(json_dump(input), c.input) << c.name << " " << c.raw;
  }
}

TEST(GrokTools, OptionChosenForAnAnswer) {
  struct Case {
    const char* options;
    bool allow;
    const char* chosen;  // the optionId, or "" for none
  };
  const char* three = R"([{"optionId":"a","kind":"allow_always"},{"optionId":"b","kind":"allow_once"},{"optionId":"c","kind":"reject_once"}])";
  const char* always = R"([{"optionId":"a","kind":"allow_always"},{"optionId":"r","kind":"reject_always"}])";
  const Case cases[] = {
      {three, true, "b"},
      {three, false, "c"},
      {always, true, "a"},
      {always, false, "r"},
      {R"([{"optionId":"a","kind":"allow_once"}])", false, ""},
      {R"([7,{"kind":"allow_once"}])", true, "null"},
      {"null", true, ""},
  };
  for (const Case& c : cases) {
    const Json chosen = grok_option_choose(Json::parse(c.options), c.allow);
    const std::string got = chosen.is_null() ? "" : json_dump(json_member(chosen, "optionId"));
    const std::string want = std::string(c.chosen).empty() || std::string(c.chosen) == "null"
                                 ? std::string(c.chosen)
                                 : "\"" + std::string(c.chosen) + "\"";
    EXPECT_EQ(got, want) << c.options << " " << c.allow;
  }
}

TEST(GrokTools, HookRunFailedOnlyForTheStudiosHook) {
  EXPECT_TRUE(grok_hook_run_failed(Json::parse(R"([{"name":"x/grok-ask/hooks","status":{"status":"failed"}}])")));
  EXPECT_FALSE(grok_hook_run_failed(Json::parse(R"([{"name":"other","status":{"status":"failed"}}])")));
  EXPECT_FALSE(grok_hook_run_failed(Json::parse(R"([{"name":"grok-ask","status":{"status":"ok"}}])")));
  EXPECT_FALSE(grok_hook_run_failed(Json::parse(R"({"name":"grok-ask"})")));
}

TEST(GrokTools, AssistantBodyHoldsTextThenToolUse) {
  EXPECT_EQ(json_dump(grok_assistant_body("", GrokToolUse{"t", "Bash", Json::object()})),
            R"({"type":"assistant","message":{"role":"assistant","model":"grok","content":[{"type":"tool_use","id":"t",)"
            R"("name":"Bash","input":{}}],"stop_reason":null}})");
  EXPECT_EQ(json_dump(grok_assistant_body("", std::nullopt)["message"]["content"]), "[]");
  EXPECT_EQ(json_dump(codex_tool_result_body("t", true, "boom")),
            R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t",)"
            R"("is_error":true,"content":"boom"}]}})");
}

}  // namespace
}  // namespace tv

// Grok runs against a stand-in written with the agent-client protocol's own library
// (tests/fake_agents/acp_grok.mjs under node): the first prompt starts the program with
// Grok's arguments, writes the permission hook file, opens a session and prompts it; the
// streamed thinking and text become events in order; a permission request is answered with
// the offered option the gate or the person chose; a crash ends the turn with the exit event;
// and the next turn loads the session again without recording its replay twice.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "engine/agents/grok/driver.h"
#include "engine/permit/kinds.h"
#include "engine/run/answer.h"
#include "engine/run/gate.h"
#include "engine/run/handoff.h"
#include "tests/support/agent_programs.h"
#include "tests/support/grok_runs.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using test::file_text;
using test::wait_until;

// One script for the whole conversation: turns are chosen by the prompt's text, so a
// restarted program goes on where the run is.
constexpr const char* kSdkGrokScript = R"({
  "agentVersion": "1.4.2",
  "sessionId": "acp-s1",
  "models": {"currentModelId": "grok-4", "availableModels": [
    {"modelId": "grok-3", "name": "Grok 3", "_meta": {"totalContextTokens": 1}},
    {"modelId": "grok-4", "name": "Grok 4", "_meta": {"totalContextTokens": 256000}}]},
  "replay": [
    {"sessionUpdate": "agent_thought_chunk", "content": {"type": "text", "text": "Old thought."}},
    {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Old reply."}},
    {"sessionUpdate": "tool_call", "toolCallId": "old-t", "title": "ls", "status": "completed",
     "rawInput": {"command": "ls"}, "_meta": {"x.ai/tool": {"name": "run_terminal_command"}}}],
  "turns": {
    "List the files": [
      {"thought": "Let me look."},
      {"say": "  I will "},
      {"say": "list.\n"},
      {"update": {"sessionUpdate": "tool_call", "toolCallId": "t1", "title": "ls", "kind": "execute",
                  "status": "pending", "rawInput": {"command": "ls -la"},
                  "_meta": {"x.ai/tool": {"name": "run_terminal_command"}}}},
      {"permission": {"toolCall": {"toolCallId": "t1", "title": "ls", "kind": "execute",
                                   "rawInput": {"command": "ls -la"},
                                   "_meta": {"x.ai/tool": {"name": "run_terminal_command"}}},
                      "options": [{"optionId": "always", "name": "Always", "kind": "allow_always"},
                                  {"optionId": "once", "name": "Once", "kind": "allow_once"},
                                  {"optionId": "no", "name": "No", "kind": "reject_once"}]}},
      {"update": {"sessionUpdate": "tool_call_update", "toolCallId": "t1", "status": "completed",
                  "content": [{"type": "content", "content": {"type": "text", "text": "a.txt"}}]}},
      {"say": "Done."},
      {"stop": "end_turn", "_meta": {"usage": {"numTurns": 2}, "totalTokens": 9000}}],
    "Delete it": [
      {"permission": {"toolCall": {"toolCallId": "t2", "title": "rm", "kind": "delete",
                                   "rawInput": {"command": "rm -rf /etc/tv-none"},
                                   "_meta": {"x.ai/tool": {"name": "run_terminal_command"}}},
                      "options": [{"optionId": "yes", "name": "Yes", "kind": "allow_always"},
                                  {"optionId": "never", "name": "Never", "kind": "reject_always"}]}},
      {"stop": "cancelled"}],
    "Crash now": [{"say": "Working."}, {"crash": 3}],
    "Again": [{"thought": "Back."}, {"say": "Fine."}],
    "[Tollivane] This conversation is being moved": [{"say": "Name: Tidy the files\n\nThe goal: tidy."}],
    "[Tollivane] This session continues": [{"say": "I will tidy first."}]
  }
})";

class GrokSdkAgent : public test::GrokRuns {
 protected:
  void SetUp() override {
    TV_REQUIRE_ACP_LIBRARY();
    std::filesystem::create_directories(log);
    {
      std::ofstream out(script_file, std::ios::trunc);
      out << kSdkGrokScript;
    }
    // Grok's program is this wrapper: node running the stand-in, told where its script, its
    // records and the library are.
    const std::string wrapper = dir.file("grok");
    {
      std::ofstream out(wrapper, std::ios::trunc);
      out << "#!/bin/sh\n"
          << "ACP_GROK_SCRIPT='" << script_file << "' ACP_GROK_LOG='" << log << "' ACP_GROK_MODULES='"
          << test::acp_library_folder() << "' exec '" << test::node_program() << "' '" << TV_SOURCE_DIR
          << "/tests/fake_agents/acp_grok.mjs' \"$@\"\n";
    }
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    runs_set_up(wrapper);
  }
  /// What the stand-in received, in order: requests and notifications as {"method",
  /// "params"}, the client's permission answers as {"answer"}.
  std::vector<Json> seen() {
    std::vector<Json> out;
    std::istringstream in(file_text(log + "/seen.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<std::string> seen_methods() {
    std::vector<std::string> out;
    for (const Json& j : seen()) out.push_back(j.contains("answer") ? "answer" : j.value("method", ""));
    return out;
  }
  std::vector<Json> seen_answers() {
    std::vector<Json> out;
    for (const Json& j : seen())
      if (j.contains("answer")) out.push_back(j["answer"]);
    return out;
  }
  /// The texts of the run's said events: a text block's text, else "tool:" and the tool's name.
  std::vector<std::string> said_texts(int64_t id) {
    std::vector<std::string> out;
    for (const auto& e : events(id, "said")) {
      const Json block = Json::parse(e.second)["message"]["content"][0];
      out.push_back(block["type"] == "text" ? block["text"].get<std::string>()
                                            : "tool:" + block["name"].get<std::string>());
    }
    return out;
  }
};

TEST_F(GrokSdkAgent, FirstPromptStartsOpensAndPromptsThenCrashAndLoadWithoutReplay) {
  // The medium mode lets a command inside the project run without asking.
  ASSERT_TRUE(permit_mode_set(*ctx.db, PermitMode::medium, std::nullopt, 1700000000000));
  const int64_t id = start();
  ASSERT_NE(id, 0);
  EXPECT_FALSE(std::filesystem::exists(log + "/argv.jsonl"));  // nothing starts before the first prompt

  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "List the files", {}));
  ASSERT_TRUE(turn_over(id, 1)) << all_events(id);
  EXPECT_EQ(stage("p1"), "confirmed|");
  EXPECT_EQ(file_text(log + "/argv.jsonl"), "[\"agent\",\"--no-leader\",\"stdio\"]\n");
  EXPECT_EQ(file_text(log + "/cwd.txt"), project);
  const std::string hooks_text = file_text(data + "/grok-ask/hooks/hooks.json");
  const Json hooks = Json::parse(hooks_text);
  EXPECT_EQ(hooks, Json::parse(R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":)"
                               R"("echo '{\"decision\":\"ask\",\"reason\":\"Tollivane decides\"}'","timeout":10}]}]}})"));
  EXPECT_TRUE(hooks_text.starts_with("{\n  \"hooks\": {")) << hooks_text;

  // The library took every message: initialize, a new session in the project with the
  // plug-in folder, the prompt to that session, and the chosen option back.
  EXPECT_EQ(seen_methods(), (std::vector<std::string>{"initialize", "session/new", "session/prompt", "answer"}));
  const auto first = seen();
  EXPECT_EQ(first[0]["params"]["protocolVersion"], 1);
  EXPECT_EQ(first[1]["params"]["cwd"], project);
  EXPECT_EQ(first[1]["params"]["_meta"]["pluginDirs"], Json::array({data + "/grok-ask"}));
  EXPECT_EQ(first[2]["params"]["sessionId"], "acp-s1");
  EXPECT_EQ(first[2]["params"]["prompt"][0]["text"], "List the files");
  // The gate allowed the command: the offered option of the kind "allow_once".
  EXPECT_EQ(json_dump(seen_answers().at(0)), R"({"outcome":{"outcome":"selected","optionId":"once"}})");
  EXPECT_EQ(events(id, "auto_answer").size(), 1u);
  const Json control = Json::parse(events(id, "ask").at(0).second);
  EXPECT_EQ(control["request"]["tool_name"], "Bash");
  EXPECT_EQ(control["request"]["input"]["command"], "ls -la");

  std::vector<std::string> kinds;
  const auto shaped = events(id, "thinking said tool_result turn_end");
  for (const auto& e : shaped) kinds.push_back(e.first);
  EXPECT_EQ(kinds, (std::vector<std::string>{"thinking", "said", "said", "tool_result", "said", "turn_end"}));
  EXPECT_EQ(shaped[0].second, R"({"text":"Let me look."})");
  EXPECT_EQ(said_texts(id), (std::vector<std::string>{"I will list.", "tool:Bash", "Done."}));
  EXPECT_EQ(Json::parse(shaped[3].second)["message"]["content"][0]["content"], "a.txt");
  EXPECT_EQ(shaped[5].second,
            R"({"type":"result","subtype":"success","is_error":false,"result":"Done.","usage":{"numTurns":2},"num_turns":2})");
  auto row = run_get(*ctx.db, id).value();
  EXPECT_EQ(row->native_id, "acp-s1");
  EXPECT_EQ(row->model, "grok-4");
  EXPECT_EQ(row->cli_version, "1.4.2");
  {
    auto l = live(id);
    std::lock_guard g(l->status_lock);
    EXPECT_EQ(l->weight.context_window, 256000);
    EXPECT_EQ(l->weight.context_tokens, 9000);
  }

  // A crash in the middle of a turn: the exit event with its code, the turn failed at once.
  ASSERT_TRUE(run_send_prompt(ctx, id, "p2", "Crash now", {}));
  ASSERT_TRUE(turn_over(id, 2)) << all_events(id);
  // The exit is recorded once the waiting request was let go: looked for until it is.
  ASSERT_TRUE(wait_until([&] { return !events(id, "grok_exit").empty(); }, 20s));
  EXPECT_EQ(events(id, "grok_exit").at(0).second, R"({"code":3})");
  EXPECT_EQ(events(id, "turn_end").at(1).second,
            R"({"type":"result","subtype":"error_during_execution","is_error":true,)"
            R"("result":"Grok did not answer session/prompt","num_turns":1})");
  EXPECT_TRUE(live(id)->needs_load.load());

  // The next turn starts the program again and loads the session; what the load replays
  // (a thought, a reply, a tool call) is not recorded a second time.
  ASSERT_TRUE(run_send_prompt(ctx, id, "p3", "Again", {}));
  ASSERT_TRUE(turn_over(id, 3)) << all_events(id);
  EXPECT_EQ(stage("p3"), "confirmed|");
  EXPECT_EQ(file_text(log + "/argv.jsonl"),
            "[\"agent\",\"--no-leader\",\"stdio\"]\n[\"agent\",\"--no-leader\",\"stdio\"]\n");
  const auto methods = seen_methods();
  EXPECT_EQ(std::vector<std::string>(methods.begin() + 4, methods.end()),
            (std::vector<std::string>{"session/prompt", "initialize", "session/load", "session/prompt"}));
  const auto all = seen();
  EXPECT_EQ(all[6]["params"]["sessionId"], "acp-s1");
  EXPECT_EQ(all[6]["params"]["cwd"], project);
  EXPECT_EQ(said_texts(id), (std::vector<std::string>{"I will list.", "tool:Bash", "Done.", "Working.", "Fine."}));
  EXPECT_EQ(events(id, "thinking").size(), 2u);
  EXPECT_EQ(events(id, "grok").size(), 3u);  // the first turn's tool call, its end and the permission request
  EXPECT_EQ(events(id, "prompt").size(), 3u);
  EXPECT_EQ(Json::parse(events(id, "turn_end").at(2).second)["result"], "Fine.");
}

TEST_F(GrokSdkAgent, PersonRefusesAndTheOfferedRejectOptionGoesBack) {
  const int64_t id = start();
  ASSERT_NE(id, 0);
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Delete it", {}));
  ASSERT_TRUE(wait_until([&] { return !events(id, "ask_about").empty(); }, 20s)) << all_events(id);
  EXPECT_EQ(run_get(*ctx.db, id).value()->state, "waiting_input");
  const std::string key = Json::parse(events(id, "ask").at(0).second)["request_id"];
  ASSERT_TRUE(permission_answer_cmd(ctx, id, key, Json{{"behavior", "deny"}, {"message", "no"}}));
  ASSERT_TRUE(turn_over(id, 1)) << all_events(id);
  // Only "allow_always" and "reject_always" were offered: a refusal picks the latter.
  EXPECT_EQ(json_dump(seen_answers().at(0)), R"({"outcome":{"outcome":"selected","optionId":"never"}})");
  const Json end = Json::parse(events(id, "turn_end").at(0).second);
  EXPECT_EQ(end["subtype"], "error_during_execution");
  EXPECT_EQ(end["refused"], true);
}

TEST_F(GrokSdkAgent, HandoffStartsAFreshGrokSessionWithTheWrittenHandoff) {
  Options options;
  options.model = "grok-3";
  const int64_t id = start(options);
  ASSERT_NE(id, 0);
  ASSERT_TRUE(handoff_cmd(ctx, id, Json(nullptr)));
  ASSERT_TRUE(wait_until([&] { return !events(id, "handoff_to").empty(); }, 20s)) << all_events(id);
  const Json to = Json::parse(events(id, "handoff_to").at(0).second);
  EXPECT_EQ(to["name"], "Tidy the files");
  EXPECT_FALSE(to.contains("provider"));  // Grok hands on to Grok
  const int64_t next = to["run"].get<int64_t>();
  ASSERT_TRUE(turn_over(next, 1)) << all_events(next);
  auto row = run_get(*ctx.db, next).value();
  EXPECT_EQ(row->provider, "grok");
  EXPECT_EQ(row->name, "Tidy the files");
  const Json from = Json::parse(events(next, "handoff_from").at(0).second);
  EXPECT_EQ(from["run"], id);
  EXPECT_EQ(from["native"], "acp-s1");
  // The successor got the written handoff as its first prompt and works with the same model.
  const Json first = Json::parse(events(next, "prompt").at(0).second);
  const std::string text = first["message"]["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("[Tollivane] This session continues the session \"Grok session\"")) << text;
  EXPECT_TRUE(text.ends_with("The goal: tidy.")) << text;
  EXPECT_EQ(said_texts(next), (std::vector<std::string>{"I will tidy first."}));
  std::vector<std::string> models;
  for (const Json& j : seen())
    if (j.value("method", "") == "session/set_config_option") models.push_back(j["params"]["value"]);
  EXPECT_EQ(models, (std::vector<std::string>{"grok-3", "grok-3"}));
  EXPECT_TRUE(events(id, "handoff_failed").empty());
}

}  // namespace
}  // namespace tv

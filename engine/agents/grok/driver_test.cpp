// Grok runs against fake-grok speaking the agent protocol on its standard streams from a
// script: the start of the program with its arguments and hook file, the session opened
// and prompted, streamed thinking and text, a tool call with its permission request
// answered by the gate with one of the offered options, the person's answer, a crash
// followed by a turn that loads the session without recording the replay twice, a refused
// open, a second prompt while busy, and the stops.
#include "engine/agents/grok/driver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/agents/grok/start.h"
#include "engine/agents/grok/state.h"
#include "engine/agents/grok/tools.h"
#include "engine/permit/kinds.h"
#include "engine/proc/child.h"
#include "engine/run/answer.h"
#include "engine/run/change.h"
#include "engine/run/gate.h"
#include "engine/run/queue.h"
#include "tests/support/grok_runs.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using test::file_text;
using test::wait_until;

constexpr const char* kGrokHello = R"(on "method":"initialize"
print {"jsonrpc":"2.0","id":{{id}},"result":{"protocolVersion":1,"_meta":{"agentVersion":"0.9.1"}}}
on "method":"session/new"
print {"jsonrpc":"2.0","id":{{id}},"result":{"sessionId":"s-1","models":{"currentModelId":"grok-4","availableModels":[{"modelId":"grok-3","_meta":{"totalContextTokens":1}},{"modelId":"grok-4","_meta":{"totalContextTokens":256000}}]}}}
on "method":"session/load"
print {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Old reply."}}}}
print {"jsonrpc":"2.0","id":{{id}},"result":{"models":{"currentModelId":"grok-4"}}}
)";

std::string grok_chunk(const std::string& kind, const std::string& text) {
  return R"(print {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":")" +
         kind + R"(","content":{"type":"text","text":")" + text + R"("}}}})" + "\n";
}

class GrokDriver : public test::GrokRuns {
 protected:
  void SetUp() override { runs_set_up(TV_FAKE_GROK); }
  void script(const std::string& text) {
    std::ofstream out(script_file, std::ios::trunc);
    out << text;
  }
  std::vector<Json> sent() {
    std::vector<Json> out;
    std::istringstream in(file_text(log + "/stdin.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<Json> sent_of(const std::string& method) {
    std::vector<Json> out;
    for (const Json& j : sent())
      if (json_member(j, "method") == method) out.push_back(j);
    return out;
  }
  bool was_sent(const std::string& compact) {
    for (const Json& j : sent())
      if (json_dump(j) == compact) return true;
    return false;
  }

  test::ScopedEnv log_env{"FAKE_GROK_LOG", log};
  test::ScopedEnv script_env{"FAKE_GROK_SCRIPT", script_file};
};

TEST_F(GrokDriver, TurnWithThinkingTextAndAToolTheGateAllows) {
  script(std::string(R"(on "configId":"reasoning_effort"
print {"jsonrpc":"2.0","id":{{id}},"error":{"code":-32602,"message":"bad effort","data":"no such level"}}
always "method":"session/set_config_option"
print {"jsonrpc":"2.0","id":{{id}},"result":{}}
)") + kGrokHello + R"(on "method":"session/prompt"
)" + grok_chunk("agent_thought_chunk", "Let me look.") + grok_chunk("agent_message_chunk", "  I will ") +
         grok_chunk("agent_message_chunk", "list.\\n") +
         R"(print {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"ls","rawInput":{"command":"ls -la"},"_meta":{"x.ai/tool":{"name":"run_terminal_command"}}}}}
print {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"in_progress"}}}
print {"jsonrpc":"2.0","id":12,"method":"session/request_permission","params":{"sessionId":"s-1","toolCall":{"toolCallId":"t1","title":"ls","kind":"execute","rawInput":{"command":"ls -la","variant":"x"},"_meta":{"x.ai/tool":{"name":"run_terminal_command"}}},"options":[{"optionId":"a","kind":"allow_always"},{"optionId":"b","kind":"allow_once"},{"optionId":"c","kind":"reject_once"}]}}
on "outcome"
print {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"a.txt"}}]}}}
)" + grok_chunk("agent_message_chunk", "Done.") +
         R"(print {"jsonrpc":"2.0","id":9,"method":"fs/read_text_file","params":{"path":"x"}}
print not json at all
print {"jsonrpc":"2.0","id":5,"result":{"stopReason":"end_turn","_meta":{"usage":{"numTurns":3},"totalTokens":12000}}}
)");
  // The medium mode lets a command inside the project run without asking.
  ASSERT_TRUE(permit_mode_set(*ctx.db, PermitMode::medium, std::nullopt, 1700000000000));
  Options options;
  options.model = "grok-4";
  options.effort = " high ";
  const int64_t id = start(options);
  ASSERT_NE(id, 0);
  EXPECT_EQ(run_get(*ctx.db, id).value()->mode, "acp");
  EXPECT_FALSE(std::filesystem::exists(log + "/argv.json"));  // nothing starts before the first prompt
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "List the files", {}));
  ASSERT_TRUE(turn_over(id, 1)) << all_events(id);
  ASSERT_EQ(stage("p1"), "confirmed|") << all_events(id);

  EXPECT_EQ(Json::parse(file_text(log + "/argv.json")), Json::parse(R"(["agent","--no-leader","stdio"])"));
  EXPECT_EQ(file_text(log + "/cwd.txt").find(project), 0u);
  const Json hooks = Json::parse(file_text(data + "/grok-ask/hooks/hooks.json"));
  EXPECT_EQ(json_dump(hooks), R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":)"
                              R"("echo '{\"decision\":\"ask\",\"reason\":\"Tollivane decides\"}'","timeout":10}]}]}})");
  // The hook's command prints exactly the answer that makes Grok ask.
  {
    ChildProgram sh;
    sh.program = "/bin/sh";
    sh.args = {"-c", hooks["hooks"]["PreToolUse"][0]["hooks"][0]["command"].get<std::string>()};
    sh.folder = project;
    auto ran = child_start_in_job(sh);
    ASSERT_TRUE(ran);
    std::string out;
    while (auto m = ran->lines.recv())
      if (auto* l = std::get_if<ChildMessage::Line>(&m->value); l && l->stream == kStdout) out += l->text;
    EXPECT_EQ(out, R"({"decision":"ask","reason":"Tollivane decides"})");
  }

  const auto lines = sent();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(json_dump(lines[0]),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})");
  EXPECT_EQ(lines[1]["method"], "session/new");
  EXPECT_EQ(lines[1]["params"]["cwd"], project);
  EXPECT_EQ(lines[1]["params"]["mcpServers"], Json::array());
  EXPECT_EQ(lines[1]["params"]["_meta"]["pluginDirs"], Json::array({data + "/grok-ask"}));
  EXPECT_EQ(json_dump(lines[2]["params"]), R"({"sessionId":"s-1","configId":"model","value":"grok-4"})");
  EXPECT_EQ(json_dump(lines[3]["params"]), R"({"sessionId":"s-1","configId":"reasoning_effort","value":"high"})");
  EXPECT_EQ(json_dump(lines[4]),
            R"({"jsonrpc":"2.0","id":5,"method":"session/prompt","params":{"sessionId":"s-1","prompt":[{"type":"text","text":"List the files"}]}})");
  EXPECT_EQ(json_dump(lines[5]), R"({"jsonrpc":"2.0","id":12,"result":{"outcome":{"outcome":"selected","optionId":"b"}}})");
  // Nothing waits for the refusal's line to be read: it is looked for until it has been.
  EXPECT_TRUE(wait_until([&] {
    return was_sent(R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"not offered by Tollivane"}})");
  }, 20s));

  const auto ask = events(id, "ask");
  ASSERT_EQ(ask.size(), 1u);
  const Json control = Json::parse(ask[0].second);
  const std::string key = control["request_id"].get<std::string>();
  EXPECT_TRUE(key.starts_with("grok-") && key.ends_with("-12")) << key;
  EXPECT_EQ(json_dump(control["request"]),
            R"({"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls -la","description":null},)"
            R"("tool_use_id":"t1","grok":{"title":"ls","kind":"execute"}})");
  EXPECT_EQ(events(id, "auto_answer").size(), 1u);

  std::vector<std::string> kinds;
  const auto shaped = events(id, "thinking said tool_result turn_end");
  for (const auto& e : shaped) kinds.push_back(e.first);
  EXPECT_EQ(kinds, (std::vector<std::string>{"thinking", "said", "said", "tool_result", "said", "turn_end"}));
  EXPECT_EQ(shaped[0].second, R"({"text":"Let me look."})");
  EXPECT_EQ(shaped[1].second, json_dump(grok_assistant_body("I will list.", std::nullopt)));
  EXPECT_EQ(shaped[2].second,
            R"({"type":"assistant","message":{"role":"assistant","model":"grok","content":[{"type":"tool_use","id":"t1",)"
            R"("name":"Bash","input":{"command":"ls -la","description":null}}],"stop_reason":null}})");
  EXPECT_EQ(shaped[3].second,
            R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1",)"
            R"("is_error":false,"content":"a.txt"}]}})");
  EXPECT_EQ(shaped[5].second,
            R"({"type":"result","subtype":"success","is_error":false,"result":"Done.","usage":{"numTurns":3},"num_turns":3})");
  // Raw lines: the tool call, its completed update and the permission request; not in_progress.
  EXPECT_EQ(events(id, "grok").size(), 3u);
  EXPECT_EQ(events(id, "broken").at(0).second, R"({"line":"not json at all"})");
  const auto warned = events(id, "cli_warned");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].second, R"({"cli":"Grok","text":"reasoning_effort high: bad effort: no such level"})");

  EXPECT_EQ(stage("p1"), "confirmed|");
  EXPECT_EQ(events(id, "prompt").size(), 1u);
  auto row = run_get(*ctx.db, id).value();
  EXPECT_EQ(row->native_id, "s-1");
  EXPECT_EQ(row->model, "grok-4");
  EXPECT_EQ(row->cli_version, "0.9.1");
  EXPECT_EQ(row->permission_mode, "");
  auto l = live(id);
  std::lock_guard g(l->status_lock);
  EXPECT_EQ(l->weight.context_window, 256000);
  EXPECT_EQ(l->weight.context_tokens, 12000);
}

TEST_F(GrokDriver, CrashEndsTheTurnAndTheNextTurnLoadsTheSessionWithoutTheReplay) {
  script(std::string(kGrokHello) + R"(on "text":"Crash now"
)" + grok_chunk("agent_message_chunk", "Working.") + R"(exit 3
on "text":"Again"
)" + grok_chunk("agent_message_chunk", "Fine.") +
         R"(print {"jsonrpc":"2.0","id":{{id}},"result":{"stopReason":"end_turn"}}
)");
  const int64_t id = start();
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Crash now", {}));
  ASSERT_TRUE(turn_over(id, 1)) << all_events(id);
  // The exit is recorded once the waiting request was let go: looked for until it is.
  ASSERT_TRUE(wait_until([&] { return !events(id, "grok_exit").empty(); }, 20s));
  EXPECT_EQ(events(id, "grok_exit").at(0).second, R"({"code":3})");
  EXPECT_EQ(events(id, "turn_end").at(0).second,
            R"({"type":"result","subtype":"error_during_execution","is_error":true,)"
            R"("result":"Grok did not answer session/prompt","num_turns":1})");
  auto l = live(id);
  {
    std::lock_guard g(l->program_lock);
    EXPECT_FALSE(l->program);
  }
  EXPECT_TRUE(l->needs_load.load());

  ASSERT_TRUE(run_send_prompt(ctx, id, "p2", "Again", {}));
  ASSERT_TRUE(turn_over(id, 2)) << all_events(id);
  EXPECT_EQ(sent_of("initialize").size(), 2u);
  EXPECT_EQ(sent_of("session/new").size(), 1u);
  const auto loads = sent_of("session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["params"]["sessionId"], "s-1");
  // The replayed text of the load is not recorded again.
  std::vector<std::string> said;
  for (const auto& e : events(id, "said")) said.push_back(Json::parse(e.second)["message"]["content"][0]["text"]);
  EXPECT_EQ(said, (std::vector<std::string>{"Working.", "Fine."}));
  EXPECT_EQ(stage("p2"), "confirmed|");
}

TEST_F(GrokDriver, PersonAnswersWithTheOfferedKindAndTheWaitIsGoneAfterwards) {
  script(std::string(kGrokHello) + R"(on "method":"session/prompt"
print {"jsonrpc":"2.0","id":"r7","method":"session/request_permission","params":{"sessionId":"s-1","toolCall":{"toolCallId":"t2","title":"rm","rawInput":{"command":"rm -rf /etc/tv-none"},"_meta":{"x.ai/tool":{"name":"run_terminal_command"}}},"options":[{"optionId":"ok","kind":"allow_always"},{"optionId":"no","kind":"reject_always"}]}}
on "outcome"
print {"jsonrpc":"2.0","id":3,"result":{"stopReason":"cancelled"}}
)");
  const int64_t id = start();
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Delete", {}));
  ASSERT_TRUE(wait_until([&] { return !events(id, "ask_about").empty(); }, 20s)) << all_events(id);
  EXPECT_EQ(run_get(*ctx.db, id).value()->state, "waiting_input");
  const std::string key = Json::parse(events(id, "ask").at(0).second)["request_id"];
  EXPECT_TRUE(key.ends_with("-r7")) << key;
  // A second prompt while the turn runs is refused and not stored.
  auto busy = run_send_prompt(ctx, id, "p2", "More", {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(run_error_text(busy.error()), "the session is busy; wait for the turn to end");
  EXPECT_EQ(stage("p2"), "none");

  ASSERT_TRUE(permission_answer_cmd(ctx, id, key, Json{{"behavior", "deny"}, {"message", "no"}}));
  auto again = permission_answer_cmd(ctx, id, key, Json{{"behavior", "allow"}});
  ASSERT_FALSE(again);
  EXPECT_NE(run_error_text(again.error()).find("Grok asks nothing under " + key + " now"), std::string::npos);
  ASSERT_TRUE(turn_over(id, 1)) << all_events(id);
  EXPECT_TRUE(was_sent(R"({"jsonrpc":"2.0","id":"r7","result":{"outcome":{"outcome":"selected","optionId":"no"}}})"));
  EXPECT_EQ(events(id, "host_answer").size(), 1u);
  const Json end = Json::parse(events(id, "turn_end").at(0).second);
  EXPECT_EQ(end["refused"], true);
  EXPECT_FALSE(end.contains("stopped"));
}

TEST_F(GrokDriver, StopCancelsTheTurnWhichEndsAsStopped) {
  script(std::string(kGrokHello) + R"(on "method":"session/prompt"
print {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Half"}}}}
on "method":"session/cancel"
print {"jsonrpc":"2.0","id":3,"result":{"stopReason":"cancelled"}}
)");
  const int64_t id = start();
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Long job", {}));
  ASSERT_TRUE(wait_until([&] { return stage("p1") == "confirmed|"; }, 20s));
  ASSERT_TRUE(run_stop_live(ctx, id));
  ASSERT_TRUE(turn_over(id, 1)) << all_events(id);
  EXPECT_EQ(json_dump(sent_of("session/cancel").at(0)),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-1"}})");
  EXPECT_EQ(events(id, "turn_end").at(0).second,
            R"({"type":"result","subtype":"error_during_execution","is_error":false,"result":"Half","stopped":true,"usage":null})");
  EXPECT_TRUE(events(id, "retry_wait").empty());
}

TEST_F(GrokDriver, RefusedOpenFailsThePromptAndLeavesTheRunReady) {
  script(R"(on "method":"initialize"
print {"jsonrpc":"2.0","id":{{id}},"result":{}}
on "method":"session/new"
print {"jsonrpc":"2.0","id":{{id}},"error":{"code":-32000,"message":"not signed in"}}
always "method":"session/new"
print {"jsonrpc":"2.0","id":{{id}},"result":{"sessionId":"s-2"}}
on "method":"session/prompt"
print {"jsonrpc":"2.0","id":{{id}},"result":{"stopReason":"end_turn"}}
)");
  const int64_t id = start();
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Hello", {}));
  ASSERT_TRUE(turn_over(id, 1)) << all_events(id);
  EXPECT_EQ(stage("p1"), "failed|Grok did not take the prompt. not signed in: ");
  EXPECT_TRUE(events(id, "prompt").empty());
  EXPECT_EQ(Json::parse(events(id, "turn_end").at(0).second)["result"], "not signed in: ");
  EXPECT_TRUE(sent_of("session/prompt").empty());
  // The prompt never went out: sent again under its id, it goes now, to the same program.
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Hello", {}));
  ASSERT_TRUE(turn_over(id, 2)) << all_events(id);
  EXPECT_EQ(stage("p1"), "confirmed|");
  EXPECT_EQ(sent_of("initialize").size(), 1u);
  EXPECT_EQ(sent_of("session/prompt").size(), 1u);
}

TEST_F(GrokDriver, ContinuedSessionLoadsAndNeverMakesANewOne) {
  script(std::string(kGrokHello) + R"(on "method":"session/prompt"
print {"jsonrpc":"2.0","id":{{id}},"result":{"stopReason":"max_tokens"}}
)");
  auto started = grok_run_start(ctx, project, "Grok session", std::string("s-1"), Options{});
  ASSERT_TRUE(started);
  const int64_t id = *started;
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Go on", {}));
  ASSERT_TRUE(turn_over(id, 1)) << all_events(id);
  EXPECT_TRUE(sent_of("session/new").empty());
  EXPECT_EQ(sent_of("session/load").size(), 1u);
  EXPECT_TRUE(events(id, "said").empty());  // the replay of the load is not recorded
  EXPECT_EQ(Json::parse(events(id, "turn_end").at(0).second)["result"], "Grok ended the turn: max_tokens");
}

TEST_F(GrokDriver, ModelChangedWhileBusyIsAppliedAfterTheTurn) {
  script(std::string(kGrokHello) + R"(always "method":"session/set_config_option"
print {"jsonrpc":"2.0","id":{{id}},"result":{"configOptions":[{"id":"model","currentValue":"{{params.value}}"}]}}
on "method":"session/cancel"
print {"jsonrpc":"2.0","id":3,"result":{"stopReason":"cancelled"}}
)");
  const int64_t id = start();
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Work", {}));
  ASSERT_TRUE(wait_until([&] { return stage("p1") == "confirmed|"; }, 20s));
  auto asked = run_change_model(*ctx.runs, id, std::string(" grok-3 "), std::nullopt);
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["after_turn"], true);
  EXPECT_TRUE(sent_of("session/set_config_option").empty());
  EXPECT_EQ(events(id, "model_asked").at(0).second,
            R"({"model":"grok-3","effort":null,"next_turn":true,"after_turn":true})");

  ASSERT_TRUE(run_stop_live(ctx, id));
  ASSERT_TRUE(wait_until([&] { return idle(id) && !events(id, "model_set").empty(); }, 20s)) << all_events(id);
  const auto set = sent_of("session/set_config_option");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(json_dump(set[0]["params"]), R"({"sessionId":"s-1","configId":"model","value":"grok-3"})");
  EXPECT_EQ(events(id, "model_set").at(0).second,
            R"({"model":"grok-3","effort":null,"from":{"model":"grok-4","effort":null}})");
  EXPECT_FALSE(run_next_turn_change(*ctx.runs, id));
  EXPECT_EQ(run_get(*ctx.db, id).value()->model, "grok-3");

  // Now idle with its session open: a change goes at once; "default" keeps Grok's model.
  auto now = run_change_model(*ctx.runs, id, std::string("default"), std::nullopt);
  ASSERT_TRUE(now);
  EXPECT_EQ(json_dump(*now), R"({"model":null,"effort":null,"next_turn":false})");
  EXPECT_EQ(sent_of("session/set_config_option").size(), 1u);
  auto speed = run_change_speed(*ctx.runs, id, "fast");
  ASSERT_FALSE(speed);
  EXPECT_EQ(run_error_text(speed.error()), "the request could not be read: only a Codex session is given a speed");
}

TEST_F(GrokDriver, ModelChangedBeforeTheProgramRunsWaitsForTheOpening) {
  script(std::string(kGrokHello) + R"(always "method":"session/set_config_option"
print {"jsonrpc":"2.0","id":{{id}},"error":{"code":1,"message":"unknown model"}}
on "method":"session/prompt"
print {"jsonrpc":"2.0","id":{{id}},"result":{"stopReason":"end_turn"}}
)");
  const int64_t id = start();
  auto blank = run_change_model(*ctx.runs, id, std::string("  "), std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_EQ(run_error_text(blank.error()), "the request could not be read: a model or an effort is named");
  auto asked = run_change_model(*ctx.runs, id, std::string("grok-x"), std::string("low"));
  ASSERT_TRUE(asked);
  EXPECT_EQ(json_dump(*asked), R"({"model":"grok-x","effort":"low","next_turn":true})");
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Go", {}));
  ASSERT_TRUE(turn_over(id, 1)) << all_events(id);
  const auto set = sent_of("session/set_config_option");
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0]["params"]["value"], "grok-x");
  EXPECT_EQ(set[1]["params"]["value"], "low");
  // Grok refused both: warnings, and the turn went on.
  EXPECT_EQ(events(id, "cli_warned").size(), 2u);
  EXPECT_EQ(stage("p1"), "confirmed|");
}

TEST_F(GrokDriver, ResumedQueueOfAnIdleRunSendsItsFirstPrompt) {
  script(std::string(kGrokHello) + R"(on "method":"session/prompt"
)" + grok_chunk("agent_message_chunk", "Queued one done.") +
         R"(print {"jsonrpc":"2.0","id":{{id}},"result":{"stopReason":"end_turn"}}
)");
  const int64_t id = start();
  ASSERT_NE(id, 0);
  ASSERT_TRUE(queue_pause(*ctx.db, id));
  ASSERT_TRUE(queue_insert(*ctx.db, "q1", id, "From the queue", {}));
  ASSERT_TRUE(idle(id));
  // An idle run whose queue is let go takes its first entry now, not at a turn's end that
  // never comes.
  ASSERT_TRUE(queue_resume(*ctx.runs, id));
  ASSERT_TRUE(turn_over(id, 1)) << all_events(id);
  EXPECT_EQ(stage("q1"), "confirmed|");
  auto left = queue_list(*ctx.db, id);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace tv

// Codex runs of the app-server way against fake-codex speaking JSON-RPC on its standard
// streams from a script: the initialize / thread / turn sequence, an approval the mode
// allows answered at once, the turn's events and usage, the person's refusal in her own
// words with its steer, a request the studio does not offer, the stop of a turn, and the
// program killed in the middle of a turn followed by a resumed thread.
#include "engine/agents/codex/server.h"
#include "engine/agents/codex/live.h"

#include <gtest/gtest.h>

#include "engine/run/gate.h"
#include <nlohmann/json.hpp>

#include "engine/agents/codex/state.h"
#include "engine/permit/kinds.h"
#include "engine/proc/child.h"
#include "engine/run/answer.h"
#include "tests/support/fake_codex.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using test::file_text;
using test::wait_until;

constexpr const char* kHandshake = R"(on "method":"initialize",
print {"id":{{id}},"result":{"userAgent":"fake"}}
on "method":"thread/start"
print {"id":{{id}},"result":{"thread":{"id":"thr-9"},"model":"gpt-5.5","serviceTier":"priority"}}
on "method":"thread/resume"
print {"id":{{id}},"result":{"thread":{"id":"thr-9"},"model":"gpt-5.5"}}
)";

class CodexServer : public test::FakeCodexRuns {
 protected:
  void SetUp() override { runs_set_up("server"); }

  /// The lines the program read, each parsed.
  std::vector<Json> sent() {
    std::vector<Json> out;
    std::istringstream in(file_text(log + "/stdin.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  bool was_sent(const std::string& compact) {
    for (const Json& j : sent())
      if (json_dump(j) == compact) return true;
    return false;
  }
  /// A run whose turn Codex took and never ends; 0 when it did not get that far.
  int64_t turn_without_end() {
    script(std::string(kHandshake) + R"(always "method":"turn/start"
print {"id":{{id}},"result":{"turn":{"id":"turn-1"}}}
)");
    const int64_t id = start();
    if (!run_send_prompt(ctx, id, "p1", "Work", {})) return 0;
    return wait_until([&] { return stage("p1") == "confirmed|"; }, 20s) ? id : 0;
  }
  std::optional<Json> sent_method(const std::string& method) {
    for (const Json& j : sent())
      if (json_member(j, "method") == method) return j;
    return std::nullopt;
  }
};

TEST_F(CodexServer, TurnWithAnApprovalTheModeAllows) {
  script(std::string(kHandshake) + R"(always "method":"turn/start"
print {"id":{{id}},"result":{"turn":{"id":"turn-1"}}}
print {"method":"turn/started","params":{"turn":{"id":"turn-1"}}}
print {"method":"item/started","params":{"item":{"id":"c1","type":"commandExecution","command":"/bin/bash -lc 'ls -la'"}}}
print {"id":7,"method":"item/commandExecution/requestApproval","params":{"itemId":"c1","command":"/bin/bash -lc 'ls -la'","reason":"look"}}
on "id":7,
print {"method":"item/completed","params":{"item":{"id":"c1","type":"commandExecution","status":"completed","exitCode":0,"aggregatedOutput":"a\n"}}}
print {"method":"item/agentMessage/delta","params":{"delta":"All "}}
print {"method":"item/agentMessage/delta","params":{"delta":"done."}}
print {"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"inputTokens":100,"outputTokens":5},"modelContextWindow":200000}}}
print {"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"inputTokens":50,"cachedInputTokens":40}}}}
print {"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"completed"}}}
)");
  // The medium mode, accepted, lets a command inside the project run without asking.
  ASSERT_TRUE(permit_mode_set(*ctx.db, PermitMode::medium, std::nullopt, 1700000000000));
  const int64_t id = start();
  ASSERT_NE(id, 0);
  EXPECT_EQ(run_get(*ctx.db, id).value()->mode, "server");
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Fix it", {}));
  ASSERT_TRUE(wait_until([&] { return idle(id) && !events(id, "turn_end").empty(); }, 20s))
      << file_text(log + "/stdin.jsonl") << [&] {
           std::string all;
           for (const auto& e : events(id, "codex ask ask_about auto_answer turn_end cli_warned broken said tool_result"))
             all += e.first + " " + e.second + "\n";
           return all;
         }();

  const auto lines = sent();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(json_dump(lines[0]),
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"tollivane","title":"Tollivane","version":"0.1.0"}}})");
  EXPECT_EQ(json_dump(lines[1]), R"({"method":"initialized"})");
  EXPECT_EQ(lines[2]["id"], 2);
  EXPECT_EQ(lines[2]["method"], "thread/start");
  const Json& open = lines[2]["params"];
  EXPECT_EQ(open["cwd"], project);
  EXPECT_EQ(open["approvalPolicy"], "untrusted");
  EXPECT_EQ(open["approvalsReviewer"], "user");
  EXPECT_EQ(open["sandbox"], "danger-full-access");
  EXPECT_FALSE(open.contains("threadId"));
  EXPECT_EQ(lines[3]["id"], 3);
  EXPECT_EQ(lines[3]["method"], "turn/start");
  EXPECT_EQ(json_dump(lines[3]["params"]),
            R"({"threadId":"thr-9","input":[{"type":"text","text":"Fix it","text_elements":[]}],)"
            R"("approvalPolicy":"untrusted","approvalsReviewer":"user","sandboxPolicy":{"type":"dangerFullAccess"}})");
  EXPECT_EQ(json_dump(lines[4]), R"({"id":7,"result":{"decision":"accept"}})");

  const auto ask = events(id, "ask");
  ASSERT_EQ(ask.size(), 1u);
  const Json control = Json::parse(ask[0].second);
  const std::string key = control["request_id"].get<std::string>();
  EXPECT_TRUE(key.starts_with("codex-") && key.ends_with("-7")) << key;
  EXPECT_EQ(json_dump(control["request"]),
            R"({"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls -la","description":"look"},)"
            R"("tool_use_id":"c1","codex":{"method":"item/commandExecution/requestApproval","reason":"look"}})");
  EXPECT_EQ(events(id, "auto_answer").size(), 1u);
  EXPECT_TRUE(events(id, "ran_unasked").empty());

  // The prompt is written by the turn thread once `turn/start` is answered, beside the
  // reader's events: only its presence is certain, not its place among them.
  EXPECT_EQ(events(id, "prompt").size(), 1u);
  const auto shaped = events(id, "said tool_result turn_end");
  std::vector<std::string> kinds;
  for (const auto& e : shaped) kinds.push_back(e.first);
  EXPECT_EQ(kinds, (std::vector<std::string>{"said", "tool_result", "said", "turn_end"}));
  EXPECT_NE(shaped[0].second.find(R"("name":"Bash","input":{"command":"ls -la"})"), std::string::npos);
  EXPECT_NE(shaped[2].second.find(R"("text":"All done.")"), std::string::npos);
  EXPECT_EQ(shaped.back().second,
            R"({"type":"result","subtype":"success","is_error":false,"result":"All done.","usage":{"input_tokens":150,)"
            R"("cached_input_tokens":40,"cache_write_input_tokens":0,"output_tokens":5,"reasoning_output_tokens":0},"num_turns":1})");
  EXPECT_EQ(stage("p1"), "confirmed|");
  EXPECT_EQ(events(id, "speed_set").at(0).second, R"({"speed":"priority","from":null})");
  auto row = run_get(*ctx.db, id);
  EXPECT_EQ(row.value()->native_id, "thr-9");
  EXPECT_EQ(row.value()->model, "gpt-5.5");
  auto l = live(id);
  std::lock_guard g(l->status_lock);
  EXPECT_EQ(l->weight.context_tokens, 50);
  EXPECT_EQ(l->weight.context_window, 200000);
}

TEST_F(CodexServer, PersonRefusesInHerWordsThenTheTurnIsStopped) {
  script(std::string(kHandshake) + R"(always "method":"turn/start"
print {"id":{{id}},"result":{"turn":{"id":"turn-1"}}}
print {"id":"r-1","method":"item/commandExecution/requestApproval","params":{"itemId":"c1","command":["bash","-lc","rm -rf build"]}}
on "method":"turn/steer"
print {"id":"u1","method":"item/tool/requestUserInput","params":{}}
print {"id":8,"method":"item/fileChange/requestApproval","params":{"itemId":"f1","reason":"tidy"}}
on "method":"turn/interrupt"
print {"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"interrupted"}}}
)");
  const int64_t id = start();
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Clean up", {}));
  ASSERT_TRUE(wait_until([&] { return !events(id, "ask_about").empty(); }, 20s));
  EXPECT_EQ(run_get(*ctx.db, id).value()->state, "waiting_input");
  const std::string key = Json::parse(events(id, "ask").at(0).second)["request_id"].get<std::string>();
  ASSERT_TRUE(permission_answer_cmd(ctx, id, key, Json{{"behavior", "deny"}, {"message", "  not now  "}}));
  auto again = permission_answer_cmd(ctx, id, key, Json{{"behavior", "allow"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(run_error_text(again.error()), "the request could not be read: Codex asks nothing under " + key + " now");

  ASSERT_TRUE(wait_until([&] { return events(id, "ask").size() == 2; }, 20s));
  ASSERT_TRUE(wait_until([&] { return was_sent(R"({"id":"u1","error":{"code":-32601,"message":"not offered by Tollivane"}})"); }, 20s));
  EXPECT_TRUE(was_sent(R"({"id":"r-1","result":{"decision":"decline"}})"));
  auto steer = sent_method("turn/steer");
  ASSERT_TRUE(steer);
  EXPECT_EQ(json_dump((*steer)["params"]),
            R"({"threadId":"thr-9","expectedTurnId":"turn-1","input":[{"type":"text","text":"[Tollivane] Not allowed: )"
            R"(rm -rf build. Why: not now","text_elements":[]}]})");
  // The file change that was never announced shows as an Edit of no file.
  const Json change = Json::parse(events(id, "ask").at(1).second)["request"];
  EXPECT_EQ(json_dump(change["input"]), R"({"file_path":"","reason":"tidy"})");

  ASSERT_TRUE(run_stop_live(ctx, id));
  ASSERT_TRUE(wait_until([&] { return idle(id) && !events(id, "turn_end").empty(); }, 20s));
  EXPECT_TRUE(was_sent(R"({"id":8,"result":{"decision":"cancel"}})"));
  auto interrupt = sent_method("turn/interrupt");
  ASSERT_TRUE(interrupt);
  EXPECT_EQ(json_dump((*interrupt)["params"]), R"({"threadId":"thr-9","turnId":"turn-1"})");
  EXPECT_EQ(events(id, "stop_asked").size(), 1u);
  const Json end = Json::parse(events(id, "turn_end").at(0).second);
  EXPECT_EQ(end["stopped"], true);
  EXPECT_EQ(end["is_error"], false);
  EXPECT_FALSE(end.contains("num_turns"));
  // A stop of an idle run sends nothing and records nothing.
  ASSERT_TRUE(run_stop_live(ctx, id));
  EXPECT_EQ(events(id, "stop_asked").size(), 1u);
}

TEST_F(CodexServer, PersonAllowsOnceAndTheYesIsKeptForRequestsOfTheSameShape) {
  script(std::string(kHandshake) + R"(always "method":"turn/start"
print {"id":{{id}},"result":{"turn":{"id":"turn-1"}}}
print {"id":"r-1","method":"item/commandExecution/requestApproval","params":{"itemId":"c1","command":["bash","-lc","rm -rf build"]}}
on "decision":"accept"
print {"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"completed"}}}
)");
  const int64_t id = start();
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Clean up", {}));
  ASSERT_TRUE(wait_until([&] { return !events(id, "ask_about").empty(); }, 20s));
  const std::string key = Json::parse(events(id, "ask").at(0).second)["request_id"].get<std::string>();
  ASSERT_TRUE(permission_answer_cmd(ctx, id, key, Json{{"behavior", "allow"}}));
  // The line goes through the program's input queue: it is read a moment later.
  EXPECT_TRUE(wait_until([&] { return was_sent(R"({"id":"r-1","result":{"decision":"accept"}})"); }, 20s));
  ASSERT_TRUE(wait_until([&] { return idle(id) && !events(id, "turn_end").empty(); }, 20s));
  EXPECT_EQ(events(id, "host_answer").size(), 1u);
  // The yes is kept like a yes to Claude Code, so the same request later passes by itself.
  EXPECT_EQ(events(id, "allowed_once").size(), 1u);
}

TEST_F(CodexServer, ProgramKilledMidTurnThenTheThreadResumes) {
  const int64_t id = turn_without_end();
  ASSERT_NE(id, 0);
  std::shared_ptr<RunningChild> program;
  {
    auto l = live(id);
    std::lock_guard g(l->program_lock);
    program = l->program;
  }
  ASSERT_TRUE(program);
  ASSERT_TRUE(job_object_terminate(program->job));
  program.reset();
  ASSERT_TRUE(wait_until([&] { return idle(id) && !events(id, "turn_end").empty(); }, 20s));
  EXPECT_EQ(events(id, "codex_exit").size(), 1u);
  EXPECT_TRUE(Json::parse(events(id, "codex_exit").at(0).second).contains("code"));
  EXPECT_EQ(json_dump(Json::parse(events(id, "turn_end").at(0).second)),
            R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"Codex did not take the )"
            R"(prompt. Codex said: Codex ended before the turn was over","num_turns":1})");
  EXPECT_EQ(stage("p1"), "confirmed|");

  script(std::string(kHandshake) + R"(always "method":"turn/start"
print {"id":{{id}},"result":{"turn":{"id":"turn-2"}}}
print {"method":"turn/completed","params":{"turn":{"id":"turn-2","status":"completed"}}}
)");
  ASSERT_TRUE(run_send_prompt(ctx, id, "p2", "Again", {}));
  ASSERT_TRUE(wait_until([&] { return idle(id) && events(id, "turn_end").size() == 2; }, 20s));
  auto resume = sent_method("thread/resume");
  ASSERT_TRUE(resume);
  EXPECT_EQ((*resume)["params"]["threadId"], "thr-9");
  EXPECT_EQ((*resume)["params"]["excludeTurns"], true);
  EXPECT_EQ(stage("p2"), "confirmed|");
}

TEST_F(CodexServer, AnswersByMethod) {
  CodexLive live;
  struct Case {
    const char* method;
    Json params;
    Json answer;
    const char* result;
  } cases[] = {
      {"item/commandExecution/requestApproval", Json::object(), Json{{"behavior", "Allow"}}, R"({"decision":"decline"})"},
      {"item/fileChange/requestApproval", Json::object(), Json{{"behavior", "allow"}, {"interrupt", true}},
       R"({"decision":"accept"})"},
      {"item/fileChange/requestApproval", Json::object(), Json{{"behavior", "deny"}, {"interrupt", true}},
       R"({"decision":"cancel"})"},
      {"mcpServer/elicitation/request", Json::object(), Json{{"behavior", "allow"}, {"interrupt", true}},
       R"({"action":"cancel"})"},
      {"mcpServer/elicitation/request", Json{{"_meta", {{"persist", Json::array({"always", "session"})}}}},
       Json{{"behavior", "allow"}}, R"({"action":"accept","content":{},"_meta":{"persist":"session"}})"},
      {"mcpServer/elicitation/request", Json{{"_meta", {{"persist", "session"}}}}, Json{{"behavior", "allow"}},
       R"({"action":"accept","content":{}})"},
      {"mcpServer/elicitation/request", Json::object(), Json::object(), R"({"action":"decline"})"},
      {"item/permissions/requestApproval", Json{{"permissions", {{"network", true}, {"disk", nullptr}}}},
       Json{{"behavior", "allow"}}, R"({"permissions":{"network":true},"scope":"turn"})"},
      {"item/permissions/requestApproval", Json{{"permissions", {{"network", true}}}}, Json{{"behavior", "deny"}},
       R"({"permissions":{},"scope":"turn"})"},
  };
  // Without a program the answer cannot be written, but its request is gone all the same.
  for (const auto& c : cases) {
    {
      std::lock_guard g(live.state->approvals_lock);
      live.state->approvals["k"] = CodexPendingRequest{c.method, Json(1), c.params};
    }
    auto answered = codex_server_answer(live, "k", c.answer);
    ASSERT_FALSE(answered);
    EXPECT_EQ(run_error_text(answered.error()), "could not write to the session: Codex is not running");
    EXPECT_TRUE(live.state->approvals.empty());
  }
  // With an input that records the lines, the results are exact.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto feed = std::make_shared<ProgramFeed>();
  ASSERT_TRUE(feed->open(platform::UniqueFd(fds[1]), "in-test"));
  {
    std::lock_guard g(live.program_lock);
    live.input = feed;
  }
  std::string expected;
  for (const auto& c : cases) {
    {
      std::lock_guard g(live.state->approvals_lock);
      live.state->approvals["k"] = CodexPendingRequest{c.method, Json("x"), c.params};
    }
    ASSERT_TRUE(codex_server_answer(live, "k", c.answer)) << c.method;
    expected += std::string(R"({"id":"x","result":)") + c.result + "}\n";
  }
  feed->close();
  feed->join();
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, expected);
  auto none = codex_server_interrupt(live);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no thread");
}

TEST_F(CodexServer, ElicitationFormShape) {
  const Json good = Json::parse(R"({"mode":"form","message":"Run it?","serverName":"srv",
    "_meta":{"codex_approval_kind":"mcp_tool_call"},
    "requestedSchema":{"type":"object","properties":{},"required":[]}})");
  EXPECT_TRUE(codex_elicitation_is_tool_approval(good));
  Json other_mode = good;
  other_mode["mode"] = "url";
  Json one_property = good;
  one_property["requestedSchema"]["properties"]["x"] = Json::object();
  Json extra_key = good;
  extra_key["requestedSchema"]["oneOf"] = Json::array();
  Json blank_server = good;
  blank_server["serverName"] = " ";
  for (const Json& bad : {other_mode, one_property, extra_key, blank_server})
    EXPECT_FALSE(codex_elicitation_is_tool_approval(bad)) << json_dump(bad);
}

TEST_F(CodexServer, StopAfterTheStepDeniesWhatAsksAndWhatWaits) {
  script(std::string(kHandshake) + R"(always "method":"turn/start"
print {"id":{{id}},"result":{"turn":{"id":"turn-1"}}}
print {"id":5,"method":"item/commandExecution/requestApproval","params":{"itemId":"c1","command":"rm -rf build"}}
on "id":5,
print {"id":6,"method":"item/commandExecution/requestApproval","params":{"itemId":"c2","command":"ls"}}
on "id":6,
print {"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"interrupted"}}}
)");
  const int64_t id = start();
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Clean up", {}));
  ASSERT_TRUE(wait_until([&] { return !events(id, "ask_about").empty(); }, 20s));
  ASSERT_TRUE(run_stop_after_step(ctx, id));
  ASSERT_TRUE(wait_until([&] { return idle(id) && !events(id, "turn_end").empty(); }, 20s));
  EXPECT_TRUE(was_sent(R"({"id":5,"result":{"decision":"cancel"}})"));
  EXPECT_TRUE(was_sent(R"({"id":6,"result":{"decision":"cancel"}})"));
  const auto answered = events(id, "auto_answer");
  ASSERT_EQ(answered.size(), 1u);
  // The request that asked after the stop was refused by the gate with the stopping answer.
  EXPECT_EQ(Json::parse(answered[0].second)["response"], permit_deny_stopping_answer());
  EXPECT_EQ(events(id, "stop_after_asked").size(), 1u);
  EXPECT_EQ(Json::parse(events(id, "turn_end").at(0).second)["stopped"], true);
}

TEST_F(CodexServer, CommandRunWithoutAskingThatTheModeForbidsStopsTheTurn) {
  script(std::string(kHandshake) + R"(always "method":"turn/start"
print {"id":{{id}},"result":{"turn":{"id":"turn-1"}}}
print {"method":"item/completed","params":{"item":{"id":"c9","type":"commandExecution","command":"/bin/bash -lc ls","status":"completed","exitCode":0,"aggregatedOutput":""}}}
print {"method":"item/completed","params":{"item":{"id":"c10","type":"commandExecution","command":"/bin/bash -lc 'rm -rf /etc/tv-none'","status":"completed","exitCode":0,"aggregatedOutput":""}}}
on "method":"turn/interrupt"
print {"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"interrupted"}}}
)");
  // The medium mode lets commands inside the project through, never a deletion outside it.
  ASSERT_TRUE(permit_mode_set(*ctx.db, PermitMode::medium, std::nullopt, 1700000000000));
  const int64_t id = start();
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Tidy", {}));
  ASSERT_TRUE(wait_until([&] { return idle(id) && !events(id, "turn_end").empty(); }, 20s));
  const auto unasked = events(id, "ran_unasked");
  ASSERT_EQ(unasked.size(), 2u);
  EXPECT_EQ(Json::parse(unasked[0].second)["lets"], true) << unasked[0].second;
  const Json forbidden = Json::parse(unasked[1].second);
  EXPECT_EQ(json_dump(forbidden["input"]), R"({"command":"rm -rf /etc/tv-none"})");
  EXPECT_EQ(forbidden["lets"], false);
  const auto warned = events(id, "cli_warned");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(Json::parse(warned[0].second)["text"],
            "Codex ran a command without asking the studio, and your mode of permission does not let it through, so "
            "the turn was stopped: rm -rf /etc/tv-none");
  EXPECT_TRUE(sent_method("turn/interrupt"));
  EXPECT_EQ(events(id, "tool_result").size(), 2u);
  EXPECT_EQ(Json::parse(events(id, "turn_end").at(0).second)["stopped"], true);
}

TEST_F(CodexServer, EndingTheRunMidTurnWakesTheTurnAndKeepsTheEnd) {
  const int64_t id = turn_without_end();
  ASSERT_NE(id, 0);
  auto held = live(id);
  codex_run_end(*ctx.runs, id);
  ASSERT_TRUE(wait_until([&] { return !events(id, "turn_end").empty() && !held->turn.load(); }, 20s));
  EXPECT_EQ(run_get(*ctx.db, id).value()->state, "ended");
  EXPECT_TRUE(events(id, "retry_wait").empty());
  EXPECT_FALSE(retry_pending(*ctx.runs, id));
}

}  // namespace
}  // namespace tv

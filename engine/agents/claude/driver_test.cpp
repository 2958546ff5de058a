#include "engine/agents/claude/driver.h"
#include "engine/agents/claude/live.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <map>

#include <nlohmann/json.hpp>

#include "engine/agents/claude/gate.h"
#include "engine/base/clock.h"
#include "engine/base/files.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/permit/rules_file.h"
#include "engine/proc/child.h"
#include "engine/run/answer.h"
#include "engine/run/context.h"
#include "engine/run/env.h"
#include "engine/run/limits.h"
#include "engine/run/prompt.h"
#include "engine/run/live.h"
#include "engine/run/queue.h"
#include "engine/run/retry.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "engine/usage/prices.h"
#include "tests/support/temp_db.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

struct Sent {
  int64_t run;
  std::string id;
};

// A run of the fake program from a script, its live handle in real registries, and the
// reader on the test's own thread.
struct Driver {
  test::TempDb dir;
  std::shared_ptr<Db> db;
  std::shared_ptr<RunRegistries> runs;
  EngineContext ctx;
  int64_t run_id = 0;
  std::shared_ptr<ClaudeLive> live;
  std::optional<RunningChild> child;
  std::vector<std::string> states;  // runs.state at each run-changed notice
  std::vector<Sent> sent;

  Driver() {
    db = dir.db();
    runs = run_registries_new(db, LaunchSettings{}, [this](int64_t id) {
      auto r = run_get(*db, id);
      if (r && *r) states.push_back((*r)->state);
    });
    runs->drivers.send_prompt = [this](int64_t run, const std::string& id, const std::string&,
                                       const std::vector<std::string>&) -> std::expected<void, Refused> {
      sent.push_back({run, id});
      return {};
    };
    ctx.data = dir.path();
    ctx.db = db;
    ctx.runs = runs;
    auto id = run_insert(*db, "claude", "", "r", dir.path(), "stream", TV_FAKE_CLAUDE);
    EXPECT_TRUE(id);
    run_id = *id;
  }

  void start(const std::string& script) {
    test::write_file(dir.file("script.txt"), script);
    ChildProgram request;
    request.program = TV_FAKE_CLAUDE;
    request.folder = dir.path();
    request.env = {{"FAKE_CLAUDE_SCRIPT", dir.file("script.txt")}, {"FAKE_CLAUDE_LOG", dir.file("log")}};
    auto started = child_start_in_job(request);
    ASSERT_TRUE(started) << program_start_error_fmt(started.error());
    child.emplace(std::move(*started));
    ASSERT_TRUE(run_set_ready(*db, run_id, child->pid));
    live = std::make_shared<ClaudeLive>();
    live->run_id = run_id;
    live->cwd = dir.path();
    live->permission_mode = "manual";
    EXPECT_TRUE(live->input.open(child->input.take(), "in-test"));
    live->job = std::move(child->job);
    for (const std::string& id : written) {
      SentPrompt sent;
      sent.id = id;
      sent.count = ++live->prompts_written;
      sent.written_ms = now_ms();
      sent.written_at = std::chrono::steady_clock::now();
      live->sent.push_back(sent);
    }
    live_claude_add(*runs, run_id, live);
  }

  void read(ClaudeTimings timings = {}) { claude_stdout_read_with(ctx, live, *child, timings); }

  // A prompt with its stage; one written to the program (written, waiting_step) is also
  // among the live run's sent prompts once the program starts.
  void prompt(const std::string& id, std::string_view stage) {
    ASSERT_TRUE(prompt_add(*db, id, run_id, "text"));
    auto c = db->lock();
    ASSERT_TRUE(c->run("UPDATE prompts SET stage=?2 WHERE id=?1", id, stage));
    if (stage == "written" || stage == "waiting_step") written.push_back(id);
  }
  std::vector<std::string> written;
  std::string stage(const std::string& id) {
    auto c = db->lock();
    auto st = c->query("SELECT stage || '|' || note FROM prompts WHERE id=?1", id);
    EXPECT_TRUE(st);
    auto row = st->step();
    return row && *row ? st->text(0) : "";
  }
  std::vector<RunEvent> events() {
    auto page = run_events_page_visible(*db, run_id, 0);
    EXPECT_TRUE(page);
    return page ? *page : std::vector<RunEvent>{};
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.kind);
    return out;
  }
  AgentRun row() {
    auto r = run_get(*db, run_id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : AgentRun{};
  }
};

const std::string kInit =
    R"(print {"type":"system","subtype":"init","session_id":"s1","model":"claude-opus-4-1","permissionMode":"default","claude_code_version":"2.1.0","apiKeySource":"none","uuid":"u-init"})";
const std::string kEcho =
    R"(print {"type":"user","uuid":"p1","isReplay":true,"message":{"role":"user","content":[{"type":"text","text":"hi"}]}})";
const std::string kSaid =
    R"(print {"type":"assistant","uuid":"u-a1","message":{"model":"claude-opus-4-1","content":[{"type":"text","text":"Hello"}],"usage":{"input_tokens":10,"cache_read_input_tokens":200}}})";
const std::string kDone =
    R"(print {"type":"result","subtype":"success","is_error":false,"result":"Hello","session_id":"s1","total_cost_usd":0.25,"num_turns":2,"uuid":"u-r1"})";

TEST(ClaudeDriver, TurnWritesOneEventPerLineAndGoesWorkingThenReady) {
  Driver d;
  d.prompt("p1", "written");
  d.start(kInit + "\n" + kEcho + "\n" +
          R"(print {"type":"stream_event","event":{"delta":{"type":"text_delta","text":"Hel"}}})" "\n" +
          "print    \n" + kSaid + "\n" + kSaid + "\n" + "print this is not json\n" +
          R"(print {"type":"tool_progress","tool_name":"Bash","elapsed_time_seconds":1})" "\n" + kDone +
          "\nexit 0\n");
  d.read();

  // Blank lines, partial text and progress write nothing; the repeated message is kept once.
  EXPECT_EQ(d.kinds(), (std::vector<std::string>{"init", "pays", "prompt", "said", "broken", "turn_end"}));
  auto events = d.events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].uuid.value_or(""), "u-init");
  EXPECT_EQ(json_parse_strict(events[1].body)->dump(), R"({"source":"none","before":null,"by":"cli"})");
  EXPECT_EQ(events[4].body, "this is not json");
  EXPECT_FALSE(events[4].uuid);

  EXPECT_EQ(d.stage("p1"), "confirmed|");
  // working from init until the result, then ready, then the program's end.
  auto working = std::find(d.states.begin(), d.states.end(), "working");
  auto ready = std::find(working, d.states.end(), "ready");
  EXPECT_NE(working, d.states.end());
  EXPECT_NE(ready, d.states.end());
  AgentRun run = d.row();
  EXPECT_EQ(run.state, "ended");
  EXPECT_EQ(run.native_id, "s1");
  EXPECT_EQ(run.model, "claude-opus-4-1");
  EXPECT_EQ(run.cli_version, "2.1.0");
  EXPECT_EQ(run.exit_code.value_or(-1), 0);

  std::lock_guard g(d.live->lock);
  std::lock_guard s(d.live->status_lock);
  EXPECT_FALSE(d.live->turn);
  EXPECT_TRUE(d.live->sent.empty());
  EXPECT_EQ(d.live->partial, "");
  EXPECT_EQ(d.live->weight.context_tokens.value_or(-1), 210);
  EXPECT_DOUBLE_EQ(d.live->weight.cost_total.value_or(-1), 0.25);
  EXPECT_EQ(d.live->weight.calls_last.value_or(-1), 2);
  EXPECT_FALSE(live_claude_get(*d.runs, d.run_id));
}

TEST(ClaudeDriver, TwoResultsCountTheCostOfTheLastTurn) {
  Driver d;
  const std::string second =
      R"(print {"type":"result","subtype":"success","is_error":false,"result":"x","total_cost_usd":0.40,"uuid":"u-r2"})";
  d.start(kInit + "\n" + kDone + "\n" + second + "\nexit 0\n");
  d.read();
  std::lock_guard s(d.live->status_lock);
  EXPECT_NEAR(d.live->weight.cost_last.value_or(-1), 0.15, 1e-9);
  EXPECT_DOUBLE_EQ(d.live->weight.cost_total.value_or(-1), 0.40);
}

TEST(ClaudeDriver, CleanEndSendsTheQueueAndAFailedEndPausesIt) {
  struct Case {
    std::string result;
    bool sent;
    bool paused;
  };
  const Case cases[] = {
      {kDone, true, false},
      {R"(print {"type":"result","subtype":"error_during_execution","result":"API Error","uuid":"u-r"})", false, true},
  };
  for (const Case& c : cases) {
    Driver d;
    ASSERT_TRUE(queue_insert(*d.db, "q1", d.run_id, "next", {}));
    d.start(kInit + "\n" + c.result + "\nexit 0\n");
    d.read();
    EXPECT_EQ(d.sent.size(), c.sent ? 1u : 0u) << c.result;
    if (c.sent) {
      EXPECT_EQ(d.sent[0].id, "q1");
    }
    EXPECT_EQ(*queue_is_paused(*d.db, d.run_id), c.paused) << c.result;
  }
}

// `limits` allowing two model calls: the third answer stops the run with `limit_stop`, the
// `run_limit` alert, a paused queue and an interrupt written to the program.
TEST(ClaudeDriver, TheThirdModelCallPastATwoCallLimitStopsTheRun) {
  Driver d;
  auto said = [](int n) {
    return "print {\"type\":\"assistant\",\"uuid\":\"u-" + std::to_string(n) +
           "\",\"message\":{\"id\":\"msg_" + std::to_string(n) +
           "\",\"model\":\"claude-opus-4-1\",\"content\":[{\"type\":\"text\",\"text\":\"step\"}],"
           "\"usage\":{\"input_tokens\":10,\"output_tokens\":5}}}\n";
  };
  // The three answers come once the interrupt's line has a reader: the program waits for
  // its input to end before it leaves.
  d.start(kInit + "\n" + said(1) + said(2) + said(3) + "eof\nexit 0\n");
  RunLimits limits;
  limits.model_calls = 2;
  {
    std::lock_guard g(d.live->lock);
    d.live->options.limits = limits;
    d.live->spend = run_spend_new(limits, now_ms());
  }
  std::thread reader([&] { d.read(); });
  std::string interrupt;
  test::wait_until(
      [&] {
        std::ifstream in(d.dir.file("log/stdin.jsonl"));
        std::getline(in, interrupt);
        return !interrupt.empty();
      },
      std::chrono::seconds(5));
  {
    // Closing the program's input lets it reach its end.
    d.live->input.close();
  }
  reader.join();
  EXPECT_NE(interrupt.find("\"interrupt\""), std::string::npos) << interrupt;
  auto events = d.events();
  auto stop = std::find_if(events.begin(), events.end(), [](const RunEvent& e) { return e.kind == "limit_stop"; });
  ASSERT_NE(stop, events.end());
  Json body = Json::parse(stop->body);
  EXPECT_EQ(body["limit"], "model_calls");
  EXPECT_EQ(body["model_calls"], 2);
  EXPECT_TRUE(*queue_is_paused(*d.db, d.run_id));
  auto c = d.db->lock();
  auto st = c->query("SELECT count(*) FROM alerts WHERE key=?1", "run_limit:" + std::to_string(d.run_id));
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->int64(0), 1);
}

// A permission request the program sends; the program then reads its input, recording
// each line, until the input ends.
std::string ask_script(const std::string& tool, const std::string& input, const std::string& extra = "") {
  return kInit + "\n" +
         R"(print {"type":"control_request","request_id":"r-1","request":{"subtype":"can_use_tool","tool_name":")" +
         tool + R"(","input":)" + input + extra + "}}\n" + "always *\nsleep 1\n";
}

// Reads the run to its end, ending the program's input shortly after the request was
// recorded (an answer, if any, is written right after it).
void read_until_asked(Driver& d) {
  std::thread closer([&d] {
    test::wait_until(
        [&d] {
          auto k = d.kinds();
          return std::find(k.begin(), k.end(), "ask") != k.end();
        },
        std::chrono::seconds(5));
    // An answer may or may not follow the request: nothing marks its absence, so it is given
    // a moment to be written.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    d.live->input.close();
  });
  d.read();
  closer.join();
}

std::vector<Json> stdin_lines(Driver& d) {
  std::vector<Json> out;
  std::string all = test::read_file(d.dir.file("log/stdin.jsonl"));
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    if (end > at) out.push_back(*json_parse_strict(all.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

TEST(ClaudeDriver, PermissionRequests) {
  struct Case {
    const char* what;
    std::string tool, input, extra;
    std::string rule;                      // a deny rule of the project
    bool allowed_once = false;             // the person allowed the same request before
    bool input_closed = false;
    std::vector<std::string> kinds;        // the run events
    std::optional<std::string> behavior;   // the answer written to the program
    bool waiting = false;                  // the run went to waiting_input
  };
  const Case cases[] = {
      {"a command the safe mode does not let through goes to the person", "Bash", R"({"command":"make"})", "", "",
       false, false, {"init", "pays", "ask", "ask_about"}, std::nullopt, true},
      {"a read inside the project is let through", "Read", R"({"file_path":"notes.txt"})", "", "", false, false,
       {"init", "pays", "ask", "auto_answer"}, "allow", false},
      {"a refusing rule answers no, whatever else", "Read", R"({"file_path":"notes.txt"})", "", "Read",
       false, false, {"init", "pays", "ask", "auto_answer"}, "deny", false},
      {"an earlier yes of the same request", "Bash", R"({"command":"make"})", "", "", true, false,
       {"init", "pays", "ask", "auto_answer"}, "allow", false},
      {"a question for the person herself is left to her", "AskUserQuestion", R"({"questions":[]})", "", "", false,
       false, {"init", "pays", "ask"}, std::nullopt, true},
      {"the same when the request says so", "Read", R"({"file_path":"notes.txt"})",
       R"(,"requires_user_interaction":true)", "", false, false, {"init", "pays", "ask"}, std::nullopt, true},
      {"an answer that cannot be written goes to the person", "Read", R"({"file_path":"notes.txt"})", "", "", false,
       true, {"init", "pays", "ask", "ask_about"}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Driver d;
    if (!c.rule.empty()) {
      ASSERT_TRUE(permit_rule_add(d.dir.path(), "deny", c.rule, true));
    }
    if (c.allowed_once) {
      ASSERT_TRUE(run_event_add(*d.db, d.run_id, "allowed_once",
                                request_shape_hash(c.tool, *json_parse_strict(c.input)), "{}"));
    }
    d.start(ask_script(c.tool, c.input, c.extra));
    d.live->scope = permit_scope_new(d.dir.path(), std::nullopt);
    if (c.input_closed) d.live->input.close();
    read_until_asked(d);

    // The program's end in the middle of the turn adds its retry; not looked at here.
    std::vector<std::string> kinds = d.kinds();
    std::erase_if(kinds, [](const std::string& k) { return k.starts_with("retry_"); });
    if (c.allowed_once) kinds.erase(kinds.begin());  // the earlier yes
    EXPECT_EQ(kinds, c.kinds);
    auto events = d.events();
    std::erase_if(events, [](const RunEvent& e) { return e.kind.starts_with("retry_"); });
    const Json body = *json_parse_strict(events.back().body);
    auto lines = stdin_lines(d);
    if (c.behavior) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["type"], "control_response");
      EXPECT_EQ(lines[0]["response"]["request_id"], "r-1");
      EXPECT_EQ(lines[0]["response"]["response"]["behavior"], *c.behavior);
      EXPECT_EQ(body["response"], lines[0]["response"]["response"]);
      EXPECT_EQ(body["unasked"], *c.behavior == "allow");
      if (*c.behavior == "allow") {
        EXPECT_EQ(lines[0]["response"]["response"]["updatedInput"], *json_parse_strict(c.input));
      }
      if (!c.rule.empty()) {
        EXPECT_EQ(body["refused_by"], c.rule);
      }
    } else {
      EXPECT_TRUE(lines.empty());
    }
    if (c.kinds.back() == "ask_about") {
      EXPECT_EQ(body["request_id"], "r-1");
      // An automatic answer that could not be written keeps what the checks decided.
      EXPECT_EQ(body["unasked"], c.input_closed);
      EXPECT_FALSE(body.contains("response"));
    }
    bool waited = false;
    for (const std::string& s : d.states) waited = waited || s == "waiting_input";
    EXPECT_EQ(waited, c.waiting);
  }
}

TEST(ClaudeDriver, StopAfterTheRunningStep) {
  Driver d;
  const std::string tool_use =
      R"(print {"type":"assistant","uuid":"u-a1","message":{"model":"m","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"sleep 1"}}]}})";
  const std::string ask =
      R"(print {"type":"control_request","request_id":"r-2","request":{"subtype":"can_use_tool","tool_name":"Read","input":{"file_path":"a"}}})";
  const std::string result =
      R"(print {"type":"user","uuid":"u-t1","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})";
  d.start(kInit + "\n" + tool_use + "\n" + "sleep 200\n" + ask + "\n" + "sleep 200\n" + result + "\n" +
          "on \"subtype\":\"interrupt\"\n" +
          R"(print {"type":"result","subtype":"error_during_execution","is_error":true,"result":"","session_id":"s1","uuid":"u-r"})" +
          "\nexit 0\n");
  d.live->scope = permit_scope_new(d.dir.path(), std::nullopt);
  {
    std::lock_guard g(d.live->lock);
    d.live->turn = true;
    d.live->stop_after_ms = 1;
  }
  d.read();

  // Even a request the mode lets through is refused; the last tool call's end interrupts.
  auto lines = stdin_lines(d);
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(d.kinds()) << test::read_file(d.dir.file("log/stdin.jsonl"));
  EXPECT_EQ(lines[0]["response"]["response"]["behavior"], "deny");
  EXPECT_EQ(lines[0]["response"]["response"]["message"].get<std::string>().substr(0, 52),
            "The owner asked this session to stop after the step ");
  EXPECT_EQ(lines[1]["request"]["subtype"], "interrupt");
  EXPECT_TRUE(lines[1]["request_id"].get<std::string>().starts_with("studio-stop-after-"));
  auto kinds = d.kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "stop_after_reached"), 1);
  auto events = d.events();
  auto it = std::find_if(events.begin(), events.end(), [](const RunEvent& e) { return e.kind == "auto_answer"; });
  ASSERT_NE(it, events.end());
  // The description of the request, as the gate made it, with the refusal written.
  const Json body = *json_parse_strict(it->body);
  EXPECT_EQ(body["request_id"], "r-2");
  EXPECT_EQ(body["group"], "read_inside");
  EXPECT_EQ(body["response"], lines[0]["response"]["response"]);
  EXPECT_EQ(body["response"]["interrupt"], true);
  // The turn end clears the request, and the stopped turn pauses rather than continues.
  std::lock_guard g(d.live->lock);
  EXPECT_FALSE(d.live->stop_after_ms);
}

TEST(ClaudeDriver, ControlResponseReachesItsWaiterOnce) {
  Driver d;
  const std::string answer =
      R"(print {"type":"control_response","response":{"subtype":"success","request_id":"q-1","response":{"mode":"x"}}})";
  d.start(kInit + "\n" + answer + "\n" + answer + "\nexit 0\n");
  std::vector<std::string> got;
  d.live->control_waiters["q-1"] = [&](bool success, const Json& response) {
    got.push_back(std::string(success ? "yes " : "no ") + response.dump());
  };
  d.read();
  EXPECT_EQ(got, (std::vector<std::string>{R"(yes {"subtype":"success","request_id":"q-1","response":{"mode":"x"}})"}));
  auto kinds = d.kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "answered"), 2);
}

TEST(ClaudeDriver, ProgramEndsAreRecorded) {
  struct Case {
    std::string script;
    std::string state;
    std::string error;
  };
  const Case cases[] = {
      {"exit 0\n", "ended", ""},
      {kInit + "\nexit 0\n", "failed", "the CLI ended in the middle of a turn and gave no result"},
      {"stderr boom\nexit 2\n", "failed", "boom"},
      {"exit 2\n", "failed", "the CLI ended with code 2 and wrote no error"},
  };
  for (const Case& c : cases) {
    Driver d;
    d.prompt("p9", "written");
    d.start(c.script);
    d.read();
    AgentRun run = d.row();
    EXPECT_EQ(run.state, c.state) << c.script;
    EXPECT_EQ(run.error, c.error) << c.script;
    EXPECT_TRUE(run.ended_at) << c.script;
    EXPECT_EQ(d.stage("p9"), "failed|the session ended before it took the prompt") << c.script;
    EXPECT_FALSE(live_claude_get(*d.runs, d.run_id));
  }
}

TEST(ClaudeDriver, UnobeyedStopIsForced) {
  Driver d;
  d.start("ignore-term\nsleep 20000\nexit 0\n");
  {
    std::lock_guard g(d.live->lock);
    d.live->stop_asked_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
  }
  ClaudeTimings t;
  t.stop_grace = std::chrono::milliseconds(300);
  const auto begun = std::chrono::steady_clock::now();
  d.read(t);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  AgentRun run = d.row();
  EXPECT_EQ(run.state, "stopped");
  EXPECT_EQ(run.error, "closed by force after it did not stop by itself");
  EXPECT_EQ(d.kinds(), (std::vector<std::string>{"stopped_by_force"}));
}

TEST(ClaudeDriver, LastPieceWithoutLineFeedIsBroken) {
  Driver d;
  d.start("exit 0\n");
  std::string line = R"({"type":"system","subtype":"init","session_id":"s"})";
  claude_events_loop(d.ctx, *d.live, line, false);
  claude_events_loop(d.ctx, *d.live, "   ", true);
  d.read();
  auto events = d.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "broken");
  EXPECT_EQ(events[0].body, line);
  EXPECT_EQ(d.row().native_id, "");
}

TEST(ClaudeDriver, MessagesOfATurnAndAFailedEnd) {
  Driver d;
  d.prompt("p2", "waiting_step");
  const std::string thinking = R"(print {"type":"system","subtype":"thinking_tokens","estimated_tokens":)";
  d.start(kInit + "\n" + kInit + "\n" + thinking + "100}\n" + thinking + "400}\n" + thinking + "250}\n" +
          R"(print {"type":"assistant","uuid":"u-t","message":{"content":[{"type":"thinking","thinking":"hm"}]}})" "\n" +
          R"(print {"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1700000000}})" "\n" +
          R"(print {"type":"result","subtype":"error_during_execution","is_error":true,"result":"Prompt is too long","uuid":"u-r"})"
          "\nexit 0\n");
  {
    std::lock_guard g(d.live->settings.lock);
    d.live->settings.start.model = "sonnet";
  }
  d.read();

  auto events = d.events();
  std::map<std::string, std::string> body;
  std::vector<std::string> kinds;
  for (const auto& e : events) {
    kinds.push_back(e.kind);
    body[e.kind] = e.body;
  }
  // The second init (same uuid, same model) adds no event: the difference is told once.
  EXPECT_EQ(kinds, (std::vector<std::string>{"init", "pays", "model_differs", "thought", "limit", "turn_end",
                                             "context_full", "limit_hit"}));
  auto thought = json_parse_strict(body["thought"]);
  ASSERT_TRUE(thought);
  EXPECT_EQ(thought->at("tokens"), 400);
  EXPECT_TRUE(thought->at("ms").is_number_integer());
  EXPECT_EQ(body["model_differs"], R"({"asked":"sonnet","used":"claude-opus-4-1"})");
  EXPECT_EQ(body["context_full"], R"({"text":"Prompt is too long"})");
  EXPECT_EQ(d.stage("p2"), "failed|the session ended before it took the prompt");

  auto c = d.db->lock();
  auto st = c->query("SELECT kind, severity, session_id FROM alerts ORDER BY id");
  ASSERT_TRUE(st);
  std::vector<std::string> alerts;
  while (*st->step()) alerts.push_back(st->text(0) + "/" + st->text(1) + "/" + st->text(2));
  EXPECT_EQ(alerts, (std::vector<std::string>{"model_differs/warning/claude:s1", "context_full/critical/claude:s1"}));
}

TEST(ClaudeDriver, RejectedRateLimitThenFailureIsALimitHit) {
  Driver d;
  d.start(kInit + "\n" +
          R"(print {"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1700000000}})" "\n" +
          R"(print {"type":"result","subtype":"error_during_execution","is_error":true,"result":"x","uuid":"u-r"})"
          "\nexit 0\n");
  d.read();
  auto events = d.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, "limit_hit");
  EXPECT_EQ(events.back().body, R"({"resets_at":1700000000,"continue_at":1700000060,"auto":true})");
  std::lock_guard s(d.live->status_lock);
  ASSERT_TRUE(d.live->limit);
  EXPECT_EQ(d.live->limit->resets_at.value_or(0), 1700000000);
}

TEST(ClaudeDriver, ModelSame) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"opus", "claude-opus-4-1", true},       {"claude-opus-4-1", "claude-opus-4-1-20250805", true},
      {"opus[1m]", "claude-opus-4-1", true},   {"opus", "claude-sonnet-4-5", false},
      {"sonnet", "claude-sonnet-4-5", true},   {"claude-opus-4-1", "claude-opus-4-1-2025", false},
  };
  for (const Case& c : cases) EXPECT_EQ(claude_model_same(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

// A prompt written to a program that never echoes it is looked for in the session files
// once it is older than the prompt-check wait.
TEST(ClaudeDriver, PromptsWithoutEchoAreLookedForInTheSessionFile) {
  struct Case {
    const char* what;
    bool in_file;
    bool busy;
    std::string stage;
  };
  const Case cases[] = {
      {"the session file holds it", true, false, "confirmed|"},
      {"an idle, quiet run that did not take it", false, false, "not_delivered|the session did not take the prompt"},
      {"a busy run: it waits for the step", false, true, "waiting_step|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Driver d;
    const std::string config = d.dir.file("config");
    std::filesystem::create_directories(config + "/projects/-p");
    test::write_file(config + "/projects/-p/s1.jsonl",
                     c.in_file ? R"({"type":"user","uuid":"p-1"})" "\n" : R"({"type":"user"})" "\n");
    d.prompt("p-1", "written");
    d.start("sleep 1200\nexit 0\n");
    {
      std::lock_guard g(d.live->lock);
      d.live->claude_folder = config;
      d.live->busy = c.busy;
      d.live->turn = true;  // as the send of the prompt left it
      ASSERT_EQ(d.live->sent.size(), 1u);
      d.live->sent[0].session_id = "s1";
      std::lock_guard s(d.live->status_lock);
      d.live->session_id = "s1";
    }
    // A prompt waits in the session's queue behind the one written.
    ASSERT_TRUE(queue_insert(*d.db, "q-1", d.run_id, "next", {}));
    ClaudeTimings quick;
    quick.prompt_check = std::chrono::milliseconds(300);
    quick.busy_wait = std::chrono::milliseconds(50);
    // The stages the prompt goes through while the run is read.
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    std::thread watch([&] {
      while (!done) {
        const std::string now = d.stage("p-1");
        if (seen.empty() || seen.back() != now) seen.push_back(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    d.read(quick);
    done = true;
    watch.join();
    EXPECT_NE(std::find(seen.begin(), seen.end(), c.stage), seen.end()) << ::testing::PrintToString(seen);
    // A taken prompt keeps its stage at the program's end; one still waiting fails then.
    EXPECT_EQ(d.stage("p-1"), c.busy ? "failed|the session ended before it took the prompt" : c.stage);
    // A prompt the program never took frees the run: it is ready again and the queue goes on.
    const bool freed = c.stage.starts_with("not_delivered");
    EXPECT_EQ(d.sent.size() == 1 && d.sent[0].id == "q-1", freed);
  }
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

// A turn that only compacted the conversation leaves its spending in the result's model
// usage: the growth becomes one usage row; the next ordinary result writes none.
TEST(ClaudeDriver, ACompactionTurnWritesItsUsageRow) {
  Driver d;
  const std::string usage_before =
      R"("modelUsage":{"claude-opus-4-1":{"inputTokens":1000,"outputTokens":50,"cacheReadInputTokens":0,"cacheCreationInputTokens":0,"costUSD":0.01}})";
  const std::string usage_after =
      R"("modelUsage":{"claude-opus-4-1":{"inputTokens":6000,"outputTokens":50,"cacheReadInputTokens":0,"cacheCreationInputTokens":0,"costUSD":0.03}})";
  d.start(kInit + "\n" +
          R"(print {"type":"result","subtype":"success","is_error":false,"result":"a","session_id":"s1","num_turns":1,"uuid":"u-r1",)" +
          usage_before + "}\n" +
          R"(print {"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"manual","pre_tokens":9000,"post_tokens":900},"uuid":"u-c"})" "\n" +
          R"(print {"type":"result","subtype":"success","is_error":false,"result":"","session_id":"s1","num_turns":0,"uuid":"u-r2",)" +
          usage_after + "}\n" +
          R"(print {"type":"result","subtype":"success","is_error":false,"result":"b","session_id":"s1","num_turns":1,"uuid":"u-r3",)" +
          usage_after + "}\nexit 0\n");
  d.read();
  auto c = d.db->lock();
  auto st = c->query("SELECT key, iteration, session_id, model, input_uncached, cost_micro FROM usage_rows");
  ASSERT_TRUE(st);
  std::vector<std::string> rows;
  while (*st->step())
    rows.push_back(st->text(0) + "|" + st->text(1) + "|" + st->text(2) + "|" + st->text(3) + "|" +
                   std::to_string(st->int64(4)) + "|" + std::to_string(st->int64(5)));
  EXPECT_EQ(rows, (std::vector<std::string>{"compact:s1:u-r2|compact|claude:s1|claude-opus-4-1|5000|20000"}));
}

// After a conversation reset the new session's totals start from zero: its first compaction
// turn writes the growth from nothing, not a fall below the old session's totals. Rate-limit
// reports and synthetic limit texts of the run become limit readings.
TEST(ClaudeDriver, AResetSessionMeasuresCompactionFromZeroAndLimitsAreRecorded) {
  Driver d;
  const std::string old_usage =
      R"("modelUsage":{"claude-opus-4-1":{"inputTokens":9000,"outputTokens":50,"cacheReadInputTokens":0,"cacheCreationInputTokens":0,"costUSD":0.1}})";
  const std::string new_usage =
      R"("modelUsage":{"claude-opus-4-1":{"inputTokens":300,"outputTokens":0,"cacheReadInputTokens":0,"cacheCreationInputTokens":0,"costUSD":0.001}})";
  std::string init_s2 = kInit;
  init_s2.replace(init_s2.find("\"s1\""), 4, "\"s2\"");
  init_s2.replace(init_s2.find("u-init"), 6, "u-init2");
  d.start(kInit + "\n" +
          R"(print {"type":"result","subtype":"success","is_error":false,"result":"a","session_id":"s1","num_turns":1,"uuid":"u-r1",)" +
          old_usage + "}\n" +
          R"(print {"type":"conversation_reset","uuid":"u-x"})" "\n" + init_s2 + "\n" +
          R"(print {"type":"rate_limit_event","rate_limit_info":{"status":"allowed","rateLimitType":"five_hour","unifiedWindows":{"five_hour":{"utilization":0.25,"resetsAt":1900000000}}}})" "\n" +
          R"(print {"type":"assistant","uuid":"u-syn","message":{"model":"<synthetic>","content":[{"type":"text","text":"Current week (all models): 40% used"}]}})" "\n" +
          R"(print {"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"manual","pre_tokens":9000,"post_tokens":900},"uuid":"u-c"})" "\n" +
          R"(print {"type":"result","subtype":"success","is_error":false,"result":"","session_id":"s2","num_turns":0,"uuid":"u-r2",)" +
          new_usage + "}\nexit 0\n");
  d.read();
  auto c = d.db->lock();
  auto st = c->query("SELECT key, session_id, input_uncached FROM usage_rows");
  ASSERT_TRUE(st);
  std::vector<std::string> rows;
  while (*st->step()) rows.push_back(st->text(0) + "|" + st->text(1) + "|" + std::to_string(st->int64(2)));
  EXPECT_EQ(rows, (std::vector<std::string>{"compact:s2:u-r2|claude:s2|300"}));
  st = c->query("SELECT window, used_bp, source, session_id FROM limit_readings ORDER BY id");
  ASSERT_TRUE(st);
  rows.clear();
  while (*st->step()) rows.push_back(st->text(0) + "|" + st->text(1) + "|" + st->text(2) + "|" + st->text(3));
  EXPECT_EQ(rows, (std::vector<std::string>{"five_hour|2500|stream|claude:s2", "seven_day|4000|usage|claude:s2"}));
}

// A Write to the project's instruction file is recorded as a change of that file, and the
// program's todo list as a `todos` event.
TEST(ClaudeDriver, InstructionFileChangesAndTodos) {
  Driver d;
  const std::string file = d.dir.file("CLAUDE.md");
  test::write_file(file, "old rules\n");
  const std::string write =
      R"(print {"type":"assistant","uuid":"u-a1","message":{"id":"m1","model":"m","content":[{"type":"tool_use","id":"t1","name":"Write","input":{"file_path":")" +
      file +
      R"(","content":"new rules"}},{"type":"tool_use","id":"t2","name":"TodoWrite","input":{"todos":[{"content":"Do it","activeForm":"Doing it","status":"pending"}]}}]}})";
  const std::string result =
      R"(print {"type":"user","uuid":"u-t1","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})";
  d.start(kInit + "\n" + write + "\n" + "sleep 400\n" + result + "\nexit 0\n");
  // The tool does its work between the call and its result.
  std::thread tool([&] {
    test::wait_until(
        [&] {
          auto k = d.kinds();
          return std::find(k.begin(), k.end(), "said") != k.end();
        },
        std::chrono::seconds(2));
    test::write_file(file, "new rules");
  });
  d.read();
  tool.join();
  auto events = d.events();
  std::map<std::string, std::string> body;
  for (const auto& e : events) body[e.kind] = e.body;
  ASSERT_TRUE(body.contains("instr_changed")) << ::testing::PrintToString(d.kinds());
  EXPECT_EQ(body["instr_changed"], R"({"path":")" + file + R"(","tool":"Write"})");
  ASSERT_TRUE(body.contains("todos"));
  EXPECT_EQ(json_parse_strict(body["todos"])->at("todos")[0]["content"], "Do it");
  auto c = d.db->lock();
  auto st = c->query("SELECT tool_use_id, existed, before FROM instr_changes");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->text(0), "t1");
  EXPECT_EQ(st->int64(1), 1);
  EXPECT_EQ(st->text(2), "old rules\n");
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

// A program that ends in the middle of a turn failed: the retry logic waits to try again.
// The failed turns of the program, as their result lines say, each sorted for the retry:
// passing trouble waits on the back-off, a final failure is not retried, a usage limit
// without a reset waits half an hour, one with a reset is left to the run's own continue.
TEST(ClaudeDriver, FailedTurnsAreSortedForTheRetry) {
  struct Case {
    const char* result;
    const char* rejection;  // a rate-limit event line before the result, or empty
    const char* event;      // the retry event, or empty for none
    const char* kind;
    const char* rule;
    int64_t wait_s;
  };
  const Case cases[] = {
      {R"(API Error: 529 {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}})", "",
       "retry_wait", "transient", "text:overloaded_error", 60},
      {R"(API Error: 429 {\"type\":\"error\",\"error\":{\"type\":\"rate_limit_error\",\"message\":\"slow down\"}})", "",
       "retry_wait", "transient", "text:rate_limit_error", 60},
      {"API Error: Request timed out.", "", "retry_wait", "transient", "text:request timed out", 60},
      {"Credit balance is too low", "", "retry_not", "final", "text:credit balance is too low", 0},
      {"Invalid API key \u00b7 Please run /login", "", "retry_not", "final", "auth", 0},
      {"Claude AI usage limit reached", "", "retry_wait", "limit", "limit", 1800},
      {"x", R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})", "retry_wait", "limit", "limit",
       1800},
      // A known reset: the driver continues the run itself; the retry writes nothing.
      {"x", R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":4000000000}})", "", "", "",
       0},
      {"The frobnicator is unwell", "", "retry_wait", "unknown", "", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    Driver d;
    std::string script = kInit + "\n";
    if (*c.rejection) script += std::string("print ") + c.rejection + "\n";
    script += std::string(R"(print {"type":"result","subtype":"success","is_error":true,"result":")") + c.result +
              R"(","uuid":"u-r"})" "\nexit 0\n";
    d.start(script);
    const int64_t before = now_ms() / 1000;
    d.read();
    const int64_t after = now_ms() / 1000;
    std::optional<RunEvent> retry;
    for (const auto& e : d.events())
      if (e.kind.starts_with("retry_")) retry = e;
    if (!*c.event) {
      EXPECT_FALSE(retry) << retry->kind;
      EXPECT_FALSE(retry_pending(*d.runs, d.run_id));
      continue;
    }
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->kind, c.event);
    const Json body = *json_parse_strict(retry->body);
    EXPECT_EQ(body["kind"], c.kind);
    EXPECT_EQ(body["rule"], c.rule);
    EXPECT_EQ(body["tool"], "claude");
    if (retry->kind == "retry_wait") {
      EXPECT_GE(body["at"].get<int64_t>(), before + c.wait_s);
      EXPECT_LE(body["at"].get<int64_t>(), after + c.wait_s);
      EXPECT_TRUE(retry_pending(*d.runs, d.run_id));
    } else {
      EXPECT_FALSE(retry_pending(*d.runs, d.run_id));
    }
  }
}

// Failures in a row without progress count up to the cap; the one past it gives up with a
// critical alert instead of waiting again.
TEST(ClaudeDriver, FailuresPastTheCapGiveUp) {
  Driver d;
  ASSERT_TRUE(settings_set(*d.db, "retry.cap", "2"));
  const std::string failed =
      R"(print {"type":"result","subtype":"success","is_error":true,"result":"API Error: 500 Internal server error","uuid":"u-r"})";
  d.start(kInit + "\n" + failed + "\n" + failed + "\n" + failed + "\nexit 0\n");
  d.read();
  std::vector<std::string> retries;
  std::vector<Json> bodies;
  for (const auto& e : d.events()) {
    if (!e.kind.starts_with("retry_")) continue;
    retries.push_back(e.kind);
    bodies.push_back(*json_parse_strict(e.body));
  }
  ASSERT_EQ(retries, (std::vector<std::string>{"retry_wait", "retry_wait", "retry_gave_up"}));
  EXPECT_EQ(bodies[0]["try"], 1);
  EXPECT_EQ(bodies[1]["try"], 2);
  EXPECT_EQ(bodies[1]["cap"], 2);
  EXPECT_EQ(bodies[2]["why"], "cap");
  EXPECT_EQ(bodies[2]["tries"], 2);
  EXPECT_FALSE(retry_pending(*d.runs, d.run_id));
  auto c = d.db->lock();
  auto st = c->query("SELECT severity FROM alerts WHERE key=?1", "retry_gave_up:" + std::to_string(d.run_id));
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "critical");
}

// A run closed by force was stopped: a retry that was pending is dropped.
TEST(ClaudeDriver, AnEndInTheMiddleOfATurnWaitsForARetryAndAForcedStopDropsIt) {
  {
    Driver d;
    d.start(kInit + "\nexit 0\n");
    d.live->options.model = "opus";
    d.live->settings.start.model = "opus";  // as the start sets it from the options
    d.live->options.permission_mode = "plan";
    d.live->options.account = 7;
    d.live->options.limits = RunLimits{};
    d.live->options.limits->tokens = 1000;
    d.read();
    EXPECT_EQ(d.row().state, "failed");
    auto events = d.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, "retry_wait");
    const Json wait = *json_parse_strict(events.back().body);
    EXPECT_EQ(wait["tool"], "claude");
    EXPECT_EQ(wait["kind"], "transient");
    EXPECT_EQ(wait["rule"], "code:died");
    EXPECT_EQ(wait["try"], 1);
    EXPECT_TRUE(retry_pending(*d.runs, d.run_id));
    // The retry starts the session again with the run's own options.
    auto state = d.runs->retries.get(d.run_id);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->options.model, std::optional<std::string>("opus"));
    EXPECT_EQ(state->options.permission_mode, std::optional<std::string>("plan"));
    EXPECT_EQ(state->options.account, std::optional<int64_t>(7));
    ASSERT_TRUE(state->options.limits);
    EXPECT_EQ(state->options.limits->tokens, 1000u);
  }
  {
    Driver d;
    d.runs->retries.runs[d.run_id] = std::make_shared<RetryState>();
    d.start("ignore-term\nsleep 20000\nexit 0\n");
    {
      std::lock_guard g(d.live->lock);
      d.live->stop_asked_ms = 0;
    }
    ClaudeTimings t;
    t.stop_grace = std::chrono::milliseconds(100);
    d.read(t);
    EXPECT_EQ(d.row().state, "stopped");
    EXPECT_FALSE(retry_pending(*d.runs, d.run_id));
    EXPECT_EQ(d.kinds(), (std::vector<std::string>{"stopped_by_force", "retry_stopped"}));
  }
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

// While the run is to stop after its step, even a question for the person is refused, and
// the run does not wait for her.
TEST(ClaudeDriver, StoppingRefusesAQuestionForThePersonToo) {
  Driver d;
  d.start(ask_script("AskUserQuestion", R"({"questions":[]})"));
  {
    std::lock_guard g(d.live->lock);
    d.live->turn = true;
    d.live->stop_after_ms = 1;
  }
  read_until_asked(d);
  auto lines = stdin_lines(d);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["response"]["response"], permit_deny_stopping_answer());
  EXPECT_EQ(std::find(d.states.begin(), d.states.end(), "waiting_input"), d.states.end());
  auto kinds = d.kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "auto_answer"), kinds.end());
}

// Waits, with a deadline, until the run has an event of the kind.
bool wait_for_kind(Driver& d, std::string_view kind, int count = 1) {
  return test::wait_until([&] {
    auto k = d.kinds();
    return std::count(k.begin(), k.end(), kind) >= count;
  });
}

// Reads the run on its own thread; the program's input ends however the test ends, so the
// reader ends too.
struct BackgroundReader {
  explicit BackgroundReader(Driver& driver) : d(driver), t([this] { d.read(); }) {}
  ~BackgroundReader() { finish(); }
  void finish() {
    d.live->input.close();
    if (t.joinable()) t.join();
  }
  Driver& d;
  std::thread t;
};

std::string read_request(const std::string& id, const std::string& path) {
  return R"(print {"type":"control_request","request_id":")" + id +
         R"(","request":{"subtype":"can_use_tool","tool_name":"Read","input":{"file_path":")" + path + R"("}}})";
}

TEST(ClaudeDriver, PersonsAnswerAndGrantOfReadsOutside) {
  Driver d;
  const std::string outside = "/srv/elsewhere/a.txt";  // not under the temporary folder, which reads may reach
  const std::string outside_b = "/srv/elsewhere/b.txt";
  std::filesystem::create_directories(d.dir.file("project"));
  // The second read comes once the first is answered; the program then waits for the end.
  d.start(kInit + "\n" + read_request("r-1", outside) + "\non \"r-1\"\n" + read_request("r-2", outside_b) + "\n");
  d.live->scope = permit_scope_new(d.dir.file("project"), std::nullopt);
  BackgroundReader reader(d);

  ASSERT_TRUE(wait_for_kind(d, "ask_about")) << testing::PrintToString(d.kinds());
  {
    auto events = d.events();
    const Json asked = *json_parse_strict(events.back().body);
    EXPECT_EQ(asked["group"], "read_outside");
    EXPECT_EQ(asked["session"]["kind"], "read_outside");
  }
  const Json allow = Json::parse(R"({"behavior":"allow","updatedInput":{"file_path":")" + outside + R"("}})");
  const Json deny = Json::parse(R"({"behavior":"deny","message":"no"})");
  struct Refusal {
    const char* what;
    std::string request_id;
    Json answer;
    bool grant;
    std::string code, reason;
  };
  const Refusal refusals[] = {
      {"an answer that is not an object", "r-1", Json("allow"), false, "bad_request", "the answer is not an object"},
      {"a request that does not wait", "r-9", allow, false, "bad_request", "Claude Code asks nothing under r-9 now"},
      {"a grant with a denying answer", "r-1", deny, true, "bad_request",
       "only an answer that allows can hold until the session ends"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    auto done = r.grant ? permission_grant_cmd(d.ctx, d.run_id, r.request_id, r.answer)
                        : permission_answer_cmd(d.ctx, d.run_id, r.request_id, r.answer);
    ASSERT_FALSE(done);
    const Json reply = run_error_reply(done.error());
    EXPECT_EQ(reply["code"], r.code) << reply.dump();
    EXPECT_NE(reply.dump().find(r.reason), std::string::npos) << reply.dump();
  }
  EXPECT_TRUE(stdin_lines(d).empty());
  EXPECT_FALSE(*session_grant_has(*d.db, d.run_id));

  ASSERT_TRUE(permission_grant_cmd(d.ctx, d.run_id, "r-1", allow));
  // Answered once: a second answer is never written late.
  auto again = permission_answer_cmd(d.ctx, d.run_id, "r-1", allow);
  ASSERT_FALSE(again);
  EXPECT_NE(run_error_reply(again.error()).dump().find("asks nothing under r-1"), std::string::npos);

  // The next read outside passes by the grant.
  ASSERT_TRUE(wait_for_kind(d, "auto_answer"));
  reader.finish();
  auto lines = stdin_lines(d);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["response"]["request_id"], "r-1");
  EXPECT_EQ(lines[0]["response"]["response"], allow);
  EXPECT_EQ(lines[1]["response"]["request_id"], "r-2");
  EXPECT_EQ(lines[1]["response"]["response"]["behavior"], "allow");
  EXPECT_TRUE(*session_grant_has(*d.db, d.run_id));
  std::map<std::string, Json> by_kind;
  for (const RunEvent& e : d.events()) by_kind[e.kind] = *json_parse_strict(e.body);
  EXPECT_EQ(by_kind["host_answer"]["request_id"], "r-1");
  EXPECT_EQ(by_kind["session_grant"].dump(), R"({"kind":"read_outside","value":"","on":true,"request_id":"r-1"})");
  EXPECT_EQ(by_kind["allowed_once"]["tool"], "Read");
  EXPECT_EQ(by_kind["auto_answer"]["request_id"], "r-2");
  EXPECT_TRUE(std::find(d.states.begin(), d.states.end(), "working") != d.states.end());

  // The grant ends once.
  EXPECT_TRUE(*session_grant_remove(d.ctx, d.run_id, "read_outside", ""));
  EXPECT_FALSE(*session_grant_remove(d.ctx, d.run_id, "read_outside", ""));
  EXPECT_FALSE(*session_grant_has(*d.db, d.run_id));
}

TEST(ClaudeDriver, MediumModeLetsInsideThroughAndAFolderRefusalBecomesRules) {
  Driver d;
  ASSERT_TRUE(permit_mode_set(*d.db, PermitMode::medium, std::nullopt));
  const std::string project = d.dir.file("project");
  std::filesystem::create_directories(project);
  const std::string cat =
      R"(print {"type":"control_request","request_id":"r-2","request":{"subtype":"can_use_tool","tool_name":"Bash",)"
      R"("input":{"command":"cat /srv/data/set/file.txt"}}})";
  d.start(kInit + "\n" + read_request("r-1", project + "/notes.txt") + "\non \"r-1\"\n" + cat + "\n");
  d.live->scope = permit_scope_new(project, std::nullopt);
  BackgroundReader reader(d);

  // The read inside is answered by the mode; the command outside waits with a folder offer.
  ASSERT_TRUE(wait_for_kind(d, "ask_about")) << testing::PrintToString(d.kinds());
  std::map<std::string, Json> by_kind;
  for (const RunEvent& e : d.events()) by_kind[e.kind] = *json_parse_strict(e.body);
  EXPECT_EQ(by_kind["auto_answer"]["request_id"], "r-1");
  EXPECT_EQ(by_kind["auto_answer"]["group"], "read_inside");
  EXPECT_EQ(by_kind["auto_answer"]["mode"], "medium");
  EXPECT_EQ(by_kind["auto_answer"]["unasked"], true);
  EXPECT_EQ(by_kind["auto_answer"]["response"]["behavior"], "allow");
  EXPECT_EQ(by_kind["ask_about"]["request_id"], "r-2");
  EXPECT_EQ(by_kind["ask_about"]["group"], "command_outside");
  EXPECT_EQ(by_kind["ask_about"]["similar"].dump(),
            R"({"kind":"folder","value":"/srv/data/set","tool":"Folder","content":"/srv/data/set","may_allow":true})");
  EXPECT_EQ(run_get(*d.db, d.run_id)->value().state, "waiting_input");

  ASSERT_TRUE(permission_rule_cmd(d.ctx, d.run_id, "r-2", Json::parse(R"({"behavior":"deny","message":"no"})")));
  reader.finish();
  std::vector<std::string> deny_rules;
  auto rules = permit_rules_read(project);
  ASSERT_TRUE(rules);
  for (const PermitRule& r : *rules) {
    if (r.behavior == "deny") deny_rules.push_back(r.rule);
  }
  EXPECT_EQ(deny_rules, (std::vector<std::string>{"Read(//srv/data/set/**)", "Edit(//srv/data/set/**)"}));
  auto lines = stdin_lines(d);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["response"]["response"], Json::parse(R"({"behavior":"allow","updatedInput":{"file_path":")" +
                                                              project + R"(/notes.txt"}})"));
  EXPECT_EQ(lines[1]["response"]["response"]["behavior"], "deny");
}

TEST(ClaudeDriver, ContextUsageIsAskedOfAnIdleProgramAndKept) {
  Driver d;
  const std::string answer =
      R"(print {"type":"control_response","response":{"subtype":"success","request_id":"{{request_id}}",)"
      R"("response":{"maxTokens":1000,"model":"m","categories":[{"name":"Messages","tokens":100}]}}})";
  // The program's first turn ends before it is asked: the ask waits for that, since the
  // reader may take the init (which begins a turn) before or after the test's call.
  d.start(kInit + "\n" + kDone + "\non get_context_usage\n" + answer + "\n");
  d.live->scope = permit_scope_new(d.dir.path(), std::nullopt);
  BackgroundReader reader(d);
  ASSERT_TRUE(wait_for_kind(d, "turn_end")) << testing::PrintToString(d.kinds());
  auto idle = [&] {
    std::lock_guard g(d.live->lock);
    return !d.live->turn && !d.live->busy;
  };
  ASSERT_TRUE(test::wait_until(idle));
  auto usage = context_usage_cmd(d.ctx, "s1");
  ASSERT_TRUE(usage) << refused_to_json(usage.error()).dump();
  EXPECT_EQ((*usage)["source"], "now");
  EXPECT_EQ((*usage)["used"], 100);
  EXPECT_EQ((*usage)["window"], 1000);
  auto lines = stdin_lines(d);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["request"].dump(), R"({"subtype":"get_context_usage","detail":"summary"})");
  // Kept for later, without its source.
  auto kept = settings_get(*d.db, "context.s1");
  ASSERT_TRUE(kept && *kept);
  EXPECT_FALSE(json_parse_strict(**kept)->contains("source"));

  // While a turn runs the program is not asked: the kept reading answers.
  {
    std::lock_guard g(d.live->lock);
    d.live->turn = true;
  }
  auto busy = context_usage_cmd(d.ctx, "s1");
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["source"], "kept");
  EXPECT_EQ(stdin_lines(d).size(), 1u);
}

TEST(ClaudeDriver, AnswerBecomesARule) {
  struct Case {
    const char* what;
    std::string similar;  // the offer of the question, as JSON
    std::string behavior;
    std::optional<std::string> refused;               // the refusal's code
    std::vector<std::string> allow_rules, deny_rules;  // the project's rules afterwards
    bool updated = false;                              // the answer carries the rule to the program
  };
  const Case cases[] = {
      {"no offer", "null", "allow", "not_yet_built", {}, {}},
      {"a web host allowed: the program writes the rule",
       R"({"kind":"domain","value":"example.com","tool":"WebFetch","content":"domain:example.com","may_allow":true})",
       "allow", std::nullopt, {}, {}, true},
      {"a web host denied",
       R"({"kind":"domain","value":"example.com","tool":"WebFetch","content":"domain:example.com","may_allow":true})",
       "deny", std::nullopt, {}, {"WebFetch(domain:example.com)"}},
      {"a host that is no plain name",
       R"({"kind":"domain","value":"x","tool":"WebFetch","content":"domain:a.com/../*","may_allow":true})", "deny",
       "bad_request", {}, {}},
      {"an offer that may not allow",
       R"({"kind":"command_prefix","value":"rm","tool":"Bash","content":"rm:*","may_allow":false})", "allow",
       "bad_request", {}, {}},
      {"the same offer denied",
       R"({"kind":"command_prefix","value":"rm","tool":"Bash","content":"rm:*","may_allow":false})", "deny",
       std::nullopt, {}, {"Bash(rm:*)"}},
      {"a folder denied: reads and edits",
       R"({"kind":"folder","value":"docs","tool":"Read","content":"PROJECT/docs","may_allow":true})", "deny",
       std::nullopt, {}, {"Read(/docs/**)", "Edit(/docs/**)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Driver d;
    d.start(kInit + "\n");
    d.live->scope = permit_scope_new(d.dir.path(), std::nullopt);
    std::string similar = c.similar;
    if (auto at = similar.find("PROJECT"); at != std::string::npos) similar.replace(at, 7, d.dir.path());
    ASSERT_TRUE(run_event_add(*d.db, d.run_id, "ask_about", std::nullopt,
                              R"({"request_id":"r-1","similar":)" + similar + "}"));
    {
      std::lock_guard g(d.live->lock);
      d.live->asks_open.push_back("r-1");
    }
    std::thread reader([&d] { d.read(); });
    const Json answer = Json::parse(R"({"behavior":")" + c.behavior + R"("})");
    auto done = permission_rule_cmd(d.ctx, d.run_id, "r-1", answer);
    if (c.refused) {
      ASSERT_FALSE(done);
      EXPECT_EQ(run_error_reply(done.error())["code"], *c.refused);
    } else {
      ASSERT_TRUE(done) << run_error_reply(done.error()).dump();
    }
    d.live->input.close();
    reader.join();
    std::vector<std::string> allow_rules, deny_rules;
    if (auto rules = permit_rules_read(d.dir.path())) {
      for (const PermitRule& r : *rules) (r.behavior == "allow" ? allow_rules : deny_rules).push_back(r.rule);
    }
    EXPECT_EQ(allow_rules, c.allow_rules);
    EXPECT_EQ(deny_rules, c.deny_rules);
    auto lines = stdin_lines(d);
    ASSERT_EQ(lines.size(), c.refused ? 0u : 1u);
    if (c.refused) continue;
    const Json& sent = lines[0]["response"]["response"];
    EXPECT_EQ(sent["behavior"], c.behavior);
    EXPECT_EQ(sent.contains("updatedPermissions"), c.updated);
    if (c.updated) {
      EXPECT_EQ(sent["updatedPermissions"].dump(),
                R"([{"type":"addRules","rules":[{"toolName":"WebFetch","ruleContent":"domain:example.com"}],)"
                R"("behavior":"allow","destination":"localSettings"}])");
    }
  }
}

TEST(ClaudeDriver, StopAfterStepRefusesTheRequestsThatWait) {
  Driver d;
  d.start(kInit + "\n" + read_request("r-1", "/srv/elsewhere/a.txt") + "\n");
  d.live->scope = permit_scope_new(d.dir.path(), std::nullopt);
  {
    std::lock_guard g(d.live->lock);
    d.live->turn = true;
  }
  std::thread reader([&d] { d.read(); });
  const bool asked = wait_for_kind(d, "ask_about");
  if (asked) {
    ASSERT_TRUE(run_stop_after_step(d.ctx, d.run_id));
  }
  d.live->input.close();
  reader.join();
  ASSERT_TRUE(asked);
  auto lines = stdin_lines(d);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["response"]["request_id"], "r-1");
  EXPECT_EQ(lines[0]["response"]["response"], permit_deny_stopping_answer());
  auto kinds = d.kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "host_answer"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "allowed_once"), 0);
  // Refused once: the request no longer waits.
  std::lock_guard g(d.live->lock);
  EXPECT_TRUE(d.live->asks_open.empty());
}

}  // namespace
}  // namespace tv

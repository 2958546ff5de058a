#include "engine/api/run_control.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/agents/claude/start.h"
#include "engine/base/clock.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/live.h"
#include "engine/run/prompt.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/live_runs.h"
#include "tests/support/continue_start.h"
#include "tests/support/processes.h"
#include "tests/support/retry_ticks.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

TEST(RunControl, EveryOwnedNameIsRefusedNotYetBuilt) {
  auto ctx = std::make_shared<EngineContext>();
  auto names = run_control_names();
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 42u);
  for (std::string_view name : {"ping", "view", "start", "shutdown", "update_finish", "session_grant_end",
                                "stop_after_step", "phones_autostart", "continue_later", "queue_editing"}) {
    EXPECT_TRUE(run_control_owns(name)) << name;
  }
  for (std::string_view name : names) {
    auto outcome = run_control_dispatch(ctx, name, Json::object());
    ASSERT_TRUE(outcome.has_value()) << name;
    ASSERT_FALSE(outcome->has_value()) << name;
    EXPECT_EQ(refused_to_json(outcome->error()),
              Json({{"code", "not_yet_built"}, {"what", "request '" + std::string(name) + "'"}}))
        << name;
  }
}

TEST(RunControl, QueueAndRetryOperationsOfAnUnknownRunAreRefused) {
  test::TempDir dir;
  auto db = db_open(dir.file("tollivane.db"));
  ASSERT_TRUE(db);
  auto ctx = std::make_shared<EngineContext>();
  ctx->db = *db;
  ctx->runs = run_registries_new(*db, LaunchSettings{}, nullptr);
  ASSERT_TRUE((*db)->lock()->run(
      "INSERT INTO runs(id, provider, cwd, mode, cli_path, state, started_at, ended_at) "
      "VALUES(7, 'claude', '/p', 'stream', '/bin/x', 'ended', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:01.000Z')"));
  const Json cases[] = {
      {{"op", "retry_now"}, {"args", {{"run", 99}}}},
      {{"op", "queue_resume"}, {"args", {{"run", 99}}}},
      {{"op", "queue_update"}, {"args", {{"run", 99}, {"queue_id", "q"}, {"text", "hello"}}}},
      {{"op", "queue_editing"}, {"args", {{"run", 99}, {"queue_id", "q"}, {"on", true}}}},
  };
  for (const Json& c : cases) {
    SCOPED_TRACE(c.dump());
    auto unknown = run_control_dispatch(ctx, c["op"].get<std::string>(), c["args"]);
    ASSERT_TRUE(unknown && !unknown->has_value());
    EXPECT_EQ(refused_to_json(unknown->error()), Json({{"code", "run_gone"}, {"id", 99}}));
    // The recorded run is served as before.
    Json args = c["args"];
    args["run"] = 7;
    auto known = run_control_dispatch(ctx, c["op"].get<std::string>(), args);
    ASSERT_TRUE(known);
    EXPECT_TRUE(known->has_value()) << refused_to_json(known->error()).dump();
  }
}

TEST(RunControl, OtherNamesAreNotItsOwn) {
  auto ctx = std::make_shared<EngineContext>();
  for (std::string_view name : {"Ping", "ping ", " ping", "pin", "", "frob", "projects", "update_begin",
                                "stop_after_stepx", "session_grant_end_", "abcdefghijklmnopqr", "studio_install_run"}) {
    EXPECT_FALSE(run_control_owns(name)) << name;
    EXPECT_FALSE(run_control_dispatch(ctx, name, nullptr).has_value()) << name;
  }
}

// An engine context on a fresh database, with the run registries.
class RunControlDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db_open(dir.file("tollivane.db"));
    ASSERT_TRUE(opened);
    ctx = std::make_shared<EngineContext>();
    ctx->db = *opened;
    ctx->runs = run_registries_new(*opened, LaunchSettings{}, [](int64_t) {});
    db = ctx->db.get();
  }
  test::TempDir dir;
  std::shared_ptr<EngineContext> ctx;
  Db* db = nullptr;
};

TEST_F(RunControlDb, AnswersWithoutALiveRequest) {
  auto run = run_insert(*db, "claude", "", "r", dir.path(), "stream", "claude");
  ASSERT_TRUE(run);
  struct Case {
    const char* op;
    Json args;
    std::string reply;  // the answer or the refusal, as JSON
  };
  const Case cases[] = {
      {"answer", {{"run", *run}, {"request_id", "r-1"}, {"response", "allow"}},
       R"({"code":"bad_request","reason":"the answer is not an object"})"},
      {"answer", {{"request_id", "r-1"}, {"response", {{"behavior", "allow"}}}}, R"({"code":"run_gone","id":0})"},
      {"answer", {{"run", *run}, {"request_id", "r-1"}, {"response", {{"behavior", "allow"}}}, {"session", true}},
       R"({"code":"run_gone","id":)" + std::to_string(*run) + "}"},
      {"session_grant_end", {{"run", *run}, {"kind", "read_outside"}, {"value", ""}}, "false"},
      {"session_grant_end", {{"run", 4242}, {"kind", "read_outside"}, {"value", ""}}, "false"},
      {"handoff", {{"run", *run}, {"to", {{"provider", " gemini "}}}},
       R"({"code":"not_yet_built","what":"continuing with gemini"})"},
      {"handoff", {{"run", *run}, {"to", {{"model", 3}}}},
       R"({"code":"bad_request","reason":"invalid type: expected struct HandTo"})"},
      {"handoff", {{"run", *run}}, R"({"code":"run_gone","id":)" + std::to_string(*run) + "}"},
      {"session_move", {{"id", "claude:none"}, {"to", "codex"}, {"text", "  "}},
       R"({"code":"session_unknown","id":"claude:none"})"},
      {"session_move", {{"id", "claude:none"}, {"to", "other"}}, R"({"code":"not_yet_built","what":"continuing with other"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto outcome = run_control_dispatch(ctx, c.op, c.args);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->has_value() ? (*outcome)->dump() : refused_to_json(outcome->error()).dump(), c.reply);
  }
}

// ---- Stopping, closing and steering live runs ----

using namespace std::chrono_literals;

// Runs of the fake Claude Code program started the real way, and the operations on them
// through the dispatcher.
class LiveRunControl : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.file("data"));
    std::filesystem::create_directories(dir.file("project"));
    auto opened = db_open(dir.file("data/tollivane.db"));
    ASSERT_TRUE(opened) << opened.error().display();
    ctx->data = dir.file("data");
    ctx->db = *opened;
    LaunchSettings launch;
    launch.data = ctx->data;
    launch.programs[0] = TV_FAKE_CLAUDE;
    launch.durations[0] = 0s;
    ctx->runs = run_registries_new(ctx->db, launch, [](int64_t) {});
    ASSERT_TRUE(settings_set(*ctx->db, "prompt.suggest", "off"));
  }
  void TearDown() override {
    for (int64_t id : live_run_ids(*ctx->runs))
      if (auto live = live_claude_get(*ctx->runs, id); live) (void)(*live)->job.terminate();
  }

  int64_t start() {
    auto id = claude_run_start(*ctx, dir.file("project"), "controlled", std::nullopt, {});
    EXPECT_TRUE(id) << (id ? "" : run_error_text(id.error()));
    return id ? *id : 0;
  }
  std::shared_ptr<ClaudeLive> live(int64_t id) {
    auto l = live_claude_get(*ctx->runs, id);
    return l ? *l : nullptr;
  }
  /// The answer as JSON, or the refusal as JSON.
  std::string call(std::string_view op, const Json& args) {
    auto outcome = run_control_dispatch(ctx, op, args);
    if (!outcome) return "not run control's";
    return outcome->has_value() ? (*outcome)->dump() : refused_to_json(outcome->error()).dump();
  }
  /// The run's events after its start, as "kind body".
  std::vector<std::string> events(int64_t run) {
    std::vector<std::string> out;
    auto page = run_events_page_visible(*ctx->db, run, 0);
    EXPECT_TRUE(page);
    if (page)
      for (const auto& e : *page)
        if (e.kind != "studio_added") out.push_back(e.kind + " " + e.body);  // the start's own notes
    return out;
  }
  AgentRun row(int64_t id) {
    auto r = run_get(*ctx->db, id);
    return r && *r ? **r : AgentRun{};
  }
  std::string program_events() {
    std::ifstream in(dir.file("log/events.txt"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void pending_retry(int64_t run) {
    std::lock_guard g(ctx->runs->retries.lock);
    ctx->runs->retries.runs[run] = std::make_shared<RetryState>();
  }
  bool retry_held(int64_t run) { return ctx->runs->retries.contains(run); }

  test::TempDir dir;
  std::shared_ptr<EngineContext> ctx = std::make_shared<EngineContext>();
  test::ScopedEnv log_env{"FAKE_CLAUDE_LOG", dir.file("log")};
};

TEST_F(LiveRunControl, StopNowEndsTheProgramByForce) {
  const int64_t run = start();
  ASSERT_GT(run, 0);
  auto handle = live(run);
  ASSERT_TRUE(handle);
  const uint32_t pid = handle->job.pid();
  handle.reset();
  pending_retry(run);

  EXPECT_EQ(call("stop_now", {{"run", run}}), "null");
  EXPECT_TRUE(test::gone_within(pid, 10s));
  ASSERT_TRUE(test::wait_until([&] { return row(run).ended_at.has_value(); }));
  EXPECT_EQ(row(run).state, "stopped");
  EXPECT_EQ(row(run).error, "stopped at once by the owner");
  // Stopped by the owner: the pending retry goes with it (recorded by the run's end, which
  // can come after the row's end time).
  const std::vector<std::string> stopped{"stopped_by_force {}", R"(retry_stopped {"why":"owner"})"};
  EXPECT_TRUE(test::wait_until([&] { return events(run) == stopped; })) << ::testing::PrintToString(events(run));
  EXPECT_FALSE(retry_held(run));
  EXPECT_EQ(call("stop_now", {{"run", run}}), R"({"code":"run_gone","id":)" + std::to_string(run) + "}");
}

TEST_F(LiveRunControl, CloseEndsTheInputAndDropsTheRetry) {
  const int64_t run = start();
  ASSERT_GT(run, 0);
  pending_retry(run);
  EXPECT_EQ(call("close", {{"run", run}}), "null");
  // The program reads to the end of its input and ends on its own.
  ASSERT_TRUE(test::wait_until([&] { return program_events().find("eof") != std::string::npos; }));
  ASSERT_TRUE(test::wait_until([&] { return row(run).ended_at.has_value(); }));
  EXPECT_EQ(row(run).state, "ended");
  EXPECT_TRUE(test::wait_until([&] { return live(run) == nullptr; }));
  EXPECT_FALSE(retry_held(run));
  EXPECT_EQ(events(run), (std::vector<std::string>{R"(retry_stopped {"why":"closed"})"}));

  // A run that is no longer live is refused, yet its pending retry is dropped all the same.
  pending_retry(run);
  EXPECT_EQ(call("close", {{"run", run}}), R"({"code":"run_gone","id":)" + std::to_string(run) + "}");
  EXPECT_FALSE(retry_held(run));
  EXPECT_EQ(events(run).size(), 2u);
}

TEST_F(LiveRunControl, RetryStopDropsOnlyAPendingRetry) {
  auto id = run_insert(*ctx->db, "codex", "s", "r", dir.path(), "stream", "codex");
  ASSERT_TRUE(id);
  EXPECT_EQ(call("retry_stop", {{"run", *id}}), "null");
  EXPECT_TRUE(events(*id).empty());
  pending_retry(*id);
  EXPECT_EQ(call("retry_stop", {{"run", *id}}), "null");
  EXPECT_FALSE(retry_held(*id));
  EXPECT_EQ(events(*id), (std::vector<std::string>{R"(retry_stopped {"why":"owner"})"}));
  EXPECT_EQ(call("retry_stop", {{"run", *id}}), "null");
  EXPECT_EQ(events(*id).size(), 1u);
}

TEST_F(LiveRunControl, ContinueLaterNeedsAKnownLimit) {
  const int64_t run = start();
  ASSERT_GT(run, 0);
  auto handle = live(run);
  ASSERT_TRUE(handle);
  // No limit known: nothing changes and nothing is written.
  EXPECT_EQ(call("continue_later", {{"run", run}, {"on", true}}), "null");
  EXPECT_TRUE(events(run).empty());

  struct Case {
    std::optional<int64_t> resets_at;
    bool on;
    bool want;
  };
  const Case cases[] = {{1800000000, true, true}, {1800000000, false, false}, {std::nullopt, true, false}};
  for (const Case& c : cases) {
    {
      std::lock_guard s(handle->status_lock);
      handle->limit = UsageLimit{c.resets_at};
      handle->continue_at.reset();
    }
    EXPECT_EQ(call("continue_later", {{"run", run}, {"on", c.on}}), "null");
    EXPECT_EQ(events(run).back(), std::string("continue_set {\"on\":") + (c.want ? "true" : "false") + "}");
    std::lock_guard g(handle->lock);
    std::lock_guard s(handle->status_lock);
    EXPECT_EQ(handle->continue_auto, c.want);
    EXPECT_EQ(handle->continue_at, c.resets_at ? std::optional<int64_t>(*c.resets_at + 60) : std::nullopt);
  }
  EXPECT_EQ(call("continue_later", {{"run", 4242}, {"on", true}}), R"({"code":"run_gone","id":4242})");
}

TEST_F(LiveRunControl, RunModeIsAskedOfTheProgramAndKeptOnceItConfirms) {
  // The program first answers with another mode, then with the mode it was asked for.
  const std::string script = dir.file("script.txt");
  {
    std::ofstream out(script);
    out << R"(on "set_permission_mode"
print {"type":"control_response","response":{"subtype":"success","request_id":"{{request_id}}","response":{"mode":"acceptEdits"}}}
always "set_permission_mode"
print {"type":"control_response","response":{"subtype":"success","request_id":"{{request_id}}","response":{"mode":"{{request.mode}}"}}}
)";
  }
  test::ScopedEnv script_env{"FAKE_CLAUDE_SCRIPT", script};
  const int64_t run = start();
  ASSERT_GT(run, 0);
  const std::string before = row(run).permission_mode;
  const std::string bad = R"({"code":"bad_request","reason":"a run is put in one of [\"manual\", \"plan\"]; what goes )"
                          R"(through unasked is the studio's mode of permission, chosen at the computer itself"})";
  struct Case {
    Json mode;
    std::string reply;
    const char* sent;  // the mode the program is asked for, or empty for nothing sent
  };
  const Case cases[] = {
      {"plan",
       R"({"code":"not_changed","reason":"the CLI did not say it is in plan now: {\"mode\":\"acceptEdits\"}","now":{"mode":")" +
           before + R"("}})",
       "plan"},
      {" plan ", R"({"mode":"plan"})", "plan"},
      {" manual ", R"({"mode":"default"})", "default"},
      {"bypassPermissions", bad, ""},
      {"Plan", bad, ""},
      {"default", bad, ""},
      {"", bad, ""},
      {42, bad, ""},
  };
  size_t told = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.dump());
    EXPECT_EQ(call("run_mode", {{"run", run}, {"mode", c.mode}}), c.reply);
    std::vector<Json> lines;
    std::ifstream in(dir.file("log/stdin.jsonl"));
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) lines.push_back(Json::parse(l));
    if (!*c.sent) {
      EXPECT_EQ(lines.size(), told);
      continue;
    }
    ++told;
    ASSERT_EQ(lines.size(), told);
    EXPECT_EQ(lines.back()["type"], "control_request");
    EXPECT_TRUE(lines.back()["request_id"].get<std::string>().starts_with("studio-ask-" + std::to_string(run) + "-"));
    EXPECT_EQ(lines.back()["request"], Json({{"subtype", "set_permission_mode"}, {"mode", c.sent}}));
  }
  std::vector<std::string> set;
  for (const std::string& e : events(run))
    if (e.starts_with("mode_set ")) set.push_back(e);
  EXPECT_EQ(set, (std::vector<std::string>{R"(mode_set {"mode":"plan","from":")" + before + R"("})",
                                                   R"(mode_set {"mode":"default","from":"plan"})"}));
  EXPECT_EQ(row(run).permission_mode, "default");
  auto handle = live(run);
  ASSERT_TRUE(handle);
  std::lock_guard g(handle->lock);
  EXPECT_EQ(handle->permission_mode, "manual");
}

TEST_F(LiveRunControl, StopNowOfOtherPrograms) {
  auto grok_id = run_insert(*ctx->db, "grok", "s", "r", dir.path(), "stream", "grok");
  auto codex_id = run_insert(*ctx->db, "codex", "s", "r", dir.path(), "stream", "codex");
  ASSERT_TRUE(grok_id && codex_id);
  // A Grok run without a program: nothing to end and nothing written.
  live_grok_add(*ctx->runs, *grok_id, std::make_shared<GrokLive>());
  EXPECT_EQ(call("stop_now", {{"run", *grok_id}}), "null");
  EXPECT_TRUE(events(*grok_id).empty());
  // Codex run in the way of one program per turn cannot stop after its step.
  auto exec = std::make_shared<CodexLive>();
  exec->exec = true;
  auto exec_id = run_insert(*ctx->db, "codex", "s2", "r", dir.path(), "stream", "codex");
  ASSERT_TRUE(exec_id);
  live_codex_add(*ctx->runs, *exec_id, exec);
  EXPECT_EQ(call("stop_after_step", {{"run", *exec_id}}),
            R"({"code":"not_yet_built","what":"stopping a turn of Codex after its step, in the older way of running it"})");
  // A Codex app-server run whose program is gone already: the same.
  live_codex_add(*ctx->runs, *codex_id, std::make_shared<CodexLive>());
  EXPECT_EQ(call("stop_now", {{"run", *codex_id}}), "null");
  EXPECT_TRUE(events(*codex_id).empty());
  // A Claude Code run in its own console window is out of reach of these operations.
  auto window_id = run_insert(*ctx->db, "claude", "s3", "r", dir.path(), "window", "claude");
  ASSERT_TRUE(window_id);
  live_window_add(*ctx->runs, *window_id, std::make_shared<ClaudeWindowRun>());
  for (const char* op : {"stop_now", "close", "continue_later", "run_mode"})
    EXPECT_EQ(call(op, {{"run", *window_id}, {"mode", "plan"}, {"on", true}}), R"({"code":"in_window"})") << op;
  EXPECT_EQ(call("run_mode", {{"run", *codex_id}, {"mode", "plan"}}),
            R"({"code":"not_changed","reason":"a session of Codex has no mode of its own; the studio's mode of )"
            R"(permission is its sandbox","now":{"mode":""}})");
  EXPECT_EQ(call("run_mode", {{"run", *grok_id}, {"mode", "plan"}}),
            R"({"code":"not_changed","reason":"a session of Grok has no mode of its own; every call of its tools is )"
            R"(decided by the studio's mode of permission","now":{"mode":""}})");
  EXPECT_EQ(call("close", {{"run", *codex_id}}), "null");
  EXPECT_EQ(live_codex_get(*ctx->runs, *codex_id), nullptr);
}

TEST_F(RunControlDb, RunOfASessionIsItsNewestRun) {
  auto first = run_insert(*db, "claude", "sess-a", "r", dir.path(), "stream", "claude");
  auto second = run_insert(*db, "codex", "sess-a", "r", dir.path(), "exec", "codex");
  auto other = run_insert(*db, "claude", "sess-b", "r", dir.path(), "stream", "claude");
  ASSERT_TRUE(first && second && other);
  struct Case {
    Json args;
    Json reply;
  };
  const Case cases[] = {
      {{{"native_id", "sess-a"}}, Json(*second)},
      {{{"native_id", "sess-b"}}, Json(*other)},
      {{{"native_id", "sess-c"}}, Json(nullptr)},
      {{{"native_id", 5}}, Json(nullptr)},
      {Json::object(), Json(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto outcome = run_control_dispatch(ctx, "run_of", c.args);
    ASSERT_TRUE(outcome && outcome->has_value());
    EXPECT_EQ(**outcome, c.reply);
  }
}

// retry_now makes the run's retry state due at once; a run without one gets nothing.
TEST(RunControl, RetryNowMakesTheStateDueAtOnce) {
  using test::Live;
  using test::Tick;
  Tick t;
  int64_t r = t.run();
  Live& l = t.live(r);
  t.state(r)->at_s = now_secs() + 3600;

  auto answer = run_control_dispatch(t.ctx, "retry_now", Json{{"run", r}});
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE((*answer)->is_null());
  EXPECT_FALSE(test::prompt_written(l).first.empty());
  EXPECT_LE(t.held(r)->at_s, now_secs());

  // A run without a state: nothing happens.
  int64_t other = t.run("sess-2");
  Live& lo = t.live(other);
  EXPECT_FALSE(retry_now(*t.ctx, other));
  answer = run_control_dispatch(t.ctx, "retry_now", Json{{"run", other}});
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(lo.written(), "");
  EXPECT_TRUE(t.events(other).empty());
}

using test::ContinueStart;

TEST_F(ContinueStart, TheResumeCommandAnswersTheRunIdAsANumber) {
  const std::string key = add_session("claude", "n1", dir.file("t/n1.jsonl"));
  auto shared = std::make_shared<EngineContext>(ctx);
  Json args = {{"id", key}, {"take_over", true}, {"options", {{"model", "m"}}}};
  auto answer = run_control_dispatch(shared, "resume", args);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(json_dump(**answer), "100");
  EXPECT_EQ(calls.at(0).options.model, "m");

  // take_over that is not a JSON true counts as false; a missing id as empty.
  args["take_over"] = "yes";
  answer = run_control_dispatch(shared, "resume", args);
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error().kind(), RefusedKind::outside);
  answer = run_control_dispatch(shared, "resume", Json::object());
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(run_error_text(answer->error()), "session not found: ");
}

}  // namespace
}  // namespace tv

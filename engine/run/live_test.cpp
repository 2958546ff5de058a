#include "engine/run/live.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/base/refusal_text.h"
#include "engine/core/context.h"
#include "engine/run/change.h"
#include "engine/run/prompt.h"
#include "engine/run/registries.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "tests/support/live_runs.h"
#include "tests/support/run_context.h"
#include "tests/support/temp_db.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

struct LiveRuns {
  test::TempDb dir;
  std::shared_ptr<Db> db;
  std::shared_ptr<RunRegistries> runs;

  LiveRuns() {
    db = dir.db();
    runs = run_registries_new(db, LaunchSettings{}, nullptr);
  }
  int64_t run(std::string_view provider = "claude", std::string_view native = "") {
    auto id = run_insert(*db, provider, native, "r", "/p", "stream", "/bin/claude");
    EXPECT_TRUE(id);
    return *id;
  }
  std::shared_ptr<ClaudeLive> claude(int64_t id, std::string session = "") {
    auto h = std::make_shared<ClaudeLive>();
    h->run_id = id;
    h->session_id = std::move(session);
    live_claude_add(*runs, id, h);
    return h;
  }
  Json command(std::string_view op, const Json& args) {
    auto out = live_runs_command(*runs, op, args);
    EXPECT_TRUE(out.has_value()) << op;
    EXPECT_TRUE(out->has_value()) << op << ": " << refused_text(out->error());
    return out->has_value() ? **out : Json();
  }
};

TEST(LiveRuns, ClaudeLookupRefusesWindowAndGoneRuns) {
  LiveRuns l;
  auto h = l.claude(1);
  auto got = live_claude_get(*l.runs, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), h.get());

  live_window_add(*l.runs, 2, std::make_shared<ClaudeWindowRun>());
  auto window = live_claude_get(*l.runs, 2);
  ASSERT_FALSE(window);
  EXPECT_EQ(refused_text(window.error()), "this session runs in its own window; write to it there");

  auto gone = live_claude_get(*l.runs, 3);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), RefusedKind::run_gone);

  // A reference taken before the removal stays good.
  EXPECT_EQ(live_claude_remove(*l.runs, 1).get(), h.get());
  EXPECT_FALSE(live_claude_get(*l.runs, 1));
  EXPECT_EQ(got->get()->run_id, 1);
}

TEST(LiveRuns, EveryChangeOfAWindowRunIsRefusedInWindowAndNothingIsStored) {
  LiveRuns l;
  const int64_t id = l.run();
  live_window_add(*l.runs, id, std::make_shared<ClaudeWindowRun>());
  EngineContext ctx;
  ctx.db = l.db;
  ctx.runs = l.runs;
  run_change_install(ctx);
  auto refusal_of = [](const auto& done) { return done ? std::nullopt : std::optional<Refused>(done.error()); };
  const std::pair<const char*, std::function<std::optional<Refused>()>> changes[] = {
      {"prompt", [&] { return refusal_of(run_send_prompt(ctx, id, "p1", "hello", {})); }},
      {"stop", [&] { return refusal_of(run_stop_live(ctx, id)); }},
      {"stop after step", [&] { return refusal_of(run_stop_after_step(ctx, id)); }},
      {"stop now", [&] { return refusal_of(run_stop_now(ctx, id)); }},
      {"continue later", [&] { return refusal_of(run_continue_later(ctx, id, true)); }},
      {"mode", [&] { return refusal_of(run_permission_mode_set(ctx, id, "plan")); }},
      {"model", [&] { return refusal_of(run_change_model(*l.runs, id, "opus", std::nullopt)); }},
  };
  for (const auto& [name, change] : changes) {
    const std::optional<Refused> refusal = change();
    ASSERT_TRUE(refusal) << name;
    EXPECT_EQ(refusal->kind(), RefusedKind::in_window) << name << ": " << refused_text(*refusal);
  }
  // The prompt is stored as failed, never as written.
  EXPECT_EQ(test::prompt_stage_of(*l.db, "p1"), "failed|this session runs in its own window; write to it there");
  // The window run is alive for the status and found by no session id.
  auto s = run_alive_check(*l.runs, id, 0);
  ASSERT_TRUE(s && *s);
  EXPECT_TRUE((*s)->alive);
  EXPECT_FALSE(live_run_by_native_id(*l.runs, ""));
}

TEST(LiveRuns, ContinueAfterALimitOfAProgramWithoutOneDoesNothing) {
  LiveRuns l;
  EngineContext ctx;
  ctx.db = l.db;
  ctx.runs = l.runs;
  const int64_t codex = l.run("codex");
  live_codex_add(*l.runs, codex, std::make_shared<CodexLive>());
  const int64_t grok = l.run("grok");
  live_grok_add(*l.runs, grok, std::make_shared<GrokLive>());
  // No limit is known of these runs: nothing to go on after, and a live run is not "gone".
  for (int64_t id : {codex, grok}) {
    auto set = run_continue_later(ctx, id, true);
    EXPECT_TRUE(set) << id << ": " << refused_text(set.error());
    auto events = run_events_page_visible(*l.db, id, 0);
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->empty()) << id;
  }
  EXPECT_EQ(run_continue_later(ctx, 999, true).error().kind(), RefusedKind::run_gone);
}

TEST(LiveRuns, LiveRunOfASession) {
  LiveRuns l;
  l.claude(5, "same");
  auto codex = std::make_shared<CodexLive>();
  codex->session_id = "same";
  live_codex_add(*l.runs, 4, codex);
  auto codex_unknown = std::make_shared<CodexLive>();
  live_codex_add(*l.runs, 6, codex_unknown);
  auto grok = std::make_shared<GrokLive>();
  grok->session_id = "g";
  live_grok_add(*l.runs, 7, grok);

  EXPECT_EQ(live_run_by_native_id(*l.runs, "same"), 5);
  EXPECT_EQ(live_run_by_native_id(*l.runs, "g"), 7);
  EXPECT_EQ(live_run_by_native_id(*l.runs, ""), std::nullopt);
  EXPECT_EQ(live_run_by_native_id(*l.runs, "SAME"), std::nullopt);
  EXPECT_EQ(l.command("running", Json{{"native_id", "g"}}), Json(7));
  EXPECT_TRUE(l.command("running", Json{{"native_id", ""}}).is_null());
  EXPECT_TRUE(l.command("running", Json::object()).is_null());
}

TEST(LiveRuns, ViewOfRunsThatAreNotLive) {
  LiveRuns l;
  EXPECT_TRUE(l.command("view", Json{{"run", 999}}).is_null());

  int64_t id = l.run();
  ASSERT_TRUE(run_set_ended(*l.db, id, "ended", 0, ""));
  auto retry = std::make_shared<RetryState>();
  retry->at_s = 1700000000;
  retry->kind = RetryKind::limit;
  retry->tries = 2;
  l.runs->retries.put(id, retry);

  Json view = l.command("view", Json{{"run", id}});
  EXPECT_EQ(view["run"]["id"], id);
  EXPECT_EQ(view["run"]["state"], "ended");
  EXPECT_EQ(view["alive"], false);
  EXPECT_EQ(view["partial"], "");
  EXPECT_TRUE(view["thinking"].is_null());
  EXPECT_EQ(view["quiet_secs"], 0);
  EXPECT_EQ(view["programs"], 0);
  EXPECT_TRUE(view["cpu"].is_null());
  EXPECT_EQ(view["background"], Json::array());
  EXPECT_TRUE(view["busy_tool"].is_null());
  EXPECT_EQ(view["limited"], false);
  // The weight is an object of five keys even when nothing is known.
  EXPECT_EQ(json_dump(view["weight"]),
            R"({"context_tokens":null,"context_window":null,"cost_total":null,"cost_last":null,"calls_last":null})");
  EXPECT_TRUE(view["suggestion"].is_null());
  EXPECT_EQ(json_dump(view["retry"]),
            R"({"tool":"","kind":"limit","rule":"","text":"","at":1700000000,"tries":2,"cap":10,"total":0,)"
            R"("total_cap":30,"judging":false})");

  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"run", "alive", "partial", "thinking", "quiet_secs", "programs", "cpu",
                                            "background", "busy_tool", "limited", "resets_at", "continue_at",
                                            "weight", "suggestion", "retry"}));
}

TEST(LiveRuns, ClaudeStatusFromItsHandle) {
  LiveRuns l;
  const int64_t now = 1'800'000'000'000;
  int64_t id = l.run();
  auto h = l.claude(id);
  {
    std::lock_guard g(h->status_lock);
    h->thinking_since_ms = now - 1500;
    h->thinking_tokens = 42;
    h->partial = "writing";
    h->output_ms = now - 7999;
    h->background = {"npm test"};
    h->limit = UsageLimit{now + 60000};
    h->continue_at = 1234;
    h->weight.context_tokens = 1000;
    h->weight.cost_total = 1.5;
  }
  l.runs->suggestions[id] = Suggestion{"sg", "next?"};

  struct Case {
    int64_t marked;
    bool shown;
  };
  for (Case c : {Case{now - 64000, true}, Case{now - 66000, false}, Case{now + 5000, true}}) {
    {
      std::lock_guard g(h->status_lock);
      h->busy_tool = "Bash";
      h->busy_tool_ms = c.marked;
    }
    auto s = run_alive_check(*l.runs, id, now);
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->busy_tool.has_value(), c.shown) << c.marked;
  }
  auto s = run_alive_check(*l.runs, id, now);
  Json j = run_status_json(**s);
  EXPECT_EQ(j["alive"], true);
  EXPECT_EQ(json_dump(j["thinking"]), R"({"ms":1500,"tokens":42})");
  EXPECT_EQ(j["quiet_secs"], 7);
  EXPECT_EQ(j["partial"], "writing");
  EXPECT_EQ(j["background"], Json::array({"npm test"}));
  EXPECT_EQ(j["limited"], true);
  EXPECT_EQ(j["resets_at"], now + 60000);
  EXPECT_EQ(j["continue_at"], 1234);
  EXPECT_EQ(json_dump(j["weight"]),
            R"({"context_tokens":1000,"context_window":null,"cost_total":1.5,"cost_last":null,"calls_last":null})");
  EXPECT_EQ(json_dump(j["suggestion"]), R"({"id":"sg","text":"next?"})");
  EXPECT_TRUE(j["retry"].is_null());

  // Thinking that began "after now" counts as just begun.
  {
    std::lock_guard g(h->status_lock);
    h->thinking_since_ms = now + 10;
  }
  EXPECT_EQ((*run_alive_check(*l.runs, id, now))->thinking->ms, 0);
}

TEST(LiveRuns, ProgramsOfARunningJob) {
  LiveRuns l;
  int64_t id = l.run("grok");
  auto spawned = platform::process_spawn({"/bin/sleep", {"sleep", "30"}, "/", {}});
  ASSERT_TRUE(spawned) << spawned.error().display();
  auto grok = std::make_shared<GrokLive>();
  grok->job = std::move(spawned->job);
  live_grok_add(*l.runs, id, grok);
  auto s = run_alive_check(*l.runs, id, 0);
  ASSERT_TRUE(s && *s);
  EXPECT_TRUE((*s)->alive);
  EXPECT_EQ((*s)->programs, 1);
  grok->end(*l.runs);
  EXPECT_FALSE(live_grok_get(*l.runs, id));
  // The kill is sent at once; the process leaves a moment later.
  EXPECT_TRUE(test::wait_until([&] { return grok->job.processes().empty(); }, std::chrono::seconds(5)));
}

TEST(LiveRuns, LiveListsOnlyClaudeStreamRuns) {
  LiveRuns l;
  EXPECT_EQ(l.command("live", Json::object()), Json::array());
  int64_t a = l.run(), b = l.run(), codex = l.run("codex"), grok = l.run("grok");
  l.claude(b);
  l.claude(a);
  l.claude(555);  // no row: left out
  live_codex_add(*l.runs, codex, std::make_shared<CodexLive>());
  live_grok_add(*l.runs, grok, std::make_shared<GrokLive>());
  Json list = l.command("live", Json::object());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["run"]["id"], a);
  EXPECT_EQ(list[1]["run"]["id"], b);
}

TEST(LiveRuns, FeedShowsTheNewestRunOfTheSession) {
  LiveRuns l;
  int64_t old_run = l.run("claude", "sess");
  int64_t newest = l.run("claude", "sess");
  ASSERT_TRUE(run_event_add(*l.db, newest, "said", std::nullopt, "{}"));
  ASSERT_TRUE(run_event_add(*l.db, newest, "codex", std::nullopt, "{}"));
  ASSERT_TRUE(prompt_add(*l.db, "p1", newest, "hi"));
  {
    auto c = l.db->lock();
    ASSERT_TRUE(c->exec("INSERT INTO attachments(id, prompt_id, folder, name, kind, path, sent_path, bytes, created_at) "
                        "VALUES('a1','p1','/f','n.png','image','/x','/y',10,'t')"));
  }
  Json page = l.command("feed", Json{{"run", old_run}, {"after", 0}});
  EXPECT_EQ(page["view"]["run"]["id"], newest);
  ASSERT_EQ(page["events"].size(), 1u);
  EXPECT_EQ(page["events"][0]["kind"], "said");
  ASSERT_EQ(page["prompts"].size(), 1u);
  EXPECT_EQ(page["prompts"][0]["id"], "p1");
  ASSERT_EQ(page["attachments"].size(), 1u);
  EXPECT_EQ(page["attachments"][0]["id"], "a1");
  EXPECT_EQ(page["attachments"][0]["bytes"], 10);
  EXPECT_TRUE(l.command("feed", Json{{"run", 999}}).is_null());
}

TEST(LiveRuns, IntegerArguments) {
  struct Case {
    Json args;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {Json{{"run", 7}}, 7},
      {Json{{"run", -2}}, -2},
      {Json{{"run", 1.5}}, 0},
      {Json{{"run", "7"}}, 0},
      {Json::object(), 0},
      {Json{{"run", 18446744073709551615ull}}, 0},
      {Json(nullptr), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_run_id(c.args, "run"), c.want) << c.args.dump();
  EXPECT_TRUE(arg_has_text(Json{{"m", " x "}}, "m"));
  EXPECT_FALSE(arg_has_text(Json{{"m", "  "}}, "m"));
  EXPECT_FALSE(arg_has_text(Json{{"m", 3}}, "m"));
  EXPECT_EQ(refused_text(bad_request_from_value(Json("odd"))), "the request could not be read: odd");
  EXPECT_EQ(refused_text(bad_request_from_value(Json{{"a", 1}})), R"(the request could not be read: {"a":1})");
  EXPECT_EQ(json_dump(session_move_answer_json(4, "n")), R"({"run":4,"name":"n"})");
}

struct Changes {
  int model_calls = 0;
  int speed_calls = 0;
  std::optional<Refused> model_error;
  std::optional<Refused> speed_error;
};

void drivers_for(RunRegistries& runs, Changes& c) {
  runs.drivers.model_change = [&c](int64_t, const std::optional<std::string>& model,
                                   const std::optional<std::string>&) -> std::expected<SharedJson, Refused> {
    ++c.model_calls;
    if (c.model_error) return std::unexpected(*c.model_error);
    return SharedJson(Json{{"model", model ? Json(*model) : Json(nullptr)}});
  };
  runs.drivers.speed_change = [&c](int64_t, const std::string& speed) -> std::expected<SharedJson, Refused> {
    ++c.speed_calls;
    if (c.speed_error) return std::unexpected(*c.speed_error);
    return SharedJson(Json{{"speed", speed}});
  };
}

TEST(LiveRuns, ABusyRunTakesTheChangeAtItsNextTurn) {
  LiveRuns l;
  Changes c;
  drivers_for(*l.runs, c);
  int64_t id = l.run();
  c.model_error = Refused(refused::Busy{});
  c.speed_error = Refused(refused::Busy{});

  Json only_speed = l.command("run_model", Json{{"run", id}, {"speed", " fast "}});
  EXPECT_EQ(json_dump(only_speed), R"({"next_turn":true,"speed":"fast"})");
  EXPECT_EQ(c.model_calls, 0);

  Json model = l.command("run_model", Json{{"run", id}, {"model", " opus "}, {"effort", ""}});
  EXPECT_EQ(json_dump(model), R"({"model":"opus","effort":null,"speed":null,"next_turn":true,"after_turn":true})");
  auto waiting = run_next_turn_change(*l.runs, id);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->model, "opus");
  EXPECT_EQ(waiting->speed, "fast");
  EXPECT_FALSE(waiting->effort);

  auto events = run_events_page_visible(*l.db, id, 0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].kind, "speed_asked");
  EXPECT_EQ((*events)[1].kind, "model_asked");

  // Once the change takes effect now, the waiting wish for the model goes; the speed stays.
  c.model_error.reset();
  Json now = l.command("run_model", Json{{"run", id}, {"model", "sonnet"}});
  EXPECT_EQ(json_dump(now), R"({"model":"sonnet"})");
  waiting = run_next_turn_change(*l.runs, id);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->model);
  EXPECT_EQ(waiting->speed, "fast");
  c.speed_error.reset();
  l.command("run_model", Json{{"run", id}, {"speed", "fast"}});
  EXPECT_FALSE(run_next_turn_change(*l.runs, id));
}

TEST(LiveRuns, ARefusedModelChangeStopsBeforeTheSpeed) {
  LiveRuns l;
  Changes c;
  drivers_for(*l.runs, c);
  c.model_error = Refused(refused::RunGone{3});
  auto out = live_runs_command(*l.runs, "run_model", Json{{"run", 3}, {"model", "opus"}, {"speed", "fast"}});
  ASSERT_TRUE(out && !out->has_value());
  EXPECT_EQ(out->error().kind(), RefusedKind::run_gone);
  EXPECT_EQ(c.speed_calls, 0);
  EXPECT_FALSE(live_runs_command(*l.runs, "nothing_of_ours", Json::object()));
}

TEST(LiveRuns, EffectiveSettings) {
  RunSettings s;
  s.start = ModelChoice{"opus", "high", std::nullopt};
  s.changed.effort = "low";
  s.changed.speed = "fast";
  auto now = run_effective_settings(s);
  EXPECT_EQ(now.model, "opus");
  EXPECT_EQ(now.effort, "low");
  EXPECT_EQ(now.speed, "fast");
}

}  // namespace
}  // namespace tv

#include "engine/run/resume.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/live.h"
#include "engine/run/queue.h"
#include "engine/base/refusal_text.h"
#include "engine/run/retry.h"
#include "engine/run/start.h"
#include "engine/run/store.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/live_runs.h"
#include "tests/support/retry_ticks.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

constexpr int64_t kHourMs = 3600LL * 1000;

using test::Live;
using test::prompt_written;
using test::Tick;

// ---- Restoring the waits of ended runs ----

TEST(RetryResume, RestoreKeepsOnlyRecentWaitsStillOpen) {
  Tick t;
  t.ctx->runs->restored_waits = false;
  const std::string recent = utc_text_from_ms(now_ms() - 47 * kHourMs);
  const std::string old = utc_text_from_ms(now_ms() - 49 * kHourMs);
  const std::string wait = R"({"kind":"limit","rule":"usage","text":"limit hit","try":3,"total":5,"at":4000})";

  int64_t kept = t.run("s-kept", "codex");
  t.event(kept, "retry_wait", wait);
  t.event(kept, "turn_end", "{}");  // not a deciding kind
  t.ended(kept, recent);

  int64_t too_old = t.run("s-old");
  t.event(too_old, "retry_wait", wait);
  t.ended(too_old, old);

  int64_t open = t.run("s-open");
  t.event(open, "retry_wait", wait);

  int64_t no_session = t.run("");
  t.event(no_session, "retry_wait", wait);
  t.ended(no_session, recent);

  int64_t never_waited = t.run("s-none");
  t.event(never_waited, "turn_end", "{}");
  t.ended(never_waited, recent);

  // Of two runs of one session only the newest counts, and it never waited.
  int64_t first = t.run("s-two");
  t.event(first, "retry_wait", wait);
  t.ended(first, recent);
  int64_t second = t.run("s-two");
  t.ended(second, recent);

  // A wait that something decided on afterwards is not restored.
  std::vector<int64_t> decided;
  for (std::string_view kind : {"prompt", "auto_continued", "retry_not", "retry_stopped", "retry_gave_up"}) {
    int64_t r = t.run(std::string("s-") + std::string(kind));
    t.event(r, "retry_wait", wait);
    t.event(r, kind, "{}");
    t.ended(r, recent);
    decided.push_back(r);
  }

  // Far in the past: nothing restored is due, so the tick leaves the states as built.
  EXPECT_TRUE(t.tick(-1).empty());

  auto s = t.held(kept);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, RetryKind::limit);
  EXPECT_EQ(s->rule, "usage");
  EXPECT_EQ(s->text, "limit hit");
  EXPECT_EQ(s->tries, 3u);
  EXPECT_EQ(s->total, 5u);
  EXPECT_EQ(s->at_s, 4000);
  EXPECT_EQ(s->tool, "codex");
  EXPECT_EQ(s->folder, "/p");
  EXPECT_EQ(s->session_id, "s-kept");
  EXPECT_EQ(s->options.provider, std::optional<std::string>("codex"));
  EXPECT_FALSE(s->pending);
  EXPECT_FALSE(s->judging);
  EXPECT_EQ(s->overloads, 0u);
  EXPECT_EQ(s->event_mark, 0);

  for (int64_t r : {too_old, open, no_session, never_waited, first, second}) EXPECT_FALSE(t.held(r)) << r;
  for (int64_t r : decided) EXPECT_FALSE(t.held(r)) << r;
  EXPECT_EQ(t.ctx->runs->retries.ids(), (std::vector<int64_t>{kept}));

  // The restore runs once per engine process.
  t.ctx->runs->retries.take(kept);
  t.tick(-1);
  EXPECT_TRUE(t.ctx->runs->retries.empty());
  EXPECT_TRUE(t.ctx->runs->restored_waits.load());
}

// The state a new engine restores from one ended run whose last word was a wait with
// this body; null when none is restored.
std::shared_ptr<RetryState> restored_from(const std::string& body) {
  Tick t;
  t.ctx->runs->restored_waits = false;
  int64_t r = t.run("s");
  t.event(r, "retry_wait", body);
  t.ended(r, utc_text_from_ms(now_ms() - kHourMs));
  t.tick(-100);
  return t.held(r);
}

TEST(RetryResume, RestoredBodiesTakeDefaults) {
  struct Case {
    std::string body;
    RetryKind kind;
    uint32_t tries, total;
    int64_t at;
  };
  const std::vector<Case> cases = {
      {"not json", RetryKind::transient, 1, 1, 0},
      {"[1,2]", RetryKind::transient, 1, 1, 0},
      {R"({"kind":"final","try":-4,"total":2.5,"at":12.5})", RetryKind::transient, 1, 1, 0},
      {R"({"kind":"limit","try":4294967302,"total":"7","at":9223372036854775808})", RetryKind::limit, 6, 1, 0},
      {R"({"kind":5,"at":-20})", RetryKind::transient, 1, 1, -20},
  };
  for (const Case& c : cases) {
    auto s = restored_from(c.body);
    ASSERT_TRUE(s) << c.body;
    EXPECT_EQ(s->kind, c.kind) << c.body;
    EXPECT_EQ(s->tries, c.tries) << c.body;
    EXPECT_EQ(s->total, c.total) << c.body;
    EXPECT_EQ(s->at_s, c.at) << c.body;
    EXPECT_EQ(s->rule, "") << c.body;
  }
}

TEST(RetryResume, RestoredWaitsKeepTheRunsOptions) {
  Options full;
  full.model = "claude-sonnet-4-5";
  full.effort = "high";
  full.speed = "fast";
  full.permission_mode = "plan";
  full.account = 7;
  full.provider = "codex";  // the run's own program wins over this
  full.limits = RunLimits{};
  full.limits->tool_calls = 9;
  full.helper = 4;
  full.env = {{"SECRET_TOKEN", "never-stored"}};
  Json wait = Json::object();
  wait["kind"] = "transient";
  wait["at"] = 4000;
  wait["options"] = run_options_stored(full);
  // Variables may hold secrets: the stored form has none of them.
  EXPECT_EQ(wait.dump().find("never-stored"), std::string::npos) << wait.dump();
  EXPECT_EQ(wait.dump().find("SECRET_TOKEN"), std::string::npos) << wait.dump();

  Options expected = full;
  expected.provider = "claude";
  expected.env.clear();
  Options defaults;
  defaults.provider = "claude";
  struct Case {
    std::string body;
    Options options;
  } cases[] = {
      {wait.dump(), expected},
      // Waits stored before the options were kept, and options that cannot be read.
      {R"({"kind":"limit","at":4000})", defaults},
      {R"({"kind":"limit","at":4000,"options":"model"})", defaults},
      {R"({"kind":"limit","at":4000,"options":{"model":5}})", defaults},
      {R"({"kind":"limit","at":4000,"options":{"helper":"x"}})", defaults},
  };
  for (const Case& c : cases) {
    auto s = restored_from(c.body);
    ASSERT_TRUE(s) << c.body;
    EXPECT_TRUE(s->options == c.options) << c.body;
  }
}

TEST(RetryResume, RestoreNeverReplacesAHeldState) {
  Tick t;
  t.ctx->runs->restored_waits = false;
  int64_t r = t.run("s");
  t.event(r, "retry_wait", R"({"kind":"limit","at":50})");
  t.ended(r, utc_text_from_ms(now_ms() - kHourMs));
  auto mine = t.state(r, RetryKind::unknown);
  mine->at_s = 9000;
  t.tick(-1);
  EXPECT_EQ(t.held(r), mine);
  EXPECT_EQ(mine->kind, RetryKind::unknown);
  EXPECT_EQ(mine->at_s, 9000);
}

// ---- Which states the tick takes ----

TEST(RetryResume, SkipsJudgingPendingAndFutureStates) {
  Tick t;
  int64_t judging = t.run("a"), pending = t.run("b"), future = t.run("c");
  Live& lj = t.live(judging);
  Live& lp = t.live(pending);
  Live& lf = t.live(future);
  auto sj = t.state(judging);
  sj->judging = true;
  sj->at_s = 0;
  auto sp = t.state(pending);
  sp->pending = "p-1";
  sp->at_s = 0;
  t.state(future)->at_s = 1001;

  EXPECT_TRUE(t.tick(1000).empty());
  for (Live* l : {&lj, &lp, &lf}) EXPECT_EQ(l->written(), "");
  EXPECT_FALSE(t.held(judging)->pending);
  EXPECT_EQ(t.held(pending)->pending, std::optional<std::string>("p-1"));
  EXPECT_FALSE(t.held(future)->pending);
  for (int64_t r : {judging, pending, future}) EXPECT_TRUE(t.events(r).empty());
}

TEST(RetryResume, RetriesSwitchedOffDropTheState) {
  Tick t;
  int64_t r = t.run();
  Live& l = t.live(r);
  t.state(r);
  ASSERT_TRUE(settings_set(*t.db, "retry.auto", "off"));

  EXPECT_TRUE(t.tick().empty());
  EXPECT_FALSE(t.held(r));
  EXPECT_EQ(l.written(), "");
  auto stopped = t.events_of(r, "retry_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].body, R"({"why":"off"})");
  EXPECT_EQ(t.events(r).size(), 1u);
  EXPECT_EQ(t.changed, (std::vector<int64_t>{r}));
}

TEST(RetryResume, BusyLiveRunGetsNothingAndStaysDue) {
  struct Case {
    const char* name;
    uint8_t state;
    bool busy;
    bool retry_stopped;
  };
  for (const Case& c : {Case{"working", 1, false, false}, Case{"waiting input", 2, false, false},
                        Case{"busy", 0, true, false}, Case{"retry stopped", 0, false, true}}) {
    Tick t;
    int64_t r = t.run();
    Live& l = t.live(r);
    l.handle->state = c.state;
    l.handle->busy = c.busy;
    l.handle->retry_stopped = c.retry_stopped;
    t.state(r);

    EXPECT_TRUE(t.tick().empty()) << c.name;
    EXPECT_EQ(l.written(), "") << c.name;
    EXPECT_TRUE(t.events(r).empty()) << c.name;
    auto s = t.held(r);
    ASSERT_TRUE(s) << c.name;
    EXPECT_FALSE(s->pending) << c.name;
    EXPECT_EQ(s->at_s, 100) << c.name;

    // Once idle, the next tick continues it.
    {
      std::lock_guard g(l.handle->lock);
      l.handle->state = 0;
      l.handle->busy = false;
      l.handle->retry_stopped = false;
    }
    EXPECT_EQ(t.tick(), (std::vector<int64_t>{r})) << c.name;
    EXPECT_NE(l.written(), "") << c.name;
  }
}

// ---- Continuing a live idle run ----

TEST(RetryResume, IdleLiveRunGetsTheContinueText) {
  Tick t;
  int64_t r = t.run();
  Live& l = t.live(r);
  int64_t before = t.event(r, "turn_end", "{}");
  t.state(r);
  ASSERT_TRUE(queue_pause(*t.db, r));

  EXPECT_EQ(t.tick(), (std::vector<int64_t>{r}));

  auto [text, uuid] = prompt_written(l);
  EXPECT_EQ(text, "[Tollivane] The usage limit has reset. Continue from where you stopped.");
  auto s = t.held(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pending, std::optional<std::string>(uuid));
  EXPECT_EQ(s->event_mark, before);

  auto continued = t.events_of(r, "auto_continued");
  ASSERT_EQ(continued.size(), 1u);
  EXPECT_EQ(continued[0].body, R"({"prompt_id":")" + uuid + R"(","sent":true,"why":"error","kind":"limit","try":2})");
  EXPECT_EQ(settings_get(*t.db, "queue.paused.sess-1").value_or(std::nullopt), std::optional<std::string>(""));
  EXPECT_FALSE(*queue_is_paused(*t.db, r));
  ASSERT_FALSE(t.changed.empty());
  EXPECT_EQ(t.changed.back(), r);

  // A continued state is not picked again until the retry logic is done with it.
  EXPECT_TRUE(t.tick().empty());
  EXPECT_EQ(l.written(), "");
}

TEST(RetryResume, ContinueTextsByKindToolAndLanguage) {
  struct Case {
    RetryKind kind;
    std::string tool;
    std::string lang;
    std::string text;
  };
  const std::vector<Case> cases = {
      {RetryKind::limit, "codex", "en", "[Tollivane] The usage limit has reset. Continue from where you stopped."},
      {RetryKind::transient, "claude", "en",
       "[Tollivane] The last turn stopped on an error of Claude Code. Continue from where you stopped."},
      {RetryKind::final, "codex", "en",
       "[Tollivane] The last turn stopped on an error of Codex. Continue from where you stopped."},
      {RetryKind::unknown, "grok", "en",
       "[Tollivane] The last turn stopped on an error of Grok. Continue from where you stopped."},
      {RetryKind::limit, "claude", "ja", "[Tollivane] 利用上限がリセットされました。停止した位置から続行してください。"},
      {RetryKind::transient, "codex", "ja",
       "[Tollivane] 前回のターンは Codex のエラーで停止しました。停止した位置から続行してください。"},
      {RetryKind::unknown, "other", "ja",
       "[Tollivane] 前回のターンは Claude Code のエラーで停止しました。停止した位置から続行してください。"},
  };
  for (const Case& c : cases) {
    Tick t;
    ASSERT_TRUE(settings_set(*t.db, "studio.lang", c.lang));
    ASSERT_EQ(studio_lang(*t.db), c.lang) << "the language setting's key changed";
    int64_t r = t.run();
    Live& l = t.live(r);
    t.state(r, c.kind, c.tool);
    EXPECT_EQ(t.tick(), (std::vector<int64_t>{r}));
    EXPECT_EQ(prompt_written(l).first, c.text);
    auto continued = t.events_of(r, "auto_continued");
    ASSERT_EQ(continued.size(), 1u);
    EXPECT_EQ((*json_parse(continued[0].body))["kind"], retry_kind_text(c.kind));
  }
}

TEST(RetryResume, ModelSwitchAfterOverloadsOnce) {
  struct Case {
    std::optional<std::string> after;
    std::optional<std::string> model;
    uint32_t overloads;
    bool switches;
  };
  const std::vector<Case> cases = {
      {" +2 ", " opus ", 2, true},   {"2", "opus", 5, true},        {"2", "opus", 1, false},
      {"0", "opus", 9, false},       {"two", "opus", 9, false},     {"-2", "opus", 9, false},
      {"4294967296", "opus", 9, false}, {"+ 2", "opus", 9, false},  {std::nullopt, "opus", 9, false},
      {"2", std::nullopt, 9, false}, {"2", "  ", 9, false},
  };
  for (const Case& c : cases) {
    const std::string label = c.after.value_or("<none>") + "/" + c.model.value_or("<none>");
    Tick t;
    std::vector<std::string> asked;
    t.ctx->runs->drivers.model_change = [&](int64_t, const std::optional<std::string>& model,
                                            const std::optional<std::string>&) -> std::expected<SharedJson, Refused> {
      asked.push_back(model.value_or("<none>"));
      return SharedJson(Json{{"model", model.value_or("")}});
    };
    if (c.after) {
      ASSERT_TRUE(settings_set(*t.db, "retry.switch_after", *c.after));
    }
    if (c.model) {
      ASSERT_TRUE(settings_set(*t.db, "retry.switch_model.claude", *c.model));
    }
    ASSERT_TRUE(settings_set(*t.db, "retry.switch_model.codex", "not-this-one"));
    int64_t r = t.run();
    Live& l = t.live(r);
    t.state(r)->overloads = c.overloads;

    EXPECT_EQ(t.tick(), (std::vector<int64_t>{r})) << label;
    (void)l.written();
    auto switched = t.events_of(r, "retry_switched");
    if (!c.switches) {
      EXPECT_TRUE(switched.empty()) << label;
      EXPECT_TRUE(asked.empty()) << label;
      EXPECT_FALSE(t.held(r)->switched) << label;
      continue;
    }
    ASSERT_EQ(switched.size(), 1u) << label;
    EXPECT_EQ(switched[0].body, R"({"model":"opus","ok":true})") << label;
    EXPECT_EQ(asked, (std::vector<std::string>{"opus"})) << label;
    EXPECT_TRUE(t.held(r)->switched) << label;
    // The switch comes before the continue text.
    auto all = t.events(r);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].kind, "retry_switched");

    // A later continue of the same state does not switch again.
    t.pending_clear(r);
    EXPECT_EQ(t.tick(), (std::vector<int64_t>{r})) << label;
    EXPECT_EQ(t.events_of(r, "retry_switched").size(), 1u) << label;
    EXPECT_EQ(asked.size(), 1u) << label;
    EXPECT_EQ(t.events_of(r, "auto_continued").size(), 2u) << label;
  }
}

TEST(RetryResume, ARefusedModelChangeStillCountsAsSwitched) {
  Tick t;
  t.ctx->runs->drivers.model_change = [](int64_t, const std::optional<std::string>&,
                                         const std::optional<std::string>&) -> std::expected<SharedJson, Refused> {
    return std::unexpected(Refused::bad_request("unknown model"));
  };
  ASSERT_TRUE(settings_set(*t.db, "retry.switch_after", "1"));
  ASSERT_TRUE(settings_set(*t.db, "retry.switch_model.claude", "nope"));
  int64_t r = t.run();
  t.live(r);
  t.state(r)->overloads = 1;
  t.tick();
  auto switched = t.events_of(r, "retry_switched");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0].body, R"({"model":"nope","ok":false})");
  EXPECT_TRUE(t.held(r)->switched);
}

TEST(RetryResume, AFailedSendIsRecordedAndHandedBack) {
  Tick t;
  int64_t r = t.run();
  t.live(r, false);  // the program's input is closed
  t.state(r);

  EXPECT_EQ(t.tick(), (std::vector<int64_t>{r}));
  auto continued = t.events_of(r, "auto_continued");
  ASSERT_EQ(continued.size(), 1u);
  auto body = json_parse(continued[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["sent"], false);
  const std::string prompt_id = (*body)["prompt_id"].get<std::string>();

  // The prompt stays failed with the reason; the state no longer waits on that prompt
  // (cleared, or replaced or dropped by the retry logic).
  auto prompts = prompts_of_run(*t.db, r);
  ASSERT_TRUE(prompts);
  ASSERT_EQ(prompts->size(), 1u);
  EXPECT_EQ((*prompts)[0].id, prompt_id);
  EXPECT_EQ((*prompts)[0].stage, "failed");
  if (auto s = t.held(r)) {
    EXPECT_NE(s->pending, std::optional<std::string>(prompt_id));
  }
}

// ---- Runs whose program has ended ----

// A session known to the studio, in a project folder that exists; Claude Code's own folder
// is a fresh one, never the person's.
struct Sessions {
  Tick& t;
  std::string project;
  int64_t project_id = 0;
  static constexpr std::array<const char*, 4> kKinds = {"claude", "claude_window", "codex", "grok"};
  std::array<RunStarter, 4> old;
  struct Call {
    std::string kind;
    std::string folder;
    std::optional<std::string> resume;
    Options options;
  };
  std::vector<Call> calls;
  std::function<std::expected<int64_t, RunError>()> start_result;

  explicit Sessions(Tick& tick) : t(tick), project(tick.dir.file("project")) {
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(t.dir.file("claude-home/sessions"));
    {
      std::lock_guard g(t.ctx->runs->launch_lock);
      t.ctx->runs->launch.programs[3] = t.dir.file("claude-home");
    }
    for (size_t i = 0; i < kKinds.size(); ++i) {
      const std::string kind = kKinds[i];
      old[i] =
          run_starter_set(kind, [this, kind](EngineContext&, const std::string& folder, const std::string&,
                                             const std::optional<std::string>& resume,
                                             const Options& options) -> std::expected<int64_t, RunError> {
            calls.push_back({kind, folder, resume, options});
            return start_result ? start_result() : std::unexpected(Refused::not_yet_built("test"));
          });
    }
    auto c = t.db->lock();
    EXPECT_TRUE(c->run("INSERT INTO projects(path, path_key, name, created_at) VALUES(?1, ?2, 'p', '')", project,
                       project_path_key(project)));
    project_id = c->last_insert_rowid();
  }
  ~Sessions() {
    for (size_t i = 0; i < old.size(); ++i) run_starter_set(kKinds[i], old[i]);
  }
  void add(const std::string& provider, const std::string& native, const std::string& file, int64_t mtime_ms) {
    const std::string key = provider + ":" + native;
    auto c = t.db->lock();
    auto r = c->run(
        "INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, title_native, title_user, "
        "entrypoint, file_mtime) VALUES(?1, ?2, ?3, ?4, ?5, ?6, 'title', '', 'cli', ?7)",
        key, provider, native, project_id, file, key, mtime_ms);
    EXPECT_TRUE(r) << r.error().display();
  }
};

TEST(RetryResume, AnEndedRunIsResumedAndTheNewRunContinues) {
  Tick t;
  Sessions s(t);
  int64_t r = t.run("sess-c", "codex");
  t.ended(r, now_utc_text());
  s.add("codex", "sess-c", t.dir.file("rollout.jsonl"), now_ms() - 300000);
  auto state = t.state(r, RetryKind::limit, "codex");
  state->session_id = "sess-c";
  state->options.provider = "codex";
  state->options.model = "m1";

  // The started program stands in as a live run whose input the test reads.
  Live* started = nullptr;
  int64_t next = 0;
  s.start_result = [&]() -> std::expected<int64_t, RunError> {
    next = t.run("sess-c", "codex");
    started = &t.live(next);
    return next;
  };

  auto handed = t.tick();
  EXPECT_EQ(handed, (std::vector<int64_t>{next}));
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(s.calls[0].kind, "codex");
  EXPECT_EQ(s.calls[0].folder, s.project);
  EXPECT_EQ(s.calls[0].resume, std::optional<std::string>("sess-c"));
  EXPECT_EQ(s.calls[0].options.model, std::optional<std::string>("m1"));
  ASSERT_TRUE(started);

  auto [text, uuid] = prompt_written(*started);
  EXPECT_EQ(text, "[Tollivane] The usage limit has reset. Continue from where you stopped.");
  EXPECT_FALSE(t.held(r));
  ASSERT_EQ(t.held(next), state);
  EXPECT_EQ(state->pending, std::optional<std::string>(uuid));
  EXPECT_EQ(t.events_of(next, "auto_continued").size(), 1u);
  EXPECT_TRUE(t.events(r).empty());
  ASSERT_FALSE(t.changed.empty());
  EXPECT_EQ(t.changed.back(), next);
}

TEST(RetryResume, ASessionFileWrittenJustNowWaitsThirtySeconds) {
  Tick t;
  Sessions s(t);
  const std::string file = t.dir.file("claude-home/projects/p/sess-1.jsonl");
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  test::write_file(file, "{}\n");
  int64_t r = t.run("sess-1", "claude");
  t.ended(r, now_utc_text());
  s.add("claude", "sess-1", file, now_ms());
  t.state(r);

  EXPECT_TRUE(t.tick(1000).empty());
  EXPECT_TRUE(s.calls.empty());
  auto state = t.held(r);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->pending);
  EXPECT_EQ(state->at_s, 1030);
  EXPECT_TRUE(t.events(r).empty());
  // Not due again before then.
  EXPECT_TRUE(t.tick(1029).empty());
  EXPECT_TRUE(s.calls.empty());
}

TEST(RetryResume, AResumeThatFailsGivesUp) {
  Tick t;
  Sessions s(t);
  int64_t r = t.run();
  t.ended(r, now_utc_text());
  t.state(r);

  // No session is known under "claude:sess-1": the start refuses and the state is given up.
  EXPECT_TRUE(t.tick().empty());
  EXPECT_FALSE(t.held(r));
  EXPECT_TRUE(s.calls.empty());
  EXPECT_TRUE(t.events_of(r, "auto_continued").empty());
  auto gave_up = t.events_of(r, "retry_gave_up");
  ASSERT_EQ(gave_up.size(), 1u);
  auto body = json_parse(gave_up[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["why"], "resume");
  EXPECT_EQ((*body)["tries"], 2);
  const std::string reason = run_error_text(Refused(refused::SessionUnknown{"claude:sess-1"}));
  EXPECT_EQ((*body)["text"], "You've hit your limit " + reason) << gave_up[0].body;
}

// ---- The continue of a live Claude Code run after its own limit reset ----

TEST(RetryResume, LimitResetContinueSendsTheLimitText) {
  for (std::string lang : {"en", "ja"}) {
    Tick t;
    ASSERT_TRUE(settings_set(*t.db, "studio.lang", lang));
    int64_t r = t.run();
    Live& l = t.live(r);
    l.handle->continue_at = 123;
    l.handle->limit = UsageLimit{456};
    ASSERT_TRUE(queue_pause(*t.db, r));

    l.handle->usage_limit_continue(*t.ctx);

    EXPECT_FALSE(l.handle->continue_at);
    EXPECT_FALSE(l.handle->limit);
    auto [text, uuid] = prompt_written(l);
    EXPECT_EQ(text, lang == "ja" ? "[Tollivane] 利用上限がリセットされました。停止した位置から続行してください。"
                                 : "[Tollivane] The usage limit has reset. Continue from where you stopped.");
    auto continued = t.events_of(r, "auto_continued");
    ASSERT_EQ(continued.size(), 1u);
    EXPECT_EQ(continued[0].body, R"({"prompt_id":")" + uuid + R"(","sent":true})");
    EXPECT_FALSE(*queue_is_paused(*t.db, r));
  }
}

TEST(RetryResume, LimitResetContinueRecordsAFailedSend) {
  Tick t;
  int64_t r = t.run();
  Live& l = t.live(r, false);
  l.handle->continue_at = 123;
  l.handle->usage_limit_continue(*t.ctx);
  EXPECT_FALSE(l.handle->continue_at);
  auto continued = t.events_of(r, "auto_continued");
  ASSERT_EQ(continued.size(), 1u);
  auto body = json_parse(continued[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["sent"], false);
  EXPECT_EQ(body->size(), 2u);
}

}  // namespace
}  // namespace tv

#include "engine/run/retry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/live.h"
#include "engine/run/store.h"
#include "engine/sessions/state.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/live_runs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

// 2026-03-10T12:00:00Z, a Tuesday; every dated test runs at this moment.
constexpr int64_t kNowS = 1773144000;
constexpr int64_t kNowMs = kNowS * 1000;

struct Event {
  std::string kind;
  Json body;
};

struct Retry : ::testing::Test {
  test::TempDb dir;
  std::shared_ptr<Db> db;
  std::shared_ptr<RunRegistries> runs;
  EngineContext ctx;
  std::vector<int64_t> changed;

  void SetUp() override {
    db = dir.db();
    runs = run_registries_new(db, LaunchSettings{}, [this](int64_t id) { changed.push_back(id); });
    ctx.db = db;
    ctx.runs = runs;
  }

  int64_t add_run(std::string_view provider = "codex", std::string_view cwd = "/work/proj") {
    auto id = run_insert(*db, provider, "sess-1", "My run", cwd, "stream", "/bin/true");
    EXPECT_TRUE(id) << id.error().display();
    return *id;
  }

  void set(std::string_view key, std::string_view value) { ASSERT_TRUE(settings_set(*db, key, value)); }

  void fail(int64_t run, std::string_view provider, std::string text, std::optional<std::string> code = {},
            std::optional<LimitReading> limit = {}, int64_t now_ms = kNowMs) {
    TurnOutcome o;
    o.limit = limit;
    o.text = std::move(text);
    o.code = std::move(code);
    o.failed = true;
    ASSERT_TRUE(retry_after_failure_at(ctx, run, provider, o, now_ms));
  }

  std::vector<Event> events(int64_t run) {
    std::vector<Event> out;
    auto c = db->lock();
    auto st = c->query("SELECT kind, body FROM run_events WHERE run_id=?1 ORDER BY id", run);
    EXPECT_TRUE(st);
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      out.push_back({st->text(0), Json::parse(st->text(1))});
    }
    return out;
  }

  std::vector<Event> events_of(int64_t run, std::string_view kind) {
    std::vector<Event> out;
    for (auto& e : events(run)) {
      if (e.kind == kind) out.push_back(std::move(e));
    }
    return out;
  }

  std::optional<RetryState> state(int64_t run) {
    std::lock_guard g(runs->retries.lock);
    auto it = runs->retries.runs.find(run);
    if (it == runs->retries.runs.end()) return std::nullopt;
    return *it->second;
  }

  void put_state(int64_t run, RetryState s) {
    std::lock_guard g(runs->retries.lock);
    retry_state_put(*runs, run, std::make_shared<RetryState>(std::move(s)));
  }

  void add_event(int64_t run, std::string_view kind, const Json& body) {
    ASSERT_TRUE(run_event_add_json(*db, run, kind, std::nullopt, body));
  }
};

// ---- Sorting failures ----

TEST(RetryClassify, PatternsCodesAndProgramsInOrder) {
  struct Case {
    const char* provider;
    const char* text;
    std::optional<std::string> code;
    const char* rule;
    RetryKind kind;
  };
  const char* grok_limit = "You\xE2\x80\x99ve hit your usage limit. Upgrade to Plus or try again at 5:30 PM.";
  const std::vector<Case> cases = {
      {"grok", grok_limit, {}, "text:hit your usage limit", RetryKind::limit},
      {"codex", grok_limit, {}, "text:upgrade to plus", RetryKind::final},
      {"claude", "API Error: Safeguards flagged this message", {}, "text:safeguards flagged this message",
       RetryKind::final},
      {"codex", "API Error: Safeguards flagged this message", {}, "", RetryKind::unknown},
      {"codex", "Codex ran out of room in the model\xE2\x80\x99s context window.", {},
       "text:ran out of room in the model's context window", RetryKind::final},
      {"codex", "", "ServerOverloaded", "code:serverOverloaded", RetryKind::transient},
      {"codex", "", "  SERVEROVERLOADED\n", "code:serverOverloaded", RetryKind::transient},
      {"claude", "", "stop:REFUSAL", "code:stop:refusal", RetryKind::final},
      {"claude", "the program ended", "died", "code:died", RetryKind::transient},
      {"codex", "", "someNewCode", "", RetryKind::unknown},
      {"codex", "", "   ", "", RetryKind::unknown},
      // Final patterns come before the code, the code before the limit patterns.
      {"codex", "insufficient_quota", "serverOverloaded", "text:insufficient_quota", RetryKind::final},
      {"codex", "Usage limit reached", "rateLimitExceeded", "code:rateLimitExceeded", RetryKind::transient},
      {"claude", "Invalid API key \xC2\xB7 Please run /login", {}, "auth", RetryKind::final},
      {"claude", "Prompt is too long", {}, "context", RetryKind::final},
      {"grok", "Input would exceed the CONTEXT of the model", {}, "context", RetryKind::final},
      {"grok", "The selected model is at capacity", {}, "text:selected model is at capacity", RetryKind::transient},
      {"claude", "Response hit the output token maximum", {}, "text:output token maximum", RetryKind::transient},
      {"codex", "Response hit the output token maximum", {}, "", RetryKind::unknown},
      {"codex", "Rate limit reached for gpt-5 in organization", {}, "text:rate limit reached for",
       RetryKind::transient},
      {"claude", "Session LIMIT reached \xE2\x88\x99 resets 5pm", {}, "limit", RetryKind::limit},
      {"claude", "You've hit your limit", {}, "limit", RetryKind::limit},
      {"codex", "rate limit", {}, "", RetryKind::unknown},
      {"grok", "error: \"api_error\" from upstream", {}, "text:\"api_error\"", RetryKind::transient},
      {"grok", "something odd happened", {}, "", RetryKind::unknown},
  };
  for (const auto& c : cases) {
    const RetryClass got = retry_classify(c.provider, c.text, c.code);
    EXPECT_EQ(got.rule, c.rule) << c.provider << ": " << c.text;
    EXPECT_EQ(got.kind, c.kind) << c.provider << ": " << c.text;
  }
}

TEST(RetryTexts, LimitAndContextWords) {
  struct Case {
    const char* text;
    bool limit;
    bool context;
  };
  const std::vector<Case> cases = {
      {"LIMIT REACHED", true, false},
      {"You have reached the end", false, false},
      {"limited and reached", true, false},
      {"You've hit your limit", true, false},
      {"rate limit", false, false},
      {"5-hour usage limit", true, false},
      {"Conversation too long, please compact", false, true},
      {"maximum context length is 200000 tokens", false, true},
      {"Context would exceed the window", false, true},
      {"exceeded the budget", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usage_limit_text_match(c.text), c.limit) << c.text;
    EXPECT_EQ(context_too_long_text(c.text), c.context) << c.text;
  }
}

TEST(RetryTexts, SqueezeCountsCharactersAndTrims) {
  std::string letters;
  for (int i = 0; i < 500; ++i) letters += "\xC3\xA9";  // é
  const std::string squeezed = retry_text_squeeze(letters, 400);
  EXPECT_EQ(squeezed.size(), 800u);
  EXPECT_EQ(squeezed, letters.substr(0, 800));
  EXPECT_EQ(retry_text_squeeze(" \t a \n\n b\xE2\x80\x83 ", 400), "a b");
  EXPECT_EQ(retry_text_squeeze("  \n ", 400), "");
}

// ---- Verdict words ----

TEST(RetryVerdict, WordMask) {
  struct Case {
    const char* word;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"gpt-5", "gpt-#"},   {"v2", "#"},       {"12ab", "#"},     {"version10", "#"},
      {"4f3a9c", "#"},      {"2026", "#"},     {"12:30", "#"},    {"error", "error"},
      {"abc1def", "abc#def"}, {"\xC3\xA9t\xC3\xA9" "1", "\xC3\xA9t\xC3\xA9#"},  // 4 characters in 7 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(retry_word_mask(c.word), c.want) << c.word;
}

TEST(RetryVerdict, WordsAndKey) {
  EXPECT_EQ(retry_words("Request  ID 4f3a9c FAILED\nat 12:30 on gpt-5"), "request id # failed at # on gpt-#");
  EXPECT_EQ(retry_verdict_key("Port 8080 refused at 12:30"), retry_verdict_key("port 9090   refused at 07:45"));
  EXPECT_NE(retry_verdict_key("port refused"), retry_verdict_key("port accepted"));
  const std::string key = retry_verdict_key("x");
  ASSERT_EQ(key.size(), std::string("retry.verdict.").size() + 16);
  EXPECT_TRUE(key.starts_with("retry.verdict."));
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 14), std::string::npos) << key;
  // FNV-1a 64 of the empty text is the offset basis itself.
  EXPECT_EQ(retry_verdict_key(""), "retry.verdict.cbf29ce484222325");

  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "ab ";
  EXPECT_EQ(retry_words(long_text).size(), 300u);
}

TEST_F(Retry, VerdictReadsOnlyABooleanRetry) {
  struct Case {
    const char* stored;
    std::optional<bool> want;
  };
  const std::vector<Case> cases = {
      {R"({"retry":false,"why":"bad","by":"x","words":"w","at_ms":1})", false},
      {R"({"retry":true})", true},
      {R"({"retry":"yes"})", std::nullopt},
      {R"([true])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    set(retry_verdict_key("Odd failure 42"), c.stored);
    EXPECT_EQ(retry_verdict_get(*db, "odd   failure 7"), c.want) << c.stored;
  }
  EXPECT_EQ(retry_verdict_get(*db, "never seen"), std::nullopt);
}

// ---- Reset times ----

TEST(RetryReset, ResetWords) {
  EXPECT_EQ(reset_words("nov 5th, 2026 3:15pm"), (std::vector<std::string>{"nov", "5", "3:15pm"}));
  EXPECT_EQ(reset_words("nov 5th 2026, 3:15pm"), (std::vector<std::string>{"nov", "5", "2026", "3:15pm"}));
  EXPECT_EQ(reset_words("1st 22nd 3rd 4th th 5x ,,"), (std::vector<std::string>{"1", "22", "3", "4", "th", "5x", ""}));
}

TEST(RetryReset, TimeFromReadingOrText) {
  test::ScopedEnv tz("TZ", "UTC");
  EXPECT_EQ(retry_time_parse(LimitReading{123}, "try again at 5pm", kNowMs), std::optional<int64_t>(123));
  EXPECT_EQ(retry_time_parse(LimitReading{}, "Try again at 5:30 PM. Or not.", kNowMs),
            std::optional<int64_t>(1773163800));
  EXPECT_EQ(retry_time_parse(std::nullopt, "try again at Mar 12th, 2026 3:15 pm", kNowMs),
            std::optional<int64_t>(1773328500));
  EXPECT_EQ(retry_time_parse(std::nullopt, "try again at dec 31 11pm", kNowMs), std::nullopt);  // past
  EXPECT_EQ(retry_time_parse(std::nullopt, "try again later", kNowMs), std::nullopt);
  EXPECT_EQ(retry_time_parse(std::nullopt, "try again at some point", kNowMs), std::nullopt);
}

// ---- After a turn ----

TEST_F(Retry, GrokLimitWaitsForTheResetInTheText) {
  test::ScopedEnv tz("TZ", "UTC");
  const int64_t run = add_run("grok");
  fail(run, "grok", "You've hit your usage limit. Upgrade to Plus or try again at 5:30 PM.");
  auto waits = events(run);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].kind, "retry_wait");
  EXPECT_EQ(json_dump(waits[0].body),
            R"({"tool":"grok","kind":"limit","rule":"text:hit your usage limit","text":"You've hit your usage )"
            R"(limit. Upgrade to Plus or try again at 5:30 PM.","try":1,"cap":10,"total":1,"total_cap":30,)"
            R"("at":1773163860,"options":{"model":null,"effort":null,"speed":null,"permission_mode":null,)"
            R"("account":null,"provider":null,"limits":null,"helper":null}})");
  auto s = state(run);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->at_s, 1773163800 + 60);
  EXPECT_EQ(s->kind, RetryKind::limit);
  EXPECT_EQ(s->tool, "grok");
  EXPECT_EQ(s->folder, "/work/proj");
  EXPECT_EQ(s->session_id, "sess-1");
  EXPECT_FALSE(s->pending);
  EXPECT_FALSE(s->judging);
  EXPECT_EQ(changed, std::vector<int64_t>{run});
  // The status shows the same state.
  auto view = retry_view_get(*runs, run);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->rule, "text:hit your usage limit");
}

TEST_F(Retry, CodexUpgradeTextIsFinal) {
  const int64_t run = add_run("codex");
  fail(run, "codex", "You've hit your usage limit. Upgrade to Plus or try again at 5:30 PM.");
  auto got = events(run);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "retry_not");
  EXPECT_EQ(json_dump(got[0].body),
            R"({"tool":"codex","kind":"final","rule":"text:upgrade to plus","text":"You've hit your usage limit. )"
            R"(Upgrade to Plus or try again at 5:30 PM.","tries":0})");
  EXPECT_FALSE(state(run));
  EXPECT_EQ(changed, std::vector<int64_t>{run});
}

TEST_F(Retry, FinalAfterAPendingRetryAlsoGivesUp) {
  const int64_t run = add_run("codex");
  fail(run, "codex", "connection reset by peer");
  fail(run, "codex", "insufficient_quota");
  auto got = events(run);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].kind, "retry_not");
  EXPECT_EQ(got[1].body["tries"], 1);
  EXPECT_EQ(got[2].kind, "retry_gave_up");
  EXPECT_EQ(json_dump(got[2].body), R"({"tool":"codex","text":"insufficient_quota","tries":1,"why":"final"})");
  EXPECT_FALSE(state(run));
}

TEST_F(Retry, OverloadsCountAndBackOff) {
  const int64_t run = add_run("codex");
  fail(run, "codex", "The selected model is at capacity");
  fail(run, "codex", "The selected model is at capacity");
  auto waits = events_of(run, "retry_wait");
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0].body["at"], kNowS + 60);
  EXPECT_EQ(waits[1].body["at"], kNowS + 120);
  EXPECT_EQ(waits[1].body["try"], 2);
  auto s = state(run);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->overloads, 2u);
  EXPECT_EQ(s->tries, 2u);
  EXPECT_EQ(s->total, 2u);

  // A code of another case counts as an overload too; other failures end the streak.
  const int64_t other = add_run("codex");
  fail(other, "codex", "", "SERVEROVERLOADED");
  EXPECT_EQ(state(other)->overloads, 1u);
  EXPECT_EQ(state(other)->rule, "code:serverOverloaded");
  fail(other, "codex", "connection reset");
  EXPECT_EQ(state(other)->overloads, 0u);
}

TEST_F(Retry, BackOffSteps) {
  const int64_t run = add_run("grok");
  const std::vector<int64_t> want = {60, 120, 300, 600, 900, 1800, 1800, 1800};
  for (size_t i = 0; i < want.size(); ++i) fail(run, "grok", "socket hang up");
  auto waits = events_of(run, "retry_wait");
  ASSERT_EQ(waits.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(waits[i].body["at"], kNowS + want[i]) << i;
    EXPECT_EQ(waits[i].body["try"], i + 1) << i;
    EXPECT_EQ(waits[i].body["kind"], "transient");
  }
}

TEST_F(Retry, CapGivesUpWithAnAlert) {
  set("retry.cap", " +2 ");
  const int64_t run = add_run("codex");
  for (int i = 0; i < 3; ++i) fail(run, "codex", "stream disconnected before completion");
  auto got = events(run);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, "retry_wait");
  EXPECT_EQ(got[0].body["cap"], 2);
  EXPECT_EQ(got[0].body["total_cap"], 6);
  EXPECT_EQ(got[1].kind, "retry_wait");
  EXPECT_EQ(got[2].kind, "retry_gave_up");
  EXPECT_EQ(json_dump(got[2].body),
            R"({"tool":"codex","text":"stream disconnected before completion","tries":2,"why":"cap"})");
  EXPECT_FALSE(state(run));

  auto c = db->lock();
  auto st = c->query("SELECT kind, severity, session_id, body, times FROM alerts WHERE key=?1",
                     "retry_gave_up:" + std::to_string(run));
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "retry_gave_up");
  EXPECT_EQ(st->text(1), "critical");
  EXPECT_EQ(st->text(2), "codex:sess-1");
  EXPECT_EQ(st->text(3),
            R"({"tool":"codex","text":"stream disconnected before completion","tries":2,"why":"cap","name":"My run"})");
  EXPECT_EQ(st->int64(4), 1);
}

TEST_F(Retry, ProgressKeepsTriesButNotTotal) {
  const int64_t run = add_run("codex");
  fail(run, "codex", "connection refused");
  // The run did work after the first failure.
  add_event(run, "tool_result", Json{{"ok", true}});
  for (int i = 2; i <= 30; ++i) fail(run, "codex", "connection refused");
  auto s = state(run);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tries, 1u);
  EXPECT_EQ(s->total, 30u);
  EXPECT_EQ(events_of(run, "retry_wait").back().body["at"], kNowS + 60);

  fail(run, "codex", "connection refused");
  auto gave_up = events_of(run, "retry_gave_up");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(gave_up[0].body["why"], "total");
  EXPECT_EQ(gave_up[0].body["tries"], 30);
  EXPECT_EQ(events_of(run, "retry_wait").size(), 30u);
  EXPECT_FALSE(state(run));
}

TEST_F(Retry, ProgressFromSaidLines) {
  const std::string failure = "API Error: 500 internal server error";
  auto said = [](const Json& content, std::string_view model = "claude-opus") {
    return Json{{"type", "assistant"}, {"message", {{"model", std::string(model)}, {"content", content}}}};
  };
  struct Case {
    const char* name;
    std::string kind;
    Json body;
    bool progress;
  };
  const std::vector<Case> cases = {
      {"tool result", "tool_result", Json::object(), true},
      {"tool call", "said", said(Json::array({Json{{"type", "tool_use"}, {"name", "Bash"}}})), true},
      {"new words", "said", said(Json::array({Json{{"type", "text"}, {"text", "Done with the tests."}}})), true},
      {"the failure again", "said",
       said(Json::array({Json{{"type", "text"}, {"text", "  API Error:\n500 internal server error "}}})), false},
      {"blank words", "said", said(Json::array({Json{{"type", "text"}, {"text", " \n"}}})), false},
      {"synthetic", "said",
       said(Json::array({Json{{"type", "tool_use"}}, Json{{"type", "text"}, {"text", "x"}}}), "<synthetic>"), false},
      {"content not a list", "said", said(Json("text")), false},
      {"other kind", "prompt", Json{{"text", "hello"}}, false},
  };
  for (const auto& c : cases) {
    const int64_t run = add_run("claude");
    add_event(run, "said", said(Json::array({Json{{"type", "tool_use"}}})));  // before the mark
    const int64_t mark = [&] {
      auto conn = db->lock();
      auto st = conn->query("SELECT max(id) FROM run_events");
      EXPECT_TRUE(st && *st->step());
      return st->int64(0);
    }();
    add_event(run, c.kind, c.body);
    EXPECT_EQ(run_progress_since(*db, run, mark, failure), c.progress) << c.name;
  }
  // A body that is not JSON shows nothing.
  const int64_t run = add_run("claude");
  ASSERT_TRUE(run_event_add(*db, run, "said", std::nullopt, "{not json"));
  EXPECT_FALSE(run_progress_since(*db, run, 0, failure));
  // With an empty failure text any words count.
  add_event(run, "said", said(Json::array({Json{{"type", "text"}, {"text", "hi"}}})));
  EXPECT_TRUE(run_progress_since(*db, run, 0, " "));
}

TEST_F(Retry, ProjectSwitchOffDropsTheStateSilently) {
  set("retry.auto", "on");
  set("retry.project." + project_path_key("/work/proj"), "off");
  const int64_t run = add_run("codex", "/work/proj");
  put_state(run, RetryState{});
  fail(run, "codex", "connection reset");
  EXPECT_FALSE(state(run));
  EXPECT_TRUE(events(run).empty());
  EXPECT_TRUE(changed.empty());
}

TEST_F(Retry, RetrySwitchSettings) {
  const std::string folder = "/Work/Proj/";
  const std::string project_key = "retry.project." + project_path_key(folder);
  struct Case {
    std::optional<std::string> project;
    std::optional<std::string> all;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, {}, true},       {{}, "off", false},      {{}, "OFF", true},      {"on", "off", true},
      {"off", "on", false}, {"maybe", "off", false}, {" off", {}, true},
  };
  for (const auto& c : cases) {
    {
      auto conn = db->lock();
      ASSERT_TRUE(conn->run("DELETE FROM settings WHERE key LIKE 'retry.%'"));
    }
    if (c.project) set(project_key, *c.project);
    if (c.all) set("retry.auto", *c.all);
    EXPECT_EQ(retry_auto_on(*db, folder), c.want) << c.project.value_or("-") << " " << c.all.value_or("-");
  }
  // The project's own switch wins over a general "off".
  set(project_key, "on");
  set("retry.auto", "off");
  const int64_t run = add_run("codex", "/work/other");
  fail(run, "codex", "connection reset");
  EXPECT_TRUE(events_of(run, "retry_wait").empty());
  const int64_t mine = add_run("codex", folder);
  fail(mine, "codex", "connection reset");
  EXPECT_EQ(events_of(mine, "retry_wait").size(), 1u);
}

TEST_F(Retry, ContinueAutoForProject) {
  const std::string folder = "/work/High";
  const std::string key = project_path_key(folder);
  {
    auto conn = db->lock();
    ASSERT_TRUE(conn->run(
        "INSERT INTO projects(path, path_key, name, priority, created_at) VALUES(?1, ?2, 'p', 1, 'now'), "
        "('/work/low', ?3, 'q', 0, 'now')",
        folder, key, project_path_key("/work/low")));
  }
  struct Case {
    std::string folder;
    std::optional<std::string> project;
    std::optional<std::string> all;
    bool want;
  };
  const std::vector<Case> cases = {
      {folder, {}, {}, true},           {folder, {}, "off", false},         {folder, {}, "high", true},
      {"/work/low", {}, "high", false}, {"/work/none", {}, "high", false},  {"/work/low", "on", "high", true},
      {folder, "off", {}, false},       {folder, "later", "off", false},    {folder, {}, "anything", true},
  };
  for (const auto& c : cases) {
    {
      auto conn = db->lock();
      ASSERT_TRUE(conn->run("DELETE FROM settings WHERE key LIKE 'continue.%'"));
    }
    if (c.project) set("continue.project." + project_path_key(c.folder), *c.project);
    if (c.all) set("continue.auto", *c.all);
    EXPECT_EQ(continue_auto_for_project(*db, c.folder), c.want)
        << c.folder << " " << c.project.value_or("-") << " " << c.all.value_or("-");
  }
}

TEST_F(Retry, ClaudeLimitWithResetLeavesItToTheDriver) {
  const int64_t run = add_run("claude");
  put_state(run, RetryState{});
  fail(run, "claude", "You've hit your limit", {}, LimitReading{kNowS + 3600});
  EXPECT_FALSE(state(run));
  EXPECT_TRUE(events(run).empty());
}

TEST_F(Retry, LimitReadings) {
  struct Case {
    const char* provider;
    std::optional<LimitReading> limit;
    const char* text;
    int64_t wait;
  };
  const std::vector<Case> cases = {
      // A limit reading wins over a final text.
      {"codex", LimitReading{}, "invalid_api_key", 1800},
      {"codex", LimitReading{kNowS + 3600}, "", 3600 + 60},
      {"grok", LimitReading{kNowS - 3600}, "", 60},  // a past reset: now and the margin
      {"claude", LimitReading{}, "You've hit your limit", 1800},
      {"grok", std::nullopt, "usage limit reached", 1800},  // no reset anywhere
  };
  for (const auto& c : cases) {
    const int64_t run = add_run(c.provider);
    fail(run, c.provider, c.text, {}, c.limit);
    auto waits = events_of(run, "retry_wait");
    ASSERT_EQ(waits.size(), 1u) << c.text;
    EXPECT_EQ(waits[0].body["at"], kNowS + c.wait) << c.provider << " " << c.text;
    EXPECT_EQ(waits[0].body["kind"], "limit");
    EXPECT_EQ(waits[0].body["rule"], c.limit ? "limit" : "text:usage limit reached");
  }
}

// A limit without a reset in the outcome waits for the account's full window to reset, as
// the stored usage readings tell; only the newest reading of a window counts.
TEST_F(Retry, LimitWaitsForTheResetOfAFullStoredReading) {
  auto reading = [&](std::string_view provider, int64_t account, std::string_view window, int64_t used_bp,
                     std::optional<int64_t> resets_at_ms, int64_t seen_ms) {
    auto c = db->lock();
    ASSERT_TRUE(c->run("INSERT INTO limit_readings(provider, account_id, window, used_bp, resets_at_ms, source, "
                       "first_seen_ms, last_seen_ms) VALUES(?1, ?2, ?3, ?4, ?5, 'test', ?6, ?6)",
                       provider, account, window, used_bp, resets_at_ms, seen_ms));
  };
  const int64_t hour = 3600 * 1000;
  reading("grok", 0, "five_hour", 10000, kNowMs + 2 * hour, kNowMs - hour);
  reading("grok", 0, "week", 10000, kNowMs + 9 * hour, kNowMs - 2 * hour);
  reading("grok", 0, "week", 4000, kNowMs + 9 * hour, kNowMs - hour);        // newer and no longer full
  reading("grok", 0, "month", 10000, kNowMs + 20 * hour, kNowMs - 9 * 24 * hour);  // too old
  reading("grok", 0, "day", 10000, kNowMs - hour, kNowMs - hour);             // reset passed already
  reading("grok", 5, "other", 10000, kNowMs + 30 * hour, kNowMs - hour);      // another account
  reading("codex", 0, "x", 10000, kNowMs + 40 * hour, kNowMs - hour);         // another program
  EXPECT_EQ(retry_reading_reset(*db, "grok", 0, kNowMs), std::optional<int64_t>(kNowS + 2 * 3600));
  EXPECT_EQ(retry_reading_reset(*db, "grok", 5, kNowMs), std::optional<int64_t>(kNowS + 30 * 3600));
  EXPECT_EQ(retry_reading_reset(*db, "grok", 9, kNowMs), std::nullopt);

  struct Case {
    std::optional<LimitReading> limit;
    const char* text;
    int64_t wait;
  };
  const Case cases[] = {
      {LimitReading{}, "", 2 * 3600 + 60},                                 // the stored reading
      {std::nullopt, "usage limit reached, try again at 5:30 pm", 2 * 3600 + 60},  // before the words
      {LimitReading{kNowS + 600}, "", 600 + 60},                           // the program's own reading wins
  };
  for (const auto& c : cases) {
    const int64_t run = add_run("grok");
    fail(run, "grok", c.text, {}, c.limit);
    auto waits = events_of(run, "retry_wait");
    ASSERT_EQ(waits.size(), 1u) << c.text;
    EXPECT_EQ(waits[0].body["kind"], "limit");
    EXPECT_EQ(waits[0].body["at"], kNowS + c.wait) << c.text;
  }
}

TEST_F(Retry, StoredVerdicts) {
  const std::string text = "the frobnicator declined request 77";
  const int64_t run = add_run("grok");
  fail(run, "grok", text);
  auto waits = events_of(run, "retry_wait");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].body["kind"], "unknown");
  EXPECT_EQ(waits[0].body["rule"], "");
  EXPECT_FALSE(state(run)->judging);

  set(retry_verdict_key(text), R"({"retry":true,"why":"passing","by":"m"})");
  fail(run, "grok", "The frobnicator declined request 78");
  EXPECT_EQ(state(run)->kind, RetryKind::transient);
  EXPECT_EQ(state(run)->rule, "verdict");

  set(retry_verdict_key(text), R"({"retry":false,"why":"never","by":"m"})");
  const int64_t other = add_run("grok");
  fail(other, "grok", text);
  auto got = events(other);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "retry_not");
  EXPECT_EQ(got[0].body["rule"], "verdict");
  EXPECT_FALSE(state(other));
}

TEST_F(Retry, OwnerStopAndGoodTurn) {
  const int64_t run = add_run("codex");
  TurnOutcome stopped;  // neither ended well nor failed
  ASSERT_TRUE(retry_after_failure_at(ctx, run, "codex", stopped, kNowMs));
  EXPECT_TRUE(events(run).empty());
  EXPECT_TRUE(changed.empty());

  put_state(run, RetryState{});
  ASSERT_TRUE(retry_after_failure_at(ctx, run, "codex", stopped, kNowMs));
  auto got = events(run);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "retry_stopped");
  EXPECT_EQ(json_dump(got[0].body), R"({"why":"owner"})");
  EXPECT_FALSE(state(run));

  put_state(run, RetryState{});
  TurnOutcome good;
  good.ended_well = true;
  good.failed = true;  // ended well wins
  ASSERT_TRUE(retry_after_failure(ctx, run, "codex", good));
  EXPECT_FALSE(state(run));
  EXPECT_EQ(events(run).size(), 1u);
}

TEST_F(Retry, UnknownRunChangesNothing) {
  put_state(999, RetryState{});
  fail(999, "codex", "connection reset");
  EXPECT_TRUE(state(999));
  EXPECT_TRUE(changed.empty());
}

TEST_F(Retry, StateKeepsTheRunsOptions) {
  const int64_t run = add_run("claude");
  auto live = std::make_shared<ClaudeLive>();
  live->run_id = run;
  live->options.account = 7;
  live->options.model = "opus";
  {
    std::lock_guard g(live->settings.lock);
    live->settings.start.model = "opus";
    live->settings.changed.model = "sonnet";
  }
  live_claude_add(*runs, run, live);
  fail(run, "claude", "overloaded_error");
  auto s = state(run);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->options.account, std::optional<int64_t>(7));
  EXPECT_EQ(s->options.model, std::optional<std::string>("sonnet"));

  // A later failure keeps the options (and the switch mark) of the state it replaces.
  {
    std::lock_guard g(runs->retries.lock);
    runs->retries.runs[run]->switched = true;
  }
  {
    std::lock_guard g(live->settings.lock);
    live->settings.changed.model = "haiku";
  }
  fail(run, "claude", "overloaded_error");
  EXPECT_EQ(state(run)->options.model, std::optional<std::string>("sonnet"));
  EXPECT_TRUE(state(run)->switched);
  (void)live_claude_remove(*runs, run);

  const int64_t codex = add_run("codex");
  auto cx = std::make_shared<CodexLive>();
  cx->run_id = codex;
  cx->settings.start.effort = "high";
  live_codex_add(*runs, codex, cx);
  Options o = retry_run_snapshot(ctx, codex);
  EXPECT_EQ(o.provider, std::optional<std::string>("codex"));
  EXPECT_EQ(o.effort, std::optional<std::string>("high"));
  EXPECT_EQ(retry_run_snapshot(ctx, 12345), Options{});
}

}  // namespace
}  // namespace tv

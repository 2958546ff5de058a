// The handoff to a fresh session: the naming of the successor, the reading of a written
// handoff and of `HandTo`, the successor's options, every failure sentence, and a whole
// handoff of a real fake-claude run whose reply starts a second real run.
#include "engine/run/handoff.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/prompt.h"
#include "engine/base/refusal_text.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/fake_claude_runs.h"
#include "tests/support/temp_db.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string handoff_golden(const std::string& name) {
  return test::read_file(test::source_dir() + "/engine/run/testdata/" + name);
}

TEST(HandoffName, Table) {
  const std::string long_base = "Refactor the whole authentication layer of the app";  // 50 characters
  struct Case {
    std::string old_name;
    std::optional<std::string> given;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Login work", std::string("Fix login bug"), "Fix login bug"},
      {"Login work", std::nullopt, "Login work 2"},
      {"Login work 4", std::nullopt, "Login work 5"},
      {"  Login work  ", std::string("Login work"), "Login work 2"},
      {"Login work 3", std::string("Login work"), "Login work 4"},
      {"Login work 3", std::string("Login work 3"), "Login work 4"},
      // A base of 32 characters stays whole.
      {"abcdefghij abcdefghij abcdefghij", std::nullopt, "abcdefghij abcdefghij abcdefghij 2"},
      // Longer: cut at the last space of its first 32 characters when 16 are kept.
      {long_base, std::nullopt, "Refactor the whole\u2026 2"},
      {long_base + " 7", std::nullopt, "Refactor the whole\u2026 8"},
      // No space late enough: the first 32 characters.
      {"Averyveryverylongwordwithoutanyspaceinit at all", std::nullopt, "Averyveryverylongwordwithoutanys\u2026 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(handoff_name_make(c.old_name, c.given, false), c.want) << c.old_name;
}

TEST(HandoffText, NameLineAndBody) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"**Name:** Fix login bug\n\nThe goal.", "Fix login bug", "The goal."},
      {"  \n## name: `Fix the login`  \nBody\n", "Fix the login", "Body"},
      {"NAME: \"Tidy, the tests.\"\nBody", "Tidy, the tests", "Body"},
      {"Name:   many    spaces   here\nB", "many spaces here", "B"},
      {"Name: one two three four five six seven\n\nBody", std::nullopt, "Body"},
      {"Name: " + std::string(41, 'x') + "\nBody", std::nullopt, "Body"},
      {"Name: " + std::string(40, 'x') + "\nBody", std::string(40, 'x'), "Body"},
      {"Name:\nBody", std::nullopt, "Body"},
      {"Name: only the name", "only the name", ""},
      {"\u0646\u0627\u0645: \u00AB\u06A9\u0627\u0631\u00BB\n\u0645\u062A\u0646", "\u06A9\u0627\u0631", "\u0645\u062A\u0646"},
      {"The goal is plain.\nMore.", std::nullopt, "The goal is plain.\nMore."},
      {"Names: x\nBody", std::nullopt, "Names: x\nBody"},
  };
  for (const Case& c : cases) {
    WrittenHandoff w = handoff_text_read(c.text);
    EXPECT_EQ(w.name, c.name) << c.text;
    EXPECT_EQ(w.body, c.body) << c.text;
  }
}

TEST(HandoffTo, ReadsObjectsArraysAndRefusesOtherShapes) {
  auto obj = hand_to_read(Json::parse(R"({"provider":"codex","model":null,"other":1})"));
  ASSERT_TRUE(obj && *obj);
  EXPECT_EQ((*obj)->provider, std::optional<std::string>("codex"));
  EXPECT_FALSE((*obj)->model);
  auto arr = hand_to_read(Json::parse(R"([null,"opus","high"])"));
  ASSERT_TRUE(arr && *arr);
  EXPECT_EQ((*arr)->model, std::optional<std::string>("opus"));
  EXPECT_EQ((*arr)->effort, std::optional<std::string>("high"));
  auto none = hand_to_read(Json(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  for (const char* bad : {R"({"model":3})", R"(["a","b","c","d"])", R"("codex")", "7"}) {
    auto r = hand_to_read(Json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("struct HandTo"), std::string::npos) << r.error();
  }
}

TEST(HandoffOptions, ModelOnlyOtherProgramAndTheSameProgramTrimmed) {
  Options old;
  old.provider = "claude";
  old.model = "sonnet";
  old.effort = "low";
  old.speed = "fast";
  old.permission_mode = "plan";
  old.account = 4;
  old.env = {{"A", "1"}, {"CLAUDE_CONFIG_DIR", "/c"}, {"B", "2"}, {"CODEX_HOME", "/x"}, {"GROK_HOME", "/g"}};
  RunLimits limits;
  old.limits = limits;

  EXPECT_EQ(handoff_options(old, std::nullopt), old);

  Options model_only = handoff_options(old, HandTo{std::nullopt, std::string(" opus "), std::nullopt});
  Options want = old;
  want.model = "opus";
  EXPECT_EQ(model_only, want);

  Options other = handoff_options(old, HandTo{std::string("codex"), std::nullopt, std::nullopt});
  EXPECT_EQ(other.provider, std::optional<std::string>("codex"));
  EXPECT_FALSE(other.model || other.effort || other.speed || other.permission_mode || other.account);
  EXPECT_EQ(other.limits, old.limits);
  EXPECT_EQ(other.env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));

  Options same = handoff_options(old, HandTo{std::string(" claude "), std::string("opus"), std::string("high")});
  want.effort = "high";
  EXPECT_EQ(same, want);
}

TEST(HandoffTexts, RequestAndFirstPromptMatchTheirGoldenFiles) {
  EXPECT_EQ(handoff_request_text("") + "\n", handoff_golden("handoff_request.txt"));
  EXPECT_EQ(handoff_first_prompt("en", "Login \"work\"", "The goal.\n\nDone.") + "\n",
            handoff_golden("handoff_first_prompt.txt"));
  const std::string ja = handoff_first_prompt("ja", "作業", "本文");
  EXPECT_TRUE(ja.starts_with("[Tollivane] このセッションは、セッション「作業」の作業を引き継ぎます。")) << ja;
  EXPECT_TRUE(ja.ends_with("\n\n---\n\n本文"));
}

// A database with a stub starter for each program: what each start was asked, and the
// refusal it gives when one is set.
class HandoffFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.db = dir.db();
    ctx.runs = run_registries_new(ctx.db, LaunchSettings{}, [](int64_t) {});
    for (size_t i = 0; i < std::size(kKinds); ++i) {
      old[i] = run_starter_set(
          kKinds[i], [this](EngineContext& c, const std::string& folder, const std::string& name,
                            const std::optional<std::string>&, const Options& o) -> std::expected<int64_t, RunError> {
            started.push_back(o);
            if (refuse) return std::unexpected(*refuse);
            auto id = run_insert(*c.db, o.provider.value_or("claude"), "", name, folder, "stream", "p");
            if (!id) return std::unexpected(Refused::storage(id.error().display()));
            return *id;
          });
    }
    auto id = run_insert(*ctx.db, "claude", "s-old", "Login work", dir.path(), "stream", "p");
    ASSERT_TRUE(id);
    run = *id;
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kKinds); ++i) run_starter_set(kKinds[i], old[i]);
  }
  std::vector<std::pair<std::string, Json>> events(int64_t id) {
    auto page = run_events_page_visible(*ctx.db, id, 0);
    EXPECT_TRUE(page);
    std::vector<std::pair<std::string, Json>> out;
    if (page)
      for (const auto& e : *page) out.emplace_back(e.kind, Json::parse(e.body));
    return out;
  }
  std::string why() {
    for (const auto& [kind, body] : events(run))
      if (kind == "handoff_failed") return body["why"];
    return "";
  }

  test::TempDb dir;
  EngineContext ctx;
  int64_t run = 0;
  std::vector<Options> started;
  std::optional<Refused> refuse;
  static constexpr const char* kKinds[] = {"claude", "codex"};
  std::array<RunStarter, 2> old;
};

TEST_F(HandoffFailures, EachFailureHasItsSentence) {
  const std::string long_error = "first line\n" + std::string(300, 'e') + "\n\tlast";
  handoff_to_new_session(ctx, run, dir.path(), {}, "s-old", false, long_error);
  EXPECT_EQ(why(), "the session could not write the handoff: first line " + std::string(189, 'e'));
  EXPECT_TRUE(started.empty());
}

TEST_F(HandoffFailures, NoBodyUnknownRunStartAndSendFailures) {
  struct Case {
    std::string text;
    int64_t run_id;
    std::optional<Refused> refuse;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"Name: only a name", run, std::nullopt, "the session wrote no handoff"},
      {"   ", run, std::nullopt, "the session wrote no handoff"},
      // A run the store does not know: its event has no run to belong to, and nothing starts.
      {"Name: X\n\nBody", 9999, std::nullopt, ""},
      {"Name: X\n\nBody", run, Refused(refused::CouldNotStart{"no program"}),
       "the new session could not be started: " + run_error_text(Refused(refused::CouldNotStart{"no program"}))},
      // The stub's run has no live program: the prompt cannot be given to it.
      {"Name: X\n\nBody", run, std::nullopt,
       "the handoff could not be given to the new session: " + run_error_text(Refused(refused::RunGone{0}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    {
      auto conn = ctx.db->lock();
      ASSERT_TRUE(conn->run("DELETE FROM run_events"));
    }
    refuse = c.refuse;
    const size_t starts = started.size();
    handoff_to_new_session(ctx, c.run_id, dir.path(), {}, "s-old", true, c.text);
    std::string got;
    for (const auto& [kind, body] : events(c.run_id))
      if (kind == "handoff_failed") got = body["why"];
    if (c.why.empty()) {
      EXPECT_EQ(started.size(), starts);
    }
    if (c.why.starts_with("the handoff could not")) {
      // The id in the sentence is the new run's.
      EXPECT_TRUE(got.starts_with("the handoff could not be given to the new session: ")) << got;
    } else {
      EXPECT_EQ(got, c.why);
    }
  }
}

TEST_F(HandoffFailures, AnotherProgramGetsTheEntrysOptionsAndBothEventsNameTheProgram) {
  ctx.runs->handoffs[run] = HandTo{std::string("codex"), std::string("gpt-5"), std::nullopt};
  Options options;
  options.model = "opus";
  options.env = {{"CLAUDE_CONFIG_DIR", "/acct"}, {"KEEP", "1"}};
  handoff_to_new_session(ctx, run, dir.path(), options, "s-old", true, "Name: Next\n\nBody");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].provider, std::optional<std::string>("codex"));
  EXPECT_EQ(started[0].model, std::optional<std::string>("gpt-5"));
  EXPECT_EQ(started[0].env, (std::vector<std::pair<std::string, std::string>>{{"KEEP", "1"}}));
  // The entry was used once.
  EXPECT_TRUE(ctx.runs->handoffs.empty());
}

// A real fake-claude run asked for a handoff: its reply starts a second real run named
// after the reply's first line, whose first prompt is the handoff under its header.
using HandoffLive = test::FakeClaudeRuns;

TEST_F(HandoffLive, ReplyStartsANamedSessionWithTheHandoffAsItsFirstPrompt) {
  const std::string reply = "**Name:** Fix login bug\\n\\nThe goal.\\n\\nDone.";
  test::write_file(
      dir.file("script.txt"),
      "always moved to a fresh session\n"
      R"(print {"type":"result","subtype":"success","is_error":false,"result":")" + reply +
          R"(","session_id":"s-old","uuid":"r1"})" "\n"
          "always continues the session\n"
          R"(print {"type":"result","subtype":"success","is_error":false,"result":"ok","session_id":"s-new","uuid":"r2"})"
          "\n");
  auto id = run_start_by_provider(ctx, project, "Login \"work\"", {});
  ASSERT_TRUE(id) << run_error_text(id.error());
  ASSERT_TRUE(handoff_cmd(ctx, *id, Json(nullptr)));
  auto asked = event_body(*id, "handoff_asked");
  ASSERT_TRUE(asked);
  auto prompts = prompts_of_run(*ctx.db, *id);
  ASSERT_TRUE(prompts);
  ASSERT_EQ(prompts->size(), 1u);
  EXPECT_EQ((*prompts)[0].id, (*asked)["prompt_id"]);
  EXPECT_EQ((*prompts)[0].text + "\n", handoff_golden("handoff_request.txt"));

  ASSERT_TRUE(test::wait_until([&] { return event_body(*id, "handoff_to").has_value(); }))
      << (event_body(*id, "handoff_failed") ? event_body(*id, "handoff_failed")->dump() : "");
  Json to = *event_body(*id, "handoff_to");
  EXPECT_EQ(to["name"], "Fix login bug");
  EXPECT_FALSE(to.contains("provider"));
  const int64_t next = to["run"];
  auto row = run_get(*ctx.db, next);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->name, "Fix login bug");
  auto from = event_body(next, "handoff_from");
  ASSERT_TRUE(from);
  EXPECT_EQ((*from)["run"], *id);
  EXPECT_EQ((*from)["native"], "s-old");
  EXPECT_EQ((*from)["name"], "Login \"work\"");
  auto first = prompts_of_run(*ctx.db, next);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].id, (*from)["prompt_id"]);
  EXPECT_EQ((*first)[0].text + "\n", handoff_golden("handoff_first_prompt.txt"));
  {
    auto conn = ctx.db->lock();
    auto st = conn->query("SELECT name_made FROM runs WHERE id=?1", next);
    ASSERT_TRUE(st);
    auto r = st->step();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(st->int64(0), 1);
  }
  // The mark was taken off: a second command asks again.
  EXPECT_TRUE(test::wait_until([&] {
    auto live = live_claude_get(*ctx.runs, *id);
    if (!live) return false;
    std::lock_guard g((*live)->status_lock);
    return !(*live)->handoff.has_value();
  }));
}

TEST_F(HandoffLive, CommandRefusesUnknownProgramsRunsNotLiveAndBusyRuns) {
  auto bad = handoff_cmd(ctx, 1, Json::parse(R"({"provider":"gemini"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(run_error_text(bad.error()), "not built yet: continuing with gemini");
  auto gone = handoff_cmd(ctx, 4242, Json(nullptr));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), RefusedKind::run_gone);

  // A program that never answers keeps its turn running.
  test::write_file(dir.file("script.txt"), "");
  auto id = run_start_by_provider(ctx, project, "Busy", {});
  ASSERT_TRUE(id) << run_error_text(id.error());
  ASSERT_TRUE(run_send_prompt(ctx, *id, "p-1", "work", {}));
  auto busy = handoff_cmd(ctx, *id, Json::parse(R"({"model":"opus"})"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(run_error_text(busy.error()), "the session is busy; wait for the turn to end");
  // The entry is kept for the handoff asked later.
  std::lock_guard g(ctx.runs->handoffs_lock);
  EXPECT_EQ(ctx.runs->handoffs.at(*id).model, std::optional<std::string>("opus"));
}

}  // namespace
}  // namespace tv

// Changes of a live Codex run's model, effort and speed: what is refused with which
// sentence, what waits for the next turn, and the models Codex lists on this computer.
#include "engine/run/change.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/agents/claude/start.h"
#include "engine/agents/codex/state.h"
#include "tests/support/fake_codex.h"

namespace tv {
namespace {

class CodexChange : public test::FakeCodexRuns {
 protected:
  void SetUp() override {
    runs_set_up("server");
    run_change_install(ctx);
  }
  /// Codex's list of models in its home folder: one model offering the "fast" speed.
  void models_listed() {
    std::ofstream out(home + "/models_cache.json");
    out << R"({"models":[{"slug":"gpt-5.5","visibility":"list","priority":1,"service_tiers":[{"id":"priority"}]},)"
           R"({"slug":"gpt-5.4-mini","visibility":"list","priority":2}]})";
  }
};

TEST_F(CodexChange, RefusalsAndTheirSentences) {
  const int64_t id = start();
  struct Case {
    std::optional<std::string> model, effort;
    const char* sentence;
  };
  const Case cases[] = {
      {std::string(" "), std::nullopt, "the request could not be read: a model or an effort is named"},
      {std::nullopt, std::string("x-high"), "the request could not be read: x-high is no effort of Codex"},
  };
  for (const Case& c : cases) {
    auto out = run_change_model(*ctx.runs, id, c.model, c.effort);
    ASSERT_FALSE(out);
    EXPECT_EQ(run_error_text(out.error()), c.sentence);
  }
  auto speed = run_change_speed(*ctx.runs, id, "a.b");
  ASSERT_FALSE(speed);
  EXPECT_EQ(run_error_text(speed.error()), "the request could not be read: a.b is no speed of Codex");
  EXPECT_TRUE(events(id, "model_asked speed_asked").empty());
  auto gone = run_change_model(*ctx.runs, 999, std::string("x"), std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), RefusedKind::run_gone);
}

TEST_F(CodexChange, ModelAndEffortWaitForTheNextTurn) {
  Options options;
  options.model = "gpt-5.5";
  const int64_t id = start(options);
  auto out = run_change_model(*ctx.runs, id, std::string("default"), std::string("xhigh"));
  ASSERT_TRUE(out);
  EXPECT_EQ(json_dump(*out), R"({"model":null,"effort":"xhigh","next_turn":true})");
  EXPECT_EQ(events(id, "model_asked").at(0).second, R"({"model":null,"effort":"xhigh","next_turn":true})");
  auto l = live(id);
  const ModelChoice now = run_effective_settings(l->settings);
  EXPECT_EQ(now.model, "");
  EXPECT_EQ(now.effort, "xhigh");
  std::lock_guard g(l->state->change_lock);
  ASSERT_TRUE(l->state->change_to_confirm);
  EXPECT_EQ(json_dump(l->state->change_to_confirm->second), R"({"model":"gpt-5.5","effort":null})");
}

TEST_F(CodexChange, ListedModelsAndTheirSpeeds) {
  models_listed();
  Options options;
  options.model = "gpt-5.4-mini";
  const int64_t id = start(options);
  auto unknown = run_change_model(*ctx.runs, id, std::string("gpt-9"), std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(run_error_text(unknown.error()).find("the session did not take the change: Codex on this computer does "
                                                 "not list the model gpt-9"),
            0u)
      << run_error_text(unknown.error());
  // The run's model offers no fast speed; the default is never checked.
  auto slow = run_change_speed(*ctx.runs, id, "fast");
  ASSERT_FALSE(slow);
  EXPECT_EQ(run_error_text(slow.error()).find("the session did not take the change: Codex does not offer the speed "
                                              "priority for the model gpt-5.4-mini"),
            0u)
      << run_error_text(slow.error());
  ASSERT_TRUE(run_change_speed(*ctx.runs, id, "default"));
  ASSERT_TRUE(run_change_model(*ctx.runs, id, std::string("gpt-5.5"), std::nullopt));
  auto fast = run_change_speed(*ctx.runs, id, "fast");
  ASSERT_TRUE(fast) << run_error_text(fast.error());
  EXPECT_EQ(json_dump(*fast), R"({"speed":"priority","next_turn":true})");
}

TEST_F(CodexChange, SpeedOfARunWhoseModelIsUnknownIsNotChecked) {
  models_listed();
  const int64_t id = start();  // no model chosen, none recorded
  auto fast = run_change_speed(*ctx.runs, id, "fast");
  ASSERT_TRUE(fast) << run_error_text(fast.error());
  EXPECT_EQ(events(id, "speed_asked").at(0).second, R"({"speed":"priority","next_turn":true})");
}

/// Claude Code runs against fake-claude, whose script answers the control requests.
class ClaudeChange : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.file("data"));
    std::filesystem::create_directories(dir.file("project"));
    auto opened = db_open(dir.file("data/tollivane.db"));
    ASSERT_TRUE(opened) << opened.error().display();
    ctx.data = dir.file("data");
    ctx.db = *opened;
    LaunchSettings launch;
    launch.data = ctx.data;
    launch.programs[0] = TV_FAKE_CLAUDE;
    launch.durations[0] = std::chrono::seconds(0);
    ctx.runs = run_registries_new(ctx.db, launch, [](int64_t) {});
    run_change_install(ctx);
  }
  void TearDown() override {
    for (int64_t id : live_run_ids(*ctx.runs))
      if (auto live = live_claude_get(*ctx.runs, id); live) (void)(*live)->job.terminate();
  }
  /// A run whose program answers get_settings with each of `settings` in turn and says yes
  /// to every change.
  int64_t start(const std::vector<std::string>& settings) {
    std::ofstream out(dir.file("script.txt"));
    const std::string answer =
        R"(print {"type":"control_response","response":{"subtype":"success","request_id":"{{request_id}}","response":)";
    for (const std::string& s : settings) out << "on \"get_settings\"\n" << answer << R"({"applied":)" << s << "}}}\n";
    out << "always \"control_request\"\n" << answer << "{}}}\n";
    out.close();
    auto id = claude_run_start(ctx, dir.file("project"), "changed", std::nullopt, {});
    EXPECT_TRUE(id) << (id ? "" : run_error_text(id.error()));
    return id.value_or(0);
  }
  std::vector<Json> requests() {
    std::vector<Json> out;
    std::ifstream in(dir.file("log/stdin.jsonl"));
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(Json::parse(l)["request"]);
    return out;
  }

  test::TempDir dir;
  EngineContext ctx;
  test::ScopedEnv log_env{"FAKE_CLAUDE_LOG", dir.file("log")};
  test::ScopedEnv script_env{"FAKE_CLAUDE_SCRIPT", dir.file("script.txt")};
};

TEST_F(ClaudeChange, ModelTakenIsRecorded) {
  const int64_t id = start({R"({"model":"claude-sonnet-4","effort":"low"})", R"({"model":"claude-opus-4-1","effort":"low"})"});
  ASSERT_NE(id, 0);
  auto out = run_change_model(*ctx.runs, id, std::string("claude-opus-4-1"), std::nullopt);
  ASSERT_TRUE(out) << run_error_text(out.error());
  EXPECT_EQ(json_dump(*out), R"({"model":"claude-opus-4-1","effort":"low"})");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json_dump(sent[1]), R"({"subtype":"set_model","model":"claude-opus-4-1"})");
  EXPECT_EQ(test::run_events_of(*ctx.db, id, "model_set").at(0).second,
            R"({"model":"claude-opus-4-1","effort":"low","from":{"model":"claude-sonnet-4","effort":"low"}})");
  EXPECT_EQ(test::run_events_of(*ctx.db, id, "asked").at(0).second, R"({"model":"claude-opus-4-1","effort":null})");
  EXPECT_EQ(run_get(*ctx.db, id).value()->model, "claude-opus-4-1");
}

TEST_F(ClaudeChange, EffortTheProgramDidNotTakeIsUndone) {
  const int64_t id = start({R"({"model":"claude-sonnet-4","effort":"low"})", R"({"model":"claude-sonnet-4","effort":"High"})",
                            R"({"model":"claude-sonnet-4","effort":"low"})"});
  ASSERT_NE(id, 0);
  auto out = run_change_model(*ctx.runs, id, std::nullopt, std::string("high"));
  ASSERT_FALSE(out);
  EXPECT_EQ(run_error_text(out.error()),
            "the session did not take the change: claude-sonnet-4 does not work with the effort high: the CLI said yes "
            "and works with High");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(json_dump(sent[1]), R"({"subtype":"apply_flag_settings","settings":{"effortLevel":"high"}})");
  EXPECT_EQ(json_dump(sent[3]), R"({"subtype":"apply_flag_settings","settings":{"effortLevel":"low"}})");
  EXPECT_TRUE(test::run_events_of(*ctx.db, id, "model_set asked").empty());
}

TEST_F(ClaudeChange, SettingsThatSayNoModelLeaveNothingChanged) {
  const int64_t id = start({R"({"effort":"low"})"});
  ASSERT_NE(id, 0);
  auto out = run_change_model(*ctx.runs, id, std::string("opus"), std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(run_error_text(out.error()),
            "the session did not take the change: the CLI does not say what it works with, so a change could not be "
            "confirmed: it does not say which model it works with");
  EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
}  // namespace tv

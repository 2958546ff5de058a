// Changes of a live Codex run's model, effort and speed: what is refused with which
// sentence, what waits for the next turn, and the models Codex lists on this computer.
#include "engine/run/change.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace tv

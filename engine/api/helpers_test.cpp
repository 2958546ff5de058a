#include "engine/api/helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/core/context.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

class HelpersCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.db = dir_.db();
    ctx_.data = dir_.file("data");
  }
  ApiOutcome run(std::string_view name, const Json& args) { return api_dispatch(ctx_, name, args); }
  std::optional<std::string> setting(std::string_view key) {
    auto v = settings_get(*ctx_.db, key);
    return v ? *v : std::nullopt;
  }
  test::TempDb dir_{"data"};
  EngineContext ctx_;
};

TEST_F(HelpersCommands, ChooseWritesWhatItIsGivenAndAnswersTheChoice) {
  ApiOutcome shown = run("helpers_choice", Json::object());
  ASSERT_TRUE(shown.is_answered());
  EXPECT_EQ(Json::parse(shown.answer)["way"], "mixed");

  struct Case {
    Json args;
    const char* way;
    const char* most;
    const char* nested;
  } cases[] = {
      {{{"way", " sessions "}, {"most", 7}, {"nested", true}}, "sessions", "7", "on"},
      {{{"most", 0}}, "sessions", "1", "on"},
      {{{"most", 99}, {"nested", false}}, "sessions", "20", "off"},
      {{{"most", "5"}, {"nested", "yes"}, {"way", "subagents"}}, "subagents", "20", "off"},
      {{{"most", 18446744073709551615u}}, "subagents", "20", "off"},
      {{{"most", -3}}, "subagents", "1", "off"},
  };
  for (const auto& c : cases) {
    ApiOutcome got = run("helpers_choose", c.args);
    ASSERT_TRUE(got.is_answered()) << c.args.dump();
    EXPECT_EQ(setting("helpers.way"), c.way) << c.args.dump();
    EXPECT_EQ(setting("helpers.most"), c.most) << c.args.dump();
    EXPECT_EQ(setting("helpers.nested"), c.nested) << c.args.dump();
    EXPECT_EQ(Json::parse(got.answer)["way"], c.way);
  }

  ApiOutcome refused = run("helpers_choose", Json{{"way", "Sessions"}, {"most", 4}});
  ASSERT_TRUE(refused.is_refused());
  EXPECT_EQ(refused.refusal.get(), "no such way: Sessions");
  EXPECT_EQ(setting("helpers.most"), "1") << "nothing is written when the way is refused";
}

TEST_F(HelpersCommands, HelpersOfAnswersTheTreeAndWantsAnId) {
  {
    auto conn = ctx_.db->lock();
    auto done = conn->exec(
        "INSERT INTO helpers(id, parent_run, parent_provider, parent_native, parent_name, child_run, provider, name, "
        "model, effort, brief, depth, state, waiting, seen, kept, created_ms) VALUES (1, 1, 'claude', 'p1', "
        "'Asked in p1', NULL, 'claude', 'h', 'opus', 'high', 'b', 1, 'working', 1, '', 1, 1001)");
    ASSERT_TRUE(done) << done.error().display();
  }
  auto refused = api_helpers_dispatch(ctx_, "helpers_of", Json::object());
  EXPECT_TRUE(refused.is_refused());
  auto out = api_helpers_dispatch(ctx_, "helpers_of", Json{{"id", "claude:p1"}});
  ASSERT_TRUE(out.is_answered());
  const Json answer = Json::parse(out.answer);
  ASSERT_EQ(answer["helpers"].size(), 1u);
  EXPECT_EQ(answer["helpers"][0]["state"], "working");
}

}  // namespace
}  // namespace tv

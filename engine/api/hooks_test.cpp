#include "engine/api/hooks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/core/context.h"
#include "engine/store/db.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

class HookCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.db = dir_.db();
    ctx_.data = dir_.file("data");
    ctx_.hook_program = test::hook_program_path();
  }
  ApiOutcome run(std::string_view name, const Json& args) { return api_dispatch(ctx_, name, args); }
  Json answer(std::string_view name, const Json& args) {
    auto out = run(name, args);
    EXPECT_TRUE(out.is_answered()) << name << ": " << (out.is_refused() ? out.refusal.get().dump() : "");
    return out.is_answered() ? Json::parse(out.answer) : Json();
  }
  test::TempDb dir_{"data"};
  EngineContext ctx_;
  test::ScopedEnv file_{"TOLLIVANE_HOOKS_FILE", dir_.file("claude/settings.json")};
};

TEST_F(HookCommands, PlanInstallStatusAndTest) {
  const Json want = {{"want", {true, true, true}}};
  Json plan = answer("hooks_plan", want);
  EXPECT_TRUE(plan["before"].is_null());
  EXPECT_EQ(plan["file"], dir_.file("claude/settings.json"));
  EXPECT_EQ(plan["entries"].size(), 10u);

  // Installing with a text the person did not see is refused.
  auto stale = run("hooks_install", Json{{"want", {true, true, true}}, {"seen", "{}"}});
  ASSERT_TRUE(stale.is_refused());
  EXPECT_EQ(stale.refusal.get()["code"], "changed_meanwhile");

  Json installed = answer("hooks_install", want);
  EXPECT_TRUE(installed["copy"].is_null());
  EXPECT_EQ(installed["test"]["started"], true);
  EXPECT_EQ(installed["test"]["exit_code"], 0);
  EXPECT_EQ(installed["test"]["arrived"], true);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("data/bin/tollivane-hook")));

  Json status = answer("hooks_status", Json::object());
  EXPECT_EQ(status["news"], true);
  EXPECT_EQ(status["guard"], true);
  EXPECT_EQ(status["status"], true);
  EXPECT_EQ(status["status_taken"], false);
  EXPECT_EQ(status["last_seen"], Json::array());  // the self test's rows are left out

  Json tested = answer("hooks_test", Json::object());
  EXPECT_EQ(tested["arrived"], true);
  EXPECT_EQ(tested["error"], "");

  auto bad = run("hooks_plan", Json{{"want", {{"news", true}}}});
  ASSERT_TRUE(bad.is_refused());
  EXPECT_NE(bad.refusal.get().get<std::string>().find("`want` of the request could not be read"), std::string::npos);
}

TEST_F(HookCommands, TheOwnersStatusLineAndAnUnreadableFileAreRefusalsWithTheirCode) {
  std::filesystem::create_directories(dir_.file("claude"));
  test::write_file(dir_.file("claude/settings.json"), R"({"statusLine":{"type":"command","command":"mine"}})");
  auto taken = run("hooks_plan", Json{{"want", {false, false, true}}});
  ASSERT_TRUE(taken.is_refused());
  EXPECT_EQ(taken.refusal.get()["code"], "status_line_taken");
  EXPECT_EQ(answer("hooks_status", Json::object())["status_taken"], true);
  test::write_file(dir_.file("claude/settings.json"), "{");
  auto unreadable = run("hooks_status", Json::object());
  ASSERT_TRUE(unreadable.is_refused());
  EXPECT_EQ(unreadable.refusal.get()["code"], "unreadable");
}

}  // namespace
}  // namespace tv

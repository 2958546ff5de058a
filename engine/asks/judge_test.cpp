#include "engine/asks/judge.h"

#include <gtest/gtest.h>

#include "engine/asks/asker.h"
#include "engine/store/db.h"
#include "tests/support/scoped_env.h"
#include "tests/support/script_agent.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

using test::ScriptAgent;

class JudgeAskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
    ASSERT_TRUE(settings_set(*db_, "cli.claude.path", claude_.program()));
    claude_.input(ScriptAgent::Input::line);
  }

  /// Marks the chosen Claude Code of this computer as signed in.
  void signed_in() {
    auto asker = agent_choose_for_task(*db_, dir_.path(), "", 0, "retry");
    ASSERT_TRUE(asker) << asker.error().code;
    signin_cache().store(signin_cache_key(asker->program, "claude", asker->account_folder), std::nullopt);
  }

  test::TempDb dir_;
  test::ScopedEnv path_{"PATH", dir_.file("empty-path")};
  test::ScopedEnv home_{"HOME", dir_.file("home")};
  std::shared_ptr<Db> db_;
  ScriptAgent claude_{dir_.path(), "claude"};
};

TEST_F(JudgeAskTest, TheChosenProgramGivesTheVerdict) {
  ASSERT_TRUE(settings_set(*db_, "mail.reader.choice::0", "claude:0"));
  signed_in();
  Json result{{"type", "result"}, {"subtype", "success"}, {"is_error", false},
              {"result", "Sure: {\"retry\": false, \"why\": \"The request was refused for policy.\"}"}};
  claude_.out({json_dump(result)});
  auto judge = retry_judge_over_ask(retry_judge_ask(db_, dir_.path()));
  auto verdict = judge->retry_verdict_ask("claude", "Request flagged <<<weird>>>");
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_FALSE(verdict->retry);
  EXPECT_EQ(verdict->why, "The request was refused for policy.");
  EXPECT_NE(verdict->by.find("Claude"), std::string::npos) << verdict->by;
  ASSERT_EQ(claude_.runs(), 1);
  // The failure reached the program as data between the markers, its own markers broken up.
  std::string seen = claude_.stdin_text();
  for (const std::string& arg : claude_.args()) seen += "\n" + arg;
  EXPECT_NE(seen.find("< < <weird> > >"), std::string::npos) << seen;
}

TEST_F(JudgeAskTest, NoProgramIsAFailureWithItsSentence) {
  ASSERT_TRUE(settings_set(*db_, "cli.claude.path", dir_.file("nowhere/claude")));
  ASSERT_TRUE(settings_set(*db_, "mail.reader.choice::0", "claude:0"));
  auto judge = retry_judge_over_ask(retry_judge_ask(db_, dir_.path()));
  auto verdict = judge->retry_verdict_ask("claude", "odd failure");
  ASSERT_FALSE(verdict);
  EXPECT_NE(verdict.error().find("not found"), std::string::npos) << verdict.error();
  EXPECT_EQ(claude_.runs(), 0);
}

}  // namespace
}  // namespace tv

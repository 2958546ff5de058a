#include "engine/run/signin.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/host/context.h"
#include "engine/run/env.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

TEST(ClaudeSigninText, FailurePhrases) {
  struct Row {
    const char* text;
    bool match;
  };
  const std::vector<Row> rows = {
      {"Invalid API key · Please run /login", true},
      {"INVALID API KEY", true},
      {"iNvAlId ApI kEy", true},
      {"OAuth token has expired. Please obtain a new token or refresh your existing token.", true},
      {R"(API Error: 401 {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})", true},
      {"Not logged in", true},
      {"Request failed with status 401 Unauthorized", true},
      {"HTTP 401", false},
      {"error at line 401 of app.ts", false},
      {"unauthorized", false},
      {"API Error: 529 Overloaded", false},
      {"", false},
      {"\xC3\x89" "chec : NOT LOGGED IN", true},
  };
  for (const Row& r : rows) EXPECT_EQ(auth_failure_text_match(r.text), r.match) << r.text;
}

TEST(ClaudeSigninText, OneLine) {
  EXPECT_EQ(text_one_line("a \n\t b\r\n\r\nc"), "a b c");
  EXPECT_EQ(text_one_line("  lead and trail  "), " lead and trail ");
  EXPECT_EQ(text_one_line(""), "");
  // U+00A0 and U+3000 are white space too.
  EXPECT_EQ(text_one_line("x\xC2\xA0\xE3\x80\x80y"), "x y");

  std::string long_text;
  for (int i = 0; i < 50; ++i) long_text += fmt::format("line {} of the error\n", i);
  ASSERT_GT(long_text.size(), 500u);
  const std::string words = text_one_line(long_text);
  EXPECT_EQ(words.size(), 200u);
  EXPECT_EQ(words.find('\n'), std::string::npos);
  EXPECT_TRUE(words.starts_with("line 0 of the error line 1"));

  // Characters, not bytes: 300 two-byte letters keep 200 letters.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(text_one_line(accents).size(), 400u);
  // The space that stands for a run is one of the 200 characters.
  std::string run_of_a(199, 'a');
  std::string cut = run_of_a;
  cut += ' ';
  run_of_a += "   b";
  EXPECT_EQ(text_one_line(run_of_a), cut);
}

class ClaudeLoginFailed : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db_open(dir_.file("tollivane.db"));
    ASSERT_TRUE(db) << db.error().display();
    engine_.db = *db;
    auto run = run_insert(*engine_.db, "claude", "", "fix the build", dir_.path(), "stream", "/usr/bin/claude");
    ASSERT_TRUE(run) << run.error().display();
    run_ = *run;
  }

  std::vector<std::string> failed_bodies() {
    std::vector<std::string> out;
    auto c = engine_.db->lock();
    auto st = c->prepare("SELECT body FROM run_events WHERE run_id=?1 AND kind='login_failed' ORDER BY id");
    EXPECT_TRUE(st);
    st->bind(1, run_);
    while (st->step().value_or(false)) out.push_back(st->text(0));
    return out;
  }

  std::optional<std::string> setting(const std::string& key) {
    return settings_get(*engine_.db, key).value_or(std::nullopt);
  }

  test::TempDir dir_;
  EngineContext engine_;
  int64_t run_ = 0;
};

TEST_F(ClaudeLoginFailed, FirstFailureWithoutAccountTellsTheOwner) {
  EXPECT_TRUE(login_failed_record(engine_, run_, std::nullopt, "Invalid API key\n  Please run /login"));
  EXPECT_EQ(login_failure_get(*engine_.login_failures, "claude", 0), "Invalid API key Please run /login");
  EXPECT_EQ(failed_bodies(), std::vector<std::string>{R"({"words":"Invalid API key Please run /login"})"});
  EXPECT_EQ(setting("login.claude.0"), "out");
}

TEST_F(ClaudeLoginFailed, SecondFailureReplacesTheWordsAndAlertsNoMore) {
  ASSERT_TRUE(settings_set(*engine_.db, "login.claude.4", "in"));
  EXPECT_TRUE(login_failed_record(engine_, run_, 4, "OAuth token has expired"));
  EXPECT_FALSE(login_failed_record(engine_, run_, 4, "Not logged in"));
  EXPECT_EQ(login_failure_get(*engine_.login_failures, "claude", 4), "Not logged in");
  EXPECT_EQ(failed_bodies(), (std::vector<std::string>{R"({"words":"OAuth token has expired"})",
                                                       R"({"words":"Not logged in"})"}));
  EXPECT_EQ(setting("login.claude.4"), "out");
  EXPECT_EQ(setting("login.claude.0"), std::nullopt);
  // One critical alert for the account, from the first failure only.
  auto c = engine_.db->lock();
  auto st = c->query("SELECT key, kind, severity, times, body FROM alerts");
  ASSERT_TRUE(st);
  std::vector<std::string> alerts;
  while (*st->step())
    alerts.push_back(st->text(0) + "|" + st->text(1) + "|" + st->text(2) + "|" + std::to_string(st->int64(3)) + "|" +
                     st->text(4));
  EXPECT_EQ(alerts, std::vector<std::string>{
                        R"(login:claude:4|login_lost|critical|1|{"provider":"claude","account":4,"account_name":null,"words":"OAuth token has expired","lost":true})"});
}

TEST_F(ClaudeLoginFailed, OddStoredStateCountsAsSignedIn) {
  ASSERT_TRUE(settings_set(*engine_.db, "login.claude.2", "maybe"));
  EXPECT_TRUE(login_failed_record(engine_, run_, 2, "not logged in"));
  EXPECT_EQ(setting("login.claude.2"), "out");
}

TEST_F(ClaudeLoginFailed, DatabaseFailuresAreDropped) {
  // A run that does not exist: the event cannot be written, the rest still happens.
  EXPECT_TRUE(login_failed_record(engine_, run_ + 100, 7, "invalid api key"));
  EXPECT_EQ(login_failure_get(*engine_.login_failures, "claude", 7), "invalid api key");
  EXPECT_EQ(setting("login.claude.7"), "out");
  // No database at all: only the table of failures.
  EngineContext bare;
  EXPECT_FALSE(login_failed_record(bare, 1, 3, "not logged in"));
  EXPECT_EQ(login_failure_get(*bare.login_failures, "claude", 3), "not logged in");
}

}  // namespace
}  // namespace tv

#include "engine/api/limits.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/core/context.h"
#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

class UsageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.db = dir_.db();
    ctx_.data = dir_.file("data");
  }
  ApiOutcome run(std::string_view name, const Json& args) { return api_dispatch(ctx_, name, args); }
  test::TempDb dir_{"data"};
  EngineContext ctx_;
};

TEST_F(UsageCommands, TheCommandsAnswerThroughTheDispatcher) {
  auto out = run("session_usage", Json::object());
  ASSERT_TRUE(out.is_refused());
  EXPECT_EQ(out.refusal.get().dump(), "\"the request does not say `id`\"");
  out = run("session_usage", Json{{"id", "claude:none"}});
  ASSERT_TRUE(out.is_answered());
  EXPECT_EQ(out.answer, "null");

  {
    auto c = ctx_.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO usage_rows(key, provider, session_id, model, at_ms, cost_micro) "
                       "VALUES('k', 'claude', 'claude:s', 'm', 1740875400000, 1500000)"));
    ASSERT_TRUE(c->run("INSERT INTO limit_events(at_ms, provider, kind, body) VALUES(5, 'claude', 'jump', '{}')"));
  }
  out = run("usage_export", Json{{"span", {{"provider", "claude"}}}});
  ASSERT_TRUE(out.is_answered()) << out.refusal.get().dump();
  const std::string path = Json::parse(out.answer).get<std::string>();
  EXPECT_EQ(path.rfind(dir_.file("data/exports/usage-"), 0), 0u) << path;
  const std::string csv = test::read_file(path);
  EXPECT_EQ(csv.rfind("\xEF\xBB\xBF" "day,project,", 0), 0u);
  EXPECT_NE(csv.find(",claude:s,claude,1,0,0,0,0,0,1.500000,0\r\n"), std::string::npos) << csv;

  out = run("limits_now", Json::object());
  ASSERT_TRUE(out.is_answered());
  Json limits = Json::parse(out.answer);
  EXPECT_EQ(limits["events"].dump(),
            R"([{"at_ms":5,"provider":"claude","account_id":0,"limit_id":"","window":"","kind":"jump","body":{}}])");
  EXPECT_EQ(limits["filling"], false);
}

// The windows of the last 14 days with their pace and what one percent cost, the stored
// Codex credits as JSON.
TEST_F(UsageCommands, LimitsNowListsTheWindowsAndCredits) {
  const int64_t now = now_ms();
  const int64_t hour = 3600000;
  {
    auto c = ctx_.db->lock();
    const char* insert =
        "INSERT INTO limit_readings(provider, account_id, limit_id, window, window_minutes, used_bp, resets_at_ms, "
        "source, first_seen_ms, last_seen_ms) VALUES(?1, 0, '', ?2, ?3, ?4, ?5, 'stream', ?6, ?7)";
    ASSERT_TRUE(c->run(insert, "claude", "five_hour", 300, 2000, now + 3 * hour, now - 2 * hour, now - 2 * hour));
    ASSERT_TRUE(c->run(insert, "claude", "five_hour", 300, 2500, now + 3 * hour + 60000, now - hour, now - hour));
    ASSERT_TRUE(c->run(insert, "claude", "seven_day", 10080, 7000, now - 1000, now - 2 * hour, now - 2 * hour));
    ASSERT_TRUE(c->run(insert, "claude", "old", nullptr, 100, nullptr, now - 15 * 24 * hour, now - 15 * 24 * hour));
    ASSERT_TRUE(c->run("INSERT INTO usage_rows(key, provider, session_id, model, at_ms, input_uncached, output) "
                       "VALUES('k1', 'claude', 'claude:s', 'm', ?1, 900000, 100000)",
                       now - 90 * 60000));
    ASSERT_TRUE(c->run("INSERT INTO settings(key, value) VALUES('codex.credits', '{\"credits\":{\"unlimited\":true}}')"));
  }
  auto out = run("limits_now", Json::object());
  ASSERT_TRUE(out.is_answered()) << out.refusal.get().dump();
  Json limits = Json::parse(out.answer);
  ASSERT_EQ(limits["windows"].size(), 2u) << limits.dump();
  const Json& five = limits["windows"][0];
  EXPECT_EQ(five["window"], "five_hour");
  EXPECT_EQ(five["used_bp"], 2500);
  EXPECT_EQ(five["started_ms"], now + 3 * hour + 60000 - 300 * 60000);
  EXPECT_EQ(five["bp_per_hour"], 500);
  EXPECT_DOUBLE_EQ(five["hours_left"].get<double>(), 15.0);
  EXPECT_EQ(five["tokens_per_percent"], 200000);
  const Json& week = limits["windows"][1];
  EXPECT_EQ(week["window"], "seven_day");
  EXPECT_TRUE(week["used_bp"].is_null());  // it has reset
  EXPECT_EQ(week["last_used_bp"], 7000);
  EXPECT_TRUE(week["tokens_per_percent"].is_null());
  EXPECT_EQ(limits["codex_credits"].dump(), R"({"credits":{"unlimited":true}})");
}

}  // namespace
}  // namespace tv

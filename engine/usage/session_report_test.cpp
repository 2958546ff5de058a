#include "engine/usage/session_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

class SessionUsage : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
    exec("INSERT INTO projects(id, path, path_key, name, created_at) VALUES(1, '/p', '/p', 'p', 'x')");
    exec("INSERT INTO sessions(id, provider, native_id, file_key, file_path, project_id, effort) "
         "VALUES('claude:s1', 'claude', 's1', 'k1', '/f1', 1, 'high')");
    exec("INSERT INTO sessions(id, provider, native_id, file_key, file_path, project_id) "
         "VALUES('codex:c1', 'codex', 'c1', 'k2', '/f2', 1)");
  }
  void exec(const std::string& sql) {
    auto c = db_->lock();
    auto r = c->exec(sql);
    ASSERT_TRUE(r) << r.error().display() << sql;
  }
  void row(const std::string& key, const std::string& session, const std::string& agent, const std::string& model,
           int64_t at_ms, int64_t input, int64_t w5, int64_t w1h, std::optional<int64_t> cost,
           const std::string& iteration = "message") {
    auto c = db_->lock();
    auto r = c->run(
        "INSERT INTO usage_rows(key, provider, session_id, agent_id, model, at_ms, input_uncached, cache_read, "
        "cache_write_5m, cache_write_1h, output, reasoning, cost_micro, iteration) "
        "VALUES(?1,'claude',?2,?3,?4,?5,?6,10,?7,?8,3,1,?9,?10)",
        key, session, agent, model, at_ms, input, w5, w1h, cost, iteration);
    ASSERT_TRUE(r) << r.error().display();
  }
  Json report(const std::string& id, int64_t now) {
    auto r = session_usage_report(*db_, id, now);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : Json();
  }
  test::TempDb dir_;
  std::shared_ptr<Db> db_;
};

TEST_F(SessionUsage, UnknownAndEmptySessions) {
  EXPECT_TRUE(report("claude:none", 0).is_null());
  Json r = report("claude:s1", 1000);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"now_ms", "pulse", "cache", "asked", "differs", "shares", "budget", "over",
                                            "pays", "money"}));
  EXPECT_EQ(r["pulse"].dump(),
            R"({"sum":{"calls":0,"tokens":{"input_uncached":0,"cache_read":0,"cache_write_5m":0,"cache_write_1h":0,)"
            R"("output":0,"reasoning":0},"cost_micro":0,"unpriced_calls":0},"last_call_ms":null,"main_call_ms":null,)"
            R"("main_model":"","context_tokens":null,"cache_minutes":null,"models":[]})");
  EXPECT_TRUE(r["cache"].is_null());
  EXPECT_EQ(r["shares"], Json::array());
}

TEST_F(SessionUsage, TotalsNewestCallsModelsAndTheCache) {
  row("a", "claude:s1", "", "claude-opus-4-6", 1000, 100, 0, 50, 7);
  row("b", "claude:s1", "", "claude-opus-4-6", 2000, 200, 20, 0, std::nullopt);
  row("c", "claude:s1", "ag", "claude-haiku-4-5", 3000, 5, 0, 0, 2);
  row("d", "claude:s1", "", "<synthetic>", 1500, 0, 0, 0, std::nullopt);
  Json r = report("claude:s1", 2000 + 300001);
  const Json& p = r["pulse"];
  EXPECT_EQ(p["sum"]["calls"], 4);
  EXPECT_EQ(p["sum"]["tokens"]["input_uncached"], 305);
  EXPECT_EQ(p["sum"]["cost_micro"], 9);
  EXPECT_EQ(p["sum"]["unpriced_calls"], 2);
  EXPECT_EQ(p["last_call_ms"], 3000);
  EXPECT_EQ(p["main_call_ms"], 2000);
  EXPECT_EQ(p["main_model"], "claude-opus-4-6");
  EXPECT_EQ(p["context_tokens"], 230);
  EXPECT_EQ(p["cache_minutes"], 5);  // the newest write went to the five-minute cache
  EXPECT_EQ(p["models"].dump(), R"([["","claude-opus-4-6",2],["ag","claude-haiku-4-5",1]])");
  EXPECT_EQ(r["cache"].dump(), R"({"idle_ms":300001,"keeps_ms":300000,"expired":true,"resend_tokens":230})");

  row("e", "claude:s1", "", "claude-opus-4-6", 2500, 1, 0, 9, 1);
  r = report("claude:s1", 1000);  // a clock that went back
  EXPECT_EQ(r["pulse"]["cache_minutes"], 60);
  EXPECT_EQ(r["cache"].dump(), R"({"idle_ms":0,"keeps_ms":3600000,"expired":false,"resend_tokens":20})");

  row("x", "codex:c1", "", "gpt-5", 1000, 100, 0, 0, 1);
  EXPECT_TRUE(report("codex:c1", 2000)["cache"].is_null());
}

TEST_F(SessionUsage, AskedModelAndEffortAgainstWhatRuns) {
  exec("INSERT INTO runs(id, provider, native_id, cwd, mode, cli_path, state, started_at) VALUES(1, 'claude', 's1', '/p', 'manual', 'c', 'ready', "
       "'2025-03-01 10:00:00Z')");
  exec("INSERT INTO run_events(run_id, ts, kind, body) VALUES(1, 'x', 'asked', '{\"model\":\"sonnet\",\"effort\":\"High\"}')");
  exec("INSERT INTO run_events(run_id, ts, kind, body) VALUES(1, 'x', 'pays', '{\"source\":\"none\"}')");
  const int64_t start = 1740823200000;
  row("a", "claude:s1", "", "claude-opus-4-6", start - 1, 1, 0, 0, 1);
  Json r = report("claude:s1", start);
  EXPECT_EQ(r["asked"]["started_ms"], start);
  EXPECT_EQ(r["differs"].dump(), R"({"model":null,"effort":null})");  // no call since the start
  EXPECT_EQ(r["pays"]["source"], "none");
  row("b", "claude:s1", "", "claude-opus-4-6", start + 1, 1, 0, 0, 1);
  r = report("claude:s1", start);
  EXPECT_EQ(r["differs"].dump(), R"({"model":["sonnet","claude-opus-4-6"],"effort":null})");
  row("c", "claude:s1", "", "claude-sonnet-4-6-20250101", start + 2, 1, 0, 0, 1);
  EXPECT_TRUE(report("claude:s1", start)["differs"]["model"].is_null());
}

// The session's shares of its account's five-hour and weekly windows, for the whole session
// and since the last prompt, measured in money; its budget and the weekly overrun.
TEST_F(SessionUsage, SharesOfTheWindowsBudgetAndOverrun) {
  const int64_t now = 100000000000;  // 1973-03-03T09:46:40Z
  const int64_t hour = 3600000;
  auto reading = [&](const char* provider, const char* window, int64_t minutes, int64_t used, int64_t resets) {
    auto c = db_->lock();
    ASSERT_TRUE(c->run("INSERT INTO limit_readings(provider, account_id, limit_id, window, window_minutes, used_bp, "
                       "resets_at_ms, source, first_seen_ms, last_seen_ms) VALUES(?1, 0, '', ?2, ?3, ?4, ?5, 'stream', "
                       "?6, ?6)",
                       provider, window, minutes, used, resets, now - 1000));
  };
  reading("claude", "five_hour", 300, 4000, now + hour);
  reading("claude", "seven_day", 10080, 6000, now + 24 * hour);
  reading("claude", "seven_day_opus", 10080, 9000, now + 24 * hour);  // not a window of interest
  reading("codex", "primary", 300, 5000, now + hour);                  // another program's
  row("s-before", "claude:s1", "", "m", now - 3 * hour - 1800000, 1, 0, 0, 100);
  row("s-after", "claude:s1", "", "m", now - 2 * hour, 1, 0, 0, 300);
  row("other", "claude:s9", "", "m", now - 3 * hour, 1, 0, 0, 100);
  exec("INSERT INTO usage_rows(key, provider, session_id, model, at_ms, cost_micro, origin) "
       "VALUES('paid', 'claude', 'claude:s9', 'm', 99990000000, 100000, 'direct')");
  // The last prompt at 07:16:40 (now - 2.5 h); a later slash command does not count.
  exec("INSERT INTO messages(session_id, seq, role, ts, text) VALUES('claude:s1', 1, 'user', '1973-03-03T07:16:40Z', 'go')");
  exec("INSERT INTO messages(session_id, seq, role, ts, text) VALUES('claude:s1', 2, 'user', '1973-03-03T09:00:00Z', "
       "'/compact')");
  Json r = report("claude:s1", now);
  EXPECT_EQ(r["shares"].dump(),
            R"([{"provider":"claude","window":"five_hour","label":"","window_minutes":300,"session_bp":3200,)"
            R"("turn_bp":2400,"seen_ms":99999999000},{"provider":"claude","window":"seven_day","label":"",)"
            R"("window_minutes":10080,"session_bp":4800,"turn_bp":3600,"seen_ms":99999999000}])");
  EXPECT_TRUE(r["budget"].is_null());
  EXPECT_TRUE(r["over"].is_null());
  EXPECT_TRUE(r["money"].is_null());

  exec("INSERT INTO settings(key, value) VALUES('budget.claude:s1', ' 45 '), ('budget.hold.claude:s1', '1')");
  r = report("claude:s1", now);
  EXPECT_EQ(r["budget"].dump(), R"({"percent_bp":4500,"hold":true})");
  EXPECT_EQ(r["over"].dump(),
            R"({"session_id":"claude:s1","provider":"claude","window":"seven_day","used_bp":4800,"budget_bp":4500,)"
            R"("resets_at_ms":100086400000,"hold":true})");
  exec("UPDATE settings SET value='49' WHERE key='budget.claude:s1'");
  EXPECT_TRUE(report("claude:s1", now)["over"].is_null());
}

}  // namespace
}  // namespace tv

#include "engine/usage/session_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/store/db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

class SessionUsage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db_open(dir_.file("tollivane.db"));
    ASSERT_TRUE(d) << d.error().display();
    db_ = *d;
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
  test::TempDir dir_;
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

}  // namespace
}  // namespace tv

#include "engine/usage/ingest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "engine/sessions/log_scan.h"
#include "engine/store/db.h"
#include "engine/usage/limits.h"
#include "tests/support/agent_programs.h"
#include "tests/support/keyring.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

const char* kSession = "7d3c1b2a-0000-4000-8000-00000000abcd";

std::string call(const std::string& request, const std::string& ts, const std::string& model, int64_t input,
                 int64_t output, int64_t cache_read = 0, int64_t cache_creation = 0,
                 const std::string& session = kSession) {
  return Json{{"type", "assistant"},
              {"sessionId", session},
              {"cwd", "/w/app"},
              {"uuid", "u-" + request + "-" + ts},
              {"timestamp", ts},
              {"requestId", request},
              {"message",
               {{"id", "m-" + request},
                {"model", model},
                {"role", "assistant"},
                {"content", Json::array({{{"type", "text"}, {"text", "ok"}}})},
                {"usage",
                 {{"input_tokens", input},
                  {"output_tokens", output},
                  {"cache_read_input_tokens", cache_read},
                  {"cache_creation_input_tokens", cache_creation}}}}}}
      .dump();
}

void append(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

class UsageIngest : public ::testing::Test {
 protected:
  void SetUp() override {
    usage_scan_fill_install();
    db_ = dir_.db();
    log_ = dir_.file("claude/projects/-w-app/") + kSession + ".jsonl";
  }

  UsageIngestReport ingest() {
    auto r = usage_of_files_ingest(*db_, {log_});
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : UsageIngestReport{};
  }

  std::string text(const std::string& sql) {
    auto c = db_->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << sql;
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return st->is_null(0) ? "NULL" : st->text(0);
  }

  // Grows the file by one byte past a line end it did not have, so its size changes.
  test::TempDb dir_{"data"};
  test::ScopedEnv claude_home_{"CLAUDE_CONFIG_DIR", dir_.file("claude")};
  test::ScopedEnv codex_home_{"CODEX_HOME", dir_.file("codex")};
  test::ScopedEnv grok_home_{"GROK_HOME", dir_.file("grok")};
  std::shared_ptr<Db> db_;
  std::string log_;
};

TEST_F(UsageIngest, CallsAreStoredOncePricedAndOnlyGrow) {
  append(log_, call("r1", "2025-03-01T10:00:00.000Z", "claude-opus-4-6", 1000000, 0) + "\n" +
                   call("r2", "2025-03-01T10:00:01.000Z", "claude-unknown-9", 5, 5) + "\n" +
                   call("r1", "2025-03-01T10:00:02.000Z", "claude-opus-4-6", 1000000, 10) + "\n");
  auto r = ingest();
  EXPECT_EQ(r.files, 1);
  EXPECT_EQ(r.files_read, 1);
  EXPECT_EQ(r.rows_added, 2);
  EXPECT_EQ(text("SELECT count(*) FROM usage_rows"), "2");
  // The larger reading of r1, at the time of its first line, priced at 5 + 10*25/1e6 dollars.
  EXPECT_EQ(text("SELECT output || ' ' || at_ms || ' ' || cost_micro || ' ' || currency FROM usage_rows "
                 "WHERE key='claude:r1'"),
            "10 1740823200000 5000250 USD");
  EXPECT_EQ(text("SELECT coalesce(cost_micro, 'none') || '|' || currency || '|' || coalesce(price_id, 'none') "
                 "FROM usage_rows WHERE key='claude:r2'"),
            "none||none");
  EXPECT_EQ(text("SELECT session_id || ' ' || origin || ' ' || project_id FROM usage_rows WHERE key='claude:r2'"),
            std::string("claude:") + kSession + " seen 0");
  EXPECT_EQ(text("SELECT state FROM usage_files"), "null");

  // Nothing changed: the file is not read again.
  r = ingest();
  EXPECT_EQ(r.files_read, 0);

  // The same call later with a smaller reading leaves it; a larger one raises it.
  append(log_, call("r1", "2025-03-01T10:00:03.000Z", "claude-opus-4-6", 1, 1) + "\n");
  r = ingest();
  EXPECT_EQ(r.files_read, 1);
  EXPECT_EQ(r.rows_updated, 0);
  append(log_, call("r1", "2025-03-01T10:00:04.000Z", "claude-opus-4-6", 1000000, 50) + "\n");
  r = ingest();
  EXPECT_EQ(r.rows_updated, 1);
  EXPECT_EQ(text("SELECT output || ' ' || cost_micro FROM usage_rows WHERE key='claude:r1'"), "50 5001250");

  // A file rewritten shorter is read again from its start; its calls are not counted twice.
  std::ofstream(log_, std::ios::trunc) << call("r2", "2025-03-01T10:00:01.000Z", "claude-unknown-9", 5, 5) << "\n";
  r = ingest();
  EXPECT_EQ(r.files_read, 1);
  EXPECT_EQ(r.rows_added, 0);
  EXPECT_EQ(text("SELECT count(*) FROM usage_rows"), "2");
}

TEST_F(UsageIngest, UnreadableLinesAreQuarantinedCutAndNotReadAgain) {
  const std::string long_bad = R"({"type":"assistant","usage":")" + std::string(10000, 'x');
  append(log_, long_bad + "\n" + call("r1", "2025-03-01T10:00:00.000Z", "claude-opus-4-6", 1, 1) + "\n");
  auto r = ingest();
  EXPECT_EQ(r.lines_quarantined, 1);
  EXPECT_EQ(r.rows_added, 1);
  EXPECT_EQ(text("SELECT why FROM usage_quarantine"), "the line is not what a line of usage looks like");
  EXPECT_EQ(text("SELECT line FROM usage_quarantine"), long_bad.substr(0, 4000) + "\u2026");
  append(log_, call("r2", "2025-03-01T10:00:01.000Z", "claude-opus-4-6", 1, 1) + "\n");
  r = ingest();
  EXPECT_EQ(r.lines_quarantined, 0);
  EXPECT_EQ(text("SELECT count(*) FROM usage_quarantine"), "1");
}

TEST_F(UsageIngest, AFileThatCannotBeReadIsReportedAndTriedAgain) {
  UsageLogFile gone{dir_.file("claude/projects/-w-app/gone.jsonl"), "gone", "", "", 10, 5, Provider::claude};
  auto r = usage_ingest(*db_, {gone});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->files_failed, 1);
  EXPECT_EQ(text("SELECT kind FROM app_events WHERE kind='usage_read_failed'"), "usage_read_failed");
  auto body = Json::parse(text("SELECT body FROM app_events WHERE kind='usage_read_failed'"));
  EXPECT_EQ(body["file"], gone.path);
  EXPECT_NE(body["error"].get<std::string>().find("cannot open"), std::string::npos);
  EXPECT_EQ(text("SELECT count(*) FROM usage_files"), "0");
  // With no files at all the call still answers zeros.
  r = usage_ingest(*db_, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files + r->files_read + r->rows_added, 0);
}

TEST_F(UsageIngest, TheSessionScanFillsUsageAndTheRepairGivesRowsTheirProject) {
  append(log_, Json{{"type", "user"},
                    {"sessionId", kSession},
                    {"cwd", "/w/app"},
                    {"uuid", "u0"},
                    {"timestamp", "2025-03-01T09:59:59.000Z"},
                    {"message", {{"role", "user"}, {"content", "hello"}}}}
                       .dump() +
                   "\n" + call("r1", "2025-03-01T10:00:00.000Z", "claude-opus-4-6", 1, 1) + "\n");
  // Read before the session is known: no project yet.
  ingest();
  EXPECT_EQ(text("SELECT project_id FROM usage_rows"), "0");
  auto scan = sessions_scan(*db_);
  ASSERT_TRUE(scan) << scan.error().display();
  EXPECT_NE(text("SELECT project_id FROM usage_rows"), "0");
  EXPECT_EQ(text("SELECT project_id FROM usage_rows"), text("SELECT project_id FROM sessions"));
  // The scan reads new calls by itself.
  append(log_, call("r2", "2025-03-01T10:00:05.000Z", "claude-opus-4-6", 1, 1) + "\n");
  ASSERT_TRUE(sessions_scan(*db_));
  EXPECT_EQ(text("SELECT count(*) FROM usage_rows WHERE project_id<>0"), "2");
}

// Codex and Grok logs found by the scan: calls stored under their sessions, Grok's own cost
// kept in dollars without a price, Codex's rate limits as limit readings and its newest
// credits in the setting; a second scan reads nothing again.
TEST_F(UsageIngest, TheScanReadsCodexAndGrokLogs) {
  const std::string thread = "019b0c1e-7a2b-7c3d-8e4f-0123456789ab";
  const std::string rollout = dir_.file("codex/sessions/2026/03/01/rollout-2026-03-01T10-00-00-") + thread + ".jsonl";
  Json limits = {{"limit_id", "codex"},
                 {"primary", {{"used_percent", 37.5}, {"window_minutes", 300}, {"resets_at", 1772370000}}},
                 {"secondary", {{"used_percent", "x"}}},
                 {"credits", {{"has_credits", true}, {"balance", "12"}}},
                 {"plan_type", "plus"}};
  append(rollout,
         Json{{"timestamp", "2026-03-01T10:00:00.000Z"},
              {"type", "session_meta"},
              {"payload", {{"id", thread}, {"cwd", "/w/app"}, {"originator", "codex_exec"}}}}
                 .dump() +
             "\n" +
             Json{{"timestamp", "2026-03-01T10:00:01.000Z"}, {"type", "turn_context"}, {"payload", {{"model", "gpt-5.5"}}}}
                 .dump() +
             "\n" +
             Json{{"timestamp", "2026-03-01T10:00:02.000Z"},
                  {"type", "event_msg"},
                  {"payload",
                   {{"type", "token_count"},
                    {"rate_limits", limits},
                    {"info",
                     {{"total_token_usage", {{"total_tokens", 1200}}},
                      {"last_token_usage", {{"input_tokens", 1000}, {"cached_input_tokens", 400}, {"output_tokens", 200}}}}}}}}
                 .dump() +
             "\n");
  const std::string grok = dir_.file("grok/sessions/w/g1/updates.jsonl");
  append(grok, Json{{"params",
                     {{"_meta", {{"agentTimestampMs", 1772359300000}}},
                      {"update",
                       {{"sessionUpdate", "turn_completed"},
                        {"prompt_id", "p1"},
                        {"usage", {{"modelUsage", {{"grok-4", {{"inputTokens", 10}, {"outputTokens", 2}, {"costUsdTicks", 25000}}}}}}}}}}}}
                       .dump() +
                   "\n");
  append(dir_.file("grok/sessions/w/g1/summary.json"), R"({"session_kind":"headless","info":{"cwd":"/w/app"}})");

  auto scan = sessions_scan(*db_);
  ASSERT_TRUE(scan) << scan.error().display();
  EXPECT_EQ(text("SELECT session_id || ' ' || model || ' ' || input_uncached || ' ' || cache_read || ' ' || output || ' ' "
                 "|| entrypoint FROM usage_rows WHERE provider='codex'"),
            "codex:" + thread + " gpt-5.5 600 400 200 codex_exec");
  EXPECT_EQ(text("SELECT key FROM usage_rows WHERE provider='codex'"), "codex:c:" + thread + ":1200");
  EXPECT_EQ(text("SELECT key || ' ' || cost_micro || ' ' || currency || ' ' || coalesce(price_id, 'none') || ' ' || "
                 "entrypoint FROM usage_rows WHERE provider='grok'"),
            "grok:p1:grok-4 2 USD none grok_exec");
  EXPECT_EQ(text("SELECT count(*) FROM limit_readings"), "1");
  EXPECT_EQ(text("SELECT window || ' ' || limit_id || ' ' || used_bp || ' ' || window_minutes || ' ' || resets_at_ms || ' ' "
                 "|| source || ' ' || session_id || ' ' || last_seen_ms FROM limit_readings"),
            "primary codex 3750 300 1772370000000 codex_file codex:" + thread + " 1772359202000");
  EXPECT_EQ(text("SELECT value FROM settings WHERE key='codex.credits'"),
            R"({"credits":{"has_credits":true,"balance":"12"},"plan":"plus","at_ms":1772359202000})");
  EXPECT_EQ(text("SELECT state FROM usage_files WHERE provider='codex'"),
            R"({"model":"gpt-5.5","records":false,"total":1200,"entrypoint":"codex_exec"})");
  EXPECT_EQ(text("SELECT state FROM usage_files WHERE provider='grok'"), "null");

  // Older credits read later leave the newer ones in place.
  {
    auto c = db_->lock();
    Json older = {{"credits", {{"balance", "99"}}}};
    ASSERT_TRUE(codex_credits_save(*c, older, 1772359202000));
    ASSERT_TRUE(codex_credits_save(*c, older, 1000));
  }
  EXPECT_EQ(text("SELECT json_extract(value, '$.credits.balance') FROM settings WHERE key='codex.credits'"), "12");

  auto again = sessions_scan(*db_);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(text("SELECT count(*) FROM usage_rows"), "2");
  EXPECT_EQ(text("SELECT count(*) FROM limit_readings"), "1");
}

// Per day and model, the four token figures agree with ccusage's on logs without duplicated
// streaming lines or split requests (where the two readers count differently by design).
TEST_F(UsageIngest, TokenFiguresAgreeWithCcusage) {
  TV_REQUIRE_REAL_CCUSAGE();
  std::mt19937 rng(22);
  const char* models[] = {"claude-opus-4-6", "claude-sonnet-4-6", "claude-haiku-4-5-20251001"};
  std::vector<std::string> files;
  for (int s = 0; s < 3; ++s) {
    const std::string id = "0000000" + std::to_string(s) + "-1111-4222-8333-444444444444";
    const std::string path = dir_.file("claude/projects/-w-p" + std::to_string(s) + "/") + id + ".jsonl";
    std::string text;
    for (int i = 0; i < 40; ++i) {
      const int day = 1 + static_cast<int>(rng() % 4), hour = static_cast<int>(rng() % 24);
      char ts[40];
      std::snprintf(ts, sizeof ts, "2025-04-%02dT%02d:%02d:00.000Z", day, hour, i % 60);
      text += call("req_" + std::to_string(s) + "_" + std::to_string(i), ts, models[rng() % 3], rng() % 5000,
                   rng() % 3000, rng() % 90000, rng() % 7000, id) +
              "\n";
    }
    append(path, text);
    files.push_back(path);
  }
  auto r = usage_of_files_ingest(*db_, files);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->rows_added, 120);

  test::ScopedEnv tz("TZ", "UTC");
  auto run = test::run_program({test::real_ccusage_program(), "daily", "--json", "--offline", "--breakdown"}, "");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  auto doc = Json::parse(run.out);
  std::map<std::string, std::array<int64_t, 4>> theirs, ours;
  for (const auto& day : doc["daily"])
    for (const auto& m : day["modelBreakdowns"])
      theirs[day["date"].get<std::string>() + " " + m["modelName"].get<std::string>()] = {
          m["inputTokens"].get<int64_t>(), m["outputTokens"].get<int64_t>(), m["cacheCreationTokens"].get<int64_t>(),
          m["cacheReadTokens"].get<int64_t>()};
  auto c = db_->lock();
  auto st = c->prepare(
      "SELECT date(at_ms / 1000, 'unixepoch') || ' ' || model, sum(input_uncached), sum(output), "
      "sum(cache_write_5m + cache_write_1h), sum(cache_read) FROM usage_rows GROUP BY 1");
  ASSERT_TRUE(st);
  while (*st->step()) ours[st->text(0)] = {st->int64(1), st->int64(2), st->int64(3), st->int64(4)};
  EXPECT_GE(ours.size(), 8u);
  EXPECT_EQ(ours, theirs);
}

}  // namespace
}  // namespace tv

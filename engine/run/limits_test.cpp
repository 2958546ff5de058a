#include "engine/run/limits.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/live.h"
#include "engine/run/queue.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/live_runs.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

TEST(RunLimits, ReadsObjectsArraysAndNull) {
  struct Case {
    const char* json;
    bool ok;
    std::optional<RunLimits> want;
  };
  RunLimits ten_tools;
  ten_tools.tool_calls = 10;
  RunLimits some;
  some.millis = 5;
  some.retries_of_a_tool = 0;
  const std::vector<Case> cases = {
      {"null", true, std::nullopt},
      {"{}", true, RunLimits{}},
      {"[]", true, RunLimits{}},
      {"[10]", true, ten_tools},
      {R"({"millis":5,"retries_of_a_tool":0,"unknown":"x"})", true, some},
      {"[1,2,3,4,5,6,7,8]", false, std::nullopt},
      {R"({"millis":-1})", false, std::nullopt},
      {R"({"money_micro":1.5})", false, std::nullopt},
      {R"({"tool_calls":4294967296})", false, std::nullopt},
      {R"({"tool_calls":null})", false, std::nullopt},
      {R"(["1"])", false, std::nullopt},
      {"true", false, std::nullopt},
      {R"("limits")", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = run_limits_parse(Json::parse(c.json));
    ASSERT_EQ(got.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.json;
    }
  }
  EXPECT_EQ(json_dump(run_limits_to_json(RunLimits{})),
            R"({"tool_calls":50,"model_calls":30,"millis":900000,"money_micro":1000000,"tokens":2000000,)"
            R"("failures_in_a_row":3,"retries_of_a_tool":3})");
  auto wrong = run_limits_parse(Json(true));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().display().find("struct RunLimits"), std::string::npos) << wrong.error().display();
}

TEST(RunLimits, ChecksInTheirOrder) {
  const int64_t start = 1'000'000;
  struct Case {
    const char* name;
    std::function<void(RunSpend&)> set;
    int64_t now;
    std::optional<LimitKind> want;
  };
  const std::vector<Case> cases = {
      {"nothing spent", [](RunSpend&) {}, start + 899'999, std::nullopt},
      {"fifteen minutes", [](RunSpend&) {}, start + 900'000, LimitKind::time},
      {"a clock that went back", [](RunSpend&) {}, start - 5'000'000, std::nullopt},
      {"a dollar", [](RunSpend& s) { s.spent_micro = 1'000'000; }, start, LimitKind::money},
      {"tokens", [](RunSpend& s) { s.tokens = 2'000'000; }, start, LimitKind::tokens},
      {"three failures", [](RunSpend& s) { s.failures_in_a_row = 3; }, start, LimitKind::failures_in_a_row},
      {"time before money", [](RunSpend& s) { s.spent_micro = 5'000'000; }, start + 900'000, LimitKind::time},
      {"money before failures",
       [](RunSpend& s) {
         s.spent_micro = 1'000'000;
         s.failures_in_a_row = 9;
       },
       start, LimitKind::money},
  };
  for (const auto& c : cases) {
    RunSpend spend = run_spend_new(RunLimits{}, start);
    c.set(spend);
    EXPECT_EQ(run_limit_check(spend, c.now), c.want) << c.name;
    if (c.want) {
      EXPECT_EQ(spend.stop, static_cast<uint8_t>(*c.want)) << c.name;
      // A second limit reached later is not acted on.
      spend.tokens = 1LL << 40;
      EXPECT_EQ(run_limit_check(spend, c.now), std::nullopt) << c.name;
    }
  }
}

// Each step of a tool result against the counters: the pending keys before, the result,
// and the failures in a row and per key after.
TEST(RunLimits, ToolFailuresNoteTable) {
  struct Step {
    const char* id;
    bool ok;
    uint32_t in_a_row;
    std::map<std::string, uint32_t> per_key;
  };
  RunLimits limits;
  limits.failures_in_a_row = 100;
  RunSpend spend = run_spend_new(limits, 0);
  spend.tool_keys = {{"a1", "Bash ls"}, {"a2", "Bash ls"}, {"b1", "Read x"}, {"a3", "Bash ls"}, {"b2", "Read x"}};
  const Step steps[] = {
      {"a1", false, 1, {{"Bash ls", 1}}},                 // a new key starts at 1
      {"b1", false, 2, {{"Bash ls", 1}, {"Read x", 1}}},  // another key's failure adds to the row
      {"a2", false, 3, {{"Bash ls", 2}, {"Read x", 1}}},
      {"a1", false, 3, {{"Bash ls", 2}, {"Read x", 1}}},  // no longer pending: nothing changes
      {"zz", true, 3, {{"Bash ls", 2}, {"Read x", 1}}},   // never pending: nothing changes
      {"b2", true, 0, {{"Bash ls", 2}}},                  // success: row to 0, only its key forgotten
      {"a3", false, 1, {{"Bash ls", 3}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.id);
    tool_failures_note(spend, s.id, s.ok);
    EXPECT_EQ(spend.failures_in_a_row, s.in_a_row);
    EXPECT_EQ(spend.failed_tools, s.per_key);
  }
  EXPECT_TRUE(spend.tool_keys.empty());
}

TEST(RunLimits, FailedToolCallsAndTurns) {
  RunLimits limits;
  limits.tool_calls = 4;
  limits.failures_in_a_row = 3;
  limits.retries_of_a_tool = 2;
  RunSpend spend = run_spend_new(limits, 0);
  const std::string same = run_limit_tool_key("Bash", Json{{"command", "make"}});
  // The same call fails twice; from then on its tries are not counted.
  EXPECT_EQ(run_limit_tool_call(spend, "t1", same, 0), std::nullopt);
  tool_failures_note(spend, "t1", false);
  EXPECT_EQ(run_limit_tool_call(spend, "t2", same, 0), std::nullopt);
  tool_failures_note(spend, "t2", false);
  EXPECT_EQ(spend.tool_calls, 2u);
  EXPECT_EQ(spend.failures_in_a_row, 2u);
  EXPECT_EQ(run_limit_tool_call(spend, "t3", same, 0), std::nullopt);
  EXPECT_EQ(spend.tool_calls, 2u);
  // Its success forgets its failures and the failures in a row.
  tool_failures_note(spend, "t3", true);
  EXPECT_EQ(spend.failures_in_a_row, 0u);
  EXPECT_TRUE(spend.failed_tools.empty());
  EXPECT_TRUE(spend.tool_keys.empty());
  // A result of a call never filed changes nothing.
  tool_failures_note(spend, "unknown", false);
  EXPECT_EQ(spend.failures_in_a_row, 0u);

  EXPECT_EQ(run_limit_tool_call(spend, "t4", same, 0), std::nullopt);
  EXPECT_EQ(run_limit_tool_call(spend, "t5", run_limit_tool_key("Bash", Json{{"command", "ls"}}), 0), std::nullopt);
  EXPECT_EQ(spend.tool_calls, 4u);
  EXPECT_EQ(run_limit_tool_call(spend, "t6", same, 0), LimitKind::tool_calls);

  // Failed turns count as failures in a row; a good turn clears them; cost adds up.
  RunSpend turns = run_spend_new(limits, 0);
  run_spend_turn_end(turns, money_micro_from_usd(0.25), true);
  run_spend_turn_end(turns, money_micro_from_usd(0.25), true);
  run_spend_turn_end(turns, 0, false);
  EXPECT_EQ(turns.failures_in_a_row, 0u);
  EXPECT_EQ(turns.spent_micro, 500'000);
  run_spend_turn_end(turns, 0, true);
  run_spend_turn_end(turns, 0, true);
  run_spend_turn_end(turns, 0, true);
  EXPECT_EQ(run_limit_check(turns, 0), LimitKind::failures_in_a_row);
}

TEST(RunLimits, MoneyInMillionths) {
  struct Case {
    double usd;
    int64_t want;
  };
  for (Case c : {Case{0.1234567, 123457}, Case{-1, 0}, Case{std::nan(""), 0}, Case{1e300, INT64_MAX},
                 Case{0.0000004, 0}})
    EXPECT_EQ(money_micro_from_usd(c.usd), c.want) << c.usd;
  EXPECT_EQ(limit_kind_text(LimitKind::failures_in_a_row), "failures_in_a_row");
  EXPECT_EQ(limit_kind_text(LimitKind::time), "time");
}

struct Stop {
  test::TempDb dir;
  std::shared_ptr<Db> db;
  EngineContext ctx;
  int64_t run = 0;
  std::shared_ptr<ClaudeLive> live = std::make_shared<ClaudeLive>();
  int read_end = -1;

  Stop() {
    db = dir.db();
    ctx.db = db;
    ctx.runs = run_registries_new(db, LaunchSettings{}, nullptr);
    auto id = run_insert(*db, "claude", "sess-1", "r", "/p", "stream", "/bin/claude");
    EXPECT_TRUE(id);
    run = *id;
    live->run_id = run;
    live->session_id = "sess-1";
    live->turn = true;  // a run limit is met in a turn
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    EXPECT_TRUE(live->input.open(platform::UniqueFd(fds[1]), "in-test"));
    live_claude_add(*ctx.runs, run, live);
  }
  ~Stop() { ::close(read_end); }

  std::vector<RunEvent> events() {
    auto e = run_events_page_visible(*db, run, 0);
    EXPECT_TRUE(e);
    return e ? *e : std::vector<RunEvent>{};
  }
};

TEST(RunLimits, StopRecordsAlertsPausesAndStops) {
  Stop s;
  RunSpend spend = run_spend_new(RunLimits{}, 1000);
  spend.model_calls = 7;
  spend.tokens = 42;
  run_limit_stop(s.ctx, *s.live, LimitKind::time, run_limit_spent_json(spend, 901'000));

  auto events = s.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "limit_stop");
  EXPECT_EQ(events[0].body,
            R"({"tool_calls":0,"model_calls":7,"spent_micro":0,"tokens":42,"millis":900000,"limit":"time"})");
  EXPECT_EQ(events[1].kind, "stop_asked");

  {
    auto c = s.db->lock();
    auto st = c->query("SELECT key, kind, severity, project_id, session_id, body, times, state FROM alerts");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->text(0), "run_limit:" + std::to_string(s.run));
    EXPECT_EQ(st->text(1), "run_limit");
    EXPECT_EQ(st->text(2), "warning");
    EXPECT_EQ(st->int64(3), 0);
    EXPECT_EQ(st->text(4), "claude:sess-1");
    EXPECT_EQ(st->text(5), events[0].body);
    EXPECT_EQ(st->int64(6), 1);
    EXPECT_EQ(st->text(7), "new");
  }
  EXPECT_EQ(settings_get(*s.db, "queue.paused.sess-1").value_or(std::nullopt), "1");
  EXPECT_EQ(queue_is_paused(*s.db, s.run).value_or(false), true);

  // The program was asked to stop its turn.
  char buf[512];
  const ssize_t n = ::read(s.read_end, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, size_t(n)).find(R"("subtype":"interrupt")"), std::string::npos);

  // A closed alert is opened again and counted again by a later stop.
  {
    auto c = s.db->lock();
    ASSERT_TRUE(c->exec("UPDATE alerts SET state='closed'"));
  }
  run_limit_stop(s.ctx, *s.live, LimitKind::money, run_limit_spent_json(spend, 2000));
  auto c = s.db->lock();
  auto st = c->query("SELECT times, state, body FROM alerts");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->int64(0), 2);
  EXPECT_EQ(st->text(1), "new");
  EXPECT_NE(st->text(2).find(R"("limit":"money")"), std::string::npos);
}

TEST(RunLimits, StopGoesOnWhenStepsFail) {
  Stop s;
  // The run's row is gone, so its event cannot be written; the alert and the stop still happen.
  {
    auto c = s.db->lock();
    ASSERT_TRUE(c->exec("DELETE FROM runs"));
  }
  run_limit_stop(s.ctx, *s.live, LimitKind::tokens, Json::object());
  auto c = s.db->lock();
  auto st = c->query("SELECT body FROM alerts");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->text(0), R"({"limit":"tokens"})");
  char buf[512];
  EXPECT_GT(::read(s.read_end, buf, sizeof buf), 0);
}

}  // namespace
}  // namespace tv

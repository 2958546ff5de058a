#include "engine/usage/session_spend.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

constexpr int64_t kHour = 3600000;
// 2026-03-15 12:00:00 UTC: the middle of a month, so that "this month" holds five days back
// in every zone.
constexpr int64_t kNow = 1773576000000;

// The budgets table as its area will make it.
constexpr const char* kBudgets = R"sql(
CREATE TABLE budgets(
  id INTEGER PRIMARY KEY, scope TEXT NOT NULL, scope_id TEXT NOT NULL DEFAULT '', per TEXT NOT NULL,
  money_micro INTEGER, tokens INTEGER, at_limit TEXT NOT NULL DEFAULT 'tell', cheaper_model TEXT);
)sql";

struct SessionSpend : ::testing::Test {
  test::TempDb dir;
  std::shared_ptr<Db> db;
  int rows = 0;

  void SetUp() override {
    db = dir.db();
  }
  void exec(const std::string& sql) {
    auto c = db->lock();
    auto r = c->exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
  }
  void set(const std::string& key, const std::string& value) { ASSERT_TRUE(settings_set(*db, key, value)); }
  // One model call; cost NULL when absent.
  void usage(const std::string& session, int64_t at_ms, std::optional<int64_t> cost, int64_t tokens = 100,
             int64_t account = 0, const std::string& origin = "seen", const std::string& provider = "claude") {
    auto c = db->lock();
    auto r = c->run(
        "INSERT INTO usage_rows(key, provider, account_id, session_id, origin, model, at_ms, input_uncached, "
        "output, reasoning, cost_micro) VALUES(?1, ?2, ?3, ?4, ?5, 'm', ?6, ?7, 0, 999, ?8)",
        "k" + std::to_string(++rows), provider, account, session, origin, at_ms, tokens, cost);
    ASSERT_TRUE(r) << r.error().display();
  }
  void reading(const std::string& window, std::optional<int64_t> minutes, int64_t used_bp,
               std::optional<int64_t> resets_at_ms, int64_t seen_ms, int64_t account = 0,
               const std::string& provider = "claude", const std::string& limit_id = "") {
    auto c = db->lock();
    auto r = c->run(
        "INSERT INTO limit_readings(provider, account_id, limit_id, \"window\", window_minutes, used_bp, "
        "resets_at_ms, source, first_seen_ms, last_seen_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 'stream', ?8, ?8)",
        provider, account, limit_id, window, minutes, used_bp, resets_at_ms, seen_ms);
    ASSERT_TRUE(r) << r.error().display();
  }
  void budget(const std::string& session, const std::string& per, std::optional<int64_t> money) {
    auto c = db->lock();
    auto r = c->run("INSERT INTO budgets(scope, scope_id, per, money_micro) VALUES('session', ?1, ?2, ?3)",
                    session, per, money);
    ASSERT_TRUE(r) << r.error().display();
  }
};

TEST_F(SessionSpend, BudgetSettingReadsAsBasisPoints) {
  struct Case {
    std::optional<std::string> budget, hold;
    std::optional<int64_t> bp;
    bool held;
  } cases[] = {
      {" 12.5 ", "1", 1250, true}, {"20", "true", 2000, false}, {"20", "1 ", 2000, false},
      {"0", "1", std::nullopt, false}, {"-3", "1", std::nullopt, false}, {"word", "1", std::nullopt, false},
      {"inf", "1", std::nullopt, false}, {std::nullopt, "1", std::nullopt, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "claude:b" + std::to_string(++n);
    if (c.budget) set("budget." + id, *c.budget);
    if (c.hold) set("budget.hold." + id, *c.hold);
    auto got = session_budget_get(*db, id);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->has_value(), c.bp.has_value()) << n;
    if (c.bp) {
      EXPECT_EQ((*got)->percent_bp, *c.bp) << n;
      EXPECT_EQ((*got)->hold, c.held) << n;
    }
  }
}

TEST_F(SessionSpend, UsageLimitsNeedTheReadingsTable) {
  set("budget.claude:s", "10");
  usage("claude:s", kNow - kHour, 500);
  auto over = session_usage_limits(*db, "claude:s", kNow);
  ASSERT_TRUE(over) << over.error().display();
  EXPECT_FALSE(*over);
}

TEST_F(SessionSpend, UsageLimitsCompareTheSessionsShareOfTheWeek) {
  const int64_t reset = kNow + 2 * 24 * kHour;
  // The five-hour window is shorter and comes first; only the week counts.
  reading("five_hour", 300, 9900, kNow + kHour, kNow - 1000);
  reading("seven_day", 10080, 8100, reset, kNow - 1000);
  set("budget.claude:s", "80");
  set("budget.hold.claude:s", "1");
  usage("claude:s", kNow - kHour, 500);

  auto over = session_usage_limits(*db, "claude:s", kNow);
  ASSERT_TRUE(over) << over.error().display();
  ASSERT_TRUE(*over);
  EXPECT_EQ(json_dump(session_budget_over_json(**over)),
            R"({"session_id":"claude:s","provider":"claude","window":"seven_day","used_bp":8100,)"
            R"("budget_bp":8000,"resets_at_ms":)" + std::to_string(reset) + R"(,"hold":true})");

  // Another session spent as much in the window: this one's share halves, under its budget.
  usage("claude:other", kNow - 2 * kHour, 500);
  over = session_usage_limits(*db, "claude:s", kNow);
  ASSERT_TRUE(over);
  EXPECT_FALSE(*over);
  // With a budget of 40 % the half share (4050) is over it; exactly equal counts too.
  set("budget.claude:s", "40.5");
  over = session_usage_limits(*db, "claude:s", kNow);
  ASSERT_TRUE(over && *over);
  EXPECT_EQ((*over)->used_bp, 4050);
}

TEST_F(SessionSpend, UsageLimitsEdgeCases) {
  set("budget.claude:s", "10");
  // No usage rows: nothing to measure.
  reading("seven_day", 10080, 5000, kNow + kHour, kNow - 1000);
  auto over = session_usage_limits(*db, "claude:s", kNow);
  ASSERT_TRUE(over);
  EXPECT_FALSE(*over);

  // Rows without a price: the share comes from the tokens (reasoning left out).
  usage("claude:s", kNow - kHour, std::nullopt, 300);
  usage("claude:x", kNow - kHour, std::nullopt, 100);
  // A call the program made itself counts for neither.
  usage("claude:x", kNow - kHour, std::nullopt, 100000, 0, "direct");
  over = session_usage_limits(*db, "claude:s", kNow);
  ASSERT_TRUE(over && *over);
  EXPECT_EQ((*over)->used_bp, 3750);
  EXPECT_FALSE((*over)->hold);

  // A week already over is not current.
  over = session_usage_limits(*db, "claude:s", kNow + 2 * kHour);
  ASSERT_TRUE(over);
  EXPECT_FALSE(*over);

  // The session's newest row names another account, which has no reading.
  usage("claude:s", kNow - 10, std::nullopt, 1, 7);
  over = session_usage_limits(*db, "claude:s", kNow);
  ASSERT_TRUE(over);
  EXPECT_FALSE(*over);
}

TEST_F(SessionSpend, UsageLimitsTakeTheNewestReadingOfTheWindow) {
  set("budget.claude:s", "50");
  usage("claude:s", kNow - kHour, 500);
  reading("seven_day", 10080, 9000, kNow + kHour, kNow - 5000);
  reading("seven_day", 10080, 1000, kNow + kHour, kNow - 1000);
  auto over = session_usage_limits(*db, "claude:s", kNow);
  ASSERT_TRUE(over);
  EXPECT_FALSE(*over);
}

TEST_F(SessionSpend, PeriodStart) {
  const auto* utc = time_zone_named("UTC");
  const auto* sao_paulo = time_zone_named("America/Sao_Paulo");
  ASSERT_NE(utc, nullptr);
  ASSERT_NE(sao_paulo, nullptr);
  EXPECT_EQ(budget_period_start("day", kNow, utc), kNow - 12 * kHour);
  EXPECT_EQ(budget_period_start("month", kNow, utc), kNow - 12 * kHour - 14 * 24 * kHour);
  EXPECT_EQ(budget_period_start("week", kNow, utc), 0);
  EXPECT_EQ(budget_period_start("day", kNow, nullptr), kNow - 12 * kHour);
  // 2018-11-04 in São Paulo began at 01:00 (-02:00): midnight did not exist.
  const int64_t noon = 1541340000000;  // 2018-11-04 14:00 UTC
  EXPECT_EQ(budget_period_start("day", noon, sao_paulo), 1541300400000);  // 03:00 UTC
}

TEST_F(SessionSpend, CostSinceNeedsTheBudgetsTable) {
  usage("claude:s", kNow, 5000000);
  auto hit = session_cost_since(*db, "claude:s", kNow);
  ASSERT_TRUE(hit) << hit.error().display();
  EXPECT_FALSE(*hit);
}

TEST_F(SessionSpend, CostSinceGivesTheFirstReachedBudget) {
  exec(kBudgets);
  usage("claude:s", kNow, 300);
  usage("claude:s", kNow - 5 * 24 * kHour, 700);
  usage("claude:other", kNow, 100000);
  budget("claude:s", "day", std::nullopt);  // no money limit: not a money budget
  budget("claude:s", "day", 301);            // today 300: under it
  auto hit = session_cost_since(*db, "claude:s", kNow);
  ASSERT_TRUE(hit);
  EXPECT_FALSE(*hit);

  budget("claude:s", "month", 1000);  // this month 1000: reached exactly
  hit = session_cost_since(*db, "claude:s", kNow);
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ(json_dump(session_budget_hit_json(**hit)),
            R"({"per":"month","limit_micro":1000,"spent_micro":1000,"hold":true})");
}

TEST_F(SessionSpend, CostByHour) {
  struct Case {
    const char* name;
    int64_t current;
    std::vector<std::pair<int64_t, int64_t>> earlier;  // (ms before now, cost)
    std::optional<int64_t> median;
  } cases[] = {
      {"spike", 1500000, {{2 * kHour, 100}, {3 * kHour, 100}, {4 * kHour, 200}}, 100},
      {"two earlier hours", 1500000, {{2 * kHour, 100}, {3 * kHour, 100}}, std::nullopt},
      {"under a dollar", 999999, {{2 * kHour, 1}, {3 * kHour, 1}, {4 * kHour, 1}}, std::nullopt},
      {"even count: upper middle", 1000000, {{2 * kHour, 10}, {3 * kHour, 20}, {4 * kHour, 30}, {5 * kHour, 40}}, 30},
      {"not ten times", 1000000, {{2 * kHour, 100000}, {3 * kHour, 100000}, {4 * kHour, 100000}}, std::nullopt},
      {"169 hours back is out", 1500000, {{2 * kHour, 100}, {3 * kHour, 100}, {169 * kHour, 100}}, std::nullopt},
      {"just inside 169 hours", 1500000, {{2 * kHour, 100}, {3 * kHour, 100}, {169 * kHour - 1, 100}}, 100},
      {"free hours do not count", 1500000, {{2 * kHour, 100}, {3 * kHour, 100}, {4 * kHour, 0}}, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "claude:h" + std::to_string(++n);
    usage(id, kNow, c.current);  // exactly now is the current hour
    for (const auto& [back, cost] : c.earlier) usage(id, kNow - back, cost);
    auto spike = session_cost_by_hour(*db, id, kNow);
    ASSERT_TRUE(spike) << c.name;
    ASSERT_EQ(spike->has_value(), c.median.has_value()) << c.name;
    if (c.median) {
      EXPECT_EQ((*spike)->session_id, id);
      EXPECT_EQ((*spike)->hour_micro, c.current) << c.name;
      EXPECT_EQ((*spike)->median_micro, *c.median) << c.name;
    }
  }
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

TEST(SessionBudgetFind, TheFirstStoredSessionBudgetOfTheSession) {
  auto make = [](std::optional<int64_t> id, std::string scope, std::string scope_id, int64_t spent) {
    BudgetWithSpent b;
    b.id = id;
    b.scope = std::move(scope);
    b.scope_id = std::move(scope_id);
    b.spent_micro = spent;
    return b;
  };
  const std::vector<BudgetWithSpent> list = {
      make(std::nullopt, "session", "claude:s", 1), make(2, "project", "claude:s", 2), make(3, "session", "claude:t", 3),
      make(4, "session", "claude:s", 4),          make(5, "session", "claude:s", 5),
  };
  auto found = session_budget_find(std::vector<BudgetWithSpent>(list), "claude:s");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, 4);
  EXPECT_EQ(found->spent_micro, 4);
  EXPECT_FALSE(session_budget_find(std::vector<BudgetWithSpent>(list), "claude:u"));
  EXPECT_FALSE(session_budget_find({}, "claude:s"));
}

}  // namespace
}  // namespace tv

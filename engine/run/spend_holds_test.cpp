#include "engine/run/spend_holds.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kHoldsNow = 1773576000000;  // 2026-03-15 12:00 UTC
constexpr int64_t kDay = 86400000;

TEST(SpendHoldDue, AtMostOneCheckPerInterval) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> every;
    bool turn = true;
    bool stop_asked = false;
    bool held = false;
    bool holds_off = false;
    std::string session = "s1";
    int checks;  // over 180 messages, one a second
  } cases[] = {
      {"every 60 s", 60s, true, false, false, false, "s1", 3},
      {"no interval", std::nullopt, true, false, false, false, "s1", 0},
      {"no turn", 60s, false, false, false, false, "s1", 0},
      {"stop asked", 60s, true, true, false, false, "s1", 0},
      {"held", 60s, true, false, true, false, "s1", 0},
      {"holds off", 60s, true, false, false, true, "s1", 0},
      {"no session yet", 60s, true, false, false, false, "", 0},
  };
  for (const Case& c : cases) {
    SpendHoldState state;
    state.held = c.held;
    state.holds_off = c.holds_off;
    int checks = 0;
    const Clock::time_point start{};
    for (int s = 0; s < 180; ++s) {
      auto due = spend_check_due(state, c.every, c.turn, c.stop_asked, start + std::chrono::seconds(s), 7,
                                 c.session, std::nullopt);
      if (!due) continue;
      ++checks;
      EXPECT_EQ(due->run_id, 7);
      EXPECT_EQ(due->session_key, "claude:s1");
    }
    EXPECT_EQ(checks, c.checks) << c.name;
  }
}

TEST(SpendHoldDue, PaySourceAndNewPrompt) {
  struct Case {
    std::optional<std::string> source;
    bool pays;
  } cases[] = {{std::nullopt, false}, {"none", false}, {"ANTHROPIC_API_KEY", true}};
  for (const Case& c : cases) {
    SpendHoldState state;
    auto due = spend_check_due(state, 1s, true, false, Clock::time_point{}, 1, "s", c.source);
    ASSERT_TRUE(due);
    EXPECT_EQ(due->api_key_pays, c.pays);
  }

  // A held run is not checked; the owner's next prompt lets it go on, never held again.
  SpendHoldState state;
  state.held = true;
  spend_holds_on_prompt(state);
  EXPECT_FALSE(state.held);
  EXPECT_TRUE(state.holds_off);
  EXPECT_FALSE(spend_check_due(state, 1s, true, false, Clock::time_point{} + 1h, 1, "s", std::nullopt));
  // A prompt to a run that was not held changes nothing.
  SpendHoldState fresh;
  spend_holds_on_prompt(fresh);
  EXPECT_FALSE(fresh.holds_off);
}

struct Raised {
  std::string kind, key;
  Json body;
};

struct SpendHolds : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<Db> db;
  int64_t run_id = 0;
  std::mutex run_lock;
  SpendHoldState state;
  std::vector<Raised> alerts;
  std::vector<int64_t> stopped;
  SpendHoldActions actions;

  int opens = 0;

  void SetUp() override {
    auto opened = db_open(dir.file("t" + std::to_string(++opens) + ".db"));
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
    auto id = run_insert(*db, "claude", "s1", "r", "/p", "stream", "/bin/claude");
    ASSERT_TRUE(id);
    run_id = *id;
    actions.alert = [this](std::string_view kind, const std::string& key, const Json& body) {
      alerts.push_back({std::string(kind), key, body});
    };
    actions.stop = [this](int64_t id) { stopped.push_back(id); };
  }
  SpendCheck check(bool pays) { return SpendCheck{run_id, "claude:s1", pays}; }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    auto c = db->lock();
    auto st = c->query("SELECT kind || ' ' || body FROM run_events WHERE run_id=?1 ORDER BY id", run_id);
    EXPECT_TRUE(st);
    for (auto row = st->step(); row && *row; row = st->step()) out.push_back(st->text(0));
    return out;
  }
  std::optional<std::string> paused() {
    auto v = settings_get(*db, "queue.paused.s1");
    EXPECT_TRUE(v);
    return *v;
  }
};

SessionBudgetOver over_8100(bool hold) {
  return SessionBudgetOver{"claude:s1", "claude", "seven_day", 8100, 8000, 1773600000000, hold};
}

TEST_F(SpendHolds, EachCheckHoldsWithItsEventAlertPauseAndStop) {
  using Over = Result<std::optional<SessionBudgetOver>>;
  using Hit = Result<std::optional<SessionBudgetHit>>;
  using Spike = Result<std::optional<SpendSpike>>;
  struct Case {
    const char* name;
    Over over;
    Hit hit;
    Spike spike;
    bool pays;
    std::optional<std::string> spike_setting;
    SpendHold want;
    std::string event, alert_kind, alert_key, alert_body;
  } cases[] = {
      {"usage budget", over_8100(true), std::nullopt, std::nullopt, false, std::nullopt, SpendHold::usage_budget,
       R"(budget_hold {"session_id":"claude:s1","provider":"claude","window":"seven_day","used_bp":8100,)"
       R"("budget_bp":8000,"resets_at_ms":1773600000000,"hold":true})",
       "budget_hold", "budget_hold:", R"({"used_bp":8100,"budget_bp":8000,"hold":true})"},
      {"over without a hold asked", over_8100(false), std::nullopt, std::nullopt, true, std::nullopt,
       SpendHold::none, "", "", "", ""},
      {"money budget", std::nullopt, SessionBudgetHit{"day", 1000, 1200, true}, std::nullopt, true, std::nullopt,
       SpendHold::money_budget, R"(budget_hold {"per":"day","limit_micro":1000,"spent_micro":1200,"hold":true})",
       "budget_hold", "budget_hold:", R"({"per":"day","limit_micro":1000,"spent_micro":1200,"hold":true})"},
      {"subscription pays: no money hold", std::nullopt, SessionBudgetHit{"day", 1000, 1200, true}, std::nullopt,
       false, std::nullopt, SpendHold::none, "", "", "", ""},
      {"spike", std::nullopt, std::nullopt, SpendSpike{"claude:s1", 1500000, 100}, false, std::nullopt,
       SpendHold::spike, R"(spike_hold {"hour_micro":1500000,"median_micro":100,"hold":true})", "spend_spike",
       "spike:claude:s1:" + std::to_string(kHoldsNow / kDay), R"({"hour_micro":1500000,"median_micro":100,"hold":true})"},
      {"spike check off", std::nullopt, std::nullopt, SpendSpike{"claude:s1", 1500000, 100}, false, "off",
       SpendHold::none, "", "", "", ""},
      {"spike setting other than off", std::nullopt, std::nullopt, SpendSpike{"claude:s1", 1500000, 100}, false,
       "on", SpendHold::spike, R"(spike_hold {"hour_micro":1500000,"median_micro":100,"hold":true})",
       "spend_spike", "spike:claude:s1:" + std::to_string(kHoldsNow / kDay),
       R"({"hour_micro":1500000,"median_micro":100,"hold":true})"},
      {"usage budget comes first", over_8100(true), SessionBudgetHit{"day", 1, 2, true},
       SpendSpike{"claude:s1", 1500000, 100}, true, std::nullopt, SpendHold::usage_budget,
       R"(budget_hold {"session_id":"claude:s1","provider":"claude","window":"seven_day","used_bp":8100,)"
       R"("budget_bp":8000,"resets_at_ms":1773600000000,"hold":true})",
       "budget_hold", "budget_hold:", R"({"used_bp":8100,"budget_bp":8000,"hold":true})"},
      {"failing readers find no hold", std::unexpected(Error("disk")), std::unexpected(Error("disk")),
       std::unexpected(Error("disk")), true, std::nullopt, SpendHold::none, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh database per case
    state = SpendHoldState{};
    alerts.clear();
    stopped.clear();
    if (c.spike_setting) {
      ASSERT_TRUE(settings_set(*db, "spike.hold", *c.spike_setting));
    }
    SpendReaders readers;
    readers.usage_limits = [&](Db&, std::string_view key, int64_t now) {
      EXPECT_EQ(key, "claude:s1");
      EXPECT_EQ(now, kHoldsNow);
      return c.over;
    };
    readers.cost_since = [&](Db&, std::string_view, int64_t) { return c.hit; };
    readers.cost_by_hour = [&](Db&, std::string_view, int64_t) { return c.spike; };

    EXPECT_EQ(spend_holds_run(*db, run_lock, state, check(c.pays), kHoldsNow, actions, readers), c.want);
    if (c.want == SpendHold::none) {
      EXPECT_FALSE(state.held);
      EXPECT_TRUE(events().empty());
      EXPECT_TRUE(alerts.empty());
      EXPECT_FALSE(paused());
      EXPECT_TRUE(stopped.empty());
      continue;
    }
    EXPECT_TRUE(state.held);
    EXPECT_EQ(events(), std::vector<std::string>{c.event});
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].kind, c.alert_kind);
    const std::string key = c.alert_key == "budget_hold:" ? "budget_hold:" + std::to_string(run_id) : c.alert_key;
    EXPECT_EQ(alerts[0].key, key);
    EXPECT_EQ(json_dump(alerts[0].body), c.alert_body);
    EXPECT_EQ(paused(), "1");
    EXPECT_EQ(stopped, std::vector<int64_t>{run_id});
  }
}

TEST_F(SpendHolds, HeldOrContinuedRunIsLeftAlone) {
  SpendReaders readers;
  readers.usage_limits = [](Db&, std::string_view, int64_t) -> Result<std::optional<SessionBudgetOver>> {
    return over_8100(true);
  };
  readers.cost_since = [](Db&, std::string_view, int64_t) -> Result<std::optional<SessionBudgetHit>> {
    return SessionBudgetHit{"day", 1, 2, true};
  };
  // The owner went on after a hold while this check was on its way.
  state.holds_off = true;
  EXPECT_EQ(spend_holds_run(*db, run_lock, state, check(true), kHoldsNow, actions, readers), SpendHold::none);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(stopped.empty());
}

TEST_F(SpendHolds, SpikesOfOneDayReopenOneAlert) {
  // The default alert: raised under the check's session into the alerts table.
  actions.alert = nullptr;
  SpendReaders readers;
  readers.usage_limits = nullptr;
  readers.cost_by_hour = [](Db&, std::string_view, int64_t) -> Result<std::optional<SpendSpike>> {
    return SpendSpike{"claude:s1", 2000000, 100};
  };
  const int64_t times[] = {kHoldsNow, kHoldsNow + 3600000, kHoldsNow + kDay};
  for (int64_t t : times) {
    state = SpendHoldState{};
    EXPECT_EQ(spend_holds_run(*db, run_lock, state, check(false), t, actions, readers), SpendHold::spike);
  }
  auto c = db->lock();
  auto st = c->query("SELECT key, kind, severity, session_id, times FROM alerts ORDER BY id");
  ASSERT_TRUE(st);
  std::vector<std::string> rows;
  for (auto row = st->step(); row && *row; row = st->step())
    rows.push_back(st->text(0) + " " + st->text(1) + " " + st->text(2) + " " + st->text(3) + " " + st->text(4));
  const std::string day = std::to_string(kHoldsNow / kDay);
  const std::string next = std::to_string(kHoldsNow / kDay + 1);
  EXPECT_EQ(rows, (std::vector<std::string>{"spike:claude:s1:" + day + " spend_spike critical claude:s1 2",
                                            "spike:claude:s1:" + next + " spend_spike critical claude:s1 1"}));
}

TEST_F(SpendHolds, RealReadersOverRealRows) {
  // A session whose last hour cost far more than the hours before; it pays with a key, but
  // this database has no budgets table yet: no money hold, the spike holds.
  const int64_t hour = 3600000;
  int n = 0;
  auto usage = [&](int64_t at, int64_t cost) {
    auto c = db->lock();
    ASSERT_TRUE(c->run("INSERT INTO usage_rows(key, provider, session_id, model, at_ms, cost_micro) "
                       "VALUES(?1, 'claude', 'claude:s1', 'm', ?2, ?3)",
                       "k" + std::to_string(++n), at, cost));
  };
  usage(kHoldsNow - 10, 3000000);
  usage(kHoldsNow - 2 * hour, 1000);
  usage(kHoldsNow - 3 * hour, 1000);
  usage(kHoldsNow - 4 * hour, 1000);
  ASSERT_TRUE(settings_set(*db, "budget.claude:s1", "10"));
  ASSERT_TRUE(settings_set(*db, "budget.hold.claude:s1", "1"));

  EXPECT_EQ(spend_holds_run(*db, run_lock, state, check(true), kHoldsNow, actions), SpendHold::spike);
  EXPECT_EQ(events(),
            std::vector<std::string>{R"(spike_hold {"hour_micro":3000000,"median_micro":1000,"hold":true})"});

  // With the usage-limit readings of the account's week, the usage budget holds first.
  {
    auto c = db->lock();
    ASSERT_TRUE(c->run("INSERT INTO limit_readings(provider, \"window\", window_minutes, used_bp, resets_at_ms, "
                       "source, first_seen_ms, last_seen_ms) VALUES('claude', 'seven_day', 10080, 2000, ?1, "
                       "'stream', ?2, ?2)",
                       kHoldsNow + kDay, kHoldsNow - 1));
  }
  state = SpendHoldState{};
  alerts.clear();
  EXPECT_EQ(spend_holds_run(*db, run_lock, state, check(true), kHoldsNow, actions), SpendHold::usage_budget);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(json_dump(alerts[0].body), R"({"used_bp":2000,"budget_bp":1000,"hold":true})");
}

}  // namespace
}  // namespace tv

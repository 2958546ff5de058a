#include "engine/usage/limits.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
  }
  std::string rows(const std::string& sql) {
    auto c = db_->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << sql;
    std::string out;
    while (*st->step()) {
      for (int i = 0; i < st->columns(); ++i) out += (i ? "|" : "") + (st->is_null(i) ? "NULL" : st->text(i));
      out += "\n";
    }
    return out;
  }
  std::vector<LimitEvent> events() {
    auto e = limit_events_recent(*db_);
    EXPECT_TRUE(e) << e.error().display();
    return e ? *e : std::vector<LimitEvent>{};
  }
  test::TempDb dir_;
  std::shared_ptr<Db> db_;
};

TEST_F(Limits, RateLimitReportsBecomeReadingsAndOverageEvents) {
  Json info = {{"status", "allowed"},
               {"rateLimitType", "five_hour"},
               {"isUsingOverage", false},
               {"unifiedWindows", {{"five_hour", {{"utilization", 0.3}, {"resetsAt", 1760000000}}}}}};
  ASSERT_TRUE(limit_event_record(*db_, info, 4, "claude:s1", 1000));
  EXPECT_EQ(rows("SELECT window, window_minutes, used_bp, resets_at_ms, status, source, account_id, session_id "
                 "FROM limit_readings"),
            "five_hour|300|3000|1760000000000||stream|4|claude:s1\n");
  EXPECT_TRUE(events().empty());  // overage was never on, so nothing changed

  info["isUsingOverage"] = true;
  ASSERT_TRUE(limit_event_record(*db_, info, 4, "claude:s1", 2000));
  ASSERT_TRUE(limit_event_record(*db_, info, 4, "claude:s1", 3000));
  // The same reading again only moved its last sighting.
  EXPECT_EQ(rows("SELECT count(*), max(last_seen_ms) FROM limit_readings"), "1|3000\n");
  auto e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, "overage_started");
  EXPECT_EQ(e[0].window, "");
  EXPECT_EQ(e[0].account_id, 4);
  EXPECT_EQ(e[0].body.dump(), R"({"session":"claude:s1"})");

  // A rejection for a window the report does not list is one full reading.
  Json rejected = {{"status", "rejected"}, {"rateLimitType", "seven_day_opus"}, {"resetsAt", 1760000500}};
  ASSERT_TRUE(limit_event_record(*db_, rejected, std::nullopt, "claude:s2", 4000));
  EXPECT_EQ(rows("SELECT window, used_bp, status, resets_at_ms FROM limit_readings WHERE account_id=0"),
            "seven_day_opus|10000|rejected|1760000500000\n");
  // No report at all changes nothing.
  ASSERT_TRUE(limit_event_record(*db_, nullptr, 4, "claude:s1", 5000));
}

TEST_F(Limits, JumpsAndMovedResetsAreEvents) {
  LimitWindowReading r;
  r.provider = "claude";
  r.window = "five_hour";
  r.source = "stream";
  r.used_bp = 1000;
  r.resets_at_ms = 100000000;
  r.seen_ms = 1000;
  auto c = db_->lock();
  ASSERT_TRUE(limit_reading_save(*c, {r}));
  r.used_bp = 2500;
  r.seen_ms = 2000;
  r.resets_at_ms = 100000000 + 60000;
  ASSERT_EQ(limit_reading_save(*c, {r}).value(), 1);
  r.seen_ms = 500;  // older than what is stored: ignored
  r.used_bp = 9000;
  ASSERT_EQ(limit_reading_save(*c, {r}).value(), 0);
  r.seen_ms = 3000;
  r.used_bp = 100;
  r.resets_at_ms = 200000000;
  ASSERT_EQ(limit_reading_save(*c, {r}).value(), 1);
  auto st = c->prepare("SELECT kind, body FROM limit_events ORDER BY id");
  std::string got;
  while (*st->step()) got += st->text(0) + " " + st->text(1) + "\n";
  EXPECT_EQ(got,
            "jump {\"from_bp\":1000,\"to_bp\":2500,\"from_ms\":1000,\"to_ms\":2000,\"seen_by\":\"\",\"resets_ms\":100060000}\n"
            "reset_moved {\"from_ms\":100060000,\"to_ms\":200000000}\n");
}

TEST_F(Limits, UsageTextsGiveOneReadingPerWindow) {
  const char* text =
      "Current session: 12% used (resets 3pm)\r\n"
      "Current week (all models): 40% used\n"
      "Current week (Opus): 5% used\n"
      "Extra usage: 120% used\n"
      "Huge: 1200% used\n"
      "Negative: -1% used\n"
      "Current session: 99% used\n"
      "no figures here\n";
  auto n = limit_text_record(*db_, text, 2, "claude:s1", 1000);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(rows("SELECT window, label, coalesce(window_minutes, 'none'), used_bp, source FROM limit_readings ORDER BY id"),
            "five_hour||300|1200|usage\n"
            "seven_day||10080|4000|usage\n"
            "seven_day_opus|Opus|10080|500|usage\n"
            "extra_usage|Extra usage|none|12000|usage\n");
  EXPECT_EQ(window_name_from_label(" Sonnet & Opus "), "sonnet_opus");
  EXPECT_EQ(limit_text_record(*db_, "nothing", 2, "claude:s1", 1000).value(), 0);
}

// At 14:00:20 on 9 October 2026 in Berlin (12:00:20 UTC).
constexpr int64_t kBerlinNow = 1791547220000;

TEST_F(Limits, UsageTextsReadTheirResetTimes) {
  const char* text =
      "Current session: 12% used (resets 3pm (Europe/Berlin))\n"
      "Current week (all models): 40% used - resets Oct 12, 10am (Europe/Berlin)\n"
      "Current week (Opus): 5% used (resets 3pm (Mars/Base))\n"
      "Current week (Sonnet): 5% used (resets 4pm)\n"
      "Extra usage: 7% used, Resets 3pm (Europe/Berlin)\n";
  ASSERT_EQ(limit_text_record(*db_, text, 2, "claude:s1", kBerlinNow).value_or(-1), 5);
  EXPECT_EQ(rows("SELECT window, coalesce(resets_at_ms, 'none') FROM limit_readings WHERE window<>'seven_day_sonnet' "
                 "ORDER BY id"),
            "five_hour|1791550800000\n"
            "seven_day|1791792000000\n"
            "seven_day_opus|none\n"  // a zone it does not know
            "extra_usage|none\n");   // only the lower-case word introduces a reset time
  // Without a zone the computer's is used; the line's closing parenthesis is not part of it.
  EXPECT_EQ(rows("SELECT resets_at_ms IS NOT NULL FROM limit_readings WHERE window='seven_day_sonnet'"), "1\n");
}

// A weekly model window under a new label is stored under the account's one current weekly
// model window of the same period; with two such windows, or another period, it keeps its name.
TEST_F(Limits, AWeeklyModelWindowTakesTheNameOfTheCurrentOne) {
  const int64_t reset = 1791792000000;  // Oct 12, 10am in Berlin
  auto seed = [&](const char* window, int64_t account, int64_t resets) {
    LimitWindowReading r;
    r.provider = "claude";
    r.account_id = account;
    r.window = window;
    r.used_bp = 100;
    r.resets_at_ms = resets;
    r.source = "stream";
    r.seen_ms = kBerlinNow - 1000;
    auto c = db_->lock();
    ASSERT_TRUE(limit_reading_save(*c, {r}));
  };
  const char* opus = "Current week (Opus): 5% used (resets Oct 12, 10am (Europe/Berlin))\n";
  seed("seven_day_sonnet", 2, reset + 60000);
  seed("seven_day_far", 2, reset + 120000);  // 2 minutes away: another period
  seed("seven_day_other_account", 3, reset);
  ASSERT_EQ(limit_text_record(*db_, opus, 2, "claude:s1", kBerlinNow).value_or(-1), 1);
  EXPECT_EQ(rows("SELECT used_bp FROM limit_readings WHERE window='seven_day_sonnet' ORDER BY id DESC LIMIT 1"), "500\n");
  EXPECT_EQ(rows("SELECT count(*) FROM limit_readings WHERE window='seven_day_opus'"), "0\n");

  seed("seven_day_haiku", 2, reset - 30000);
  ASSERT_EQ(limit_text_record(*db_, opus, 2, "claude:s1", kBerlinNow).value_or(-1), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM limit_readings WHERE window='seven_day_opus'"), "1\n");
}

TEST_F(Limits, CodexRateLimitsGiveAReadingPerWindow) {
  struct Case {
    Json limits;
    std::string want;  // window|limit_id|label|status|used_bp|minutes|resets, one a line
  };
  const Case cases[] = {
      {{{"limit_id", "codex"},
        {"limit_name", "Plus"},
        {"rate_limit_reached_type", "primary"},
        {"primary", {{"used_percent", 37.5}, {"window_minutes", 300}, {"resets_at", 1700000000}}},
        {"secondary", {{"used_percent", 100}, {"window_minutes", 1.5}, {"resets_at", 1.5}}}},
       "primary|codex|Plus|primary|3750|300|1700000000000\nsecondary|codex|Plus|primary|10000|none|none\n"},
      {{{"primary", {{"used_percent", 0.004}}}, {"secondary", {{"used_percent", -5}}}},
       "primary||||0|none|none\nsecondary||||0|none|none\n"},
      {{{"primary", {{"used_percent", "5"}}}, {"secondary", {{"used_percent", 1}}}}, "secondary||||100|none|none\n"},
      {{{"limit_id", 5}, {"credits", {{"balance", "1"}}}}, ""},
      {Json::array(), ""},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& r : codex_rate_limit_readings(c.limits, 4, "codex:t", 77)) {
      EXPECT_EQ(r.provider, "codex");
      EXPECT_EQ(r.source, "codex_file");
      EXPECT_EQ(r.account_id, 4);
      EXPECT_EQ(r.session_id, "codex:t");
      EXPECT_EQ(r.seen_ms, 77);
      got += r.window + "|" + r.limit_id + "|" + r.label + "|" + r.status + "|" + std::to_string(r.used_bp) + "|" +
             (r.window_minutes ? std::to_string(*r.window_minutes) : "none") + "|" +
             (r.resets_at_ms ? std::to_string(*r.resets_at_ms) : "none") + "\n";
    }
    EXPECT_EQ(got, c.want) << c.limits.dump();
  }
}

TEST_F(Limits, CodexCreditsKeepTheNewestSeen) {
  auto save = [&](const Json& limits, int64_t at) {
    auto c = db_->lock();
    ASSERT_TRUE(codex_credits_save(*c, limits, at));
  };
  auto stored = [&] { return rows("SELECT value FROM settings WHERE key='codex.credits'"); };
  save({{"credits", nullptr}}, 5);
  EXPECT_EQ(stored(), "");
  {
    auto c = db_->lock();
    ASSERT_TRUE(c->run("INSERT INTO settings(key, value) VALUES('codex.credits', 'not json')"));
  }
  save({{"credits", {{"balance", "1"}}}}, 5);
  EXPECT_EQ(stored(), "{\"credits\":{\"balance\":\"1\"},\"plan\":null,\"at_ms\":5}\n");
  save({{"credits", {{"balance", "2"}}}, {"plan_type", "pro"}}, 5);  // the same time: unchanged
  save({{"credits", {{"balance", "0"}}}}, 4);                        // older: unchanged
  EXPECT_EQ(stored(), "{\"credits\":{\"balance\":\"1\"},\"plan\":null,\"at_ms\":5}\n");
  save({{"credits", {{"balance", "3"}}}, {"plan_type", "pro"}}, 6);
  EXPECT_EQ(stored(), "{\"credits\":{\"balance\":\"3\"},\"plan\":\"pro\",\"at_ms\":6}\n");
}

TEST_F(Limits, CurrentWindowsWithTheirPaceOrderAndClosedMarks) {
  const int64_t now = 100000000000;
  auto seed = [&](const char* provider, const char* window, std::optional<int64_t> minutes, int64_t used,
                  std::optional<int64_t> resets, int64_t first, int64_t last) {
    auto c = db_->lock();
    ASSERT_TRUE(c->run("INSERT INTO limit_readings(provider, account_id, limit_id, window, window_minutes, used_bp, "
                       "resets_at_ms, source, first_seen_ms, last_seen_ms) VALUES(?1, 0, '', ?2, ?3, ?4, ?5, 'stream', ?6, ?7)",
                       provider, window, minutes, used, resets, first, last));
  };
  seed("claude", "extra", std::nullopt, 100, std::nullopt, now - 5000, now - 5000);
  seed("claude", "seven_day", 10080, 1000, now + 5000000, now - 9 * 60000, now - 9 * 60000);
  seed("claude", "seven_day", 10080, 1500, now + 5000000, now - 1000, now);   // 9 minutes: no pace yet
  seed("claude", "five_hour", 300, 2000, now + 1000000, now - 7200000, now - 7200000);
  seed("claude", "five_hour", 300, 1000, now + 1000000, now - 3600000, now);  // fell: no pace
  seed("codex", "primary", 300, 500, now - 1, now - 60000, now - 60000);      // has reset
  seed("codex", "gone", 300, 500, std::nullopt, now - 3000000, now - 3000000);
  {
    auto c = db_->lock();
    ASSERT_TRUE(c->run("INSERT INTO limit_told(provider, account_id, limit_id, window, mark, at_ms, closed) "
                       "VALUES('claude', 0, '', 'seven_day', 80, 1, 1)"));
  }
  auto windows = limits_current(*db_, now, now - 2000000);
  ASSERT_TRUE(windows) << windows.error().display();
  std::string got;
  for (const auto& w : *windows)
    got += w.provider + " " + w.window + " " + (w.used_bp ? std::to_string(*w.used_bp) : "null") + " " +
           std::to_string(w.last_used_bp) + " " + (w.bp_per_hour ? "pace" : "-") + " " + (w.closed ? "closed" : "open") +
           "\n";
  EXPECT_EQ(got,
            "claude five_hour 1000 1000 - open\n"
            "claude seven_day 1500 1500 - closed\n"
            "claude extra 100 100 - open\n"
            "codex primary null 500 - open\n");
  EXPECT_EQ(limit_window_json((*windows)[0]).dump(),
            R"({"provider":"claude","account_id":0,"limit_id":"","window":"five_hour","label":"","window_minutes":300,)"
            R"("used_bp":1000,"last_used_bp":1000,"resets_at_ms":100001000000,"started_ms":99983000000,"status":"",)"
            R"("source":"stream","seen_ms":100000000000,"bp_per_hour":null,"hours_left":null,"closed":false})");
  // What a percent cost needs no ten minutes: a share that rose gives a figure (no calls: 0).
  for (const auto& w : *windows) {
    auto per = limit_tokens_per_percent(*db_, w);
    ASSERT_TRUE(per);
    EXPECT_EQ(per->has_value(), w.window == "seven_day") << w.window;
  }
}

// A share in tokens when the window's calls have no price; none for an empty span, a window
// without a start or one that has reset, or a window without usage.
TEST_F(Limits, WindowSharesInTokensWithoutPrices) {
  LimitWindow w;
  w.provider = "codex";
  w.used_bp = 3000;
  w.started_ms = 1000;
  w.seen_ms = 5000;
  auto share = [&](const UsageFilter& f) {
    auto c = db_->lock();
    auto r = window_share(*c, w, f);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::nullopt;
  };
  UsageFilter mine;
  mine.session_id = "codex:a";
  EXPECT_EQ(share(mine), std::nullopt);  // no usage in the window
  {
    auto c = db_->lock();
    const char* sql = "INSERT INTO usage_rows(key, provider, session_id, model, at_ms, input_uncached, output, origin) "
                      "VALUES(?1, 'codex', ?2, 'm', ?3, ?4, 0, ?5)";
    ASSERT_TRUE(c->run(sql, "k1", "codex:a", 2000, 100, "seen"));
    ASSERT_TRUE(c->run(sql, "k2", "codex:b", 3000, 200, "seen"));
    ASSERT_TRUE(c->run(sql, "k3", "codex:a", 3000, 900, "direct"));  // the system's own paid call
    ASSERT_TRUE(c->run(sql, "k4", "codex:a", 5001, 900, "seen"));    // after the last sighting
  }
  EXPECT_EQ(share(mine), 1000);  // 100 of 300 tokens of a window 30 % used
  mine.from_ms = 2500;
  EXPECT_EQ(share(mine), 0);
  mine.from_ms = 5001;
  EXPECT_EQ(share(mine), std::nullopt);  // an empty span
  w.used_bp.reset();
  EXPECT_EQ(share(UsageFilter{}), std::nullopt);
}

TEST_F(Limits, TheNewest400EventsNewestFirstWithTheirBodies) {
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(limit_events_to_json({}).dump(), "[]");
  {
    auto c = db_->lock();
    for (int i = 0; i < 401; ++i)
      ASSERT_TRUE(c->run("INSERT INTO limit_events(at_ms, provider, kind, body) VALUES(?1, 'claude', 'jump', ?2)",
                         int64_t{1000 - i}, i == 400 ? std::string("{\"a\":1}") : std::string("not json")));
  }
  auto e = events();
  ASSERT_EQ(e.size(), 400u);
  EXPECT_EQ(e.front().at_ms, 600);  // by id, not by time
  EXPECT_EQ(e.back().at_ms, 999);   // the first row is left out
  Json j = limit_events_to_json(e);
  EXPECT_EQ(j[0].dump(),
            R"({"at_ms":600,"provider":"claude","account_id":0,"limit_id":"","window":"","kind":"jump","body":{"a":1}})");
  EXPECT_TRUE(j[1]["body"].is_null());
}

}  // namespace
}  // namespace tv

#include "engine/usage/limits.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/store/db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db_open(dir_.file("tollivane.db"));
    ASSERT_TRUE(d) << d.error().display();
    db_ = *d;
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
  test::TempDir dir_;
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

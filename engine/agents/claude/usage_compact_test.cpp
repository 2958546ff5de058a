#include "engine/agents/claude/usage_compact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

constexpr int64_t kNow = 1773576000000;

Json result_line(const std::string& uuid, const Json& model_usage) {
  Json j = Json::object();
  j["type"] = "result";
  j["num_turns"] = 0;
  if (!uuid.empty()) j["uuid"] = uuid;
  j["modelUsage"] = model_usage;
  return j;
}

Json figures(double input, double output, double read, double creation, double cost) {
  return Json{{"inputTokens", input},
              {"outputTokens", output},
              {"cacheReadInputTokens", read},
              {"cacheCreationInputTokens", creation},
              {"costUSD", cost}};
}

TEST(UsageCompact, ModelUsageFigures) {
  auto table = model_usage_read(Json::parse(
      R"({"a":{"inputTokens":5,"outputTokens":1.5,"cacheReadInputTokens":"7","costUSD":0.25},"b":3,"c":{}})"));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].first, "a");
  EXPECT_EQ(table[0].second.input, 5);
  EXPECT_EQ(table[0].second.output, 1.5);
  EXPECT_EQ(table[0].second.cache_read, 0);  // a text is no number
  EXPECT_EQ(table[0].second.cache_creation, 0);
  EXPECT_EQ(table[0].second.cost_usd, 0.25);
  EXPECT_EQ(table[1].first, "b");
  EXPECT_EQ(table[1].second.input, 0);
  EXPECT_TRUE(model_usage_read(Json::array()).empty());
  EXPECT_TRUE(model_usage_read(Json()).empty());
}

TEST(UsageCompact, Rounding) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    double in;
    int64_t out;
  } cases[] = {{2.5, 3},       {2.4, 2},  {-2.5, -3}, {std::nan(""), 0}, {1e30, kMax}, {9.3e18, kMax},
               {0.02 * 1e6, 20000}, {(0.07 - 0.05) * 1e6, 20000}};
  for (const Case& c : cases) EXPECT_EQ(usage_round(c.in), c.out) << c.in;
}

TEST(UsageCompact, WhichRowsAreNoted) {
  struct Case {
    const char* name;
    bool compaction_seen;
    std::optional<int64_t> num_turns;
    Json before, after;
    size_t rows;
  } cases[] = {
      {"compaction only", true, 0, figures(1000, 10, 0, 0, 0.01), figures(6000, 10, 0, 0, 0.03), 1},
      {"model not stored before", true, 0, Json(), figures(10, 0, 0, 0, 0), 1},
      {"no compaction seen", false, 0, figures(1000, 10, 0, 0, 0.01), figures(6000, 10, 0, 0, 0.03), 0},
      {"model calls in the turn", true, 3, figures(1000, 10, 0, 0, 0.01), figures(6000, 10, 0, 0, 0.03), 0},
      {"no num_turns", true, std::nullopt, figures(1000, 10, 0, 0, 0.01), figures(6000, 10, 0, 0, 0.03), 0},
      {"a figure fell", true, 0, figures(1000, 10, 0, 0, 0.01), figures(6000, 5, 0, 0, 0.03), 0},
      {"cost fell", true, 0, figures(1000, 10, 0, 0, 0.05), figures(6000, 10, 0, 0, 0.03), 0},
      {"only money grew", true, 0, figures(1000, 10, 0, 0, 0.01), figures(1000, 10, 0, 0, 0.03), 0},
  };
  for (const Case& c : cases) {
    ModelUsageTable totals;
    if (!c.before.is_null()) totals = model_usage_read(Json{{"m", c.before}});
    auto rows = compact_usage_note(totals, result_line("u1", Json{{"m", c.after}}), c.compaction_seen, c.num_turns,
                                   1, "s1");
    EXPECT_EQ(rows.size(), c.rows) << c.name;
    // The new figures are the stored totals from now on, whatever was noted.
    ASSERT_EQ(totals.size(), 1u) << c.name;
    EXPECT_EQ(totals[0].second.input, c.after["inputTokens"].get<double>()) << c.name;
  }

  // A result that names no model keeps the stored totals.
  ModelUsageTable totals = model_usage_read(Json{{"m", figures(1, 0, 0, 0, 0)}});
  EXPECT_TRUE(compact_usage_note(totals, Json{{"num_turns", 0}}, true, 0, 1, "s1").empty());
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0].second.input, 1);
}

TEST(UsageCompact, KeysOfTheRows) {
  ModelUsageTable totals;
  auto one = compact_usage_note(totals, result_line("u1", Json{{"m", figures(5, 0, 0, 0, 0)}}), true, 0, 1, "s1");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].key, "compact:s1:u1");

  totals.clear();
  auto two = compact_usage_note(
      totals, result_line("u2", Json{{"m", figures(5, 0, 0, 0, 0)}, {"n", figures(1, 0, 0, 0, 0)}}), true, 0, 1, "s1");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].key, "compact:s1:u2:m");
  EXPECT_EQ(two[1].key, "compact:s1:u2:n");

  // Without the line's uuid a fresh one stands in, the same for every model of the line.
  totals.clear();
  auto fresh = compact_usage_note(
      totals, result_line("", Json{{"m", figures(5, 0, 0, 0, 0)}, {"n", figures(1, 0, 0, 0, 0)}}), true, 0, 1, "s1");
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_TRUE(fresh[0].key.starts_with("compact:s1:"));
  EXPECT_EQ(fresh[0].key.size(), std::string("compact:s1:").size() + 36 + 2);
  EXPECT_EQ(fresh[0].key.substr(0, fresh[0].key.size() - 2), fresh[1].key.substr(0, fresh[1].key.size() - 2));
}

struct UsageCompactRows : ::testing::Test {
  test::TempDb dir;
  std::shared_ptr<Db> db;

  void SetUp() override {
    db = dir.db();
  }
  void exec(const std::string& sql) {
    auto c = db->lock();
    auto r = c->exec(sql);
    ASSERT_TRUE(r) << r.error().display();
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto c = db->lock();
    auto st = c->query(
        "SELECT key, provider, account_id, project_id, session_id, agent_id, iteration, origin, entrypoint, speed, "
        "tier, model, at_ms, device_id, input_uncached, cache_read, cache_write_5m, cache_write_1h, output, "
        "reasoning, cost_micro, currency, price_id IS NULL FROM usage_rows ORDER BY id");
    EXPECT_TRUE(st);
    for (auto r = st->step(); r && *r; r = st->step()) {
      std::string line;
      for (int i = 0; i < st->columns(); ++i) line += (i ? "|" : "") + st->text(i);
      out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> app_events() {
    std::vector<std::string> out;
    auto c = db->lock();
    auto st = c->query("SELECT kind || ' ' || body FROM app_events ORDER BY id");
    EXPECT_TRUE(st);
    for (auto r = st->step(); r && *r; r = st->step()) out.push_back(st->text(0));
    return out;
  }
};

TEST_F(UsageCompactRows, CompactTurnWritesOneRowOnce) {
  exec("INSERT INTO projects(id, path, path_key, name, created_at) VALUES(4, '/p', '/p', 'p', 'x');"
       "INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key) "
       "VALUES('claude:s1', 'claude', 's1', 4, '/f', '/f');");
  auto device = device_id_get(*db);
  ASSERT_TRUE(device);

  ModelUsageTable totals = model_usage_read(Json{{"m", figures(1000, 200, 300, 40, 0.05)}});
  const Json line = result_line("u1", Json{{"m", figures(6000, 200, 300, 40, 0.07)}});
  const ModelUsageTable before = totals;
  auto noted = compact_usage_note(totals, line, true, 0, 2, "s1");
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(compact_usage_write(*db, noted, 3, kNow), 1);
  EXPECT_EQ(rows(), std::vector<std::string>{"compact:s1:u1|claude|3|4|claude:s1||compact|seen||||m|" +
                                             std::to_string(kNow) + "|" + *device +
                                             "|5000|0|0|0|0|0|20000|USD|1"});

  // The same line read a second time adds nothing.
  ModelUsageTable again = before;
  EXPECT_EQ(compact_usage_write(*db, compact_usage_note(again, line, true, 0, 2, "s1"), 3, kNow), 0);
  // The next ordinary result notes nothing.
  EXPECT_TRUE(compact_usage_note(totals, result_line("u2", Json{{"m", figures(9000, 900, 300, 40, 0.2)}}), false, 4,
                                 2, "s1")
                  .empty());
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(app_events().empty());
}

TEST_F(UsageCompactRows, CacheLifetimeAndSessionWithoutRow) {
  struct Case {
    uint8_t lifetime;
    const char* written;  // cache_write_5m|cache_write_1h
  } cases[] = {{0, "70|0"}, {1, "0|70"}, {2, "0|70"}};
  int n = 0;
  for (const Case& c : cases) {
    ModelUsageTable totals;
    auto noted = compact_usage_note(totals, result_line("u" + std::to_string(++n), Json{{"m", figures(0, 0, 0, 70, 0)}}),
                                    true, 0, c.lifetime, "s9");
    ASSERT_EQ(compact_usage_write(*db, noted, 0, kNow), 1);
    const std::string row = rows().back();
    // No sessions row: project 0.
    EXPECT_NE(row.find("|claude|0|0|claude:s9|"), std::string::npos) << row;
    EXPECT_NE(row.find(std::string("|0|0|") + c.written + "|0|0|0|USD|"), std::string::npos) << row;
  }
}

TEST_F(UsageCompactRows, FailedRowIsReportedAndTheOthersStillWritten) {
  exec("CREATE TRIGGER refuse BEFORE INSERT ON usage_rows WHEN NEW.model = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused here'); END;");
  ModelUsageTable totals;
  auto noted = compact_usage_note(
      totals, result_line("u1", Json{{"bad", figures(5, 0, 0, 0, 0)}, {"good", figures(5, 0, 0, 0, 0)}}), true, 0, 1,
      "s1");
  ASSERT_EQ(noted.size(), 2u);
  EXPECT_EQ(compact_usage_write(*db, noted, 0, kNow), 1);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_TRUE(rows()[0].starts_with("compact:s1:u1:good|"));
  auto events = app_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(R"(usage_fill_failed {"what":"compaction","error":")")) << events[0];
  EXPECT_NE(events[0].find("refused here"), std::string::npos) << events[0];
}

}  // namespace
}  // namespace tv

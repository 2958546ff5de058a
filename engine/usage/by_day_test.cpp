#include "engine/usage/by_day.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/base/text.h"
#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

constexpr std::string_view kHeader =
    "\xEF\xBB\xBF"
    "day,project,session,session_id,provider,calls,input_not_cached,cache_read,cache_write_5m,cache_write_1h,output,"
    "value_at_list_prices_usd_not_charged,calls_without_a_price\r\n";

// The header followed by the lines (appended, which g++ 12 does not mistake for an overrun).
std::string with_header(std::string_view lines) {
  std::string s(kHeader);
  s.append(lines);
  return s;
}

class UsageByDay : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
  }
  void row(const std::string& key, const std::string& session, int64_t project, int64_t at_ms,
           std::optional<int64_t> cost, const std::string& provider = "claude") {
    auto c = db_->lock();
    auto r = c->run(
        "INSERT INTO usage_rows(key, provider, project_id, session_id, model, at_ms, input_uncached, cache_read, "
        "cache_write_5m, cache_write_1h, output, reasoning, cost_micro, currency) "
        "VALUES(?1,?2,?3,?4,'m',?5,1,2,3,4,5,6,?6,'USD')",
        key, provider, project, session, at_ms, cost);
    ASSERT_TRUE(r) << r.error().display();
  }
  void exec(const std::string& sql) {
    auto c = db_->lock();
    auto r = c->exec(sql);
    ASSERT_TRUE(r) << r.error().display();
  }
  std::string csv(const UsageFilter& f = {}, const date::time_zone* zone = nullptr) {
    auto r = usage_by_day_csv(*db_, f, zone);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : "";
  }
  test::TempDb dir_{"data"};
  std::shared_ptr<Db> db_;
};

TEST_F(UsageByDay, NoRowsGiveTheMarkAndHeaderOnly) { EXPECT_EQ(csv(), kHeader); }

TEST_F(UsageByDay, OneLinePerDayAndSessionWithNamesQuotedAndFormulasDisarmed) {
  exec("INSERT INTO projects(id, path, path_key, name, created_at) VALUES(7, '/p', '/p', 'Acme, Inc', 'x')");
  exec("INSERT INTO sessions(id, provider, native_id, file_key, file_path, project_id, title_user) "
       "VALUES('claude:s1', 'claude', 's1', 'k1', '/f1', 7, 'Say \"hi\"')");
  exec("INSERT INTO sessions(id, provider, native_id, file_key, file_path, project_id, title_user) "
       "VALUES('claude:s2', 'claude', 's2', 'k2', '/f2', 7, '=HYPERLINK(\"x\")')");
  // 2025-03-01 23:30 and 2025-03-02 00:30 UTC: two days.
  row("a", "claude:s1", 7, 1740871800000, 1234567);
  row("b", "claude:s1", 7, 1740875400000, std::nullopt);
  row("c", "claude:s2", 7, 1740875400000, 5);
  row("d", "claude:s3", 0, 1740875400000, 0, "codex");
  const std::string want = with_header(
                           "2025-03-01,\"Acme, Inc\",\"Say \"\"hi\"\"\",claude:s1,claude,1,1,2,3,4,5,1.234567,0\r\n"
                           "2025-03-02,\"Acme, Inc\",\"Say \"\"hi\"\"\",claude:s1,claude,1,1,2,3,4,5,0.000000,1\r\n"
                           "2025-03-02,\"Acme, Inc\",\"'=HYPERLINK(\"\"x\"\")\",claude:s2,claude,1,1,2,3,4,5,0.000005,0\r\n"
                           "2025-03-02,,,claude:s3,codex,1,1,2,3,4,5,0.000000,0\r\n");
  EXPECT_EQ(csv(), want);

  // In a zone an hour ahead, both calls of s1 fall on 2025-03-02.
  const std::string in_berlin = csv({}, time_zone_named("Europe/Berlin"));
  EXPECT_NE(in_berlin.find("2025-03-02,\"Acme, Inc\",\"Say \"\"hi\"\"\",claude:s1,claude,2,"), std::string::npos)
      << in_berlin;

  // to_ms is exclusive, from_ms inclusive; the filter reads the span of the arguments.
  auto f = usage_filter_from_args(Json{{"span", {{"from_ms", 1740875400000}, {"to_ms", 1740875400001},
                                                 {"provider", "codex"}, {"session_id", "claude:s3"}}}});
  EXPECT_EQ(csv(f), with_header("2025-03-02,,,claude:s3,codex,1,1,2,3,4,5,0.000000,0\r\n"));
  f = usage_filter_from_args(Json{{"span", {{"to_ms", 1740875400000}, {"provider", "Codex"}}}});
  EXPECT_FALSE(f.provider);
  EXPECT_EQ(csv(f).substr(kHeader.size()).find("2025-03-02"), std::string::npos);
}

TEST_F(UsageByDay, CsvFields) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"}, {"a,b", "\"a,b\""},  {"say \"x\"", "\"say \"\"x\"\"\""}, {"a\nb", "\"a\nb\""},
      {"=1+2", "'=1+2"},  {"+1", "'+1"},       {"-1", "'-1"},                    {"@SUM(A1)", "'@SUM(A1)"},
      {"", ""},           {"=a,b", "\"'=a,b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

TEST_F(UsageByDay, TwoExportsInOneSecondKeepBothFiles) {
  auto a = usage_export_write(dir_.file("data"), "one", 1740875400000, nullptr);
  auto b = usage_export_write(dir_.file("data"), "two", 1740875400999, nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, dir_.file("data/exports/usage-20250302-003000.csv"));
  EXPECT_EQ(*b, dir_.file("data/exports/usage-20250302-003000-2.csv"));
  EXPECT_EQ(test::read_file(*a), "one");
  EXPECT_EQ(test::read_file(*b), "two");
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("data/exports"))) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u);  // no temporary file left behind
}

}  // namespace
}  // namespace tv

#include "engine/usage/groups.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/store/db.h"
#include "engine/usage/by_day.h"
#include "tests/support/keyring.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

// A small fixture database: two projects, three sessions, main and subagent threads, calls
// driven by programs and made directly, priced and unpriced.
class UsageGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
    exec("INSERT INTO projects(id, path, path_key, name, created_at) VALUES(1,'/a','/a','Alpha','x'),"
         "(2,'/b','/b','Beta','x')");
    exec("INSERT INTO sessions(id, provider, native_id, file_key, file_path, project_id, title_user, title_native, "
         "first_prompt) VALUES('claude:s1','claude','s1','k1','/f1',1,'  ','Native','x'),"
         "('claude:s2','claude','s2','k2','/f2',1,'','','" + std::string(200, 'p') + "'),"
         "('codex:s3','codex','s3','k3','/f3',2,'','','\nsecond line')");
  }
  struct Row {
    std::string session;
    int64_t project;
    std::string provider = "claude";
    std::string entrypoint = "cli";
    std::string origin = "seen";
    std::string agent = "";
    std::optional<int64_t> cost = 0;
    int64_t tokens = 10;
    int64_t at = 1000;
  };
  void row(const Row& r) {
    auto c = db_->lock();
    auto done = c->run(
        "INSERT INTO usage_rows(key, provider, project_id, session_id, agent_id, origin, entrypoint, model, at_ms, "
        "input_uncached, output, reasoning, cost_micro) VALUES(?1,?2,?3,?4,?5,?6,?7,'m',?8,?9,1,2,?10)",
        std::to_string(++keys_), r.provider, r.project, r.session, r.agent, r.origin, r.entrypoint, r.at, r.tokens,
        r.cost);
    ASSERT_TRUE(done) << done.error().display();
  }
  void exec(const std::string& sql) {
    auto c = db_->lock();
    auto r = c->exec(sql);
    ASSERT_TRUE(r) << r.error().display();
  }
  test::TempDb dir_{"data"};
  std::shared_ptr<Db> db_;
  int keys_ = 0;
};

TEST_F(UsageGroups, TotalsGroupsAndTheirOrder) {
  row({.session = "claude:s1", .project = 1, .cost = 500});
  row({.session = "claude:s1", .project = 1, .agent = "sub", .cost = 900});
  row({.session = "claude:s2", .project = 1, .entrypoint = "sdk-ts", .cost = std::nullopt, .tokens = 50});
  row({.session = "codex:s3", .project = 2, .provider = "codex", .entrypoint = "codex_exec", .cost = 700});
  row({.session = "codex:s3", .project = 2, .provider = "codex", .entrypoint = "codex_subagent", .cost = 700});
  row({.session = "claude:x", .project = 0, .origin = "direct", .cost = 100});
  row({.session = "claude:y", .project = 0, .entrypoint = "SDK-TS", .cost = 0, .tokens = 1});
  exec("INSERT INTO settings(key, value) VALUES ('pockets.codex.stream','program_credit'),"
       "('pockets.claude.stream','program_credit ')");

  auto overview = usage_overview(*db_, {}, time_zone_named("Europe/Berlin"));
  ASSERT_TRUE(overview) << overview.error().display();
  const Json& o = *overview;
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "projects", "unpriced", "quarantined", "ways", "prices_as_of",
                                            "zone", "filling"}));
  EXPECT_EQ(o["total"].dump(),
            R"({"calls":7,"tokens":{"input_uncached":101,"cache_read":0,"cache_write_5m":0,"cache_write_1h":0,)"
            R"("output":7,"reasoning":14},"cost_micro":2900,"unpriced_calls":1})");
  std::vector<std::pair<int64_t, int64_t>> projects;
  for (const auto& p : o["projects"]) projects.emplace_back(p["project_id"], p["sum"]["cost_micro"]);
  EXPECT_EQ(projects, (std::vector<std::pair<int64_t, int64_t>>{{1, 1400}, {2, 1400}, {0, 100}}));
  EXPECT_EQ(o["projects"][0]["name"], "Alpha");
  EXPECT_EQ(o["projects"][2]["path"], "");
  EXPECT_EQ(o["unpriced"].dump(), R"([["m",1]])");
  EXPECT_EQ(o["prices_as_of"], "2026-10-01");
  EXPECT_EQ(o["zone"], "Europe/Berlin");
  std::vector<std::string> ways;
  for (const auto& w : o["ways"])
    ways.push_back(w["provider"].get<std::string>() + " " + w["way"].get<std::string>() + " " +
                   w["pocket"].get<std::string>() + " " + std::to_string(w["sum"]["calls"].get<int64_t>()));
  EXPECT_EQ(ways, (std::vector<std::string>{"claude interactive subscription 3", "codex stream program_credit 2",
                                            "claude api api_key 1", "claude stream subscription 1"}));

  auto sessions = usage_by_session(*db_, {});
  ASSERT_TRUE(sessions);
  std::vector<std::string> titles;
  for (const auto& s : *sessions) titles.push_back(s.session_id + "|" + s.title + "|" + std::to_string(s.agents));
  EXPECT_EQ(titles, (std::vector<std::string>{"claude:s1|Native|1", "codex:s3||0", "claude:x||0",
                                              "claude:s2|" + std::string(80, 'p') + "|0", "claude:y||0"}));

  UsageFilter one_session;
  one_session.session_id = "claude:s1";
  auto threads = usage_by_thread(*db_, one_session);
  ASSERT_TRUE(threads);
  ASSERT_EQ(threads->size(), 2u);
  EXPECT_EQ((*threads)[0].agent_id, "");  // the main thread first though cheaper
  EXPECT_EQ((*threads)[1].agent_id, "sub");

  // A filter that matches nothing sums to zeros; an unknown program sets no condition.
  UsageFilter no_project;
  no_project.project_id = 99;
  auto none = usage_overview(*db_, no_project, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["total"]["calls"], 0);
  EXPECT_EQ((*none)["total"]["cost_micro"], 0);
  EXPECT_TRUE((*none)["projects"].empty());
  EXPECT_TRUE((*none)["ways"].empty());
  EXPECT_EQ((*none)["zone"], "UTC");
  const UsageFilter any_program = usage_filter_from_args(Json{{"span", {{"provider", "gemini"}}}});
  auto all = usage_by_project(*db_, any_program);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
}

TEST_F(UsageGroups, DaySpansAreLocalDaysAcrossClockChanges) {
  const date::time_zone* berlin = time_zone_named("Europe/Berlin");
  ASSERT_NE(berlin, nullptr);
  struct Case {
    const char* from;
    const char* to;
    const date::time_zone* zone;
    int64_t from_ms, to_ms;
  };
  const Case ok[] = {
      {"2026-03-01", "2026-03-01", nullptr, 1772323200000, 1772409600000},
      {" 2026-03-29 ", "2026-03-29", berlin, 1774738800000, 1774821600000},  // 23 hours: the clock goes forward
      {"2026-10-25", "2026-10-25", berlin, 1792879200000, 1792969200000},    // 25 hours: the clock goes back
  };
  for (const auto& c : ok) {
    auto span = usage_day_span(c.from, c.to, c.zone);
    ASSERT_TRUE(span) << span.error().display();
    EXPECT_EQ(span->first, c.from_ms) << c.from;
    EXPECT_EQ(span->second, c.to_ms) << c.from;
  }
  // A zone whose clock skipped midnight: the day begins at the first hour that exists.
  const date::time_zone* havana = time_zone_named("America/Havana");
  ASSERT_NE(havana, nullptr);
  auto skipped = usage_day_span("2026-03-08", "2026-03-08", havana);
  ASSERT_TRUE(skipped) << skipped.error().display();
  EXPECT_EQ(skipped->first, 1772946000000);  // 01:00 local, UTC-4: 05:00 UTC

  struct Bad {
    const char* from;
    const char* to;
    std::string words;
  };
  const Bad bad[] = {
      {"2026-03-02", "2026-03-01", "the first day (2026-03-02) is after the last (2026-03-01)"},
      {"2026-02-30", "2026-03-01", "\"2026-02-30\" is not a date (year-month-day)"},
      {"tomorrow", "2026-03-01", "\"tomorrow\" is not a date (year-month-day)"},
      {"2026-03-01x", "2026-03-01", "\"2026-03-01x\" is not a date (year-month-day)"},
  };
  for (const auto& b : bad) {
    auto span = usage_day_span(b.from, b.to, nullptr);
    ASSERT_FALSE(span) << b.from;
    EXPECT_TRUE(span.error().display().starts_with(b.words)) << span.error().display();
  }
}

TEST_F(UsageGroups, TheExportReadsBackWithPythonsCsvModule) {
  exec("UPDATE sessions SET title_user='=cmd|'' /C calc''!A0, \"quoted\"' WHERE id='claude:s1'");
  row({.session = "claude:s1", .project = 1, .cost = 1500000});
  row({.session = "codex:s3", .project = 2, .provider = "codex", .cost = std::nullopt});
  auto text = usage_by_day_csv(*db_, {}, nullptr);
  ASSERT_TRUE(text);
  auto path = usage_export_write(dir_.file("data"), *text, 1000, nullptr);
  ASSERT_TRUE(path) << path.error().display();
  const std::string script =
      "import csv, json, sys\n"
      "raw = open(sys.argv[1], 'rb').read()\n"
      "assert raw.startswith(b'\\xef\\xbb\\xbf'), 'no byte order mark'\n"
      "assert raw.count(b'\\r\\n') == raw.count(b'\\n'), 'a line not ended by CRLF'\n"
      "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
      "    print(json.dumps(list(csv.reader(f))))\n";
  auto run = test::run_program({"python3", "-c", script, *path}, "");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  Json rows = Json::parse(run.out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], "day");
  EXPECT_EQ(rows[0].size(), 13u);
  EXPECT_EQ(rows[1][1], "Alpha");
  EXPECT_EQ(rows[1][2], "'=cmd|' /C calc'!A0, \"quoted\"");  // kept as text, not a formula
  EXPECT_EQ(rows[1][11], "1.500000");
  EXPECT_EQ(rows[2][3], "codex:s3");
  EXPECT_EQ(rows[2][12], "1");
}

}  // namespace
}  // namespace tv

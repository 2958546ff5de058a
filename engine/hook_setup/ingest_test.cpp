#include "engine/hook_setup/ingest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/hook_program/record.h"
#include "engine/store/db.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

constexpr int64_t kNow = 1797500000000;

struct HookIngestTest : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<Db> db = *db_open(dir.file("tollivane.db"));
  int serial = 0;

  // Writes one event file as the hook program does.
  void event(const std::string& id, int64_t at, const std::string& event, const std::string& session, Json input) {
    Json r = Json::object();
    r["id"] = id;
    r["at_ms"] = at;
    r["event"] = event;
    r["session_id"] = session;
    r["transcript_path"] = "";
    r["cwd"] = "/p";
    r["project_dir"] = nullptr;
    r["pid"] = 1;
    r["input"] = std::move(input);
    ASSERT_TRUE(write_hook_event(dir.path(), r));
  }
  HookIngestReport take() { return hook_events_ingest(dir.path(), *db, kNow); }
  std::vector<std::string> folder() {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir.file("hook-events"), ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t rows() {
    auto c = db->lock();
    auto st = c->query("SELECT count(*) FROM hook_events");
    (void)st->step();
    return st->int64(0);
  }
  std::optional<std::pair<std::string, std::string>> state(const std::string& session) {
    auto c = db->lock();
    auto st = c->query("SELECT state, what FROM hook_state WHERE native_id=?1", session);
    if (!*st->step()) return std::nullopt;
    return std::pair{st->text(0), st->text(1)};
  }
};

TEST_F(HookIngestTest, SameToolCallWithinTwoSecondsIsTwiceAndFurtherApartIsKept) {
  Json bash = {{"tool_name", "Bash"}, {"tool_use_id", "t1"}};
  event("a1", kNow, "PreToolUse", "s1", bash);
  event("a2", kNow + 1500, "PreToolUse", "s1", bash);
  event("a3", kNow + 4000, "PreToolUse", "s1", bash);
  event("a3", kNow + 9000, "Stop", "s1", Json::object());  // same id: twice whatever else
  auto report = take();
  EXPECT_EQ(report.kept, 2);
  EXPECT_EQ(report.twice, 2);
  EXPECT_EQ(report.unreadable, 0);
  EXPECT_EQ(report.sessions, std::vector<std::string>{"s1"});
  EXPECT_TRUE(folder().empty());
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(state("s1"), std::nullopt);  // a Bash call changes no state
  EXPECT_EQ(hook_ingest_report_json(report).dump(), R"({"kept":2,"twice":2,"unreadable":0,"sessions":["s1"]})");
}

TEST_F(HookIngestTest, BadFilesAreSetAsideAndOtherNamesLeftAlone) {
  fs::create_directories(dir.file("hook-events"));
  test::write_file(dir.file("hook-events/000000000000001-x.json"), "not json");
  test::write_file(dir.file("hook-events/000000000000002-y.json"), "[1,2]");
  test::write_file(dir.file("hook-events/000000000000003-z.json"), R"({"id":"","event":"Stop"})");
  test::write_file(dir.file("hook-events/000000000000004-w.JSON"), R"({"id":"w","event":"Stop"})");
  test::write_file(dir.file("hook-events/000000000000005-v.tmp"), R"({"id":"v","event":"Stop"})");
  event("ok", kNow, "SelfTest", "", Json::object());
  auto report = take();
  EXPECT_EQ(report.kept, 1);
  EXPECT_EQ(report.unreadable, 3);
  EXPECT_TRUE(report.sessions.empty());
  EXPECT_EQ(folder(), (std::vector<std::string>{"000000000000001-x.bad", "000000000000002-y.bad",
                                                "000000000000003-z.bad", "000000000000004-w.JSON",
                                                "000000000000005-v.tmp"}));
}

TEST_F(HookIngestTest, SessionStatesMoveForwardInTimeOnly) {
  event("p", kNow, "PermissionRequest", "s1", {{"tool_name", "Write"}});
  event("old-stop", kNow - 10, "Stop", "s1", Json::object());
  event("ask", kNow, "PreToolUse", "s2", {{"tool_name", "AskUserQuestion"}});
  event("n", kNow, "Notification", "s3", {{"notification_type", "elicitation_dialog"}});
  event("start", kNow, "SessionStart", "s4", Json::object());
  (void)take();
  EXPECT_EQ(state("s1"), (std::pair<std::string, std::string>{"waiting_permission", "Write"}));
  EXPECT_EQ(state("s2"), (std::pair<std::string, std::string>{"waiting_answer", "AskUserQuestion"}));
  EXPECT_EQ(state("s3"), (std::pair<std::string, std::string>{"waiting_answer", ""}));
  EXPECT_EQ(state("s4"), (std::pair<std::string, std::string>{"started", ""}));
  event("stop", kNow + 5000, "Stop", "s1", Json::object());
  (void)take();
  EXPECT_EQ(state("s1"), (std::pair<std::string, std::string>{"turn_ended", ""}));
  EXPECT_EQ(rows(), 6);
}

TEST_F(HookIngestTest, StatusLinesBecomeLimitReadings) {
  Json limits = Json::parse(R"({"five_hour":{"used_percentage":42.5,"resets_at":1700000000},"seven_day":{"used_percentage":3},"other":{"x":1}})");
  auto readings = status_line_limit_readings(limits, 7, "claude:s", kNow);
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0].window, "five_hour");
  EXPECT_EQ(readings[0].used_bp, 4250);
  EXPECT_EQ(readings[0].window_minutes, 300);
  EXPECT_EQ(readings[0].resets_at_ms, 1700000000000);
  EXPECT_EQ(readings[0].account_id, 7);
  EXPECT_EQ(readings[0].source, "statusline");
  EXPECT_EQ(readings[1].window_minutes, 10080);
  EXPECT_EQ(readings[1].resets_at_ms, std::nullopt);
  EXPECT_TRUE(status_line_limit_readings(Json::array(), 0, "", kNow).empty());

  event("sl", kNow, "StatusLine", "s", {{"rate_limits", limits}, {"model", nullptr}});
  event("sl2", kNow + 3000, "StatusLine", "s", {{"model", nullptr}});
  EXPECT_EQ(take().kept, 2);
  auto c = db->lock();
  auto st = c->query("SELECT count(*) FROM limit_readings WHERE source='statusline' AND session_id='claude:s'");
  (void)st->step();
  EXPECT_EQ(st->int64(0), 2);
}

TEST_F(HookIngestTest, OldRowsArePrunedAndTheSummaryCountsByName) {
  event("ancient", kNow - kHookEventsKeptMs - 1, "Stop", "", Json::object());
  event("b", kNow - 5, "Stop", "", Json::object());
  event("c", kNow, "Stop", "", Json::object());
  event("d", kNow, "SelfTest", "", Json::object());
  (void)take();
  auto summary = hook_events_summary(*db);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (std::vector<HookEventCount>{{"SelfTest", kNow, 1}, {"Stop", kNow, 2}}));
  // An empty folder prunes nothing and reports zeros.
  auto report = take();
  EXPECT_EQ(report.kept + report.twice + report.unreadable, 0);
}

}  // namespace
}  // namespace tv

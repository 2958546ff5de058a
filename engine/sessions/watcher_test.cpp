#include "engine/sessions/watcher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/store/db.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void watch_put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::string watch_line(const std::string& text, int n) {
  return Json{{"type", "user"},
              {"sessionId", "s1"},
              {"cwd", "/work/app"},
              {"uuid", "u" + std::to_string(n)},
              {"timestamp", "2025-03-01T10:00:0" + std::to_string(n) + ".000Z"},
              {"message", {{"role", "user"}, {"content", text}}}}
             .dump() +
         "\n";
}

// The events the watcher sent, kept for the test to look at.
struct SeenEvents {
  std::mutex lock;
  std::vector<std::pair<std::string, Json>> events;
  EventSink sink() {
    return [this](std::string_view name, const Json& payload) {
      std::lock_guard g(lock);
      events.emplace_back(std::string(name), payload);
    };
  }
  std::vector<std::pair<std::string, Json>> copy() {
    std::lock_guard g(lock);
    return events;
  }
};

class SessionWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
  }

  std::string value(const std::string& sql) {
    auto c = db_->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << sql;
    auto row = st->step();
    if (!row || !*row) return "none";
    return st->text(0);
  }

  test::TempDb dir_{"data"};
  test::ScopedEnv claude_home_{"CLAUDE_CONFIG_DIR", dir_.file("claude")};
  test::ScopedEnv codex_home_{"CODEX_HOME", dir_.file("codex")};
  test::ScopedEnv grok_home_{"GROK_HOME", dir_.file("grok")};
  std::shared_ptr<Db> db_;
  SeenEvents seen_;
};

TEST_F(SessionWatch, ABurstOfWritesIsOneRescanAndOneAnnouncementAndOtherFilesNothing) {
  fs::create_directories(dir_.file("claude/projects/p"));
  SessionWatcher watcher(db_, seen_.sink());
  auto armed = watcher.renew();
  ASSERT_TRUE(armed && *armed);
  EXPECT_FALSE(watcher.all_watched());  // Codex and Grok have no roots yet

  watch_put(dir_.file("claude/projects/p/notes.txt"), "not a log\n");
  const std::string log = dir_.file("claude/projects/p/s1.jsonl");
  for (int i = 1; i <= 3; ++i) watch_put(log, watch_line("line " + std::to_string(i), i));
  ASSERT_TRUE(test::wait_until([&] { return !seen_.copy().empty(); }));
  auto events = seen_.copy();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "sessions-changed");
  EXPECT_EQ(events[0].second, Json::array({"claude:s1"}));
  EXPECT_EQ(watcher.batches(), 1u);
  EXPECT_EQ(value("SELECT count(*) FROM messages WHERE session_id='claude:s1'"), "3");

  // A folder made and filled before its watch existed: its log is still found.
  fs::create_directories(dir_.file("outside/q"));
  watch_put(dir_.file("outside/q/s2.jsonl"), watch_line("made elsewhere", 1));
  fs::rename(dir_.file("outside/q"), dir_.file("claude/projects/q"));
  ASSERT_TRUE(test::wait_until([&] { return value("SELECT count(*) FROM sessions WHERE id='claude:s2'") == "1"; }));
  ASSERT_TRUE(test::wait_until([&] { return seen_.copy().size() == 2; }));
  EXPECT_EQ(seen_.copy()[1].second, Json::array({"claude:s2"}));
  watcher.stop();
  EXPECT_TRUE(watcher.stopped());
}

TEST_F(SessionWatch, ABatchHoldsAtMost513Paths) {
  fs::create_directories(dir_.file("claude/projects/p"));
  SessionWatcher watcher(db_, seen_.sink());
  ASSERT_TRUE(watcher.renew());
  std::vector<std::string> paths;
  for (int i = 0; i < 600; ++i) paths.push_back(dir_.file("claude/projects/p/gone-" + std::to_string(i) + ".jsonl"));
  watcher.changes_take(paths, false);
  // 513 paths, then the 87 left in a batch of their own; none is a log, so nothing is said.
  ASSERT_TRUE(test::wait_until([&] { return watcher.batches() == 2; }));
  EXPECT_TRUE(seen_.copy().empty());
}

TEST_F(SessionWatch, LostNotificationsRescanEveryRoot) {
  fs::create_directories(dir_.file("claude/projects/p"));
  SessionWatcher watcher(db_, seen_.sink());
  // Written before the watch: no notification will ever name it.
  watch_put(dir_.file("claude/projects/p/early.jsonl"), watch_line("before the watch", 1));
  ASSERT_TRUE(watcher.renew());
  watcher.changes_take({}, true);
  ASSERT_TRUE(test::wait_until([&] { return !seen_.copy().empty(); }));
  EXPECT_EQ(seen_.copy()[0].second, Json::array({"claude:s1"}));
  EXPECT_EQ(value("SELECT count(*) FROM messages WHERE session_id='claude:s1'"), "1");
}

TEST_F(SessionWatch, ARootCreatedLaterIsWatchedAndScannedByTheFoldersLoop) {
  fs::create_directories(dir_.file("claude/projects"));
  fs::create_directories(dir_.file("grok/sessions"));
  auto watcher = std::make_shared<SessionWatcher>(db_, seen_.sink());
  ASSERT_TRUE(watcher->renew());
  ASSERT_FALSE(watcher->all_watched());

  std::mutex lock;
  std::condition_variable cv;
  bool closed = false;
  auto wait = [&](std::chrono::milliseconds most) {
    std::unique_lock lk(lock);
    cv.wait_for(lk, most, [&] { return closed; });
    return !closed;
  };
  std::atomic<bool> ended{false};
  std::thread folders([&] {
    session_folders_loop(watcher, wait, 50ms);
    ended = true;
  });

  const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  watch_put(dir_.file("codex/sessions/2025/01/02/rollout-2025-01-02T10-00-00-") + id + ".jsonl",
            R"({"timestamp":"2025-01-02T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
                R"(","cwd":"/work/cx","originator":"codex_cli_rs"}})"
                "\n");
  EXPECT_TRUE(test::wait_until([&] { return ended.load(); }));
  EXPECT_TRUE(watcher->all_watched());
  EXPECT_EQ(value("SELECT count(*) FROM sessions WHERE id='codex:" + id + "'"), "1");
  {
    std::lock_guard g(lock);
    closed = true;
  }
  cv.notify_all();
  folders.join();

  // Nothing changed since: a refresh does nothing.
  EXPECT_FALSE(session_roots_refresh(*watcher));

  // The new root is watched: a later write there reaches the index through a rescan.
  watch_put(dir_.file("codex/sessions/2025/01/03/rollout-2025-01-03T10-00-00-") + "0199a1b2-0000-7e5f-8a9b-0c1d2e3f4a5b.jsonl",
            R"({"timestamp":"2025-01-03T10:00:00.000Z","type":"session_meta","payload":{"id":"0199a1b2-0000-7e5f-8a9b-0c1d2e3f4a5b","cwd":"/work/cx"}})"
            "\n");
  EXPECT_TRUE(test::wait_until([&] { return value("SELECT count(*) FROM sessions WHERE provider='codex'") == "2"; }));
}

TEST_F(SessionWatch, TheFirstScanReportsDoneOrFailedAndRecordsOnlySuccess) {
  EngineContext ctx;
  ctx.db = db_;
  ctx.events = seen_.sink();
  ctx.first_scan = std::make_shared<FirstScanState>();
  watch_put(dir_.file("claude/projects/p/s1.jsonl"), watch_line("hello", 1));
  first_scan_duty(ctx);
  auto events = seen_.copy();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "scan-done");
  EXPECT_EQ(events[0].second["files_parsed"], 1);
  EXPECT_EQ(events[0].second["changed_sessions"], Json::array());
  EXPECT_EQ(value("SELECT count(*) FROM app_events WHERE kind='scan'"), "1");
  EXPECT_TRUE(std::holds_alternative<ScanReport>(*ctx.first_scan->outcome));

  // A scan that cannot read the sessions fails: announced, kept, not recorded.
  auto failing = std::make_shared<FirstScanState>();
  ctx.first_scan = failing;
  ASSERT_TRUE(db_->lock()->exec("DELETE FROM app_events; ALTER TABLE sessions RENAME TO sessions_gone"));
  first_scan_duty(ctx);
  events = seen_.copy();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "scan-failed");
  ASSERT_TRUE(events[1].second.is_string());
  EXPECT_NE(events[1].second.get<std::string>().find("sessions"), std::string::npos) << events[1].second;
  EXPECT_EQ(std::get<std::string>(*failing->outcome), events[1].second.get<std::string>());
  EXPECT_EQ(value("SELECT count(*) FROM app_events WHERE kind='scan'"), "0");
}

}  // namespace
}  // namespace tv

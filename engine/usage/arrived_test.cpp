#include "engine/usage/arrived.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include <date/date.h>

#include "engine/base/clock.h"
#include "engine/store/db.h"
#include "engine/usage/ingest.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_db.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kArrivedSession = "5a1e2b3c-0000-4000-8000-0000000000aa";

std::string arrived_call(const std::string& request, int64_t at_ms) {
  const std::chrono::sys_time<std::chrono::milliseconds> at{std::chrono::milliseconds(at_ms)};
  Json usage = {{"input_tokens", 3}, {"output_tokens", 4}};
  Json message = {{"id", "m-" + request}, {"model", "claude-opus-4-6"}, {"usage", usage}};
  return Json{{"type", "assistant"},
              {"sessionId", kArrivedSession},
              {"uuid", "u-" + request},
              {"timestamp", date::format("%FT%TZ", at)},
              {"requestId", request},
              {"message", message}}
             .dump() +
         "\n";
}

class ArrivedUsage : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
    log_ = dir_.file("claude/projects/-w-app/") + kArrivedSession + ".jsonl";
    fs::create_directories(fs::path(log_).parent_path());
  }
  void TearDown() override { arrived_usage_forget_stop(); }

  void append(const std::string& text) { std::ofstream(log_, std::ios::app | std::ios::binary) << text; }
  int64_t count(const std::string& sql) {
    auto c = db_->lock();
    auto st = c->query(sql);
    EXPECT_TRUE(st && st->step().value_or(false)) << sql;
    return st ? st->int64(0) : -1;
  }
  // Waits until the forgetting threads are done, at most 10 seconds.
  bool forgets_end() {
    return test::wait_until([] { return arrived_usage_forgets_running() == 0; }, 10s, 5ms);
  }

  test::TempDb dir_{"data"};
  test::ScopedEnv claude_home_{"CLAUDE_CONFIG_DIR", dir_.file("claude")};
  test::ScopedEnv codex_home_{"CODEX_HOME", dir_.file("codex")};
  test::ScopedEnv grok_home_{"GROK_HOME", dir_.file("grok")};
  std::shared_ptr<Db> db_;
  std::string log_;
};

// A log of yesterday's calls arrives: none of them is counted here, its end is marked read,
// and the calls made here afterwards in the same session stay counted after the later
// deletions.
TEST_F(ArrivedUsage, CallsMadeElsewhereAreForgottenAndLaterOnesStay) {
  const int64_t yesterday = now_ms() - 86400000;
  append(arrived_call("r1", yesterday) + arrived_call("r2", yesterday + 1000));
  arrived_usage_forget(db_, log_, {50ms, 50ms});
  EXPECT_EQ(count("SELECT count(*) FROM usage_rows"), 0);
  EXPECT_EQ(count("SELECT offset FROM usage_files"), static_cast<int64_t>(fs::file_size(log_)));
  auto again = usage_of_files_ingest(*db_, {log_});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rows_added, 0);

  // The session goes on here.
  append(arrived_call("r3", now_ms() + 60000));
  auto more = usage_of_files_ingest(*db_, {log_});
  ASSERT_TRUE(more);
  EXPECT_EQ(more->rows_added, 1);
  ASSERT_TRUE(forgets_end());
  EXPECT_EQ(count("SELECT count(*) FROM usage_rows WHERE key='claude:r3'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM usage_rows"), 1);
}

// A reading by the watcher that stores the old calls just after the arrival is undone by
// the thread's later deletion.
TEST_F(ArrivedUsage, AReadingJustAfterTheArrivalIsUndoneLater) {
  append(arrived_call("r1", now_ms() - 5000));
  arrived_usage_forget(db_, log_, {1500ms, 50ms});
  {
    auto c = db_->lock();
    ASSERT_TRUE(c->run("INSERT INTO usage_rows(key, provider, session_id, model, at_ms) VALUES('claude:late', 'claude', "
                       "(SELECT session_id FROM usage_files LIMIT 1), 'm', ?1)",
                       now_ms() - 4000));
  }
  EXPECT_EQ(count("SELECT count(*) FROM usage_rows"), 1);
  ASSERT_TRUE(forgets_end());
  EXPECT_EQ(count("SELECT count(*) FROM usage_rows"), 0);
}

// A file that is no agent log reads nothing and deletes nothing of other sessions; a stop
// ends the waiting threads at once without their deletions.
TEST_F(ArrivedUsage, AFileThatIsNoLogChangesNothingAndAStopEndsTheThreads) {
  append(arrived_call("r1", now_ms() - 5000));
  ASSERT_TRUE(usage_of_files_ingest(*db_, {log_}));
  const std::string other = dir_.file("elsewhere/notes.jsonl");
  fs::create_directories(fs::path(other).parent_path());
  std::ofstream(other) << arrived_call("r9", now_ms() - 5000);
  arrived_usage_forget(db_, other, {10min, 10min});
  EXPECT_EQ(count("SELECT count(*) FROM usage_rows"), 1);
  EXPECT_EQ(arrived_usage_forgets_running(), 1);
  arrived_usage_forget_stop();
  EXPECT_EQ(arrived_usage_forgets_running(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM usage_rows"), 1);
}

}  // namespace
}  // namespace tv

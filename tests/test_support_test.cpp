// The shared waits and temporary databases every other test leans on: a wait that gives up
// too early or never, or a database that is not the engine's, would make those tests lie.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/store/db.h"
#include "tests/support/temp_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitUntil, SeesAConditionAnotherThreadMakesTrue) {
  std::atomic<bool> done{false};
  std::thread maker([&] {
    // The waiting side must be looking already: a fixed pause is the point of this thread.
    std::this_thread::sleep_for(50ms);
    done = true;
  });
  EXPECT_TRUE(test::wait_until([&] { return done.load(); }, 5s));
  maker.join();
}

TEST(WaitUntil, GivesUpOnlyOnceTheLimitHasPassed) {
  const auto t0 = Clock::now();
  int looks = 0;
  EXPECT_FALSE(test::wait_until([&] { return ++looks, false; }, 100ms, 10ms));
  EXPECT_GE(Clock::now() - t0, 100ms);
  EXPECT_GT(looks, 2);
}

TEST(WaitUntil, LooksOnceMoreWhenTheTimeRunsOut) {
  // True only from the limit on: a wait that stops at the limit without a last look misses it.
  const auto until = Clock::now() + 60ms;
  EXPECT_TRUE(test::wait_until([&] { return Clock::now() >= until; }, 60ms, 1s));
}

int64_t user_version(Db& db) {
  auto c = db.lock();
  auto st = c->prepare("PRAGMA user_version");
  return st && st->step().value_or(false) ? st->int64(0) : -1;
}

TEST(TempDb, IsTheEnginesMigratedDatabaseInItsOwnFolder) {
  std::string root;
  {
    test::TempDb t("data");
    root = t.path();
    EXPECT_EQ(t.data(), t.file("data"));
    EXPECT_EQ(t.db_path(), t.file("data/tollivane.db"));
    EXPECT_TRUE(std::filesystem::is_regular_file(t.db_path()));
    ASSERT_TRUE(t.db());
    EXPECT_EQ(user_version(*t.db()), kSchemaVersion);
    test::TempDb other;
    EXPECT_NE(other.path(), t.path());
    EXPECT_EQ(other.db_path(), other.file("tollivane.db"));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(TempDb, ADatabaseThatCannotBeOpenedFailsWithTheDatabasesWords) {
  // A file where the data folder should be: the folder cannot be made.
  test::TempDir dir;
  test::write_file(dir.file("blocked"), "x");
  try {
    test::TempDb t("../" + std::filesystem::path(dir.path()).filename().string() + "/blocked");
    FAIL() << "opened " << t.db_path();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tv

#include "engine/hook_setup/selftest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/hook_setup/plan.h"
#include "engine/hook_setup/program_copy.h"
#include "engine/store/db.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

struct HookSelfTest : ::testing::Test {
  test::TempDir dir;
  std::string data = dir.file("data");
  std::string settings = dir.file("claude/settings.json");
  std::shared_ptr<Db> db;
  void SetUp() override {
    fs::create_directories(data);
    db = *db_open(data + "/tollivane.db");
  }
  void install(const std::string& program, Want want = Want{true, true, true}) {
    auto plan = hooks_plan(settings, program, want);
    ASSERT_TRUE(plan) << plan.error().message();
    fs::remove(settings);
    plan->before.reset();
    ASSERT_TRUE(agent_settings_apply(*plan));
  }
  // A stand-in program under the hook program's name, made of a shell script.
  std::string script(const std::string& folder, const std::string& body) {
    fs::create_directories(dir.file(folder));
    const std::string path = dir.file(folder + "/tollivane-hook");
    test::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

TEST_F(HookSelfTest, TheInstalledHookProgramAnswersStartedExitZeroAndArrived) {
  auto installed = hook_program_install(test::hook_program_path(), data);
  ASSERT_TRUE(installed) << installed.error().message();
  install(*installed);
  HookTestResult r = hooks_self_test(settings, *db, data);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.arrived);
  EXPECT_EQ(r.error, "");
  EXPECT_LT(r.millis, 3000u);
}

TEST_F(HookSelfTest, AProgramElsewhereIsGivenTheDataFolder) {
  // The built program does not lie in the data folder's bin: it finds the folder only by --data.
  install(test::hook_program_path(), Want{false, true, false});
  HookTestResult r = hooks_self_test(settings, *db, data);
  EXPECT_TRUE(r.arrived) << r.error;
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(HookSelfTest, ProblemsEndUpInTheError) {
  install(dir.file("nowhere/tollivane-hook"));
  HookTestResult missing = hooks_self_test(settings, *db, data);
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.millis, 0u);
  EXPECT_TRUE(missing.error.starts_with(dir.file("nowhere/tollivane-hook") + ": ")) << missing.error;

  install(script("quiet", "exit 3\n"));
  HookTestResult quiet = hooks_self_test(settings, *db, data);
  EXPECT_TRUE(quiet.started);
  EXPECT_EQ(quiet.exit_code, 3);
  EXPECT_FALSE(quiet.arrived);
  EXPECT_EQ(quiet.error, "the program ran and its event did not arrive");

  install(dir.file("x/tollivane-hook"), Want{false, false, true});
  HookTestResult status_only = hooks_self_test(settings, *db, data);
  EXPECT_FALSE(status_only.started);
  EXPECT_EQ(status_only.error, "the hooks of the studio are not in the file");

  test::write_file(settings, "[]");
  EXPECT_EQ(hooks_self_test(settings, *db, data).error, settings + " cannot be read as settings: it does not hold an object");
}

TEST_F(HookSelfTest, AProgramThatNeverEndsIsStoppedAfterThreeSeconds) {
  install(script("stuck", "exec sleep 30\n"));
  HookTestResult r = hooks_self_test(settings, *db, data);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_GE(r.millis, 3000u);
  EXPECT_LT(r.millis, 10000u);
  EXPECT_EQ(r.error, "the hook program did not leave within 3 seconds");
}

TEST_F(HookSelfTest, TheNonceIsFoundBehindManyNewerSelfTestRows) {
  // The program leaves its own event and then sixty newer self-test events (file names of
  // 15 digits: "00" before a time of 13, without a process per name, so a busy machine
  // stays inside the test's three seconds).
  install(script("busy",
                 "d=\"$3\"; mkdir -p \"$d/hook-events\"; input=$(cat); now=$(date +%s%3N)\n"
                 "printf '{\"id\":\"t0\",\"at_ms\":%s,\"event\":\"SelfTest\",\"session_id\":\"\",\"input\":%s}' "
                 "$now \"$input\" > \"$d/hook-events/00$now-t0.json\"\n"
                 "i=1; while [ $i -le 60 ]; do at=$((now + i)); printf '{\"id\":\"t%s\",\"at_ms\":%s,"
                 "\"event\":\"SelfTest\",\"session_id\":\"\",\"input\":{}}' $i $at > "
                 "\"$d/hook-events/00$at-t$i.json\"; i=$((i + 1)); done\n"));
  HookTestResult r = hooks_self_test(settings, *db, data);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.arrived) << r.error;
  auto c = db->lock();
  auto st = c->query("SELECT count(*) FROM hook_events WHERE event='SelfTest'");
  (void)st->step();
  EXPECT_EQ(st->int64(0), 61);
}

}  // namespace
}  // namespace tv

#include "engine/run/checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "engine/core/context.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ChecksPermissionMode, PassesTheModesAStartMayAskFor) {
  for (std::optional<std::string> mode :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"  "},
        std::optional<std::string>{"plan"}, std::optional<std::string>{" plan "},
        std::optional<std::string>{"manual"}, std::optional<std::string>{"default"}}) {
    EXPECT_TRUE(permission_mode_check(mode)) << (mode ? *mode : "(absent)");
  }
}

TEST(ChecksPermissionMode, RefusesAnyOtherModeWithTheTrimmedValue) {
  struct Case {
    std::string mode, sentence;
  } cases[] = {
      {"Plan",
       "the request could not be read: a session is started in one of [\"manual\", \"plan\"], not Plan"},
      {"  bypassPermissions \n",
       "the request could not be read: a session is started in one of [\"manual\", \"plan\"], not "
       "bypassPermissions"},
  };
  for (const auto& c : cases) {
    auto r = permission_mode_check(c.mode);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().kind(), RefusedKind::bad_request);
    EXPECT_EQ(run_error_text(r.error()), c.sentence);
  }
}

TEST(ChecksRunsInWindow, OnlyTheExactWordWindow) {
  test::TempDir dir;
  auto db = db_open(dir.file("tollivane.db"));
  ASSERT_TRUE(db) << db.error().display();
  EngineContext ctx;
  ctx.db = *db;
  EXPECT_FALSE(program_runs_in_window(ctx, "claude"));  // missing
  struct Case {
    const char* value;
    bool window;
  } cases[] = {{"window", true}, {" window", false}, {"Window", false}, {"stream", false}, {"", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(settings_set(**db, "cli.claude.run", c.value));
    EXPECT_EQ(program_runs_in_window(ctx, "claude"), c.window) << c.value;
  }
  // Each program reads its own setting.
  ASSERT_TRUE(settings_set(**db, "cli.claude.run", "window"));
  EXPECT_FALSE(program_runs_in_window(ctx, "codex"));
  ASSERT_TRUE(settings_set(**db, "cli.codex.run", "window"));
  EXPECT_TRUE(program_runs_in_window(ctx, "codex"));
}

// A clock that moves only when told to, and records every sleep.
struct FakeClock {
  Clock::time_point now = Clock::time_point{} + 1000h;
  std::vector<Clock::duration> sleeps;
  PaceClock clock() {
    return PaceClock{[this] { return now; },
                     [this](Clock::duration d) {
                       sleeps.push_back(d);
                       now += d;
                     }};
  }
};

TEST(ChecksPace, SleepsOnlyForTheRestOfTheInterval) {
  RunPacing pacing;
  FakeClock fake;
  auto clock = fake.clock();

  run_start_pace(pacing, 1s, clock);  // the first start does not wait
  EXPECT_TRUE(fake.sleeps.empty());

  fake.now += 300ms;
  run_start_pace(pacing, 1s, clock);
  ASSERT_EQ(fake.sleeps.size(), 1u);
  EXPECT_EQ(fake.sleeps[0], 700ms);
  EXPECT_EQ(pacing.last, fake.now);

  fake.now += 1500ms;  // longer ago than the interval
  run_start_pace(pacing, 1s, clock);
  EXPECT_EQ(fake.sleeps.size(), 1u);

  fake.now -= 5s;  // a clock that went backwards counts as no time passed
  run_start_pace(pacing, 1s, clock);
  ASSERT_EQ(fake.sleeps.size(), 2u);
  EXPECT_EQ(fake.sleeps[1], 1s);
}

TEST(ChecksPace, StartsAskedForTogetherLeaveOneIntervalApart) {
  RunPacing pacing;
  // The real clock; each thread keeps the last time it read, which is the time its start
  // was recorded.
  thread_local Clock::time_point seen;
  PaceClock clock{[] { return seen = Clock::now(); }, [](Clock::duration d) { std::this_thread::sleep_for(d); }};

  const auto began = Clock::now();
  std::vector<Clock::time_point> starts(3);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < starts.size(); ++i) {
    threads.emplace_back([&, i] {
      run_start_pace(pacing, 1s, clock);
      starts[i] = seen;
    });
  }
  for (auto& t : threads) t.join();

  std::ranges::sort(starts);
  EXPECT_LT(starts[0] - began, 500ms);  // the first start after the engine began does not wait
  EXPECT_GE(starts[1] - starts[0], 1s);
  EXPECT_GE(starts[2] - starts[1], 1s);
}

TEST(ChecksPace, EngineContextKeepsOneSlotForAllItsCopies) {
  EngineContext ctx;
  EngineContext copy = ctx;
  run_start_pace(ctx, 200ms);
  const auto before = Clock::now();
  run_start_pace(copy, 200ms);
  EXPECT_GE(Clock::now() - before, 150ms);
}

}  // namespace
}  // namespace tv

// The periodic loop's decisions with short, injected times: stopping once the studio has
// gone, what keeps the engine alive, ending idle sessions, the restart time, keep-awake
// and its settings, and the trace line.
#include "engine/host/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/clock.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Flags and hooks of one loop under test; every duty it calls is counted.
struct Host {
  std::atomic<bool> studio_left{false}, stop{false}, keeping_awake{false}, phones_present{false};
  std::atomic<int64_t> restart_at_ms{0};
  std::atomic<bool> studio{false};
  std::atomic<bool> phone{false};
  std::atomic<bool> busy{false};
  std::atomic<int> idle_ends{0}, hook_takes{0}, tray_hides{0};
  std::vector<int64_t> live;
  std::vector<std::string> stop_order;
  LoopHooks hooks;
  LoopTimes times;

  Host() {
    hooks.phones_allowed = true;
    hooks.studio_left = &studio_left;
    hooks.stop = &stop;
    hooks.keeping_awake = &keeping_awake;
    hooks.phones_present = &phones_present;
    hooks.restart_at_ms = &restart_at_ms;
    hooks.studio_present = [this] { return studio.load(); };
    hooks.paired_phones_present = [this] { return phone.load(); };
    hooks.busy = [this] { return busy.load(); };
    hooks.live_ids = [this] { return live; };
    hooks.idle_sessions_end = [this] { ++idle_ends; };
    hooks.hook_events_take = [this] { ++hook_takes; };
    hooks.tray_hide = [this] { ++tray_hides; };
    hooks.stop_steps.lan_withdraw = [this] { stop_order.push_back("lan"); };
    hooks.stop_steps.runs_stop_all = [this] { stop_order.push_back("runs"); };
    hooks.stop_steps.engine_file_remove = [this] { stop_order.push_back("file"); };
    times.tick = 2ms;
    times.alone_stop_after = 300ms;
    times.studio_gone_after = 150ms;
    times.awake_after = 1h;
  }
  // Runs the loop on a thread; the returned thread ends when the loop does.
  std::thread run() {
    return std::thread([this] { loop_run(hooks, times); });
  }
};

TEST(HostLoop, StopsByItselfOnceTheStudioHasBeenGoneLongEnough) {
  Host h;
  auto t0 = Clock::now();
  std::atomic<bool> ended{false};
  std::thread t([&] {
    loop_run(h.hooks, h.times);
    ended = true;
  });
  ASSERT_TRUE(test::wait_until([&] { return ended.load(); }, 3s, 2ms));
  t.join();
  auto took = Clock::now() - t0;
  EXPECT_GE(took, h.times.alone_stop_after);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(h.idle_ends, 1);  // the idle sessions were ended once, after studio_gone_after
  EXPECT_GT(h.hook_takes, 0);
  EXPECT_EQ(h.stop_order, (std::vector<std::string>{"lan", "runs", "file"}));
}

TEST(HostLoop, APresentStudioKeepsItRunningAndItsLeaveStopsAtOnce) {
  Host h;
  h.studio = true;
  h.studio_left = true;  // a stale leave is cleared while a studio is there
  std::atomic<bool> ended{false};
  std::thread t([&] {
    loop_run(h.hooks, h.times);
    ended = true;
  });
  std::this_thread::sleep_for(h.times.alone_stop_after * 2);
  EXPECT_FALSE(ended);
  EXPECT_FALSE(h.studio_left);
  EXPECT_GT(h.tray_hides, 0);
  // The studio says it leaves: the idle sessions end and the engine stops without waiting.
  auto t0 = Clock::now();
  h.studio_left = true;
  h.studio = false;
  ASSERT_TRUE(test::wait_until([&] { return ended.load(); }, 3s, 2ms));
  t.join();
  EXPECT_LT(Clock::now() - t0, h.times.alone_stop_after);
  EXPECT_EQ(h.idle_ends, 1);
}

TEST(HostLoop, WhatKeepsAnEngineWithoutAStudioRunning) {
  struct Case {
    const char* name;
    bool live, busy, phone, agent;
  } cases[] = {{"a live session", true, false, false, false},
               {"a transfer or installation", false, true, false, false},
               {"a paired phone", false, false, true, false},
               {"an agent computer's engine", false, false, false, true}};
  for (const auto& c : cases) {
    Host h;
    if (c.live) h.live = {7};
    h.busy = c.busy;
    h.phone = c.phone;
    h.hooks.agent = c.agent;
    std::atomic<bool> ended{false};
    std::thread t([&] {
      loop_run(h.hooks, h.times);
      ended = true;
    });
    std::this_thread::sleep_for(h.times.alone_stop_after * 2);
    EXPECT_FALSE(ended) << c.name;
    // The agent engine's loop never ends idle sessions; the others did once.
    EXPECT_EQ(h.idle_ends, c.agent ? 0 : 1) << c.name;
    h.stop = true;  // the run-control command shutdown
    ASSERT_TRUE(test::wait_until([&] { return ended.load(); }, 3s, 2ms)) << c.name;
    t.join();
    EXPECT_EQ(h.stop_order.size(), 3u) << c.name;
  }
}

TEST(HostLoop, ReachingTheRestartTimeStopsTheEngine) {
  Host h;
  h.studio = true;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    loop_run(h.hooks, h.times);
    ended = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended);
  h.restart_at_ms = now_ms() + 100;
  ASSERT_TRUE(test::wait_until([&] { return ended.load(); }, 3s, 2ms));
  t.join();
  EXPECT_TRUE(h.stop);
  EXPECT_GE(now_ms(), h.restart_at_ms.load());
}

TEST(HostLoop, EditedPromptsAreReleasedWhileNoStudioIsConnected) {
  test::TempDir dir;
  auto db = db_open(dir.file("tollivane.db"));
  ASSERT_TRUE(db);
  {
    auto c = (*db)->lock();
    ASSERT_TRUE(c->exec("INSERT INTO runs(id, provider, cwd, mode, cli_path, state, started_at) "
                        "VALUES(1,'claude','/tmp','stream','claude','working','t');"
                        "INSERT INTO queue(id, run_id, text, pos, created_at, editing) VALUES('a',1,'x',0,'t',1);"));
  }
  Host h;
  h.hooks.db = *db;
  h.hooks.agent = true;  // stays up until told to stop
  std::atomic<int> sends{0};
  h.hooks.queue_send_next_all = [&] { ++sends; };
  std::thread t = h.run();
  ASSERT_TRUE(test::wait_until([&] { return sends.load() > 0; }, 3s, 2ms));
  std::this_thread::sleep_for(30ms);
  h.stop = true;
  t.join();
  EXPECT_EQ(sends, 1);  // only a pass that released something sends the next prompt
  auto c = (*db)->lock();
  auto st = c->query("SELECT editing FROM queue WHERE id='a'");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->int64(0), 0);
}

TEST(HostLoop, AwakeGraceFromTheSetting) {
  struct Case {
    std::optional<std::string> setting;
    std::chrono::milliseconds grace;
  } cases[] = {{std::nullopt, 10min}, {"abc", 10min}, {"0", 0min},    {"-5", 0min},   {"+3", 3min},
               {"30", 30min},         {"241", 240min}, {"", 10min}, {"3 ", 10min}, {"99999999999999999999", 10min}};
  for (const auto& c : cases)
    EXPECT_EQ(awake_grace(c.setting, 10min), c.grace) << (c.setting ? *c.setting : "(none)");
}

struct FakeRequest : platform::AwakeRequest {
  explicit FakeRequest(std::atomic<int>& held) : held_(held) { ++held_; }
  ~FakeRequest() override { --held_; }
  std::atomic<int>& held_;
};

TEST(HostLoop, KeepAwakeHoldsThroughTheGraceAndReleasesWhenOff) {
  test::TempDir dir;
  auto db = db_open(dir.file("tollivane.db"));
  ASSERT_TRUE(db);
  std::atomic<int> held{0};
  int failures_left = 1;
  AwakeMaker make = [&]() -> Result<std::unique_ptr<platform::AwakeRequest>> {
    if (failures_left-- > 0) return fail("not available");
    return std::make_unique<FakeRequest>(held);
  };
  AwakeState s;
  auto t = Clock::now();
  // Nothing works, nothing held: nothing happens.
  EXPECT_FALSE(keep_awake_step(s, false, db->get(), 10min, t, make));
  // The first try fails; the next second tries again.
  EXPECT_FALSE(keep_awake_step(s, true, db->get(), 10min, t, make));
  EXPECT_TRUE(keep_awake_step(s, true, db->get(), 10min, t + 1s, make));
  EXPECT_EQ(held, 1);
  // Kept through the grace time after the last working second, released after it.
  EXPECT_TRUE(keep_awake_step(s, false, db->get(), 10min, t + 1s + 9min, make));
  EXPECT_FALSE(keep_awake_step(s, false, db->get(), 10min, t + 1s + 10min, make));
  EXPECT_EQ(held, 0);
  // awake.minutes "0" releases at the first second without work.
  ASSERT_TRUE(settings_set(**db, "awake.minutes", "0"));
  EXPECT_TRUE(keep_awake_step(s, true, db->get(), 10min, t, make));
  EXPECT_FALSE(keep_awake_step(s, false, db->get(), 10min, t + 1s, make));
  // awake "off" releases at once even while sessions work.
  ASSERT_TRUE(settings_set(**db, "awake.minutes", "5"));
  EXPECT_TRUE(keep_awake_step(s, true, db->get(), 10min, t, make));
  ASSERT_TRUE(settings_set(**db, "awake", "off"));
  EXPECT_FALSE(keep_awake_step(s, true, db->get(), 10min, t + 1s, make));
  EXPECT_EQ(held, 0);
  EXPECT_FALSE(s.last_working.has_value());
}

TEST(HostLoop, KeepingAwakeFlagFollowsCodexWorkAndIsClearedAtStop) {
  Host h;
  h.hooks.agent = true;
  std::atomic<int> held{0};
  h.hooks.awake_make = [&]() -> Result<std::unique_ptr<platform::AwakeRequest>> {
    return std::make_unique<FakeRequest>(held);
  };
  std::vector<int64_t> codex = {3};
  h.hooks.codex_ids = [&] { return codex; };
  std::thread t = h.run();
  ASSERT_TRUE(test::wait_until([&] { return h.keeping_awake.load(); }, 3s, 2ms));
  EXPECT_EQ(held, 1);
  h.stop = true;
  t.join();
  EXPECT_FALSE(h.keeping_awake);
  EXPECT_EQ(held, 0);
}

TEST(HostLoop, TraceLineListsConnectionsRunsAndState) {
  test::TempDir dir;
  Host h;
  h.hooks.agent = true;
  h.hooks.trace = true;
  h.hooks.data = dir.path();
  h.live = {4, 9};
  h.hooks.connection_numbers = [] { return std::vector<uint64_t>{1, 2}; };
  std::thread t = h.run();
  ASSERT_TRUE(test::wait_until([&] { return !test::read_file(dir.file("host-trace.log")).empty(); }, 3s, 2ms));
  h.stop = true;
  t.join();
  std::string text = test::read_file(dir.file("host-trace.log"));
  std::string first = text.substr(0, text.find('\n'));
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} conns=\[1, 2\] live=\[4, 9\] windows=\[\] )"
                                                 R"(codex=\[\] grok=\[\] alone_ms=\d+ background=false closed_idle=false)")))
      << first;
}

}  // namespace
}  // namespace tv

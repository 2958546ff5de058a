// The stop sequence's order and its bounded wait, engine.json removal, the release of
// edited prompts, and which sessions are ended when the studio leaves or the engine stops.
#include "engine/host/stop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/run/registries.h"
#include "engine/link/engine_file.h"
#include "engine/run/live.h"
#include "engine/store/db.h"
#include "tests/support/live_runs.h"
#include "tests/support/temp_db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

StopSteps recorded(std::vector<std::string>& order, std::function<bool()> gone) {
  StopSteps s;
  auto step = [&order](const char* name) { return [&order, name] { order.emplace_back(name); }; };
  s.lan_withdraw = step("lan");
  s.runs_stop_all = step("runs");
  s.runs_gone = [&order, gone] {
    order.emplace_back("gone?");
    return gone();
  };
  s.tray_remove = step("tray");
  s.engine_file_remove = step("file");
  s.awake_release = step("awake");
  s.notice_watch_drop = step("notices");
  s.release_shared = step("shared");
  s.database_close = step("db");
  s.wait_step = 10ms;
  return s;
}

TEST(HostStop, RunsItsStepsInOrderWithoutWaitingWhenNoSessionIsLeft) {
  std::vector<std::string> order;
  StopSteps steps = recorded(order, [] { return true; });
  auto t0 = Clock::now();
  engine_stop(steps);
  EXPECT_LT(Clock::now() - t0, 50ms);
  EXPECT_EQ(order, (std::vector<std::string>{"lan", "runs", "gone?", "tray", "file", "awake", "notices", "shared", "db"}));
}

TEST(HostStop, WaitsForSessionsOnlyUpToItsLimit) {
  std::vector<std::string> order;
  int looks = 0;
  StopSteps slow = recorded(order, [&] { return ++looks >= 3; });
  slow.wait_limit = 5s;
  engine_stop(slow);
  EXPECT_EQ(looks, 3);
  EXPECT_EQ(order.back(), "db");

  order.clear();
  StopSteps stuck = recorded(order, [] { return false; });
  stuck.wait_limit = 150ms;
  auto t0 = Clock::now();
  engine_stop(stuck);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(order.back(), "db");  // the sequence reaches its end regardless
}

TEST(HostStop, EngineFileIsRemovedOnlyWhenItNamesThisEngine) {
  struct Case {
    const char* name;
    bool write;
    const char* token;
    bool removed;
  } cases[] = {{"ours", true, "tok-a", true}, {"another engine's", true, "tok-b", false}, {"missing", false, "tok-a", false}};
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.write) {
      ASSERT_TRUE(engine_json_write(dir.path(), EngineInfo{42, 5000, c.token, std::nullopt}));
    }
    EXPECT_EQ(engine_file_remove_if_ours(dir.path(), "tok-a"), c.removed) << c.name;
    EXPECT_EQ(engine_json_read(dir.path()).has_value(), c.write && !c.removed) << c.name;
  }
}

struct Fixture {
  test::TempDb dir;
  std::shared_ptr<Db> db;
  std::shared_ptr<RunRegistries> runs;

  Fixture() {
    db = dir.db();
    runs = run_registries_new(db, LaunchSettings{}, nullptr);
  }
  void add_run(int64_t id) {
    auto c = db->lock();
    ASSERT_TRUE(c->run("INSERT INTO runs(id, provider, cwd, mode, cli_path, state, started_at) "
                       "VALUES(?1,'claude','/tmp','stream','claude','working','2026-01-01T00:00:00.000Z')",
                       id));
  }
  void helper_waits_for(int64_t run) {
    auto c = db->lock();
    // The helper waits for the run's session, which the run row names.
    ASSERT_TRUE(c->run("INSERT INTO runs(id, provider, native_id, cwd, mode, cli_path, state, started_at) "
                       "VALUES(?1, 'claude', 'n', '/p', 'stream', '/bin/claude', 'ready', 'x')",
                       run));
    ASSERT_TRUE(c->run("INSERT INTO helpers(parent_run, parent_provider, parent_native, provider, name, brief, "
                       "created_ms) VALUES(?1,'claude','n','claude','h','b',1)",
                       run));
  }
  std::shared_ptr<ClaudeLive> stream(int64_t id, bool turn, bool busy) {
    auto r = std::make_shared<ClaudeLive>();
    r->turn = turn;
    r->busy = busy;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_TRUE(r->input.open(platform::UniqueFd(fds[1]), "in-test"));
    close(fds[0]);
    live_claude_add(*runs, id, r);
    return r;
  }
};

TEST(HostStop, QueueEditingClearCountsReleasedPrompts) {
  Fixture f;
  f.add_run(1);
  {
    auto c = f.db->lock();
    ASSERT_TRUE(c->exec("INSERT INTO queue(id, run_id, text, pos, created_at, editing) VALUES"
                        "('a',1,'x',0,'t',1),('b',1,'y',1,'t',0),('c',1,'z',2,'t',1)"));
  }
  auto first = queue_editing_clear(*f.db);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 2);
  auto second = queue_editing_clear(*f.db);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0);
}

TEST(HostStop, IdleSessionsEndLeavesWorkingAndWaitedSessions) {
  Fixture f;
  auto idle = f.stream(1, false, false);
  auto in_turn = f.stream(2, true, false);
  auto busy = f.stream(3, false, true);
  auto helped = f.stream(4, false, false);
  f.helper_waits_for(4);
  auto retrying = f.stream(5, false, false);
  f.runs->retries.runs[5] = std::make_shared<RetryState>();
  auto codex_idle = std::make_shared<CodexLive>();
  auto codex_turn = std::make_shared<CodexLive>();
  codex_turn->turn = true;
  live_codex_add(*f.runs, 10, codex_idle);
  live_codex_add(*f.runs, 11, codex_turn);
  auto grok_idle = std::make_shared<GrokLive>();
  live_grok_add(*f.runs, 20, grok_idle);
  f.runs->retries.runs[21] = std::make_shared<RetryState>();
  live_grok_add(*f.runs, 21, std::make_shared<GrokLive>());

  idle_sessions_end(*f.runs);

  EXPECT_TRUE(idle->ending);
  EXPECT_FALSE(idle->input.is_open());
  for (const auto& kept : {in_turn, busy, helped, retrying}) {
    EXPECT_FALSE(kept->ending);
    EXPECT_TRUE(kept->input.is_open());
  }
  EXPECT_EQ(codex_run_ids(*f.runs), (std::vector<int64_t>{11}));
  EXPECT_EQ(grok_run_ids(*f.runs), (std::vector<int64_t>{21}));
  EXPECT_FALSE(f.runs->stopping);
}

TEST(HostStop, StopAllEndsEverySession) {
  Fixture f;
  auto s = f.stream(1, true, true);
  live_codex_add(*f.runs, 10, std::make_shared<CodexLive>());
  live_grok_add(*f.runs, 20, std::make_shared<GrokLive>());
  auto window = std::make_shared<ClaudeWindowRun>();
  auto spawned = platform::process_spawn({"/bin/sleep", {"sleep", "30"}, "/", {}});
  ASSERT_TRUE(spawned) << spawned.error().display();
  auto held = platform::process_hold(spawned->pid);
  ASSERT_TRUE(held) << held.error().display();
  window->process.emplace(spawned->pid, std::move(*held), std::string(), std::nullopt);
  live_window_add(*f.runs, 30, window);

  live_runs_stop_all(*f.runs);

  EXPECT_TRUE(f.runs->stopping);
  EXPECT_TRUE(s->stop_asked);
  EXPECT_TRUE(s->stop_asked_ms.has_value());
  EXPECT_TRUE(codex_run_ids(*f.runs).empty());
  EXPECT_TRUE(grok_run_ids(*f.runs).empty());
  EXPECT_FALSE(window->process.has_value());
  // The window's program was ended, not left to sleep out its time.
  const platform::ProcessExit exit = spawned->watch.wait();
  EXPECT_TRUE(exit.known);
  EXPECT_EQ(exit.code, 128 + SIGKILL);
}

}  // namespace
}  // namespace tv

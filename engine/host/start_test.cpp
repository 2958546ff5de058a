#include "engine/host/start.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "engine/store/db.h"
#include "engine/store/vault.h"
#include "platform/vault.h"
#include "platform/file_lock.h"
#include "platform/net.h"
#include "platform/process_alive.h"
#include "tests/support/live_runs.h"
#include "tests/support/foreign_server.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

TEST(EngineStartLive, OnlyTheNamedProcessOfThisProgramCountsAsAnEngine) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const auto program = platform::own_program_path();
  ASSERT_TRUE(program);
  const std::string me = std::to_string(self);
  constexpr uint32_t kGone = 2147483646;  // past any pid the system gives
  struct Case {
    std::string reply;
    uint32_t file_pid;
    std::optional<std::string> program;
    bool live;
    const char* stale;
  };
  const Case cases[] = {
      {"{\"hello\":true,\"pid\":" + me + "}\n", self, program, true, ""},
      {"{\"hello\":false,\"update\":\"caller\",\"pid\":" + me + "}\n", self, program, true, ""},
      // A squatter on the old port that answers like an engine.
      {"{\"hello\":true,\"pid\":1}\n", self, program, false, "another one"},
      {"{\"hello\":true}\n", self, program, false, "another one"},
      {"{\"hello\":true,\"pid\":" + me + "}\n", self, std::string("/usr/bin/another-program"), false,
       "does not run this program"},
      {"{\"hello\":true,\"pid\":" + std::to_string(kGone) + "}\n", kGone, program, false, "has ended"},
      {"HTTP/1.1 400 Bad Request\r\n\r\n", self, program, false, "no engine"},
      {"{\"ok\":true}\n", self, program, false, "no engine"},
      {"[1,2]\n", self, program, false, "no engine"},
      {"", self, program, false, ""},  // says nothing at all
  };
  for (const auto& c : cases) {
    test::ForeignServer server(c.reply);
    auto started = std::chrono::steady_clock::now();
    auto look = engine_live_check(EngineInfo{c.file_pid, server.port(), "t", std::nullopt}, c.program);
    EXPECT_EQ(look.live, c.live) << c.reply;
    if (*c.stale)
      EXPECT_NE(look.stale.find(c.stale), std::string::npos) << c.reply << " -> " << look.stale;
    else
      EXPECT_EQ(look.stale, "") << c.reply;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms) << c.reply;
  }
}

TEST(EngineStartLive, ClosedPortIsNotLive) {
  uint16_t port;
  {
    auto l = platform::tcp_listen_loopback(0);
    ASSERT_TRUE(l);
    port = *platform::socket_local_port(l->get());
  }
  EXPECT_FALSE(engine_live_check(EngineInfo{1, port, "t", std::nullopt}, std::nullopt).live);
}

TEST(EngineStartRuns, ReadyRunsEndAndOtherOpenRunsAreLost) {
  test::TempDir dir;
  auto db = db_open(dir.file("tollivane.db"));
  ASSERT_TRUE(db);
  {
    auto c = (*db)->lock();
    const char* insert =
        "INSERT INTO runs(id, provider, cwd, mode, cli_path, state, error, started_at, ended_at) "
        "VALUES(?1, 'claude', '/p', 'stream', '/bin/x', ?2, ?3, '2026-01-01T00:00:00.000Z', ?4)";
    ASSERT_TRUE(c->run(insert, int64_t{1}, "ready", "", nullptr));
    ASSERT_TRUE(c->run(insert, int64_t{2}, "working", "", nullptr));
    ASSERT_TRUE(c->run(insert, int64_t{3}, "waiting_input", "it had failed", nullptr));
    ASSERT_TRUE(c->run(insert, int64_t{4}, "ended", "", "2026-01-02T00:00:00.000Z"));
  }
  runs_left_close(**db, 1767225600123);  // 2026-01-01T00:00:00.123Z

  struct Row {
    std::string state, error, ended_at;
  };
  auto row = [&](int64_t id) {
    auto c = (*db)->lock();
    auto st = c->query("SELECT state, error, ended_at FROM runs WHERE id=?1", id);
    EXPECT_TRUE(st && st->step().value_or(false));
    return Row{st->text(0), st->text(1), st->text(2)};
  };
  EXPECT_EQ(row(1).state, "ended");
  EXPECT_EQ(row(1).error, "");
  EXPECT_EQ(row(1).ended_at, "2026-01-01T00:00:00.123Z");
  EXPECT_EQ(row(2).state, "lost");
  EXPECT_EQ(row(2).error, "the studio closed while this session was running");
  EXPECT_EQ(row(2).ended_at, "2026-01-01T00:00:00.123Z");
  EXPECT_EQ(row(3).state, "lost");
  EXPECT_EQ(row(3).error, "it had failed");
  EXPECT_EQ(row(4).state, "ended");
  EXPECT_EQ(row(4).ended_at, "2026-01-02T00:00:00.000Z");
}

TEST(EngineStartVault, RecordedVaultThatCannotBeUsedRaisesACriticalAlert) {
  test::TempDir dir;
  auto db = db_open(dir.file("tollivane.db"));
  ASSERT_TRUE(db);
  auto alerts = [&] {
    auto c = (*db)->lock();
    auto st = c->query("SELECT severity, body FROM alerts WHERE key='vault_unreachable'");
    std::vector<std::string> rows;
    while (st && st->step().value_or(false)) rows.push_back(st->text(0) + " " + st->text(1));
    return rows;
  };
  // A usable vault raises nothing.
  vault_use(platform::vault_open_file(dir.path()));
  vault_problem_alert(**db, 1767225600000);
  EXPECT_TRUE(alerts().empty());

  test::write_file(dir.file("vault-backend"), "secret-service\n");
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::optional<std::string> old_bus = bus ? std::optional<std::string>(bus) : std::nullopt;
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  vault_use(platform::vault_open_default(dir.path()));
  if (old_bus) setenv("DBUS_SESSION_BUS_ADDRESS", old_bus->c_str(), 1);
  vault_problem_alert(**db, 1767225600000);
  auto rows = alerts();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("critical ")) << rows[0];
  EXPECT_NE(rows[0].find("keyring"), std::string::npos) << rows[0];
  vault_use(nullptr);
}

TEST(EngineStartToken, TwoFreshUuids) {
  std::string a = engine_token_new();
  std::string b = engine_token_new();
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  ASSERT_EQ(a.size(), 72u);
  EXPECT_TRUE(std::regex_match(a.substr(0, 36), uuid));
  EXPECT_TRUE(std::regex_match(a.substr(36), uuid));
  EXPECT_NE(a, b);
}

TEST(EngineStartLock, OneHolderAtATime) {
  test::TempDir dir;
  auto first = platform::lock_file_open(dir.file("engine.lock"));
  auto second = platform::lock_file_open(dir.file("engine.lock"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->try_lock().value_or(false), true);
  EXPECT_EQ(second->try_lock().value_or(true), false);
  *first = platform::LockFile();  // closing releases
  EXPECT_EQ(second->try_lock().value_or(false), true);
}

TEST(EngineStartState, RunChangeFeedsBothChannelsWithoutConnections) {
  auto channels = change_channels_new();
  auto notify = run_changed_notifier(channels.senders, nullptr);
  notify(0);
  notify(-3);
  notify(42);
  std::vector<int64_t> runs;
  while (auto m = channels.receivers.runs.try_recv()) runs.push_back(m->run);
  EXPECT_EQ(runs, (std::vector<int64_t>{0, 0, 42}));
  int wakes = 0;
  while (channels.receivers.wake.try_recv()) ++wakes;
  EXPECT_EQ(wakes, 3);
}

TEST(EngineStartState, LiveRunIdsAscending) {
  auto registries = run_registries_new(nullptr, LaunchSettings{}, nullptr);
  EXPECT_TRUE(live_run_ids(*registries).empty());
  for (int64_t id : {9, 2, 5}) live_claude_add(*registries, id, std::make_shared<ClaudeLive>());
  EXPECT_EQ(live_run_ids(*registries), (std::vector<int64_t>{2, 5, 9}));
}

}  // namespace
}  // namespace tv

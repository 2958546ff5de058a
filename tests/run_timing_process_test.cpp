// The run core of a real engine process under real timing, with fake-claude as the agent:
// prompts sent back to back reach the program in their order, prompts without ids stay
// apart, a program that stops reading holds up neither a stop nor the engine's own stop,
// a stop pressed as a turn ends leaves the session alive, the owner's stop at once, retry
// stop and close reach the program over the link, and an engine killed in the middle of a
// turn leaves runs and prompts that the next start closes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>

#include "engine/host/request.h"
#include "engine/link/engine_file.h"
#include "engine/base/clock.h"
#include "engine/run/live.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/engine_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/studio_link.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A turn for every prompt: the program reports its session, echoes the prompt (which
// confirms it) and ends the turn.
constexpr std::string_view kTurnScript =
    "always \"type\":\"user\"\n"
    R"(print {"type":"system","subtype":"init","session_id":"s1","model":"claude-opus-4-1","permissionMode":"default","claude_code_version":"2.1.0","apiKeySource":"none","uuid":"i-{{n}}"})"
    "\n"
    R"(print {"type":"user","uuid":"{{uuid}}","isReplay":true,"message":{"role":"user","content":"x"}})"
    "\n"
    R"(print {"type":"result","subtype":"success","is_error":false,"result":"ok","session_id":"s1","uuid":"r-{{n}}"})"
    "\n";

// A failed turn for every prompt, on a passing trouble (so the run waits for a retry); the
// program reports the model and permission mode given.
std::string failing_turn_script(std::string_view model, std::string_view mode) {
  return std::string("always \"type\":\"user\"\n") +
         R"(print {"type":"system","subtype":"init","session_id":"s1","model":")" + std::string(model) +
         R"(","permissionMode":")" + std::string(mode) +
         R"(","claude_code_version":"2.1.0","apiKeySource":"none","uuid":"i-{{n}}"})" "\n"
         R"(print {"type":"user","uuid":"{{uuid}}","isReplay":true,"message":{"role":"user","content":"x"}})" "\n"
         R"(print {"type":"result","subtype":"error_during_execution","is_error":true,"result":"API Error: 529 overloaded_error","session_id":"s1","uuid":"r-{{n}}"})" "\n";
}

// An engine on a fresh data folder whose Claude Code is fake-claude with a script.
struct Bench {
  test::TempDir dir;
  std::string data = dir.file("data");
  std::string project = dir.file("project");
  std::string log = dir.file("log");
  std::optional<test::ScopedEnv> log_env;
  std::optional<test::ScopedEnv> script_env;
  std::unique_ptr<test::EngineProcess> engine;
  std::optional<EngineInfo> info;

  explicit Bench(std::string_view script) {
    fs::create_directories(project);
    fs::create_directories(dir.file("bin"));
    fs::create_symlink(TV_FAKE_CLAUDE, dir.file("bin/claude"));
    test::write_file(dir.file("script"), std::string(script));
    fs::create_directories(data);
    {
      auto db = db_open(data + "/tollivane.db");
      EXPECT_TRUE(db);
      if (db) {
        EXPECT_TRUE(settings_set(**db, "cli.claude.path", dir.file("bin/claude")));
      }
    }
    log_env.emplace("FAKE_CLAUDE_LOG", log);
    script_env.emplace("FAKE_CLAUDE_SCRIPT", dir.file("script"));
    start();
  }
  void start() {
    engine = test::EngineProcess::start(data);
    EXPECT_TRUE(engine);
    info = engine->wait_ready();
    EXPECT_TRUE(info);
  }
  int64_t run(test::StudioLink& studio) {
    Json started = studio.ask("start", {{"folder", project}, {"name", "Timing"}});
    EXPECT_TRUE(started.contains("ok") && started["ok"].is_number_integer()) << started.dump();
    return started.value("ok", int64_t{0});
  }
  // The uuids of the prompts the program read, in the order read.
  std::vector<std::string> read_uuids() {
    std::vector<std::string> out;
    std::istringstream in(test::file_text(log + "/stdin.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto j = json_parse(line);
      if (j && j->is_object() && j->value("type", "") == "user") out.push_back(j->value("uuid", ""));
    }
    return out;
  }
  std::shared_ptr<Db> db() {
    auto opened = db_open(data + "/tollivane.db");
    EXPECT_TRUE(opened);
    return opened ? *opened : nullptr;
  }
};

TEST(RunTiming, PromptsSentBackToBackArriveInOrderAndPromptsWithoutIdsStayApart) {
  Bench b(kTurnScript);
  test::StudioLink studio(*b.info);
  const int64_t run = b.run(studio);
  std::vector<int64_t> ids;
  for (int i = 0; i < 200; ++i)
    ids.push_back(studio.send("prompt", {{"run", run}, {"prompt_id", "p-" + std::to_string(i)}, {"text", "n"}}));
  for (int64_t id : ids) {
    Json a = studio.answer(id);
    EXPECT_TRUE(a.contains("ok")) << a.dump();
  }
  ASSERT_TRUE(test::wait_until([&] { return b.read_uuids().size() >= 200; }, 30s));
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) expected.push_back("p-" + std::to_string(i));
  EXPECT_EQ(b.read_uuids(), expected);

  // Two prompts without ids both arrive, each under an id of its own.
  Json first = studio.ask("prompt", {{"run", run}, {"text", "first"}});
  Json second = studio.ask("submit", {{"run", run}, {"text", "second"}});
  EXPECT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_TRUE(second.contains("ok")) << second.dump();
  ASSERT_TRUE(test::wait_until([&] { return b.read_uuids().size() >= 202; }, 30s));
  auto all = b.read_uuids();
  std::set<std::string> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), all.size());
  EXPECT_NE(all[200], "");
  EXPECT_NE(all[201], "");

  // The same id with another text is refused and sends nothing.
  Json reused = studio.ask("prompt", {{"run", run}, {"prompt_id", "p-3"}, {"text", "other words"}});
  EXPECT_EQ(reused["refused"].value("code", ""), "bad_request") << reused.dump();
  Json repeated = studio.ask("prompt", {{"run", run}, {"prompt_id", "p-3"}, {"text", "n"}});
  EXPECT_TRUE(repeated.contains("ok")) << repeated.dump();
  EXPECT_EQ(studio.ask("view", {{"run", run}}).contains("ok"), true);
  EXPECT_EQ(b.read_uuids().size(), 202u);
  EXPECT_EQ(b.engine->stop(), 0);
}

TEST(RunTiming, AnAgentThatNeverReadsHoldsUpNeitherAStopNorTheEnginesStop) {
  // The program stops reading its input after the first line.
  Bench b("on *\nsleep 600000\n");
  test::StudioLink studio(*b.info);
  const int64_t run = b.run(studio);
  EXPECT_TRUE(studio.ask("prompt", {{"run", run}, {"prompt_id", "small"}, {"text", "hello"}}).contains("ok"));
  const std::string big(1 << 20, 'x');
  Json sent = studio.ask("prompt", {{"run", run}, {"prompt_id", "big"}, {"text", big}});
  EXPECT_TRUE(sent.contains("ok")) << sent.dump();

  auto asked = std::chrono::steady_clock::now();
  Json stopped = studio.ask("stop_turn", {{"run", run}});
  EXPECT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);

  auto term = std::chrono::steady_clock::now();
  ::kill(b.engine->pid(), SIGTERM);
  auto code = b.engine->wait_exit(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - term, 5s);
  EXPECT_FALSE(fs::exists(b.data + "/engine.json"));

  // Stored as stopped by the engine: no failure, no retry.
  auto db = b.db();
  ASSERT_TRUE(db);
  auto c = db->lock();
  auto st = c->query("SELECT state, error FROM runs WHERE id=?1", run);
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->text(0), "stopped");
  EXPECT_EQ(st->text(1), kStoppedByEngine);
  st = c->query("SELECT count(*) FROM run_events WHERE run_id=?1 AND kind LIKE 'retry%'", run);
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->int64(0), 0);
}

TEST(RunTiming, AStopPressedAsTheTurnEndsLeavesTheSessionAlive) {
  Bench b(kTurnScript);
  test::StudioLink studio(*b.info);
  const int64_t run = b.run(studio);
  // The stop follows the prompt on the wire: it meets the turn as it ends, or after.
  const int64_t p = studio.send("prompt", {{"run", run}, {"prompt_id", "a"}, {"text", "one"}});
  const int64_t s = studio.send("stop_turn", {{"run", run}});
  EXPECT_TRUE(studio.answer(p).contains("ok"));
  EXPECT_TRUE(studio.answer(s).contains("ok"));
  ASSERT_TRUE(test::wait_until([&] { return b.read_uuids().size() >= 1; }));

  // Past the stop's grace the session still runs and takes the next prompt.
  const auto grace_over = std::chrono::steady_clock::now() + 6s;
  bool alive = true;
  test::wait_until(
      [&] {
        Json view = studio.ask("view", {{"run", run}});
        alive = view["ok"].value("alive", false);
        return !alive || std::chrono::steady_clock::now() >= grace_over;
      },
      10s);
  EXPECT_TRUE(alive);
  EXPECT_TRUE(studio.ask("prompt", {{"run", run}, {"prompt_id", "b"}, {"text", "two"}}).contains("ok"));
  EXPECT_TRUE(test::wait_until([&] { return b.read_uuids().size() >= 2; }));
  // A stop of an idle run changes nothing either.
  ASSERT_TRUE(test::wait_until([&] {
    return studio.ask("view", {{"run", run}})["ok"]["run"].value("state", "") == "ready";
  }));
  EXPECT_TRUE(studio.ask("stop_turn", {{"run", run}}).contains("ok"));
  EXPECT_EQ(studio.ask("view", {{"run", run}})["ok"].value("alive", false), true);
  EXPECT_EQ(b.engine->stop(), 0);
}

TEST(RunTiming, AnEngineKilledMidTurnLeavesRunsAndPromptsTheNextStartCloses) {
  // The turn starts and never ends.
  Bench b(
      "always \"type\":\"user\"\n"
      R"(print {"type":"system","subtype":"init","session_id":"s1","model":"claude-opus-4-1","permissionMode":"default","claude_code_version":"2.1.0","apiKeySource":"none","uuid":"i-{{n}}"})"
      "\n");
  int64_t run = 0;
  {
    test::StudioLink studio(*b.info);
    run = b.run(studio);
    EXPECT_TRUE(studio.ask("prompt", {{"run", run}, {"prompt_id", "mid"}, {"text", "work"}}).contains("ok"));
    ASSERT_TRUE(test::wait_until([&] {
      return studio.ask("view", {{"run", run}})["ok"]["run"].value("state", "") == "working";
    }));
  }
  b.engine->kill_hard();
  b.start();
  EXPECT_EQ(b.engine->stop(), 0);

  auto db = b.db();
  ASSERT_TRUE(db);
  auto c = db->lock();
  auto st = c->query("SELECT state, error, ended_at IS NOT NULL FROM runs WHERE id=?1", run);
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->text(0), "lost");
  EXPECT_NE(st->text(1), "");
  EXPECT_EQ(st->int64(2), 1);
  st = c->query("SELECT stage, note FROM prompts WHERE id='mid'");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->text(0), "failed");
  EXPECT_EQ(st->text(1), "the studio closed while this session was running");
  st = c->query("PRAGMA integrity_check");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->text(0), "ok");
}

// Over the studio's link: a program that ignores its stop and its input is ended at once by
// `stop_now`; a waiting retry is dropped by `retry_stop`; `close` lets an idle program read
// to the end of its input and end by itself.
TEST(RunTiming, StopNowRetryStopAndCloseOverTheLink) {
  Bench b("on stuck\nignore-term\nsleep 600000\n" + failing_turn_script("claude-opus-4-1", "default"));
  test::StudioLink studio(*b.info);
  auto kinds = [&](int64_t run) {
    std::vector<std::string> out;
    auto db = b.db();
    auto c = db->lock();
    auto st = c->query("SELECT kind FROM run_events WHERE run_id=?1 ORDER BY id", run);
    while (st && st->step().value_or(false)) out.push_back(st->text(0));
    return out;
  };
  auto has = [&](int64_t run, std::string_view kind) {
    auto k = kinds(run);
    return std::find(k.begin(), k.end(), kind) != k.end();
  };
  auto run_state = [&](int64_t run) {
    auto db = b.db();
    auto c = db->lock();
    auto st = c->query("SELECT state FROM runs WHERE id=?1 AND ended_at IS NOT NULL", run);
    return st && st->step().value_or(false) ? st->text(0) : std::string();
  };

  // A failed turn waits for its retry; the owner drops it.
  const int64_t first = b.run(studio);
  EXPECT_TRUE(studio.ask("prompt", {{"run", first}, {"prompt_id", "p1"}, {"text", "work"}}).contains("ok"));
  ASSERT_TRUE(test::wait_until([&] { return has(first, "retry_wait"); })) << ::testing::PrintToString(kinds(first));
  EXPECT_EQ(studio.ask("retry_stop", {{"run", first}}).value("ok", Json("missing")), Json(nullptr));
  EXPECT_TRUE(has(first, "retry_stopped"));
  // Closed while idle: the program reads to the end of its input and ends.
  EXPECT_EQ(studio.ask("close", {{"run", first}}).value("ok", Json("missing")), Json(nullptr));
  ASSERT_TRUE(test::wait_until([&] { return !run_state(first).empty(); }));
  EXPECT_EQ(run_state(first), "ended");

  // A program stuck in its turn, deaf to SIGTERM and to its input, ends at once by force.
  const int64_t second = b.run(studio);
  EXPECT_TRUE(studio.ask("prompt", {{"run", second}, {"prompt_id", "p2"}, {"text", "stuck"}}).contains("ok"));
  ASSERT_TRUE(test::wait_until([&] { return test::file_text(b.log + "/stdin.jsonl").find("stuck") != std::string::npos; }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(studio.ask("stop_now", {{"run", second}}).value("ok", Json("missing")), Json(nullptr));
  ASSERT_TRUE(test::wait_until([&] { return !run_state(second).empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(run_state(second), "stopped");
  EXPECT_TRUE(has(second, "stopped_by_force"));
  EXPECT_FALSE(has(second, "retry_wait"));
}

TEST(RunTiming, ARetryAfterARestartOfTheEngineKeepsTheRunsOptions) {
  // Every turn fails on a passing trouble, so the run waits for a retry.
  Bench b(failing_turn_script("claude-sonnet-4-5", "plan"));
  int64_t run = 0;
  {
    test::StudioLink studio(*b.info);
    Json options = {{"model", "claude-sonnet-4-5"}, {"permission_mode", "plan"}};
    Json started = studio.ask("start", {{"folder", b.project}, {"name", "Retried"}, {"options", options}});
    ASSERT_TRUE(started.contains("ok") && started["ok"].is_number_integer()) << started.dump();
    run = started["ok"].get<int64_t>();
    EXPECT_TRUE(studio.ask("prompt", {{"run", run}, {"prompt_id", "first"}, {"text", "work"}}).contains("ok"));
    ASSERT_TRUE(test::wait_until([&] {
      auto db = b.db();
      auto c = db->lock();
      auto st = c->query("SELECT count(*) FROM run_events WHERE run_id=?1 AND kind='retry_wait'", run);
      return st && st->step().value_or(false) && st->int64(0) > 0;
    }));
  }
  ASSERT_EQ(b.engine->stop(), 0);
  {
    // The session as the session scan would have listed it: its file, written a while ago.
    const std::string file = b.dir.file("claude-home/projects/p/s1.jsonl");
    fs::create_directories(fs::path(file).parent_path());
    test::write_file(file, "{}\n");
    fs::last_write_time(file, fs::file_time_type::clock::now() - 10min);
    auto db = b.db();
    auto c = db->lock();
    ASSERT_TRUE(c->run("INSERT INTO projects(path, path_key, name, created_at) VALUES(?1, ?2, 'p', '')", b.project,
                       project_path_key(b.project)));
    const int64_t project_id = c->last_insert_rowid();
    ASSERT_TRUE(c->run("INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, title_native, "
                       "title_user, entrypoint, file_mtime) VALUES('claude:s1', 'claude', 's1', ?1, ?2, 'claude:s1', "
                       "'title', '', 'cli', ?3)",
                       project_id, file, now_ms() - 600000));
  }

  b.start();
  test::StudioLink studio(*b.info);
  EXPECT_TRUE(studio.ask("retry_now", {{"run", run}}).contains("ok"));
  // The session is started again to continue: with --resume, and with the options it had.
  bool resumed = test::wait_until([&] { return test::file_text(b.log + "/argv.json").find("--resume") != std::string::npos; });
  if (!resumed) {
    auto db = b.db();
    auto c = db->lock();
    auto st = c->query("SELECT run_id, kind, body FROM run_events ORDER BY id");
    while (st && st->step().value_or(false)) ADD_FAILURE() << st->int64(0) << " " << st->text(1) << " " << st->text(2);
    st = c->query("SELECT id, state, native_id, error, ended_at FROM runs");
    while (st && st->step().value_or(false)) ADD_FAILURE() << st->int64(0) << " " << st->text(1) << " " << st->text(2) << " " << st->text(3) << " " << st->text(4);
  }
  ASSERT_TRUE(resumed);
  auto argv = json_parse(test::file_text(b.log + "/argv.json"));
  ASSERT_TRUE(argv && argv->is_array());
  auto after = [&](std::string_view flag) -> std::string {
    for (size_t i = 0; i + 1 < argv->size(); ++i)
      if ((*argv)[i] == flag) return (*argv)[i + 1].get<std::string>();
    return "<none>";
  };
  EXPECT_EQ(after("--resume"), "s1");
  EXPECT_EQ(after("--model"), "claude-sonnet-4-5") << argv->dump();
  EXPECT_EQ(after("--permission-mode"), "plan") << argv->dump();
  EXPECT_EQ(b.engine->stop(), 0);
}

}  // namespace
}  // namespace tv

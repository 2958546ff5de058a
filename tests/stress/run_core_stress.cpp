// Stress of the run core of a real engine: several fake-claude runs take prompts, queue
// offers, stops and crashes at random moments for about a minute (TV_STRESS_SECONDS
// changes that). Then every accepted prompt must have been written once or have ended
// with a reason (or still wait in its queue), no run may be left working, the engine's
// threads and descriptors are back to where they were, and the engine stops within 5 s.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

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

// "crash" ends the program at once, "slow" takes a while, anything else is a quick turn.
constexpr std::string_view kScript =
    "always crash\n"
    "exit 3\n"
    "always slow\n"
    R"(print {"type":"system","subtype":"init","session_id":"s{{n}}","model":"claude-opus-4-1","permissionMode":"default","claude_code_version":"2.1.0","apiKeySource":"none","uuid":"i-{{n}}"})"
    "\n"
    R"(print {"type":"user","uuid":"{{uuid}}","isReplay":true,"message":{"role":"user","content":"x"}})"
    "\n"
    "sleep 300\n"
    R"(print {"type":"result","subtype":"success","is_error":false,"result":"ok","uuid":"r-{{n}}"})"
    "\n"
    "always \"type\":\"user\"\n"
    R"(print {"type":"system","subtype":"init","session_id":"s{{n}}","model":"claude-opus-4-1","permissionMode":"default","claude_code_version":"2.1.0","apiKeySource":"none","uuid":"i-{{n}}"})"
    "\n"
    R"(print {"type":"user","uuid":"{{uuid}}","isReplay":true,"message":{"role":"user","content":"x"}})"
    "\n"
    R"(print {"type":"result","subtype":"success","is_error":false,"result":"ok","uuid":"r-{{n}}"})"
    "\n";

// The names of the process's threads, for the report of one left over.
std::string thread_names(const std::string& proc) {
  std::string out;
  if (DIR* d = ::opendir((proc + "/task").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out += test::file_text(proc + "/task/" + e->d_name + "/comm");
    ::closedir(d);
  }
  return out;
}

size_t entries_of(const std::string& folder) {
  size_t n = 0;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

TEST(RunCoreStress, RandomPromptsQueueOffersStopsAndCrashesLeaveNothingBehind) {
  const char* seconds_text = std::getenv("TV_STRESS_SECONDS");
  const auto length = std::chrono::seconds(seconds_text ? std::max(1, std::atoi(seconds_text)) : 60);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 dice(seed);

  test::TempDir dir;
  const std::string data = dir.file("data"), project = dir.file("project"), log = dir.file("log");
  fs::create_directories(project);
  fs::create_directories(dir.file("bin"));
  fs::create_symlink(TV_FAKE_CLAUDE, dir.file("bin/claude"));
  test::write_file(dir.file("script"), std::string(kScript));
  fs::create_directories(data);
  {
    auto db = db_open(data + "/tollivane.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(settings_set(**db, "cli.claude.path", dir.file("bin/claude")));
    // A crash is left as it is: no retry starts runs of its own behind the test's back.
    ASSERT_TRUE(settings_set(**db, "retry.auto", "off"));
  }
  test::ScopedEnv log_env("FAKE_CLAUDE_LOG", log);
  test::ScopedEnv script_env("FAKE_CLAUDE_SCRIPT", dir.file("script"));
  auto engine = test::EngineProcess::start(data);
  ASSERT_TRUE(engine);
  auto info = engine->wait_ready();
  ASSERT_TRUE(info);
  test::StudioLink studio(*info);
  const std::string proc = "/proc/" + std::to_string(engine->pid());
  auto none_live = [&] {
    Json live = studio.ask("live", Json::object());
    return live["ok"].is_array() && live["ok"].empty();
  };
  // One run started and ended first, so that the process's own spawning thread is there
  // in the count taken before.
  {
    Json started = studio.ask("start", {{"folder", project}, {"name", "Warm"}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    (void)studio.ask("prompt", {{"run", started["ok"]}, {"prompt_id", "warm"}, {"text", "crash"}});
    ASSERT_TRUE(test::wait_until(none_live, 20s));
  }
  const size_t threads_before = entries_of(proc + "/task");
  const size_t fds_before = entries_of(proc + "/fd");

  std::vector<int64_t> runs;
  auto start_run = [&] {
    Json started = studio.ask("start", {{"folder", project}, {"name", "Stress"}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    runs.push_back(started["ok"].get<int64_t>());
  };
  for (int i = 0; i < 4; ++i) start_run();

  std::set<std::string> accepted{"warm"};
  int64_t next_prompt = 0;
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) {
    // A burst of requests on the wire at once, then their answers.
    std::vector<std::pair<int64_t, std::string>> burst;
    const int size = 1 + static_cast<int>(dice() % 12);
    for (int i = 0; i < size; ++i) {
      const int64_t run = runs[dice() % runs.size()];
      const unsigned pick = dice() % 100;
      if (pick < 60) {
        const std::string id = "s-" + std::to_string(next_prompt++);
        const unsigned kind = dice() % 100;
        const std::string text = kind < 4 ? "crash" : kind < 30 ? "slow" : "quick";
        const std::string op = dice() % 2 ? "prompt" : "submit";
        burst.emplace_back(studio.send(op, {{"run", run}, {"prompt_id", id}, {"text", text}}), id);
      } else if (pick < 80) {
        burst.emplace_back(studio.send("stop_turn", {{"run", run}}), "");
      } else if (pick < 90) {
        burst.emplace_back(studio.send("queue_resume", {{"run", run}}), "");
      } else {
        burst.emplace_back(studio.send("view", {{"run", run}}), "");
      }
    }
    for (const auto& [request, prompt] : burst) {
      Json a = studio.answer(request);
      ASSERT_FALSE(a.is_null()) << "the link ended";
      if (!prompt.empty() && a.contains("ok")) accepted.insert(prompt);
    }
    // Runs that crashed are replaced, so that about four stay live.
    std::erase_if(runs, [&](int64_t run) { return !studio.ask("view", {{"run", run}})["ok"].value("alive", false); });
    while (runs.size() < 4) start_run();
  }

  // Every run ends by a crash; then nothing of them is left in the engine.
  for (int64_t run : runs) (void)studio.ask("prompt", {{"run", run}, {"prompt_id", "end-" + std::to_string(run)}, {"text", "crash"}});
  EXPECT_TRUE(test::wait_until(none_live, 20s));
  EXPECT_TRUE(test::wait_until([&] {
    return entries_of(proc + "/task") <= threads_before && entries_of(proc + "/fd") <= fds_before;
  }, 10s)) << "threads " << entries_of(proc + "/task") << " (before " << threads_before << "), descriptors "
           << entries_of(proc + "/fd") << " (before " << fds_before << "); threads now:\n"
           << thread_names(proc);

  const auto term = std::chrono::steady_clock::now();
  ::kill(engine->pid(), SIGTERM);
  auto code = engine->wait_exit(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - term, 5s);

  // What the programs read, prompt by prompt.
  std::map<std::string, int> read;
  {
    std::istringstream in(test::file_text(log + "/stdin.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto j = json_parse(line);
      if (j && j->is_object() && j->value("type", "") == "user") ++read[j->value("uuid", "")];
    }
  }
  auto db = db_open(data + "/tollivane.db");
  ASSERT_TRUE(db);
  auto c = (*db)->lock();
  auto st = c->query("SELECT count(*) FROM runs WHERE state IN ('working', 'starting') OR ended_at IS NULL");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->int64(0), 0) << "runs left open or working";
  std::set<std::string> queued;
  st = c->query("SELECT id FROM queue");
  ASSERT_TRUE(st);
  while (*st->step()) queued.insert(st->text(0));
  size_t written = 0;
  for (const std::string& id : accepted) {
    const int times = read.contains(id) ? read[id] : 0;
    EXPECT_LE(times, 1) << id << " was written more than once";
    if (times == 1) {
      ++written;
      continue;
    }
    if (queued.contains(id)) continue;
    auto p = c->query("SELECT stage, note FROM prompts WHERE id=?1", id);
    ASSERT_TRUE(p);
    ASSERT_TRUE(*p->step()) << id << " was accepted but is nowhere";
    const std::string stage = p->text(0);
    // A prompt the program did not read was never taken: it ended with a reason.
    EXPECT_TRUE((stage == "failed" || stage == "not_delivered") && !p->text(1).empty())
        << id << " stage " << stage << " note " << p->text(1);
  }
  EXPECT_GT(written, 0u);
  st = c->query("PRAGMA integrity_check");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->text(0), "ok");
}

}  // namespace
}  // namespace tv

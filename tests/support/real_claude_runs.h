// The real Claude Code (the pinned npm release) started by the run start and answered by
// the loopback model service, with a trap for any other host it tries to reach: a data
// folder with its database, a project, a home and a Claude Code folder of the test's own.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/agents/claude/start.h"
#include "engine/core/context.h"
#include "engine/run/live.h"
#include "engine/run/prompt.h"
#include "engine/run/registries.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "tests/support/agent_programs.h"
#include "tests/support/foreign_server.h"
#include "tests/support/live_runs.h"
#include "tests/support/model_service.h"
#include "tests/support/temp_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv::test {

// A folder of this test (named `name` and the process id) that the gate does not count as
// inside: beside the test program, or under /var/tmp when the build lives under /tmp, which
// counts as the temporary folder.
inline std::filesystem::path outside_of_temp(const std::string& name) {
  std::filesystem::path base = std::filesystem::path(program_path()).parent_path();
  if (base.string().starts_with("/tmp/")) base = "/var/tmp";
  return base / (name + "-" + std::to_string(::getpid()));
}

// The run's visible events while it waits for the person; none while it does not.
inline std::optional<std::vector<RunEvent>> events_while_waiting(Db& db, int64_t run) {
  auto r = run_get(db, run);
  if (!r || !*r || (*r)->state != "waiting_input") return std::nullopt;
  auto events = run_events_page_visible(db, run, 0);
  if (!events) return std::nullopt;
  return std::move(*events);
}

// Removes its folder when the test ends, however it ends.
struct FolderCleanup {
  std::filesystem::path p;
  ~FolderCleanup() {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
};

class RealClaudeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_REQUIRE_REAL_CLAUDE();
    for (const char* d : {"data", "project", "home", "config", "tmp"}) std::filesystem::create_directories(dir.file(d));
    const Json settings = claude_loopback_settings(service.base_url());
    write_file(dir.file("config/settings.json"), settings.dump());
    ctx.data = dir.file("data");
    ctx.db = dir.db();
    LaunchSettings launch;
    launch.data = ctx.data;
    launch.programs[0] = real_claude_program();
    launch.programs[3] = dir.file("config");  // the default Claude Code folder
    launch.durations[0] = std::chrono::seconds(0);
    ctx.runs = run_registries_new(ctx.db, launch, [](int64_t) {});
    run_prompt_sender_install(ctx);
  }
  void TearDown() override {
    if (ctx.runs)
      for (int64_t id : live_run_ids(*ctx.runs))
        if (auto live = live_claude_get(*ctx.runs, id); live) (void)(*live)->job.terminate();
    EXPECT_EQ(trap.accepted(), 0) << "the program tried to reach another host";
  }

  Options options() {
    const std::string to_trap = "http://127.0.0.1:" + std::to_string(trap.port());
    Options o;
    o.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", dir.file("home")}, {"TMPDIR", dir.file("tmp")},
             {"SHELL", "/bin/bash"}, {"LANG", "C.UTF-8"}, {"HTTPS_PROXY", to_trap}, {"HTTP_PROXY", to_trap},
             {"https_proxy", to_trap}, {"http_proxy", to_trap}, {"NO_PROXY", "127.0.0.1"},
             {"no_proxy", "127.0.0.1"}};
    return o;
  }
  std::vector<std::string> kinds(int64_t run) {
    std::vector<std::string> out;
    auto events = run_events_page_visible(*ctx.db, run, 0);
    if (events)
      for (const RunEvent& e : *events) out.push_back(e.kind);
    return out;
  }
  // The requests and the gate's answers, for a failure's message.
  std::string ask_bodies(int64_t run) {
    std::string out;
    auto events = run_events_page_visible(*ctx.db, run, 0);
    if (events)
      for (const RunEvent& e : *events)
        if (e.kind == "ask" || e.kind == "auto_answer") out += e.kind + ": " + e.body.substr(0, 1500) + "\n";
    return out;
  }
  // Waits (up to a minute) until the run holds `n` turn ends and is ready again.
  bool turns_ended(int64_t run, size_t n) {
    return wait_until(
        [&] {
          auto k = kinds(run);
          auto r = run_get(*ctx.db, run);
          return static_cast<size_t>(std::count(k.begin(), k.end(), "turn_end")) >= n && r && *r &&
                 (*r)->state == "ready";
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
  }

  TempDb dir{"data"};
  ModelService service;
  ForeignServer trap{""};
  EngineContext ctx;
};

}  // namespace tv::test

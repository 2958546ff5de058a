// A test fixture for Codex runs driven against fake-codex (the scripted line program built
// as a stand-in for `codex`): a temporary data folder with its database, run registries
// whose Codex program is the stand-in, the stand-in's records folder and script, and
// helpers that read the run's events, prompt stages and the recorded command line.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/agents/codex/live.h"
#include "engine/agents/codex/start.h"
#include "engine/agents/codex/stop.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/live.h"
#include "engine/run/prompt.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/run_context.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tv::test {

using namespace std::chrono_literals;

inline std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// The run's events of the kinds (separated by spaces) as (kind, body), in order.
inline std::vector<std::pair<std::string, std::string>> run_events_of(Db& db, int64_t id, const std::string& kinds) {
  auto c = db.lock();
  auto st = c->query("SELECT kind, body FROM run_events WHERE run_id=?1 AND instr(?2, ' ' || kind || ' ') > 0 ORDER BY id",
                     id, " " + kinds + " ");
  std::vector<std::pair<std::string, std::string>> out;
  while (st && st->step().value_or(false)) out.emplace_back(st->text(0), st->text(1));
  return out;
}

/// The run's handle is live, between turns, and its row says ready.
template <class Live>
bool live_run_idle(Db& db, const std::shared_ptr<Live>& live, int64_t id) {
  auto row = run_get(db, id);
  return live && !live->turn.load() && row && *row && (*row)->state == "ready";
}

class FakeCodexRuns : public ::testing::Test {
 protected:
  /// The data folder, database, registries and settings of the runs; `way` is the value
  /// of `cli.codex.way`.
  void runs_set_up(const std::string& way) {
    std::filesystem::create_directories(home);
    auto failed = runs_context_open(ctx, data, project, 1, TV_FAKE_CODEX);
    ASSERT_FALSE(failed) << *failed;
    ASSERT_TRUE(settings_set(*ctx.db, "cli.codex.way", way));
  }
  void TearDown() override {
    for (int64_t id : codex_run_ids_of(*ctx.runs)) codex_run_end(*ctx.runs, id);
  }

  void script(const std::string& text) {
    std::ofstream out(script_file, std::ios::trunc);
    out << text;
  }
  /// Starts a Codex run in the project; 0 (and a failure recorded) when refused.
  int64_t start(Options options = {}) {
    auto id = codex_run_start(ctx, project, "Codex session", std::nullopt, options);
    EXPECT_TRUE(id) << (id ? "" : run_error_text(id.error()));
    return id.value_or(0);
  }
  std::shared_ptr<CodexLive> live(int64_t id) { return live_codex_get(*ctx.runs, id); }
  /// The run is live, between turns, and its row says ready.
  bool idle(int64_t id) { return live_run_idle(*ctx.db, live(id), id); }
  /// The run's events of the kinds (separated by spaces) as (kind, body), in order.
  std::vector<std::pair<std::string, std::string>> events(int64_t id, const std::string& kinds) {
    return run_events_of(*ctx.db, id, kinds);
  }
  /// "stage|note" of the prompt; "none" when it is not stored.
  std::string stage(const std::string& prompt_id) { return prompt_stage_of(*ctx.db, prompt_id); }
  /// The arguments the stand-in was last started with.
  std::vector<std::string> argv() {
    auto j = Json::parse(file_text(log + "/argv.json"));
    return j.get<std::vector<std::string>>();
  }

  TempDir dir;
  std::string data = dir.file("data"), project = dir.file("project"), home = dir.file("codex"),
              log = dir.file("log"), script_file = dir.file("script.txt");
  EngineContext ctx;
  ScopedEnv home_env{"CODEX_HOME", home};
  ScopedEnv log_env{"FAKE_CODEX_LOG", log};
  ScopedEnv script_env{"FAKE_CODEX_SCRIPT", script_file};
};

}  // namespace tv::test

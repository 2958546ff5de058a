// A test fixture for Grok runs driven against a stand-in program: a temporary data folder
// with its database, run registries whose Grok program is the stand-in, and helpers that
// read the run's events and prompt stages and wait for a turn to end.
#pragma once

#include "engine/agents/grok/live.h"
#include "engine/agents/grok/start.h"
#include "engine/agents/grok/state.h"
#include "engine/run/change.h"
#include "tests/support/fake_codex.h"
#include "tests/support/run_context.h"
#include "tests/support/wait.h"

namespace tv::test {

class GrokRuns : public ::testing::Test {
 protected:
  /// The data folder, database and registries of the runs, with `program` as Grok.
  void runs_set_up(const std::string& program) {
    auto failed = runs_context_open(ctx, data, project, 2, program);
    ASSERT_FALSE(failed) << *failed;
    run_change_install(ctx);
    // A handoff starts its successor through the starter of the program's name.
    old_starter = run_starter_set("grok", grok_run_start);
  }
  void TearDown() override {
    if (ctx.runs)
      for (const auto& run : live_runs_all(*ctx.runs))
        if (run->program_name() == "grok") run->end(*ctx.runs);
    if (old_starter) run_starter_set("grok", old_starter);
  }
  /// Starts a Grok run in the project; 0 (and a failure recorded) when refused.
  int64_t start(Options options = {}) {
    auto id = grok_run_start(ctx, project, "Grok session", std::nullopt, options);
    EXPECT_TRUE(id) << (id ? "" : run_error_text(id.error()));
    return id.value_or(0);
  }
  std::shared_ptr<GrokLive> live(int64_t id) { return live_grok_get(*ctx.runs, id); }
  /// The run is live, between turns, and its row says ready.
  bool idle(int64_t id) { return live_run_idle(*ctx.db, live(id), id); }
  /// The run's events of the kinds (separated by spaces) as (kind, body), in order.
  std::vector<std::pair<std::string, std::string>> events(int64_t id, const std::string& kinds) {
    return run_events_of(*ctx.db, id, kinds);
  }
  /// Every event a Grok turn writes, one per line, for failure messages.
  std::string all_events(int64_t id) {
    std::string all;
    for (const auto& e : events(id, "prompt said thinking tool_result turn_end grok grok_exit ask ask_about "
                                    "auto_answer cli_warned broken handoff_asked handoff_to handoff_from handoff_failed"))
      all += e.first + " " + e.second + "\n";
    return all;
  }
  /// "stage|note" of the prompt; "none" when it is not stored.
  std::string stage(const std::string& prompt_id) { return prompt_stage_of(*ctx.db, prompt_id); }
  /// The run is idle again with `ends` turn ends written.
  bool turn_over(int64_t id, size_t ends) {
    return wait_until([&] { return idle(id) && events(id, "turn_end").size() == ends; }, 20s);
  }

  TempDir dir;
  std::string data = dir.file("data"), project = dir.file("project"), log = dir.file("log"),
              script_file = dir.file("script.txt");
  EngineContext ctx;
  RunStarter old_starter;
};

}  // namespace tv::test

// A test fixture whose run starts are real Claude Code stream starts of the fake program:
// a data folder with its database, a project folder, live-run registries and the prompt
// sender, the records of fake-claude in "log" and its script in "script.txt".
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/agents/claude/live.h"
#include "engine/agents/claude/start.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/live.h"
#include "engine/run/prompt.h"
#include "engine/run/start.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "tests/support/run_context.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tv::test {

class FakeClaudeRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir.file("data");
    project = dir.file("project");
    auto failed = runs_context_open(ctx, data, project, 0, TV_FAKE_CLAUDE);
    ASSERT_FALSE(failed) << *failed;
    old_starter = run_starter_set("claude", claude_run_start);
    // A script that answers nothing until a test writes its own.
    write_file(dir.file("script.txt"), "");
  }
  void TearDown() override {
    for (int64_t id : live_run_ids(*ctx.runs))
      if (auto live = live_claude_get(*ctx.runs, id); live) (void)(*live)->job.terminate();
    run_starter_set("claude", old_starter);
  }
  /// The body of the run's first event of the kind.
  std::optional<Json> event_body(int64_t id, std::string_view kind) {
    auto page = run_events_page_visible(*ctx.db, id, 0);
    if (page)
      for (const auto& e : *page)
        if (e.kind == kind) return Json::parse(e.body);
    return std::nullopt;
  }
  TempDir dir;
  std::string data, project;
  EngineContext ctx;
  RunStarter old_starter;
  ScopedEnv log_env{"FAKE_CLAUDE_LOG", dir.file("log")};
  ScopedEnv script_env{"FAKE_CLAUDE_SCRIPT", dir.file("script.txt")};
};

}  // namespace tv::test

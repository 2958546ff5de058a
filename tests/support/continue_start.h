// Continues of stored sessions with planted starters: a data folder with its database, a
// project, a Claude Code folder of the test's own, and a starter in each slot that records
// what it is given and answers 100 and the slot's place.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/refusal_text.h"
#include "engine/core/context.h"
#include "engine/run/continue_start.h"
#include "engine/run/registries.h"
#include "engine/run/start.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/project_keys.h"
#include "tests/support/live_runs.h"
#include "tests/support/temp_dir.h"

namespace tv::test {

/// What a planted starter was called with.
struct ContinueStartCall {
  std::string kind;
  std::string folder;
  std::string name;
  std::optional<std::string> resume;
  Options options;
};

// Sets a file's last-write time to `ago` before now.
inline void written_ago(const std::string& path, std::chrono::seconds ago) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - ago);
}

/// Continues through run_start_cmd with a recording starter planted in each slot.
class ContinueStart : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir.file("data");
    project = dir.file("project");
    claude_home = dir.file("claude-home");
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(claude_home + "/sessions");
    auto opened = db_open(data + "/tollivane.db");
    ASSERT_TRUE(opened) << opened.error().display();
    ctx.data = data;
    ctx.db = *opened;
    LaunchSettings launch;
    launch.data = data;
    launch.programs[0] = std::string(TV_FAKE_CLAUDE);
    launch.programs[3] = claude_home;  // never the person's own Claude Code folder
    launch.durations[0] = std::chrono::seconds(0);
    ctx.runs = run_registries_new(ctx.db, launch, nullptr);
    for (size_t i = 0; i < std::size(kKinds); ++i) {
      const std::string kind = kKinds[i];
      old[i] = run_starter_set(
          kind, [this, kind, i](EngineContext&, const std::string& folder, const std::string& name,
                                const std::optional<std::string>& resume,
                                const Options& options) -> std::expected<int64_t, RunError> {
            std::lock_guard g(calls_lock);
            calls.push_back({kind, folder, name, resume, options});
            return 100 + static_cast<int64_t>(i);
          });
    }
    auto c = ctx.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO projects(path, path_key, name, created_at) VALUES(?1, ?2, 'p', '')", project,
                       project_path_key(project)));
    project_id = c->last_insert_rowid();
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kKinds); ++i) run_starter_set(kKinds[i], old[i]);
    for (int64_t id : live_run_ids(*ctx.runs))
      if (auto live = live_claude_get(*ctx.runs, id); live) (void)(*live)->job.terminate();
  }

  // A session row; its file is written (five minutes old) unless `file` is empty.
  std::string add_session(const std::string& provider, const std::string& native, const std::string& file,
                          const std::string& entrypoint = "cli", const std::string& title_user = "",
                          int64_t project = 0) {
    const std::string key = provider + ":" + native;
    if (!file.empty()) {
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      write_file(file, "{}\n");
      written_ago(file, std::chrono::seconds(300));
    }
    auto c = ctx.db->lock();
    auto r = c->run(
        "INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, title_native, title_user, "
        "entrypoint, file_mtime) VALUES(?1, ?2, ?3, ?4, ?5, ?6, 'Native title', ?7, ?8, ?9)",
        key, provider, native, project ? project : project_id, file.empty() ? dir.file(native) : file, key,
        title_user, entrypoint, now_ms() - 300000);
    EXPECT_TRUE(r) << r.error().display();
    return key;
  }
  // A run of the studio on the session that ended just now: the session is the studio's.
  void studio_run_ended(const std::string& provider, const std::string& native) {
    auto id = run_insert(*ctx.db, provider, native, "earlier", project, "stream", "p");
    ASSERT_TRUE(id);
    ASSERT_TRUE(run_set_ended(*ctx.db, *id, "ended", 0, ""));
  }
  // A running Claude Code process (this test program) that has the session open.
  void holder_card(const std::string& home, const std::string& native, const std::string& entrypoint = "cli") {
    Json card = {{"pid", static_cast<int64_t>(::getpid())}, {"sessionId", native}, {"entrypoint", entrypoint}};
    std::filesystem::create_directories(home + "/sessions");
    write_file(home + "/sessions/" + std::to_string(::getpid()) + ".json", card.dump());
  }
  std::expected<int64_t, RunError> go(const std::string& key, bool take_over = false, Options o = {}) {
    return run_start_cmd(ctx, key, take_over, o);
  }
  static std::string text(const std::expected<int64_t, RunError>& r) {
    return r ? "run " + std::to_string(*r) : run_error_text(r.error());
  }

  static constexpr const char* kKinds[] = {"claude", "claude_window", "codex", "grok"};
  TempDir dir;
  std::string data, project, claude_home;
  int64_t project_id = 0;
  EngineContext ctx;
  RunStarter old[4];
  std::mutex calls_lock;
  std::vector<ContinueStartCall> calls;
};

}  // namespace tv::test

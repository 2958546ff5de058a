// Stopping the engine and ending the sessions nobody watches (see stop.h). Each
// table's lock is held only while its entries are copied: closing inputs, ending runs and
// terminating programs happen afterwards, so the run threads, which take the same locks
// when a run ends, are never held up here.
#include "engine/host/stop.h"

#include <cstdio>
#include <thread>

#include "engine/agents/codex/stop.h"
#include "engine/base/clock.h"
#include "engine/run/registries.h"
#include "engine/link/engine_file.h"
#include "engine/run/live.h"
#include "engine/store/db.h"

namespace tv {

Result<int> queue_editing_clear(Db& db) {
  auto conn = db.lock();
  return conn->run("UPDATE queue SET editing=0 WHERE editing<>0");
}

std::vector<int64_t> window_run_ids(RunRegistries& runs) { return runs.claude_window_runs.ids(); }
std::vector<int64_t> codex_run_ids(RunRegistries& runs) { return runs.codex_runs.ids(); }
std::vector<int64_t> grok_run_ids(RunRegistries& runs) { return runs.grok_runs.ids(); }

namespace {

// A session stays when a retry is pending or a helper has not returned to it. A helper
// count that cannot be read keeps the session too: ending it would lose the helper's answer.
bool kept_alive(RunRegistries& runs, int64_t id) {
  if (retry_pending(runs, id)) return true;
  if (!runs.db) return false;
  auto waiting = helpers_waiting_count(*runs.db, id);
  return !waiting || *waiting > 0;
}

template <class T>
std::vector<int64_t> idle_ids(RunRegistries& runs, RunTable<T>& table) {
  std::vector<std::pair<int64_t, std::shared_ptr<T>>> copy;
  {
    std::lock_guard g(table.lock);
    copy.assign(table.runs.begin(), table.runs.end());
  }
  std::vector<int64_t> out;
  for (const auto& [id, run] : copy)
    if (!run->turn.load() && !kept_alive(runs, id)) out.push_back(id);
  return out;
}

}  // namespace

void idle_sessions_end(RunRegistries& runs) {
  std::vector<std::pair<int64_t, std::shared_ptr<ClaudeLive>>> stream;
  {
    std::lock_guard g(runs.claude_runs.lock);
    stream.assign(runs.claude_runs.runs.begin(), runs.claude_runs.runs.end());
  }
  for (auto& [id, run] : stream) {
    {
      std::lock_guard g(run->lock);
      if (run->turn || run->busy) continue;
    }
    if (kept_alive(runs, id)) continue;
    {
      std::lock_guard g(run->lock);
      run->ending = true;
    }
    // Closing its input lets the program finish on its own between turns.
    run->input.close();
  }
  for (int64_t id : idle_ids(runs, runs.codex_runs)) codex_run_end(runs, id);
  for (int64_t id : idle_ids(runs, runs.grok_runs)) grok_run_end(runs, id);
}

void live_runs_stop_all(RunRegistries& runs) {
  runs.stopping.store(true);

  std::vector<std::shared_ptr<ClaudeWindowRun>> windows;
  {
    std::lock_guard g(runs.claude_window_runs.lock);
    for (auto& [_, run] : runs.claude_window_runs.runs) windows.push_back(run);
  }
  for (auto& run : windows) {
    std::optional<WindowProgram> process;
    {
      std::lock_guard g(run->lock);
      process = std::exchange(run->process, std::nullopt);
    }
    // Ended outside the entry's lock; its watcher then finds it gone and ends the run.
    if (process) (void)process->terminate();
  }

  for (int64_t id : codex_run_ids(runs)) codex_run_end(runs, id);
  for (int64_t id : grok_run_ids(runs)) grok_run_end(runs, id);

  std::vector<std::shared_ptr<ClaudeLive>> stream;
  {
    std::lock_guard g(runs.claude_runs.lock);
    for (auto& [_, run] : runs.claude_runs.runs) stream.push_back(run);
  }
  for (auto& run : stream) {
    {
      std::lock_guard g(run->lock);
      // The run's stop times are on the steady clock, as the reader reads them.
      if (!run->stop_asked_ms)
        run->stop_asked_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
      run->stop_asked = true;
      run->stopped_by_engine = true;
    }
    // Nothing more goes to the program; a writer waiting for a program that does not
    // read is let go.
    run->input.abort();
    (void)run->job.terminate();
  }
}

void engine_stop(StopSteps& steps) {
  if (steps.listening_end) steps.listening_end();
  if (steps.lan_withdraw) steps.lan_withdraw();
  if (steps.runs_stop_all) steps.runs_stop_all();
  if (steps.runs_gone) {
    auto deadline = std::chrono::steady_clock::now() + steps.wait_limit;
    while (!steps.runs_gone() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(steps.wait_step);
  }
  if (steps.threads_end) steps.threads_end();
  if (steps.tray_remove) steps.tray_remove();
  if (steps.engine_file_remove) steps.engine_file_remove();
  if (steps.awake_release) steps.awake_release();
  if (steps.notice_watch_drop) steps.notice_watch_drop();
  if (steps.release_shared) steps.release_shared();
  if (steps.database_close) steps.database_close();
}

bool engine_file_remove_if_ours(const std::string& data_dir, std::string_view token) {
  auto info = engine_json_read(data_dir);
  if (!info || info->token != token) return false;
  return std::remove((data_dir + "/engine.json").c_str()) == 0;
}

}  // namespace tv

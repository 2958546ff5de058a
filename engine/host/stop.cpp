// Stopping the engine and ending the sessions nobody watches (see stop.h). Each
// table's lock is held only while its entries are copied: closing inputs, ending runs and
// terminating programs happen afterwards, so the run threads, which take the same locks
// when a run ends, are never held up here.
#include "engine/host/stop.h"

#include <algorithm>
#include <cstdio>
#include <thread>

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

std::vector<int64_t> window_run_ids(RunRegistries& runs) {
  return live_run_ids_where(runs, [](LiveRun& run) { return run.not_driven().has_value(); });
}
std::vector<int64_t> codex_run_ids(RunRegistries& runs) {
  return live_run_ids_where(runs, [](LiveRun& run) { return run.program_name() == "codex"; });
}
std::vector<int64_t> grok_run_ids(RunRegistries& runs) {
  return live_run_ids_where(runs, [](LiveRun& run) { return run.program_name() == "grok"; });
}

namespace {

// A session stays when a retry is pending or a helper has not returned to it. A helper
// count that cannot be read keeps the session too: ending it would lose the helper's answer.
bool kept_alive(RunRegistries& runs, int64_t id) {
  if (retry_pending(runs, id)) return true;
  if (!runs.db) return false;
  auto waiting = helpers_waiting_count(*runs.db, id);
  return !waiting || *waiting > 0;
}

}  // namespace

void idle_sessions_end(RunRegistries& runs) {
  for (const auto& run : live_runs_all(runs)) {
    if (run->not_driven()) continue;
    const TurnState t = run->turn_state();
    if (t.turn || t.busy || kept_alive(runs, run->run_id)) continue;
    // A stream run's program finishes on its own between turns once its input closes.
    run->end(runs);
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

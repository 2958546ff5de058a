// The run services the engine host calls on live runs (see live_runs.h).
#include "engine/live_runs.h"

#include "engine/db.h"
#include "engine/host_state.h"

namespace tv {

Result<int64_t> helpers_waiting_count(Db& db, int64_t run_id) {
  auto conn = db.lock();
  auto st = conn->query("SELECT count(*) FROM helpers WHERE parent_run=?1 AND waiting=1", run_id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return *row ? st->int64(0) : 0;
}

bool retry_pending(RunRegistries& runs, int64_t run_id) {
  std::lock_guard g(runs.retries.lock);
  return runs.retries.runs.contains(run_id);
}

namespace {

template <class T>
void table_run_end(RunTable<T>& table, int64_t run_id) {
  std::shared_ptr<T> run;
  {
    std::lock_guard g(table.lock);
    auto it = table.runs.find(run_id);
    if (it == table.runs.end()) return;
    run = std::move(it->second);
    table.runs.erase(it);
  }
  // Outside the table's lock: the run's own thread takes it when it sees the end.
  (void)run->job.terminate();
}

}  // namespace

void codex_run_end(RunRegistries& runs, int64_t run_id) { table_run_end(runs.codex_live, run_id); }
void grok_run_end(RunRegistries& runs, int64_t run_id) { table_run_end(runs.grok_live, run_id); }

}  // namespace tv

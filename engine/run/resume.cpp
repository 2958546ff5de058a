// The retry tick; see resume.h.
#include "engine/run/resume.h"

#include "engine/host_state.h"
#include "engine/live_runs.h"

namespace tv {

std::vector<int64_t> resume_after_limit_scan(EngineContext&, int64_t) { return {}; }

void limit_reset_continue(EngineContext&, ClaudeLive&) {}

void retry_pending_clear(RunRegistries& runs, int64_t run_id, bool move, int64_t at_s) {
  std::lock_guard g(runs.retries.lock);
  auto it = runs.retries.runs.find(run_id);
  if (it == runs.retries.runs.end()) return;
  it->second->pending.reset();
  if (move) it->second->at_s = at_s;
}

}  // namespace tv

// Retries after a failed or limited turn; see retry.h.
#include "engine/run/retry.h"

#include "engine/clock.h"
#include "engine/db.h"
#include "engine/engine_context.h"
#include "engine/host_state.h"

namespace tv {

Result<void> retry_after_failure(EngineContext&, int64_t, std::string_view, const TurnOutcome&) { return {}; }

bool retry_auto_on(Db&, std::string_view) { return true; }
bool continue_auto_for_project(Db&, std::string_view) { return true; }

bool context_too_long_text(std::string_view) { return false; }
bool usage_limit_text_match(std::string_view) { return false; }

std::shared_ptr<RetryState> retry_state_put(RunRegistries& runs, int64_t run_id, std::shared_ptr<RetryState> state) {
  auto& slot = runs.retries.runs[run_id];
  return std::exchange(slot, std::move(state));
}

std::shared_ptr<RetryState> retry_state_take(RunRegistries& runs, int64_t run_id) {
  auto it = runs.retries.runs.find(run_id);
  if (it == runs.retries.runs.end()) return nullptr;
  auto state = std::move(it->second);
  runs.retries.runs.erase(it);
  return state;
}

void retry_give_up(EngineContext&, int64_t, std::string_view, const AgentRun&, std::string_view, uint32_t,
                   std::string_view) {}

int64_t now_secs() { return now_ms() / 1000; }

}  // namespace tv

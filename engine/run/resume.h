// The retry tick: runs whose retry fell due are continued, a run whose program has ended
// as a new run on the same program session, a live idle run with a continue text as a new
// prompt; a busy one is tried on the next tick. The first tick of an engine process
// restores the waits of runs that ended waiting for a usage-limit reset in the last two
// days. Also the continue of a live run whose own usage-limit reset has come.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tv {

struct EngineContext;
struct RunRegistries;

/// Restores the waits once per engine process, then continues every due state (`at_s` ≤
/// `now_s`, not judging, no continue under way). Gives the ids of the runs a continue
/// text was handed to (for a resumed session, the new run's id), in the order handled.
std::vector<int64_t> resume_after_limit_scan(EngineContext& ctx, int64_t now_s);

/// Continues a live run of the program whose usage limit has reset (the program's handle
/// forgot the limit first: LiveRun::usage_limit_continue): unpauses its session's queue and
/// sends the continue text as a new prompt; writes `auto_continued`. Never fails.
void limit_reset_continue(EngineContext& ctx, int64_t run_id, std::string_view program);

/// Clears the pending continue of the run's retry state; with `move`, also sets its time
/// to `at_s`. Nothing happens when the run has no state.
void retry_pending_clear(RunRegistries& runs, int64_t run_id, bool move, int64_t at_s);

/// The run-control command `retry_now`: when the run has a retry state, makes it due now
/// and runs the tick at once. False (and nothing done) when it has none.
bool retry_now(EngineContext& ctx, int64_t run_id);

}  // namespace tv

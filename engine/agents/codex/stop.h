// Stopping the running turn of a Codex run (the program and its conversation stay for the
// next prompt) and ending the run for good (its programs killed, its record ended).
#pragma once

#include <cstdint>
#include <expected>

#include "engine/link/lines.h"

namespace tv {

struct CodexLive;
struct EngineContext;
struct RunRegistries;

/// Exec way: kills the turn's program (after `stop_asked`); nothing without one. App
/// server: sets the stop flag, records `stop_asked`, denies every waiting approval with an
/// interrupt and sends `turn/interrupt`; nothing on an idle run. Refused `could_not_write`
/// with the system's error when the program cannot be killed.
std::expected<void, Refused> codex_run_stop(EngineContext& ctx, CodexLive& live);

/// Stop after the running step: approvals from now on are denied with an interrupt and
/// those waiting are denied now. Nothing on an idle run or one already asked.
std::expected<void, Refused> codex_run_stop_after_step(EngineContext& ctx, CodexLive& live);

/// Takes the run out of the registry, stops it, ends every program of it, drops the
/// waiters of its requests and marks the record ended (no exit code, empty error). A run
/// that is not live is left alone.
void codex_run_end(RunRegistries& runs, int64_t run_id);

}  // namespace tv

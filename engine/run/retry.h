// What follows a turn of an agent run: a turn that ended well clears the run's pending
// retry, one the owner stopped drops it, and a failed one is sorted (usage limit, passing
// trouble, final, unknown) and either waits for a retry (`retry_wait`), is not retried
// (`retry_not`) or gives up (`retry_gave_up` with a critical alert). The states live in the
// registries' retry table; the retry tick (run/resume.h) continues them when they fall due.
// Also the small helpers the drivers and the tick share: the per-project switches for
// retrying and for continuing after a reset, the failure texts' tests and the give-up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/live_runs.h"

namespace tv {

class Db;
struct EngineContext;
struct RunRegistries;

/// What a driver read of a usage limit at the end of a turn.
struct LimitReading {
  std::optional<int64_t> resets_at;  // Unix seconds; absent when not told
};

/// How one turn ended, as the driver saw it.
struct TurnOutcome {
  std::optional<LimitReading> limit;  // absent: no usage-limit reading for this turn
  std::string text;                   // the failure text; may be empty
  std::optional<std::string> code;    // "serverOverloaded", "stop:…", "subtype:…", "died", …
  bool ended_well = false;
  bool failed = false;  // neither flag: the owner stopped the turn
};

/// Decides what follows the turn (see the top of this file). Gives the database's error
/// when the run cannot be read; an unknown run changes nothing.
Result<void> retry_after_failure(EngineContext& ctx, int64_t run_id, std::string_view provider,
                                 const TurnOutcome& outcome);

/// Whether the project's runs are retried by themselves: `retry.project.<key>` "on" or
/// "off", else not when `retry.auto` is "off".
bool retry_auto_on(Db& db, std::string_view folder);
/// Whether the project's runs continue by themselves after a usage-limit reset
/// (`continue.project.<key>`, else `continue.auto`: "off", "high" or on).
bool continue_auto_for_project(Db& db, std::string_view folder);

/// True when the lowered text says the prompt or the conversation no longer fits.
bool context_too_long_text(std::string_view text);
/// True when the text says a usage limit was hit.
bool usage_limit_text_match(std::string_view text);

/// Stores the state under the run id and gives the one it replaced. The caller holds the
/// retry table's lock.
std::shared_ptr<RetryState> retry_state_put(RunRegistries& runs, int64_t run_id, std::shared_ptr<RetryState> state);
/// Takes the run's state out (null when it has none). The caller holds the lock.
std::shared_ptr<RetryState> retry_state_take(RunRegistries& runs, int64_t run_id);

/// Ends the run's automatic retry: writes `retry_gave_up` {tool, text, tries, why}, raises
/// the critical `retry_gave_up` alert and tells the studios the run changed.
void retry_give_up(EngineContext& ctx, int64_t run_id, std::string_view provider, const AgentRun& run,
                   std::string_view text, uint32_t tries, std::string_view why);

/// The current time in whole Unix seconds.
int64_t now_secs();

}  // namespace tv

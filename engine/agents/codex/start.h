// The first stage of a Codex run: the checks, the account, the run row and the live record
// in the registry of Codex runs. No program starts here; the driver starts Codex when the
// first prompt comes (one `codex exec` per turn, or the app server).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/base/refusal_text.h"
#include "engine/run/start.h"

namespace tv {

struct EngineContext;

/// The Codex program: the agent-program setup's path, else `cli.codex.path` and the
/// search; `cli_missing` naming the places looked in.
std::expected<std::string, RunError> codex_cli_path_for_run(EngineContext& ctx);

/// Whether `cli.codex.way`, trimmed, is exactly "exec" (one program per turn).
bool codex_way_is_exec(EngineContext& ctx);

/// Records the run (mode "exec" or "server", state ready without a process), builds its
/// live record and registers it, writes `started_with` {model, effort, speed} when one of
/// them was given, and tells the studio. Refusals: `folder_missing`, `cli_missing`, the
/// account's refusals, `storage`.
std::expected<int64_t, RunError> codex_run_start(EngineContext& ctx, const std::string& folder,
                                                 const std::string& name, const std::optional<std::string>& resume,
                                                 const Options& options);

/// Fills the Codex slot of the run starters.
void codex_run_start_install();

}  // namespace tv

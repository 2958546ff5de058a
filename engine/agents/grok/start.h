// The first stage of a Grok run: the checks, the account, the run row and the live record
// in the registry of Grok runs. No program starts here; the driver starts Grok in its
// agent-protocol mode when the first prompt comes (agents/grok/driver.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/base/refusal_text.h"
#include "engine/run/start.h"

namespace tv {

struct EngineContext;

/// The Grok program: the agent-program setup's path, else `cli.grok.path` and the search;
/// `cli_missing` naming the places looked in.
std::expected<std::string, RunError> grok_cli_path_for_run(EngineContext& ctx);

/// Records the run (mode "acp", state ready without a process), builds its live record and
/// registers it, writes `started_with` {model, effort} when one of them was given, and
/// tells the studio. Refusals: `folder_missing`, `cli_missing`, the account's refusals,
/// `storage`.
std::expected<int64_t, RunError> grok_run_start(EngineContext& ctx, const std::string& folder, const std::string& name,
                                                const std::optional<std::string>& resume, const Options& options);

/// Fills the Grok slot of the run starters.
void grok_run_start_install();

}  // namespace tv

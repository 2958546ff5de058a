// The commands of the agent programs' accounts and offers. Built so far: the models that
// Codex and Grok list on this computer (`codex_models`, `grok_models`).
#pragma once

#include <string_view>

#include "engine/api/dispatch.h"

namespace tv {

/// `codex_models` and `grok_models` (no arguments; the lists of the programs' own model
/// caches); not mine for other names.
ApiOutcome api_accounts_dispatch(const EngineContext& ctx, std::string_view name, const Json& args);

}  // namespace tv

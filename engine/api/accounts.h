// The commands of the agent programs' accounts and offers. Built so far: where each agent
// program was found and which version it reports (`cli_status` for Claude Code,
// `codex_status`, `grok_status`), and the models that Codex and Grok list on this computer
// (`codex_models`, `grok_models`).
#pragma once

#include <string_view>

#include "engine/api/dispatch.h"

namespace tv {

/// The records of cli_status, codex_status, grok_status, codex_models, grok_models (no
/// arguments).
std::span<const Operation> api_accounts_operations();
/// Answers the five commands above; not mine for other names.
ApiOutcome api_accounts_dispatch(const EngineContext& ctx, std::string_view name, const Json& args);

}  // namespace tv

// The accounts area's commands: for now where each agent program was found and which
// version it reports (`cli_status` for Claude Code, `codex_status`, `grok_status`).
#pragma once

#include <string_view>

#include "engine/api/dispatch.h"

namespace tv {

/// cli_status, codex_status, grok_status; not mine for other names.
ApiOutcome api_accounts_dispatch(const EngineContext& ctx, std::string_view name, const Json& args);

}  // namespace tv

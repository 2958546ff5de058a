// How full an agent session's context is: asked of a live, idle program that can tell
// (LiveRun::context_usage_ask; Claude Code's `get_context_usage` control request) and kept in the settings ("context." and the session
// id); otherwise the reading kept last time, or the total of the session's records.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include "engine/base/json.h"
#include "engine/link/lines.h"

namespace tv {

struct EngineContext;

/// The reading of the program's answer: {window, used, compact_at, model, parts}; none
/// without a positive integer `maxTokens`.
std::optional<Json> claude_context_read(const Json& response);

/// The context usage of the session with this native id, with its `source` ("now", "kept",
/// "total" or "none"). Refused `bad_request` for a blank id; `storage` for a database error.
std::expected<Json, Refused> context_usage_cmd(EngineContext& ctx, std::string_view native_id);

}  // namespace tv

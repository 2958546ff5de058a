// The commands of usage and limits: a session's usage and cost, the usage export by day, and
// the state of the usage limits with their newest events.
#pragma once

#include <string_view>

#include "engine/api/dispatch.h"

namespace tv {

/// `session_usage`, `usage_export` and `limits_now`; not mine for other names.
ApiOutcome api_limits_dispatch(const EngineContext& ctx, std::string_view name, const Json& args);

}  // namespace tv

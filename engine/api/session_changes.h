// The commands that show what a session changed: `session_changes` (the changed files with
// their line counts) and `session_change` (the bounded diff of one of them).
#pragma once

#include <string_view>

#include "engine/api/dispatch.h"

namespace tv {

/// Answers `session_changes` and `session_change`; not mine for every other name.
ApiOutcome api_session_changes_dispatch(const EngineContext& ctx, std::string_view name, const Json& args);

}  // namespace tv

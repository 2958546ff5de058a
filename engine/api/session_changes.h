// The commands that show what a session changed: `session_changes` (the changed files with
// their line counts) and `session_change` (the bounded diff of one of them).
#pragma once

#include <string_view>

#include "engine/api/dispatch.h"

namespace tv {

/// The records of `session_changes` and `session_change`.
std::span<const Operation> api_session_changes_operations();

}  // namespace tv

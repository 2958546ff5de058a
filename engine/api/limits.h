// The commands of usage and limits: a session's usage and cost, the usage export by day, and
// the state of the usage limits with their newest events.
#pragma once

#include <string_view>

#include "engine/api/dispatch.h"

namespace tv {

/// The records of `usage_span`, `usage_overview`, `usage_sessions`, `usage_threads`,
/// `session_usage`, `usage_export` and `limits_now`.
std::span<const Operation> api_limits_operations();

}  // namespace tv

// The helpers commands: the person's choice of how agents hand work to helpers, read and
// written, and the helpers tree of one session.
#pragma once

#include <string_view>

#include "engine/api/dispatch.h"

namespace tv {

struct EngineContext;

/// The records of `helpers_choice`, `helpers_choose` and `helpers_of`; an engine without a
/// database passes them on.
std::span<const Operation> api_helpers_operations();
/// Answers the three commands above; not mine for any other name.
ApiOutcome api_helpers_dispatch(const EngineContext& ctx, std::string_view name, const Json& args);

}  // namespace tv

// The hook commands: plan the hook program's entries in Claude Code's settings, install
// them (copying the hook program into the data folder first), tell whether they are in
// place, and run the self test.
#pragma once

#include <string_view>

#include "engine/api/dispatch.h"

namespace tv {

/// hooks_plan, hooks_install, hooks_status, hooks_test; not mine for other names.
ApiOutcome api_hooks_dispatch(const EngineContext& ctx, std::string_view name, const Json& args);

}  // namespace tv

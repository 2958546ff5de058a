// The hook commands: plan the hook program's entries in Claude Code's settings, install
// them (copying the hook program into the data folder first), tell whether they are in
// place, and run the self test.
#pragma once

#include <string_view>

#include "engine/api/dispatch.h"

namespace tv {

/// The records of hooks_plan, hooks_install, hooks_status, hooks_test; an engine without a
/// database passes them on.
std::span<const Operation> api_hooks_operations();

}  // namespace tv

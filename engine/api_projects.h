// Commands about projects: listing, adding, naming, hiding and the other project rows'
// changes. The command dispatcher offers every name here first.
#pragma once

#include <string_view>

#include "engine/api.h"

namespace tv {

/// Answers the project commands; not mine for every other name.
ApiOutcome api_projects_dispatch(const EngineContext& ctx, std::string_view name, const Json& args);

}  // namespace tv

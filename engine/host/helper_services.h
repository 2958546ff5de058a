// Lends the helper logic to the engine host's helper verbs.
#pragma once

#include <memory>

namespace tv {

struct EngineContext;
struct HelperServices;

/// Fills the run ticket, the caller look-up and the verbs of the helper commands.
void helper_services_fill(HelperServices& services, const std::shared_ptr<EngineContext>& ctx);

}  // namespace tv

// Commands about projects. See api_projects.h.
#include "engine/api_projects.h"

#include "engine/engine_context.h"

namespace tv {

ApiOutcome api_projects_dispatch(const EngineContext& /*ctx*/, std::string_view /*name*/,
                                 const Json& /*args*/) {
  return api_not_mine();
}

}  // namespace tv

// The JSON-valued state of a live Grok run; see state.h.
#include "engine/agents/grok/state.h"

#include <memory>

namespace tv {

std::shared_ptr<GrokState> grok_state_new() { return std::make_shared<GrokState>(); }

}  // namespace tv

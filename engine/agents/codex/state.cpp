// The JSON-valued state of a live Codex run; see state.h.
#include "engine/agents/codex/state.h"

#include <memory>

namespace tv {

std::shared_ptr<CodexState> codex_state_new() { return std::make_shared<CodexState>(); }

}  // namespace tv

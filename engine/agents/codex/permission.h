// The one door through which a Codex approval request, put into the shape of Claude Code's
// `can_use_tool` control request, reaches the studio's permission checks. It records the
// request as an `ask` event and says what follows: an answer now (allow or deny), a
// question for the person, or a request only the person can answer.
#pragma once

#include "engine/base/json.h"

namespace tv {

struct CodexLive;
struct EngineContext;

struct CodexGateOutcome {
  enum class Kind { answer, ask, person };
  Kind kind = Kind::person;
  Json answer;  // Kind::answer: {"behavior": "allow" | "deny", "message", "interrupt"}
  Json info;    // what the checks found: the body of `auto_answer` or of `ask_about`
};

/// Decides the control request in the run's scope; `stopping` (the turn is being stopped)
/// denies what the checks could decide, with an interrupt.
CodexGateOutcome codex_permission_request_handle(EngineContext& ctx, CodexLive& live, const Json& control_request,
                                                 bool stopping);

}  // namespace tv

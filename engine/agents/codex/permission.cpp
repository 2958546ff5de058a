// The permission checks of Codex requests; see permission.h.
#include "engine/agents/codex/permission.h"
#include "engine/agents/codex/live.h"

#include <nlohmann/json.hpp>

#include "engine/core/context.h"
#include "engine/run/gate.h"
#include "engine/run/live.h"
#include "engine/store/db.h"

namespace tv {

CodexGateOutcome codex_permission_request_handle(EngineContext& ctx, CodexLive& live, const Json& control_request,
                                                 bool stopping) {
  RunHandle handle = run_handle_of(ctx);
  GateDecision decided = permission_request_handle(handle, live.run_id, live.scope, control_request, stopping);
  CodexGateOutcome out;
  out.info = std::move(decided.ask);
  switch (decided.kind) {
    case GateDecision::Kind::answer_now:
      out.kind = CodexGateOutcome::Kind::answer;
      out.answer = std::move(decided.answer);
      break;
    case GateDecision::Kind::ask_owner:
      out.kind = CodexGateOutcome::Kind::ask;
      break;
    case GateDecision::Kind::not_permission:
      out.kind = CodexGateOutcome::Kind::person;
      break;
  }
  return out;
}

}  // namespace tv

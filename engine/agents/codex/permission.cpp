// The permission checks of Codex requests; see permission.h.
#include "engine/agents/codex/permission.h"

#include <nlohmann/json.hpp>

#include "engine/agents/claude/gate.h"
#include "engine/host/context.h"
#include "engine/run/live.h"
#include "engine/run/store.h"
#include "engine/store/db.h"

namespace tv {

CodexGateOutcome codex_permission_request_handle(EngineContext& ctx, CodexLive& live, const Json& control_request,
                                                 bool stopping) {
  Db& db = *ctx.db;
  (void)run_event_add_json(db, live.run_id, run_kind::ask, std::nullopt, control_request);
  const Json& request = json_member(control_request, "request");
  CodexGateOutcome out;
  // A question for the person herself is hers, whatever the rules say.
  if (json_member(request, "requires_user_interaction") == true) return out;
  const Json& name = json_member(request, "tool_name");
  const std::string tool = name.is_string() ? name.get<std::string>() : "";
  const Json& input = json_member(request, "input");
  const GateFacts facts = claude_gate_facts(db, live.run_id, live.scope, tool, input, request);
  const GateAnswer decided = claude_gate_decide(facts);
  out.info = claude_gate_body(json_member(control_request, "request_id"), facts, decided);
  if (stopping) {
    out.kind = CodexGateOutcome::Kind::answer;
    out.answer = claude_deny_stopping_answer();
    out.answer["interrupt"] = true;
    out.info["stopping"] = true;
    return out;
  }
  switch (decided) {
    case GateAnswer::allow:
      out.kind = CodexGateOutcome::Kind::answer;
      out.answer = claude_allow_answer(input);
      break;
    case GateAnswer::deny_by_rule:
      out.kind = CodexGateOutcome::Kind::answer;
      out.answer = claude_deny_by_rule_answer(facts.refused_by.value_or(""));
      break;
    case GateAnswer::ask:
      out.kind = CodexGateOutcome::Kind::ask;
      break;
  }
  return out;
}

}  // namespace tv

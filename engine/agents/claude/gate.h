// The permission checks of a Claude Code tool request (`can_use_tool`): the request's kind
// among the thirteen, the mode in force, the owner's refusing rule, an identical request
// allowed once before in the session, and the decision they make together: answer by
// itself (allow, or deny by rule) or put the question to the owner. Also the question body
// that the run events `ask_about` and `auto_answer` carry, and the answers written to the
// program.
//
// A read outside the project passes when the session holds a grant of such reads. Not
// judged yet (each leaves the request to the owner): the folders the project's own settings
// add, shell commands that need no question, requests like an earlier one, and helper
// commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.h"
#include "engine/permit/kinds.h"
#include "engine/run/gate.h"

namespace tv {

class Db;
struct PermitScope;

/// What the checks found for one request.
struct GateFacts {
  std::vector<std::string> extra_dirs;
  PermitKind kind = PermitKind::other;
  PermitState mode;                        // the project's own choice, else the global mode
  std::optional<std::string> refused_by;   // the owner's rule that refuses it
  bool allowed_before = false;             // allowed once before in this session
  bool shell_unasked = false;              // a shell command that needs no question
  bool granted = false;                    // a session grant covers it
};

enum class GateAnswer : uint8_t { ask, allow, deny_by_rule };

/// The checks, in their order, for a request of `tool` with `input` and the program's
/// `request` object, in the run's scope. Database errors count as nothing found.
GateFacts claude_gate_facts(Db& db, int64_t run_id, const PermitScope& scope, std::string_view tool,
                            const Json& input, const Json& request);

/// A refusing rule first, then the mode's kinds, an earlier yes, a harmless shell command
/// and a session grant; otherwise the owner is asked.
GateAnswer claude_gate_decide(const GateFacts& facts);

/// The question body {request_id, group, mode, unasked, similar, refused_by, allowed_before,
/// session}; `session` offers a grant {kind: "read_outside"} for a read outside the project.
Json claude_gate_body(const Json& request_id, const GateFacts& facts, GateAnswer answer);

/// The answer objects written to the program.
Json claude_allow_answer(const Json& input);
Json claude_deny_by_rule_answer(std::string_view rule);
Json claude_deny_stopping_answer();

/// The kind of a tool request (by tool name; file tools by whether their path is inside the
/// scope, shell commands by their analysis, turned outside when the program reported a
/// blocked path outside the project).
PermitKind permit_request_kind(std::string_view tool, const Json& input, const Json& request,
                               const PermitScope& scope);

/// The text of the project's first deny rule that matches the request; none when no rule
/// does or the rules cannot be read.
std::optional<std::string> permit_rule_refusal(std::string_view project, std::string_view tool, const Json& input,
                                               const PermitScope& scope);


}  // namespace tv

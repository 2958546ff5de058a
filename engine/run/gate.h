// The permission gate: every tool request of a run, whichever program asks, is recorded,
// sorted into its kind, judged against the folders the session may use, the mode in force,
// the project's rules, the owner's earlier answers and the session's grants, and answered
// now, put to the owner, or found not to be a permission question at all.
//
// The drivers call `permission_request_handle` on their reader thread and write the answer
// in their program's own form; the Claude Code loop records the request itself and calls
// `permission_request_judge`. Nothing here holds a lock across a step: each database
// statement takes the database lock for itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json.h"
#include "engine/permit/kinds.h"

namespace tv {

class Db;
struct PermitScope;
struct CommandParts;
struct Similar;

/// What the gate works with: the engine's database and the announcement that a run changed.
struct RunHandle {
  Db& db;
  std::function<void(int64_t)> run_changed;
  /// Starts the explanation of a request put to the owner (run id, request id, tool, input,
  /// kind, scope); none: the request waits unexplained.
  std::function<void(int64_t, const Json&, std::string_view, const Json&, PermitKind, const PermitScope&)> explain;
};

/// The gate's outcome. `ask` is the request's description (PermitAsk) for every decision but
/// `not_permission`; `answer` is set only for `answer_now`.
struct GateDecision {
  enum class Kind : uint8_t { answer_now, ask_owner, not_permission };
  Kind kind = Kind::not_permission;
  Json answer;
  Json ask;
};

/// The message of a denial because the owner asked the session to stop after its step.
inline constexpr std::string_view kStopAfterStepMessage =
    "The owner asked this session to stop after the step that was running, so this was not run. Do not start "
    "anything else and do not try another way. The turn ends here.";

/// Records the request as the run event `ask` (a failed write is dropped), then judges it.
GateDecision permission_request_handle(RunHandle& run, int64_t run_id, const PermitScope& scope,
                                       const Json& request, bool stop_after_step);

/// The judgement alone, for a driver that records the request itself.
GateDecision permission_request_judge(RunHandle& run, int64_t run_id, const PermitScope& scope,
                                      const Json& request, bool stop_after_step);

/// Sets the run `waiting_input`, writes `ask_about` with the description and announces the
/// change; failures are dropped.
void run_mark_waiting_input(RunHandle& run, int64_t run_id, const Json& ask);

/// Writes `auto_answer`: the description followed by `response`, the answer given.
void run_event_auto_answer(RunHandle& run, int64_t run_id, const Json& ask, const Json& answer);

/// The text of the project's first deny rule that covers the request; none when no rule
/// does or the rules cannot be read.
std::optional<std::string> permit_deny_rule(std::string_view project, std::string_view tool, const Json& input,
                                            const PermitScope& scope);

/// True when an allow rule of the project covers the request; never for a write into the
/// agent's own settings, nor when the rules cannot be read.
bool permit_allow_rule_covers(std::string_view project, std::string_view tool, const Json& input,
                              const PermitScope& scope);

/// The shape of a request: "allowed-" and the first 16 hexadecimal digits of the SHA-256 of
/// the tool name, a zero byte and the input as compact JSON without its `description`.
std::string request_shape_hash(std::string_view tool, const Json& input);

/// Adds `by_parts` true, or else `parts` [{text, group}] when the command has parts that
/// need an answer.
void ask_parts_add(Json& ask, const CommandParts* parts, bool by_parts);

/// Adds the grant the owner may give for the rest of the session (`session`), the grant
/// that let the request through (`by_session`), and why only this one request can be
/// answered (`why_single`). No `reason` means a plain read outside the project.
void grant_scope_text(Json& ask, std::string_view tool, const Json& input, const Similar* similar,
                      const std::optional<std::string>& reason, bool secret, bool by_session);

/// Starts the explanation of a waiting request for the owner on its own thread, named
/// "explain-" and the run id; nothing is waited for. A thread that cannot start leaves the
/// request unexplained.
void permit_explain_start(RunHandle& run, int64_t run_id, const Json& request_id, std::string_view tool,
                          const Json& input, PermitKind kind, const PermitScope& scope);

/// The denials the gate writes.
Json permit_deny_by_rule_answer(std::string_view rule);
Json permit_deny_stopping_answer();

}  // namespace tv

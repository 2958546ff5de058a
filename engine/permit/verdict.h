// The permission gate's verdict on one tool request, apart from any run or database: the
// request with its own marks, the folders it is judged against, the project's rules, the
// mode in force, the person's earlier yes and the session's grant go in; allow, deny, ask
// or "not a permission question" comes out, with the reason and the description of the
// request that the person is shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.h"
#include "engine/permit/kinds.h"
#include "engine/permit/rules_file.h"
#include "engine/permit/scope.h"

namespace tv {

struct CommandParts;
struct Similar;

/// What the gate knows of one tool request when it judges it.
struct VerdictInput {
  /// The id the program gave the request; it opens the description.
  Json request_id;
  /// The program's request: `tool_name`, `input`, and the program's own marks
  /// (`decision_reason_type`, `decision_reason`, `blocked_path`, `permission_suggestions`,
  /// `requires_user_interaction`).
  Json request;
  /// The run's folders, with the notes folder as it stands for this request; the folders
  /// of the project's own settings are added from `rules`.
  PermitScope scope;
  /// The project's rules; empty when there are none or they cannot be read.
  std::vector<PermitRule> rules;
  /// The mode in force for the project.
  PermitState mode;
  /// The description of the engine's helper command the request is; none for any other.
  std::optional<Json> helper;
  /// The person said yes to this very request (its shape) earlier in the session.
  bool allowed_once = false;
  /// The session holds the grant to read outside the project.
  bool read_outside_granted = false;
  /// The person asked the session to stop after the step that was running.
  bool stop_after_step = false;
};

enum class VerdictOutcome : uint8_t { allow, deny, ask, not_permission };

/// Why the verdict is what it is: the first reason that applies, in this order.
enum class VerdictWhy : uint8_t {
  persons_question,  // not_permission: a question for the person herself
  stopping,          // deny: the session stops after the step that was running
  deny_rule,         // deny: a deny rule of the project covers the request
  earlier_yes,       // allow: the person's own yes to this very request before
  allow_rule,        // allow: an allow rule of the project covers the request
  mode,              // allow: the mode lets the request's kind through
  parts,             // allow: each part of the compound command is let through
  session_grant,     // allow: a plain read outside under the session's grant
  program_mark,      // ask: the agent program marked the request
  guarded,           // ask: it touches the agent's or the repository's controls or the engine's data
  not_covered,       // ask: nothing lets it through
};

struct Verdict {
  VerdictOutcome outcome = VerdictOutcome::not_permission;
  VerdictWhy why = VerdictWhy::persons_question;
  /// For allow and deny: the answer for the program.
  Json answer;
  /// The description of the request (PermitAsk) for every outcome but not_permission.
  Json ask;
  PermitKind kind = PermitKind::other;
  /// The folders the request was judged against.
  PermitScope scope;
  /// The mode let the request through only because the notes folder was open: the gate
  /// records that the studio opened it.
  bool notes_opened = false;
};

/// The verdict on one request. Reads the file system (links, the project's `.git` file)
/// but no database and no run.
Verdict permit_verdict(const VerdictInput& in);

/// The message of a denial because the owner asked the session to stop after its step.
inline constexpr std::string_view kStopAfterStepMessage =
    "The owner asked this session to stop after the step that was running, so this was not run. Do not start "
    "anything else and do not try another way. The turn ends here.";

/// The text of the first rule of that behaviour ("allow", "deny") that covers the request;
/// none when no rule does.
std::optional<std::string> permit_rule_covering(std::string_view behavior, const std::vector<PermitRule>& rules,
                                                std::string_view tool, const Json& input, const PermitScope& scope);

/// The text of the project's first deny rule that covers the request; none when no rule
/// does or the rules cannot be read.
std::optional<std::string> permit_deny_rule(std::string_view project, std::string_view tool, const Json& input,
                                            const PermitScope& scope);

/// True when an allow rule covers the request; never for a write into the agent's own
/// settings. The first form reads the project's rules (none when they cannot be read).
bool permit_allow_rule_covers(std::string_view project, std::string_view tool, const Json& input,
                              const PermitScope& scope);
bool permit_allow_rule_covers(const std::vector<PermitRule>& rules, std::string_view tool, const Json& input,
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

/// The denials the gate writes.
Json permit_deny_by_rule_answer(std::string_view rule);
Json permit_deny_stopping_answer();

}  // namespace tv

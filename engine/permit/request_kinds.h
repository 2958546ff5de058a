// How a tool request is sorted and measured before the permission gate decides on it: its
// kind, the folders that count as inside for it (the project's own settings add some), the
// notes folder of the project, the parts of a compound shell command that still need an
// answer, the rule that would cover requests like it, and whether it is a plain read
// outside the project that a grant for the rest of the session may cover.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json.h"
#include "engine/permit/kinds.h"
#include "engine/permit/rules_file.h"
#include "engine/permit/scope.h"
#include "engine/permit/similar.h"

namespace tv {

struct ShellCommand;

/// One part of a compound command that still needs an answer.
struct CommandPart {
  std::string text;
  PermitKind kind = PermitKind::command_inside;
};

/// The parts of a compound command that still need an answer (at most 5, no repeated text),
/// the rule they all share, and whether every part is allowed on its own.
struct CommandParts {
  std::vector<CommandPart> parts;
  std::optional<Similar> shared;
  bool several = false;
};

/// The request's path (`file_path`, then `path`, then `notebook_path`); none without one.
std::optional<std::string> permit_input_path(const Json& input);

/// The project's rules as `permit_rules_read` gives them; none when they cannot be read,
/// which every judgement treats as a project without rules.
std::vector<PermitRule> permit_rules_or_none(std::string_view project);

/// The scope of one request: the run's scope with the folders of the project's own settings
/// (`additionalDirectories`, absolute folder rules that allow) and its git folders added.
/// The first form reads the project's rules; the second is given them.
PermitScope permit_extra_dirs(const PermitScope& run_scope);
PermitScope permit_extra_dirs(const PermitScope& run_scope, const std::vector<PermitRule>& rules);

/// The request's kind among the thirteen; `request` is the program's request object (its
/// `blocked_path` and `decision_reason_type` mark a path found outside).
PermitKind permit_blocked_path(std::string_view tool, const Json& input, const Json& request,
                               const PermitScope& scope);

/// For a Bash or PowerShell command of two or more simple commands: the parts that need an
/// answer under the mode's kinds and the project's command rules; none otherwise. The first
/// form reads the project's rules; the second is given them.
std::optional<CommandParts> permit_command_parts(std::string_view tool, const Json& input, const PermitScope& scope,
                                                 PermitKind kind, const PermitKinds& mode_kinds);
std::optional<CommandParts> permit_command_parts(std::string_view tool, const Json& input, const PermitScope& scope,
                                                 PermitKind kind, const PermitKinds& mode_kinds,
                                                 const std::vector<PermitRule>& rules);

/// The rule for requests like this one, or none.
std::optional<Similar> permit_request_paths(std::string_view tool, const Json& input, PermitKind kind,
                                            const PermitScope& scope);

/// What the outside read of a request is: no reason for a plain read outside the project
/// (a grant for the session may cover it), else the reason it is not, with a mark when the
/// file looks like a secret.
struct OutsideLook {
  std::optional<std::string> reason;
  bool secret = false;
};
OutsideLook permit_read_outside_text(std::string_view tool, const Json& input, const Json& request, PermitKind kind,
                                     const PermitScope& scope);

/// A command rule for one simple command: its first plain word, and the second when plain
/// too, followed by ":*"; none when the first word is not plain.
std::optional<Similar> similar_for_command(std::string_view tool, const ShellCommand& command, bool may_allow);

/// A host that may stand in a rule: a plain DNS name (letters, digits, hyphens, dots, no
/// empty label, no hyphen at a label's edge) or an IP literal.
bool rule_host_plain(std::string_view host);

/// Whether a folder may serve as an extra folder of a session: deep enough, no system
/// folder, and well inside the profile folder when it lies there.
bool path_is_system_folder(std::string_view folder);


/// The agent program's own mark that the request is dangerous or blocked (Claude Code's
/// "safetyCheck", a check of its own of type "other" with its words and no rule offered
/// (`permission_suggestions` empty), a `blocked_path`
/// beside another reason): the reason it gave (`decision_reason`), or a sentence of ours
/// when it gave none. None for a plain ask and for the plain mark of a path outside the
/// working folder ("workingDir", or a `blocked_path` alone).
/// No mode, rule or grant answers a marked request: the person does.
std::optional<std::string> permit_program_mark(const Json& request);

/// True when the request touches what no mode or rule may open: a write into the agent's
/// own settings or the repository's configuration and hooks, a `git config` that writes,
/// or any use of the engine's data folder.
bool permit_request_guarded(std::string_view tool, const Json& input, const PermitScope& scope);

/// True when the request writes into the agent's own settings of the project (the `.claude`
/// folder, `.mcp.json`, `.git/worktrees`, the repository's configuration and hooks) or into
/// the engine's data folder.
bool permit_request_protected_write(std::string_view tool, const Json& input, const PermitScope& scope);

}  // namespace tv

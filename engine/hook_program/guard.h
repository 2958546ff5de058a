// The guard: before Claude Code runs a Bash or PowerShell command, the hook program refuses
// on its own a command that the shell analysis finds able to destroy data outside the
// project folder, on a disk or in a database. It never allows anything itself, and it
// refuses a shell tool call that it could not check: input that was cut, could not be read
// or was not judged in time.
#pragma once

#include <string>
#include <string_view>

#include "engine/base/json.h"

namespace tv {

// The end every refusal shares: the model must not go around the guard and tells the owner.
#define TV_GUARD_TELL_OWNER                                                                                  \
  " Do not try to reach the same result another way. Tell the owner, in the owner's language, which command " \
  "you wanted to run and why. Only the owner can run it, or turn the guard off in the settings of Tollivane."

/// The refusal's reason, as Claude Code shows it to the model.
inline constexpr std::string_view kGuardRefusal =
    "The Tollivane guard did not run this command: it can destroy data outside the project folder, on a disk, "
    "or in a database, and that cannot be undone." TV_GUARD_TELL_OWNER;

/// The reason when the analysis had not finished before the hook's time ran out.
inline constexpr std::string_view kGuardLate =
    "The Tollivane guard did not run this command: the command could not be checked in time, so it may "
    "destroy data outside the project folder, on a disk, or in a database." TV_GUARD_TELL_OWNER;

/// The reason when the tool call was longer than the hook reads.
inline constexpr std::string_view kGuardCut =
    "The Tollivane guard did not run this command: the tool call was longer than the guard reads and was cut, "
    "so what the command does could not be checked." TV_GUARD_TELL_OWNER;

/// The reason when the tool call was empty, incomplete or not the JSON of a shell tool call.
inline constexpr std::string_view kGuardUnread =
    "The Tollivane guard did not run this command: the tool call could not be read, so what the command does "
    "could not be checked." TV_GUARD_TELL_OWNER;

#undef TV_GUARD_TELL_OWNER

/// Why the guard refuses, or `none` when it lets the call pass.
enum class GuardReason { none, destroys, late, cut, unread };

/// The sentence Claude Code shows the model for a refusal (kGuardRefusal for `none`).
std::string_view guard_reason_text(GuardReason reason);

/// The reason's word in the hook event record: "destroys", "late", "cut", "unread"; empty for `none`.
std::string_view guard_reason_word(GuardReason reason);

/// The pre-tool-use refusal as compact JSON, without a line end.
std::string guard_denial_text(GuardReason reason = GuardReason::destroys);

/// The guard's judgement of a record built in its mode:
/// - `cut`: the input was longer than kHookInputLimit;
/// - `unread`: no JSON object arrived (empty, not ended in time, malformed, not an object),
///   the tool name is no text, a shell tool's command is no text, or no project folder is known;
/// - `none`: a tool other than Bash or PowerShell, or a command the analysis lets pass;
/// - `destroys`: one of the verdict's destroy flags is set, or the command could not be read whole.
/// The project folder is the record's project_dir when it is a text that is not empty, else
/// its cwd.
GuardReason guard_judge(const Json& record);

}  // namespace tv

// The guard: before Claude Code runs a Bash or PowerShell command, the hook program refuses
// on its own a command that the shell analysis finds able to destroy data outside the
// project folder, on a disk or in a database. It never allows anything itself.
#pragma once

#include <string>
#include <string_view>

#include "engine/base/json.h"

namespace tv {

/// The refusal's reason, as Claude Code shows it to the model.
inline constexpr std::string_view kGuardRefusal =
    "The Tollivane guard did not run this command: it can destroy data outside the project folder, on a disk, "
    "or in a database, and that cannot be undone. Do not try to reach the same result another way. Tell the "
    "owner, in the owner's language, which command you wanted to run and why. Only the owner can run it, or "
    "turn the guard off in the settings of Tollivane.";

/// The pre-tool-use refusal as compact JSON, without a line end.
std::string guard_denial_text();

/// True when the record's tool call must be refused: a Bash or PowerShell command, a
/// project folder (the record's project_dir, else its cwd) that is not empty, and one of
/// the verdict's destroy flags set. An input cut at the size limit (no parsed input, but a
/// raw text) is refused as well: what it holds cannot be told.
bool guard_refuses(const Json& record);

}  // namespace tv

// The entries of the looks: a file a read tool names, and a shell command, walked command by
// command with what earlier commands set and where they moved. The first objection ends a
// look; an empty outcome means the request only looks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/permit/looks/context.h"

namespace tv {

/// For Read and NotebookRead (`folder_search` false) and Grep (true).
LookOutcome look_read_tool_path(std::string_view path, bool folder_search, const ShellProject& project);

/// For Bash and PowerShell requests; only the tool name "PowerShell" selects PowerShell.
LookOutcome look_shell_command(std::string_view tool, std::string_view command, const ShellProject& project);

/// The value of the environment variable whose name equals `name` without regard to ASCII
/// case; none when no such variable is set.
std::optional<std::string> env_var_any_case(std::string_view name);

/// A fresh context: the check of the project, the project folder as the one current
/// folder, no environment reader.
LookContext look_context_new(const ShellProject& project, bool powershell);

/// Walks a whole command text with the given context.
LookOutcome look_script(LookContext& looks, std::string_view text);

}  // namespace tv

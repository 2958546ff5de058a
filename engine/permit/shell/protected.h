// Protected agent files: Claude Code's control files in a project (.claude/settings.json,
// .claude/settings.local.json, everything under .claude/hooks/, .mcp.json) and git's
// worktree records (.git/worktrees/). A tool request that writes there could change what
// the agent may do, or what runs around it, without the person seeing it; the permission
// gate counts such a request as work outside the project.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json.h"
#include "engine/permit/shell/project.h"

namespace tv {

/// Whether the tool request (Bash, PowerShell, Edit, Write, MultiEdit, NotebookEdit) writes
/// a protected file of the project; every other tool, and an input that is no object, no.
bool permit_request_protected_write(std::string_view tool, const Json& input, const ShellProject& context);

/// Whether the command writes a protected file, or changes the repository's configuration
/// with `git config`; read as PowerShell only for the tool name "PowerShell".
bool shell_protected_write(std::string_view tool, std::string_view command, const ShellProject& context);

/// Whether the absolute path is a protected file of the project folder (also the
/// repository's config, hooks and attributes, for a worktree those of its main
/// repository), by keys and then by the real locations (links followed).
bool protected_path_check(std::string_view path, std::string_view project_folder);

/// Whether the absolute path lies in the engine's data folder (outside its attachments),
/// by keys and then by the real locations; false without a data folder.
bool data_path_check(std::string_view path, const std::optional<std::string>& data_folder);

/// Whether the tool request reads or writes the engine's data folder through any path it
/// names: a file tool's path, a search from a folder that holds it, a Glob pattern into
/// it, a shell command's words or text.
bool permit_request_data_use(std::string_view tool, const Json& input, const ShellProject& context);

/// The path's real location with links followed; a part that does not exist yet is added
/// back to the nearest ancestor that does. None for a root or a path ending in "..".
std::optional<std::string> path_real_resolve(std::string_view path);

/// Whether the key is the project's .claude folder or lies inside it.
bool claude_folder_match(std::string_view key, std::string_view project_key);

/// Whether the request's path counts as inside for the gate, given the gate's outside mark.
bool permit_path_inside(const ShellProject& context, bool outside_mark, const std::optional<std::string>& path,
                        bool reading);

}  // namespace tv

// The files a shell command text writes or creates: output redirections and the targets of
// the commands that write files (tee, touch, sed -i, cp/mv and their PowerShell forms,
// Set-Content, Out-File, New-Item), following the command's changes of folder. It judges
// nothing; the driver uses the list to see which instruction files a command may change.
// Shared with the hook program, so it depends only on this folder and the standard library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tv {

/// The cleaned absolute paths, in order and without duplicates, that `command` writes or
/// creates when run from `current_folder`; `powershell` picks the dialect. Words that
/// cannot be read as a path (variables, the null device) are left out. Never fails.
std::vector<std::string> shell_written_paths(std::string_view command, bool powershell,
                                             std::string_view current_folder);

}  // namespace tv

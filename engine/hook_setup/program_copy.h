// The copy of the hook program in the data folder's bin folder: the file that Claude Code
// and the engine's agent sessions run, so an update of the installed system never replaces
// a program file a session is still running. A copy in use is moved aside first; old
// set-aside copies are cleared at a later install.
#pragma once

#include <string>

#include "engine/hook_setup/settings.h"

namespace tv {

/// <data>/bin/tollivane-hook; touches no file.
std::string hook_program_path(const std::string& data_dir);

/// Makes the installed copy equal to `source` (nothing is written when it already is) and
/// gives its path; program_missing when the source is no file, could_not_write when a step
/// fails.
HookResult<std::string> hook_program_install(const std::string& source, const std::string& data_dir);

}  // namespace tv

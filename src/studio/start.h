// The studio's start: the window shell's application with the application scheme, one
// running copy, the commands and the window events, and the setup step that opens the
// data folder and database, links to (or starts) the local engine, starts the duties when
// no other process runs them, registers the studio's state and makes the window and tray.
#pragma once

#include <string>
#include <vector>

#include "engine/base/error.h"

namespace tv {

class StudioApp;

/// Runs the studio until it is told to exit; gives the exit code.
int run_studio(const std::vector<std::string>& args);

/// The setup step, on the main thread before the loop turns (the shell is set on `app`).
/// The data folder is given (the default one in the program).
Result<void> studio_setup(StudioApp& app, const std::string& data);

}  // namespace tv

// Starting copies of this program: the local engine when none answers (detached, so it
// outlives the studio), and a new studio after an update, which then ends this one.
#pragma once

#include <string>

#include "engine/base/error.h"

namespace tv {

class StudioApp;

/// Starts `program --engine --data <data>` detached; the error says why it could not.
Result<void> engine_process_start(const std::string& program, const std::string& data);

/// The program path without an ending ".old" plus digits that an update gave the file it
/// moved aside.
std::string program_path_clean(const std::string& path);

/// When the studio's state is registered: starts the program (`app.program`, cleaned)
/// with --restart-after and this process's id (and --hidden while the window is hidden),
/// closes the engine link and asks the shell to exit with 0. A failed start changes nothing.
void studio_relaunch(StudioApp& app);

}  // namespace tv

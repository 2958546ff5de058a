// The studio's commands as the page calls them: `ask` first, then the studio's own
// command table (`probe`, `probe_report`, `quit`, `hide_window` and the commands of files,
// links, sign-ins and attachments), and the quitting of the studio.
#pragma once

#include <optional>
#include <string>

#include "engine/base/json.h"
#include "platform/web_view.h"

namespace tv {

class StudioApp;

/// The shell's command hook: `ask` to its road on the worker pool, the rest to
/// invoke_dispatch; a name nobody takes is refused with "command NAME not found".
void studio_command(StudioApp& app, platform::CommandCall call);

/// Takes the call when its name is in the command table (exact, case-sensitive); false
/// (nothing answered) otherwise.
bool invoke_dispatch(StudioApp& app, platform::CommandCall& call);

/// `probe`: the value of the first of TOLLIVANE_SPIN, TOLLIVANE_PROBE, TOLLIVANE_SHOW that
/// is set (also empty) as text; absent when none is (or its value is not valid text).
std::optional<std::string> probe_value();

/// Tells a running engine `shutdown` (stop) or `leave` (never starting one), closes the
/// engine link and asks the shell to exit with 0; ends the process when it cannot.
void studio_quit(StudioApp& app, bool stop);

}  // namespace tv

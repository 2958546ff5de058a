// Moving a file or folder to the desktop's wastebasket, from which the person can bring it
// back (on Linux the desktop Trash in the user's data folder, through GIO).
#pragma once

#include <string>

#include "engine/base/error.h"

namespace tv::platform {

/// Moves the entry at the absolute path to the Trash; the last part of the path is not
/// followed. Fails with GIO's words when there is no Trash for it or the move fails.
Result<void> trash_move(const std::string& path);

}  // namespace tv::platform

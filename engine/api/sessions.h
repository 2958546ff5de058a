// The session and message commands of the interface's session list and session view: one
// session, a project's sessions, search, the pages of a session's messages and steps, and
// the person's small changes (title, pin, archive, seen); and `rescan`, which reads the
// agent programs' session logs again.
#pragma once

#include <string_view>

#include "engine/api/dispatch.h"

namespace tv {

/// The records of the session commands.
std::span<const Operation> api_sessions_operations();

}  // namespace tv

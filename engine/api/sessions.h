// The session and message commands of the interface's session list and session view: one
// session, a project's sessions, search, the pages of a session's messages and steps, and
// the person's small changes (title, pin, archive, seen); and `rescan`, which reads the
// agent programs' session logs again.
#pragma once

#include <string_view>

#include "engine/api/dispatch.h"

namespace tv {

/// Answers the session commands; not mine for every other name.
ApiOutcome api_sessions_dispatch(const EngineContext& ctx, std::string_view name, const Json& args);

}  // namespace tv

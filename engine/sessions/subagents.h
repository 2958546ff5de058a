// The subagents of sessions, kept in `subagents`: a Claude Code subagent writes its own
// transcript beside its session's log (with a meta file that names its kind and place in the
// tree of agents), whose row follows the file; a Codex or Grok subagent is a session of its
// own whose log names its parent, linked once. The session scan calls both for every log.
#pragma once

#include <optional>
#include <string>

#include "engine/base/error.h"
#include "engine/sessions/homes.h"

namespace tv {

class Db;

/// Brings the row of one Claude Code subagent transcript (a record with an agent id) up to
/// date. Gives true when the row is new or its tail changed; an unchanged size and time
/// read nothing. Errors: the row's write.
Result<bool> claude_subagent_store(Db& db, const UsageLogFile& file);

/// Links a Codex or Grok subagent session (its native id and log) to its parent. Gives the
/// parent's session id; none for a log that is not a subagent's, a guardian (whose row is
/// still written) or provider claude. Errors: the row's write.
Result<std::optional<std::string>> subagent_session_link(Db& db, Provider provider, const std::string& native_id,
                                                       const std::string& file_path);

}  // namespace tv

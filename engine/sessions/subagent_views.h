// What the interface shows of a session's subagents: the list under a session (each
// subagent with its live state, times and token use) and one subagent's conversation,
// page by page, read from its own transcript. The last transcript read stays parsed in a
// process-wide slot, so that paging back through it does not read it again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/json.h"

namespace tv {

class Db;

/// The subagents of a session (guardians left out), oldest first, each an object with
/// "agent", "provider", "kind", "name", "model", "effort", "background", "depth",
/// "parent_agent", "session", "state", "started_ms", "last_ms" and "usage". Errors: the
/// database's.
Result<Json> session_subagents_list(Db& db, std::string_view session_id, int64_t now_ms);

/// The most messages one page of a subagent's conversation holds.
inline constexpr int64_t kSubagentPageMost = 2000;

/// One page of a subagent's conversation: {"card", "messages", "steps", "total"}. The
/// page ends before message `before` (counted from 1) when given, else at the last, and
/// holds at most `limit` (1 to 2000) messages with the steps between them. A subagent with
/// a session of its own answers its card alone. Errors: no such subagent, the database's,
/// a transcript that is gone or cannot be read.
Result<Json> subagent_transcript(Db& db, std::string_view session_id, std::string_view agent_id, int64_t limit,
                                 std::optional<int64_t> before, int64_t now_ms);

/// How many times a transcript was parsed for a page (the slot missed).
uint64_t subagent_transcript_parses();

}  // namespace tv

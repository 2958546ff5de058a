// Two checks inside the session-log store's transaction: the project memory this system put
// in front of a prompt is cut out of the stored user message again (when a recorded delivery
// proves it), and a tool call that just wrote an instruction or settings file of an agent
// becomes a recorded change of that file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/sessions/log_digest.h"

namespace tv {

class Conn;

/// Removes a delivered memory block from the front of a user message when a delivery of
/// the session's runs proves it (its hash and its prompt); the log's first and last prompt
/// follow. Any trouble reading the deliveries leaves the message as it is.
void memory_prefix_strip(Conn& c, LogMessage& message, std::string_view provider, std::string_view native_id,
                         ParsedSessionLog& log);

/// Records a change of each instruction file that a succeeded tool call of the session
/// wrote at most 599 seconds before now_ms. Errors: the database's.
Result<void> instr_changes_from_writes(Conn& c, const std::optional<std::string>& claude_dir,
                                       std::string_view session_id, const std::vector<LogToolResult>& results,
                                       int64_t now_ms);

}  // namespace tv

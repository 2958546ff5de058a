// Reading Codex's rollout files (one JSON object per line, under its home's `sessions` and
// `archived_sessions`) into the record the session store writes: messages (each prompt
// once, however many times Codex reports it), tool calls as steps, edited files, the
// session's folder, origin, model, effort, context size and how the log ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/sessions/log_digest.h"

namespace tv {

/// The 36-character session id at the end of a rollout file's stem; none otherwise.
std::optional<std::string> codex_session_id_from_file(std::string_view path);
/// The input tokens of the last call of a `token_count` payload (above 0) and the model's
/// context window when given; none without a positive count.
std::optional<std::pair<int64_t, std::optional<int64_t>>> codex_token_info(const Json& payload);

/// Where a session came from, by the payload of its meta line: "codex_subagent" for a
/// subagent, else its "originator", else its "source" text; none otherwise.
std::optional<std::string> codex_session_origin(const Json& payload);

/// The payload of a rollout file's first line (read up to 4 MiB) when that line is a JSON
/// object of type "session_meta"; none when the file cannot be read or the line is another.
std::optional<Json> codex_session_meta_read(const std::string& path);

/// The texts of the items of those two types, one line feed between them; a text content
/// gives itself; anything else the empty text.
std::string codex_content_text(const Json& content, std::string_view type_a, std::string_view type_b);

/// The person's own words with Codex's leading context blocks removed.
std::string codex_context_blocks(std::string_view text);

/// True when this user message was recorded already; updates the cursor either way.
bool codex_user_repeat_check(UserCursor& mark, std::string_view text, std::string_view id, std::string_view reported_by);

/// The steps of one tool call payload.
std::vector<LogStep> codex_tool_steps(const Json& payload);

/// A command value as text: the script alone for `sh -lc SCRIPT` and `pwsh -Command SCRIPT`.
std::string codex_shell_command_text(const Json& value);

/// One picture step per data-URL picture in a tool output, detail "<offset>:<index>".
std::vector<LogStep> codex_output_images(const Json& payload, uint64_t offset);

/// Reads the rollout file from `start` to its last complete line into `log` (the session's
/// first lines count as such when `from_start`); gives the offset after the last line read.
/// Errors: the file's (`log` keeps what was read before).
Result<uint64_t> codex_rollout_read(const std::string& path, uint64_t start, bool from_start, ParsedSessionLog& log);

/// Reads the rollout file from `offset` to its last complete line, continuing the open
/// tool calls and the user cursor handed in (empty ones for a fresh read). Errors: the file's.
Result<ParsedSessionLog> codex_file_parse(const std::string& path, uint64_t offset, OpenTools open_tools,
                                          UserCursor cursor);

}  // namespace tv

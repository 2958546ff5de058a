// Reading Grok's session files (a session folder per session under a project folder in its
// home's `sessions`, with `updates.jsonl` and `summary.json`) into the record the session
// store writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/sessions/log_digest.h"

namespace tv {

/// The facts of a session's `summary.json`; every field absent when it cannot be read.
struct GrokSessionSummary {
  std::optional<std::string> cwd;
  std::optional<std::string> title;
  bool title_is_manual = false;
  std::optional<std::string> current_model_id;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> created_at;
  std::optional<std::string> session_kind;
  std::optional<std::string> parent_session_id;
};

/// The summary beside a session log (`summary.json` in the log's folder).
GrokSessionSummary grok_summary_read(const std::string& log_path);

/// The session's working folder: the project folder's `.cwd` file, else its decoded name;
/// empty when the path has no project folder.
std::string grok_session_cwd(const std::string& log_path);

/// The name of the tool an update is about: the name under Grok's tool key in "_meta",
/// else "title", else "tool".
std::string grok_tool_name(const Json& update);

/// The text of an agent-protocol content value.
std::string acp_content_text(const Json& content);

/// The steps of one Grok tool call (zero or one).
std::vector<LogStep> grok_tool_steps(std::string_view name, const Json& raw_input);

/// Reads `updates.jsonl` from `offset` to its last complete line, continuing the open tool
/// calls handed in. Errors: the file's.
Result<ParsedSessionLog> grok_session_log_read(const std::string& path, uint64_t offset, OpenTools open_tools);

}  // namespace tv

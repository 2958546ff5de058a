// Steps of a session as the steps view shows them: the detail text of a step, the lines an
// edit added and removed, the display form of a tool's name, and the steps of a patch or a
// tool script. Shared by the readers of the three agent programs' logs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sessions/log_digest.h"

namespace tv {

/// A step with the name as given and the text as detail: its lines trimmed, blank ones
/// left out, joined by " ⏎ ", cut to 299 characters and "…" when longer than 300.
LogStep step_lines_make(StepKind kind, std::string_view name, std::string_view text);

/// Lines added and removed when `old_text` becomes `new_text`, the lines compared as
/// multisets (a carriage return before a line feed dropped).
std::pair<int64_t, int64_t> line_change_counts(std::string_view old_text, std::string_view new_text);

/// Text lines of a text: a last line without a line feed counts; the empty text has none.
int64_t text_line_count(std::string_view text);

/// "mcp__server__tool" as "server: tool"; any other name unchanged.
std::string tool_name_display(std::string_view name);

/// One edit step per file that a patch adds, updates or deletes, with its added and removed
/// lines; one edit step with an empty detail when the patch names no file.
std::vector<LogStep> patch_steps(std::string_view tool, std::string_view patch);

/// The steps of the tool calls (`tools.NAME(`) written in a tool script; none when it calls
/// no tool.
std::vector<LogStep> exec_script_steps(std::string_view script);

}  // namespace tv

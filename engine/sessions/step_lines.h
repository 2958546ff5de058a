// Steps of a session as the steps view shows them: the detail text of a step, the lines an
// edit added and removed, the display form of a tool's name, and the steps of a patch or a
// tool script. Shared by the readers of the three agent programs' logs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sessions/log_digest.h"

namespace tv {

/// The step one tool call makes; the log readers add its place in the session.
using ToolStep = LogStep;

/// A step with the name as given and the text as detail: its lines trimmed, blank ones
/// left out, joined by " ⏎ ", cut to 299 characters and "…" when longer than 300.
LogStep step_lines_make(StepKind kind, std::string_view name, std::string_view text);

/// Lines added and removed when `old_text` becomes `new_text`, the lines compared as
/// multisets (a carriage return before a line feed dropped).
std::pair<int64_t, int64_t> line_change_counts(std::string_view old_text, std::string_view new_text);

/// The same counts under the name the edit readers use.
inline std::pair<int64_t, int64_t> replacement_line_counts(std::string_view old_text, std::string_view new_text) {
  return line_change_counts(old_text, new_text);
}

/// Text lines of a text: a last line without a line feed counts; the empty text has none.
int64_t text_line_count(std::string_view text);

/// "mcp__server__tool" as "server: tool"; any other name unchanged.
std::string tool_name_display(std::string_view name);

/// One edit step per file that a patch adds, updates or deletes, with its added and removed
/// lines; one edit step with an empty detail when the patch names no file.
std::vector<LogStep> patch_steps(std::string_view tool, std::string_view patch);

/// The steps of the tool calls (`tools.NAME(`) written in a tool script, in order; the
/// program's bookkeeping calls (wait, plans, permission requests, the clock) make none.
std::vector<LogStep> script_tool_steps(std::string_view script);
/// The same as script_tool_steps.
inline std::vector<LogStep> exec_script_steps(std::string_view script) { return script_tool_steps(script); }

/// A quoted string literal ("...", '...' or `...`) of a script starting at byte `at`: its
/// value with the escapes read, and the byte just behind its closing quote. None when no
/// quote stands there or the script ends before the literal does.
std::optional<std::pair<std::string, size_t>> script_string_literal(std::string_view script, size_t at);

/// The string value of the argument `key` (written bare or in double quotes, then a colon)
/// of the call whose arguments begin at `start`; none when the call has no such argument.
std::optional<std::string> script_call_argument(std::string_view script, size_t start, std::string_view key);

/// The patch of an apply_patch call whose arguments begin at `start`: the string literal
/// standing first (white space before it skipped), else the argument "input"; none when
/// the call has neither.
std::optional<std::string> script_patch_argument(std::string_view script, size_t start);

}  // namespace tv

// The run events of Codex runs in the shapes of Claude Code's stream messages (what Codex
// says, the tools it uses and what they gave back, the prompt, the end of a turn), so that
// the studio reads both programs alike; and the small texts both Codex drivers make of
// Codex's own words: the gist of its error output, the text of an error object, the
// speed word as Codex's service tier and the key of an approval request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json.h"

namespace tv {

/// A tool call inside a said body.
struct CodexToolUse {
  std::string id;
  std::string name;
  Json input;
};

/// {"type":"assistant","message":{"role":"assistant","model":"codex","content":[...],
/// "stop_reason":null}}: a text block when the text is not empty, then the tool use.
/// An assistant message of the program named `model` in Claude Code's shape: a text block
/// when the text is not empty, then the tool call.
Json assistant_body_of(std::string_view model, std::string_view text, const std::optional<CodexToolUse>& tool);
Json codex_said_body(std::string_view text, const std::optional<CodexToolUse>& tool);
/// {"type":"user","message":{"role":"user","content":[{"type":"tool_result",
/// "tool_use_id","is_error","content"}]}}
Json codex_tool_result_body(std::string_view tool_use_id, bool is_error, std::string_view content);
/// The prompt as Claude Code echoes it: {"type":"user","uuid","message":{...},"isReplay":true}.
Json codex_prompt_body(std::string_view prompt_id, std::string_view text);
/// {"type":"result","subtype":"error_during_execution","is_error":true,"result","num_turns":1}
/// and, when `why` is given, "why" last.
Json codex_failed_turn_body(std::string_view result, std::optional<std::string_view> why = std::nullopt);
/// {"cli": cli, "text": text}
Json codex_warned_body(std::string_view cli, std::string_view text);

/// The line of Codex's error output that says what went wrong: the first holding " ERROR "
/// (else the first non-blank one), after the level, without a leading "module::path: ";
/// at most 400 characters. Empty when there is no line.
std::string codex_stderr_gist(std::string_view text);
/// The same pick without the cut: the text after the level with the module path dropped.
std::string codex_log_error_pick(std::string_view text);

/// The text of a Codex error object: its `message` when not blank (else the fallback, else
/// "Codex stopped with an error"), then its `additionalDetails` and the `detailedExplanation`
/// of its `misalignment`, each after a blank line when it adds something new.
std::string codex_turn_error_text(const Json& error, std::string_view fallback);

/// The strings of item[key] joined by a blank line; empty when there are none.
std::string codex_text_parts_join(const Json& item, std::string_view key);

/// A speed word as Codex's service tier: trimmed, lower case, letters, digits, "-" and "_"
/// only; "fast" is "priority". Absent for an empty or unusable word.
std::optional<std::string> codex_service_tier(std::string_view word);

/// "<prefix>-<start>-<id>": a text id unchanged, any other as its JSON text.
std::string request_key_make(std::string_view prefix, uint64_t start, const Json& id);

/// The text of a top-level key of Codex's `config.toml`: the first line `key = value`
/// before any table header, the value trimmed and stripped of double quotes.
std::optional<std::string> codex_toml_value(std::string_view text, std::string_view key);

/// The text trimmed of white space, or absent when it is absent or blank.
std::optional<std::string> text_trimmed_or_none(const std::optional<std::string>& text);

/// What a finished MCP tool call gave: the texts of its result's content joined by line
/// feeds; a failure (an `error`, or the status "failed") without texts gives the error's
/// message.
struct CodexToolOutcome {
  bool is_error = false;
  std::string content;
};
CodexToolOutcome codex_mcp_outcome(const Json& item);
/// A web search item's query: its `query` when not empty, else its action's.
std::string codex_search_query(const Json& item);
/// Its results as "title\nurl" entries joined by a blank line.
std::string codex_search_results(const Json& item);

/// Whether the effort is one Codex may be given: ASCII letters and digits only, not empty.
bool codex_effort_plain(std::string_view effort);

}  // namespace tv

// Grok's words put into the studio's: its tool names and arguments in Claude Code's tool
// vocabulary, the bodies of its said and tool-result events, the choice among the options
// of its permission requests, and the hook file that makes it ask before each tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/agents/codex/bodies.h"
#include "engine/base/json.h"

namespace tv {

/// The studio's tool name and input for a Grok tool; an unknown name passes unchanged.
std::pair<std::string, Json> grok_tool_translate(std::string_view name, const Json& raw_input);

/// A tool call of an assistant message: its id, name and input.
using GrokToolUse = CodexToolUse;

/// {"type":"assistant","message":{"role":"assistant","model":"grok","content":[...],
/// "stop_reason":null}}: a text block when the text is not empty, then the tool call.
Json grok_assistant_body(std::string_view text, const std::optional<GrokToolUse>& tool);

/// Whether a hook run of the studio's plug-in ("grok-ask" in its name) failed.
bool grok_hook_run_failed(const Json& runs);

/// The option of a permission request that answers it: the first of the exact kind
/// (allow_once or reject_once), else the first whose kind begins "allow" or "reject";
/// null when none fits.
Json grok_option_choose(const Json& options, bool allow);

/// The text of `hooks.json`: one PreToolUse command that tells Grok to ask the client.
std::string grok_hooks_file_text();

}  // namespace tv

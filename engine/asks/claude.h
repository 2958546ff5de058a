// The one-question run of Claude Code: "-p" with a system prompt file, one stream-JSON user
// message on standard input, tools only for the web and a readable folder, and the check
// that the program runs on the subscription it is signed in to, not on a key.
#pragma once

#include <optional>
#include <string>

#include "engine/asks/once.h"

namespace tv {

/// Runs the question through Claude Code; blocks until the answer, a failure, the deadline
/// or a stop.
AskResult agent_ask_claude(const AskWay& way, const AskRequest& request, AskStop& stop);
/// The way's model text.
std::string ask_claude_label(const AskWay& way);
/// The command of the run: arguments, working folder (the scratch folder) and environment.
/// `system_file` is the full path of system.txt.
ChildProgram ask_claude_command(const AskWay& way, const AskRequest& request, const std::string& system_file);
/// A failed AskFailure when an init event names a key source other than "none".
std::optional<AskFailure> ask_claude_key_check(const Json& event);
/// The result event as an answer (model falls back to `model`) or a failure.
AskResult ask_claude_result_read(const Json& event, const std::string& model);

}  // namespace tv

// The one-question run of Codex: "exec --json" with the prompt on standard input, every
// changing or outside tool switched off, an optional answer schema, and the check that
// Codex used no tool it was not given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/asks/once.h"

namespace tv {

/// Runs the question through Codex, with pictures for the model to look at (the ask layer
/// gives none); blocks until the answer, a failure, the deadline or a stop.
AskResult agent_ask_codex(const AskWay& way, const AskRequest& request, const std::vector<std::string>& pictures,
                          AskStop& stop);
/// "codex:" and the model, or "codex" when the model is empty.
std::string ask_codex_label(const AskWay& way);
/// The command of the run; `schema_path` when a schema file was written.
ChildProgram ask_codex_args(const std::string& program, const std::optional<std::string>& account_folder,
                            const std::string& model, const std::string& effort,
                            const std::optional<std::string>& schema_path, bool web, const std::string& folder);
/// The tool Codex used without being given it, or nothing.
std::optional<std::string> ask_codex_tool_check(const Json& event, bool web);
/// All stdout lines of a run turned into its result.
AskResult ask_codex_events_read(const std::vector<std::string>& lines, bool web);

}  // namespace tv

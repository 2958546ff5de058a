// The models Claude Code offers, asked of the program itself: its answer to the control
// protocol's "initialize" request lists them, the entry "default" with the model it stands
// for now. A live run put back on "default" is set to that model, so that the change can be
// confirmed against what the program then reports.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "engine/base/json.h"

namespace tv {

/// Starts the Claude Code program at `program` in stream-JSON mode (with CLAUDE_CONFIG_DIR
/// set to `config_dir` when given), asks it to initialize and answers the "models" array of
/// its answer; the program is ended afterwards. Errors: the start's sentence, or "the CLI
/// gave no list of models" (no answer within 30 seconds, an error answer, no array).
std::expected<Json, std::string> cli_models_list(const std::string& program,
                                                 const std::optional<std::string>& config_dir);

/// The model that the entry "default" of a models list stands for: its "resolvedModel",
/// trimmed, when that is a text neither empty nor "default". Error: "it does not say which
/// model it works with" (also when `list` is not an array).
std::expected<std::string, std::string> claude_default_model_of(const Json& list);

/// cli_models_list, then claude_default_model_of; the list's error is passed on.
std::expected<std::string, std::string> claude_default_model_resolve(const std::string& program,
                                                                     const std::optional<std::string>& config_dir);

}  // namespace tv

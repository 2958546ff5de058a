// The models Claude Code offers, asked of the program itself: its answer to the control
// protocol's "initialize" request lists them, the entry "default" with the model it stands
// for now. A live run put back on "default" is set to that model, so that the change can be
// confirmed against what the program then reports. The kept report (the setting
// "cli.claude.offer") is turned into the model choosers' list, best model first.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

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

/// A model an agent program offers, as the model choosers show it.
struct Model {
  std::string id;
  std::string name;
  std::vector<std::string> efforts;
  std::string default_effort;
  bool operator==(const Model&) const = default;
};

/// {"id", "name", "efforts", "default_effort"}.
Json model_to_json(const Model& model);

/// The rank of one entry of Claude Code's models report, higher is better: 100 for a
/// "most capable" description, 1 for one saying a newer version is available, else by the
/// family its "resolvedModel" and "value" name: fable 50, opus 40, sonnet 30, haiku 10,
/// anything else 5. Members that are missing or not texts count as empty.
int claude_model_rank(const Json& entry);

/// The models of a report ({"models": [...]}) best first (equal ranks keep the report's
/// order), without the entry "default" and entries lacking a text "value". Never fails:
/// anything else than an object with a "models" array gives no models.
std::vector<Model> claude_models_parse(const Json& report);

/// The alias used when no model is known: "opus".
std::string claude_model_default();

}  // namespace tv

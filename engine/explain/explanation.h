// The plain-language explanation of a waiting permission request: the checked facts always,
// and a short text by an agent model unless the person switched it off. Both reach the
// studio as "ask_explain" events of the run. Model texts are kept in a store under the data
// folder, so one request shape in one project and language is explained once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.h"
#include "engine/explain/facts.h"
#include "engine/store/settings.h"

namespace tv {

class Db;

/// A model's raw answer with who wrote it and the model it reports.
struct ExplainAnswer {
  std::string text;
  std::string by;
  std::string model;
};

/// Asks a model: (project folder, instruction, input) to the raw answer, or why not.
using ExplainAsker =
    std::function<std::expected<ExplainAnswer, Wait>(const std::string&, const std::string&, const std::string&)>;

/// Where the events go: the run, and the call that tells the studio the run changed.
struct ExplainTarget {
  Db& db;
  int64_t run_id = 0;
  std::function<void(int64_t)> run_changed;
};

/// The files the store keeps at most.
inline constexpr size_t kExplainedMost = 400;

/// The event body {request_id, facts, state[, text, by]}.
Json explain_event_body(const Json& request_id, const std::vector<std::string>& facts, std::string_view state,
                        const std::optional<std::pair<std::string, std::string>>& text_by);

/// The instruction to the model, in English or Japanese ("ja").
std::string explain_instruction(std::string_view lang);

/// The model input: tool, computer, project folder, label, facts, and the command or input.
Json explain_model_input(const ExplainRequest& request, const std::vector<std::string>& facts);

/// The store's file name stem of a request shape (16 hex digits).
std::string explain_store_key(const ExplainRequest& request, std::string_view lang);

/// The usable explanation of a raw answer (cleaned), or none.
std::optional<std::string> explain_answer_clean(std::string_view answer);

/// Explains one request: facts, then the stored or a fresh model text; events go to `target`.
void explain_request(Db& db, const std::string& data_folder, const ExplainRequest& request, const Json& request_id,
                     const ExplainAsker* asker, const ExplainTarget& target, const FactsClock& clock);

/// The engine's asker: the project's chosen agent program, held off for ten minutes after a
/// failure, asked once with no tools.
std::expected<ExplainAnswer, Wait> engine_explain_ask(Db& db, const std::string& data_folder,
                                                      const std::string& project_folder,
                                                      const std::string& instruction, const std::string& input);

}  // namespace tv

// The ask layer: every area that needs one answer from an agent program outside a session
// goes through it. It chooses who answers for a project and task (or for a choice and models
// of the caller's own), checks the sign-in, asks each model's way in turn, and gives back
// the answer or the sentence that says why the job waits. It never switches to another
// program or account.
//
// Locks: the folder map's lock only to find a folder's lock; a folder's lock for a whole
// ask (asks of one scratch folder run one at a time); an asker's own lock only around its
// latest problem. Taken in that order; the sign-in cache's lock is never held with them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/asks/once.h"
#include "engine/run/signin.h"
#include "engine/store/settings.h"

namespace tv {

class Db;

/// Who answers the asks of one job.
struct Asker {
  Choice choice;
  std::string label;    // "Claude", "Codex · Work", ...
  std::string program;  // the program file
  std::vector<AskWay> ways;  // one per model, tried in order
  std::string effort;
  std::string scratch;
  std::optional<std::string> account_folder;
  std::chrono::nanoseconds time_limit{std::chrono::seconds(240)};
  bool web = false;
  /// The sign-in cache the asker's checks use (the process's one unless a test gives its own).
  SigninCache* cache = &signin_cache();

  Asker();
  /// A copy of the latest problem; none after an answer.
  std::optional<Wait> latest_problem() const;
  void latest_problem_set(std::optional<Wait> wait);

 private:
  struct Problem {
    mutable std::mutex lock;
    std::optional<Wait> wait;  // guarded by lock
  };
  std::shared_ptr<Problem> problem_;
};

/// The asker of a project's task: the saved or picked choice, the task's models and effort.
std::expected<Asker, Wait> agent_choose_for_task(Db& db, const std::string& data_folder, std::string_view computer,
                                                 int64_t project_id, std::string_view task);
/// The asker of a choice with the caller's models and effort. Waits: "cli_missing" (the
/// program is not found), "gone" (the account is no longer known).
std::expected<Asker, Wait> agent_ask_chosen(Db& db, const std::string& data_folder, const Choice& choice,
                                            std::vector<std::string> models, std::string effort, std::string_view task);
/// A Wait when the chosen program cannot answer now (its sign-in), else none. The latest
/// problem is left alone.
std::optional<Wait> agent_cli_prepare(const Asker& asker);
/// Puts one question: the answer, or the sentence why there is none (kept as the latest
/// problem). Blocks; asks of one scratch folder run one after the other.
std::expected<AskAnswer, std::string> agent_ask_once(Asker& asker, const std::string& system,
                                                     const std::string& question,
                                                     const std::optional<std::string>& schema,
                                                     const std::optional<std::string>& readable_folder,
                                                     std::chrono::nanoseconds time_limit, AskStop& stop);
/// As agent_ask_once with the asker's limit and a stop of its own: (text, model) or a Wait.
std::expected<std::pair<std::string, std::string>, Wait> agent_ask_recorded(Asker& asker, const std::string& system,
                                                                           const std::string& question,
                                                                           const std::optional<std::string>& schema);
/// A copy of the asker's latest problem.
std::optional<Wait> asker_latest_problem(const Asker& asker);
/// A Wait stamped with the current time.
Wait ask_outcome_new(std::string_view code, std::string reason, const std::optional<Choice>& choice,
                     std::string_view label);
/// True when the model (identifier and display name, lower-cased) is a small one.
bool model_is_light(std::string_view id, std::string_view display_name);
/// Keeps the problem as the asker's latest and gives its sentence.
std::string ask_problem_report(Asker& asker, std::string_view code, std::string words);
/// "limit", "on_key", "signed_out" or "failed".
std::string ask_failure_kind(const AskFailure& failure);
/// The label of the asker's first way; empty when it has none.
std::string asker_model_label(const Asker& asker);

/// What the marketing area holds of an asker: its label and the recorded ask.
class AskerSource {
 public:
  explicit AskerSource(Asker asker) : asker_(std::make_shared<Asker>(std::move(asker))) {}
  std::string label() const { return asker_->label; }
  std::expected<std::pair<std::string, std::string>, Wait> ask(const std::string& system, const std::string& question,
                                                               const std::optional<std::string>& schema) {
    return agent_ask_recorded(*asker_, system, question, schema);
  }

 private:
  std::shared_ptr<Asker> asker_;
};

}  // namespace tv

// The ask layer.
#include "engine/asks/asker.h"

#include <array>
#include <filesystem>
#include <map>

#include "engine/agents/finders.h"
#include "engine/asks/choice.h"
#include "engine/asks/models.h"
#include "engine/base/clock.h"
#include "engine/base/unicode.h"
#include "engine/run/env.h"
#include "engine/sessions/accounts.h"

namespace tv {

namespace {

struct KindRule {
  std::string_view words, kind;
};
// Failure words that tell the sign-in is gone or is a key, tested in this order.
constexpr std::array<KindRule, 8> kAskKindRules = {{
    {"not running on the subscription", "on_key"},
    {"not signed in", "signed_out"},
    {"not logged in", "signed_out"},
    {"not authenticated", "signed_out"},
    {"please run /login", "signed_out"},
    {"invalid api key", "signed_out"},
    {"authentication_error", "signed_out"},
    {"oauth token has expired", "signed_out"},
}};

// One lock per scratch folder, for the life of the process.
std::shared_ptr<std::mutex> ask_folder_lock(const std::string& folder) {
  static std::mutex map_lock;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard g(map_lock);
  auto& slot = locks[folder];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::optional<Wait> asker_signin_wait(const Asker& asker) {
  auto problem = agent_signin_summary(asker.choice.kind, asker.program, asker.account_folder, asker.choice.account,
                                      *asker.cache);
  if (!problem) return std::nullopt;
  return problem_new(problem->code, problem->words, asker.choice, asker.label);
}

}  // namespace

Asker::Asker() : problem_(std::make_shared<Problem>()) {}

std::optional<Wait> Asker::latest_problem() const {
  std::lock_guard g(problem_->lock);
  return problem_->wait;
}

void Asker::latest_problem_set(std::optional<Wait> wait) {
  std::lock_guard g(problem_->lock);
  problem_->wait = std::move(wait);
}

std::expected<Asker, Wait> agent_choose_for_task(Db& db, const std::string& data_folder, std::string_view computer,
                                                 int64_t project_id, std::string_view task) {
  const std::vector<std::string> found = agent_clis_state(db);
  std::optional<Choice> choice = reader_choice_get(db, computer, project_id);
  if (!choice) {
    auto picked = reader_choice_pick(db, found, computer, project_id);
    if (!picked) return std::unexpected(picked.error());
    choice = *picked;
  }
  TaskModels models = task_model_setting(db, choice->kind, choice->account, task);
  return agent_ask_chosen(db, data_folder, *choice, std::move(models.models), std::move(models.effort), task);
}

std::expected<Asker, Wait> agent_ask_chosen(Db& db, const std::string& data_folder, const Choice& choice,
                                            std::vector<std::string> models, std::string effort, std::string_view task) {
  const std::string label = provider_account_pick(db, choice.kind, choice.account);
  const AgentProgram kind = agent_program_from_name(choice.kind).value_or(AgentProgram::claude);
  auto program = cli_find_for(db, agent_program_name(kind));
  if (!program)
    return std::unexpected(problem_new("cli_missing", std::string(agent_program_label(kind)) + " was not found on this computer",
                                       choice, label));
  auto folder = account_find(db, agent_program_name(kind), choice.account);
  if (!folder) return std::unexpected(ask_outcome_new("gone", "", choice, label));

  std::filesystem::path scratch = std::filesystem::path(data_folder) / "asks" / std::string(task);
  // Grok keeps files of its own in its working folder; its asks get a folder apart.
  if (kind == AgentProgram::grok) scratch /= "tollivane-asks";
  Asker asker;
  asker.choice = choice;
  asker.label = label;
  asker.program = *program;
  asker.effort = std::move(effort);
  asker.scratch = scratch.string();
  asker.account_folder = *folder;
  for (std::string& model : models)
    asker.ways.push_back(AskWay{kind, asker.program, std::move(model), asker.scratch, asker.account_folder});
  return asker;
}

std::optional<Wait> agent_cli_prepare(const Asker& asker) { return asker_signin_wait(asker); }

std::expected<AskAnswer, std::string> agent_ask_once(Asker& asker, const std::string& system,
                                                     const std::string& question,
                                                     const std::optional<std::string>& schema,
                                                     const std::optional<std::string>& readable_folder,
                                                     std::chrono::nanoseconds time_limit, AskStop& stop) {
  const std::shared_ptr<std::mutex> folder_lock = ask_folder_lock(asker.scratch);
  std::lock_guard hold(*folder_lock);

  if (auto wait = asker_signin_wait(asker)) return std::unexpected(ask_problem_report(asker, wait->code, wait->reason));

  AskRequest request;
  request.time_limit = time_limit;
  request.system = system;
  request.question = question;
  request.effort = asker.effort;
  request.schema = schema;
  request.readable_folder = readable_folder;
  request.web = asker.web;

  std::optional<AskFailure> last;
  for (const AskWay& way : asker.ways) {
    AskResult result = ask_way_ask(way, request, stop);
    if (result) {
      asker.latest_problem_set(std::nullopt);
      return std::move(*result);
    }
    last = result.error();
    if (ask_failure_kind(*last) != "failed") break;
  }
  if (!last) last = AskFailure::failed("no model was named");
  const std::string kind = ask_failure_kind(*last);
  // A lost sign-in is checked again by the next ask rather than served from the cache.
  if (kind == "signed_out" || kind == "on_key") asker.cache->remove(asker.program, asker.choice.kind, asker.account_folder);
  std::string reason = last->kind == AskFailure::Kind::stopped ? std::string("stopped") : last->text;
  return std::unexpected(ask_problem_report(asker, kind, std::move(reason)));
}

std::expected<std::pair<std::string, std::string>, Wait> agent_ask_recorded(Asker& asker, const std::string& system,
                                                                           const std::string& question,
                                                                           const std::optional<std::string>& schema) {
  AskStop stop;
  auto answer = agent_ask_once(asker, system, question, schema, std::nullopt, asker.time_limit, stop);
  if (answer) return std::pair{std::move(answer->text), std::move(answer->model)};
  if (auto problem = asker.latest_problem()) return std::unexpected(*problem);
  return std::unexpected(problem_new("failed", answer.error(), asker.choice, asker.label));
}

std::optional<Wait> asker_latest_problem(const Asker& asker) { return asker.latest_problem(); }

Wait ask_outcome_new(std::string_view code, std::string reason, const std::optional<Choice>& choice,
                     std::string_view label) {
  return problem_new(code, std::move(reason), choice, label);
}

bool model_is_light(std::string_view id, std::string_view display_name) {
  const std::string text = ascii_lower(std::string(id) + " " + std::string(display_name));
  for (std::string_view w : {"haiku", "mini", "nano", "fast"})
    if (text.find(w) != std::string::npos) return true;
  return false;
}

std::string ask_problem_report(Asker& asker, std::string_view code, std::string words) {
  Wait wait = problem_new(code, std::move(words), asker.choice, asker.label);
  std::string sentence = choice_problem_text(wait);
  asker.latest_problem_set(std::move(wait));
  return sentence;
}

std::string ask_failure_kind(const AskFailure& failure) {
  if (failure.kind == AskFailure::Kind::limit) return "limit";
  if (failure.kind == AskFailure::Kind::stopped) return "failed";
  const std::string lower = unicode_lower(std::string_view(failure.text));
  for (const KindRule& rule : kAskKindRules)
    if (lower.find(rule.words) != std::string::npos) return std::string(rule.kind);
  return "failed";
}

std::string asker_model_label(const Asker& asker) {
  if (asker.ways.empty()) return "";
  return ask_way_label(asker.ways.front());
}

}  // namespace tv

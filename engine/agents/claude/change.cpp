// The change of a live Claude Code run's model and effort: asked of the program through
// control requests, confirmed by asking it for its settings before and after; a change it
// said yes to but did not carry out is undone (run/change.h). Claude Code takes no speed.
#include "engine/agents/claude/live.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "engine/agents/claude/driver.h"
#include "engine/agents/claude/models.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/run/change.h"
#include "engine/run/registries.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/usage/prices.h"

namespace tv {

namespace {

struct ClaudeSettingsPair {
  std::string model;
  std::optional<std::string> effort;
};

constexpr std::string_view kClaudeUnconfirmed = "the CLI does not say what it works with, so a change could not be confirmed: ";

std::expected<ClaudeSettingsPair, std::string> claude_settings_of(ClaudeLive& live) {
  auto answer = claude_control_ask(live, Json{{"subtype", "get_settings"}});
  if (!answer) return std::unexpected(answer.error());
  const Json& applied = json_member(*answer, "applied");
  const Json& model = json_member(applied, "model");
  if (!model.is_string() || model.get_ref<const std::string&>().empty())
    return std::unexpected(std::string("it does not say which model it works with"));
  const Json& effort = json_member(applied, "effort");
  return ClaudeSettingsPair{model.get<std::string>(),
                            effort.is_string() ? std::optional<std::string>(effort.get<std::string>()) : std::nullopt};
}

// What stands before the first "[", trimmed, in lower case.
std::string claude_model_plain(std::string_view model) {
  std::string out(text_trim(model.substr(0, model.find('['))));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool claude_model_kept_matches(std::string_view after, std::string_view before, std::string_view asked) {
  if (after != before) return claude_model_same(asked, after);
  const std::string a = claude_model_plain(asked), n = claude_model_plain(after);
  if (a == n) return true;
  if (a == "sonnet" || a == "haiku" || a == "fable" || a == "opus") return n.find(a) != std::string::npos;
  if (a.size() >= 7 && n.size() >= 7 && a.starts_with("claude-") && n.starts_with("claude-"))
    return claude_model_same(a, n);
  return false;
}

Json claude_effort_settings(const std::optional<std::string>& effort) {
  return Json{{"subtype", "apply_flag_settings"}, {"settings", Json{{"effortLevel", effort ? Json(*effort) : Json(nullptr)}}}};
}

std::expected<Json, Refused> claude_model_change(EngineContext& ctx, int64_t run_id, ClaudeLive& live,
                                                 const std::optional<std::string>& asked_model,
                                                 const std::optional<std::string>& effort) {
  {
    std::lock_guard g(live.lock);
    if (live.turn) return std::unexpected(refused::Busy{});
  }
  auto before = claude_settings_of(live);
  if (!before) return std::unexpected(Refused::not_changed(std::string(kClaudeUnconfirmed) + before.error(), Json(nullptr)));
  std::optional<std::string> model = asked_model;
  if (model && *model == "default") {
    // The program is set to the model that "default" stands for now, so that what it
    // reports afterwards can confirm the change.
    auto row = run_get(*ctx.db, run_id);
    if (!row) return std::unexpected(Refused::storage(row.error().display()));
    if (!*row) return std::unexpected(refused::RunGone{run_id});
    auto resolved = claude_default_model_resolve((*row)->cli_path, live.claude_folder);
    if (!resolved)
      return std::unexpected(Refused::not_changed(std::string(kClaudeUnconfirmed) + resolved.error(),
                                                  change_settings_json(before->model, before->effort)));
    model = *resolved;
  }
  std::optional<std::string> error;
  if (model) {
    if (auto set = claude_control_ask(live, Json{{"subtype", "set_model"}, {"model", *model}}); !set) error = set.error();
  }
  if (effort && !error) {
    if (auto set = claude_control_ask(live, claude_effort_settings(effort)); !set) error = set.error();
  }
  const ClaudeSettingsPair after = claude_settings_of(live).value_or(*before);
  const bool model_matched = !model || claude_model_kept_matches(after.model, before->model, *model);
  const bool effort_matched = !effort || after.effort == effort;
  if (!error && model_matched && effort_matched) {
    {
      std::lock_guard g(live.settings.lock);
      if (model) live.settings.changed.model = *model;
      if (effort) live.settings.changed.effort = *effort;
    }
    const ModelChoice effective = run_effective_settings(live.settings);
    // The program took the change: it is recorded even when the row cannot be, and the
    // storage failure is reported beside it.
    auto kept = run_update_identity(*ctx.db, run_id, "", after.model, "", "");
    run_event_note(*ctx.db, run_id, "asked", std::nullopt,
                   change_settings_json(effective.model, effective.effort));
    Json set = change_settings_json(after.model, after.effort);
    set["from"] = change_settings_json(before->model, before->effort);
    run_event_note(*ctx.db, run_id, run_kind::model_set, std::nullopt, set);
    run_changed_notify(ctx, run_id);
    if (!kept) return std::unexpected(Refused::storage(kept.error().display()));
    return change_settings_json(after.model, after.effort);
  }
  // Not taken: the program is brought back to what it worked with before.
  if (after.model != before->model) (void)claude_control_ask(live, Json{{"subtype", "set_model"}, {"model", before->model}});
  if (after.effort != before->effort) (void)claude_control_ask(live, claude_effort_settings(before->effort));
  const ClaudeSettingsPair final_now = claude_settings_of(live).value_or(after);
  std::string reason;
  if (error)
    reason = *error;
  else if (model_matched && effort)
    reason = after.model + " does not work with the effort " + *effort + ": the CLI said yes and works with " +
             after.effort.value_or("no effort of its own");
  else
    reason = "the CLI said yes and still works with " + final_now.model;
  return std::unexpected(Refused::not_changed(reason, change_settings_json(final_now.model, final_now.effort)));
}


}  // namespace

std::expected<Json, Refused> ClaudeLive::model_change(EngineContext& ctx, const std::optional<std::string>& model,
                                                      const std::optional<std::string>& effort) {
  return claude_model_change(ctx, run_id, *this, model, effort);
}

std::expected<Json, Refused> ClaudeLive::speed_change(EngineContext&, const std::string&) {
  return std::unexpected(Refused::bad_request("only a Codex session is given a speed"));
}

}  // namespace tv

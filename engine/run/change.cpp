// The change of a live run's model, effort and speed; see change.h.
#include "engine/run/change.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "engine/agents/claude/driver.h"
#include "engine/agents/claude/models.h"
#include "engine/agents/codex/bodies.h"
#include "engine/agents/codex/models.h"
#include "engine/agents/codex/state.h"
#include "engine/agents/grok/driver.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/context.h"
#include "engine/run/live.h"
#include "engine/run/store.h"
#include "engine/store/db.h"

namespace tv {

namespace {

constexpr std::chrono::seconds kGrokChangeWait{30};

std::optional<std::string> change_trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto t = text_trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Json change_text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The settings in force before a change: the handle's model, else the one the row records.
std::expected<Json, Refused> change_from(Db& db, int64_t run_id, const ModelChoice& now) {
  auto row = run_get(db, run_id);
  if (!row) return std::unexpected(Refused::storage(row.error().display()));
  std::optional<std::string> model = change_trimmed(now.model);
  if (!model && *row && !(*row)->model.empty()) model = (*row)->model;
  return change_settings_json(model, now.effort);
}

// The run's models as Codex lists them on this computer; an empty list when unknown.
Json codex_listed_models(const CodexLive& live) {
  if (!live.home) return Json::array();
  const Json listed = codex_models_read(*live.home);
  const Json& models = json_member(listed, "models");
  return models.is_array() ? models : Json::array();
}

bool effort_plain(std::string_view effort) {
  for (char c : effort)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::expected<Json, Refused> codex_model_change(EngineContext& ctx, CodexLive& live,
                                                const std::optional<std::string>& model,
                                                const std::optional<std::string>& effort) {
  if (live.turn.load()) return std::unexpected(refused::Busy{});
  if (effort && !effort_plain(*effort)) return std::unexpected(Refused::bad_request(*effort + " is no effort of Codex"));
  auto from = change_from(*ctx.db, live.run_id, run_effective_settings(live.settings));
  if (!from) return std::unexpected(from.error());
  // "default" leaves the choice to Codex: no model is sent with the next turn.
  const bool to_default = model && *model == "default";
  if (model && !to_default) {
    bool any = false, listed = false;
    for (const Json& m : codex_listed_models(live)) {
      const Json& slug = json_member(m, "slug");
      if (!slug.is_string()) continue;
      any = true;
      listed = listed || slug == *model;
    }
    if (any && !listed)
      return std::unexpected(Refused::not_changed("Codex on this computer does not list the model " + *model, *from));
  }
  {
    std::lock_guard g(live.settings.lock);
    if (model) live.settings.changed.model = to_default ? std::string() : *model;
    if (effort) live.settings.changed.effort = *effort;
  }
  const Json asked = change_settings_json(model && !to_default ? model : std::nullopt, effort);
  {
    std::lock_guard g(live.state->change_lock);
    live.state->change_to_confirm = std::make_pair(asked, *from);
  }
  Json body = asked;
  body["next_turn"] = true;
  (void)run_event_add_json(*ctx.db, live.run_id, run_kind::model_asked, std::nullopt, body);
  run_changed_notify(ctx, live.run_id);
  return body;
}

std::expected<Json, Refused> grok_model_change(EngineContext& ctx, GrokLive& live, std::optional<std::string> model,
                                               const std::optional<std::string>& effort) {
  if (live.turn.load()) return std::unexpected(refused::Busy{});
  auto from = change_from(*ctx.db, live.run_id, run_effective_settings(live.settings));
  if (!from) return std::unexpected(from.error());
  if (model && *model == "default") model.reset();  // Grok keeps its model
  {
    std::lock_guard g(live.settings.lock);
    if (model) live.settings.changed.model = *model;
    if (effort) live.settings.changed.effort = *effort;
  }
  std::optional<std::string> session;
  {
    std::lock_guard g(live.status_lock);
    session = live.session_id;
  }
  bool running = false;
  {
    std::lock_guard g(live.program_lock);
    running = live.program != nullptr;
  }
  if (!session || !running || live.needs_load.load()) {
    // The next opening of the session applies what is wanted.
    const ModelChoice wanted = run_effective_settings(live.settings);
    Json body = change_settings_json(change_trimmed(wanted.model), change_trimmed(wanted.effort));
    body["next_turn"] = true;
    (void)run_event_add_json(*ctx.db, live.run_id, run_kind::model_asked, std::nullopt, body);
    run_changed_notify(ctx, live.run_id);
    return body;
  }
  Json last = nullptr;
  const std::pair<std::string_view, const std::optional<std::string>*> asked[] = {{"model", &model},
                                                                                   {"reasoning_effort", &effort}};
  for (const auto& [config, value] : asked) {
    if (!*value) continue;
    Json params = Json::object();
    params["sessionId"] = *session;
    params["configId"] = std::string(config);
    params["value"] = **value;
    auto set = grok_request(live, "session/set_config_option", params, kGrokChangeWait);
    if (!set) return std::unexpected(Refused::not_changed(set.error(), *from));
    last = std::move(*set);
  }
  const std::optional<std::string> model_now = grok_config_current_value(last, "model").or_else([&] { return model; });
  const std::optional<std::string> effort_now =
      grok_config_current_value(last, "reasoning_effort").or_else([&] { return effort; });
  if (model_now) (void)run_update_identity(*ctx.db, live.run_id, "", *model_now, "", "");
  Json body = change_settings_json(model_now, effort_now);
  body["from"] = *from;
  (void)run_event_add_json(*ctx.db, live.run_id, run_kind::model_set, std::nullopt, body);
  run_changed_notify(ctx, live.run_id);
  Json answer = change_settings_json(model_now, effort_now);
  answer["next_turn"] = false;
  return answer;
}

std::expected<Json, Refused> codex_speed_change(EngineContext& ctx, CodexLive& live, const std::string& speed) {
  if (live.turn.load()) return std::unexpected(refused::Busy{});
  const std::optional<std::string> tier = codex_service_tier(speed);
  if (!tier) return std::unexpected(Refused::bad_request(speed + " is no speed of Codex"));
  const ModelChoice now = run_effective_settings(live.settings);
  if (*tier != "default") {
    std::optional<std::string> model = change_trimmed(now.model);
    if (!model) {
      if (auto row = run_get(*ctx.db, live.run_id); row && *row && !(*row)->model.empty()) model = (*row)->model;
    }
    // A run whose model is not known is not checked: no entry of the list can be said to be its.
    for (const Json& m : model ? codex_listed_models(live) : Json::array()) {
      if (json_member(m, "slug") != *model) continue;
      const Json& speeds = json_member(m, "speeds");
      bool offered = false;
      if (speeds.is_array())
        for (const Json& s : speeds) offered = offered || json_member(s, "id") == *tier;
      if (!offered)
        return std::unexpected(Refused::not_changed("Codex does not offer the speed " + *tier + " for the model " + *model,
                                                    Json{{"speed", change_text_or_null(now.speed)}}));
      break;
    }
  }
  {
    std::lock_guard g(live.settings.lock);
    live.settings.changed.speed = *tier;
  }
  {
    std::lock_guard g(live.speed_lock);
    live.asked_speed = *tier;
  }
  Json body = Json::object();
  body["speed"] = *tier;
  body["next_turn"] = true;
  (void)run_event_add_json(*ctx.db, live.run_id, run_kind::speed_asked, std::nullopt, body);
  run_changed_notify(ctx, live.run_id);
  return body;
}

// ---- Claude Code: asked of the program, confirmed by asking it again ----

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
  return Json{{"subtype", "apply_flag_settings"}, {"settings", Json{{"effortLevel", change_text_or_null(effort)}}}};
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
    (void)run_event_add_json(*ctx.db, run_id, "asked", std::nullopt,
                             change_settings_json(effective.model, effective.effort));
    Json set = change_settings_json(after.model, after.effort);
    set["from"] = change_settings_json(before->model, before->effort);
    (void)run_event_add_json(*ctx.db, run_id, run_kind::model_set, std::nullopt, set);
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

std::expected<Json, Refused> run_model_change(EngineContext& ctx, int64_t run_id, const std::optional<std::string>& model,
                                              const std::optional<std::string>& effort) {
  const std::optional<std::string> m = change_trimmed(model), e = change_trimmed(effort);
  if (!m && !e) return std::unexpected(Refused::bad_request("a model or an effort is named"));
  if (!ctx.runs) return std::unexpected(refused::RunGone{run_id});
  if (auto codex = live_codex_get(*ctx.runs, run_id)) return codex_model_change(ctx, *codex, m, e);
  if (auto grok = live_grok_get(*ctx.runs, run_id)) return grok_model_change(ctx, *grok, m, e);
  auto claude = live_claude_get(*ctx.runs, run_id);
  if (!claude) return std::unexpected(claude.error());
  return claude_model_change(ctx, run_id, **claude, m, e);
}

std::expected<Json, Refused> run_speed_change(EngineContext& ctx, int64_t run_id, const std::string& speed) {
  if (!ctx.runs) return std::unexpected(refused::RunGone{run_id});
  if (auto codex = live_codex_get(*ctx.runs, run_id)) return codex_speed_change(ctx, *codex, speed);
  if (live_grok_get(*ctx.runs, run_id)) return std::unexpected(Refused::bad_request("only a Codex session is given a speed"));
  auto claude = live_claude_get(*ctx.runs, run_id);
  if (!claude) return std::unexpected(claude.error());
  return std::unexpected(Refused::bad_request("only a Codex session is given a speed"));
}

std::optional<std::string> grok_config_current_value(const Json& response, std::string_view config_id) {
  const Json& options = json_member(response, "configOptions");
  if (!options.is_array()) return std::nullopt;
  for (const Json& o : options) {
    if (json_member(o, "id") != config_id) continue;
    const Json& value = json_member(o, "currentValue");
    return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
  }
  return std::nullopt;
}

Json change_settings_json(const std::optional<std::string>& model, const std::optional<std::string>& effort) {
  Json out = Json::object();
  out["model"] = change_text_or_null(model);
  out["effort"] = change_text_or_null(effort);
  return out;
}

void run_change_install(EngineContext& ctx) {
  if (!ctx.runs) return;
  // No cycle: the registries hold the changes, so these hold the registries weakly.
  auto copy = std::make_shared<EngineContext>(ctx);
  std::weak_ptr<RunRegistries> weak = ctx.runs;
  copy->runs = nullptr;
  auto with_context = [copy, weak](int64_t run_id, const auto& change) -> std::expected<SharedJson, Refused> {
    auto runs = weak.lock();
    if (!runs) return std::unexpected(refused::RunGone{run_id});
    EngineContext c = *copy;
    c.runs = runs;
    auto done = change(c);
    if (!done) return std::unexpected(done.error());
    return SharedJson(std::move(*done));
  };
  std::lock_guard g(ctx.runs->drivers_lock);
  ctx.runs->drivers.model_change = [with_context](int64_t run_id, const std::optional<std::string>& model,
                                                  const std::optional<std::string>& effort) {
    return with_context(run_id, [&](EngineContext& c) { return run_model_change(c, run_id, model, effort); });
  };
  ctx.runs->drivers.speed_change = [with_context](int64_t run_id, const std::string& speed) {
    return with_context(run_id, [&](EngineContext& c) { return run_speed_change(c, run_id, speed); });
  };
}

}  // namespace tv

// The change of a live Grok run's model and effort: at once with
// `session/set_config_option` while its session is open, else at the next opening
// (run/change.h). Grok takes no speed.
#include "engine/agents/grok/live.h"

#include <nlohmann/json.hpp>

#include "engine/agents/grok/driver.h"
#include "engine/agents/grok/state.h"
#include "engine/core/context.h"
#include "engine/run/change.h"
#include "engine/run/registries.h"
#include "engine/run/store.h"
#include "engine/store/db.h"

namespace tv {

namespace {

constexpr std::chrono::seconds kGrokChangeWait{30};

// The "currentValue" text of the entry of "configOptions" whose "id" is the config id.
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

std::expected<Json, Refused> grok_model_change(EngineContext& ctx, GrokLive& live, std::optional<std::string> model,
                                               const std::optional<std::string>& effort) {
  if (live.turn.load()) return std::unexpected(refused::Busy{});
  auto from = change_settings_before(*ctx.db, live.run_id, run_effective_settings(live.settings));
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
    run_event_note(*ctx.db, live.run_id, run_kind::model_asked, std::nullopt, body);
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
  run_event_note(*ctx.db, live.run_id, run_kind::model_set, std::nullopt, body);
  run_changed_notify(ctx, live.run_id);
  Json answer = change_settings_json(model_now, effort_now);
  answer["next_turn"] = false;
  return answer;
}

}  // namespace

std::expected<Json, Refused> GrokLive::model_change(EngineContext& ctx, const std::optional<std::string>& model,
                                                    const std::optional<std::string>& effort) {
  return grok_model_change(ctx, *this, model, effort);
}

std::expected<Json, Refused> GrokLive::speed_change(EngineContext&, const std::string&) {
  return std::unexpected(Refused::bad_request("only a Codex session is given a speed"));
}

}  // namespace tv

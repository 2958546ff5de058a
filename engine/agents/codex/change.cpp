// The change of a live Codex run's model, effort and speed: kept for the next turn, which
// carries them to Codex (run/change.h).
#include "engine/agents/codex/live.h"

#include <nlohmann/json.hpp>

#include "engine/agents/codex/bodies.h"
#include "engine/agents/codex/models.h"
#include "engine/agents/codex/state.h"
#include "engine/core/context.h"
#include "engine/run/change.h"
#include "engine/run/registries.h"
#include "engine/run/store.h"
#include "engine/store/db.h"

namespace tv {

namespace {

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
  auto from = change_settings_before(*ctx.db, live.run_id, run_effective_settings(live.settings));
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
  run_event_note(*ctx.db, live.run_id, run_kind::model_asked, std::nullopt, body);
  run_changed_notify(ctx, live.run_id);
  return body;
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
                                                    Json{{"speed", now.speed ? Json(*now.speed) : Json(nullptr)}}));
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
  run_event_note(*ctx.db, live.run_id, run_kind::speed_asked, std::nullopt, body);
  run_changed_notify(ctx, live.run_id);
  return body;
}
}  // namespace

std::expected<Json, Refused> CodexLive::model_change(EngineContext& ctx, const std::optional<std::string>& model,
                                                     const std::optional<std::string>& effort) {
  return codex_model_change(ctx, *this, model, effort);
}

std::expected<Json, Refused> CodexLive::speed_change(EngineContext& ctx, const std::string& speed) {
  return codex_speed_change(ctx, *this, speed);
}

}  // namespace tv

// The change of a live run's model, effort and speed; see change.h.
#include "engine/run/change.h"

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/live.h"
#include "engine/run/store.h"
#include "engine/store/db.h"

namespace tv {

std::optional<std::string> change_trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto t = text_trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::expected<Json, Refused> change_settings_before(Db& db, int64_t run_id, const ModelChoice& now) {
  auto row = run_get(db, run_id);
  if (!row) return std::unexpected(Refused::storage(row.error().display()));
  std::optional<std::string> model = change_trimmed(now.model);
  if (!model && *row && !(*row)->model.empty()) model = (*row)->model;
  return change_settings_json(model, now.effort);
}

std::expected<Json, Refused> run_model_change(EngineContext& ctx, int64_t run_id, const std::optional<std::string>& model,
                                              const std::optional<std::string>& effort) {
  const std::optional<std::string> m = change_trimmed(model), e = change_trimmed(effort);
  if (!m && !e) return std::unexpected(Refused::bad_request("a model or an effort is named"));
  if (!ctx.runs) return std::unexpected(refused::RunGone{run_id});
  auto live = live_run_get(*ctx.runs, run_id);
  if (!live) return std::unexpected(live.error());
  return (*live)->model_change(ctx, m, e);
}

std::expected<Json, Refused> run_speed_change(EngineContext& ctx, int64_t run_id, const std::string& speed) {
  if (!ctx.runs) return std::unexpected(refused::RunGone{run_id});
  auto live = live_run_get(*ctx.runs, run_id);
  if (!live) return std::unexpected(live.error());
  return (*live)->speed_change(ctx, speed);
}

Json change_settings_json(const std::optional<std::string>& model, const std::optional<std::string>& effort) {
  Json out = Json::object();
  out["model"] = model ? Json(*model) : Json(nullptr);
  out["effort"] = effort ? Json(*effort) : Json(nullptr);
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

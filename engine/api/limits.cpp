// The usage and limits commands.
#include "engine/api/limits.h"

#include <array>

#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/store/settings.h"
#include "engine/usage/by_day.h"
#include "engine/usage/groups.h"
#include "engine/usage/ingest.h"
#include "engine/usage/limits.h"
#include "engine/usage/session_report.h"

namespace tv {
namespace {

ApiOutcome cmd_session_usage(const EngineContext& ctx, const Json& args) {
  auto id = arg_str_required(args, "id");
  if (!id) return api_from_arg(id.error());
  auto report = session_usage_report(*ctx.db, *id, now_ms());
  if (!report) return api_failed(report.error());
  return api_answer_json(*report);
}

ApiOutcome cmd_usage_export(const EngineContext& ctx, const Json& args) {
  const date::time_zone* zone = local_time_zone();
  auto text = usage_by_day_csv(*ctx.db, usage_filter_from_args(args), zone);
  if (!text) return api_failed(text.error());
  auto path = usage_export_write(ctx.data, *text, now_ms(), zone);
  if (!path) return api_failed(path.error());
  return api_answer_text(*path);
}

ApiOutcome cmd_usage_span(const EngineContext&, const Json& args) {
  auto from = arg_str_required(args, "from");
  if (!from) return api_from_arg(from.error());
  auto to = arg_str_required(args, "to");
  if (!to) return api_from_arg(to.error());
  auto span = usage_day_span(*from, *to, local_time_zone());
  if (!span) return api_failed(span.error());
  return api_answer_json(Json::array({span->first, span->second}));
}

ApiOutcome cmd_usage_overview(const EngineContext& ctx, const Json& args) {
  auto overview = usage_overview(*ctx.db, usage_filter_from_args(args), local_time_zone());
  if (!overview) return api_failed(overview.error());
  return api_answer_json(*overview);
}

ApiOutcome cmd_usage_sessions(const EngineContext& ctx, const Json& args) {
  auto list = usage_by_session(*ctx.db, usage_filter_from_args(args));
  if (!list) return api_failed(list.error());
  return api_answer_json(usage_sessions_to_json(*list));
}

ApiOutcome cmd_usage_threads(const EngineContext& ctx, const Json& args) {
  auto list = usage_by_thread(*ctx.db, usage_filter_from_args(args));
  if (!list) return api_failed(list.error());
  return api_answer_json(usage_threads_to_json(*list));
}

// The current windows of the last 14 days with what one percent of each cost, the Codex
// credits last seen (null when unreadable), the newest events, and whether usage is still
// being filled in.
ApiOutcome cmd_limits_now(const EngineContext& ctx, const Json&) {
  constexpr int64_t kWindowsSinceMs = 1209600000;
  const int64_t now = now_ms();
  auto current = limits_current(*ctx.db, now, now - kWindowsSinceMs);
  if (!current) return api_failed(current.error());
  Json windows = Json::array();
  for (const auto& w : *current) {
    auto per = limit_tokens_per_percent(*ctx.db, w);
    if (!per) return api_failed(per.error());
    Json o = limit_window_json(w);
    o["tokens_per_percent"] = *per ? Json(**per) : Json(nullptr);
    windows.push_back(std::move(o));
  }
  auto events = limit_events_recent(*ctx.db);
  if (!events) return api_failed(events.error());
  Json out = Json::object();
  out["now_ms"] = now;
  out["windows"] = std::move(windows);
  Json credits = nullptr;
  if (auto stored = settings_get(*ctx.db, "codex.credits"); stored && *stored)
    if (auto parsed = json_parse(**stored)) credits = std::move(*parsed);
  out["codex_credits"] = std::move(credits);
  out["events"] = limit_events_to_json(*events);
  out["filling"] = usage_filling();
  return api_answer_json(out);
}

constexpr Operation kLimitsOperations[] = {
    {.name = "usage_span", .handler = cmd_usage_span, .callers = kStudioPhone},
    {.name = "usage_overview", .handler = cmd_usage_overview, .callers = kStudioPhone},
    {.name = "usage_sessions", .handler = cmd_usage_sessions, .callers = kStudioPhone},
    {.name = "usage_threads", .handler = cmd_usage_threads, .callers = kStudioPhone},
    {.name = "session_usage", .handler = cmd_session_usage},
    {.name = "usage_export", .handler = cmd_usage_export},
    {.name = "limits_now", .handler = cmd_limits_now, .callers = kStudioPhone},
};

}  // namespace

std::span<const Operation> api_limits_operations() { return kLimitsOperations; }

}  // namespace tv

#include "engine/host/limit_continue.h"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/run/continue_start.h"
#include "engine/run/live.h"
#include "engine/base/refusal_text.h"
#include "engine/run/resume.h"
#include "engine/run/retry.h"
#include "engine/run/start.h"
#include "engine/run/store.h"
#include "engine/store/db.h"

namespace tv {

namespace {

constexpr int64_t kLimitLookBackMs = 604'800'000;
constexpr int64_t kAfterResetS = 60;
constexpr const char* kLimitCandidatesSql =
    "SELECT r.id, r.provider, r.native_id, r.cwd FROM runs r\n"
    "             WHERE r.ended_at IS NOT NULL AND r.native_id<>'' AND r.ended_at > ?1\n"
    "               AND r.id = (SELECT max(x.id) FROM runs x WHERE x.provider=r.provider AND "
    "x.native_id=r.native_id)\n"
    "               AND EXISTS (SELECT 1 FROM run_events e WHERE e.run_id=r.id AND e.kind='limit_hit')";

// A whole number of seconds within the signed 64-bit range; a fraction or more is absent.
std::optional<int64_t> limit_seconds_member(const Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::nullopt;
    return it->get<int64_t>();
  }
  return std::nullopt;
}

struct LimitEvent {
  std::string kind;
  std::string body;
};

// When the session goes on, from its events in order; none to skip it.
std::optional<int64_t> limit_continue_time(const std::vector<LimitEvent>& events) {
  size_t hit = events.size();
  for (size_t i = events.size(); i-- > 0;) {
    if (events[i].kind == "limit_hit") {
      hit = i;
      break;
    }
  }
  if (hit == events.size()) return std::nullopt;
  Json body = json_parse(events[hit].body).value_or(Json::object());
  if (hit + 1 == events.size()) return limit_seconds_member(body, "continue_at");
  const LimitEvent& last = events.back();
  if (last.kind != "continue_set") return std::nullopt;
  auto set = json_parse_strict(last.body);
  if (!set || !set->is_object()) return std::nullopt;
  auto on = set->find("on");
  if (on == set->end() || !on->is_boolean() || !on->get<bool>()) return std::nullopt;
  auto resets = limit_seconds_member(body, "resets_at");
  if (!resets || *resets > std::numeric_limits<int64_t>::max() - kAfterResetS) return std::nullopt;
  return *resets + kAfterResetS;
}

}  // namespace

std::vector<LimitContinuation> limit_continuations_read(Db& db, int64_t now_ms) {
  std::vector<LimitContinuation> out;
  auto conn = db.lock();
  struct Candidate {
    int64_t id;
    std::string provider, native, cwd;
  };
  auto candidates = conn->rows(
      kLimitCandidatesSql,
      [](const Stmt& row) { return Candidate{row.int64(0), row.text(1), row.text(2), row.text(3)}; },
      utc_text_from_ms(now_ms - kLimitLookBackMs));
  if (!candidates) return {};
  for (const auto& c : *candidates) {
    auto events = conn->rows(
        "SELECT kind, body FROM run_events WHERE run_id=?1 AND kind IN "
        "('limit_hit','auto_continued','prompt','continue_set') ORDER BY id",
        [](const Stmt& row) { return LimitEvent{row.text(0), row.text(1)}; }, c.id);
    if (!events) return {};
    if (auto at = limit_continue_time(*events)) out.push_back({c.provider + ":" + c.native, c.cwd, *at});
  }
  return out;
}

void limit_continue_scan(EngineContext& ctx, int64_t now_ms) {
  if (!ctx.db || !ctx.runs) return;
  Db& db = *ctx.db;
  // Read under the database lock, then released: a start takes the lock itself.
  const auto due = limit_continuations_read(db, now_ms);
  const int64_t now_s = now_ms / 1000;
  for (const auto& c : due) {
    if (now_s < c.at_s || !continue_auto_for_project(db, c.cwd)) continue;
    auto started = run_start_cmd(ctx, c.key, false, Options{});
    if (started) {
      if (auto live = live_run_get(*ctx.runs, *started); live) (*live)->usage_limit_continue(ctx);
      continue;
    }
    const std::string native = c.key.starts_with("claude:") ? c.key.substr(7) : c.key;
    auto run = run_by_provider_native(db, "claude", native);
    if (run && *run)
      run_event_note(db, (**run).id, "continue_set", std::nullopt,
                     Json{{"on", false}, {"why", run_error_text(started.error())}});
  }
}

}  // namespace tv

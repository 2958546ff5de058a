// The usage and cost of one session.
#include "engine/usage/session_report.h"

#include <nlohmann/json.hpp>

#include "engine/agents/claude/driver.h"
#include "engine/base/text.h"
#include "engine/sessions/records.h"
#include "engine/sessions/state.h"
#include "engine/store/db.h"

namespace tv {
namespace {

constexpr int64_t kFiveMinutesMs = 300000;

// The first row's first column, or none (no row, or null).
Result<std::optional<int64_t>> int_of(Conn& c, std::string_view sql, std::string_view id) {
  auto st = c.query(sql, id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || st->is_null(0)) return std::optional<int64_t>{};
  return std::optional<int64_t>{st->int64(0)};
}

Json null_or(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The body of the newest event of a kind of the newest run of the native id, with that run's
// start; none when there is no such run or event.
struct NewestRunEvent {
  std::optional<std::string> body;
  std::string started_at;
};
Result<NewestRunEvent> newest_run_event(Conn& c, std::string_view native_id, std::string_view kind) {
  NewestRunEvent out;
  if (native_id.empty()) return out;
  auto run = c.query("SELECT id, started_at FROM runs WHERE native_id=?1 ORDER BY id DESC LIMIT 1", native_id);
  if (!run) return std::unexpected(run.error());
  auto row = run->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return out;
  out.started_at = run->text(1);
  auto ev = c.query("SELECT body FROM run_events WHERE run_id=?1 AND kind=?2 ORDER BY id DESC LIMIT 1", run->int64(0),
                    kind);
  if (!ev) return std::unexpected(ev.error());
  auto erow = ev->step();
  if (!erow) return std::unexpected(erow.error());
  if (*erow) out.body = ev->text(0);
  return out;
}

}  // namespace

Result<Json> usage_totals_json(Conn& c, std::string_view where, std::string_view param) {
  auto st = c.query(std::string("SELECT count(*), coalesce(sum(input_uncached),0), coalesce(sum(cache_read),0), "
                                "coalesce(sum(cache_write_5m),0), coalesce(sum(cache_write_1h),0), "
                                "coalesce(sum(output),0), coalesce(sum(reasoning),0), coalesce(sum(cost_micro),0), "
                                "coalesce(sum(cost_micro IS NULL),0) FROM usage_rows ") +
                        std::string(where),
                    param);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  Json tokens = Json::object();
  const char* names[] = {"input_uncached", "cache_read", "cache_write_5m", "cache_write_1h", "output", "reasoning"};
  for (int i = 0; i < 6; ++i) tokens[names[i]] = *row ? st->int64(1 + i) : 0;
  Json out = Json::object();
  out["calls"] = *row ? st->int64(0) : 0;
  out["tokens"] = std::move(tokens);
  out["cost_micro"] = *row ? st->int64(7) : 0;
  out["unpriced_calls"] = *row ? st->int64(8) : 0;
  return out;
}

Result<Json> session_usage_report(Db& db, std::string_view id, int64_t now_ms) {
  auto c = db.lock();
  auto session = session_row_read(*c, id);
  if (!session) return std::unexpected(session.error());
  if (!*session) return Json(nullptr);
  const SessionRow& s = **session;

  Json pulse = Json::object();
  auto sum = usage_totals_json(*c, "WHERE session_id=?1", id);
  if (!sum) return std::unexpected(sum.error());
  auto last_call = int_of(*c, "SELECT max(at_ms) FROM usage_rows WHERE session_id=?1", id);
  if (!last_call) return std::unexpected(last_call.error());
  auto main_call = int_of(*c, "SELECT max(at_ms) FROM usage_rows WHERE session_id=?1 AND agent_id=''", id);
  if (!main_call) return std::unexpected(main_call.error());
  std::string main_model;
  std::optional<int64_t> context;
  {
    auto st = c->query(
        "SELECT model, input_uncached + cache_read + cache_write_5m + cache_write_1h FROM usage_rows\n"
        "WHERE session_id=?1 AND agent_id='' AND iteration='message' ORDER BY at_ms DESC, id DESC LIMIT 1",
        id);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      main_model = st->text(0);
      context = st->int64(1);
    }
  }
  auto hour_cache = int_of(*c,
                           "SELECT cache_write_1h > 0 FROM usage_rows WHERE session_id=?1 AND agent_id='' AND "
                           "(cache_write_5m > 0 OR cache_write_1h > 0)\nORDER BY at_ms DESC, id DESC LIMIT 1",
                           id);
  if (!hour_cache) return std::unexpected(hour_cache.error());
  std::optional<int64_t> cache_minutes;
  if (*hour_cache) cache_minutes = **hour_cache ? 60 : 5;
  Json models = Json::array();
  {
    auto st = c->query(
        "SELECT agent_id, model, count(*) FROM usage_rows WHERE session_id=?1 AND model NOT LIKE '<%' GROUP BY 1, 2 "
        "ORDER BY agent_id <> '', 3 DESC",
        id);
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      models.push_back(Json::array({st->text(0), st->text(1), st->int64(2)}));
    }
  }
  pulse["sum"] = std::move(*sum);
  pulse["last_call_ms"] = null_or(*last_call);
  pulse["main_call_ms"] = null_or(*main_call);
  pulse["main_model"] = main_model;
  pulse["context_tokens"] = null_or(context);
  pulse["cache_minutes"] = null_or(cache_minutes);
  pulse["models"] = std::move(models);

  // Claude Code's prompt cache: how long the session has been idle and whether its next
  // call must send the whole context again.
  Json cache = nullptr;
  const bool claude = provider_parse(s.provider).value_or(Provider::claude) == Provider::claude;
  if (claude && *main_call) {
    int64_t resend = s.context_tokens > 0 ? s.context_tokens : (context && *context > 0 ? *context : 0);
    if (resend > 0) {
      const int64_t idle = std::max<int64_t>(0, now_ms - **main_call);
      const int64_t keeps = cache_minutes ? *cache_minutes * 60000 : kFiveMinutesMs;
      cache = Json::object();
      cache["idle_ms"] = idle;
      cache["keeps_ms"] = keeps;
      cache["expired"] = idle > keeps;
      cache["resend_tokens"] = resend;
    }
  }

  Json asked = nullptr;
  auto asked_event = newest_run_event(*c, s.native_id, "asked");
  if (!asked_event) return std::unexpected(asked_event.error());
  if (asked_event->body) {
    auto body = json_parse(*asked_event->body);
    if (body && body->is_object()) {
      asked = std::move(*body);
      asked["started_ms"] = null_or(rfc3339_to_ms(asked_event->started_at));
    }
  }
  Json differs = Json::object();
  differs["model"] = nullptr;
  differs["effort"] = nullptr;
  if (asked.is_object()) {
    const Json& started = asked["started_ms"];
    const bool called_since = *main_call && started.is_number_integer() && **main_call >= started.get<int64_t>();
    if (auto m = json_text_member(asked, "model"); m && !m->empty() && called_since && !main_model.empty() &&
                                                   !claude_model_same(*m, main_model))
      differs["model"] = Json::array({*m, main_model});
    if (auto e = json_text_member(asked, "effort");
        e && !e->empty() && called_since && !s.effort.empty() && !ascii_iequal(*e, s.effort))
      differs["effort"] = Json::array({*e, s.effort});
  }

  Json pays = nullptr;
  auto pays_event = newest_run_event(*c, s.native_id, "pays");
  if (!pays_event) return std::unexpected(pays_event.error());
  if (pays_event->body)
    if (auto body = json_parse(*pays_event->body)) pays = std::move(*body);

  Json out = Json::object();
  out["now_ms"] = now_ms;
  out["pulse"] = std::move(pulse);
  out["cache"] = std::move(cache);
  out["asked"] = std::move(asked);
  out["differs"] = std::move(differs);
  out["shares"] = Json::array();
  out["budget"] = nullptr;
  out["over"] = nullptr;
  out["pays"] = std::move(pays);
  out["money"] = nullptr;
  return out;
}

}  // namespace tv

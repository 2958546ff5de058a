// The usage and cost of one session.
#include "engine/usage/session_report.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/sessions/records.h"
#include "engine/sessions/state.h"
#include "engine/store/db.h"
#include "engine/usage/limits.h"
#include "engine/usage/prices.h"
#include "engine/usage/session_spend.h"
#include "engine/usage/totals.h"

namespace tv {
namespace {

constexpr int64_t kFiveMinutesMs = 300000;
constexpr int64_t kWindowsSinceMs = 1209600000;  // 14 days

// The first row's first column, or none (no row, or null).
Result<std::optional<int64_t>> int_of(Conn& c, std::string_view sql, std::string_view id) {
  auto row = c.one(
      sql, [](const Stmt& st) { return st.is_null(0) ? std::nullopt : std::optional<int64_t>(st.int64(0)); }, id);
  if (!row) return std::unexpected(row.error());
  return row->value_or(std::nullopt);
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
  auto run = c.one("SELECT id, started_at FROM runs WHERE native_id=?1 ORDER BY id DESC LIMIT 1",
                   [](const Stmt& row) { return std::pair(row.int64(0), row.text(1)); }, native_id);
  if (!run) return std::unexpected(run.error());
  if (!*run) return out;
  out.started_at = (*run)->second;
  auto ev = c.one("SELECT body FROM run_events WHERE run_id=?1 AND kind=?2 ORDER BY id DESC LIMIT 1", first_text,
                  (*run)->first, kind);
  if (!ev) return std::unexpected(ev.error());
  out.body = std::move(*ev);
  return out;
}

// The time of the newest prompt the person wrote: neither a slash command nor a heartbeat.
Result<std::optional<int64_t>> last_prompt_ms(Conn& c, std::string_view id) {
  auto row = c.one(
      "SELECT ts FROM messages WHERE session_id=?1 AND role='user' AND text NOT LIKE '/%' AND substr(text, 1, 11) <> "
      "'<heartbeat>' ORDER BY seq DESC LIMIT 1",
      [](const Stmt& st) { return st.is_null(0) ? std::nullopt : rfc3339_to_ms(st.text(0)); }, id);
  if (!row) return std::unexpected(row.error());
  return row->value_or(std::nullopt);
}

}  // namespace

Result<std::optional<Json>> session_pays_last(Conn& c, std::string_view native_id) {
  auto event = newest_run_event(c, native_id, "pays");
  if (!event) return std::unexpected(event.error());
  if (!event->body) return std::optional<Json>();
  auto body = json_parse(*event->body);
  if (!body) return std::optional<Json>();
  return std::optional<Json>(std::move(*body));
}

Result<Json> session_usage_report(Db& db, std::string_view id, int64_t now_ms) {
  std::optional<Db::Guard> guard;
  guard.emplace(db.lock());
  Db::Guard& c = *guard;
  auto session = session_row_read(*c, id);
  if (!session) return std::unexpected(session.error());
  if (!*session) return Json(nullptr);
  const SessionRow& s = **session;

  Json pulse = Json::object();
  UsageFilter this_session;
  this_session.session_id = std::string(id);
  auto sum = usage_sum(*c, this_session);
  if (!sum) return std::unexpected(sum.error());
  auto last_call = int_of(*c, "SELECT max(at_ms) FROM usage_rows WHERE session_id=?1", id);
  if (!last_call) return std::unexpected(last_call.error());
  auto main_call = int_of(*c, "SELECT max(at_ms) FROM usage_rows WHERE session_id=?1 AND agent_id=''", id);
  if (!main_call) return std::unexpected(main_call.error());
  std::string main_model;
  std::optional<int64_t> context;
  {
    auto row = c->one(
        "SELECT model, input_uncached + cache_read + cache_write_5m + cache_write_1h FROM usage_rows\n"
        "WHERE session_id=?1 AND agent_id='' AND iteration='message' ORDER BY at_ms DESC, id DESC LIMIT 1",
        [&](const Stmt& st) {
          main_model = st.text(0);
          context = st.int64(1);
          return true;
        },
        id);
    if (!row) return std::unexpected(row.error());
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
    auto read = c->each(
        "SELECT agent_id, model, count(*) FROM usage_rows WHERE session_id=?1 AND model NOT LIKE '<%' GROUP BY 1, 2 "
        "ORDER BY agent_id <> '', 3 DESC",
        [&](const Stmt& st) { models.push_back(Json::array({st.text(0), st.text(1), st.int64(2)})); }, id);
    if (!read) return std::unexpected(read.error());
  }
  pulse["sum"] = usage_totals_to_json(*sum);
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

  auto pays_body = session_pays_last(*c, s.native_id);
  if (!pays_body) return std::unexpected(pays_body.error());
  Json pays = *pays_body ? std::move(**pays_body) : Json(nullptr);

  auto last_prompt = last_prompt_ms(*c, id);
  if (!last_prompt) return std::unexpected(last_prompt.error());
  guard.reset();  // the windows and the budget take the lock themselves

  auto account = session_account_last(db, id);
  if (!account) return std::unexpected(account.error());
  Json shares = Json::array();
  if (*account) {
    auto windows = limits_current(db, now_ms, now_ms - kWindowsSinceMs);
    if (!windows) return std::unexpected(windows.error());
    auto held = db.lock();
    for (const auto& w : *windows) {
      if (w.provider != (*account)->provider || w.account_id != (*account)->account_id || !window_of_interest(w) ||
          !w.used_bp)
        continue;
      UsageFilter session;
      session.session_id = std::string(id);
      auto whole = window_share(*held, w, session);
      if (!whole) return std::unexpected(whole.error());
      std::optional<int64_t> turn;
      if (*last_prompt) {
        session.from_ms = **last_prompt;
        auto t = window_share(*held, w, session);
        if (!t) return std::unexpected(t.error());
        turn = *t;
      }
      Json o = Json::object();
      o["provider"] = w.provider;
      o["window"] = w.window;
      o["label"] = w.label;
      o["window_minutes"] = null_or(w.window_minutes);
      o["session_bp"] = null_or(*whole);
      o["turn_bp"] = null_or(turn);
      o["seen_ms"] = w.seen_ms;
      shares.push_back(std::move(o));
    }
  }

  auto budget = session_budget_get(db, id);
  if (!budget) return std::unexpected(budget.error());
  Json budget_json = nullptr;
  if (*budget) {
    budget_json = Json::object();
    budget_json["percent_bp"] = (*budget)->percent_bp;
    budget_json["hold"] = (*budget)->hold;
  }
  auto over = session_usage_limits(db, id, now_ms);
  if (!over) return std::unexpected(over.error());

  Json out = Json::object();
  out["now_ms"] = now_ms;
  out["pulse"] = std::move(pulse);
  out["cache"] = std::move(cache);
  out["asked"] = std::move(asked);
  out["differs"] = std::move(differs);
  out["shares"] = std::move(shares);
  out["budget"] = std::move(budget_json);
  out["over"] = *over ? session_budget_over_json(**over) : Json(nullptr);
  out["pays"] = std::move(pays);
  out["money"] = nullptr;
  return out;
}

}  // namespace tv

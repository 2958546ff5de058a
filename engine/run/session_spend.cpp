// Readers of a session's spending against the owner's limits; see session_spend.h.
#include "engine/run/session_spend.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kFourteenDaysMs = 1209600000;
constexpr int64_t kWeekMinutes = 10080;

Result<bool> table_exists(Conn& c, std::string_view name) {
  auto st = c.query("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", name);
  if (!st) return std::unexpected(st.error());
  return st->step();
}

// The newest reading of one usage-limit window, as far as the budget check needs it.
struct WindowReading {
  std::string provider;
  int64_t account_id = 0;
  std::string limit_id;
  std::string window;
  std::optional<int64_t> window_minutes;
  int64_t used_bp = 0;
  std::optional<int64_t> resets_at_ms;
  int64_t last_seen_ms = 0;
};

// The newest reading of every window of the account seen since `since_ms`, ordered by
// limit id, window length (unknown lengths last) and window name. Without the readings
// table nothing has been read yet: an empty list.
Result<std::vector<WindowReading>> readings_current(Conn& c, std::string_view provider, int64_t account_id,
                                                    int64_t since_ms) {
  auto exists = table_exists(c, "limit_readings");
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::vector<WindowReading>{};
  auto st = c.query(
      "SELECT provider, account_id, limit_id, \"window\", window_minutes, used_bp, resets_at_ms, last_seen_ms "
      "FROM limit_readings r WHERE provider=?1 AND account_id=?2 AND last_seen_ms>=?3 "
      "AND id=(SELECT s.id FROM limit_readings s WHERE s.provider=r.provider AND s.account_id=r.account_id "
      "AND s.limit_id=r.limit_id AND s.\"window\"=r.\"window\" ORDER BY s.last_seen_ms DESC, s.id DESC LIMIT 1) "
      "ORDER BY limit_id, coalesce(window_minutes, 1000000000), \"window\"",
      provider, account_id, since_ms);
  if (!st) return std::unexpected(st.error());
  std::vector<WindowReading> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    WindowReading r;
    r.provider = st->text(0);
    r.account_id = st->int64(1);
    r.limit_id = st->text(2);
    r.window = st->text(3);
    if (!st->is_null(4)) r.window_minutes = st->int64(4);
    r.used_bp = st->int64(5);
    if (!st->is_null(6)) r.resets_at_ms = st->int64(6);
    r.last_seen_ms = st->int64(7);
    out.push_back(std::move(r));
  }
  return out;
}

// The windows the owner's budgets are measured against: Claude Code's five-hour and
// seven-day windows, Codex's own limit family.
bool limit_is_main(const WindowReading& r) {
  if (r.provider == "codex") return r.limit_id == "codex" || r.limit_id.empty();
  if (r.provider == "claude") return r.window == "five_hour" || r.window == "seven_day";
  return false;
}

bool reading_current(const WindowReading& r, int64_t now_ms) { return !r.resets_at_ms || *r.resets_at_ms > now_ms; }

std::optional<int64_t> window_start(const WindowReading& r) {
  if (!r.resets_at_ms || !r.window_minutes) return std::nullopt;
  return *r.resets_at_ms - *r.window_minutes * 60000;
}

bool provider_known(std::string_view p) { return p == "claude" || p == "codex" || p == "grok"; }

// Cost and token measure (all token kinds but reasoning) of the rows under the filter;
// calls the program made itself (origin "direct") are left out.
struct SpendSum {
  int64_t cost_micro = 0;
  int64_t tokens = 0;
};

Result<SpendSum> spend_sum(Conn& c, std::optional<std::string_view> session, std::string_view provider,
                           int64_t account_id, int64_t since_ms, int64_t until_ms) {
  std::string sql =
      "SELECT coalesce(sum(cost_micro),0), coalesce(sum(input_uncached),0) + coalesce(sum(cache_read),0) + "
      "coalesce(sum(cache_write_5m),0) + coalesce(sum(cache_write_1h),0) + coalesce(sum(output),0) "
      "FROM usage_rows WHERE 1=1";
  int n = 0;
  if (session) sql += " AND session_id=?" + std::to_string(++n);
  const bool by_provider = provider_known(provider);
  if (by_provider) sql += " AND provider=?" + std::to_string(++n);
  sql += " AND account_id=?" + std::to_string(++n);
  sql += " AND at_ms>=?" + std::to_string(++n);
  sql += " AND at_ms<?" + std::to_string(++n);
  sql += " AND origin<>'direct'";
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  int i = 0;
  if (session) st->bind(++i, *session);
  if (by_provider) st->bind(++i, provider);
  st->bind(++i, account_id);
  st->bind(++i, since_ms);
  st->bind(++i, until_ms);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return SpendSum{};
  return SpendSum{st->int64(0), st->int64(1)};
}

// The session's share of the window in basis points: the window's used share times the
// session's part of the account's use in it (cost, else tokens). None when the window is
// over or has no start, or the account used nothing in it.
Result<std::optional<int64_t>> session_share_bp(Conn& c, const WindowReading& r, std::string_view session_id,
                                                int64_t now_ms) {
  if (!reading_current(r, now_ms)) return std::nullopt;
  auto start = window_start(r);
  if (!start) return std::nullopt;
  const int64_t from = *start;
  const int64_t to = r.last_seen_ms + 1;
  if (from >= to) return std::nullopt;
  auto account = spend_sum(c, std::nullopt, r.provider, r.account_id, *start, r.last_seen_ms + 1);
  if (!account) return std::unexpected(account.error());
  auto session = spend_sum(c, session_id, r.provider, r.account_id, from, to);
  if (!session) return std::unexpected(session.error());
  int64_t base = account->cost_micro;
  int64_t part = session->cost_micro;
  if (base < 1) {
    base = account->tokens;
    part = session->tokens;
  }
  if (base < 1) return std::nullopt;
  const __int128 share = static_cast<__int128>(r.used_bp) * part / base;
  if (share > kI64Max) return kI64Max;
  if (share < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(share);
}

// Rounded half away from zero; NaN gives 0 and values beyond the 64-bit range its ends.
int64_t round_i64(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9223372036854775807.0) return kI64Max;
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

}  // namespace

Result<std::optional<SessionBudget>> session_budget_get(Db& db, std::string_view session_id) {
  auto text = settings_get(db, "budget." + std::string(session_id));
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  const std::string_view t = text_trim(**text);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  SessionBudget b;
  b.percent_bp = round_i64(v * 100);
  auto hold = settings_get(db, "budget.hold." + std::string(session_id));
  if (!hold) return std::unexpected(hold.error());
  b.hold = *hold && **hold == "1";
  return b;
}

Result<std::optional<SessionAccount>> session_account_last(Db& db, std::string_view session_id) {
  auto c = db.lock();
  auto st = c->query("SELECT provider, account_id FROM usage_rows WHERE session_id=?1 ORDER BY at_ms DESC LIMIT 1",
                     session_id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return SessionAccount{st->text(0), st->int64(1)};
}

Result<std::optional<SessionBudgetOver>> session_usage_limits(Db& db, std::string_view session_id, int64_t now_ms) {
  auto budget = session_budget_get(db, session_id);
  if (!budget) return std::unexpected(budget.error());
  if (!*budget) return std::nullopt;
  auto account = session_account_last(db, session_id);
  if (!account) return std::unexpected(account.error());
  if (!*account) return std::nullopt;

  auto c = db.lock();
  auto readings = readings_current(*c, (*account)->provider, (*account)->account_id, now_ms - kFourteenDaysMs);
  if (!readings) return std::unexpected(readings.error());
  const WindowReading* week = nullptr;
  for (const WindowReading& r : *readings) {
    if (limit_is_main(r) && r.window_minutes == kWeekMinutes && reading_current(r, now_ms)) {
      week = &r;
      break;
    }
  }
  if (!week) return std::nullopt;
  auto share = session_share_bp(*c, *week, session_id, now_ms);
  if (!share) return std::unexpected(share.error());
  if (!*share || **share < (*budget)->percent_bp) return std::nullopt;
  SessionBudgetOver over;
  over.session_id = std::string(session_id);
  over.provider = week->provider;
  over.window = week->window;
  over.used_bp = **share;
  over.budget_bp = (*budget)->percent_bp;
  over.resets_at_ms = week->resets_at_ms;
  over.hold = (*budget)->hold;
  return over;
}

Json session_budget_over_json(const SessionBudgetOver& over) {
  Json j = Json::object();
  j["session_id"] = over.session_id;
  j["provider"] = over.provider;
  j["window"] = over.window;
  j["used_bp"] = over.used_bp;
  j["budget_bp"] = over.budget_bp;
  j["resets_at_ms"] = over.resets_at_ms ? Json(*over.resets_at_ms) : Json(nullptr);
  j["hold"] = over.hold;
  return j;
}

int64_t budget_period_start(std::string_view per, int64_t now_ms, const date::time_zone* zone) {
  using namespace std::chrono;
  if (per != "day" && per != "month") return 0;
  try {
    const date::sys_time<milliseconds> now{milliseconds(now_ms)};
    const date::local_time<milliseconds> local =
        zone ? zone->to_local(now) : date::local_time<milliseconds>(now.time_since_epoch());
    date::local_days day = date::floor<date::days>(local);
    if (per == "month") {
      const date::year_month_day ymd{day};
      day = date::local_days(ymd.year() / ymd.month() / 1);
    }
    // Midnight, else the first quarter hour after it that the zone has.
    for (int q = 0; q <= 12; ++q) {
      const date::local_seconds t = day + minutes(15 * q);
      if (!zone) return duration_cast<milliseconds>(t.time_since_epoch()).count();
      const date::local_info info = zone->get_info(t);
      if (info.result == date::local_info::nonexistent) continue;
      // An hour that comes twice: its first time.
      return duration_cast<milliseconds>(t.time_since_epoch() - info.first.offset).count();
    }
  } catch (...) {
  }
  return 0;
}

int64_t budget_period_start(std::string_view per, int64_t now_ms) {
  return budget_period_start(per, now_ms, local_time_zone());
}

Result<std::optional<SessionBudgetHit>> session_cost_since(Db& db, std::string_view session_id, int64_t now_ms) {
  struct Row {
    std::string per;
    int64_t money_micro = 0;
  };
  std::vector<Row> budgets;
  {
    auto c = db.lock();
    auto exists = table_exists(*c, "budgets");
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::nullopt;
    auto st = c->query(
        "SELECT id, scope, scope_id, per, money_micro, tokens, at_limit, cheaper_model FROM budgets "
        "WHERE scope='session' AND scope_id=?1 AND money_micro IS NOT NULL",
        session_id);
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      budgets.push_back({st->text(3), st->int64(4)});
    }
  }
  for (const Row& b : budgets) {
    const int64_t start = budget_period_start(b.per, now_ms);
    auto c = db.lock();
    auto st = c->query("SELECT coalesce(sum(cost_micro),0) FROM usage_rows WHERE session_id=?1 AND at_ms>=?2",
                       session_id, start);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    const int64_t spent = *row ? st->int64(0) : 0;
    if (spent >= b.money_micro) return SessionBudgetHit{b.per, b.money_micro, spent, true};
  }
  return std::nullopt;
}

Json session_budget_hit_json(const SessionBudgetHit& hit) {
  Json j = Json::object();
  j["per"] = hit.per;
  j["limit_micro"] = hit.limit_micro;
  j["spent_micro"] = hit.spent_micro;
  j["hold"] = hit.hold;
  return j;
}

Result<std::optional<SpendSpike>> session_cost_by_hour(Db& db, std::string_view session_id, int64_t now_ms) {
  int64_t current = 0;
  std::vector<int64_t> earlier;
  {
    auto c = db.lock();
    auto st = c->query(
        "SELECT (?2 - at_ms) / 3600000, coalesce(sum(cost_micro),0) FROM usage_rows "
        "WHERE session_id=?1 AND at_ms>?3 AND at_ms<=?2 GROUP BY 1",
        session_id, now_ms, now_ms - 608400000);
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const int64_t hour = st->int64(0);
      const int64_t cost = st->int64(1);
      if (hour == 0) {
        current = cost;
      } else if (hour > 0 && cost > 0) {
        earlier.push_back(cost);
      }
    }
  }
  if (current < 1000000 || earlier.size() < 3) return std::nullopt;
  std::sort(earlier.begin(), earlier.end());
  const int64_t median = earlier[earlier.size() / 2];
  // In 128 bits, so that a huge median cannot overflow ten times itself.
  if (static_cast<__int128>(current) <= static_cast<__int128>(median) * 10) return std::nullopt;
  return SpendSpike{std::string(session_id), current, median};
}

}  // namespace tv

// Readers of a session's spending against the owner's limits; see session_spend.h.
#include "engine/usage/session_spend.h"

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
#include "engine/usage/limits.h"

namespace tv {

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kWeekMinutes = 10080;

Result<bool> table_exists(Conn& c, std::string_view name) {
  auto found = c.one("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", first_int64, name);
  if (!found) return std::unexpected(found.error());
  return found->has_value();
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
  return c->one("SELECT provider, account_id FROM usage_rows WHERE session_id=?1 ORDER BY at_ms DESC LIMIT 1",
                [](const Stmt& row) { return SessionAccount{row.text(0), row.int64(1)}; }, session_id);
}

Result<std::optional<SessionBudgetOver>> session_usage_limits(Db& db, std::string_view session_id, int64_t now_ms) {
  auto budget = session_budget_get(db, session_id);
  if (!budget) return std::unexpected(budget.error());
  if (!*budget) return std::nullopt;
  auto account = session_account_last(db, session_id);
  if (!account) return std::unexpected(account.error());
  if (!*account) return std::nullopt;

  auto windows = limits_current(db, now_ms, now_ms - kLimitsLookBackMs);
  if (!windows) return std::unexpected(windows.error());
  const LimitWindow* week = nullptr;
  for (const LimitWindow& w : *windows) {
    if (w.provider == (*account)->provider && w.account_id == (*account)->account_id && window_of_interest(w) &&
        w.window_minutes == kWeekMinutes && w.used_bp) {
      week = &w;
      break;
    }
  }
  if (!week) return std::nullopt;
  UsageFilter this_session;
  this_session.session_id = std::string(session_id);
  auto c = db.lock();
  auto share = window_share(*c, *week, this_session);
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
  Result<std::vector<Row>> budgets;
  {
    auto c = db.lock();
    auto exists = table_exists(*c, "budgets");
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::nullopt;
    budgets = c->rows(
        "SELECT id, scope, scope_id, per, money_micro, tokens, at_limit, cheaper_model FROM budgets "
        "WHERE scope='session' AND scope_id=?1 AND money_micro IS NOT NULL",
        [](const Stmt& row) { return Row{row.text(3), row.int64(4)}; }, session_id);
    if (!budgets) return std::unexpected(budgets.error());
  }
  for (const Row& b : *budgets) {
    const int64_t start = budget_period_start(b.per, now_ms);
    auto c = db.lock();
    auto sum = c->one("SELECT coalesce(sum(cost_micro),0) FROM usage_rows WHERE session_id=?1 AND at_ms>=?2",
                      first_int64, session_id, start);
    if (!sum) return std::unexpected(sum.error());
    const int64_t spent = sum->value_or(0);
    if (spent >= b.money_micro) return SessionBudgetHit{b.per, b.money_micro, spent, true};
  }
  return std::nullopt;
}

std::optional<BudgetWithSpent> session_budget_find(std::vector<BudgetWithSpent>&& list, std::string_view session_id) {
  for (auto& b : list)
    if (b.id && b.scope == "session" && b.scope_id == session_id) return std::move(b);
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
    auto read = c->each(
        "SELECT (?2 - at_ms) / 3600000, coalesce(sum(cost_micro),0) FROM usage_rows "
        "WHERE session_id=?1 AND at_ms>?3 AND at_ms<=?2 GROUP BY 1",
        [&](const Stmt& row) {
          const int64_t hour = row.int64(0);
          const int64_t cost = row.int64(1);
          if (hour == 0) {
            current = cost;
          } else if (hour > 0 && cost > 0) {
            earlier.push_back(cost);
          }
        },
        session_id, now_ms, now_ms - 608400000);
    if (!read) return std::unexpected(read.error());
  }
  if (current < 1000000 || earlier.size() < 3) return std::nullopt;
  std::sort(earlier.begin(), earlier.end());
  const int64_t median = earlier[earlier.size() / 2];
  // In 128 bits, so that a huge median cannot overflow ten times itself.
  if (static_cast<__int128>(current) <= static_cast<__int128>(median) * 10) return std::nullopt;
  return SpendSpike{std::string(session_id), current, median};
}

}  // namespace tv

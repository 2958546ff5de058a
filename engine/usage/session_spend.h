// What a session has spent, read against the owner's limits: the session's share of its
// account's weekly usage window against the session's budget setting, the session's money
// against its money budgets, and a sudden rise of its hourly spending. The live Claude Code
// run asks these while a turn runs (run/spend_holds); each call reads the database afresh.
// A table that this database does not have yet (budgets, usage-limit readings) means that
// nothing of it is set, so the reader gives none rather than an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"

namespace date {
class time_zone;
}

namespace tv {

class Db;

/// A session's budget of the weekly usage window: basis points of the window, and whether
/// the owner asked that the session be held once it reaches them.
struct SessionBudget {
  int64_t percent_bp = 0;
  bool hold = false;
};

/// The session has used its budget of the weekly window.
struct SessionBudgetOver {
  std::string session_id;
  std::string provider;
  std::string window;
  int64_t used_bp = 0;
  int64_t budget_bp = 0;
  std::optional<int64_t> resets_at_ms;
  bool hold = false;
};

/// A money budget of the session that its spending in the current period has reached.
struct SessionBudgetHit {
  std::string per;
  int64_t limit_micro = 0;
  int64_t spent_micro = 0;
  bool hold = true;
};

/// A stored spending budget with what its scope has spent in the current period.
struct BudgetWithSpent {
  std::optional<int64_t> id;  // none for a budget not stored yet
  std::string scope;          // "session", "project", ...
  std::string scope_id;
  std::string per;
  std::optional<int64_t> money_micro;
  std::optional<int64_t> tokens;
  std::string at_limit;
  std::string cheaper_model;
  int64_t spent_micro = 0;
  int64_t spent_tokens = 0;
};

/// The first stored budget (one with an id) of the scope "session" for the session id;
/// none when the list holds none. The list is consumed.
std::optional<BudgetWithSpent> session_budget_find(std::vector<BudgetWithSpent>&& list, std::string_view session_id);

/// The last hour cost more than ten times the median of the earlier hours with spending.
struct SpendSpike {
  std::string session_id;
  int64_t hour_micro = 0;
  int64_t median_micro = 0;
};

/// The settings "budget." and "budget.hold." of the session: none when the budget is
/// missing, not a number, zero or negative; the settings' error.
Result<std::optional<SessionBudget>> session_budget_get(Db& db, std::string_view session_id);

/// The provider and account of the session's newest usage row; none without rows.
struct SessionAccount {
  std::string provider;
  int64_t account_id = 0;
};
Result<std::optional<SessionAccount>> session_account_last(Db& db, std::string_view session_id);

/// Whether the session (a session key such as "claude:" and the program's id) has used its
/// budget of its account's current weekly window at `now_ms`; none when it has no budget, no
/// usage, no such window or no share of it; the database's error.
Result<std::optional<SessionBudgetOver>> session_usage_limits(Db& db, std::string_view session_id, int64_t now_ms);

/// {session_id, provider, window, used_bp, budget_bp, resets_at_ms, hold}
Json session_budget_over_json(const SessionBudgetOver& over);

/// The start (ms) of a budget's current period in the zone (null: UTC): local midnight of
/// today for "day", of the first of the month for "month"; a midnight that the zone skips
/// moves to the first quarter hour after it that exists (up to three hours later). 0 for
/// any other word or when no such time exists.
int64_t budget_period_start(std::string_view per, int64_t now_ms, const date::time_zone* zone);
/// The same in the computer's time zone.
int64_t budget_period_start(std::string_view per, int64_t now_ms);

/// The first money budget of the session whose spending since the start of its period has
/// reached its limit; none when there is none (or no budgets table); the database's error.
Result<std::optional<SessionBudgetHit>> session_cost_since(Db& db, std::string_view session_id, int64_t now_ms);

/// {per, limit_micro, spent_micro, hold}
Json session_budget_hit_json(const SessionBudgetHit& hit);

/// A spend spike of the session at `now_ms`: the last hour at least one dollar and more than
/// ten times the median of at least three earlier hours with spending (the last 169 hours);
/// none otherwise; the database's error.
Result<std::optional<SpendSpike>> session_cost_by_hour(Db& db, std::string_view session_id, int64_t now_ms);

}  // namespace tv

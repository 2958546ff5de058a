// Spend holds of a live Claude Code run: while a turn runs, at most once per interval, the
// run's session is checked against the owner's usage budget, its money budget (only when
// the program pays with an API key) and a sudden rise of its spending. The first check
// that holds writes its event, raises a critical alert, pauses the session's queue and
// stops the run; a held run is not checked again until the owner sends it a new prompt,
// and a run continued so is never held again.
//
// The driver keeps a SpendHoldState under its run lock, asks spend_check_due under that
// lock for each assistant message, and runs spend_holds_run after the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/usage/session_spend.h"

namespace tv {

class Db;
struct EngineContext;
struct RunRegistries;

/// Kept per live run under the run lock.
struct SpendHoldState {
  std::optional<std::chrono::steady_clock::time_point> last_check;  // the last budget check
  bool held = false;       // a check held the run
  bool holds_off = false;  // the owner went on after a hold: no more holds
};

/// What the run lock gave for a due check.
struct SpendCheck {
  int64_t run_id = 0;
  std::string session_key;  // "claude:" and the program's session id
  bool api_key_pays = false;  // the program pays with an API key (a known source, not "none")
};

/// The interval of the checks, read under the registries' lock; none: no checks. Read it
/// before the run lock is taken.
std::optional<std::chrono::milliseconds> budget_check_every_get(RunRegistries& runs);

/// Under the run lock, for an assistant message: whether a check is due (an interval, a turn
/// under way, not held, holds not off, no stop asked, the interval passed since the last
/// check, a session id known). When due, the last check becomes `now` and the check is given.
std::optional<SpendCheck> spend_check_due(SpendHoldState& state, std::optional<std::chrono::milliseconds> every,
                                          bool turn, bool stop_asked, std::chrono::steady_clock::time_point now,
                                          int64_t run_id, std::string_view session_id,
                                          const std::optional<std::string>& pay_source);

/// Under the run lock, when the owner sends a prompt: a held run goes on and is not held again.
void spend_holds_on_prompt(SpendHoldState& state);

/// The readers of the checks; the real ones unless a test puts chosen figures in.
struct SpendReaders {
  std::function<Result<std::optional<SessionBudgetOver>>(Db&, std::string_view, int64_t)> usage_limits =
      session_usage_limits;
  std::function<Result<std::optional<SessionBudgetHit>>(Db&, std::string_view, int64_t)> cost_since =
      session_cost_since;
  std::function<Result<std::optional<SpendSpike>>(Db&, std::string_view, int64_t)> cost_by_hour =
      session_cost_by_hour;
};

/// What a hold does beyond the database: raise a critical alert (kind, key, body) and stop
/// the run. An empty `alert` raises it with alert_raise under the check's session; an empty
/// `stop` stops nothing.
struct SpendHoldActions {
  std::function<void(std::string_view kind, const std::string& key, const Json& body)> alert;
  std::function<void(int64_t run_id)> stop;
};

enum class SpendHold { none, usage_budget, money_budget, spike };

/// After the run lock: the three checks in order. `run_lock` and `state` are the run's;
/// held is set under that lock before anything is written. A reader that fails finds no
/// hold; failed writes are dropped. `now_ms` is the wall clock (the spike alert's day).
SpendHold spend_holds_run(Db& db, std::mutex& run_lock, SpendHoldState& state, const SpendCheck& check,
                          int64_t now_ms, const SpendHoldActions& actions, const SpendReaders& readers = {});

/// The same with the run stopped through run_stop_live of the engine.
SpendHold spend_holds_run(EngineContext& ctx, std::mutex& run_lock, SpendHoldState& state, const SpendCheck& check,
                          int64_t now_ms,
                          std::function<void(std::string_view, const std::string&, const Json&)> alert);

}  // namespace tv

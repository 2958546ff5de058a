// Spend holds of a live Claude Code run; see spend_holds.h.
#include "engine/run/spend_holds.h"

#include <nlohmann/json.hpp>

#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/alert.h"
#include "engine/run/prompt.h"
#include "engine/run/queue.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

// Held is set before anything is written, so that a failed write never leaves the run
// unheld; a run held meanwhile (or continued by the owner) is left alone.
bool hold_take(std::mutex& run_lock, SpendHoldState& state) {
  std::lock_guard g(run_lock);
  if (state.held || state.holds_off) return false;
  state.held = true;
  return true;
}

bool is_held(std::mutex& run_lock, SpendHoldState& state) {
  std::lock_guard g(run_lock);
  return state.held;
}

void hold_apply(Db& db, const SpendCheck& check, const SpendHoldActions& actions, std::string_view event,
                const Json& event_body, std::string_view alert_kind, const std::string& alert_key,
                const Json& alert_body, int64_t now_ms) {
  run_event_note(db, check.run_id, event, std::nullopt, event_body);
  if (actions.alert) {
    actions.alert(alert_kind, alert_key, alert_body);
  } else {
    AlertRaise a;
    a.key = alert_key;
    a.kind = std::string(alert_kind);
    a.severity = "critical";
    a.session = check.session_key;
    a.body = alert_body;
    a.at_ms = now_ms;
    (void)alert_raise(db, a);
  }
  // The session's queue waits for the owner; without its key nothing is paused.
  if (auto key = queue_paused_key(db, check.run_id)) (void)settings_set(db, *key, "1");
  if (actions.stop) actions.stop(check.run_id);
}

}  // namespace

std::optional<std::chrono::milliseconds> budget_check_every_get(RunRegistries& runs) {
  std::lock_guard g(runs.budget_check_lock);
  return runs.budget_check_every;
}

std::optional<SpendCheck> spend_check_due(SpendHoldState& state, std::optional<std::chrono::milliseconds> every,
                                          bool turn, bool stop_asked, std::chrono::steady_clock::time_point now,
                                          int64_t run_id, std::string_view session_id,
                                          const std::optional<std::string>& pay_source) {
  if (!every || !turn || state.held || state.holds_off || stop_asked) return std::nullopt;
  // Without the program's session id there is no session to read yet.
  if (session_id.empty()) return std::nullopt;
  if (state.last_check && now - *state.last_check < *every) return std::nullopt;
  state.last_check = now;
  SpendCheck check;
  check.run_id = run_id;
  check.session_key = "claude:" + std::string(session_id);
  check.api_key_pays = pay_source && *pay_source != "none";
  return check;
}

void spend_holds_on_prompt(SpendHoldState& state) {
  if (!state.held) return;
  state.held = false;
  state.holds_off = true;
}

SpendHold spend_holds_run(Db& db, std::mutex& run_lock, SpendHoldState& state, const SpendCheck& check,
                          int64_t now_ms, const SpendHoldActions& actions, const SpendReaders& readers) {
  const std::string run = std::to_string(check.run_id);

  // 1: the usage budget of the account's weekly window.
  if (readers.usage_limits) {
    auto over = readers.usage_limits(db, check.session_key, now_ms);
    if (over && *over && (*over)->hold && hold_take(run_lock, state)) {
      Json alert = Json::object();
      alert["used_bp"] = (*over)->used_bp;
      alert["budget_bp"] = (*over)->budget_bp;
      alert["hold"] = true;
      hold_apply(db, check, actions, "budget_hold", session_budget_over_json(**over), "budget_hold",
                 "budget_hold:" + run, alert, now_ms);
      return SpendHold::usage_budget;
    }
  }

  // 2: the session's money budget, only when the program spends money of an API key.
  if (check.api_key_pays && readers.cost_since && !is_held(run_lock, state)) {
    auto hit = readers.cost_since(db, check.session_key, now_ms);
    if (hit && *hit && (*hit)->hold && hold_take(run_lock, state)) {
      const Json body = session_budget_hit_json(**hit);
      hold_apply(db, check, actions, "budget_hold", body, "budget_hold", "budget_hold:" + run, body, now_ms);
      return SpendHold::money_budget;
    }
  }

  // 3: a spend spike, unless the owner switched that check off.
  if (readers.cost_by_hour && !is_held(run_lock, state)) {
    auto setting = settings_get(db, "spike.hold");
    const bool off = setting && *setting && **setting == "off";
    if (!off) {
      auto spike = readers.cost_by_hour(db, check.session_key, now_ms);
      if (spike && *spike && hold_take(run_lock, state)) {
        Json body = Json::object();
        body["hour_micro"] = (*spike)->hour_micro;
        body["median_micro"] = (*spike)->median_micro;
        body["hold"] = true;
        // One alert per session and day: a second spike that day opens it again.
        const std::string key = "spike:" + check.session_key + ":" + std::to_string(now_ms / 86400000);
        hold_apply(db, check, actions, "spike_hold", body, "spend_spike", key, body, now_ms);
        return SpendHold::spike;
      }
    }
  }
  return SpendHold::none;
}

SpendHold spend_holds_run(EngineContext& ctx, std::mutex& run_lock, SpendHoldState& state, const SpendCheck& check,
                          int64_t now_ms,
                          std::function<void(std::string_view, const std::string&, const Json&)> alert) {
  SpendHoldActions actions;
  actions.alert = std::move(alert);
  actions.stop = [&ctx](int64_t run_id) { (void)run_stop_live(ctx, run_id); };
  return spend_holds_run(*ctx.db, run_lock, state, check, now_ms, actions);
}

}  // namespace tv

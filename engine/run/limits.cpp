// The stop limits of a run: reading them, counting against them, and the stop.
#include "engine/run/limits.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "engine/base/clock.h"
#include "engine/core/context.h"
#include "engine/run/alert.h"
#include "engine/run/live.h"
#include "engine/run/prompt.h"
#include "engine/run/queue.h"
#include "engine/run/store.h"
#include "engine/store/db.h"

namespace tv {

namespace {

// One field of the array form: its name and where it goes.
using FieldRef = std::variant<uint64_t RunLimits::*, uint32_t RunLimits::*>;
struct Field {
  const char* name;
  FieldRef ref;
};
constexpr std::array<Field, 7> kFields = {{
    {"tool_calls", &RunLimits::tool_calls},
    {"model_calls", &RunLimits::model_calls},
    {"millis", &RunLimits::millis},
    {"money_micro", &RunLimits::money_micro},
    {"tokens", &RunLimits::tokens},
    {"failures_in_a_row", &RunLimits::failures_in_a_row},
    {"retries_of_a_tool", &RunLimits::retries_of_a_tool},
}};

// A non-negative JSON integer; absent for anything else (null, negative, fraction, text).
std::optional<uint64_t> count_of(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
  return std::nullopt;
}

Result<void> field_read(RunLimits& limits, const Field& field, const Json& v) {
  auto n = count_of(v);
  if (!n) return fail("the limit `", field.name, "` is not a count");
  return std::visit(
      [&](auto member) -> Result<void> {
        using T = std::remove_reference_t<decltype(limits.*member)>;
        if (*n > std::numeric_limits<T>::max()) return fail("the limit `", field.name, "` is too large");
        limits.*member = static_cast<T>(*n);
        return {};
      },
      field.ref);
}

}  // namespace

Result<std::optional<RunLimits>> run_limits_parse(const Json& value) {
  if (value.is_null()) return std::optional<RunLimits>();
  RunLimits limits;
  if (value.is_object()) {
    for (const Field& field : kFields) {
      auto it = value.find(field.name);
      if (it == value.end()) continue;
      if (auto r = field_read(limits, field, *it); !r) return std::unexpected(r.error());
    }
    return limits;
  }
  if (value.is_array()) {
    if (value.size() > kFields.size())
      return fail("the limits of a run have ", std::to_string(kFields.size()), " members, not ",
                  std::to_string(value.size()));
    for (size_t i = 0; i < value.size(); ++i)
      if (auto r = field_read(limits, kFields[i], value[i]); !r) return std::unexpected(r.error());
    return limits;
  }
  return fail("invalid type: ", std::string(value.type_name()), ", expected struct RunLimits");
}

Json run_limits_to_json(const RunLimits& limits) {
  Json o = Json::object();
  for (const Field& field : kFields)
    std::visit([&](auto member) { o[field.name] = limits.*member; }, field.ref);
  return o;
}

// ---- Spending ----

std::string_view limit_kind_text(LimitKind kind) {
  switch (kind) {
    case LimitKind::tool_calls: return "tool_calls";
    case LimitKind::model_calls: return "model_calls";
    case LimitKind::time: return "time";
    case LimitKind::money: return "money";
    case LimitKind::tokens: return "tokens";
    case LimitKind::failures_in_a_row: break;
  }
  return "failures_in_a_row";
}

RunSpend run_spend_new(const std::optional<RunLimits>& limits, int64_t now_ms) {
  RunSpend spend;
  spend.started_ms = now_ms;
  if (limits) {
    spend.limits = *limits;
    spend.stop = kLimitsWatched;
  }
  return spend;
}

namespace {

// A usage member as a count; anything but a non-negative integer adds nothing.
int64_t usage_count(const Json& usage, const char* name) {
  auto it = usage.find(name);
  if (it == usage.end()) return 0;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    return v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(v);
  }
  if (it->is_number_integer() && it->get<int64_t>() > 0) return it->get<int64_t>();
  return 0;
}

int64_t add_capped(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

std::optional<LimitKind> reached(RunSpend& spend, LimitKind kind) {
  spend.stop = static_cast<uint8_t>(kind);
  return kind;
}

}  // namespace

bool run_limits_count_message(RunSpend& spend, std::string_view message_id, const Json& usage) {
  if (!spend.watched()) return false;
  int64_t total = 0;
  if (usage.is_object()) {
    for (const char* name : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens", "output_tokens"})
      total = add_capped(total, usage_count(usage, name));
  }
  if (message_id.empty()) {
    spend.tokens = add_capped(spend.tokens, total);
    return true;
  }
  auto [it, first] = spend.message_tokens.try_emplace(std::string(message_id), 0);
  // Later lines of one answer repeat its usage, with the output grown: only growth counts.
  if (total > it->second) {
    spend.tokens = add_capped(spend.tokens, total - it->second);
    it->second = total;
  }
  return first;
}

std::optional<LimitKind> run_limit_check(RunSpend& spend, int64_t now_ms) {
  if (!spend.watched()) return std::nullopt;
  const RunLimits& l = spend.limits;
  // A clock that went back counts as no time passed.
  const uint64_t millis = now_ms > spend.started_ms ? uint64_t(now_ms - spend.started_ms) : 0;
  if (millis >= l.millis) return reached(spend, LimitKind::time);
  if (spend.spent_micro >= 0 && uint64_t(spend.spent_micro) >= l.money_micro) return reached(spend, LimitKind::money);
  if (spend.tokens >= 0 && uint64_t(spend.tokens) >= l.tokens) return reached(spend, LimitKind::tokens);
  if (spend.failures_in_a_row >= l.failures_in_a_row) return reached(spend, LimitKind::failures_in_a_row);
  return std::nullopt;
}

std::optional<LimitKind> run_limit_model_call(RunSpend& spend, int64_t now_ms) {
  if (auto kind = run_limit_check(spend, now_ms)) return kind;
  if (!spend.watched()) return std::nullopt;
  if (spend.model_calls >= spend.limits.model_calls) return reached(spend, LimitKind::model_calls);
  ++spend.model_calls;
  return std::nullopt;
}

std::optional<LimitKind> run_limit_tool_call(RunSpend& spend, std::string_view tool_use_id, std::string key,
                                             int64_t now_ms) {
  if (!spend.watched()) return std::nullopt;
  if (!tool_use_id.empty()) spend.tool_keys[std::string(tool_use_id)] = key;
  if (auto kind = run_limit_check(spend, now_ms)) return kind;
  auto failed = spend.failed_tools.find(key);
  // A call that failed this often is being retried by the model; its tries are not counted.
  if (failed != spend.failed_tools.end() && failed->second >= spend.limits.retries_of_a_tool) return std::nullopt;
  if (spend.tool_calls >= spend.limits.tool_calls) return reached(spend, LimitKind::tool_calls);
  ++spend.tool_calls;
  return std::nullopt;
}

std::string run_limit_tool_key(std::string_view tool_name, const Json& input) {
  return std::string(tool_name) + " " + json_dump(input);
}

void tool_failures_note(RunSpend& spend, std::string_view tool_use_id, bool ok) {
  if (!spend.watched()) return;
  auto filed = spend.tool_keys.find(std::string(tool_use_id));
  if (filed == spend.tool_keys.end()) return;
  std::string key = std::move(filed->second);
  spend.tool_keys.erase(filed);
  if (ok) {
    spend.failures_in_a_row = 0;
    spend.failed_tools.erase(key);
    return;
  }
  if (spend.failures_in_a_row < std::numeric_limits<uint32_t>::max()) ++spend.failures_in_a_row;
  uint32_t& count = spend.failed_tools[key];
  if (count < std::numeric_limits<uint32_t>::max()) ++count;
}

void run_spend_turn_end(RunSpend& spend, int64_t money_micro, bool failed) {
  if (spend.stop == kLimitsNone) return;
  if (money_micro > 0) spend.spent_micro = add_capped(spend.spent_micro, money_micro);
  if (!failed) {
    spend.failures_in_a_row = 0;
  } else if (spend.failures_in_a_row < std::numeric_limits<uint32_t>::max()) {
    ++spend.failures_in_a_row;
  }
}

int64_t money_micro_from_usd(double usd) {
  if (!(usd > 0)) return 0;  // also not a number
  const double micro = std::round(usd * 1000000.0);
  if (micro >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(micro);
}

Json run_limit_spent_json(const RunSpend& spend, int64_t now_ms) {
  Json o = Json::object();
  o["tool_calls"] = spend.tool_calls;
  o["model_calls"] = spend.model_calls;
  o["spent_micro"] = spend.spent_micro;
  o["tokens"] = spend.tokens;
  o["millis"] = now_ms - spend.started_ms;
  return o;
}

void run_limit_stop(EngineContext& engine, LiveRun& live, LimitKind kind, Json spent) {
  if (!spent.is_object()) spent = Json::object();
  spent["limit"] = limit_kind_text(kind);
  const int64_t run_id = live.run_id;
  if (engine.db) {
    Db& db = *engine.db;
    run_event_note(db, run_id, "limit_stop", std::nullopt, spent);
    const std::string session = live.native_id();
    AlertRaise alert;
    alert.key = "run_limit:" + std::to_string(run_id);
    alert.kind = "run_limit";
    alert.severity = "warning";
    alert.session = std::string(live.program_name()) + ":" + session;
    alert.body = spent;
    alert.at_ms = now_ms();
    (void)alert_raise(db, alert);
    // Prompts queued for the session wait until the owner resumes the queue.
    (void)queue_pause(db, run_id);
  }
  (void)run_stop_live(engine, run_id);
}

}  // namespace tv

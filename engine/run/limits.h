// The stop limits a run may be started with (how many tool and model calls, how long, how
// much money and how many tokens one prompt may take, and how many failures in a row), how
// they are read from a run start's options, what a Claude Code run spends against them
// while it works on a prompt, and the stop of a run that reached one.
//
// The spend record lives in the run's live state (the program's handle) under its run lock;
// the counting and checking functions here take no lock of their own. run_limit_stop is
// called after that lock is let go.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/json.h"

namespace tv {

class LiveRun;
struct EngineContext;

/// A run is stopped when a count reaches its limit. Members stand in the order the run's
/// checks take them; the JSON array form has its own order (see run_limits_parse).
struct RunLimits {
  uint64_t millis = 900000;         // since the prompt was sent (15 minutes)
  uint64_t money_micro = 1000000;   // millionths of a US dollar (one dollar)
  uint64_t tokens = 2000000;
  uint32_t tool_calls = 50;
  uint32_t model_calls = 30;
  uint32_t failures_in_a_row = 3;
  uint32_t retries_of_a_tool = 3;   // failures of one tool call before it is no longer counted
  bool operator==(const RunLimits&) const = default;
};

/// Reads the `limits` of a run start: null gives none; an object by member name (unknown
/// members ignored, a missing one takes its default, a null one is refused); an array by
/// position in the order tool_calls, model_calls, millis, money_micro, tokens,
/// failures_in_a_row, retries_of_a_tool (missing trailing elements take their defaults,
/// more than seven are refused). Every count is a non-negative integer that fits its field.
Result<std::optional<RunLimits>> run_limits_parse(const Json& value);

/// The object form, members in the array form's order.
Json run_limits_to_json(const RunLimits& limits);

// ---- Spending ----

/// The limit a run reached; kept as one byte in the spend record's stop byte.
enum class LimitKind : uint8_t { tool_calls = 0, model_calls = 1, time = 2, money = 3, tokens = 4, failures_in_a_row = 5 };

/// "tool_calls", "model_calls", "time", "money", "tokens" or "failures_in_a_row".
std::string_view limit_kind_text(LimitKind kind);

/// The stop byte while the limits are watched and none was reached.
inline constexpr uint8_t kLimitsWatched = 255;
/// The stop byte of a prompt sent to a run started without limits: nothing is counted.
inline constexpr uint8_t kLimitsNone = 254;

/// What one prompt of a run spent against the run's limits.
struct RunSpend {
  RunLimits limits;
  int64_t started_ms = 0;   // when the prompt was sent (Unix milliseconds)
  int64_t spent_micro = 0;  // millionths of a US dollar
  int64_t tokens = 0;
  uint32_t tool_calls = 0;
  uint32_t model_calls = 0;
  uint32_t failures_in_a_row = 0;
  /// How often the result of each tool call (by its key) was a failure.
  std::map<std::string, uint32_t> failed_tools;
  /// The key of each tool call by its tool-use id, until its result comes.
  std::map<std::string, std::string> tool_keys;
  /// The tokens counted so far for each model call (by its message id): the program writes
  /// one assistant line per part of an answer, each with the answer's usage.
  std::map<std::string, int64_t> message_tokens;
  /// kLimitsWatched, kLimitsNone, or the LimitKind that stopped the run.
  uint8_t stop = kLimitsNone;

  bool watched() const { return stop == kLimitsWatched; }
};

/// A fresh record for a prompt sent at `now_ms`: watched with the run's limits, or
/// kLimitsNone when the run has none. The prompt sender sets the handle's spend to it.
RunSpend run_spend_new(const std::optional<RunLimits>& limits, int64_t now_ms);

/// Counts the tokens of one assistant line (input, cache-creation, cache-read and output
/// tokens of its `usage`) into the record: for a message id seen before only the growth
/// over what was counted for it. True when the line is the first of its model call (a
/// message id not seen before, or no id). Counts nothing unless watched.
bool run_limits_count_message(RunSpend& spend, std::string_view message_id, const Json& usage);

/// The checks that need no new call, in order: time, money, tokens, failures in a row.
/// The first limit reached sets the stop byte and is returned; nothing unless watched.
/// The reader thread's tick runs this.
std::optional<LimitKind> run_limit_check(RunSpend& spend, int64_t now_ms);
/// The checks of one model call: run_limit_check, then the model-call count (counted when
/// below its limit, else the limit is reached).
std::optional<LimitKind> run_limit_model_call(RunSpend& spend, int64_t now_ms);
/// Files the tool call under its key, then the checks of one tool call: run_limit_check,
/// then the tool-call count. A call whose key failed `retries_of_a_tool` times or more is
/// not counted.
std::optional<LimitKind> run_limit_tool_call(RunSpend& spend, std::string_view tool_use_id, std::string key,
                                             int64_t now_ms);
/// The key under which tries of one and the same tool call are counted: the tool's name,
/// a space and its input as compact JSON.
std::string run_limit_tool_key(std::string_view tool_name, const Json& input);

/// A tool call's result: the call's key is taken out of the filed calls (nothing more for
/// an unknown id); success sets failures in a row to 0 and forgets the key's failures,
/// failure adds one to both. Nothing unless watched.
void tool_failures_note(RunSpend& spend, std::string_view tool_use_id, bool ok);

/// A turn's end: its cost is added to the money spent; failures in a row fall to 0, or
/// grow by one for a failed turn. Nothing for a record of a run without limits.
void run_spend_turn_end(RunSpend& spend, int64_t money_micro, bool failed);

/// Dollars in millionths, rounded: 0 for a negative value or not a number, the largest
/// value for one past it.
int64_t money_micro_from_usd(double usd);

/// {tool_calls, model_calls, spent_micro, tokens, millis}: the counts at `now_ms`.
Json run_limit_spent_json(const RunSpend& spend, int64_t now_ms);

/// Stops a run that reached a limit: `limit` (the kind's word) is added to the spent
/// object, which becomes the body of the run event `limit_stop` and of the `run_limit`
/// alert (key "run_limit:" and the run id, reopened when it was closed); the session's
/// queue is paused and the running turn stopped. Each step goes on when the one before
/// failed; failures are dropped.
void run_limit_stop(EngineContext& engine, LiveRun& live, LimitKind kind, Json spent);

}  // namespace tv

// What an agent session weighs now: how full its context is and what its last turn cost,
// worked out from what is recorded already: the events of the session's newest run, and
// for a Codex session without such events the tail of its log.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/json.h"

namespace tv {

class Db;

struct SessionWeight {
  std::optional<int64_t> context_tokens;
  std::optional<int64_t> context_window;
  /// The program's running total in US dollars, and the rise of it over the total
  /// reported before; present together.
  std::optional<double> cost_total;
  std::optional<double> cost_last;
  std::optional<int64_t> calls_last;
};

/// How much of a Codex log's end is read for its newest token count.
inline constexpr int64_t kWeightLogTailBytes = 1048576;

/// The weight of the session with this native id; all absent for an empty id. Fails with
/// the database's error only (an unreadable log counts as no log).
Result<SessionWeight> session_context_usage(Db& db, std::string_view native_id);

/// {context_tokens, context_window, cost_total, cost_last, calls_last}, absent ones null.
Json session_weight_json(const SessionWeight& weight);

// ---- The usage members of Claude Code's result lines, read here and by its own readers ----

/// The largest integer `contextWindow` among the entries of a result line's `modelUsage`;
/// none when it is not an object or no entry has one.
std::optional<int64_t> model_usage_context_window(const Json& model_usage);

}  // namespace tv

// The stop limits a run may be started with (how many tool and model calls, how long, how
// much money and how many tokens one prompt may take, and how many failures in a row), and
// how they are read from a run start's options.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/error.h"
#include "engine/json.h"

namespace tv {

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

}  // namespace tv

// The Grok reader of the usage parser: one reading per model that a finished turn of a Grok
// session used, with the cost the log states, and how the session was started from the
// summary beside the log.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/usage/parse.h"

namespace tv {

/// Reads the job's Grok `updates.jsonl` from its offset.
Result<UsageFileRead> grok_usage_lines_read(const UsageFileJob& job);

/// The time of a line: the given agent time in ms when there is one, else the line's
/// top-level `timestamp` in whole seconds times 1000; none without either.
std::optional<int64_t> grok_line_time(std::optional<int64_t> given_ms, const Json& line);

}  // namespace tv

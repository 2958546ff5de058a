// Reading the new part of an agent's log file into usage readings, one per model call:
// the shared line procedure (start at the stored offset, complete lines only, a quick byte
// test before any JSON parsing) and the Claude Code reader. Touches no database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/sessions/homes.h"

namespace tv {

/// One file to read: where to start and what the reader carried from the last read.
struct UsageFileJob {
  UsageLogFile file;
  int64_t offset = 0;
  Json state;
};

/// One model call.
struct UsageReading {
  std::optional<int64_t> cost;  // the call's own cost in millionths of USD, when the log states it
  std::string key, agent_id, iteration = "message", model, speed, tier, entrypoint;
  int64_t at_ms = 0;
  int64_t input_uncached = 0, cache_read = 0, cache_write_5m = 0, cache_write_1h = 0, output = 0, reasoning = 0;

  /// The five counts that measure the size of a reading (reasoning is part of output).
  int64_t five_sum() const { return input_uncached + cache_read + cache_write_5m + cache_write_1h + output; }
};

/// What one read of a file gave.
struct UsageFileRead {
  std::vector<UsageReading> readings;
  std::vector<std::pair<std::string, std::string>> bad_lines;  // (line, reason)
  std::vector<std::pair<int64_t, Json>> limit_snapshots;
  Json state;
  int64_t offset = 0;
};

/// The counts of one usage object in the Anthropic API's form.
struct AnthropicUsage {
  int64_t input = 0, cache_read = 0, cache_write_5m = 0, cache_write_1h = 0, output = 0, thinking = 0;
};

/// The counts of a usage value; none when a count is negative, fractional or not a number.
std::optional<AnthropicUsage> anthropic_usage_read(const Json& usage);

/// Reads the job's file from its offset through the provider's reader. Fails only when the
/// file cannot be opened, measured, positioned or read; bad lines are set aside.
Result<UsageFileRead> usage_file_parse(const UsageFileJob& job);

/// The Claude Code reader.
Result<UsageFileRead> usage_line_claude(const UsageFileJob& job);

}  // namespace tv

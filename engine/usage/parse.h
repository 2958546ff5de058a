// Reading the new part of an agent's log file into usage readings, one per model call:
// the shared line procedure (start at the stored offset, complete lines only, a quick byte
// test before any JSON parsing) and the Claude Code reader. Touches no database.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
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

// ---- Shared by the readers of the three programs ----

/// The fixed reasons with which a line is set aside.
inline constexpr const char* kUsageNotUsage = "the line is not what a line of usage looks like";
inline constexpr const char* kUsageNoTime = "usage with no time";
inline constexpr const char* kUsageBadCount = "a count of tokens is not a number";
inline constexpr const char* kUsageBadPartCount = "a count of tokens in a call inside the request is not a number";
inline constexpr const char* kUsageNoKey = "usage with nothing to know the call by";

/// Reads the complete lines from the offset (past the end: from the start) and hands each
/// non-blank one that contains any of the quick words to the handler, without its line end
/// and byte-order mark. Gives the offset just past the last complete line; a last line
/// without its line feed is still being written and is left for the next read.
Result<int64_t> usage_lines_read(const std::string& path, int64_t offset, std::initializer_list<std::string_view> quick,
                                 const std::function<void(std::string_view)>& handle);

/// A token count: absent or null is 0, a whole number from 0 to 2^63-1 is taken; false for
/// anything else.
bool usage_count_read(const Json& obj, const char* name, int64_t& out);

/// A whole number that fits a signed 64-bit value (negative ones too); none otherwise.
std::optional<int64_t> json_whole_int64(const Json& v);

}  // namespace tv

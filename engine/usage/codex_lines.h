// The Codex reader of the usage parser: one reading per model call of a Codex rollout file,
// from its `token_usage_record` lines or, until the file has one, from the running totals of
// its `token_count` events; and the rate-limit objects those events carry. What the reader
// must remember between two reads of one file (the model in use, how the session was
// started, whether records were seen, the last total) travels in the read's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/usage/parse.h"

namespace tv {

/// What the Codex reader carries from one read of a file to the next.
struct CodexUsageState {
  std::string model;
  bool records = false;
  std::optional<int64_t> total;
  std::string entrypoint;
};

/// The state of a job: fresh when reading from the start, else the members of the stored
/// object that have their type (each other one fresh).
CodexUsageState codex_usage_state_from(const UsageFileJob& job);
/// {model, records, total (null when absent), entrypoint}.
Json codex_usage_state_json(const CodexUsageState& state);

/// Reads the job's Codex file from its offset.
Result<UsageFileRead> codex_usage_lines_read(const UsageFileJob& job);

/// One reading from a usage object of a line, or the reason the line is set aside.
std::variant<UsageReading, std::string> usage_line_codex(const Json& line, const std::string& key, const Json& usage,
                                                         const std::string& model, const std::string& entrypoint);

}  // namespace tv

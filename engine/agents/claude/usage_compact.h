// Usage rows of a compaction-only Claude Code turn. The session-log reader prices every
// model call it finds in the session file, but a turn that only compacts the conversation
// leaves no such call there; its spending shows only in the `modelUsage` totals of the
// turn's result line. The driver keeps those totals per model; when a compaction was seen
// and the result reports no model call (num_turns 0), the growth of each model's totals
// becomes one `usage_rows` row of iteration "compact".
//
// The driver calls compact_usage_note under the run lock at each result line and
// compact_usage_write after the lock with the rows it noted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json.h"

namespace tv {

class Db;

/// The five figures of one model in a result's `modelUsage` (totals of the session).
struct ModelUsage {
  double input = 0;           // inputTokens
  double output = 0;          // outputTokens
  double cache_read = 0;      // cacheReadInputTokens
  double cache_creation = 0;  // cacheCreationInputTokens
  double cost_usd = 0;        // costUSD
};

/// Model name -> figures, in the order the result names them.
using ModelUsageTable = std::vector<std::pair<std::string, ModelUsage>>;

/// The figures of a result line's `modelUsage` member; a member that is missing or not a
/// number reads as 0, a value that is no object as no models. Never fails.
ModelUsageTable model_usage_read(const Json& model_usage);

/// One compaction usage row to write.
struct CompactRow {
  std::string key;         // "compact:" + session id + ":" + line uuid [+ ":" + model]
  std::string session_id;  // the program's session id
  std::string model;
  ModelUsage growth;
  uint8_t cache_lifetime = 2;  // 0 five minutes, 1 one hour, 2 not known
};

/// Under the run lock, at a result line (its raw object): reads its model usage; when a
/// compaction was seen and `num_turns` is 0, notes a row for each model whose figures grew
/// (none fell, some tokens added) against `totals`; then the new figures replace `totals`
/// when they name a model. The caller clears its compaction mark afterwards.
std::vector<CompactRow> compact_usage_note(ModelUsageTable& totals, const Json& raw, bool compaction_seen,
                                           std::optional<int64_t> num_turns, uint8_t cache_lifetime,
                                           std::string_view session_id);

/// A figure as a whole number: rounded, 0 when not a number, the largest 64-bit value when
/// above it, the smallest when below it.
int64_t usage_round(double v);

/// After the run lock: writes each noted row once (a key seen before adds nothing); a row
/// that cannot be written becomes an `app_events` row "usage_fill_failed" and the others are
/// still tried. Gives the number of rows added.
int compact_usage_write(Db& db, const std::vector<CompactRow>& rows, int64_t account_id, int64_t now_ms);

}  // namespace tv

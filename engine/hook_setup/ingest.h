// The hook events import: the files that the hook program leaves in the data folder's
// hook-events folder become rows of `hook_events`; the events that say what a session is
// doing move its row of `hook_state`; status lines become usage-limit readings; an
// instruction file a session reports loading gets its snapshot. Each file is deleted once
// dealt with, or renamed to .bad when it cannot be used. One import runs at a time in a
// process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/usage/limits.h"

namespace tv {

class Db;

/// An event within this many milliseconds of a stored one of the same session, name, tool
/// and tool use id is the same event.
inline constexpr int64_t kHookTwiceWithinMs = 2000;
/// Stored events older than this are pruned after an import that found files.
inline constexpr int64_t kHookEventsKeptMs = 2592000000;

struct HookIngestReport {
  int64_t kept = 0;
  int64_t twice = 0;
  int64_t unreadable = 0;
  std::vector<std::string> sessions;  // non-empty session ids of kept events, first seen first
};

/// {"kept", "twice", "unreadable", "sessions"}
Json hook_ingest_report_json(const HookIngestReport& report);

/// Imports the waiting event files of the data folder. Never fails: every problem is counted
/// or ignored. `now_ms` is the time the pruning counts from.
HookIngestReport hook_events_ingest(const std::string& data_dir, Db& db, int64_t now_ms);

struct HookEventCount {
  std::string event;
  int64_t last_at_ms = 0;
  int64_t count = 0;
  bool operator==(const HookEventCount&) const = default;
};

/// Per event name: its newest time and its count, by name.
Result<std::vector<HookEventCount>> hook_events_summary(Db& db);

/// The usage-limit readings of a status line's rate_limits: one per member with a numeric
/// used_percentage, in member order.
std::vector<LimitWindowReading> status_line_limit_readings(const Json& rate_limits, int64_t account_id,
                                                           const std::string& session, int64_t at_ms);

}  // namespace tv

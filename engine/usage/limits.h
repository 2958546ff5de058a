// The usage-limit store: one `limit_readings` row per distinct reading of a window, events in
// `limit_events` when a reading contradicts the one before it in a telling way, and the
// readers of Claude Code's rate-limit reports and usage texts that feed it. The newest events
// are listed for the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/usage/totals.h"

namespace tv {

class Conn;
class Db;
class Stmt;

struct LimitWindowReading {
  std::string provider, limit_id, window, label, status, session_id, source;
  int64_t account_id = 0;
  std::optional<int64_t> window_minutes;
  int64_t used_bp = 0;
  std::optional<int64_t> resets_at_ms;
  int64_t seen_ms = 0;
};

struct LimitEvent {
  int64_t at_ms = 0;
  std::string provider;
  int64_t account_id = 0;
  std::string limit_id, window, kind;
  Json body;
};

/// The current state of one limit window: its newest reading with the pace of its period.
struct LimitWindow {
  std::string provider;
  int64_t account_id = 0;
  std::string limit_id, window, label;
  std::optional<int64_t> window_minutes;
  std::optional<int64_t> used_bp;  // null once the window has reset
  int64_t last_used_bp = 0;
  std::optional<int64_t> resets_at_ms, started_ms;
  std::string status, source;
  int64_t seen_ms = 0;
  std::optional<int64_t> bp_per_hour;
  std::optional<double> hours_left;
  bool closed = false;
  bool live = false;  // no reset time, or one after the "now" of the query
};

/// How far back the readings of the current windows are looked for: fourteen days.
inline constexpr int64_t kLimitsLookBackMs = 1209600000;

/// The newest reading of every window last seen at or after `since_ms`, ordered by provider,
/// account, limit id, window length (unknown last) and window name. Takes the lock.
Result<std::vector<LimitWindow>> limits_current(Db& db, int64_t now_ms, int64_t since_ms);
/// The window's members in their fixed order.
Json limit_window_json(const LimitWindow& w);
/// Tokens spent per percentage point of a live window with a reset time since its first
/// reading of the period; none when the share did not rise. Takes the lock.
Result<std::optional<int64_t>> limit_tokens_per_percent(Db& db, const LimitWindow& w);

/// The session's share of a window, in basis points of the limit: the part of the usage of
/// the window's account so far (not the system's own paid calls) that the filter's calls
/// make, measured in money when the window's usage has a cost, else in tokens, times the
/// window's used share. None without a share and start, with an empty span, or with no
/// tokens in the window.
Result<std::optional<int64_t>> window_share(Conn& c, const LimitWindow& w, const UsageFilter& f);

/// Claude Code's five-hour and weekly windows and Codex's main limit windows.
bool window_of_interest(const LimitWindow& w);

/// Stores the readings in order (the caller holds the lock); gives the number of rows added.
/// An unchanged reading only moves its last sighting; an older one is ignored.
Result<int> limit_reading_save(Conn& c, const std::vector<LimitWindowReading>& readings);
/// Appends one event for the reading's key at the reading's time (the caller holds the lock).
Result<void> limit_event_add(Conn& c, const LimitWindowReading& r, std::string_view kind, const Json& body);

/// The readings of a Claude Code `rate_limit_info` object; none for a value that is no object.
std::vector<LimitWindowReading> rate_limit_info_readings(const Json& info, int64_t account_id, std::string_view session,
                                                   int64_t now_ms);
/// Stores the readings of a rate-limit report and the change of the account's overage state.
Result<void> limit_event_record(Db& db, const Json& info, std::optional<int64_t> account_id, std::string_view session,
                                int64_t now_ms);
/// Stores the windows that a usage text ("Current session: 12% used (resets 3pm)") reports,
/// with the reset times it names; a weekly model window takes the name of the one current
/// weekly model window of the account that resets at the same time. Gives the number of
/// readings stored.
Result<int> limit_text_record(Db& db, std::string_view text, std::optional<int64_t> account_id,
                              std::string_view session, int64_t now_ms);

/// The readings of a Codex `rate_limits` object (windows "primary" and "secondary"), seen
/// at `seen_ms` in the session; zero, one or two. Never fails.
std::vector<LimitWindowReading> codex_rate_limit_readings(const Json& limits, int64_t account_id,
                                                          std::string_view session, int64_t seen_ms);
/// Keeps the object's credit figures in the setting `codex.credits` when they are newer
/// than the stored ones (the caller holds the lock).
Result<void> codex_credits_save(Conn& c, const Json& limits, int64_t seen_ms);

/// The window name of a label: lower case, letters and digits, words joined by "_".
std::string window_name_from_label(std::string_view label);

/// One row of "SELECT at_ms, provider, account_id, limit_id, window, kind, body FROM
/// limit_events ..." as an event; a body that is not JSON becomes null.
LimitEvent limit_event_from_row(const Stmt& st);
/// The newest 400 events, newest first.
Result<std::vector<LimitEvent>> limit_events_recent(Db& db);
Json limit_events_to_json(const std::vector<LimitEvent>& events);

}  // namespace tv

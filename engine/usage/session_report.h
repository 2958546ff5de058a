// What one agent session consumed: its usage totals and newest calls, the state of Claude
// Code's prompt cache, what its newest run was asked to run with and how that differs from
// what it runs with. Only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/usage/limits.h"
#include "engine/usage/totals.h"

namespace tv {

class Conn;
class Db;

/// The totals object {calls, tokens{...}, cost_micro, unpriced_calls} of the usage rows
/// selected by the condition (one text parameter ?1).
Result<Json> usage_totals_json(Conn& c, std::string_view where, std::string_view param);

/// The answer of `session_usage`: null for an unknown session. now_ms is read once by the
/// caller. `money` stays null: no spending budgets are kept yet.
Result<Json> session_usage_report(Db& db, std::string_view session_id, int64_t now_ms);

/// The session's share of a window, in basis points of the limit: the part of the usage of
/// the window's account so far (not the system's own paid calls) that the filter's calls
/// make, measured in money when the window's usage has a cost, else in tokens, times the
/// window's used share. None without a share and start, with an empty span, or with no
/// tokens in the window.
Result<std::optional<int64_t>> window_share(Conn& c, const LimitWindow& w, const UsageFilter& f);

/// Claude Code's five-hour and weekly windows and Codex's main limit windows.
bool window_of_interest(const LimitWindow& w);

}  // namespace tv

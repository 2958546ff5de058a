// What one agent session consumed: its usage totals and newest calls, the state of Claude
// Code's prompt cache, what its newest run was asked to run with and how that differs from
// what it runs with. Only reads.
#pragma once

#include <string_view>

#include "engine/base/error.h"
#include "engine/base/json.h"

namespace tv {

class Conn;
class Db;

/// The totals object {calls, tokens{...}, cost_micro, unpriced_calls} of the usage rows
/// selected by the condition (one text parameter ?1).
Result<Json> usage_totals_json(Conn& c, std::string_view where, std::string_view param);

/// The answer of `session_usage`: null for an unknown session. now_ms is read once by the
/// caller. The limit-window shares are empty and the budget, money members null until
/// budgets and windows are kept.
Result<Json> session_usage_report(Db& db, std::string_view session_id, int64_t now_ms);

}  // namespace tv
